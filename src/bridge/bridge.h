// The command bridge: the commands the page may call, where each runs,
// the dispatcher and the texts of a refused call. It sits above every
// concern whose bodies it calls; nothing below includes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/app.h"
#include "common/command.h"
#include "common/result.h"

namespace kavri {

enum class Runs { main_thread, task };

// Refusal texts.
std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

// What a body that throws something other than a std::exception answers.
inline constexpr const char* failed_text = "The command failed.";

struct Command {
    const char* name;
    Runs runs;
    // Main-thread commands answer at once, tasks later; a command with
    // neither is not found.
    AnswerNow now = nullptr;
    AnswerLater later = nullptr;
};

// The command table, in the dispatcher's order.
const std::vector<Command>& commands();

// The permission: true for exactly the names the page may call.
bool permitted(std::string_view name);

// Finds a built command by its exact name (byte for byte), or null.
const Command* find_command(std::string_view name);

// Handles one permitted or refused call. `reply` is called exactly once,
// whatever the body throws: on the main thread for main-thread commands and
// refusals, on a runtime thread for tasks (the shell moves it to the main
// loop).
void dispatch_command(Context& ctx, Call call, std::function<void(Result<Reply>)> reply);

// A chosen item of the application menu, by its id.
void on_menu(App& app, std::string_view id, const std::shared_ptr<updates::Updates>& updates = nullptr);

}  // namespace kavri
