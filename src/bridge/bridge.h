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
    // A task whose body only reads its arguments and hands its work to the
    // blocking pool starts on the caller's thread: a trip through the task
    // pool first would only add a thread's wake-up to every call.
    bool hands_off = false;
};

// The command table, in the dispatcher's order.
const std::vector<Command>& commands();

// The permission: true for exactly the names the page may call.
bool permitted(std::string_view name);

// Finds a built command by its exact name (byte for byte), or null.
const Command* find_command(std::string_view name);

// Handles one permitted or refused call. `reply` is called exactly once,
// whatever the body throws: on the main thread for main-thread commands,
// refusals and the argument failures of tasks that hand off their work, on a
// runtime thread for the rest of the tasks (the shell moves every reply to
// the main loop, after the dispatcher has returned).
void dispatch_command(Context& ctx, Call call, std::function<void(Result<Reply>)> reply);

// One item of the application menu. The shell makes the menu from these and
// nothing else.
struct MenuItem {
    const char* id = nullptr;     // the program's own items (handled by on_menu); null for the toolkit's
    const char* label = nullptr;  // null for a separator; "&" marks the mnemonic letter
    const char* accel = nullptr;  // GTK accelerator text, or null
    bool enabled = true;
    // The shortcut is only written on the item: its keys go to the focused
    // page (text editing), and choosing the item does nothing of its own.
    bool page_keeps_keys = false;
    bool quits = false;  // ends the program
};

struct Submenu {
    const char* label;
    std::vector<MenuItem> items;
};

// The menu bar, in order. Items of other desktops' menus that do nothing
// here (hiding the application, showing all) are not in it.
// `updates`: whether update checks are possible (the Help item's state).
std::vector<Submenu> menu_table(bool updates);

// Whether the window takes the item's keys for it: enabled items whose keys
// the page does not keep. Other shortcuts are only written on the item.
bool menu_takes_keys(const MenuItem& item);

// A chosen item of the application menu, by its id.
void on_menu(App& app, std::string_view id, const std::shared_ptr<updates::Updates>& updates = nullptr);

}  // namespace kavri
