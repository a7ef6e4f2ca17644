// The main window's webview: the app's scheme that serves the page, the IPC
// scheme that carries the bridge's calls, the page interface, and the rules
// that keep the view on the app's origin.
#include <cstdio>
#include <cstring>

#include "calls/calls.h"
#include "common/json.h"
#include "desktop/desktop.h"
#include "shell/shell.h"

namespace kavri::shell {

namespace {

// These two schemes split the work: serve_asset answers the first and serve_call the second. A
// request from the page to the bridge therefore crosses from one origin to another, which is why
// the replies need CORS headers.
constexpr const char* app_scheme = "kavri";
constexpr const char* ipc_scheme = "ipc";
constexpr const char* resource_root = "/chat/kavri/ui/";
constexpr const char* page_interface_resource = "/chat/kavri/shell/page_interface.js";

// The closing slash matters where this is used as a prefix: without it, an origin ending in "host"
// would also match an address whose host is "hostname". With "*" added, it is also the allow
// pattern of the page interface script.
std::string app_prefix() { return std::string(app_config::app_origin) + "/"; }

// Chooses by the end of the name, and case counts: "a.js" is JavaScript, while "a.JS" falls
// through to the plain byte type. As responses carry nosniff, a new kind of asset needs its own
// line here or WebKit won't treat it as what it is.
std::string content_type_of(const std::string& name) {
    auto ends = [&](const char* suffix) {
        size_t n = std::strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// Answers a scheme request with `body`, which the response takes over.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body, const std::string& type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    // The stream holds its own reference to the bytes, so a caller's g_autoptr may release its
    // reference on return while WebKit is still reading.
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(soup, type.c_str(), nullptr);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// Sent without the headers of ipc_headers, so this is a bare 404, unlike the refusals that go
// through answer.
void not_found(WebKitURISchemeRequest* request) {
    g_autoptr(GBytes) body = g_bytes_new_static("", 0);
    finish(request, 404, "Not Found", body, "text/plain", {});
}

// Compares the whole name with the list, so a name with extra folders or a different case isn't
// found, even if such a resource exists.
bool is_page_asset(const std::string& name) {
    for (const char* asset : app_config::page_assets) {
        if (name == asset) return true;
    }
    return false;
}

// Serves the page's assets from the program's resources.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    // Parsed without the encoded flag, so the path arrives with its percent escapes decoded and is
    // compared in that form. An address that doesn't parse leaves the host empty and ends in the
    // 404 below.
    g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = uri ? g_uri_get_path(uri) : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A missing method counts as GET here, whereas serve_call refuses a request without one.
    if (host != "localhost" || (method && std::strcmp(method, "GET") != 0)) return not_found(request);
    // The bare origin stands for the window's page. The slash is put in front so that the
    // substr(1) below works alike for both cases.
    if (path.empty() || path == "/") path = std::string("/") + app_config::window_page;
    const std::string name = path.substr(1);
    if (!is_page_asset(name)) return not_found(request);
    // Being listed in page_assets isn't enough: a name with no resource behind it gives null and
    // so a 404.
    g_autoptr(GBytes) body =
        g_resources_lookup_data((std::string(resource_root) + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!body) return not_found(request);
    // The IPC origin becomes the last word of the policy, so app_config::csp has to end inside the
    // directive that this origin should extend.
    const std::string policy = std::string(app_config::csp) + " " + app_config::ipc_origin;
    finish(request, 200, "OK", body, content_type_of(name),
           {{"Content-Security-Policy", policy}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
}

// The page's script can read a reply from the other scheme only if its origin is allowed here, and
// can see x-kavri-kind only because it is exposed. A new reply header that the page must read has
// to be added to that list.
std::vector<std::pair<std::string, std::string>> ipc_headers() {
    return {{"Access-Control-Allow-Origin", app_config::app_origin},
            {"Access-Control-Expose-Headers", "x-kavri-kind"},
            {"Cache-Control", "no-store"}};
}

// The bytes of a text, handed to GLib without a copy.
GBytes* bytes_of(std::string text) {
    // The text moves to the heap before data() is taken, because a short string keeps its
    // characters inside the object and its address changes with a move. GLib gets the string
    // object as the free function's argument and deletes it with the last reference.
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

// A reply as it goes on the wire: made wherever the reply comes from (for
// tasks, a runtime thread, so that writing a large JSON answer out never
// holds up the main loop), sent from the main loop.
struct Wire {
    // When this is false, data holds the error text and kind stays empty.
    bool ok = true;
    std::string kind, data, type = "application/octet-stream";
};

// Turns each kind of reply into a body, a content type and a kind, by which the page can tell how
// to read the body. It touches no WebKit object, which is what lets it run away from the main
// loop.
Wire wire(Result<Reply> result) {
    Wire out;
    if (!result.ok()) {
        out.ok = false;
        out.data = result.error();
        out.type = "text/plain; charset=utf-8";
        return out;
    }
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, JsonReply>) {
                out.kind = "json";
                out.data = json_text(r.value);
                out.type = "application/json";
            } else if constexpr (std::is_same_v<R, TextReply>) {
                out.kind = "text";
                out.data = std::move(r.text);
                out.type = "text/plain; charset=utf-8";
            } else if constexpr (std::is_same_v<R, BytesReply>) {
                // The type stays at its default, application/octet-stream.
                out.kind = "bytes";
                out.data = std::move(r.bytes);
            } else {
                // Whatever is not one of the three types above goes out as "null" with an empty
                // body, so a new reply type needs its own branch or its content is dropped.
                out.kind = "null";
            }
        },
        *result);
    return out;
}

// Every failure is a 400 with the message as plain text and no x-kavri-kind; the status alone
// separates it from a reply. Both paths carry the CORS headers, since otherwise the page couldn't
// read the error text either.
void answer(WebKitURISchemeRequest* request, Wire reply) {
    auto headers = ipc_headers();
    if (!reply.ok) {
        g_autoptr(GBytes) body = bytes_of(std::move(reply.data));
        finish(request, 400, "Bad Request", body, reply.type, headers);
        return;
    }
    headers.emplace_back("x-kavri-kind", reply.kind);
    g_autoptr(GBytes) body = bytes_of(std::move(reply.data));
    finish(request, 200, "OK", body, reply.type, headers);
}

// For answers given on the spot, such as a refusal: the conversion then runs on the calling
// thread.
void answer(WebKitURISchemeRequest* request, Result<Reply> result) { answer(request, wire(std::move(result))); }

// Reads the whole request body (the webview hands it over in memory).
std::string read_body(WebKitURISchemeRequest* request) {
    std::string out;
    g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body gives an empty text, which serve_call turns into empty arguments.
    if (!stream) return out;
    char buffer[65536];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        // Zero is the end of the stream and a negative count an error; both stop the loop, and
        // what was read until then is returned.
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Only the main window's view, on the app's origin, may call commands. The
// calls go from the app's scheme to the IPC scheme, so WebKit always sends
// an Origin.
bool caller_allowed(Shell& shell, WebKitURISchemeRequest* request) {
    // Until shell.view is set, no view can match, so calls are refused.
    if (!shell.view || webkit_uri_scheme_request_get_web_view(request) != shell.view) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // An exact comparison with the bare origin, which has no closing slash, unlike app_prefix.
    return origin && std::strcmp(origin, app_config::app_origin) == 0;
}

void serve_call(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // The start-up benchmark waits for this line: the page is running.
    static bool traced = false;
    // Comes before any check, so a refused call counts as well. The variable is looked up until
    // the line has been printed once.
    if (!traced && g_getenv("KAVRI_CHAT_TRACE_START")) {
        traced = true;
        std::fputs("kavri-chat: first bridge call\n", stderr);
        std::fflush(stderr);
    }
    // The encoded flag keeps the escapes in path and query. The query must be split at "&" before
    // decoding, or a value containing "%26" would break into two parameters; the path is decoded
    // by hand below.
    g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return not_found(request);
    Call call;
    const char* path = g_uri_get_path(uri);
    g_autofree char* name = g_uri_unescape_string(path + (path[0] == '/' ? 1 : 0), nullptr);
    // A path that can't be decoded gives null and so an empty command name.
    call.name = name ? name : "";
    bool raw = false;
    if (const char* query = g_uri_get_query(uri)) {
        g_autoptr(GHashTable) params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
        if (params) {
            GHashTableIter it;
            gpointer key, value;
            g_hash_table_iter_init(&it, params);
            while (g_hash_table_iter_next(&it, &key, &value)) {
                std::string k = static_cast<const char*>(key);
                // Only the presence of "raw" counts, so "raw=0" switches it on too. A parameter
                // "h-name=x" becomes the call's header "name" with the value "x".
                if (k == "raw") raw = true;
                else if (k.rfind("h-", 0) == 0) call.headers[k.substr(2)] = static_cast<const char*>(value);
            }
        }
    }

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Checked before the body is read, so a refused request costs no copy of it. The name is
    // decoded earlier because the refusal text includes it.
    if (!method || std::strcmp(method, "POST") != 0 || !caller_allowed(shell, request)) {
        return answer(request, fail(not_allowed_text(call.name)));
    }
    std::string body = read_body(request);
    if (raw) {
        call.raw = std::move(body);
    } else {
        // An empty body, or one that isn't JSON, becomes an empty object, so the command itself
        // has to report missing arguments.
        call.args = read_json(body).value_or(nlohmann::json::object());
    }

    // WebKit's reference may be gone by the time the command replies. This one is given back after
    // the answer, so the callback has to run once for each call: without it the request stays
    // unanswered and is kept alive.
    g_object_ref(request);
    dispatch_command(shell.ctx, std::move(call), [&shell, request](Result<Reply> result) {
        // wire runs here, on the thread that delivers the result, and the request is touched only
        // inside the posted function. The shell is captured by reference, so it must outlive the
        // commands it starts.
        shell.post([request, reply = wire(std::move(result))]() mutable {
            answer(request, std::move(reply));
            g_object_unref(request);
        });
    });
}

// The main view stays on the app's origin: every other navigation, of the
// page or of a frame, is refused, and no window is opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // A null address is refused as well.
    return decide_navigation(decision, type,
                             [](const char* uri) { return uri && g_str_has_prefix(uri, app_prefix().c_str()); });
}

// Microphone and camera for calls; nothing else.
gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    // TRUE tells WebKit that the request has been decided, so its own handler doesn't run.
    return TRUE;
}

// A page that goes away (reloaded, or its process ended) leaves no call
// running under it.
void page_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // The first load passes here too, and calls may still be null.
    if (event == WEBKIT_LOAD_STARTED && shell.ctx.calls) shell.ctx.calls->end();
}

// A web process that dies starts no load by itself, so page_changed wouldn't notice; this handler
// covers that case.
void page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.ctx.calls) shell.ctx.calls->end();
}

