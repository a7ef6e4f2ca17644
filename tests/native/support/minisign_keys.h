// A minisign key pair made for one test with Debian's minisign, which also
// signs and verifies: the program's own verifier is held against it.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_folder.h"

namespace kavri::testing {

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string unbase64(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    out.resize(static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') {
        out.pop_back();
        text.remove_suffix(1);
    }
    return out;
}

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class MinisignKeys {
public:
    MinisignKeys() : folder_("kavri-minisign") {
        run("minisign -G -W -f -p " + pub() + " -s " + sec() + " >/dev/null");
        public_key = base64(read_whole(pub()));
    }

    // The base64 of the public-key file: what a build is given.
    std::string public_key;

    // The base64 of a signature file for `data` with this trusted comment.
    std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) {
        const std::string file = (folder_.path / "data").string();
        write_whole(file, data);
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec() + " -m " + file + " -t '" +
            trusted_comment + "' >/dev/null");
        return base64(read_whole(file + ".minisig"));
    }

    // Whether `minisign -V` accepts `data` with the signature (base64 of a signature file).
    bool minisign_accepts(std::string_view data, std::string_view signature) {
        const std::string file = (folder_.path / "checked").string();
        write_whole(file, data);
        write_whole(file + ".minisig", unbase64(signature));
        return std::system(("minisign -V -q -p " + pub() + " -m " + file + " >/dev/null 2>&1").c_str()) == 0;
    }

private:
    std::string pub() const { return (folder_.path / "key.pub").string(); }
    std::string sec() const { return (folder_.path / "key.sec").string(); }
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    TempFolder folder_;
};

}  // namespace kavri::testing
