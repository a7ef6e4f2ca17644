// The desktop operations the commands may ask for, carried out on the main loop.
#include "common/json.h"
#include "shell/shell.h"

namespace kavri::shell {

namespace {

constexpr const char* launcher_path = "/chat/kavri/desktop/launcher";
// The page's canvas colour in each theme (its style sheet's tokens).
constexpr const char* canvas_light = "#ebebeb";
constexpr const char* canvas_dark = "#1a1a1a";

struct Posted {
    std::function<void()> work;
};

gboolean run_posted(gpointer data) {
    try {
        static_cast<Posted*>(data)->work();
    } catch (...) {
        // Nothing may unwind through the main loop.
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The function that hands a native event to the page. Name and payload are
// passed as arguments, never written into the script's text.
constexpr const char* emit_script =
    "const deliver = window.__KAVRI_SHELL_EMIT__;"
    "if (typeof deliver === 'function') deliver(name, payload);";

}  // namespace

void Shell::post(std::function<void()> work) {
    std::lock_guard<std::mutex> held(posting_);
    if (closed_) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
}

void Shell::close() {
    std::lock_guard<std::mutex> held(posting_);
    closed_ = true;
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) { emit(event, payload, {}); }

void Shell::emit(std::string_view event, const nlohmann::json& payload, std::function<void()> delivered) {
    post([this, name = std::string(event), text = json_text(payload), delivered = std::move(delivered)]() mutable {
        if (!view) {
            if (delivered) delivered();
            return;
        }
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "name", "s", name.c_str());
        g_variant_dict_insert(&args, "payload", "s", text.c_str());
        g_autoptr(GVariant) held = g_variant_ref_sink(g_variant_dict_end(&args));
        // The page has taken the event in once its function has run (or the
        // page is gone): then `delivered` is called, on the main loop.
        GAsyncReadyCallback finished = nullptr;
        gpointer data = nullptr;
        if (delivered) {
            finished = [](GObject* source, GAsyncResult* result, gpointer pending) {
                std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(pending));
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                try {
                    (*done)();
                } catch (...) {
                    // Nothing may unwind through the main loop.
                }
            };
            data = new std::function<void()>(std::move(delivered));
        }
        webkit_web_view_call_async_javascript_function(view, emit_script, -1, held, nullptr, nullptr, nullptr, finished,
                                                       data);
    });
}

void Shell::show_main() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
}

void Shell::hide_main() {
    if (window) gtk_widget_hide(window);
}

void Shell::attention() {
    if (window) gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
}

void Shell::set_badge(std::int64_t count) {
    // The launcher entry's count, as the Unity launcher protocol carries it
    // on the session bus; without a bus or a listener nothing happens.
    GDBusConnection* bus = application ? g_application_get_dbus_connection(G_APPLICATION(application)) : nullptr;
    if (!bus) return;
    std::string uri = std::string("application://") + app_config::desktop_file;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    g_dbus_connection_emit_signal(bus, nullptr, launcher_path, "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
}

void Shell::apply_theme(Theme chosen) {
    theme = chosen;
    refresh_theme();
}

void Shell::refresh_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean dark = theme == Theme::dark || (theme == Theme::system && desktop_dark);
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    // Until the page draws, its view shows the app's ground (the page's
    // canvas colour) in the theme in force, never an empty white area.
    const char* canvas = dark ? canvas_dark : canvas_light;
    if (view) {
        GdkRGBA colour;
        gdk_rgba_parse(&colour, canvas);
        webkit_web_view_set_background_color(view, &colour);
    }
    // The ground the view sits on too, which shows before its first drawing.
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    if (!ground) {
        ground = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(ground),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    const std::string css = std::string("box.") + view_ground_class + " { background-color: " + canvas + "; }";
    gtk_css_provider_load_from_data(ground, css.c_str(), -1, nullptr);
}

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* portal_settings = "org.freedesktop.portal.Settings";

// The portal's "color-scheme": 1 prefers dark. Older portals wrap the value
// in one more variant.
bool scheme_is_dark(GVariant* value) {
    g_autoptr(GVariant) v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    return g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(v) == 1;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
        shell->desktop_dark = scheme_is_dark(value);
        shell->refresh_theme();
    }
}

void on_scheme_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    shell->desktop_dark = scheme_is_dark(value);
    shell->refresh_theme();
}

}  // namespace

void follow_desktop_theme(Shell& shell) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.application));
    if (!bus) return;
    shell.portal_subscription =
        g_dbus_connection_signal_subscribe(bus, portal_name, portal_settings, "SettingChanged", portal_path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, &shell, nullptr);
    g_dbus_connection_call(bus, portal_name, portal_path, portal_settings, "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_scheme_read, &shell);
}

}  // namespace kavri::shell
