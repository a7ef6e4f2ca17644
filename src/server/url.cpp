/*
 * Turns address text into a normalised Url and back, so that different spellings of one address
 * end up as the same text. parse cleans the input, splits off the scheme, then cuts the rest into
 * authority and tail; parse_host turns the host into a lower-case domain, dotted IPv4 or bracketed
 * IPv6, and parse_rest handles path, query and fragment. Schemes outside the special five keep
 * their remainder unparsed. resolve_absolute_path reuses clean_input and parse_rest on a copy of
 * an already parsed base, so its host and port cannot change. Nothing is shared between calls, and
 * bad input comes back as a failure text.
 */
#include "server/url.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <vector>

#include <glib.h>

namespace kavri::url {

namespace {

constexpr const char* invalid_domain = "invalid international domain name";
constexpr const char* empty_host = "empty host";
constexpr const char* invalid_port = "invalid port number";
constexpr const char* invalid_ipv4 = "invalid IPv4 address";
constexpr const char* invalid_ipv6 = "invalid IPv6 address";
// Covers both text without a scheme and, in resolve_absolute_path, a reference that does not begin
// with exactly one slash.
constexpr const char* relative = "relative URL without a base";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first. Setting bit 0x20 folds upper case to lower, so 'F'
// and 'f' both give 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Lists the same schemes as default_port; a scheme added here needs a port there too, or parse
// will keep its default port in the address.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

enum class Set { userinfo, path, query, fragment };

// Tells which bytes must be percent-encoded in each part. Control bytes and everything above 0x7E
// are encoded in all of them. '%' is in no set, so escapes already present stay as they are and
// encoding twice changes nothing.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case Set::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
        case Set::userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
                   c == ']' || c == '^' || c == '|';
    }
    return false;
}

std::string encode(std::string_view s, Set set) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // The unsigned value keeps the table index below in range for bytes from 0x80 up. Each
        // byte of a UTF-8 character gets its own escape: "é" becomes "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Decodes once, left to right, and keeps a malformed escape as plain text. "%2541" therefore
// becomes "%41", not "A", and the '%' left over makes parse_host refuse the domain.
std::string decode_bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" counts as zero. A lone "0" does not get here: it is too short for either prefix
    // and is read as decimal.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > (1ull << 40)) value = (1ull << 40);  // large enough to fail every range check
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. A
// trailing dot yields an empty last part. The parts are views into the argument and must not
// outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// A domain whose last label is a number is an IPv4 address.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        // Digits alone decide here, even if they are not valid octal: "a.08" is sent to parse_ipv4
        // and fails there instead of passing as a domain.
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2)) {
            if (!is_hex(c)) return false;
        }
        return true;
    }
    return false;
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(invalid_ipv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        if (part.empty()) return fail(invalid_ipv4);
        auto n = ipv4_number(part);
        if (!n) return fail(invalid_ipv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(invalid_ipv4);
    }
    // With n parts the last may span 5 - n bytes: a single part must stay below 2^32, the second
    // of two below 2^24, and the fourth of four below 256.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(invalid_ipv4);
    std::uint64_t address = numbers.back();
    // Earlier parts go in from the top byte down. For "127.1" this adds 127 << 24 to the 1 already
    // there.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_ipv6(std::string_view inside) {
    std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    // A '%' would introduce a zone name, which is refused here whatever inet_pton makes of it.
    if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return fail(invalid_ipv6);
    }
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 becomes
        // "1::2:0:0:3:4".
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    std::string out = "[";
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the very
            // start needs both.
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        g_snprintf(buf, sizeof buf, "%x", pieces[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Order matters: escapes are decoded and international names converted before the character and
// number checks, so those checks see the final domain. "a%2Fb" is refused because it decodes to a
// slash.
Result<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail(invalid_ipv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = decode_bytes(input);
    // With an explicit length this also rejects a zero byte, so the c_str() passed on below is not
    // cut short.
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return fail(invalid_domain);
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string ascii_domain;
    if (ascii) {
        for (char c : domain) ascii_domain += lower(c);
    } else {
        // The converted text belongs to this function and must be released with g_free. It is null
        // when the name cannot be converted.
        gchar* converted = g_hostname_to_ascii(domain.c_str());
        if (!converted) return fail(invalid_domain);
        for (const gchar* p = converted; *p; ++p) ascii_domain += lower(*p);
        g_free(converted);
    }
    if (ascii_domain.empty()) return fail(empty_host);
    for (char c : ascii_domain) {
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail(invalid_domain);
    }
    if (ends_in_number(ascii_domain)) return parse_ipv4(ascii_domain);
    return ascii_domain;
}

// An escaped dot counts as a dot here and in double_dot, so "%2e%2e" climbs a level just as ".."
// does.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    std::string t;
    for (char c : s) t += lower(c);
    return t == ".%2e" || t == "%2e." || t == "%2e%2e";
}

// Path, query and fragment of a special address, from the first "/" or "\".
void parse_rest(std::string_view rest, Url& u) {
    std::string_view path = rest;
    std::optional<std::string_view> query, fragment;
    // The fragment is cut off first, so a '?' after the '#' belongs to the fragment and does not
    // start a query.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        path = rest.substr(0, hash);
    }
    auto q = path.find('?');
    if (q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    std::vector<std::string> segments;
    if (!path.empty()) path.remove_prefix(1);  // the leading "/" or "\"
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        std::string_view segment = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (double_dot(segment)) {
            // At the root there is nothing to remove, so "/../../x" becomes "/x".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the closing slash:
            // "/a/b/.." becomes "/a/" and "/a/." does too.
            if (last) segments.emplace_back();
        } else if (single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            // Empty segments are kept, so "/a//b" stays as it is. An escaped slash, "%2F", is not
            // a separator and remains inside its segment.
            segments.push_back(encode(segment, Set::path));
        }
        if (last) break;
        start = end + 1;
    }
    u.path.clear();
    for (const auto& s : segments) u.path += "/" + s;
    if (u.path.empty()) u.path = "/";
    // Both are cleared because u may be a copy of a base address whose query and fragment must not
    // carry over. A bare "?" gives a present but empty query, which text() still writes.
    u.query.reset();
    u.fragment.reset();
    if (query) u.query = encode(*query, Set::query);
    if (fragment) u.fragment = encode(*fragment, Set::fragment);
}

