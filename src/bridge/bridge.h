// The command bridge: the 22 commands the page may call, their argument
// rules, where each runs, and the texts of a refused call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app.h"
#include "common/chat.h"
#include "common/result.h"

namespace kavri {

namespace updates {
struct Updates;
}

// One call from the page.
struct Call {
    std::string name;
    // The JSON object of arguments, or the raw bytes of upload and
    // save_download; exactly one is present.
    std::optional<nlohmann::json> args;
    std::optional<std::string> raw;
    // Request headers, names in lower case.
    std::map<std::string, std::string> headers;
};

// What a command answers: a JSON value, a text, raw bytes or nothing.
// Ordered, so that answers whose key order is fixed keep it on the wire.
struct JsonReply { nlohmann::ordered_json value; };
struct TextReply { std::string text; };
struct BytesReply { std::string bytes; };
struct NullReply {};
using Reply = std::variant<JsonReply, TextReply, BytesReply, NullReply>;

// What every command body is given: the shared state and the desktop.
struct Context {
    std::shared_ptr<Chat> chat;
    App* app = nullptr;
    std::shared_ptr<updates::Updates> updates;  // none: no update checks
};

enum class Runs { main_thread, task };

// Refusal texts.
std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

// Argument extraction: each failure is the one-line text that names the
// command and the key (and, for a wrong type, the reason).
Result<std::string> arg_text(const Call& call, std::string_view key);
Result<std::int64_t> arg_i64(const Call& call, std::string_view key);
Result<std::optional<bool>> arg_opt_bool(const Call& call, std::string_view key);
// An optional JSON value: absent and null both give none.
Result<std::optional<nlohmann::json>> arg_opt_json(const Call& call, std::string_view key);

struct Command {
    const char* name;
    Runs runs;
    // Null while the command's body is not built: the call is not found.
    std::function<Result<Reply>(Context&, const Call&)> body;
};

// The command table, in the dispatcher's order.
const std::vector<Command>& commands();

// The permission: true for exactly the names the page may call.
bool permitted(std::string_view name);

// Finds a command by its exact name (byte for byte), or null.
const Command* find_command(std::string_view name);

// Handles one permitted or refused call. `reply` is called exactly once,
// on the main thread for main-thread commands and refusals, on a runtime
// thread for tasks (the shell moves it to the main loop).
void dispatch_command(Context& ctx, Call call, std::function<void(Result<Reply>)> reply);

// A chosen item of the application menu, by its id.
void on_menu(App& app, std::string_view id, const std::shared_ptr<updates::Updates>& updates = nullptr);

}  // namespace kavri
