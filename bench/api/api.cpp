// API benchmark: the command dispatcher in-process (api, upload, download:
// the same bodies, task pool, blocking pool and libcurl exchange the program
// uses) against the same requests made directly with libcurl.
//
//   bench_api_api calls URL TOKEN DEVICE USER [N]
//       N sequential `api` GET devices through the dispatcher and N direct
//       libcurl GETs, alternating call by call; prints both, the ratio and
//       the overhead per call (from the totals and from the medians).
//   bench_api_api transfer-bridge|transfer-curl URL TOKEN DEVICE USER CHANNEL
//       upload and download of a 25 MB file, three times; prints the best
//       throughput and the process's peak resident memory.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "server/server.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t file_bytes = 25'000'000;
constexpr int transfer_rounds = 3;

struct Setup {
    std::string url, token, device;
    std::int64_t user = 0;
    std::int64_t channel = 0;
};

kavri::Result<kavri::Reply> run(kavri::Context& ctx, kavri::Call call) {
    std::promise<kavri::Result<kavri::Reply>> done;
    auto future = done.get_future();
    kavri::dispatch_command(ctx, std::move(call),
                            [&done](kavri::Result<kavri::Reply> r) { done.set_value(std::move(r)); });
    return future.get();
}

// What the shell does with a JSON answer before it reaches the page.
std::size_t page_bytes(const kavri::Result<kavri::Reply>& r) {
    if (!r) return r.error().size();
    if (auto* j = std::get_if<kavri::JsonReply>(&*r)) return j->value.dump().size();
    if (auto* b = std::get_if<kavri::BytesReply>(&*r)) return b->bytes.size();
    return 0;
}

size_t keep(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One request with a fresh handle and no connection reuse, like the program.
long curl_request(const std::string& method, const std::string& url, const std::string& token, const std::string* body,
                  std::string& out) {
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Expect:");
    if (body) headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kavri::server_user_agent);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return status;
}