// Leading and trailing C0 controls and spaces go; tabs and line ends go
// everywhere.
std::string clean_input(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

}  // namespace

std::string Url::text() const {
    if (!special) return scheme + ":" + opaque;
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        // A password without a user name is written as ":password@", so the colon still marks it
        // as a password.
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// Success does not mean a web address: "localhost:8080" parses as scheme "localhost" with opaque
// text "8080". Callers that need a host must look at special.
Result<Url> parse(std::string_view raw) {
    // The views below point into this cleaned copy, so it has to stay alive until the function
    // returns.
    const std::string input = clean_input(raw);
    std::string_view s = input;
    if (s.empty() || !is_alpha(s[0])) return fail(relative);
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return fail(relative);
    Url u;
    for (char c : s.substr(0, i)) u.scheme += lower(c);
    s.remove_prefix(i + 1);
    if (!is_special(u.scheme)) {
        u.opaque = std::string(s);
        return u;
    }
    u.special = true;
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
    std::size_t end = 0;
    while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority = s.substr(0, end);
    std::string_view rest = s.substr(end);
    // The last '@' ends the user information. In "a@b@host" the user is "a@b", stored as "a%40b",
    // and the host is "host".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = info.find(':');
        u.username = encode(info.substr(0, colon), Set::userinfo);
        if (colon != std::string_view::npos) u.password = encode(info.substr(colon + 1), Set::userinfo);
    }
    // The port follows the last ":" outside brackets.
    std::string_view host_text = authority;
    // The scan stops at the first colon outside brackets, so "[::1]:80" splits before "80", while
    // "h:1:2" leaves "1:2" as port text, which fails below.
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        else if (authority[k] == ']') in_brackets = false;
        else if (authority[k] == ':' && !in_brackets) {
            host_text = authority.substr(0, k);
            port_text = authority.substr(k + 1);
            break;
        }
    }
    if (host_text.empty()) return fail(empty_host);
    auto host = parse_host(host_text);
    if (!host) return host.failure();
    u.host = std::move(*host);
    // An empty port, as in "host:", is accepted and counts as absent.
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return fail(invalid_port);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so a long run of digits fails before the 32-bit value can
            // overflow. Leading zeros are harmless: "0080" is 80.
            if (port > 65535) return fail(invalid_port);
        }
        if (default_port(u.scheme) != port) u.port = static_cast<std::uint16_t>(port);
    }
    parse_rest(rest, u);
    return u;
}

Result<Url> resolve_absolute_path(const Url& base, std::string_view reference) {
    // Cleaning comes before the slash checks because it can join characters: "/", a tab and
    // "/host" turn into "//host", which must be seen as such.
    const std::string input = clean_input(reference);
    if (!base.special || input.empty() || (input[0] != '/' && input[0] != '\\')) return fail(relative);
    // Two leading slashes of either kind would name another host, so such a reference is refused
    // instead of being read as a path.
    if (input.size() > 1 && (input[1] == '/' || input[1] == '\\')) return fail(relative);
    Url u = base;
    parse_rest(input, u);
    return u;
}

}  // namespace kavri::url
