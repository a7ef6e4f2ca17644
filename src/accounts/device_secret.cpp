// The device secret: 32 random bytes kept as base64 text in device.key, under
// which the page keeps the person's private keys between launches.
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/accounts.h"
#include "common/files.h"

namespace kavri {
namespace {

constexpr const char* kDeviceKeyFile = "device.key";
constexpr std::size_t kSecretBytes = 32;
constexpr mode_t kPrivateMode = 0600;
constexpr const char* kRandomFailed = "The system's random source failed.";

// Decodes one UTF-8 sequence at `i`; false for anything that is not
// well-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

// Characters of the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The text without white space at either end; false when it is not UTF-8.
bool trim_utf8(std::string_view s, std::string& out) {
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t cp;
        if (!next_code_point(s, i, cp)) return false;
        if (!is_white_space(cp)) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    out = begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
    return true;
}

std::string random_failure_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return kRandomFailed;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// A secret readable by others is narrowed to the owner; when that is not
// possible the secret is still answered.
void narrow_to_owner(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != kPrivateMode) {
        ::chmod(path.c_str(), kPrivateMode);
    }
}

}  // namespace

Result<std::string> device_secret(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kDeviceKeyFile;

    const std::optional<std::string> content = read_file(path);
    std::string trimmed;
    if (content && trim_utf8(*content, trimmed) && !trimmed.empty()) {
        narrow_to_owner(path);
        return trimmed;
    }

    unsigned char raw[kSecretBytes];
    if (RAND_bytes(raw, sizeof raw) != 1) return fail(random_failure_text());
    unsigned char encoded[4 * ((kSecretBytes + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    std::string secret(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    OPENSSL_cleanse(encoded, sizeof encoded);

    // Written whole through a private temporary file, so a failure leaves
    // the earlier file as it was.
    Status written = write_private(path, secret);
    if (!written) return written.failure();
    return secret;
}

}  // namespace kavri
