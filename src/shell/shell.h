// The desktop shell: GTK windows, the menu, the webview with its custom
// schemes and page interface, and the main loop. The only place that
// includes GTK and WebKit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_config.h"
#include "bridge/bridge.h"
#include "common/app.h"
#include "common/chat.h"
#include "updates/updates.h"

namespace kavri::shell {

// The process's shell state, made once at start-up on the main thread.
struct Shell : App {
    GtkApplication* application = nullptr;
    GtkWidget* window = nullptr;    // window `main`
    WebKitWebView* view = nullptr;  // its webview
    WebKitWebContext* context = nullptr;
    bool automation = false;
    Theme theme = Theme::light;
    bool desktop_dark = false;  // the desktop portal's colour scheme
    guint portal_subscription = 0;
    // The ground under window `main`'s view (the page's canvas colour),
    // which shows until the page draws.
    GtkCssProvider* ground = nullptr;
    Context ctx;
    // Runs once the main loop has ended and the single-instance name is
    // released: the restart into an installed update.
    std::function<void()> after_exit;

    // Sends the event through the main loop; dropped once closed.
    void emit(std::string_view event, const nlohmann::json& payload) override;
    // `delivered` is called on the main loop once the page has run its
    // handlers for the event (or at once when there is no page).
    void emit(std::string_view event, const nlohmann::json& payload, std::function<void()> delivered);
    // Runs work on the main loop from an idle source, never before post
    // returns, from any thread; dropped once closed.
    void post(std::function<void()> work) override;
    // The main loop has ended: from now on posted work is dropped.
    void close();
    void show_main() override;
    void hide_main() override;
    void attention() override;
    void set_badge(std::int64_t count) override;
    void apply_theme(Theme theme) override;
    // Sign-in windows (signin.cpp).
    Status open_link_window(LinkWindow window) override;
    void close_window(std::string_view label) override;
    void focus_main() override;
    // Message dialogs and the restart (dialogs.cpp).
    void show_message(MessageDialog dialog) override;
    void restart_after_exit(std::function<void()> then) override;

    // Applies the theme in force to GTK (and so to the page's media query).
    void refresh_theme();

private:
    std::mutex posting_;
    bool closed_ = false;
};

// The update public key this build accepts packages signed by (the base64
// text of a minisign public-key file), or "" for a build without one.
// Generated for each program from its build settings.
extern const char* const update_public_key;

// The style class of the box that holds window `main`'s view: its ground
// follows the theme.
constexpr const char* view_ground_class = "kavri-ground";

// Creates window `main` with its webview loading the page.
void create_main_window(Shell& shell);
// Makes the main view: web context, schemes, page interface, policies.
WebKitWebView* create_main_view(Shell& shell);
// The navigation rule of every view: no new windows, and a navigation
// (of the page or of a frame) goes ahead only when `allow(uri)` says so;
// `uri` may be null. For a "decide-policy" handler.
gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           const std::function<bool(const char* uri)>& allow);
// A "create" handler that opens no window.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer);
// Cancels every download the context's views start: no page saves a file
// by itself.
void refuse_downloads(WebKitWebContext* context);
// Builds the application menu into window `main`.
GtkWidget* build_menu(Shell& shell, GtkAccelGroup* accel);
// Starts following the desktop portal's colour scheme.
void follow_desktop_theme(Shell& shell);

}  // namespace kavri::shell
