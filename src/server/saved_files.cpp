// Encrypted file transfer, saved downloads and external links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include <gio/gio.h>

#include "common/runtime.h"
#include "server/server.h"
#include "server/text.h"
#include "common/url.h"

namespace kavri {

namespace {

constexpr const char* expected_encrypted = "Expected the encrypted file.";
constexpr const char* missing_conversation = "Missing the conversation.";
constexpr const char* unknown_file = "Unknown file.";
constexpr const char* file_gone = "That file is no longer available.";
constexpr const char* expected_decrypted = "Expected the decrypted file.";
constexpr const char* unknown_path = "unknown path";
constexpr const char* no_free_name = "Every name for that file is already taken in Downloads.";
constexpr const char* not_web_address = "That link is not a web address.";
constexpr const char* only_web_links = "Only web links open from Kavri Chat.";
constexpr const char* saved_prefix = "Downloads/";
constexpr const char* octet_stream = "application/octet-stream";
constexpr std::size_t file_id_length = 36;
constexpr std::size_t max_name_chars = 180;
// Numbered names run from " (1)" to " (999)", after the plain name has been tried.
constexpr int max_number = 999;
constexpr int show_timeout_ms = 5000;

// Wraps the reply so that a failure of off_main itself stays apart from a failure of the request
// inside it.
struct Outcome {
    Result<ServerReply> reply;
};

std::string errno_text(int error) { return std::generic_category().message(error); }

// Decimal text of a signed 64-bit number, with an optional sign.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative side reaches one further than the positive side, so the limit depends on the
    // sign.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the sum never passes the limit. With 922337203685477580
        // read so far and no minus sign, a 7 is accepted and an 8 refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The largest negative magnitude does not fit the signed type, so one less is negated and the
    // one taken off afterwards. Zero is handled apart because magnitude - 1 would wrap.
    if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return static_cast<std::int64_t>(magnitude);
}

// Letting through only hex digits and hyphens means an id cannot add a slash, a dot or a query to
// the request path in download_command.
bool file_id_ok(std::string_view id) {
    if (id.size() != file_id_length) return false;
    for (char c : id) {
        const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    // g_unichar_to_utf8 writes up to six bytes and no terminator, hence the size and the explicit
    // length below.
    char buf[6];
    const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, static_cast<std::size_t>(n));
}

// Bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char b0 = at(i);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t need = 0;
        // The range for the first byte after the lead. It is narrowed for E0 and F0 to refuse
        // overlong forms, for ED to refuse surrogates and for F4 to refuse anything above
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        // Counts the lead byte and the good bytes after it. A byte that does not fit is not taken
        // and is looked at again as a possible start: E2 82 41 gives one U+FFFD and then "A". As
        // the count is at least one, the loop always moves on.
        std::size_t taken = 1;
        bool whole = need > 0;
        for (std::size_t k = 0; k < need; ++k) {
            if (i + taken >= s.size()) {
                whole = false;
                break;
            }
            const unsigned char b = at(i + taken);
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            if (b < min || b > max) {
                whole = false;
                break;
            }
            ++taken;
        }
        if (whole) {
            out.append(s.substr(i, taken));
        } else {
            append_utf8(out, 0xFFFD);
        }
        i += taken;
    }
    return out;
}

// Accepts tabs and printable ASCII only. A percent-encoded name meets this whatever characters it
// stands for.
bool visible_header(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    return true;
}

std::optional<std::string> header(const Call& call, const char* name) {
    auto it = call.headers.find(name);
    if (it == call.headers.end()) return std::nullopt;
    return it->second;
}

// lstat looks at the entry itself, so a symbolic link counts as taken even when its target is
// missing.
bool exists_entry(const std::filesystem::path& p) {
    struct stat st;
    // A probe error other than "nothing there" counts as free.
    return ::lstat(p.c_str(), &st) == 0;
}

// The default desktop: GIO's handler for addresses, the file manager's
// ShowItems for saved files.
Status open_with_default_handler(const std::string& address) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        // The message is copied before the error that owns it is freed.
        std::string text = error ? error->message : "The link could not be opened.";
        if (error) g_error_free(error);
        return fail(std::move(text));
    }
    return ok_status();
}

