// Update benchmark: fetching and verifying a large signed package.
//
//   bench_updates_fetch serve DIR
//       an HTTPS update server on loopback (certificate made here, written
//       to DIR/cert.pem; its origin to DIR/origin) offering version 0.18.0:
//       the package DIR/package signed in DIR/package.minisig
//   bench_updates_fetch updater DIR
//       the program's own road: the update request, the package download
//       and its verification, the package kept in memory
//   bench_updates_fetch baseline DIR
//       libcurl writing the package to a file, then `minisign -V` on it
//
// The two fetch modes print one line: the road, the seconds taken, and the
// peak resident memory (of the process and of what it ran) in bytes.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/loopback_server.h"
#include "support/minisign_keys.h"
#include "updates/updates.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kavri::testing::read_whole;

constexpr const char* offered_version = "0.18.0";

long peak_bytes(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss * 1024L;
}

int serve(const fs::path& dir) {
    const auto certificate = kavri::testing::TestCertificate::make();
    const std::string package = read_whole(dir / "package");
    const std::string signature = kavri::testing::base64(read_whole(dir / "package.minisig"));
    kavri::testing::LoopbackServer* self = nullptr;
    kavri::testing::LoopbackServer server(
        [&](const kavri::testing::LoopbackServer::Request& r) -> kavri::testing::LoopbackServer::Response {
            if (r.target.rfind("/api/updates/", 0) == 0) {
                const nlohmann::json release = {
                    {"version", offered_version}, {"url", self->origin() + "/package"}, {"signature", signature}};
                return {200, {{"Content-Type", "application/json"}}, release.dump()};
            }
            return {200, {{"Content-Type", "application/octet-stream"}}, package};
        },
        "127.0.0.1", &certificate);
    self = &server;
    kavri::testing::write_whole(dir / "cert.pem", certificate.certificate_pem);
    kavri::testing::write_whole(dir / "origin.tmp", server.origin());
    fs::rename(dir / "origin.tmp", dir / "origin");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int updater(const fs::path& dir) {
    ::setenv("KAVRI_UPDATES_URL", read_whole(dir / "origin").c_str(), 1);
    kavri::updates::Settings settings;
    settings.public_key = kavri::testing::base64(read_whole(dir / "key.pub"));
    settings.trust_roots = read_whole(dir / "cert.pem");
    kavri::updates::Updates updates(settings);
    const auto start = Clock::now();
    auto found = kavri::updates::download(updates);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!found || !*found) {
        std::fprintf(stderr, "the update was not fetched: %s\n", found ? "no update" : found.error().c_str());
        return 1;
    }
    std::printf("updater %.3f %ld\n", seconds, peak_bytes(RUSAGE_SELF));
    return 0;
}

size_t to_file(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

int baseline(const fs::path& dir) {
    const std::string origin = read_whole(dir / "origin");
    const fs::path copy = dir / "fetched";
    const auto start = Clock::now();
    FILE* out = std::fopen(copy.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, (origin + "/package").c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, (dir / "cert.pem").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::fclose(out);
    if (code != CURLE_OK) {
        std::fprintf(stderr, "libcurl: %s\n", curl_easy_strerror(code));
        return 1;
    }
    const std::string verify = "minisign -V -q -p " + (dir / "key.pub").string() + " -m " + copy.string() + " -x " +
                               (dir / "package.minisig").string();
    if (std::system(verify.c_str()) != 0) {
        std::fprintf(stderr, "minisign refused the package\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(copy);
    std::printf("baseline %.3f %ld\n", seconds, std::max(peak_bytes(RUSAGE_SELF), peak_bytes(RUSAGE_CHILDREN)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s serve|updater|baseline DIR\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "serve") return serve(dir);
    if (mode == "updater") return updater(dir);
    if (mode == "baseline") return baseline(dir);
    return 2;
}
