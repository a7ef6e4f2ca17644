// The update server's contract: the update address, semantic versions and
// the release description.
#include <glib.h>

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "updates/updates.h"

namespace kavri::updates {

namespace {

// Builds the address that is asked for a release and judges what comes back. `endpoint` joins a
// server base, the update path and the build query, leaving the placeholders in the text;
// `fill_placeholders` later swaps in this program's target, processor and version. The answer's
// body goes to `read_release`, which checks its shape with `member`, `parse_version`, `rfc3339`
// and `package_address` before it picks a package. Nothing here keeps state between calls: input
// is the arguments, one environment variable and the build's configuration. Bad input comes back
// as an empty optional, false or a failure text.
constexpr const char* servers_env = "KAVRI_UPDATES_URL";
// The doubled braces must match the names in `fill_placeholders` exactly; a placeholder renamed in
// one place alone would go out unfilled.
constexpr const char* update_path = "/api/updates/kavri-chat/{{target}}/{{arch}}/{{current_version}}";
// The JSON parser reports the outermost value at depth 0, so the number counts the containers
// around an item: 16 passes, 17 does not.
constexpr int max_release_depth = 16;

#if defined(__x86_64__)
constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* arch = "aarch64";
#else
#error "an update architecture name is needed for this processor"
#endif
constexpr const char* target = "linux";

// ASCII only and independent of the locale, unlike `isdigit`, which also must not be handed a
// negative `char`.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Decimal digits without overflow; `strict` refuses a leading zero.
std::optional<std::uint64_t> number(std::string_view s, bool strict) {
    // An empty text is no number in either mode. Under `strict`, "0" passes and "01" does not.
    if (s.empty() || (strict && s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (!digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `n * 10 + d` cannot wrap. With n = 1844674407370955161 the
        // digit 5 still fits and gives the 64-bit maximum; the digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (;;) {
        auto at = s.find(sep);
        // With no separator left, `at` is npos and `substr` takes the whole rest. Empty pieces are
        // kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, which lets
        // the callers refuse them.
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Dot-separated identifiers; numeric pre-release identifiers carry no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
    auto parts = split(s, '.');
    for (const auto& p : parts) {
        // Refuses a bare "1.0.0-" or "1.0.0+" as well as a doubled dot.
        if (p.empty()) return std::nullopt;
        for (char c : p) {
            if (!ident_char(c)) return std::nullopt;
        }
        bool numeric = true;
        for (char c : p) numeric = numeric && digit(c);
        // In a pre-release "01" is refused while "0" and "01a" pass; in build metadata "01" passes
        // too.
        if (pre && numeric && p.size() > 1 && p[0] == '0') return std::nullopt;
    }
    return parts;
}

// The build number as an unsigned decimal: trimmed, an optional single "+", digits.
std::optional<std::uint64_t> build_number(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // One sign at most: in "++5" the second "+" reaches `number` and is refused there.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Leading zeros are allowed here, so "007" gives 7.
    return number(text, false);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again and the loop ends.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
}

std::string_view without_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    // Strips a whole run, so "v1.2.3" and "vv1.2.3" both give "1.2.3". The view still points into
    // the caller's text.
    return s;
}

// An optional member that must have `kind` when present (null counts as absent).
Result<const nlohmann::json*> member(const nlohmann::json& object, const char* key, nlohmann::json::value_t kind,
                                     const char* kind_name, std::string_view where = "release description") {
    auto it = object.find(key);
    // A null pointer inside a successful result means absent, so callers test twice: the result
    // for a wrong type, then the pointer for presence.
    if (it == object.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
    if (it->type() != kind) return fail("the " + std::string(where) + "'s `" + key + "` is not " + kind_name);
    // Points into `object`, which must outlive the result and stay unchanged while it is in use.
    return &*it;
}

Result<std::string> package_address(const nlohmann::json& text) {
    // The value must already be known to be a string, as `member` ensures; `get` throws on another
    // type.
    const std::string address = text.get<std::string>();
    auto parsed = url::parse(address);
    if (!parsed) return fail("the package address `" + address + "` is not an absolute URL: " + parsed.error());
    // Parsing serves as a check only; the address is handed on as the server wrote it.
    return address;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// ------------------------------------------------------------ versions

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // The first identifier brings the section's own sign, later ones a dot: pre {"rc", "1"} and
    // build {"5"} on 1.2.3 give "1.2.3-rc.1+5".
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
    return out;
}

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    // Build metadata is cut off first because it may contain "-": in "1.0.0+a-b" the dash belongs
    // to the build and starts no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash divides, and later ones stay in the identifier: "1.0.0-rc-1" has the
    // pre-release "rc-1".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0], true), minor = number(core[1], true), patch = number(core[2], true);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

bool rfc3339(std::string_view s) {
    // date-time = YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" / ("+"/"-") hh:mm)
    auto two = [&](std::size_t at) -> int {
        // -1 stands for "not two digits here", which the range checks below refuse.
        if (at + 2 > s.size() || !digit(s[at]) || !digit(s[at + 1])) return -1;
        return (s[at] - '0') * 10 + (s[at + 1] - '0');
    };
    // "2024-05-01T12:00:00Z" has 20 characters, the shortest form. The fixed positions up to 16
    // can be read without further bounds checks.
    if (s.size() < 20) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!digit(s[i])) return false;
    }
    const unsigned year = static_cast<unsigned>(std::atoi(std::string(s.substr(0, 4)).c_str()));
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return false;
    const int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    // The month was checked first, so the index stays within the table. February 29 passes in 2024
    // and fails in 2023.
    if (day > days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
    // Second 60 is let through for leap seconds, at any hour and minute.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        const std::size_t first = ++at;
        while (at < s.size() && digit(s[at])) ++at;
        // A point needs at least one digit after it: "12:00:00.Z" is refused.
        if (at == first) return false;
    }
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
    if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return false;
    const int oh = two(at + 1), om = two(at + 4);
    // The length is compared first, so `s[at + 3]` is read only when all six characters of an
    // offset such as "+02:00" are there.
    return at + 6 == s.size() && s[at + 3] == ':' && oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

// ------------------------------------------------------------ the update address

Result<url::Url> endpoint(std::string_view default_server) {
    std::string text(default_server);
    // A value that is not UTF-8 is passed over for the default server; one that is set but empty
    // replaces the default.
    if (const char* value = std::getenv(servers_env); value && g_utf8_validate(value, -1, nullptr)) text = value;
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += update_path;
    // A build number that does not parse leaves the query out. " +042 " becomes "?build=42".
    if (auto build = build_number(app_config::build_number)) text += "?build=" + std::to_string(*build);
    auto parsed = url::parse(text);
    if (!parsed) return fail("bad update URL " + text + ": " + parsed.error());
    return parsed;
}

std::string fill_placeholders(std::string address) {
    std::string version = app_config::version;
    // A version such as "1.2.3+4" goes into the address as "1.2.3%2B4".
    replace_all(version, "+", "%2B");
    const std::pair<const char*, std::string> values[] = {
        {"target", target}, {"arch", arch}, {"current_version", version}};
    for (const auto& [name, value] : values) {
        replace_all(address, "{{" + std::string(name) + "}}", value);
        // Covers an address whose braces were percent-encoded on the way; the hexadecimal digits
        // must be upper case to match.
        replace_all(address, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    return address;
}

// ------------------------------------------------------------ the release description

Result<std::optional<Release>> read_release(std::string_view body, const Version& running) {
    using kind = nlohmann::json::value_t;
    bool too_deep = false;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            // Returning false makes the parser drop values, not stop with an error, so the flag is
            // needed to tell a cut document from a whole one.
            if (depth > max_release_depth) too_deep = true;
            return !too_deep;
        });
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("the update server's answer is not JSON: ") + e.what());
    }
    if (too_deep) return fail("the update server's answer is nested too deeply");
    if (!doc.is_object()) return fail("the release description is not a JSON object");

    auto version = member(doc, "version", kind::string, "a string");
    if (!version) return version.failure();
    // `name` is consulted only when `version` is absent or null; a `version` of another type has
    // already failed.
    if (!*version) {
        version = member(doc, "name", kind::string, "a string");
        if (!version) return version.failure();
    }
    if (!*version) return fail("the release description has no `version`");
    const std::string written = (*version)->get<std::string>();
    // Kept with its pre-release and build identifiers, which count in the comparison with
    // `running`: 1.0.0+1 and 1.0.0+2 are different versions.
    auto offered = parse_version(without_v(written));
    if (!offered) return fail("the release version `" + written + "` is not a semantic version");

    // Checked for its type and then dropped; a release does not carry its notes.
    if (auto notes = member(doc, "notes", kind::string, "a string"); !notes) return notes.failure();
    auto date = member(doc, "pub_date", kind::string, "a string");
    if (!date) return date.failure();
    if (*date && !rfc3339((*date)->get<std::string>())) {
        return fail("the release's `pub_date` is not an RFC 3339 date-time: " + (*date)->get<std::string>());
    }

    // The package for every platform, or one per platform key.
    Release release{*offered, {}, {}};
    auto platforms = member(doc, "platforms", kind::object, "an object");
    if (!platforms) return platforms.failure();
    if (*platforms) {
        // Entries for other platforms are checked too, so one bad entry refuses the whole
        // description. This runs before the version comparison, so an answer that offers the
        // running version must be well formed as well.
        for (const auto& [key, entry] : (*platforms)->items()) {
            const std::string where = "`platforms` entry `" + key + "`";
            if (!entry.is_object()) return fail("the " + where + " is not an object");
            auto address = member(entry, "url", kind::string, "a string", where);
            if (!address) return address.failure();
            auto signature = member(entry, "signature", kind::string, "a string", where);
            if (!signature) return signature.failure();
            if (!*address) return fail("the " + where + " has no `url`");
            if (!*signature) return fail("the " + where + " has no `signature`");
            auto checked = package_address(**address);
            if (!checked) return checked.failure();
        }
    } else {
        auto address = member(doc, "url", kind::string, "a string");
        if (!address) return address.failure();
        if (!*address) return fail("the `url` field was not set on the updater response");
        auto signature = member(doc, "signature", kind::string, "a string");
        if (!signature) return signature.failure();
        if (!*signature) return fail("the `signature` field was not set on the updater response");
        auto checked = package_address(**address);
        if (!checked) return checked.failure();
        release.url = std::move(*checked);
        release.signature = (*signature)->get<std::string>();
    }

    // Any other version is an update, a lower one too.
    if (*offered == running) return std::optional<Release>{};

    if (*platforms) {
        // The order of the keys decides: with both present, "linux-x86_64-appimage" wins over
        // "linux-x86_64".
        for (const auto& key : platform_keys) {
            auto it = (*platforms)->find(key);
            if (it == (*platforms)->end()) continue;
            // The loop over the entries has proved both members to be strings. Indexing a const
            // object needs the key to exist, so that check must stay ahead of this.
            release.url = (*it)["url"].get<std::string>();
            release.signature = (*it)["signature"].get<std::string>();
            return std::optional<Release>(std::move(release));
        }
        std::string tried;
        for (const auto& key : platform_keys) tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
        return fail("None of the fallback platforms `[" + tried + "]` were found in the response `platforms` object");
    }
    return std::optional<Release>(std::move(release));
}

}  // namespace kavri::updates
