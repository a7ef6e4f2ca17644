/*
 * Runs one request on a fresh libcurl handle and gathers the answer through callbacks. exchange
 * checks the header texts, sets the options and blocks in curl_easy_perform; meanwhile on_header
 * and on_body fill an Exchange on its stack, on_open_socket asks about each peer, and on_progress
 * watches the process-wide cancelled flag. A body or header callback can only stop the transfer,
 * so the reason is left in over_cap and read after perform returns. Once cancel_all has set the
 * flag, nothing here clears it.
 */
#include "common/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace kavri::http {

namespace {

struct Exchange {
    const Request* request;
    Response response;
    bool over_cap = false;
    std::size_t received = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const Request& req = *ex->request;
    // received never exceeds a nonzero max_body, so the subtraction below cannot wrap. With a cap
    // of 10, 8 bytes received and 5 more arriving, a cutting request keeps 2 of them; a failing
    // one keeps none.
    if (req.max_body != 0 && ex->received + n > req.max_body) {
        ex->over_cap = true;
        if (!req.fail_over_cap) {
            ex->response.body.append(data, req.max_body - ex->received);
            ex->received = req.max_body;
            ex->response.cut = true;
        }
        return 0;  // stop reading
    }
    ex->received += n;
    ex->response.body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        ex->response.headers.clear();  // a new status line (after 100 Continue)
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // Room for the whole announced body at once (capped answers only, up to
    // the cap), instead of growing it step by step.
    if (name == "content-length" && ex->response.body.empty()) {
        std::size_t length = 0;
        bool digits = !value.empty();
        for (char ch : value) {
            // The bound is tested before each multiplication, so length stays near 10 times 2^40
            // at most and cannot overflow 64 bits.
            if (ch < '0' || ch > '9' || length > (std::size_t(1) << 40)) {
                digits = false;
                break;
            }
            length = length * 10 + static_cast<std::size_t>(ch - '0');
        }
        const std::size_t cap = ex->request->max_body;
        if (digits && cap != 0 && length > cap && ex->request->fail_over_cap) {
            ex->over_cap = true;
            return 0;  // refused unread
        }
        // Only a hint: on_body still holds the cap against the bytes that really arrive.
        if (digits && cap != 0) ex->response.body.reserve(std::min(length, cap));
    }
    ex->response.headers.emplace_back(std::move(name), std::string(value));
    return n;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (ex->request->allow_peer && !ex->request->allow_peer(&address->addr, address->addrlen)) {
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::atomic<bool> cancelled{false};

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. libcurl calls this even
// while no data moves, so a stalled exchange ends too.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return cancelled.load() ? 1 : 0; }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // An exact comparison with names stored in lower case, so asking for Content-Type finds
        // nothing.
        if (key == name) return value;
    }
    return {};
}

bool header_value_ok(std::string_view text) {
    // unsigned char matters: as signed char, UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

void cancel_all() { cancelled = true; }

Result<Response> exchange(const Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (!header_value_ok(name) || !header_value_ok(value)) return fail(FailureKind::not_allowed, bad_header_text);
    }
    if (!header_value_ok(request.user_agent)) return fail(FailureKind::not_allowed, bad_header_text);
    if (cancelled) return fail(FailureKind::cancelled, cancelled_text);
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("the HTTP client could not be created");
    CURL* c = curl.get();

    Exchange ex{&request, {}, false, 0};
    char error[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string, unlike an unset option, also turns off the proxy environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Nothing is decompressed, so the cap and Content-Length count the same bytes as the body.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (request.total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
    if (request.stall_seconds > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.stall_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
    }
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    // NOCOPY leaves the PEM text in the request, which therefore has to stay alive until perform
    // returns.
    curl_blob roots{const_cast<char*>(request.ca_pem.data()), request.ca_pem.size(), CURL_BLOB_NOCOPY};
    if (!request.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const std::string_view payload = request.body_view ? *request.body_view : std::string_view(request.body);
    if (!payload.empty() || request.send_body || request.body_view) {
        // libcurl keeps this pointer without copying. The size is given on its own so that zero
        // bytes inside the payload are sent instead of ending it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        // POSTFIELDS turned the request into a POST; this puts the GET verb back and keeps the
        // body.
        if (request.method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        // curl_slist_append returns the head of the list, so ownership leaves the pointer for the
        // call and comes back with the result.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
        if (name == "Expect" || name == "expect") has_expect = true;
    }
    // A name with nothing after the colon removes libcurl's own header, so a large body is sent
    // without waiting for a 100 Continue.
    if (!has_expect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
    for (const auto& entry : request.resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    // The progress callback runs only once this is switched to 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    char* ip = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) ex.response.primary_ip = ip;

    // Looked at before the code: a callback that stops the transfer makes perform report an error,
    // even when the cut answer is the wanted result.
    if (ex.over_cap) {
        if (request.fail_over_cap) return fail(FailureKind::too_large, too_large_text);
        return std::move(ex.response);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail(FailureKind::cancelled, cancelled_text);
    if (code != CURLE_OK) {
        // The buffer has the more specific message when libcurl filled it; otherwise the general
        // text for the code is used.
        std::string text = error[0] ? error : curl_easy_strerror(code);
        return fail(FailureKind::offline, std::move(text));
    }
    return std::move(ex.response);
}

}  // namespace kavri::http
