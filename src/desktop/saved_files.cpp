// Saved downloads: the file-name rules and the exclusive creation of a
// decrypted file in the person's downloads folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <glib.h>

#include "common/runtime.h"
#include "common/text.h"
#include "common/url.h"
#include "desktop/desktop.h"

namespace kavri {

namespace {

constexpr const char* expected_decrypted = "Expected the decrypted file.";
constexpr const char* unknown_path = "unknown path";
constexpr const char* no_free_name = "Every name for that file is already taken in Downloads.";
constexpr const char* saved_prefix = "Downloads/";
constexpr std::size_t max_name_chars = 180;
constexpr int max_number = 999;

bool visible_header(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    return true;
}

// lstat looks at the entry itself, so a symbolic link counts as taken even when its target is
// missing.
bool exists_entry(const std::filesystem::path& p) {
    struct stat st;
    // A probe error other than "nothing there" counts as free.
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Bytes are decoded first and UTF-8 is repaired after, since one character may span several
// escapes: "%C3%A9" is a single "é".
std::string percent_decode(std::string_view text) { return text::utf8_lossy(url::percent_decode(text)); }

// Works on repaired UTF-8, because the g_utf8 calls below expect valid text. "a/b\..x:1.txt" is
// cut to "..x:1.txt", then becomes "..x_1.txt" and at last "x_1.txt".
std::string safe_file_name(std::string_view name) {
    const std::string valid = text::utf8_lossy(name);
    std::string_view last = valid;
    if (auto sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
    std::string cleaned;
    const char* end = last.data() + last.size();
    for (const char* p = last.data(); p < end;) {
        const char* next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        if (c <= 0x1F || c == ':' || (c >= 0x7F && c <= 0x9F)) {
            cleaned += '_';
        } else {
            cleaned.append(p, static_cast<std::size_t>(next - p));
        }
        p = next;
    }
    // Blanks go before dots, so that " .profile" cannot keep its dot behind a space; it ends as
    // "profile".
    std::string trimmed(text::trim(cleaned));
    std::size_t dots = 0;
    while (dots < trimmed.size() && trimmed[dots] == '.') ++dots;
    trimmed.erase(0, dots);
    if (trimmed.empty()) return "file";
    std::size_t chars = 0;
    const char* p = trimmed.data();
    const char* stop = p + trimmed.size();
    // Counts whole characters, not bytes, so the cut never splits a UTF-8 sequence.
    while (p < stop && chars < max_name_chars) {
        p = g_utf8_next_char(p);
        ++chars;
    }
    trimmed.resize(static_cast<std::size_t>(p - trimmed.data()));
    return trimmed;
}

// Only a probe: the name can be taken before the caller uses it, which save_into allows for.
// "a.tar.gz" becomes "a.tar (1).gz", as only the last extension is split off.
std::optional<std::filesystem::path> unique_path(const std::filesystem::path& folder, const std::string& name) {
    auto first = folder / name;
    if (!exists_entry(first)) return first;
    std::string stem = name, extension;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (int n = 1; n <= max_number; ++n) {
        auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!exists_entry(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<std::filesystem::path> save_into(const std::filesystem::path& folder, const std::optional<std::string>& x_name,
                                        std::string_view bytes) {
    const std::string name = safe_file_name(x_name ? percent_decode(*x_name) : std::string());
    std::error_code ignored;
    // A failure here is not lost: without the folder, the open below fails and its error is
    // reported.
    std::filesystem::create_directories(folder, ignored);
    // A name taken between the probe and the creation sends us to the next one.
    for (int attempt = 0; attempt <= max_number + 1; ++attempt) {
        auto path = unique_path(folder, name);
        if (!path) return fail(no_free_name);
        // O_EXCL makes this open the deciding check: it fails with EEXIST if anything, even a
        // symbolic link, has taken the name since the probe.
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(text::errno_text(errno));
        }
        std::string_view rest = bytes;
        int error = 0;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // close can be the first to report a failed write, so its error counts unless an earlier
        // one is already held.
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) {
            // Nothing half-written stays behind.
            ::unlink(path->c_str());
            return fail(text::errno_text(error));
        }
        return *path;
    }
    return fail(no_free_name);
}

void save_download_command(Context&, Call call, Responder respond) {
    if (!call.raw) return respond(fail(expected_decrypted));
    std::optional<std::string> name = arg_header(call, "x-name");
    // The name is expected percent-encoded, in plain ASCII, so a header with other bytes is
    // treated as missing and the download is saved as "file".
    if (name && !visible_header(*name)) name.reset();
    // The bytes are moved into the task, which owns them from here on; call.raw must not be read
    // afterwards.
    off_main(
        [name = std::move(name), bytes = std::move(*call.raw)]() -> Result<Reply> {
            auto folder = downloads_folder();
            if (!folder) return fail(unknown_path);
            auto saved = save_into(*folder, name, bytes);
            if (!saved) return saved.failure();
            if (desktop().show_file) desktop().show_file(*saved);
            // Answers the name really used, number included, not the whole path.
            return Reply(TextReply{saved_prefix + saved->filename().string()});
        },
        std::move(respond));
}

}  // namespace kavri