// The thread is detached and may outlive the caller, so it holds its own copy of the path.
void reveal_in_file_manager(const std::filesystem::path& file) {
    // Runs apart from the command: nothing waits for the file manager.
    std::thread([file] {
        gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        gchar* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
        bool shown = false;
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); bus && file_uri) {
            // The "^as" format reads up to a null pointer, so the list must end with one.
            const gchar* items[] = {file_uri, nullptr};
            // The call takes over the floating parameters, so only the reply needs releasing. A
            // null reply, such as after the five-second timeout, leads to the folder being opened
            // instead.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_timeout_ms,
                nullptr, nullptr);
            if (reply) {
                shown = true;
                g_variant_unref(reply);
            }
            g_object_unref(bus);
        }
        // Without a file manager service, open the folder, never the file.
        if (!shown && folder_uri) g_app_info_launch_default_for_uri(folder_uri, nullptr, nullptr);
        // g_free accepts null, so a failed conversion needs no test here.
        g_free(file_uri);
        g_free(folder_uri);
    }).detach();
}

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

}  // namespace

// Built on first use and returned by reference, so the handlers can be replaced for the whole
// program. Callers test a handler before using it, which makes an empty one mean "do nothing".
Desktop& desktop() {
    static Desktop value{open_with_default_handler, reveal_in_file_manager};
    return value;
}

// Decoded bytes need not be UTF-8, so they are repaired before use as text.
std::string percent_decode(std::string_view text) { return utf8_lossy(url::percent_decode(text)); }

std::string safe_file_name(std::string_view name) {
    // The GLib calls below do not validate what they read, so the text must be valid UTF-8 before
    // the loop.
    const std::string valid = utf8_lossy(name);
    std::string_view last = valid;
    // Both kinds of slash separate folders here: "a/b\c.txt" gives "c.txt". A name that ends in a
    // slash leaves nothing and becomes "file".
    if (auto sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
    std::string cleaned;
    for (const char* p = last.data(); p < last.data() + last.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c <= 0x1F || c == ':' || (c >= 0x7F && c <= 0x9F)) {
            cleaned += '_';
        } else {
            append_utf8(cleaned, c);
        }
    }
    std::string trimmed = text::trim_utf8(cleaned).value_or("");
    // Dropping leading dots keeps the saved file from being hidden and turns "." and ".." into
    // "file". It follows the trimming because white space could stand before the dots.
    std::size_t dots = 0;
    while (dots < trimmed.size() && trimmed[dots] == '.') ++dots;
    trimmed.erase(0, dots);
    if (trimmed.empty()) return "file";
    std::size_t chars = 0;
    const char* p = trimmed.data();
    const char* end = p + trimmed.size();
    while (p < end && chars < max_name_chars) {
        p = g_utf8_next_char(p);
        ++chars;
    }
    // The cut falls after a whole character, since the loop moves by characters and not by bytes.
    trimmed.resize(static_cast<std::size_t>(p - trimmed.data()));
    return trimmed;
}

// The answer holds only for the moment of the probe; save_into must still create the file
// exclusively.
std::optional<std::filesystem::path> unique_path(const std::filesystem::path& folder, const std::string& name) {
    auto first = folder / name;
    if (!exists_entry(first)) return first;
    std::string stem = name, extension;
    // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz". A dot in first
    // place does not start an extension.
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

std::optional<std::filesystem::path> downloads_folder() {
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored, and the folder under HOME is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (auto home = home_folder()) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    std::ifstream in(config / "user-dirs.dirs");
    if (!in) return std::nullopt;
    // Each valid line replaces the one before, so the last one in the file wins. If there is none,
    // no folder is guessed.
    std::optional<std::filesystem::path> found;
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR";
    while (std::getline(in, line)) {
        std::string_view s = line;
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        if (!s.starts_with(key)) continue;
        s.remove_prefix(key.size());
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        // Asking for "=" right after the key and blanks refuses longer names that merely begin
        // with the key.
        if (s.empty() || s.front() != '=') continue;
        s.remove_prefix(1);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        if (s.empty() || s.front() != '"') continue;
        s.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (s[i] == '\\' && i + 1 < s.size()) {
                value += s[++i];
            } else if (s[i] == '"') {
                closed = true;
                break;
            } else {
                value += s[i];
            }
        }
        if (!closed) continue;
        // "$HOME" is the only variable expanded. A value that is neither below it nor absolute is
        // passed over, and an earlier match stays.
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            auto home = home_folder();
            if (!home) continue;
            // Skips the five characters of "$HOME". The slashes after it must go too, because
            // joining an absolute path would replace the home folder: "$HOME/Files" leaves
            // "Files".
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            found = rest.empty() ? *home : *home / rest;
        } else if (value.starts_with("/")) {
            found = std::filesystem::path(value);
        }
    }
    return found;
}

