// Handing things to the desktop: web links to the default browser, saved
// files to the file manager.
#include <thread>

#include <gio/gio.h>

#include "common/heaps.h"
#include "common/url.h"
#include "desktop/desktop.h"

namespace kavri {

namespace {

constexpr const char* not_web_address = "That link is not a web address.";
constexpr const char* only_web_links = "Only web links open from Kavri Chat.";
constexpr int show_timeout_ms = 5000;

// Applications started for the person get the environment the program was
// given, without the heap setting it made for its own web engine.
GAppLaunchContext* launch_context() {
    GAppLaunchContext* context = g_app_launch_context_new();
    if (const char* setting = heaps_setting_made_here()) g_app_launch_context_unsetenv(context, setting);
    return context;
}

// The default desktop: GIO's handler for addresses, the file manager's
// ShowItems for saved files.
Status open_with_default_handler(const std::string& address) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GAppLaunchContext) context = launch_context();
    if (!g_app_info_launch_default_for_uri(address.c_str(), context, &error)) {
        return fail(error ? error->message : "The link could not be opened.");
    }
    return ok_status();
}

void reveal_in_file_manager(const std::filesystem::path& file) {
    // Runs apart from the command: nothing waits for the file manager.
    std::thread([file] {
        g_autofree gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        g_autofree gchar* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
        bool shown = false;
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus && file_uri) {
            const gchar* items[] = {file_uri, nullptr};
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_timeout_ms,
                nullptr, nullptr);
            shown = reply != nullptr;
        }
        // Without a file manager service, open the folder, never the file.
        if (!shown && folder_uri) {
            g_autoptr(GAppLaunchContext) context = launch_context();
            g_app_info_launch_default_for_uri(folder_uri, context, nullptr);
        }
    }).detach();
}

}  // namespace

Desktop& desktop() {
    static Desktop value{open_with_default_handler, reveal_in_file_manager};
    return value;
}

Result<Reply> open_external_command(Context&, const Call& call) {
    auto address = arg_text(call, "url");
    if (!address) return address.failure();
    auto parsed = url::parse(*address);
    if (!parsed) return fail(not_web_address);
    if (parsed->scheme != "http" && parsed->scheme != "https") return fail(only_web_links);
    if (desktop().open_uri) {
        auto opened = desktop().open_uri(parsed->href());
        if (!opened) return opened.failure();
    }
    return Reply(NullReply{});
}

}  // namespace kavri
