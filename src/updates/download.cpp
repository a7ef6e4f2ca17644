// Asking the update server for a release and downloading its package.
//
// Both exchanges follow redirects one hop at a time and check each target
// before it is asked: the update server only over https, the package over
// http or https (its signature is what makes it acceptable). Each exchange
// is bounded in time and size, so that a server that stops answering, or
// answers without end, ends the check as a failure.
#include <libsoup/soup.h>

#include <chrono>

#include "common/http.h"
#include "updates/updates.h"

namespace kavri::updates {

namespace {

constexpr const char* insecure_text = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr const char* no_release_text = "Could not fetch a valid release JSON from the remote";

bool secure(const url::Url& u) { return u.special() && u.scheme == "https"; }
bool web(const url::Url& u) { return u.special() && (u.scheme == "http" || u.scheme == "https"); }

std::string user_agent() { return std::string("kavri-chat-updater/") + app_config::version; }

// The rules for one exchange. `cap` limits the body of each answer, while `total_ms` covers all
// hops together.
struct Get {
    const char* accept;
    std::size_t cap;
    long total_ms;
    bool (*allowed)(const url::Url&);
    const char* refused;  // the text before the address of a refused target
};

// One GET, redirects followed hop by hop within one time budget.
Result<http::Response> get(url::Url address, const Get& how, const Settings& settings) {
    using clock = std::chrono::steady_clock;
    const Limits& limits = settings.limits;
    // Set once, before the loop, so redirects cannot extend it: with 10000 ms in total and 4000 ms
    // spent on the first hop, the second has at most 6000 ms. The steady clock keeps changes of
    // the system time out of it.
    const auto deadline = clock::now() + std::chrono::milliseconds(how.total_ms);
    for (int hops = 0;; ++hops) {
        // Standing at the head of the loop, this tests the starting address as well as each
        // redirect target before any request goes out.
        if (!how.allowed(address)) return fail(how.refused + address.href());
        const long left =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0) return fail("the update server took too long to answer");

        http::Request request;
        request.url = address.href_without_fragment();
        request.headers = {{"Accept", how.accept}};
        request.user_agent = user_agent();
        // Connecting may not outlast the remaining budget: with `connect_ms` at 5000 and 1200 ms
        // left, the limit is 1200.
        request.connect_timeout_ms = std::min(limits.connect_ms, left);
        request.stall_seconds = limits.stall_seconds;
        request.stall_bytes = limits.stall_bytes;
        request.total_timeout_ms = left;
        request.max_body = how.cap;
        request.ca_pem = settings.trust_roots;
        auto answer = http::exchange(request);
        if (!answer) return answer.failure();

        const std::string location = answer->header("location");
        // A 3xx answer without a Location is handed back as it is, and `download` then refuses it
        // because its status lies outside 200 to 299.
        if (answer->status >= 300 && answer->status < 400 && !location.empty()) {
            // `hops` counts the redirects already followed. With a maximum of 3, hops 0, 1 and 2
            // may each lead on, and a fourth redirect fails, so at most four requests are made.
            if (hops == limits.max_redirects) return fail("the update server redirected too many times");
            // The current address serves as the base, so a relative Location such as `/new`
            // resolves against the hop that sent it.
            auto next = url::parse(location, &address);
            if (!next) return fail("the update server redirected to a bad address: " + next.error());
            address = std::move(*next);
            continue;
        }
        return answer;
    }
}

}  // namespace

// Has three results: a failure, an empty optional when there is nothing newer to install, or the
// version whose package now waits in `updates.pending`. `check` tells these apart to choose its
// dialog.
Result<std::optional<std::string>> download(Updates& updates) {
    const Settings& settings = updates.settings;
    const Limits& limits = settings.limits;

    auto address = endpoint(settings.default_server);
    if (!address) return address.failure();
    if (!secure(*address)) return fail(insecure_text);
    // The placeholders are filled in the text of the address, which is then parsed again. `get`
    // repeats the https test on the result.
    auto filled = url::parse(fill_placeholders(address->href()));
    if (!filled) return fail("bad update URL " + address->href() + ": " + filled.error());
    auto running = parse_version(app_config::version);
    if (!running) return fail(std::string("the running version is not a semantic version: ") + app_config::version);

    auto answer = get(*filled,
                      {"application/json", limits.release_max, limits.release_total_ms, secure,
                       "the update server redirected to an address that is not https: "},
                      settings);
    if (!answer) return answer.failure();
    // 204 must be handled before the range test below, which would let it through and pass its
    // body to `read_release` as a release.
    if (answer->status == 204) return std::optional<std::string>{};
    if (answer->status < 200 || answer->status > 299) return fail(no_release_text);

    auto release = read_release(answer->body, *running);
    if (!release) return release.failure();
    if (!*release) return std::optional<std::string>{};
    // Refers into `release`, which therefore has to stay alive and unmoved until the version is
    // read at the end.
    const Release& offered = **release;

    auto package_address = url::parse(offered.url);
    if (!package_address) return package_address.failure();
    if (!web(*package_address)) return fail("the update package address must use http or https: " + offered.url);
    auto package = get(*package_address,
                       {"application/octet-stream", limits.package_max, limits.package_total_ms, web,
                        "the update package was redirected to an address that is not http or https: "},
                       settings);
    if (!package) return package.failure();
    if (package->status < 200 || package->status > 299) {
        // The libsoup phrase lookup takes an unsigned status.
        const auto status = static_cast<unsigned>(package->status);
        return fail("`Download request failed with status: " + std::to_string(status) + " " +
                    soup_status_get_phrase(status) + "`");
    }

    // Verification comes before the package is stored, and this order matters: `install` writes
    // the pending bytes without checking a signature itself.
    auto checked = verify(package->body, offered.signature, settings.public_key, offered.version);
    if (!checked) return checked.failure();

    const std::string version = offered.version.text();
    {
        // The lock covers only the assignment, not the download, so other threads reading
        // `pending` never wait on the network. The body is moved, which avoids a second copy of
        // the package in memory.
        std::lock_guard<std::mutex> held(updates.pending_mutex);
        updates.pending = Pending{version, std::move(package->body)};
    }
    return std::optional<std::string>(version);
}

}  // namespace kavri::updates
