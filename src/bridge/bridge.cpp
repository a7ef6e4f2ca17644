/*
 * Routes the page's named commands to their bodies and describes the application menu. A call
 * enters at dispatch_command, is looked up in one fixed table, and then runs in one of three ways:
 * at once on the calling thread, on that thread with the slow part handed off by the body, or in a
 * spawned task. Results and thrown exceptions alike go back through one Responder. The menu side
 * is separate: menu_table gives the items and their ids, and on_menu acts on the ids, passing some
 * of them to the page as events.
 */
#include "bridge/bridge.h"

#include <exception>

#include "accounts/accounts.h"
#include "bridge/setup.h"
#include "calls/calls.h"
#include "common/runtime.h"
#include "desktop/desktop.h"
#include "notify/notify.h"
#include "preview/preview.h"
#include "server/server.h"
#include "socket/socket.h"
#include "updates/updates.h"

namespace kavri {

namespace {

Result<Reply> null_reply() { return Reply(NullReply{}); }

// The bodies of the window and desktop commands: they never fail.
Result<Reply> show_window_command(Context& ctx, const Call&) {
    // There may be no App, and the command then does nothing but still answers null; the attention
    // and badge commands do the same.
    if (ctx.app) ctx.app->show_main();
    return null_reply();
}

Result<Reply> attention_command(Context& ctx, const Call&) {
    if (ctx.app) ctx.app->attention();
    return null_reply();
}

Result<Reply> set_badge_command(Context& ctx, const Call& call) {
    auto count = arg_i64(call, "count");
    // A count that cannot be read as an integer is answered as a failure, and the badge is left
    // alone.
    if (!count) return count.failure();
    if (ctx.app) ctx.app->set_badge(*count);
    return null_reply();
}

Result<Reply> set_theme_command(Context& ctx, const Call& call) {
    auto choice = arg_text(call, "choice");
    if (!choice) return choice.failure();
    // The App pointer is handed on without a test here, so set_theme receives null when there is
    // none.
    set_theme(ctx.app, ctx.chat->data_dir, *choice);
    return null_reply();
}

Result<Reply> device_secret_command(Context& ctx, const Call&) {
    auto secret = device_secret(ctx.chat->data_dir);
    if (!secret) return secret.failure();
    return Reply(TextReply{std::move(secret).value()});
}

// Exactly one of the two bodies is set by each of these helpers, and dispatch_command picks the
// way to run by which one it finds. A body that waits on something does not belong here, as it
// would hold up the calling thread.
Command at_once(const char* name, AnswerNow body) { return {name, Runs::main_thread, body, nullptr}; }
Command task(const char* name, AnswerLater body) { return {name, Runs::task, nullptr, body}; }
// A task whose body checks its arguments, then hands everything else to the
// blocking pool (off_main) and returns.
Command hand_off(const char* name, AnswerLater body) { return {name, Runs::task, nullptr, body, true}; }

// The failure a body's throw becomes.
Failure thrown_failure() {
    try {
        // Rethrows the exception being handled so that its type can be examined. This may be
        // called only from inside a catch block; with no exception in flight, a bare throw ends
        // the program.
        throw;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail(failed_text);
    }
}

}  // namespace

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Built on the first call and never changed afterwards, so pointers into it stay valid for the
// life of the program. A command must be listed here to be callable at all.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        hand_off("config", config_command),
        hand_off("api", api_command),
        hand_off("link_preview", link_preview_command),
        hand_off("upload", upload_command),
        hand_off("download", download_command),
        task("link_start", link_start_command),
        hand_off("link_finish", link_finish_command),
        hand_off("sign_out", sign_out_command),
        at_once("device_secret", device_secret_command),
        task("socket_connect", socket_connect_command),
        at_once("socket_send", socket_send_command),
        at_once("notify", notify_command),
        task("notification_permission", notification_permission_command),
        task("notification_request", notification_request_command),
        at_once("notification_settings", notification_settings_command),
        at_once("set_badge", set_badge_command),
        at_once("attention", attention_command),
        at_once("set_theme", set_theme_command),
        at_once("open_external", open_external_command),
        task("save_download", save_download_command),
        at_once("show_window", show_window_command),
        task("check_for_updates", check_for_updates_command),
        at_once("call_media", calls::media_command),
        at_once("call_enable", calls::enable_command),
        at_once("call_peer_open", calls::peer_open_command),
        task("call_peer_offer", calls::peer_offer_command),
        task("call_peer_remote", calls::peer_remote_command),
        task("call_peer_answer", calls::peer_answer_command),
        at_once("call_peer_candidate", calls::peer_candidate_command),
        at_once("call_peer_key_frame", calls::peer_key_frame_command),
        at_once("call_peer_figures", calls::peer_figures_command),
        at_once("call_peer_close", calls::peer_close_command),
        task("call_screen", calls::screen_command),
        at_once("call_end", calls::end_command),
    };
    return table;
}

