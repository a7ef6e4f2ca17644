// The URL parser: the WHATWG URL Standard's state machine for the special
// schemes, with the failure texts browsers give.
#include "common/url.h"

#include <array>
#include <cstdio>

#include <glib.h>

#include "common/text.h"

namespace kavri::url {

namespace {

// Lies outside 0 to 255, the range the `at` lambdas give for real bytes, so a byte such as 0xFF is
// never taken for the end.
constexpr int end_of_input = -1;

constexpr const char* invalid_domain = "invalid international domain name";
constexpr const char* empty_host = "empty host";
constexpr const char* invalid_port = "invalid port number";
constexpr const char* invalid_ipv4 = "invalid IPv4 address";
constexpr const char* invalid_ipv6 = "invalid IPv6 address";
constexpr const char* relative = "relative URL without a base";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

enum class EncodeSet { fragment, special_query, path, userinfo };

// '%' is in none of the sets, so an escape already in the input stays as it is: "a%20b" is kept,
// while "a b" becomes "a%20b".
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
                   c == ']' || c == '^' || c == '|';
    }
    return false;
}

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!needs_encoding(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
}

// Tested after percent-decoding, so a delimiter written as an escape is refused too: "a%2Fb"
// decodes to "a/b" and fails on the slash.
bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case '%': return true;
        default: return false;
    }
}

// One part of an IPv4 address in any of its numeric forms; none when it is
// not a number. Values past 2^32 saturate (they are refused later anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves no digits and counts as 0, whereas "08" is octal with a bad digit and
    // gives none. A lone "0" stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        int digit;
        if (radix == 16 && is_hex(ch)) digit = hex_value(ch);
        else if (radix == 10 && is_digit(ch)) digit = ch - '0';
        else if (radix == 8 && ch >= '0' && ch <= '7') digit = ch - '0';
        else return std::nullopt;
        value = value * radix + digit;
        // Capping after each digit keeps the next multiplication far inside 64 bits however long
        // the part is, and the cap is still above the largest limit in parse_ipv4, 2^32.
        if (value > (1ull << 40)) value = 1ull << 40;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host must be an IPv4 address, ignoring one trailing dot. A last part of plain
// digits counts even when it is no valid number, so "a.09" goes to parse_ipv4 and fails there
// instead of passing as a domain.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills the bytes the earlier ones leave: with two parts the limit is 2^24, so
    // "127.1" becomes 127 << 24 plus 1, which is 127.0.0.1. A single part may use the full 32
    // bits.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. `piece` is the next slot to fill, and `compress` the slot
// just after the zero piece that stands for "::", or -1 when there was none.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : end_of_input; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != end_of_input) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex, so step back and read them again as decimal. The four
            // numbers fill two slots, hence at most six slots may be taken before.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != end_of_input) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // -1 means no digit yet. A leading zero may only stand alone, so "0" passes
                    // and "01" fails.
                    if (v4 == -1) v4 = number;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + number;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share one slot: 1 then 2 gives 1 * 0x100 + 2, which is 0x0102, and
                // the slot advances after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something: "1:" is refused, while "1::" goes on
            // to the compression branch above.
            if (at(p) == end_of_input) return std::nullopt;
        } else if (at(p) != end_of_input) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end of the array, leaving zeros in the gap. For
        // "1::2" the array starts as 1, 0, 2 with piece 3 and compress 2, so one swap brings the 2
        // from slot 2 to slot 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // Starting at 1 means a lone zero piece is written out, and the strict comparison below keeps
    // the first of equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its own colon, so one more makes "::";
            // at the start both are needed.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", address[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out;
}

// The ASCII form of a domain, lower case (empty when nothing is left), or
// none when it is not a valid international name.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string out;
    if (ascii) {
        out.reserve(domain.size());
        for (char c : domain) out += lower(c);
        return out;
    }
    // Percent-decoding can leave arbitrary bytes here, so the encoding is checked before GLib is
    // given the name.
    if (!text::valid_utf8(domain)) return std::nullopt;
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (!converted) return std::nullopt;
    for (const gchar* c = converted; *c; ++c) out += lower(*c);
    g_free(converted);
    return out;
}

