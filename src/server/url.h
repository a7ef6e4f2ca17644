// Web addresses as browsers parse them, for the schemes the program speaks
// (http and https; other schemes are recognised only by name). Private to
// the server folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kavri::url {

struct Url {
    std::string scheme;    // lower case
    bool special = false;  // http, https, ws, wss, ftp: the fields below are parsed
    std::string username, password;  // percent-encoded
    std::string host;                // serialised: domain, dotted IPv4 or "[IPv6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path = "/";
    std::optional<std::string> query, fragment;
    std::string opaque;  // everything after "scheme:" for other schemes

    // The whole address as text.
    std::string text() const;
    // "scheme://host[:port]": no user information, path, query or fragment.
    std::string origin() const;
};

// Parses an absolute address; the failure text names what is wrong.
Result<Url> parse(std::string_view input);

// Resolves a reference that begins with "/" against `base`: base's scheme,
// user information, host and port, with the reference's path, query and
// fragment.
Result<Url> resolve_absolute_path(const Url& base, std::string_view reference);

}  // namespace kavri::url
