// One HTTP/1.1 exchange over libcurl. Every limit of the call (time-outs,
// size cap, user agent, pinned addresses) is an explicit parameter; nothing
// comes from the environment (no proxy variables) and no redirect is ever
// followed: callers that follow redirects do it hop by hop themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "common/result.h"

namespace kavri::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;                                          // sent when non-empty or method needs it
    bool send_body = false;                                    // send `body` even when empty
    // Sent in place of `body` when set, without a copy; must outlive the call.
    std::optional<std::string_view> body_view;
    std::string user_agent;
    long connect_timeout_ms = 10'000;
    long stall_seconds = 0;  // fail when fewer than stall_bytes move per second for this long (0: no bound)
    long stall_bytes = 1;
    long total_timeout_ms = 0;  // bound on the whole exchange (0: none)
    std::size_t max_body = 0;   // answer bytes kept at most (0: no cap)
    // An answer over the cap fails (one announced larger by Content-Length is
    // refused before its body is read); otherwise it is cut and marked.
    bool fail_over_cap = true;
    // Trust roots for TLS as PEM text; empty: the system's.
    std::string ca_pem;
    // "host:port:address[,address]" entries: the only addresses a host may reach.
    std::vector<std::string> resolve;
    // Asked before every connect; false refuses that peer.
    std::function<bool(const sockaddr*, socklen_t)> allow_peer;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool cut = false;                                 // the answer went past max_body and was cut there
    std::string primary_ip;                           // the address actually connected to
    std::string header(std::string_view name) const;  // first value, or ""
};

// The texts of the exchange's own failures.
inline constexpr const char* too_large_text = "the server's answer is too large";
inline constexpr const char* bad_header_text = "a request header holds a control character";
inline constexpr const char* cancelled_text = "the program is quitting";

// True when the text can be an HTTP header value: no control characters
// other than tab, so nothing can end the header early.
bool header_value_ok(std::string_view text);

// Runs the exchange. Failures: too_large (too_large_text), not_allowed (a
// header value fails header_value_ok; nothing is sent), cancelled, and
// offline with libcurl's own description of what went wrong.
Result<Response> exchange(const Request& request);

// Cuts off every exchange in progress and fails every later one: the
// program is quitting.
void cancel_all();

}  // namespace kavri::http
