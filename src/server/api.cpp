// The API proxy: one request below the API prefix with the device token, the
// resend after 421, and the page's view of the outcome.
#include "app_config.h"
#include "common/http.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/url.h"
#include "server/server.h"
#include "updates/updates.h"

namespace kavri {

namespace {

constexpr std::size_t max_path_bytes = 299;
constexpr std::uint16_t status_misdirected = 421;
constexpr std::uint16_t status_unauthorized = 401;
constexpr const char* unauthorized_message = "Sign in to Kavri Chat again.";
constexpr const char* json_type = "application/json";

// Gives failures that arise here the form {"error":{"code":...,"message":...}}, for the body of an
// ApiResult.
nlohmann::json envelope(const char* code, const char* message) {
    return {{"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

nlohmann::ordered_json ApiResult::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = status;
    out["body"] = body;
    return out;
}

bool api_path_ok(std::string_view path) {
    // A path of 299 bytes passes and one of 300 does not.
    if (path.empty() || path.size() > max_path_bytes) return false;
    if (path.front() == '/') return false;
    // Both are refused anywhere, in the query too, as they could move the address out of the API
    // prefix.
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
    for (char c : path) {
        // "%" is not in the list, so dots and slashes cannot come in encoded; neither can ":",
        // "#", a backslash or white space. "channels/12/messages?limit=50" passes.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '_' || c == '-' || c == '?' || c == '=' || c == '&' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> api_address(std::string_view origin, std::string_view path) {
    auto base = url::parse(origin);
    if (!base) return base.failure();
    if (!base->special()) return fail(FailureKind::not_allowed, request_not_allowed_text);
    auto resolved = url::resolve_absolute_path(*base, std::string(api_prefix) + std::string(path));
    if (!resolved) return resolved.failure();
    // Tests the resolved address rather than the given text, so whatever resolving did to the
    // path, the request stays below the prefix on the same origin. send_once attaches the device
    // token to this address, which makes this the last check on where the token goes.
    if (!resolved->pathname().starts_with(api_prefix) || resolved->origin() != base->origin()) {
        return fail(FailureKind::not_allowed, request_not_allowed_text);
    }
    return resolved->href();
}

Result<ServerReply> send_once(const Chat& chat, std::string_view method, std::string_view path,
                              std::optional<std::string_view> body, std::string_view content_type, bool with_token) {
    // The API address is read afresh on each call; that is how the second call in send reaches the
    // address discover has just stored.
    auto address = api_address(chat.api_base(), path);
    if (!address) return address.failure();

    const ServerLimits limits = server_limits();
    http::Request request;
    request.method = std::string(method);
    request.url = std::move(*address);
    request.user_agent = server_user_agent;
    request.connect_timeout_ms = limits.connect_timeout_ms;
    request.stall_seconds = limits.stall_seconds;
    request.max_body = limits.max_answer;
    request.fail_over_cap = true;
    // A missing token ends the call before anything is sent, and as_result turns that failure into
    // a 401.
    if (with_token) {
        // A token that could end the header early counts as none: it is
        // never sent.
        auto token = chat.token();
        if (!token || !http::header_value_ok(*token)) return fail(FailureKind::signed_out, signed_out_text);
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    if (body) {
        request.headers.emplace_back("Content-Type", std::string(content_type));
        // The view must stay valid until http::exchange returns, so callers keep the bytes alive
        // for the whole call.
        request.body_view = *body;  // the caller's bytes, not a copy
        request.send_body = true;
    }
    auto response = http::exchange(request);
    if (!response) {
        // Only an oversized answer keeps its own kind; every other transport failure is reported
        // as being offline.
        if (response.kind() == FailureKind::too_large) return fail(FailureKind::too_large, answer_too_large_text);
        return fail(FailureKind::offline, offline_text);
    }
    return ServerReply{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

// Blocks for up to three exchanges: the request, a discovery and the resend. The body is only
// viewed, never used up, so the same bytes can go out twice.
Result<ServerReply> send(Chat& chat, std::string_view method, std::string_view path,
                         std::optional<std::string_view> body, std::string_view content_type, bool with_token) {
    auto first = send_once(chat, method, path, body, content_type, with_token);
    if (!first || first->status != status_misdirected) return first;
    // The server says the API lives elsewhere: follow it once.
    if (!discover(chat)) return first;
    return send_once(chat, method, path, body, content_type, with_token);
}

// Any answer from the server is a result, error statuses included. Status 0 means that no usable
// answer came, and a missing token looks like the server's own 401, so the page needs one path for
// both.
ApiResult as_result(const Result<ServerReply>& outcome) {
    if (!outcome) {
        switch (outcome.kind()) {
            case FailureKind::signed_out: return {status_unauthorized, envelope("unauthorized", unauthorized_message)};
            case FailureKind::too_large: return {0, envelope("too_large", answer_too_large_text)};
            default: return {0, envelope("offline", offline_text)};
        }
    }
    // The body stays JSON null when the answer cannot be read as JSON; the status still gets
    // through.
    ApiResult result{outcome->status, nullptr};
    if (auto parsed = read_json(outcome->body)) result.body = std::move(*parsed);
    return result;
}

// Bad arguments are answered with a failure before any work leaves this thread. Once the request
// is accepted, even being offline comes back as an ApiResult and not as a failure.
void api_command(Context& ctx, Call call, Responder respond) {
    auto method = arg_text(call, "method");
    if (!method) return respond(method.failure());
    auto path = arg_text(call, "path");
    if (!path) return respond(path.failure());
    auto body = arg_opt_json(call, "body");
    if (!body) return respond(body.failure());

    const std::string& m = *method;
    // The comparison is exact, so "get" is refused.
    if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") {
        return respond(fail(FailureKind::not_allowed, request_not_allowed_text));
    }
    if (!api_path_ok(*path)) return respond(fail(FailureKind::not_allowed, request_not_allowed_text));

    // Compact, keys sorted at every level.
    std::optional<std::string> encoded;
    // Without a body `encoded` stays empty, and send_once then sends neither a body nor a
    // Content-Type.
    if (*body) encoded = json_text(**body);

    off_main(
        [chat = ctx.chat, m, path = *path, encoded = std::move(encoded)]() -> Result<Reply> {
            // The view is made in here because it must point into the lambda's own string; one
            // taken before the move could be left dangling.
            std::optional<std::string_view> view;
            if (encoded) view = *encoded;
            return Reply(JsonReply{as_result(send(*chat, m, path, view, json_type, true)).to_json()});
        },
        std::move(respond));
}

void config_command(Context& ctx, Call, Responder respond) {
    off_main(
        [chat = ctx.chat, updates = ctx.updates]() -> Result<Reply> {
            // The result is ignored on purpose of order alone: api_base below then gives the new
            // address, or the earlier one if discovery failed.
            discover(*chat);
            nlohmann::ordered_json answer = {
                {"api", chat->api_base()},
                {"base", chat->base},
                // The page's word for this device in its sentences.
                {"device_kind", "computer"},
                {"environment", environment_label(chat->base)},
                {"origin", chat->origin()},
                {"platform", "linux"},
                {"signed_in", chat->token().has_value()},
                {"updates", updates::enabled(updates.get())},
                {"version", app_config::version},
            };
            return Reply(JsonReply{std::move(answer)});
        },
        std::move(respond));
}

}  // namespace kavri
