// The API proxy: one request below the API prefix with the device token, the
// resend after 421, and the page's view of the outcome.
#include "app_config.h"
#include "common/http.h"
#include "common/runtime.h"
#include "server/server.h"
#include "common/url.h"
#include "updates/updates.h"

namespace kavri {

namespace {

constexpr std::size_t max_path_bytes = 299;
constexpr std::uint16_t status_misdirected = 421;
constexpr std::uint16_t status_unauthorized = 401;
constexpr const char* unauthorized_message = "Sign in to Kavri Chat again.";
constexpr const char* json_type = "application/json";

nlohmann::json envelope(const char* code, const char* message) {
    return {{"error", {{"code", code}, {"message", message}}}};
}

// What a blocking worker hands back, so that a worker failure stays apart
// from a failed request.
struct Outcome {
    Result<ServerReply> reply;
};

}  // namespace

nlohmann::ordered_json ApiResult::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = status;
    out["body"] = body;
    return out;
}

bool api_path_ok(std::string_view path) {
    if (path.empty() || path.size() > max_path_bytes) return false;
    if (path.front() == '/') return false;
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '_' || c == '-' || c == '?' || c == '=' || c == '&' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> api_address(std::string_view origin, std::string_view path) {
    auto base = url::parse(origin);
    if (!base) return base.failure();
    if (!base->special()) return fail(request_not_allowed_text);
    auto resolved = url::resolve_absolute_path(*base, std::string(api_prefix) + std::string(path));
    if (!resolved) return resolved.failure();
    if (!resolved->pathname().starts_with(api_prefix) || resolved->origin() != base->origin()) {
        return fail(request_not_allowed_text);
    }
    return resolved->href();
}

Result<ServerReply> send_once(const Chat& chat, std::string_view method, std::string_view path,
                              std::optional<std::string_view> body, std::string_view content_type, bool with_token) {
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
    if (with_token) {
        auto token = chat.token();
        if (!token) return fail(signed_out_text);
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    if (body) {
        request.headers.emplace_back("Content-Type", std::string(content_type));
        request.body_view = *body;  // the caller's bytes, not a copy
        request.send_body = true;
    }
    auto response = http::exchange(request);
    if (!response) {
        if (response.error() == http::too_large_text) return fail(answer_too_large_text);
        return fail(offline_text);
    }
    return ServerReply{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

Result<ServerReply> send(Chat& chat, std::string_view method, std::string_view path,
                         std::optional<std::string_view> body, std::string_view content_type, bool with_token) {
    auto first = send_once(chat, method, path, body, content_type, with_token);
    if (!first || first->status != status_misdirected) return first;
    // The server says the API lives elsewhere: follow it once.
    if (!discover(chat)) return first;
    return send_once(chat, method, path, body, content_type, with_token);
}

ApiResult as_result(const Result<ServerReply>& outcome) {
    if (!outcome) {
        if (outcome.error() == signed_out_text) {
            return {status_unauthorized, envelope("unauthorized", unauthorized_message)};
        }
        if (outcome.error() == answer_too_large_text) return {0, envelope("too_large", answer_too_large_text)};
        return {0, envelope("offline", offline_text)};
    }
    ApiResult result{outcome->status, nullptr};
    if (!outcome->body.empty()) {
        auto parsed = nlohmann::json::parse(outcome->body, nullptr, false);
        if (!parsed.is_discarded()) result.body = std::move(parsed);
    }
    return result;
}

Result<Reply> api_command(Context& ctx, const Call& call) {
    auto method = arg_text(call, "method");
    if (!method) return method.failure();
    auto path = arg_text(call, "path");
    if (!path) return path.failure();
    auto body = arg_opt_json(call, "body");
    if (!body) return body.failure();

    const std::string& m = *method;
    if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") return fail(request_not_allowed_text);
    if (!api_path_ok(*path)) return fail(request_not_allowed_text);

    // Compact, keys sorted at every level.
    std::optional<std::string> encoded;
    if (*body) encoded = (*body)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto chat = ctx.chat;
    auto outcome = off_main([&]() -> Outcome {
        std::optional<std::string_view> view;
        if (encoded) view = *encoded;
        return {send(*chat, m, *path, view, json_type, true)};
    });
    if (!outcome) return outcome.failure();
    return Reply(JsonReply{as_result(outcome->reply).to_json()});
}

Result<Reply> config_command(Context& ctx, const Call&) {
    auto chat = ctx.chat;
    auto moved = off_main([&]() { return discover(*chat); });
    if (!moved) return moved.failure();
    nlohmann::ordered_json answer = {
        {"api", chat->api_base()},
        {"base", chat->base},
        {"environment", environment_label(chat->base)},
        {"origin", chat->origin()},
        {"platform", "linux"},
        {"signed_in", chat->token().has_value()},
        {"updates", updates::enabled(ctx.updates.get())},
        {"version", app_config::version},
    };
    return Reply(JsonReply{std::move(answer)});
}

}  // namespace kavri