// Hands the automation session the existing main view instead of making a second one. WebKit
// accepts it only because the view was created as controlled by automation.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) { return static_cast<Shell*>(data)->view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, app_config::package);
    webkit_application_info_set_version(info, 0, 17, 0);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

// Fills the placeholders in the script's text. If the resource is missing the result is empty, and
// an empty script is injected.
std::string page_interface_source() {
    g_autoptr(GBytes) bytes = g_resources_lookup_data(page_interface_resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    auto replace = [&](const std::string& key, const std::string& value) {
        // The search starts again from the beginning after each replacement, so a value must not
        // contain its own key, or the loop wouldn't end.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    replace("@IPC_ORIGIN@", app_config::ipc_origin);
    replace("@SHELL_GLOBAL@", app_config::shell_global);
    return text;
}

}  // namespace

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default. The rule
// in allow is asked for navigation actions only, new windows being refused without asking it.
gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           const std::function<bool(const char* uri)>& allow) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (!allow(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Allowed navigations and response decisions end here and take WebKit's default course.
    return FALSE;
}

// Null tells WebKit that no window was made. It backs up decide_navigation, which already ignores
// new-window actions.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

namespace {

// TRUE keeps WebKit's default handler from choosing a file to write to.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

// Cancels at once, and again if the download still gets as far as asking for a destination.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
    webkit_download_cancel(download);
}

}  // namespace

