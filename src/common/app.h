// What command bodies may ask of the desktop shell. The shell implements it
// over GTK and WebKit; tests implement it with a fake. Command bodies reach
// windows and the page only through this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavri {

enum class Theme { light, dark, system };

class App {
public:
    virtual ~App() = default;

    // Sends a native event to window `main`. Callable from any thread; the
    // payload travels as data and failures to deliver are dropped.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Runs work on the main loop (the only thread that touches windows).
    virtual void post(std::function<void()> work) = 0;

    // Window and desktop operations: main thread only; none of them fails
    // towards the page, and each does nothing when window `main` is missing.
    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual void attention() = 0;
    virtual void set_badge(std::int64_t count) = 0;
    virtual void apply_theme(Theme theme) = 0;
};

}  // namespace kavri