// Reads `input` into url's host; the failure text when it is no host.
const char* parse_host(const std::string& input, Url& url) {
    if (input.empty()) return empty_host;
    if (input.front() == '[') {
        if (input.back() != ']') return invalid_ipv6;
        auto v6 = parse_ipv6(std::string_view(input).substr(1, input.size() - 2));
        if (!v6) return invalid_ipv6;
        url.host_kind = Url::HostKind::ipv6;
        url.host = text::concat({"[", serialize_ipv6(*v6), "]"});
        return nullptr;
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return invalid_domain;
    if (ascii->empty()) return empty_host;
    for (unsigned char c : *ascii) {
        if (forbidden_domain_char(c)) return invalid_domain;
    }
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return invalid_ipv4;
        url.host_kind = Url::HostKind::ipv4;
        url.host = std::to_string(*v4 >> 24) + "." + std::to_string((*v4 >> 16) & 255) + "." +
                   std::to_string((*v4 >> 8) & 255) + "." + std::to_string(*v4 & 255);
        return nullptr;
    }
    url.host_kind = Url::HostKind::domain;
    url.host = std::move(*ascii);
    return nullptr;
}

bool single_dot(const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; }

// Escaped dots count as dots, since the path encoder leaves "%2e" alone; without this "%2e%2e"
// would be kept as an ordinary segment.
bool double_dot(const std::string& s) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go, and so do every tab and
// line break inside.
std::string clean_input(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string in;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    }
    return in;
}

// The states of the loop in parse. A text with its own scheme normally goes through the special_
// states to authority, host and path; one without goes through no_scheme and relative, taking what
// it lacks from the base. The authority state only looks for '@'; the host state reads the same
// characters again.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    special_authority_slashes,
    special_authority_ignore_slashes,
    relative,
    relative_slash,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
};

}  // namespace

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is kept as it is. Decoding is a single pass:
        // "%2541" gives "%41", not "A".
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Also serves parse as the test for the schemes it takes apart: one without a port here is kept as
// opaque text.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string Url::href_without_fragment() const {
    if (!special()) {
        auto hash = opaque.find('#');
        return hash == std::string::npos ? opaque : opaque.substr(0, hash);
    }
    std::string out = scheme + ":";
    if (host_kind != HostKind::none) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            // parse stores both parts encoded, so the ':' and '@' written here can only be the
            // separators. A password without a user name gives ":pw@".
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += text::concat({":", std::to_string(*port)});
    }
    for (const auto& segment : path) out += "/" + segment;
    if (query) out += "?" + *query;
    return out;
}

std::string Url::pathname() const {
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out.empty() ? "/" : out;
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    // parse drops a port equal to the scheme's default, so under https the hosts "a:443" and "a"
    // give the same origin.
    if (port) out += text::concat({":", std::to_string(*port)});
    return out;
}

std::string Url::href() const {
    if (!special()) return opaque;
    std::string out = href_without_fragment();
    if (fragment) out += "#" + *fragment;
    return out;
}