// Works on the context, so it covers the views that share it, and must be called before any of
// them loads a page.
void refuse_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);
}

// Builds the context first, then the script and settings, and last the view that ties them
// together. It loads nothing and doesn't set shell.view. The view comes back with a floating
// reference, as new GTK widgets do, so the caller must put it in a container or take the
// reference.
WebKitWebView* create_main_view(Shell& shell) {
    const std::string web_data = (shell.ctx.chat->data_dir / "webdata").string();
    const std::string web_cache = (shell.ctx.chat->data_dir / "webcache").string();
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    shell.context = webkit_web_context_new_with_website_data_manager(data);
    // This model switches WebKit's cache off; the page comes from the program's own resources, so
    // there is little to gain from one.
    webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page saves files through save_download only.
    refuse_downloads(shell.context);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
    for (const char* scheme : {app_scheme, ipc_scheme}) {
        // Secure makes WebKit treat the scheme like https, which pages need for the microphone and
        // camera. CORS-enabled lets the page send requests from one scheme to the other, subject
        // to the reply's headers.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // Both handlers get the shell as a plain pointer with no destroy function, so it has to live
    // as long as the context.
    webkit_web_context_register_uri_scheme(shell.context, app_scheme, serve_asset, &shell, nullptr);
    webkit_web_context_register_uri_scheme(shell.context, ipc_scheme, serve_call, &shell, nullptr);

    // Automation needs this switch on the context as well as the matching property on the view
    // below.
    if (shell.automation) {
        webkit_web_context_set_automation_allowed(shell.context, TRUE);
        g_signal_connect(shell.context, "automation-started", G_CALLBACK(automation_started), &shell);
    }

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const std::string allow = app_prefix() + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = page_interface_source();
    // Injected at document start, so the interface exists before the page's own scripts run, and
    // in the top frame only, so embedded frames don't get it. The allow list must end with null.
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);

    g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
        "enable-media-stream", TRUE, "enable-webrtc", TRUE, "enable-mediasource", TRUE,
        "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-developer-extras", shell.automation ? TRUE : FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Without a GPU, pages are painted in software instead of composited in
    // software GL. WEBKIT_DISABLE_COMPOSITING_MODE, when set, decides instead.
    if (!g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE") &&
        paint_without_gpu("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE")))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Either variable replaces the real microphone and camera with WebKit's mock ones, so calls
    // can run on a machine that has neither.
    if (g_getenv("KAVRI_CHAT_MOCK_MEDIA") || g_getenv("KAVRI_CALLS_TEST_MEDIA"))
        g_object_set(settings, "enable-mock-capture-devices", TRUE, nullptr);
    if (g_getenv("KAVRI_CHAT_CONSOLE"))
        g_object_set(settings, "enable-write-console-messages-to-stdout", TRUE, nullptr);

    // The context, the content manager and the automation flag can be set only while the view is
    // being created.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", shell.automation ? TRUE : FALSE, nullptr));
    // The handlers are connected before the view is returned, so they already apply to its first
    // load.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(permission_request), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(page_changed), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(page_ended), &shell);
    return view;
}

}  // namespace kavri::shell
