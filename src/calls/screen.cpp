// The screen to share, through the desktop's ScreenCast portal: it asks the
// person which screen or window (the desktop's own picker), then hands over
// a PipeWire connection and the stream's node, which pipewiresrc reads.
// Every step is asynchronous; nothing waits on the main loop.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>

#include <atomic>
#include <memory>

#include "calls/calls.h"

namespace kavri::calls {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* cast_interface = "org.freedesktop.portal.ScreenCast";
constexpr const char* no_portal_text =
    "Screen sharing needs the desktop's screen sharing service, which is not running on this computer.";
constexpr const char* portal_failed_text = "Kavri Chat could not share your screen.";

// Source types the picker offers: monitors and windows.
constexpr guint32 monitor_and_window = 1 | 2;

// Atomic, so calls to token() from different threads still get different numbers.
std::atomic<unsigned> next_token{0};

// The process id keeps apart two running copies and the counter keeps apart the calls of one: in
// process 4242 the first call gives "kavri4242_0", the next "kavri4242_1". Only letters, digits
// and underscores may appear, because the text becomes an element of a D-Bus object path.
std::string token() { return "kavri" + std::to_string(::getpid()) + "_" + std::to_string(next_token++); }

// One run of the portal conversation: create_session, select_sources, start, open_remote, each
// begun from the answer to the one before. No one outside holds it once ask_screen returns; the
// pending callbacks each own a reference, so a new asynchronous step must take one too. It must
// live in a shared_ptr, or shared_from_this throws.
struct Ask : std::enable_shared_from_this<Ask> {
    GDBusConnection* bus = nullptr;
    std::string session;
    // The Response subscription now in force, 0 for none. One id is enough because the steps run
    // one after another.
    guint subscription = 0;
    ScreenDone done;

    ~Ask() {
        if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        // Gives back the reference g_bus_get_finish returned; bus is still null when the session
        // bus could not be reached.
        if (bus) g_object_unref(bus);
    }

    // Delivers the outcome at most once: a failed call and a Response signal may both end up here,
    // and the second finds done empty. A failure after the session was created also closes that
    // session, since the receiver of an error never learns its id.
    void finish(Result<ScreenStream> out) {
        if (!done) return;
        auto d = std::move(done);
        // A moved-from std::function has an unspecified state, so it is cleared by hand for the
        // check above to hold.
        done = nullptr;
        if (!out && !session.empty()) close_screen(session);
        d(std::move(out));
    }

    // The path of the Request object the portal makes for `handle_token`.
    std::string request_path(const std::string& handle) const {
        // The portal builds the path from the caller's unique bus name without its colon and with
        // dots as underscores: ":1.42" and "kavri4242_0" give
        // "/org/freedesktop/portal/desktop/request/1_42/kavri4242_0".
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (auto& c : sender)
            if (c == '.') c = '_';
        return std::string(portal_path) + "/request/" + sender + "/" + handle;
    }

    using Then = void (*)(const std::shared_ptr<Ask>&, GVariant* results);