bool permitted(std::string_view name) {
    for (const auto& c : commands()) {
        if (name == c.name) return true;
    }
    return false;
}

// Null also for a listed name that has neither body, which is how a command can be permitted and
// still not found.
const Command* find_command(std::string_view name) {
    for (const auto& c : commands()) {
        if (name == c.name) return c.now || c.later ? &c : nullptr;
    }
    return nullptr;
}

void dispatch_command(Context& ctx, Call call, std::function<void(Result<Reply>)> reply) {
    // The order decides the message: an unlisted name is told it is not allowed, and only a listed
    // one without a body is told it was not found.
    if (!permitted(call.name)) {
        reply(fail(not_allowed_text(call.name)));
        return;
    }
    const Command* command = find_command(call.name);
    if (!command) {
        reply(fail(not_found_text(call.name)));
        return;
    }
    // The bodies below get copies of this, so the catch blocks still have one to answer with after
    // a throw.
    Responder respond(std::move(reply));
    if (command->now) {
        try {
            respond(command->now(ctx, call));
        } catch (...) {
            respond(thrown_failure());
        }
        return;
    }
    // The body runs on the calling thread, without a task of its own, because it is expected only
    // to check arguments and pass the rest to the blocking pool. One that waits by itself must be
    // listed with task instead.
    if (command->hands_off) {
        try {
            command->later(ctx, std::move(call), respond);
        } catch (...) {
            respond(thrown_failure());
        }
        return;
    }
    // The task can outlive this call, so it takes its own copy of ctx and owns the call; the
    // command pointer refers to the static table and needs no copy. The lambda is mutable because
    // the body takes a non-const Context and the call is moved out. The catch must be inside it,
    // since the surrounding function may have returned by the time the body throws.
    Runtime::instance().spawn([ctx, command, call = std::move(call), respond]() mutable {
        try {
            command->later(ctx, std::move(call), respond);
        } catch (...) {
            respond(thrown_failure());
        }
    });
}

// The ids here are the ones on_menu compares against, so a change to one needs the same change
// there. The updates argument decides only whether the update check is enabled.
std::vector<Submenu> menu_table(bool updates) {
    const MenuItem separator{};
    // Predefined items the desktop cannot carry out are shown disabled. Quit
    // is enabled (Ctrl+Q) so that a person can end the program, since
    // closing the window only hides it.
    return {
        {"Kavri Chat",
         {{.label = "About Kavri Chat"},
          separator,
          {.id = "settings", .label = "Settings\u2026", .accel = "<Control>comma"},
          separator,
          {.label = "&Quit", .accel = "<Control>q", .quits = true}}},
        {"File",
         {{.id = "new-message", .label = "New Message", .accel = "<Control>n"},
          {.id = "new-channel", .label = "New Channel", .accel = "<Control><Shift>n"},
          separator,
          {.id = "find", .label = "Find a Conversation", .accel = "<Control>k"},
          separator,
          {.id = "close", .label = "Close Window", .accel = "<Control>w"}}},
        {"Edit",
         {{.label = "Undo", .accel = "<Control>z", .enabled = false, .page_keeps_keys = true},
          {.label = "Redo", .accel = "<Control>y", .enabled = false, .page_keeps_keys = true},
          separator,
          {.label = "Cu&t", .accel = "<Control>x", .page_keeps_keys = true},
          {.label = "&Copy", .accel = "<Control>c", .page_keeps_keys = true},
          {.label = "&Paste", .accel = "<Control>v", .page_keeps_keys = true},
          {.label = "Select &All", .accel = "<Control>a", .page_keeps_keys = true}}},
        {"View", {{.label = "Toggle Full Screen", .enabled = false}}},
        {"Window",
         {{.label = "&Minimize", .accel = "<Control>m", .enabled = false},
          {.label = "Zoom", .enabled = false},
          separator,
          {.id = "show", .label = "Kavri Chat", .accel = "<Control>0"}}},
        {"Help", {{.id = "check-for-updates", .label = "Check for Updates\u2026", .enabled = updates}}},
    };
}

// Tells whether the menu itself acts on an item's keys. Control+N passes; Control+C does not,
// because the page keeps it, and Control+M does not, because Minimize is disabled.
bool menu_takes_keys(const MenuItem& item) { return item.accel && item.enabled && !item.page_keeps_keys; }

void on_menu(App& app, std::string_view id, const std::shared_ptr<updates::Updates>& updates) {
    if (id == "show") {
        app.show_main();
    } else if (id == "settings" || id == "new-message" || id == "new-channel" || id == "find") {
        // The window is brought up first, since these four items are carried out by the page,
        // which gets the item's id as the "menu" event.
        app.show_main();
        app.emit("menu", nlohmann::json(std::string(id)));
    } else if (id == "close") {
        // Closing only hides the window and the program goes on; "show" brings it back.
        app.hide_main();
    } else if (id == "check-for-updates") {
        updates::check_soon(app, updates);
    }
    // Predefined items carry ids of their own and do nothing here.
}

}  // namespace kavri