kavri::Context context(const Setup& s) {
    return kavri::Context{
        std::make_shared<kavri::Chat>(s.url, "/nonexistent", kavri::Session{s.token, s.device, s.user}), nullptr};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int calls(const Setup& s, int n) {
    auto ctx = context(s);
    const std::string direct_url = s.url + "api/chat/v1/devices";
    auto api_call = [&] {
        kavri::Call call;
        call.name = "api";
        call.args = json{{"method", "GET"}, {"path", "devices"}, {"body", nullptr}};
        auto r = run(ctx, std::move(call));
        if (!r || std::get<kavri::JsonReply>(*r).value["status"] != 200) {
            std::fprintf(stderr, "api call failed\n");
            std::exit(1);
        }
        return page_bytes(r);
    };
    auto curl_call = [&] {
        std::string out;
        if (curl_request("GET", direct_url, s.token, nullptr, out) != 200) {
            std::fprintf(stderr, "curl call failed\n");
            std::exit(1);
        }
        return out.size();
    };
    for (int i = 0; i < 50; ++i) {  // warm up both roads
        api_call();
        curl_call();
    }
    // The roads alternate call by call (which goes first alternates too), so
    // that a busy spell of the machine falls on both alike.
    std::vector<double> bridge, direct;
    bridge.reserve(n);
    direct.reserve(n);
    for (int i = 0; i < n; ++i) {
        for (int road = 0; road < 2; ++road) {
            const bool through_bridge = (road == 0) == (i % 2 == 0);
            auto t = Clock::now();
            if (through_bridge) api_call();
            else curl_call();
            (through_bridge ? bridge : direct).push_back(seconds_since(t));
        }
    }
    auto total = [](const std::vector<double>& xs) {
        double sum = 0;
        for (double x : xs) sum += x;
        return sum;
    };
    auto median = [](std::vector<double> xs) {
        std::sort(xs.begin(), xs.end());
        return xs[xs.size() / 2];
    };
    const double b = total(bridge), d = total(direct);
    std::printf("api calls: %d through the dispatcher in %.3f s (%.3f ms/call)\n", n, b, b * 1000 / n);
    std::printf("api calls: %d direct libcurl in %.3f s (%.3f ms/call)\n", n, d, d * 1000 / n);
    std::printf("api ratio (dispatcher / libcurl): %.3f\n", b / d);
    std::printf("api overhead per call: %.3f ms\n", (b - d) * 1000 / n);
    std::printf("api overhead per call, medians: %.3f ms (%.3f against %.3f)\n",
                (median(bridge) - median(direct)) * 1000, median(bridge) * 1000, median(direct) * 1000);
    return 0;
}

int transfer(const Setup& s, bool bridge) {
    std::string file(file_bytes, '\0');
    std::mt19937_64 random(23);
    for (std::size_t i = 0; i + 8 <= file.size(); i += 8) {
        auto v = random();
        std::memcpy(&file[i], &v, 8);
    }
    const double base_mb = peak_mb();
    auto ctx = context(s);
    double best_up = 1e9, best_down = 1e9;
    for (int round = 0; round < transfer_rounds; ++round) {
        std::string id;
        auto t = Clock::now();
        if (bridge) {
            kavri::Call call;
            call.name = "upload";
            call.raw = file;  // the shell hands the body over as its own copy
            call.headers = {{"x-channel", std::to_string(s.channel)}};
            auto r = run(ctx, std::move(call));
            if (!r) {
                std::fprintf(stderr, "upload failed: %s\n", r.error().c_str());
                return 1;
            }
            const json answer = std::get<kavri::JsonReply>(*r).value;
            if (answer["status"] != 200 && answer["status"] != 201) {
                std::fprintf(stderr, "upload answered %s\n", answer.dump().c_str());
                return 1;
            }
            id = answer["body"]["id"];
        } else {
            std::string copy = file;  // the same hand-over as above
            std::string out;
            long status =
                curl_request("POST", s.url + "api/chat/v1/channels/" + std::to_string(s.channel) + "/attachments",
                             s.token, &copy, out);
            if (status != 200 && status != 201) {
                std::fprintf(stderr, "upload answered %ld %s\n", status, out.c_str());
                return 1;
            }
            id = json::parse(out)["id"];
        }
        best_up = std::min(best_up, seconds_since(t));

        t = Clock::now();
        std::size_t got = 0;
        if (bridge) {
            kavri::Call call;
            call.name = "download";
            call.args = json{{"id", id}};
            auto r = run(ctx, std::move(call));
            if (!r) {
                std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
                return 1;
            }
            got = std::get<kavri::BytesReply>(*r).bytes.size();
        } else {
            std::string out;
            if (curl_request("GET", s.url + "api/chat/v1/attachments/" + id, s.token, nullptr, out) != 200) return 1;
            got = out.size();
        }
        best_down = std::min(best_down, seconds_since(t));
        if (got != file.size()) {
            std::fprintf(stderr, "downloaded %zu bytes\n", got);
            return 1;
        }
    }
    // One line for run.sh: road, upload MB/s, download MB/s, peak MB, MB before.
    std::printf("%s %.1f %.1f %.1f %.1f\n", bridge ? "dispatcher" : "libcurl", file_bytes / 1e6 / best_up,
                file_bytes / 1e6 / best_down, peak_mb(), base_mb);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s calls|transfer-bridge|transfer-curl URL TOKEN DEVICE USER [N|CHANNEL]\n",
                     argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string mode = argv[1];
    Setup s{argv[2], argv[3], argv[4], std::stoll(argv[5])};
    if (mode == "calls") return calls(s, argc > 6 ? std::stoi(argv[6]) : 1000);
    if (argc < 7) return 2;
    s.channel = std::stoll(argv[6]);
    if (mode == "transfer-bridge") return transfer(s, true);
    if (mode == "transfer-curl") return transfer(s, false);
    return 2;
}
