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
#include "common/text.h"

namespace kavri {
namespace {

constexpr const char* kDeviceKeyFile = "device.key";
constexpr std::size_t kSecretBytes = 32;
constexpr mode_t kPrivateMode = 0600;
constexpr const char* kRandomFailed = "The system's random source failed.";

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
    std::optional<std::string> trimmed = content ? text::trim_utf8(*content) : std::nullopt;
    if (trimmed && !trimmed->empty()) {
        narrow_to_owner(path);
        return std::move(*trimmed);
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
