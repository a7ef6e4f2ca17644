// Sign-in windows: the service's own pages in top-level windows of their
// own. Each view lives in a web context of its own with ephemeral website
// data and without the app's schemes, page interface or media, so nothing
// it shows can reach the command bridge or window `main`'s storage.
#include <map>
#include <memory>

#include "shell/shell.h"

namespace kavri::shell {

namespace {

constexpr const char* state_key = "kavri-link-window";

// Open sign-in windows by label; main thread only.
std::map<std::string, GtkWidget*>& link_windows() {
    static std::map<std::string, GtkWidget*> windows;
    return windows;
}

struct LinkState {
    LinkWindow link;
    // Covers the view with the window's ground and a turning spinner until
    // the first page is on its way in; null from then on.
    GtkWidget* cover = nullptr;
};

constexpr double spinner_radius = 14;
constexpr double spinner_line = 3;
constexpr gint64 spinner_turn_us = 800'000;  // one turn

// The cover: the window's own ground, and an accent arc turning on a faint
// ring, drawn here so that it looks the same whatever icon theme the desktop
// has.
gboolean draw_cover(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    gtk_render_background(gtk_widget_get_style_context(gtk_widget_get_toplevel(widget)), cr, 0, 0, width, height);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    const gint64 now = clock ? gdk_frame_clock_get_frame_time(clock) : g_get_monotonic_time();
    const double turn = static_cast<double>(now % spinner_turn_us) / spinner_turn_us * 2 * G_PI;
    cairo_set_line_width(cr, spinner_line);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    const double ring = dark ? 1 : 0;
    cairo_set_source_rgba(cr, ring, ring, ring, 0.15);
    cairo_arc(cr, width / 2, height / 2, spinner_radius, 0, 2 * G_PI);
    cairo_stroke(cr);
    // The page's accent colour in each theme.
    if (dark) cairo_set_source_rgb(cr, 0x62 / 255.0, 0x64 / 255.0, 0xd6 / 255.0);
    else cairo_set_source_rgb(cr, 0x5b / 255.0, 0x5f / 255.0, 0xc7 / 255.0);
    cairo_new_sub_path(cr);
    cairo_arc(cr, width / 2, height / 2, spinner_radius, turn, turn + G_PI / 2);
    cairo_stroke(cr);
    return TRUE;
}

gboolean turn_spinner(GtkWidget* widget, GdkFrameClock*, gpointer) {
    gtk_widget_queue_draw(widget);
    return G_SOURCE_CONTINUE;
}

gboolean link_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto& navigate = static_cast<LinkState*>(data)->link.navigate;
    return decide_navigation(decision, type, [&](const char* uri) { return navigate && navigate(uri ? uri : ""); });
}

// The first page is on its way in (or failed, and WebKit shows its error
// page): the cover goes and the page draws in its place.
void uncover(LinkState* state) {
    if (!state->cover) return;
    gtk_widget_destroy(state->cover);
    state->cover = nullptr;
}

void link_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<LinkState*>(data);
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) uncover(state);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && state->link.load_started) state->link.load_started(uri);
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void link_destroyed(GtkWidget* window, gpointer data) {
    auto* state = static_cast<LinkState*>(data);
    auto& windows = link_windows();
    auto it = windows.find(state->link.label);
    if (it != windows.end() && it->second == window) windows.erase(it);
    if (state->link.destroyed) state->link.destroyed();
}

void free_state(gpointer data) { delete static_cast<LinkState*>(data); }

}  // namespace

Status Shell::open_link_window(LinkWindow link) {
    auto* state = new LinkState{std::move(link)};
    const LinkWindow& w = state->link;

    g_autoptr(WebKitWebContext) context = webkit_web_context_new_ephemeral();
    // The service's pages save nothing on this computer.
    refuse_downloads(context);
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    if (!w.start_script.empty()) {
        g_autoptr(WebKitUserScript) script =
            webkit_user_script_new(w.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
    }
    g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
        "user-agent", w.user_agent.c_str(), "enable-media-stream", FALSE, "enable-webrtc", FALSE, "enable-mediasource",
        FALSE, "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-developer-extras", FALSE, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(link_policy), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(link_load_changed), state);
    g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data_full(G_OBJECT(window), state_key, state, free_state);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // Until the sign-in page is on its way in, a spinner on the window's
    // own ground covers the view.
    GtkWidget* holder = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view));
    GtkWidget* cover = gtk_drawing_area_new();
    g_signal_connect(cover, "draw", G_CALLBACK(draw_cover), nullptr);
    gtk_widget_add_tick_callback(cover, turn_spinner, nullptr, nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(holder), cover);
    state->cover = cover;
    gtk_container_add(GTK_CONTAINER(window), holder);
    g_signal_connect(window, "destroy", G_CALLBACK(link_destroyed), state);
    link_windows()[w.label] = window;
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, w.url.c_str());
    return ok_status();
}

void Shell::close_window(std::string_view label) {
    auto& windows = link_windows();
    auto it = windows.find(std::string(label));
    if (it != windows.end()) {
        // The close request goes out from an idle of its own, so a hook of
        // the window's own view may ask for it safely.
        gtk_window_close(GTK_WINDOW(it->second));
    } else if (label == app_config::window_label && window) {
        gtk_window_close(GTK_WINDOW(window));
    }
}

void Shell::focus_main() {
    if (window && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
}

}  // namespace kavri::shell
