// Fetching one preview: the address checks, the redirects, the limits of
// time and size, and the command the page calls.
//
// A host is looked up once per hop; every address found must be public, and
// the connection may then go only to those addresses (they are pinned for
// the client, which never looks the name up again) and only to a public
// peer (checked again as each socket is opened). A name that answers one
// address to the check and another to the connection cannot lead a preview
// into the local network.
#include <algorithm>

#include "common/http.h"
#include "common/runtime.h"
#include "common/text.h"
#include "preview/preview.h"

namespace kavri::preview {

namespace {

constexpr const char* preview_user_agent = "Mozilla/5.0 (compatible; KavriChat link preview)";
constexpr const char* preview_accept = "text/html";
constexpr std::size_t max_body_bytes = 262'144;
constexpr int max_redirects = 3;

bool web_scheme(const url::Url& url) { return url.special() && (url.scheme == "http" || url.scheme == "https"); }

// The client's pins for one hop: the host and port may reach exactly these
// addresses. A name written with a final dot is pinned in both spellings.
std::vector<std::string> pins(const url::Url& url, const std::vector<Address>& addresses) {
    std::string list;
    for (const auto& a : addresses) {
        if (!list.empty()) list += ',';
        list += a.v6 ? text::concat({"[", a.text(), "]"}) : a.text();
    }
    const std::string port = std::to_string(url.port ? *url.port : *url::default_port(url.scheme));
    std::vector<std::string> out{url.host + ":" + port + ":" + list};
    if (url.host.size() > 1 && url.host.back() == '.') {
        out.push_back(url.host.substr(0, url.host.size() - 1) + ":" + port + ":" + list);
    }
    return out;
}

bool has_header(const http::Response& response, std::string_view name) {
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [&](const auto& h) { return h.first == name; });
}

bool contains(const std::vector<Address>& addresses, const Address& a) {
    return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
}

}  // namespace

std::optional<Preview> fetch(std::string_view link, const FetchRules& rules) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + rules.budget;

    auto current = url::parse(link);
    if (!current || !web_scheme(*current)) return std::nullopt;
    if (!current->username.empty() || !current->password.empty()) return std::nullopt;

    for (int redirects = 0;; ++redirects) {
        auto addresses = public_addresses(*current, rules.resolve, deadline);
        if (!addresses) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return std::nullopt;

        http::Request request;
        request.method = "GET";
        request.url = current->href_without_fragment();
        request.headers = {{"Accept", preview_accept}};
        request.user_agent = preview_user_agent;
        request.connect_timeout_ms = static_cast<long>(left);
        request.total_timeout_ms = static_cast<long>(left);
        request.max_body = max_body_bytes;
        request.fail_over_cap = false;
        request.resolve = pins(*current, *addresses);
        request.allow_peer = [checked = *addresses](const sockaddr* peer, socklen_t length) {
            auto a = Address::from_sockaddr(peer, length);
            return a && is_public(*a) && contains(checked, *a);
        };

        auto answer = http::exchange(request);
        if (!answer) return std::nullopt;
        const long status = answer->status;

        if (status >= 300 && status < 400 && has_header(*answer, "location")) {
            if (redirects == max_redirects) return std::nullopt;
            auto next = url::parse(answer->header("location"), &*current);
            if (!next || !web_scheme(*next)) return std::nullopt;
            current = std::move(next);
            continue;
        }
        if (status < 100 || status >= 400) return std::nullopt;

        // The last check is on the address that actually answered.
        auto peer = Address::from_text(answer->primary_ip);
        if (!peer || !is_public(*peer) || !contains(*addresses, *peer)) return std::nullopt;

        const std::string type = has_header(*answer, "content-type") ? answer->header("content-type") : "text/plain";
        const std::string media = type.substr(0, type.find(';'));
        if (media.find("html") == std::string::npos) return std::nullopt;

        return parse(text::utf8_lossy(answer->body), *current);
    }
}

}  // namespace kavri::preview

namespace kavri {

void link_preview_command(Context&, Call call, Responder respond) {
    auto link = arg_text(call, "url");
    if (!link) return respond(link.failure());
    off_main(
        [link = std::move(*link)]() -> Result<Reply> {
            return Reply(JsonReply{nlohmann::ordered_json::parse(preview::to_json(preview::fetch(link)))});
        },
        std::move(respond));
}

}  // namespace kavri
