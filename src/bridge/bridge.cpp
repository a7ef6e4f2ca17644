#include "bridge/bridge.h"

#include <cmath>
#include <limits>

#include "accounts/accounts.h"
#include "bridge/setup.h"
#include "common/runtime.h"
#include "notify/notify.h"
#include "preview/preview.h"
#include "socket/socket.h"
#include "server/server.h"
#include "updates/updates.h"

namespace kavri {

namespace {

std::string invalid_args(const Call& call, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(call.name).append("`: ").append(reason);
    return text;
}

std::string json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::string: return "string " + v.dump();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::array: return "sequence";
        default: return "value";
    }
}

// The value under `key`, or a failure for a raw body or a missing key.
// `optional` keys answer null when absent.
Result<const nlohmann::json*> lookup(const Call& call, std::string_view key, bool optional) {
    if (!call.args) {
        return fail(invalid_args(call, key,
                                 "command " + call.name + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload"));
    }
    static const nlohmann::json null_value;
    if (call.args->is_object()) {
        auto it = call.args->find(std::string(key));
        if (it != call.args->end()) return &*it;
    }
    if (optional) return &null_value;
    return fail(invalid_args(call, key, "command " + call.name + " missing required key " + std::string(key)));
}

Result<Reply> null_reply() { return Reply(NullReply{}); }

// The bodies of the window and desktop commands: they never fail.
Result<Reply> show_window_command(Context& ctx, const Call&) {
    if (ctx.app) ctx.app->show_main();
    return null_reply();
}

Result<Reply> attention_command(Context& ctx, const Call&) {
    if (ctx.app) ctx.app->attention();
    return null_reply();
}

Result<Reply> set_badge_command(Context& ctx, const Call& call) {
    auto count = arg_i64(call, "count");
    if (!count) return count.failure();
    if (ctx.app) ctx.app->set_badge(*count);
    return null_reply();
}

Result<Reply> set_theme_command(Context& ctx, const Call& call) {
    auto choice = arg_text(call, "choice");
    if (!choice) return choice.failure();
    set_theme(ctx.app, ctx.chat->data_dir, *choice);
    return null_reply();
}

Result<Reply> device_secret_command(Context& ctx, const Call&) {
    auto secret = device_secret(ctx.chat->data_dir);
    if (!secret) return secret.failure();
    return Reply(TextReply{std::move(secret).value()});
}

}  // namespace

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

Result<std::string> arg_text(const Call& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return v.failure();
    if (!(*v)->is_string()) return fail(invalid_args(call, key, "invalid type: " + json_kind(**v) + ", expected a string"));
    return (*v)->get<std::string>();
}

Result<std::int64_t> arg_i64(const Call& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return v.failure();
    const nlohmann::json& j = **v;
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        return fail(invalid_args(call, key, "invalid value: integer `" + j.dump() + "`, expected i64"));
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return fail(invalid_args(call, key, "invalid type: " + json_kind(j) + ", expected i64"));
}

Result<std::optional<bool>> arg_opt_bool(const Call& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return v.failure();
    if ((*v)->is_null()) return std::optional<bool>{};
    if (!(*v)->is_boolean()) return fail(invalid_args(call, key, "invalid type: " + json_kind(**v) + ", expected a boolean"));
    return std::optional<bool>((*v)->get<bool>());
}

Result<std::optional<nlohmann::json>> arg_opt_json(const Call& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return v.failure();
    if ((*v)->is_null()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(**v);
}

const std::vector<Command>& commands() {
    // Bodies left empty belong to parts of the program not built yet.
    static const std::vector<Command> table = {
        {"config", Runs::task, config_command},
        {"api", Runs::task, api_command},
        {"link_preview", Runs::task, link_preview_command},
        {"upload", Runs::task, upload_command},
        {"download", Runs::task, download_command},
        {"link_start", Runs::task, link_start_command},
        {"link_finish", Runs::task, link_finish_command},
        {"sign_out", Runs::task, sign_out_command},
        {"device_secret", Runs::main_thread, device_secret_command},
        {"socket_connect", Runs::task, socket_connect_command},
        {"socket_send", Runs::main_thread, socket_send_command},
        {"notify", Runs::main_thread, notify_command},
        {"notification_permission", Runs::task, notification_permission_command},
        {"notification_request", Runs::task, notification_request_command},
        {"notification_settings", Runs::main_thread, notification_settings_command},
        {"set_badge", Runs::main_thread, set_badge_command},
        {"attention", Runs::main_thread, attention_command},
        {"set_theme", Runs::main_thread, set_theme_command},
        {"open_external", Runs::main_thread, open_external_command},
        {"save_download", Runs::task, save_download_command},
        {"show_window", Runs::main_thread, show_window_command},
        {"check_for_updates", Runs::task, check_for_updates_command},
    };
    return table;
}

bool permitted(std::string_view name) {
    for (const auto& c : commands()) {
        if (name == c.name) return true;
    }
    return false;
}

const Command* find_command(std::string_view name) {
    for (const auto& c : commands()) {
        if (name == c.name) return c.body ? &c : nullptr;
    }
    return nullptr;
}

void dispatch_command(Context& ctx, Call call, std::function<void(Result<Reply>)> reply) {
    if (!permitted(call.name)) {
        reply(fail(not_allowed_text(call.name)));
        return;
    }
    const Command* command = find_command(call.name);
    if (!command) {
        reply(fail(not_found_text(call.name)));
        return;
    }
    if (command->runs == Runs::main_thread) {
        reply(command->body(ctx, call));
        return;
    }
    Runtime::instance().spawn([ctx, command, call = std::move(call), reply = std::move(reply)]() mutable {
        Result<Reply> result = fail("the command failed");
        try {
            result = command->body(ctx, call);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        reply(std::move(result));
    });
}

void on_menu(App& app, std::string_view id, const std::shared_ptr<updates::Updates>& updates) {
    if (id == "show") {
        app.show_main();
    } else if (id == "settings" || id == "new-message" || id == "new-channel" || id == "find") {
        app.show_main();
        app.emit("menu", nlohmann::json(std::string(id)));
    } else if (id == "close") {
        app.hide_main();
    } else if (id == "check-for-updates") {
        updates::check_soon(app, updates);
    }
    // Predefined items carry ids of their own and do nothing here.
}

}  // namespace kavri
