// The program's entry: start-up, window `main`, and the main loop.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/setup.h"
#include "calls/calls.h"
#include "common/heaps.h"
#include "common/runtime.h"
#include "desktop/desktop.h"
#include "notify/notify.h"
#include "shell/shell.h"
#include "updates/updates.h"

extern "C" GResource* kavri_get_resource(void);

namespace kavri::shell {

namespace {

constexpr int failed_to_start = 101;
constexpr int icon_size = 32;

// The window icon: a 32 × 32 RGBA picture drawn from the brand colour.
GdkPixbuf* window_icon() {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size);
    guchar* pixels = gdk_pixbuf_get_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            const double dx = x - 15.5, dy = y - 15.5, d = dx * dx + dy * dy;
            const bool disc = d <= 15.0 * 15.0, dot = d <= 5.5 * 5.5;
            p[0] = dot ? 255 : 79;
            p[1] = dot ? 255 : 70;
            p[2] = dot ? 255 : 229;
            p[3] = disc ? 255 : 0;
        }
    }
    return icon;
}

gboolean on_close(GtkWidget* window, GdkEvent*, gpointer) {
    // Closing window `main` only hides it; the page lives on.
    gtk_widget_hide(window);
    return TRUE;
}

gboolean on_focus(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
    return FALSE;
}

struct Program {
    Shell shell;
    int status = 0;
    std::vector<std::string> arguments;  // as given, for a restart
};

// Lets go of the single-instance name at once, so that a program started
// right after this one ends becomes the instance instead of handing over to it.
void release_name(GApplication* application) {
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus || g_application_get_is_remote(application)) return;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", g_application_get_application_id(application)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

void on_startup(GApplication* application, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    Shell& shell = program.shell;

    auto folder = make_data_folder(g_get_user_data_dir());
    if (!folder) {
        std::fprintf(stderr, "Kavri Chat: %s\n", folder.error().c_str());
        program.status = 1;
        g_application_quit(application);
        return;
    }
    shell.apply_theme(theme_from_file_text(read_theme_file(*folder)));
    shell.ctx.chat = build_chat(*folder);
    shell.ctx.app = &shell;
    updates::Settings settings;
    settings.public_key = update_public_key;
    settings.arguments = program.arguments;
    shell.ctx.updates = std::make_shared<updates::Updates>(std::move(settings));
    notify::setup(&shell);
    // Calls: test sources in place of every device when asked, as on a
    // machine without microphone or camera.
    const char* test_media = g_getenv("KAVRI_CALLS_TEST_MEDIA");
    shell.ctx.calls = std::make_shared<calls::Engine>(
        [&shell](const nlohmann::json& event, calls::Delivered delivered) {
            shell.emit("call", event, std::move(delivered));
        },
        test_media && std::strcmp(test_media, "1") == 0);
    follow_desktop_theme(shell);
    create_main_window(shell);
    updates::start(shell, shell.ctx.updates);
}

void on_activate(GApplication*, gpointer data) {
    // The first start and every later start of the program show the window.
    static_cast<Program*>(data)->shell.show_main();
}

}  // namespace

void create_main_window(Shell& shell) {
    GtkWidget* window = gtk_application_window_new(shell.application);
    gtk_window_set_title(GTK_WINDOW(window), app_config::window_title);
    gtk_window_set_default_size(GTK_WINDOW(window), app_config::window_width, app_config::window_height);
    GdkGeometry geometry{};
    geometry.min_width = app_config::window_min_width;
    geometry.min_height = app_config::window_min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_autoptr(GdkPixbuf) icon = window_icon();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);

    g_autoptr(GtkAccelGroup) accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu(shell, accel), FALSE, FALSE, 0);

    shell.window = window;
    shell.view = create_main_view(shell);
    shell.refresh_theme();
    // The view sits on the app's ground, which shows before its first drawing.
    GtkWidget* ground = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(ground), view_ground_class);
    gtk_box_pack_start(GTK_BOX(ground), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), ground, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(box);
    webkit_web_view_load_uri(shell.view, (std::string(app_config::app_origin) + "/" + app_config::window_page).c_str());
}

}  // namespace kavri::shell

int main(int argc, char** argv) {
    using namespace kavri::shell;
    kavri::limit_heaps();
    static Program program;

    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) program.arguments.emplace_back(argv[i]);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) program.shell.automation = true;
        else args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    char** rest = args.data();

    // The window's class names the application as its desktop entry's
    // StartupWMClass does, and as its application id does on Wayland, so
    // that launchers and docks match the window to the entry.
    g_set_prgname(kavri::app_config::identifier);
    if (!gtk_init_check(&count, &rest)) {
        std::fprintf(stderr, "Kavri Chat failed to start: the display cannot be opened\n");
        return failed_to_start;
    }
    gdk_set_program_class(kavri::app_config::identifier);
    if (!kavri_get_resource()) {
        std::fprintf(stderr, "Kavri Chat failed to start: the page is missing from the program\n");
        return failed_to_start;
    }

    // One process per person: a second start shows the running program's
    // window and ends. Without a session bus the program runs on its own.
    // (Registering starts the primary instance: the shell must know its
    // application by then.)
    g_autoptr(GtkApplication) application =
        gtk_application_new(kavri::app_config::identifier, G_APPLICATION_DEFAULT_FLAGS);
    program.shell.application = application;
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &program);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &program);
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        g_object_unref(application);
        application = gtk_application_new(kavri::app_config::identifier, G_APPLICATION_NON_UNIQUE);
        program.shell.application = application;
        g_signal_connect(application, "startup", G_CALLBACK(on_startup), &program);
        g_signal_connect(application, "activate", G_CALLBACK(on_activate), &program);
    }
    int status = g_application_run(G_APPLICATION(application), count, rest);
    if (program.status != 0) status = program.status;

    // The main loop has ended: nothing reaches the windows any more, and the
    // runtime's threads end (cutting off requests still waiting for an
    // answer) before the shell they report to goes away.
    // Every call's pipeline ends before the shell it reports to.
    if (program.shell.ctx.calls) program.shell.ctx.calls->end();
    program.shell.close();
    kavri::Runtime::instance().stop();
    if (program.shell.after_exit) {
        release_name(G_APPLICATION(application));
        program.shell.after_exit();
    }
    return status;
}
