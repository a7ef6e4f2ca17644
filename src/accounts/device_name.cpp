// The name this computer links under: what its owner called it (the pretty
// host name), else its host name.
#include <gio/gio.h>

#include <fstream>
#include <iterator>

#include "accounts/accounts.h"

namespace kavri {

namespace {

constexpr const char* machine_info_path = "/etc/machine-info";
// machine-info holds a few short lines; more than this is not read.
constexpr std::size_t machine_info_max = 64 * 1024;
// hostnamed starts on demand; a bus that does not answer in this time is
// passed over for the file it reads its answer from.
constexpr int hostnamed_timeout_ms = 2000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it is valid only as long as that text is. Since
// '\r' counts as a blank, a line ending in "\r\n" loses its '\r' here once pretty_hostname has cut
// it at '\n'.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One shell-style value: double quotes (where a backslash keeps the next
// '"', '\\', '`' or '$'), single quotes (kept as written), and outside them
// a backslash that keeps the next character.
std::string unquote(std::string_view v) {
    std::string out;
    std::size_t i = 0;
    while (i < v.size()) {
        char c = v[i];
        if (c == '"') {
            for (++i; i < v.size() && v[i] != '"'; ++i) {
                // Before any other character the backslash is itself kept: "a\$b" gives a$b, while
                // "a\nb" keeps both the backslash and the n.
                if (v[i] == '\\' && i + 1 < v.size() &&
                    std::string_view("\"\\`$").find(v[i + 1]) != std::string_view::npos)
                    ++i;
                out += v[i];
            }
            // Steps over the closing quote. When the quote is never closed, i ends one past the
            // size, which the outer loop's `<` still stops on.
            ++i;
        } else if (c == '\'') {
            for (++i; i < v.size() && v[i] != '\''; ++i) out += v[i];
            ++i;
        } else if (c == '\\' && i + 1 < v.size()) {
            out += v[i + 1];
            i += 2;
        } else {
            // A backslash that ends the value has nothing to keep and is copied as it is. Quoted
            // and bare pieces simply join, so "My "'PC' gives My PC.
            out += c;
            ++i;
        }
    }
    return out;
}

std::optional<std::string> hostnamed_pretty_name() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return std::nullopt;
    // GLib wants the error unset at the start of a call. It still is here, because this line is
    // reached only when the first call succeeded.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, hostnamed_timeout_ms, nullptr, &error);
    if (!reply) return std::nullopt;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The reply's variant may hold any type, and g_variant_get_string accepts only string types,
    // so the type is checked first.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
    // The text belongs to value, which is released on return, so it is copied out. An empty name
    // is passed on as an empty string, and device_name then moves to its next source.
    return std::string(g_variant_get_string(value, nullptr));
}

std::optional<std::string> machine_info_text() {
    std::ifstream file(machine_info_path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text(machine_info_max, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer puts the stream in a failed state, yet gcount still tells how
    // many bytes arrived. A longer file is cut at the limit, perhaps in the middle of a line.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

std::optional<std::string> system_host_name() {
    const char* name = g_get_host_name();
    if (!name) return std::nullopt;
    return std::string(name);
}

bool is_localhost(std::string_view name) {
    g_autofree gchar* lower = g_ascii_strdown(name.data(), static_cast<gssize>(name.size()));
    return std::string_view(lower) == "localhost" || std::string_view(lower) == "localhost.localdomain";
}

}  // namespace

// The last PRETTY_HOSTNAME line wins, even when its value is empty. None means that no such line
// was found, which differs from an empty name.
std::optional<std::string> pretty_hostname(std::string_view machine_info) {
    std::optional<std::string> found;
    while (!machine_info.empty()) {
        auto end = machine_info.find('\n');
        std::string_view line = machine_info.substr(0, end);
        // Without a newline the rest of the text is the line and all of it is consumed, so an
        // unterminated last line is read and the loop ends.
        machine_info.remove_prefix(end == std::string_view::npos ? machine_info.size() : end + 1);
        line = trim_blanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Only the first '=' divides key from value; later ones stay in the value.
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != "PRETTY_HOSTNAME") continue;
        found = unquote(trim_blanks(line.substr(eq + 1)));
    }
    return found;
}

// Gives one line of at most device_name_max characters, counted as code points and not bytes, with
// each run of spaces and control characters made one space: "  Ann\t\n PC " becomes "Ann PC". The
// result may be empty.
std::string tidy_device_name(std::string_view raw) {
    // The loop below steps by UTF-8 lead bytes, which is sound only on valid UTF-8.
    g_autofree gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string out;
    std::size_t kept = 0;
    bool space = false;
    for (const gchar* p = valid; *p && kept < device_name_max; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (g_unichar_isspace(c) || g_unichar_iscntrl(c) || g_unichar_type(c) == G_UNICODE_LINE_SEPARATOR ||
            g_unichar_type(c) == G_UNICODE_PARAGRAPH_SEPARATOR) {
            // The space is only noted here and written once another character follows, so none is
            // left at either end of the name.
            space = !out.empty();
            continue;
        }
        if (space) {
            // The space takes a place too. If it would fill the last one, no character could
            // follow it, so the loop stops before writing it.
            if (++kept == device_name_max) break;
            out += ' ';
            space = false;
        }
        out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
        ++kept;
    }
    return out;
}

DeviceNameSources system_device_name_sources() { return {hostnamed_pretty_name, machine_info_text, system_host_name}; }

// Sources are asked in order and only when needed; one that has no answer, or whose answer tidies
// to nothing, gives way to the next. Since unnamed_device ends the chain, there is no failure to
// handle.
std::string device_name(const DeviceNameSources& sources) {
    auto from = [](const std::function<std::optional<std::string>()>& source) -> std::optional<std::string> {
        // Calling an empty std::function would throw, so an unset source counts as one without an
        // answer.
        return source ? source() : std::nullopt;
    };
    if (auto pretty = from(sources.hostnamed)) {
        if (auto name = tidy_device_name(*pretty); !name.empty()) return name;
    }
    if (auto text = from(sources.machine_info)) {
        if (auto pretty = pretty_hostname(*text)) {
            if (auto name = tidy_device_name(*pretty); !name.empty()) return name;
        }
    }
    if (auto host = from(sources.host_name)) {
        // Only the host name is held against localhost; an owner who chose that as the pretty name
        // keeps it.
        if (auto name = tidy_device_name(*host); !name.empty() && !is_localhost(name)) return name;
    }
    return unnamed_device;
}

// Can block on the system bus, so it should be called away from the main loop.
std::string device_name() { return device_name(system_device_name_sources()); }

}  // namespace kavri