    // Calls one ScreenCast method whose answer comes as a Request's Response
    // signal, subscribed to before the call so it cannot be missed.
    void request(const char* method, GVariant* parameters, const std::string& handle, Then then) {
        // Owned by the subscription and deleted by its destroy callback; its reference keeps the
        // Ask alive while the person is choosing.
        struct Hold {
            std::shared_ptr<Ask> ask;
            Then then;
        };
        if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        // With NO_MATCH_RULE the bus is not asked to route matching broadcasts here, so this
        // relies on the portal addressing the signal to this connection.
        subscription = g_dbus_connection_signal_subscribe(
            bus, portal_name, "org.freedesktop.portal.Request", "Response", request_path(handle).c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer data) {
                auto* hold = static_cast<Hold*>(data);
                // Both members are copied out before unsubscribing gives up `hold`; the local
                // reference also keeps the Ask alive until this handler ends.
                auto ask = hold->ask;
                const Then then = hold->then;
                g_dbus_connection_signal_unsubscribe(ask->bus, ask->subscription);
                ask->subscription = 0;  // frees `hold`
                guint32 code = 2;
                g_autoptr(GVariant) results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
                // An empty stream counts as success, which lets the receiver tell a cancelled
                // choice from an error.
                if (code == 1) return ask->finish(ScreenStream{});  // the person closed the picker
                if (code != 0) return ask->finish(fail(portal_failed_text));
                // The next step may call request() again and store a new subscription, so the old
                // id has to be cleared by now.
                then(ask, results);
            },
            new Hold{shared_from_this(), then}, [](gpointer data) { delete static_cast<Hold*>(data); });
        // The reply only says that the request was accepted, so a good one needs no action here;
        // the outcome comes with Response. Only a failed call ends the run from this callback.
        g_dbus_connection_call(
            bus, portal_name, portal_path, cast_interface, method, parameters, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the reference made for this call and drops it on return.
                std::unique_ptr<std::shared_ptr<Ask>> ask(static_cast<std::shared_ptr<Ask>*>(data));
                g_autoptr(GError) error = nullptr;
                g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (!reply) {
                    // These three errors mean that nobody offers the portal or its ScreenCast
                    // interface, which gets its own message; other errors get the general one.
                    const bool missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
                    (*ask)->finish(fail(missing ? no_portal_text : portal_failed_text));
                }
            },
            new std::shared_ptr<Ask>(shared_from_this()));
    }

    void create_session() {
        // Sent as handle_token and also given to request(), which derives the signal path from it;
        // if the two differed, the answer would never be heard.
        const std::string handle = token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token().c_str()));
        request("CreateSession", g_variant_new("(a{sv})", &options), handle,
                [](const std::shared_ptr<Ask>& ask, GVariant* results) {
                    // "&s" borrows the text from `results`, so it is copied into the Ask before
                    // the handler returns.
                    const char* session = nullptr;
                    if (!g_variant_lookup(results, "session_handle", "&s", &session) || !session)
                        return ask->finish(fail(portal_failed_text));
                    ask->session = session;
                    ask->select_sources();
                });
    }

    void select_sources() {
        const std::string handle = token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(monitor_and_window));
        // One source at most, which is why start() reads only the first stream.
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        request("SelectSources", g_variant_new("(oa{sv})", session.c_str(), &options), handle,
                [](const std::shared_ptr<Ask>& ask, GVariant*) { ask->start(); });
    }

    void start() {
        const std::string handle = token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        // The empty string is the parent window: the picker is not tied to a window of this
        // program.
        request("Start", g_variant_new("(osa{sv})", session.c_str(), "", &options), handle,
                [](const std::shared_ptr<Ask>& ask, GVariant* results) {
                    g_autoptr(GVariant) streams =
                        g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
                    // A missing entry, one of another type and an empty list all end as a failure.
                    if (!streams || g_variant_n_children(streams) == 0) return ask->finish(fail(portal_failed_text));
                    guint32 node = 0;
                    g_autoptr(GVariant) props = nullptr;
                    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
                    ask->open_remote(node);
                });
    }

    // Unlike the earlier steps, the answer is in the method's own reply, so there is no token and
    // no subscription.
    void open_remote(guint32 node) {
        struct Hold {
            std::shared_ptr<Ask> ask;
            guint32 node;
        };
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_dbus_connection_call_with_unix_fd_list(
            bus, portal_name, portal_path, cast_interface, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Hold> hold(static_cast<Hold*>(data));
                g_autoptr(GError) error = nullptr;
                GUnixFDList* fds = nullptr;
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
                // Owns the descriptor list, which closes its own descriptors when released.
                g_autoptr(GUnixFDList) held = fds;
                gint32 index = -1;
                // "h" is a position in the descriptor list, not a descriptor: 0 means the list's
                // first entry. Without a reply it stays -1 and the list is not read.
                if (reply) g_variant_get(reply, "(h)", &index);
                // g_unix_fd_list_get returns a duplicate, so this descriptor outlives the list and
                // whoever receives the stream must close it.
                const int fd = held && index >= 0 ? g_unix_fd_list_get(held, index, nullptr) : -1;
                if (fd < 0) return hold->ask->finish(fail(portal_failed_text));
                // The session id goes along because success leaves the session open; close_screen
                // takes that id to end it.
                hold->ask->finish(ScreenStream{fd, hold->node, hold->ask->session});
            },
            new Hold{shared_from_this(), node});
    }
};

}  // namespace

// Returns at once; `done` is called later from the main loop with a stream, an empty stream if the
// person cancelled, or an error text. The heap copy of the pointer keeps the Ask alive after this
// function's own reference is gone.
void ask_screen(ScreenDone done) {
    auto ask = std::make_shared<Ask>();
    ask->done = std::move(done);
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Ask>> ask(static_cast<std::shared_ptr<Ask>*>(data));
            g_autoptr(GError) error = nullptr;
            (*ask)->bus = g_bus_get_finish(result, &error);
            if (!(*ask)->bus) return (*ask)->finish(fail(no_portal_text));
            (*ask)->create_session();
        },
        new std::shared_ptr<Ask>(ask));
}

// An empty id is accepted and ignored, so the result of a cancelled choice can be passed in as it
// is.
void close_screen(const std::string& session) {
    if (session.empty()) return;
    // GIO shares one session bus connection within the process, so while that is held elsewhere
    // this is the same connection that created the session.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // The session id is itself the object path to call. No callback is given, so the reply is
    // dropped and a failure to close goes unreported.
    g_dbus_connection_call(bus, portal_name, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace kavri::calls
