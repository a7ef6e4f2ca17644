// The two ends of a device's link: the code exchange that stores this
// device's token, and sign-out, which ends the link on the server and
// forgets the session here.
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "common/http.h"
#include "common/json.h"
#include "common/runtime.h"
#include "server/server.h"
#include "socket/socket.h"

namespace kavri {

namespace {

constexpr std::uint16_t status_ok = 200;
constexpr const char* exchange_path = "link/exchange";
constexpr const char* devices_prefix = "devices/";
constexpr const char* json_type = "application/json";

std::string text_member(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t user_member(const nlohmann::json& body) {
    if (!body.is_object()) return 0;
    auto it = body.find("user");
    if (it == body.end()) return 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                         : 0;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

// The server's sentence from its error envelope, when it has one.
std::optional<std::string> envelope_message(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::nullopt;
    auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

// The code exchange, from the request to the stored session. Blocking.
Result<Reply> finish_link(Chat& chat, const std::string& body) {
    auto reply = send(chat, "POST", exchange_path, body, json_type, false);
    if (!reply) return reply.failure();

    const nlohmann::json answer = read_json(reply->body).value_or(nullptr);
    if (reply->status != status_ok) {
        if (auto message = envelope_message(answer)) return fail(*message);
        return fail(link_unfinished_text);
    }

    Session session{text_member(answer, "token"), text_member(answer, "device"), user_member(answer)};
    // A token that could end a header early would never work: refused
    // before it is stored.
    if (session.token.empty() || !http::header_value_ok(session.token)) return fail(link_unfinished_text);
    // The file first: the session counts only once it survives a restart.
    auto stored = store_session(chat.data_dir, chat.origin(), session);
    if (!stored) return stored.failure();
    const std::int64_t user = session.user;
    {
        auto held = lock(chat.session_mutex);
        chat.session = std::move(session);
    }
    return Reply(JsonReply{nlohmann::json{{"user", user}}});
}

// Sign-out, from the server's request to the removed entry. Blocking.
Result<Reply> sign_out(Chat& chat) {
    std::optional<std::string> device;
    {
        auto held = lock(chat.session_mutex);
        if (chat.session) device = chat.session->device;
    }
    // Ask the server to end this device's link while the token is still
    // held; whatever it answers, the device signs out here. An id that is
    // not one path segment is never put into an address.
    if (auto path = device ? device_path(*device) : std::nullopt) {
        try {
            (void)send(chat, "DELETE", *path, std::nullopt, "", true);
        } catch (...) {
        }
    }
    {
        auto held = lock(chat.session_mutex);
        chat.session.reset();
    }
    socket_stop(chat);
    auto removed = store_session(chat.data_dir, chat.origin(), std::nullopt);
    if (!removed) return removed.failure();
    return Reply(NullReply{});
}

}  // namespace

std::optional<std::string> device_path(std::string_view device) {
    // A dot segment cannot be written as one path segment: the address
    // parser reads "." and ".." (escaped or not) as steps.
    if (device.empty() || device == "." || device == "..") return std::nullopt;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string path = devices_prefix;
    for (unsigned char c : device) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            path += static_cast<char>(c);
        } else {
            path += '%';
            path += hex[c >> 4];
            path += hex[c & 0xF];
        }
    }
    return path;
}

void link_finish_command(Context& ctx, Call call, Responder respond) {
    auto code = arg_text(call, "code");
    if (!code) return respond(code.failure());
    auto verifier = arg_text(call, "verifier");
    if (!verifier) return respond(verifier.failure());

    // The name is asked for on the blocking pool: it may take a call on the
    // system bus.
    off_main(
        [chat = ctx.chat, code = std::move(*code), verifier = std::move(*verifier)]() {
            nlohmann::ordered_json request;
            request["code"] = code;
            request["device_name"] = device_name();
            request["verifier"] = verifier;
            return finish_link(*chat, json_text(request));
        },
        std::move(respond));
}

void sign_out_command(Context& ctx, Call, Responder respond) {
    off_main([chat = ctx.chat]() { return sign_out(*chat); }, std::move(respond));
}

}  // namespace kavri
