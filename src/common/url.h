// Web addresses as browsers parse them (the WHATWG URL Standard), for the
// schemes the program speaks. Only the special schemes other than "file"
// (http, https, ws, wss, ftp) are parsed into parts; any other scheme keeps
// its text whole in `opaque`. Hosts are read exactly as a browser reads
// them: international names become their ASCII form, and numeric IPv4 forms
// ("2130706433", "0x7f.1", "0177.0.0.1") are addresses, not names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kavri::url {

struct Url {
    enum class HostKind { none, domain, ipv4, ipv6 };

    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    HostKind host_kind = HostKind::none;
    std::string host;                   // serialised: domain, dotted IPv4 or "[IPv6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::vector<std::string> path;      // segments, written "/a/b"
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string opaque;  // the whole text of a non-special URL

    bool special() const { return opaque.empty(); }
    // The URL's text.
    std::string href() const;
    // The text without its fragment: what goes on the wire.
    std::string href_without_fragment() const;
    // The path as text: "/" and the segments joined with "/".
    std::string pathname() const;
    // "scheme://host[:port]": no user information, path, query or fragment.
    std::string origin() const;
};

// Parses `input`, relative to `base` when given (a base that is not special
// is no base). The failure text names what is wrong.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Resolves a reference that begins with a single "/" against `base`: base's
// scheme, user information, host and port, with the reference's path, query
// and fragment. Anything else fails.
Result<Url> resolve_absolute_path(const Url& base, std::string_view reference);

// "%XX" becomes its byte; everything else, a "%" without two hex digits
// too, stays as it is.
std::string percent_decode(std::string_view in);

// The default port of a scheme: 80 for http and ws, 443 for https and wss,
// 21 for ftp; none for any other.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kavri::url