// Runs the text through the states, filling `url` as parts are completed. `base` may be null and
// is only read. For example, "../x?q" against a base with the path {"a", "b"} drops "b" in the
// relative state, drops "a" at "..", then adds "x", giving the path "/x" and the query "q".
Result<Url> parse(std::string_view raw, const Url* base) {
    const std::string in = clean_input(raw);
    // An opaque base has no host or path to inherit, so it counts as none and a relative text
    // fails.
    if (base && !base->special()) base = nullptr;

    Url url;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    State state = State::scheme_start;
    // Signed, because p steps back to -1 when a state hands on the first character.
    const long n = static_cast<long>(in.size());
    auto at = [&](long i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : end_of_input; };
    auto copy_authority = [&] {
        url.username = base->username;
        url.password = base->password;
        url.host_kind = base->host_kind;
        url.host = base->host;
        url.port = base->port;
    };
    auto is_end_of_authority = [](int c) { return c == end_of_input || c == '/' || c == '?' || c == '#' || c == '\\'; };

    // A `--p` cancels the loop's ++p, so the next state sees the same character. The end counts as
    // one more character at p == n, and the loop stops only after a pass that leaves p there; a
    // state that steps back leaves the end to the next one.
    for (long p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(c);
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;
            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(c);
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    // The scheme is stored in lower case and the rest as cleaned: "MailTo:Bob"
                    // becomes "mailto:Bob". The return comes at once, so path, query and fragment
                    // stay unset.
                    if (!default_port(url.scheme)) {
                        // Not a scheme with an authority a preview could visit.
                        url.opaque = url.scheme + in.substr(url.scheme.size());
                        return url;
                    }
                    // With a base of the same scheme, "http:x" is relative to it; otherwise
                    // "http:x" names the host x.
                    state = base && base->scheme == url.scheme ? State::special_relative_or_authority
                                                               : State::special_authority_slashes;
                } else {
                    // What was collected is no scheme after all, as in "foo/bar", so reading
                    // starts again: the loop's ++p makes -1 into 0.
                    buffer.clear();
                    state = State::no_scheme;
                    p = -1;
                }
                break;
            case State::no_scheme:
                if (!base) return fail(relative);
                state = State::relative;
                --p;
                break;
            case State::special_relative_or_authority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;
            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(p + 1) == '/') ++p;
                else --p;
                break;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;
            case State::relative:
                url.scheme = base->scheme;
                if (c == '/' || c == '\\') {
                    state = State::relative_slash;
                } else {
                    copy_authority();
                    // An empty reference or a bare fragment keeps the base's path and query; '?'
                    // replaces only the query, and other text also drops the last segment, so "c"
                    // against "/a/b" gives "/a/c".
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != end_of_input) {
                        url.query.reset();
                        if (!url.path.empty()) url.path.pop_back();
                        state = State::path;
                        --p;
                    }
                }
                break;
            case State::relative_slash:
                // A second slash means a new host follows; after a single one only the base's
                // authority is kept and the path starts empty.
                if (c == '/' || c == '\\') {
                    state = State::special_authority_ignore_slashes;
                } else {
                    copy_authority();
                    state = State::path;
                    --p;
                }
                break;
            case State::authority:
                if (c == '@') {
                    // An earlier '@' turns out to belong to the credentials, so it is put back
                    // escaped: "a@b@h" gives the user name "a%40b" and the host h.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Only the first ':' separates; later ones are encoded, so "u:p:q@" gives
                        // the password "p%3Aq". The flag outlives this loop because more text may
                        // follow up to another '@'.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (is_end_of_authority(c)) {
                    if (at_sign_seen && buffer.empty()) return fail(empty_host);
                    // Steps back to just before the text after the last '@', and the loop's ++p
                    // lands on its first character. With "h" in the buffer and p at 10, p becomes
                    // 8 and then 9.
                    p -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::host:
                // Inside brackets a colon belongs to an IPv6 address and does not start a port.
                if (c == ':' && !inside_brackets) {
                    if (const char* wrong = parse_host(buffer, url)) return fail(wrong);
                    buffer.clear();
                    state = State::port;
                } else if (is_end_of_authority(c)) {
                    --p;
                    if (const char* wrong = parse_host(buffer, url)) return fail(wrong);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (is_end_of_authority(c)) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            // Checked at each digit, so a long run of digits cannot overflow
                            // `value`.
                            if (value > 65535) return fail(invalid_port);
                        }
                        // The default port is stored as none, so that a URL serializes alike with
                        // or without it.
                        if (default_port(url.scheme) == value) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(value);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail(invalid_port);
                }
                break;
            case State::path_start:
                state = State::path;
                // The first slash only separates, so it is used up here. Anything else is handed
                // on, the end included, which then gives the path "/".
                if (c != '/' && c != '\\') --p;
                break;
            case State::path:
                if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
                    const bool slash = c == '/' || c == '\\';
                    // The buffer holds an encoded segment. After a dot segment an empty one is
                    // added unless a slash follows, so "/a/b/.." gives "/a/" and "/a/b/../c" gives
                    // "/a/c". Going above the root does nothing.
                    if (double_dot(buffer)) {
                        if (!url.path.empty()) url.path.pop_back();
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;
            case State::query:
                if (c == '#' || c == end_of_input) {
                    // The query is encoded only once it is complete. The states that lead here set
                    // `url.query` to an empty string first, so it may be dereferenced.
                    for (unsigned char b : buffer) encode_into(*url.query, b, EncodeSet::special_query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::fragment:
                if (c != end_of_input) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
                break;
        }
        if (p >= n) break;
    }
    return url;
}

// For references that must stay on the base's host. The text is cleaned before its slashes are
// looked at, as in parse, because a tab between two slashes would otherwise hide a "//" that names
// another host. A backslash counts as a slash, since parse treats it so.
Result<Url> resolve_absolute_path(const Url& base, std::string_view reference) {
    const std::string in = clean_input(reference);
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (!base.special() || in.empty() || !slash(in[0])) return fail(relative);
    if (in.size() > 1 && slash(in[1])) return fail(relative);
    // With a single leading slash, parse goes through the relative_slash state, so scheme,
    // credentials, host and port come from `base`.
    return parse(in, &base);
}

}  // namespace kavri::url