Result<std::filesystem::path> save_into(const std::filesystem::path& folder, const std::optional<std::string>& x_name,
                                        std::string_view bytes) {
    // Without a name the empty string goes in and "file" comes out. Decoding comes before
    // cleaning, so an encoded slash is treated like a plain one.
    const std::string name = safe_file_name(x_name ? percent_decode(*x_name) : std::string());
    // An error here is not reported at once; if the folder is really missing, opening the file
    // fails and gives the reason.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // A name taken between the probe and the creation sends us to the next one.
    for (int attempt = 0; attempt <= max_number + 1; ++attempt) {
        auto path = unique_path(folder, name);
        if (!path) return fail(no_free_name);
        // O_EXCL makes the creation fail if the name exists, even as a link, so no existing file
        // is overwritten. That failure is EEXIST and leads to a new probe; any other error ends
        // the save.
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(errno_text(errno));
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
            // write may take fewer bytes than offered, so the loop goes on with what is left.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Closing can report a write error that did not show before, so it counts as a failed
        // save. An earlier error is kept, as it is the cause.
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) {
            // Nothing half-written stays behind.
            ::unlink(path->c_str());
            return fail(errno_text(error));
        }
        return *path;
    }
    return fail(no_free_name);
}

Result<Reply> upload_command(Context& ctx, const Call& call) {
    if (!call.raw) return fail(expected_encrypted);
    auto channel_text = header(call, "x-channel");
    if (!channel_text) return fail(missing_conversation);
    auto channel = parse_i64(*channel_text);
    if (!channel) return fail(missing_conversation);
    // The path is built from the parsed number and not from the header's text, so nothing but a
    // number can enter it: "+7" becomes "7".
    const std::string path = "channels/" + std::to_string(*channel) + "/attachments";
    auto chat = ctx.chat;
    const std::string& bytes = *call.raw;
    // Capturing by reference works because off_main hands back the outcome here, while the locals
    // and the call's bytes still exist.
    auto outcome = off_main([&]() -> Outcome {
        return {send(*chat, "POST", path, std::string_view(bytes), octet_stream, true)};
    });
    if (!outcome) return outcome.failure();
    // A refusal by the server or a lost connection is still a reply, described by as_result; only
    // a failure of off_main fails the command.
    return Reply(JsonReply{as_result(outcome->reply).to_json()});
}

Result<Reply> download_command(Context& ctx, const Call& call) {
    auto id = arg_text(call, "id");
    if (!id) return id.failure();
    if (!file_id_ok(*id)) return fail(unknown_file);
    auto chat = ctx.chat;
    const std::string path = "attachments/" + *id;
    auto outcome = off_main([&]() -> Outcome { return {send(*chat, "GET", path, std::nullopt, "", true)}; });
    if (!outcome) return outcome.failure();
    Result<ServerReply>& reply = outcome->reply;
    if (!reply) return reply.failure();
    // The body is handed over as file bytes, so any status but 200 must become a failure, or an
    // error text would be taken for the file.
    if (reply->status != 200) return fail(file_gone);
    return Reply(BytesReply{std::move(reply->body)});
}

Result<Reply> save_download_command(Context&, const Call& call) {
    if (!call.raw) return fail(expected_decrypted);
    std::optional<std::string> name = header(call, "x-name");
    // An unusable name does not stop the save; it is dropped and the file is called "file".
    if (name && !visible_header(*name)) name.reset();
    auto folder = downloads_folder();
    if (!folder) return fail(unknown_path);
    auto saved = save_into(*folder, name, *call.raw);
    if (!saved) return saved.failure();
    // Runs after the file is complete, and its outcome does not affect the answer.
    if (desktop().show_file) desktop().show_file(*saved);
    // The prefix is fixed text whatever the folder is really called; the name is the one used,
    // with any number added.
    return Reply(TextReply{saved_prefix + saved->filename().string()});
}

Result<Reply> open_external_command(Context&, const Call& call) {
    auto address = arg_text(call, "url");
    if (!address) return address.failure();
    auto parsed = url::parse(*address);
    if (!parsed) return fail(not_web_address);
    // The desktop picks a program by scheme, so other schemes must be refused before the handler
    // is called.
    if (parsed->scheme != "http" && parsed->scheme != "https") return fail(only_web_links);
    if (desktop().open_uri) {
        // Opens the address as the parser writes it, so what was checked is what gets opened.
        auto opened = desktop().open_uri(parsed->href());
        if (!opened) return opened.failure();
    }
    return Reply(NullReply{});
}

}  // namespace kavri
