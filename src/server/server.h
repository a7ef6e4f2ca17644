// Server access: the server's address and discovery, the API proxy and the
// transfer of encrypted files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/chat.h"
#include "common/command.h"
#include "common/result.h"

namespace kavri {

// ---------------------------------------------------------------- address

// The built-in default chat server.
inline constexpr const char* default_base = "https://chat.kavri.app/";

// The user agent of every native request to the chat server, the live
// socket's handshake and the sign-in window.
inline constexpr const char* server_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";

// Every path of the chat server's API lives below this prefix.
inline constexpr std::string_view api_prefix = "/api/chat/v1/";

// The configured server base address, "scheme://host[:port]/", from
// KAVRI_CHAT_BASE_URL or the built-in default.
std::string base_url();

// An http or https address reduced to "scheme://[user[:pass]@]host[:port]/"
// (path "/", no query or fragment), or none for any other text.
std::optional<std::string> normalize_base(std::string_view text);

// The label that tells the page which server it talks to: "" for the
// default server, "Local" for loopback names, otherwise the host.
std::string environment_label(std::string_view address);

// The API origin a discovery answer names, given the configured base: the
// normalised "origin" member of a UTF-8 JSON object; an https base accepts
// only an https origin. None when the answer names none.
std::optional<std::string> discovered_origin(std::string_view base, std::string_view body);

// Asks the configured base where the API lives now; true when the API
// origin was replaced. Blocks for one HTTP exchange: blocking pool only.
bool discover(Chat& chat);

// ---------------------------------------------------------------- requests

// One answer of the chat server: every status counts, the body is raw.
struct ServerReply {
    std::uint16_t status = 0;
    std::string body;
};

// The failure texts of send_once and send (their kinds: signed_out,
// offline, not_allowed, too_large).
inline constexpr const char* signed_out_text = "signed-out";
inline constexpr const char* offline_text = "Kavri Chat cannot reach its server. Check your connection.";
inline constexpr const char* request_not_allowed_text = "That request is not allowed.";
inline constexpr const char* answer_too_large_text = "The server's answer is too large.";

// The limits of exchanges with the chat server. The defaults are the
// program's; tests shorten them with set_server_limits.
struct ServerLimits {
    long connect_timeout_ms = 10'000;     // connecting
    long stall_seconds = 90;              // each read and each write
    std::size_t max_answer = 41'943'040;  // answer bytes; a longer answer fails
    long discovery_total_ms = 6'000;      // discovery, the whole exchange
    std::size_t max_discovery = 10'485'760;
};
// The limits in force (a copy).
ServerLimits server_limits();
// Replaces the limits for every later exchange (tests only).
void set_server_limits(const ServerLimits& limits);

// One request below the API prefix on the current API origin, without the
// resend after 421. `body` (with its content type) is sent when present;
// `with_token` adds "Authorization: Bearer <token>" and fails with
// signed_out_text, sending nothing, when nobody is signed in or the stored
// token could not be a header value. Failures: request_not_allowed_text,
// signed_out_text, offline_text, answer_too_large_text, or the address
// parser's message. Blocking.
Result<ServerReply> send_once(const Chat& chat, std::string_view method, std::string_view path,
                              std::optional<std::string_view> body, std::string_view content_type, bool with_token);

// send_once, and after status 421 one discovery; only when discovery moved
// the API origin is the request sent once more (a second 421 is answered as
// it is). Blocking: blocking pool only.
Result<ServerReply> send(Chat& chat, std::string_view method, std::string_view path,
                         std::optional<std::string_view> body, std::string_view content_type, bool with_token);

// The page's view of a request: status (0 when no answer came, 401 when
// nobody is signed in) and the body parsed as JSON (null when empty, not
// JSON or nested too deep).
struct ApiResult {
    std::uint16_t status = 0;
    nlohmann::json body;
    // {"status": ..., "body": ...}, in that order.
    nlohmann::ordered_json to_json() const;
};

// The outcome of send as the page sees it: signed-out becomes 401
// "unauthorized", an oversized answer status 0 "too_large", any other
// failure status 0 "offline", each in the server's error envelope.
ApiResult as_result(const Result<ServerReply>& outcome);

// The `api` command's path filter: 1 to 299 bytes, no leading "/", no ".."
// or "//", only ASCII letters, digits and "/_-?=&.".
bool api_path_ok(std::string_view path);

// The address a path below the API prefix resolves to on `origin`, or a
// failure (request_not_allowed_text when it leaves the prefix or origin).
Result<std::string> api_address(std::string_view origin, std::string_view path);

// ---------------------------------------------------------------- commands

// Runs discovery, then answers {api, base, environment, origin, platform,
// signed_in, updates, version}.
void config_command(Context& ctx, Call call, Responder respond);
// {method, path, body}: one filtered API request with the device token;
// answers the ApiResult.
void api_command(Context& ctx, Call call, Responder respond);
// Raw bytes and header x-channel: posts an encrypted file; answers the ApiResult.
void upload_command(Context& ctx, Call call, Responder respond);
// {id}: the stored encrypted file's bytes.
void download_command(Context& ctx, Call call, Responder respond);

}  // namespace kavri
