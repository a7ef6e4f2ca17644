// What command bodies may ask of the desktop shell. The shell implements it
// over GTK and WebKit; tests implement it with a fake. Command bodies reach
// windows and the page only through this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kavri {

enum class Theme { light, dark, system };

// A sign-in window: the service's own pages in a top-level window of their
// own. Its view shares nothing with window `main` and cannot reach the
// command bridge. The hooks run on the main thread.
struct LinkWindow {
    std::string label;  // "link-" and its number
    std::string url;
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;  // inner size, centred
    std::string user_agent;
    std::string start_script;  // runs at the start of every document, before its scripts
    // Decides a navigation of the view to `target`; true allows it.
    std::function<bool(const std::string& target)> navigate;
    // A page of the view starts loading at `address`.
    std::function<void(const std::string& address)> load_started;
    // The window has been destroyed.
    std::function<void()> destroyed;
};

// A native message dialog with no parent window: one OK button, or a
// confirming and a cancelling button with labels of their own.
struct MessageDialog {
    enum class Kind { info, warning };
    std::string title;
    std::string message;
    Kind kind = Kind::info;
    std::string confirm;  // "" for the single OK button
    std::string cancel;
    // Called once with the person's answer, true only for the confirming
    // button; on the main loop, so it must return at once. May be null.
    std::function<void(bool)> answered;
};

class App {
public:
    virtual ~App() = default;

    // Sends a native event to window `main`. Callable from any thread; the
    // payload travels as data (text that is not UTF-8 arrives with U+FFFD in
    // place of its bad bytes) and failures to deliver are dropped.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Runs work on the main loop (the only thread that touches windows),
    // later: never before post returns, even when called there. Work posted
    // once the program is quitting is dropped.
    virtual void post(std::function<void()> work) = 0;

    // Window and desktop operations: main thread only; none of them fails
    // towards the page, and each does nothing when window `main` is missing.
    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual void attention() = 0;
    virtual void set_badge(std::int64_t count) = 0;
    virtual void apply_theme(Theme theme) = 0;

    // Sign-in windows, main thread only. Opening fails with the toolkit's
    // text; closing asks the window labelled so to close, as its close
    // control does, and does nothing when there is none.
    virtual Status open_link_window(LinkWindow) { return fail("Windows cannot be opened here."); }
    virtual void close_window(std::string_view) {}
    // Gives window `main` the focus when it is shown.
    virtual void focus_main() {}

    // Puts up a message dialog on the main loop and returns without waiting.
    // Callable from any thread.
    virtual void show_message(MessageDialog) {}
    // Ends the main loop; once the program has let go of its single-instance
    // name, runs `then` (which starts the program anew). Callable from any thread.
    virtual void restart_after_exit(std::function<void()> then) { (void)then; }
};

}  // namespace kavri
