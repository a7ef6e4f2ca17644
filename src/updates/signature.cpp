// Package signatures in the minisign format, checked with OpenSSL.
//
// A public-key file is a comment line and the base64 of "Ed", an 8-byte key
// id and a 32-byte Ed25519 key. A signature file is a comment line; the
// base64 of the algorithm ("ED": Ed25519 over the BLAKE2b-512 digest of the
// file; "Ed", the legacy form: over the file itself), the key id and the
// 64-byte signature; "trusted comment: " and its text; and the base64 of a
// global signature over the signature and the trusted comment. The trusted
// comment names the version the package was signed for, so it is believed
// only once the global signature holds.
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "updates/updates.h"

namespace kavri::updates {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view version_prefix = "version:";
constexpr std::size_t key_id_size = 8;
constexpr std::size_t ed25519_key_size = 32;
constexpr std::size_t ed25519_signature_size = 64;

using Bytes = std::string;

// Standard or URL-safe base64, with or without padding; nothing else, not
// even white space.
std::optional<Bytes> decode_base64(std::string_view text) {
    std::string normal(text);
    std::size_t padding = 0;
    while (!normal.empty() && normal.back() == '=') {
        normal.pop_back();
        ++padding;
    }
    if (padding > 2 || normal.size() % 4 == 1 || (padding && (normal.size() + padding) % 4 != 0)) return std::nullopt;
    for (char& c : normal) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    padding = (4 - normal.size() % 4) % 4;
    normal.append(padding, '=');
    Bytes out(normal.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(normal.data()), static_cast<int>(normal.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The lines of a minisign text: "\n" or "\r\n" ends a line; a final line end is optional.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // minisign prints key ids as the little-endian number they are.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const auto b = static_cast<unsigned char>(*it);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct PublicKey {
    std::string id;   // 8 bytes
    std::string key;  // 32 bytes
};

Result<PublicKey> read_public_key(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text) return fail("the update public key is not valid base64");
    auto rows = lines(*text);
    if (rows.size() != 2 || rows[0].substr(0, untrusted_prefix.size()) != untrusted_prefix) {
        return fail("the update public key is not a minisign public key");
    }
    auto raw = decode_base64(rows[1]);
    if (!raw || raw->size() != 2 + key_id_size + ed25519_key_size || raw->substr(0, 2) != "Ed") {
        return fail("the update public key is not a minisign public key");
    }
    return PublicKey{raw->substr(2, key_id_size), raw->substr(2 + key_id_size)};
}

bool ed25519_verify(const PublicKey& key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.key.data()),
                                    key.key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(),
                   nullptr) != 1) {
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

std::string_view without_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

}  // namespace

Status verify(std::string_view package, std::string_view signature, std::string_view public_key,
              const Version& offered) {
    auto key = read_public_key(public_key);
    if (!key) return key.failure();

    auto text = decode_base64(signature);
    if (!text) return fail("the update signature is not valid base64");
    auto rows = lines(*text);
    if (rows.size() != 4 || rows[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
        rows[2].substr(0, trusted_prefix.size()) != trusted_prefix) {
        return fail("the update signature is not a minisign signature");
    }
    auto sig = decode_base64(rows[1]);
    auto global = decode_base64(rows[3]);
    if (!sig || sig->size() != 2 + key_id_size + ed25519_signature_size || !global ||
        global->size() != ed25519_signature_size) {
        return fail("the update signature is not a minisign signature");
    }
    const std::string algorithm = sig->substr(0, 2);
    const std::string key_id = sig->substr(2, key_id_size);
    const std::string_view signature_bytes = std::string_view(*sig).substr(2 + key_id_size);
    const std::string_view trusted = rows[2].substr(trusted_prefix.size());

    if (algorithm != "ED" && algorithm != "Ed") return fail("the update signature uses an unknown algorithm");
    if (key_id != key->id) {
        return fail("the update was signed with another key (key ID " + hex(key_id) + ", expected " + hex(key->id) +
                    ")");
    }
    bool good;
    if (algorithm == "ED") {
        auto digest = blake2b512(package);
        good = digest && ed25519_verify(*key, signature_bytes, *digest);
    } else {
        good = ed25519_verify(*key, signature_bytes, package);
    }
    if (!good) return fail("the update signature does not match the package");
    std::string signed_comment(signature_bytes);
    signed_comment.append(trusted);
    if (!ed25519_verify(*key, *global, signed_comment)) {
        return fail("the update signature's trusted comment is not signed by the update key");
    }

    // The version the package was signed for: the first tab-separated field
    // of the trusted comment that begins with "version:".
    std::string_view rest = trusted;
    for (;;) {
        auto tab = rest.find('\t');
        std::string_view field = rest.substr(0, tab);
        if (field.substr(0, version_prefix.size()) == version_prefix) {
            const std::string_view named = field.substr(version_prefix.size());
            auto parsed = parse_version(without_v(named));
            const bool same = parsed ? *parsed == offered : named == offered.text();
            if (same) return ok_status();
            return fail("The update was signed for version " + std::string(named) +
                        " but the update endpoint announced version " + offered.text() +
                        ". The endpoint response may have been tampered with to force installing a different "
                        "release.");
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    return fail(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

}  // namespace kavri::updates
