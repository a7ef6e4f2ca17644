// Link previews: the title, description and site name of a public web page,
// fetched once by the sender's program for a link in a message being sent.
// Everything here is defensive: any doubt ends in no preview, never in an
// error the person sees.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "common/command.h"
#include "common/url.h"

namespace kavri::preview {

// A link preview as the page seals it into a message.
struct Preview {
    std::string u;  // the address that answered, as the URL parser writes it
    std::string t;  // title, 1 to 200 characters
    std::string d;  // description, 0 to 300 characters
    std::string s;  // site name (up to 80 characters) or the host name
    bool operator==(const Preview&) const = default;
};

// ---- addresses ---------------------------------------------------------

// One IPv4 or IPv6 address.
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4

    static std::optional<Address> from_text(std::string_view text);  // dotted IPv4 or IPv6, no brackets
    static std::optional<Address> from_sockaddr(const sockaddr* address, socklen_t length);
    std::string text() const;
    bool operator==(const Address&) const = default;
};

// Whether an address is on the public internet. IPv4-mapped IPv6 addresses
// are judged as the IPv4 address they carry.
bool is_public(const Address& address);

// Resolves a host and port to its addresses; none when the look-up fails.
using Resolver = std::function<std::optional<std::vector<Address>>(const std::string& host, std::uint16_t port)>;

// The system resolver. A host that is a dotted IPv4 address or an IPv6
// address without brackets is taken as it is; anything else is looked up as
// a name (so "[::1]" does not resolve).
std::optional<std::vector<Address>> system_resolve(const std::string& host, std::uint16_t port);

// The addresses the URL's host resolves to when there is at least one and
// every one of them is public; none otherwise (no host, no default port for
// the scheme, a failed look-up, no address, any address not public).
// `resolve` defaults to the system resolver; a look-up still running at
// `deadline` counts as failed.
std::optional<std::vector<Address>> public_addresses(
    const url::Url& url, const Resolver& resolve = {},
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether the URL's host resolves, and only to public addresses.
bool public_host(const url::Url& url);

// ---- fetching ------------------------------------------------------------

// What bounds one fetch. The defaults are the program's; tests shorten the
// budget and stand in for the resolver. Nothing here widens which addresses
// a fetch may reach.
struct FetchRules {
    // Every look-up, connection, redirect and body read of one fetch together.
    std::chrono::milliseconds budget{5000};
    // Null: the system resolver.
    Resolver resolve;
};

// Fetches the page behind `url` and reads its preview. Blocking; touches no
// shared state. None for any refusal or failure.
std::optional<Preview> fetch(std::string_view url, const FetchRules& rules = {});

// ---- reading a page --------------------------------------------------------

// The preview of a page's text as fetched from `url`, or none when the page
// has no usable title.
std::optional<Preview> parse(std::string_view text, const url::Url& url);

// The decoded value of attribute `name` (lower case) in one tag's text.
std::optional<std::string> attribute(std::string_view tag, std::string_view name);

// Character references decoded and white space collapsed.
std::string decode(std::string_view text);

// Trimmed and cut to at most `n` characters, the last being "…" when cut.
std::string clip(std::string_view text, std::size_t n);

// The JSON text handed to the page: null, or {"u","t"[,"d"],"s"} compact.
std::string to_json(const std::optional<Preview>& preview);

}  // namespace kavri::preview

namespace kavri {

// Command `link_preview` {url}: a preview object or null.
void link_preview_command(Context& ctx, Call call, Responder respond);

}  // namespace kavri
