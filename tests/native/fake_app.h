// A desktop that records what commands asked of it, for tests without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/app.h"

namespace kavri::testing {

class FakeApp : public App {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard<std::mutex> held(mutex);
        events.push_back({std::string(event), payload});
        changed.notify_all();
    }
    void post(std::function<void()> work) override { work(); }
    void show_main() override { actions.push_back("show"); }
    void hide_main() override { actions.push_back("hide"); }
    void attention() override { actions.push_back("attention"); }
    void set_badge(std::int64_t count) override { actions.push_back("badge " + std::to_string(count)); }
    void apply_theme(Theme theme) override {
        actions.push_back(theme == Theme::dark ? "theme dark" : theme == Theme::light ? "theme light" : "theme system");
    }

    // Sign-in windows: opened ones are kept with their hooks; closing and
    // focusing are recorded as "close LABEL" and "focus".
    Status open_link_window(LinkWindow window) override {
        if (!open_failure.empty()) return fail(open_failure);
        actions.push_back("open " + window.label);
        windows.push_back(std::move(window));
        return ok_status();
    }
    void close_window(std::string_view label) override { actions.push_back("close " + std::string(label)); }
    void focus_main() override { actions.push_back("focus"); }

    // Message dialogs are recorded, to be answered by the test; a restart
    // counts and runs what follows the end of the program at once.
    void show_message(MessageDialog dialog) override {
        std::lock_guard<std::mutex> held(mutex);
        dialogs.push_back(std::move(dialog));
        changed.notify_all();
    }
    void restart_after_exit(std::function<void()> then) override {
        then();
        std::lock_guard<std::mutex> held(mutex);
        ++restarts;
        changed.notify_all();
    }
    // Waits (generously) until `done` holds under the lock; false if it never does.
    template <class Done>
    bool wait_until(Done done) {
        std::unique_lock<std::mutex> held(mutex);
        return changed.wait_for(held, std::chrono::seconds(120), [&] { return done(); });
    }
    std::vector<MessageDialog> shown() {
        std::lock_guard<std::mutex> held(mutex);
        return dialogs;
    }

    std::vector<Event> taken_events() {
        std::lock_guard<std::mutex> held(mutex);
        return std::exchange(events, {});
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MessageDialog> dialogs;
    int restarts = 0;
    std::vector<Event> events;
    std::vector<std::string> actions;
    std::vector<LinkWindow> windows;
    std::string open_failure;  // when set, opening a window fails with it
};

}  // namespace kavri::testing
