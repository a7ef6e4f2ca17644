// The configured base address, the API origin and server discovery.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/http.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"
#include "server/server.h"

namespace kavri {

namespace {

constexpr const char* base_variable = "KAVRI_CHAT_BASE_URL";
constexpr const char* default_host = "chat.kavri.app";
constexpr const char* discovery_path = "server";

// Guards limits_value, which is read and written only through the two functions below.
std::mutex limits_mutex;
ServerLimits limits_value;

}  // namespace

// Hands out a copy, so a request keeps one consistent set of limits even if they are replaced
// while it runs.
ServerLimits server_limits() {
    auto held = lock(limits_mutex);
    return limits_value;
}

void set_server_limits(const ServerLimits& limits) {
    auto held = lock(limits_mutex);
    limits_value = limits;
}

std::optional<std::string> normalize_base(std::string_view raw) {
    auto trimmed = text::trim_utf8(raw);
    if (!trimmed) return std::nullopt;
    auto parsed = url::parse(*trimmed);
    if (!parsed) return std::nullopt;
    url::Url u = std::move(*parsed);
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    if (u.host.empty()) return std::nullopt;
    // Path, query and fragment are dropped, so a base given with a page's path still names just
    // the server.
    u.path.assign(1, "");
    u.query.reset();
    u.fragment.reset();
    return u.href();
}

std::string base_url() {
    const char* env = std::getenv(base_variable);
    std::string chosen = default_base;
    if (env) {
        auto trimmed = text::trim_utf8(env);
        // A variable that is empty or only white space counts as not set.
        if (trimmed && !trimmed->empty()) chosen = *trimmed;
    }
    // Anything that is not an http or https address falls back silently.
    return normalize_base(chosen).value_or(default_base);
}

// An empty label stands for the default host as well as for an address that cannot be read; any
// other host that is not local is its own label.
std::string environment_label(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || !parsed->special()) return "";
    const std::string& host = parsed->host;
    if (host.empty()) return "";
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return "Local";
    const std::string_view local_suffix = ".localhost";
    // The size test asks for something before the suffix: "app.localhost" is local, a bare
    // ".localhost" is not.
    if (host.size() > local_suffix.size() && host.ends_with(local_suffix)) return "Local";
    if (host == default_host || host == std::string("www.") + default_host) return "";
    return host;
}

std::optional<std::string> discovered_origin(std::string_view base, std::string_view body) {
    if (!text::valid_utf8(body)) return std::nullopt;
    auto doc = read_json(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto origin = doc->find("origin");
    if (origin == doc->end() || !origin->is_string()) return std::nullopt;
    // The server's answer goes through the same reduction as the configured base, so only an http
    // or https address with a host is accepted.
    auto candidate = normalize_base(origin->get<std::string>());
    if (!candidate) return std::nullopt;
    // The device token never moves from an https base to a plain-text origin.
    if (std::string_view(base).starts_with("https:") && !candidate->starts_with("https:")) return std::nullopt;
    return candidate;
}

// True only when the stored API address has changed; send relies on this to decide whether a
// resend makes sense. The question always goes to the configured base, not to an address
// discovered earlier, and carries no token.
bool discover(Chat& chat) {
    auto base = url::parse(chat.base);
    if (!base) return false;
    auto address = url::resolve_absolute_path(*base, std::string(api_prefix) + discovery_path);
    if (!address) return false;

    const ServerLimits limits = server_limits();
    http::Request request;
    request.method = "GET";
    request.url = address->href();
    request.user_agent = server_user_agent;
    // Connecting may not take longer than the whole discovery is allowed.
    request.connect_timeout_ms = std::min(limits.connect_timeout_ms, limits.discovery_total_ms);
    request.total_timeout_ms = limits.discovery_total_ms;
    request.max_body = limits.max_discovery;
    request.fail_over_cap = true;
    auto response = http::exchange(request);
    if (!response || response->status >= 400 || response->status < 100) return false;
    auto candidate = discovered_origin(chat.base, response->body);
    if (!candidate) return false;

    // Taken only once the network part is over, so nobody waits on this lock for a slow server.
    // Comparing and storing share one hold, so the result matches what was stored.
    auto held = lock(chat.api_base_mutex);
    if (*candidate == chat.api_base_value) return false;
    chat.api_base_value = std::move(*candidate);
    return true;
}

}  // namespace kavri
