// Update checks: the update address, release descriptions, package
// signatures (held against Debian's minisign), the exchanges with an HTTPS
// update server on loopback, checks and their dialogs, the schedule, and
// installing into an AppImage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "bridge/bridge.h"
#include "fake_app.h"
#include "support/loopback_server.h"
#include "support/minisign_keys.h"
#include "support/run_call.h"
#include "support/temp_folder.h"
#include "updates/updates.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace kavri {
namespace {

using testing::LoopbackServer;
using Response = LoopbackServer::Response;
using namespace updates;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Restores in reverse order. When a name was set twice, its second entry holds the first test
    // value, so the value from before the test must be written last.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    // Each call saves the current value, also for a name set before. The value is copied into a
    // string first, since setenv can invalidate the pointer that getenv returned. Null unsets the
    // variable, which is different from setting it to empty.
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }

private:
    // In the order of the set calls; nullopt marks a variable that was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The version the running program is expected to report. The release path, the User-Agent and the
// dialog texts spell it out again, so they have to change with it.
const std::string running_version = "0.17.0-build.23";
// The update address with its placeholders filled in. The build number appears twice, at the end
// of the version and in the query.
const std::string release_path = "/api/updates/kavri-chat/linux/x86_64/0.17.0-build.23?build=23";

// Turns three outcomes into text: an error, a valid answer that offers nothing, and an offer. The
// outer result is tested first, because the optional inside it exists only on success.
std::string describe(const Result<std::optional<Release>>& r) {
    if (!r) return "fail: " + r.error();
    if (!*r) return "none";
    return "offer " + (*r)->version.text() + " " + (*r)->url + " " + (*r)->signature;
}

// ------------------------------------------------------------ the update address

TEST(UpdateAddress, FromTheEnvironment) {
    // The braces come back percent-encoded because the address has been through the URL parser:
    // {{target}} turns into %7B%7Btarget%7D%7D. That is why fill_placeholders is tried below with
    // the encoded form and with plain braces.
    const std::string placeholders =
        "/api/updates/kavri-chat/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?build=23";
    struct Case {
        const char* value;  // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "https://updates.example" + placeholders},
        {"https://u.example", "https://u.example" + placeholders},
        {"https://u.example///", "https://u.example" + placeholders},
        {"https://u.example/base/", "https://u.example/base" + placeholders},
        {"http://u.example", "http://u.example" + placeholders},
        {"\xff\xfe", "https://updates.example" + placeholders},
        {"",
         "fail: bad update URL /api/updates/kavri-chat/{{target}}/{{arch}}/{{current_version}}?build=23: "
         "relative URL without a base"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("KAVRI_UPDATES_URL", c.value);
        auto r = endpoint("https://updates.example");
        EXPECT_EQ(r ? r->href() : "fail: " + r.error(), c.expected) << (c.value ? c.value : "(unset)");
    }
    EXPECT_EQ(fill_placeholders("https://u.example" + placeholders), "https://u.example" + release_path);
    EXPECT_EQ(fill_placeholders("https://u.example/{{target}}/{{arch}}/{{current_version}}"),
              "https://u.example/linux/x86_64/0.17.0-build.23");
}

// ------------------------------------------------------------ release descriptions

TEST(ReleaseDescription, VersionsPlatformsAndFaults) {
    const Version running = *parse_version(running_version);
    // Names the platform keys in the order they are tried, the one with the package kind first.
    const std::string none_of =
        "fail: None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
        "response `platforms` object";
    const json top = {{"url", "https://p.example/a"}, {"signature", "S"}};
    // Starts from a complete description and lets `extra` add or replace members, so a case spells
    // out just what it changes.
    auto with = [&](json extra, json base = json{{"url", "https://p.example/a"}, {"signature", "S"}}) {
        for (auto& [k, v] : extra.items()) base[k] = v;
        return base.dump();
    };
    // Build metadata counts in the comparison, although semantic versioning ignores it for
    // precedence: the running version with "+linux" is an offer. Leading "v" characters are
    // dropped, and `name` stands in for a missing `version`. Dates are checked against the
    // calendar, so 29 February passes in 2024 and fails in 2023, while a leap second (60) passes.
    const std::pair<std::string, std::string> cases[] = {
        // The version rule: any other version, a lower one too.
        {with({{"version", "0.17.0-build.23"}}), "none"},
        {with({{"version", "v0.17.0-build.23"}}), "none"},
        {with({{"version", "0.17.0-build.23+linux"}}), "offer 0.17.0-build.23+linux https://p.example/a S"},
        {with({{"version", "0.16.9"}}), "offer 0.16.9 https://p.example/a S"},
        {with({{"version", "vv0.18.0"}}), "offer 0.18.0 https://p.example/a S"},
        {with({{"name", "0.18.0"}}), "offer 0.18.0 https://p.example/a S"},
        {with({{"version", "0.18"}}), "fail: the release version `0.18` is not a semantic version"},
        {with({{"version", "0.18.0-01"}}), "fail: the release version `0.18.0-01` is not a semantic version"},
        {with({{"version", 18}}), "fail: the release description's `version` is not a string"},
        {with({}), "fail: the release description has no `version`"},
        // Dates.
        {with({{"version", "0.18.0"}, {"pub_date", "2024-05-01T12:00:00Z"}}), "offer 0.18.0 https://p.example/a S"},
        {with({{"version", "0.18.0"}, {"pub_date", "2024-02-29T23:59:60.5+02:00"}}),
         "offer 0.18.0 https://p.example/a S"},
        {with({{"version", "0.18.0"}, {"pub_date", "2023-02-29T00:00:00Z"}}),
         "fail: the release's `pub_date` is not an RFC 3339 date-time: 2023-02-29T00:00:00Z"},
        {with({{"version", "0.18.0"}, {"pub_date", "yesterday"}}),
         "fail: the release's `pub_date` is not an RFC 3339 date-time: yesterday"},
        {with({{"version", "0.18.0"}, {"pub_date", "2024-05-01 12:00:00"}}),
         "fail: the release's `pub_date` is not an RFC 3339 date-time: 2024-05-01 12:00:00"},
        // Without `platforms`, the top-level package for every platform.
        {json{{"version", "0.18.0"}, {"signature", "S"}}.dump(),
         "fail: the `url` field was not set on the updater response"},
        {json{{"version", "0.18.0"}, {"url", "https://p.example/a"}}.dump(),
         "fail: the `signature` field was not set on the updater response"},
        {with({{"version", "0.18.0"}, {"url", "not a url"}}),
         "fail: the package address `not a url` is not an absolute URL: relative URL without a base"},
        // Platform keys: the package kind's first, top-level ones ignored.
        {with({{"version", "0.18.0"},
               {"platforms",
                {{"linux-x86_64", {{"url", "https://p.example/plain"}, {"signature", "P"}}},
                 {"linux-x86_64-appimage", {{"url", "https://p.example/image"}, {"signature", "I"}}}}}}),
         "offer 0.18.0 https://p.example/image I"},
        {json{{"version", "0.18.0"},
              {"platforms", {{"linux-x86_64", {{"url", "https://p.example/plain"}, {"signature", "P"}}}}}}
             .dump(),
         "offer 0.18.0 https://p.example/plain P"},
        {with({{"version", "0.18.0"},
               {"platforms", {{"darwin-aarch64", {{"url", "https://p.example/mac"}, {"signature", "M"}}}}}}),
         none_of},
        {with({{"version", "0.18.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://p.example/plain"}}}}}}),
         "fail: the `platforms` entry `linux-x86_64` has no `signature`"},
        // Not a description at all.
        {"<html>", "fail: the update server's answer is not JSON: "},
        {"[1]", "fail: the release description is not a JSON object"},
        {std::string(100, '[') + std::string(100, ']'), "fail: the update server's answer is nested too deeply"},
    };
    for (const auto& [body, expected] : cases) {
        const std::string got = describe(read_release(body, running));
        // An expected text that ends in a space is a prefix: the JSON parser's own message follows
        // it, and that wording belongs to the library. The others are compared whole.
        if (expected.back() == ' ') {
            EXPECT_EQ(got.substr(0, expected.size()), expected) << body;
        } else {
            EXPECT_EQ(got, expected) << body;
        }
    }
}

// ------------------------------------------------------------ signatures

// The signature file inside base64 text, edited and encoded again.
std::string edit_signature(const std::string& signature, const std::function<void(std::string& file)>& edit) {
    // A signature is base64 twice over: the outer layer wraps the whole minisign file, and the
    // signature line within is base64 again. Just the outer layer is opened here.
    std::string file = testing::unbase64(signature);
    edit(file);
    return testing::base64(file);
}

// Replaces bytes of the decoded signature line (algorithm, key id, signature).
std::string edit_signature_line(const std::string& signature, std::size_t at, std::string_view bytes) {
    return edit_signature(signature, [&](std::string& file) {
        // The signature line is the second one, between the first and second newline; the first
        // line is the untrusted comment.
        const auto start = file.find('\n') + 1;
        const auto end = file.find('\n', start);
        std::string line = testing::unbase64(file.substr(start, end - start));
        // Decoded, the line starts with two bytes of algorithm and eight of key id, so `at` 0
        // edits the algorithm and 2 the id. As many bytes go out as come in, which keeps the
        // length valid and leaves the edited field as the one difference.
        line.replace(at, bytes.size(), bytes);
        file.replace(start, end - start, testing::base64(line));
    });
}

// Each signature is judged by the minisign program and by verify. They agree on damaged or foreign
// signatures and part over the version: minisign accepts one that names no version, an older
// version or "latest", and verify must still refuse it.
TEST(Signature, AgreesWithMinisign) {
    testing::MinisignKeys keys, other;
    const std::string package = "the package\x01\x02 bytes";
    const Version offered = *parse_version("0.18.0");
    const std::string good = keys.sign(package, "version:0.18.0");
    // The second line of the public key file is 56 base64 characters, or 42 bytes: two of
    // algorithm, eight of key id and 32 of key. substr(2, 8) takes the id, which is later planted
    // in another key's signature so that the id matches and the signature itself does not.
    const std::string key_id =
        testing::unbase64(
            testing::unbase64(keys.public_key).substr(testing::unbase64(keys.public_key).find('\n') + 1, 56))
            .substr(2, 8);
    std::string flipped = package;
    // Flips one bit and keeps the length, so nothing but the signature can tell the two packages
    // apart.
    flipped[3] ^= 1;

    struct Case {
        const char* what;
        std::string data;
        std::string signature;
        bool minisign;         // what `minisign -V` says
        std::string expected;  // "" for accepted
    };
    const std::string mismatch = "the update signature does not match the package";
    // The trusted comment holds fields separated by tabs, and the version may stand among them
    // with or without a "v". The comment has a signature of its own, so editing 0.18.0 to 0.18.1
    // fails although the package still matches. A key id is printed as a little-endian number: the
    // bytes "12345678" are 31 to 38 in hexadecimal and appear last byte first, as
    // 3837363534333231.
    const Case cases[] = {
        {"prehashed", package, good, true, ""},
        {"legacy", package, keys.sign(package, "version:0.18.0", true), true, ""},
        {"v prefix", package, keys.sign(package, "version:v0.18.0"), true, ""},
        {"among other fields", package, keys.sign(package, "timestamp:1700000000\tversion:0.18.0\tfile:k.AppImage"),
         true, ""},
        {"a flipped byte", flipped, good, false, mismatch},
        {"a flipped byte, legacy", flipped, keys.sign(package, "version:0.18.0", true), false, mismatch},
        {"an edited trusted comment", package,
         edit_signature(good, [](std::string& f) { f.replace(f.find("0.18.0"), 6, "0.18.1"); }), false,
         "the update signature's trusted comment is not signed by the update key"},
        {"a foreign key with our key id", package,
         edit_signature_line(other.sign(package, "version:0.18.0"), 2, key_id), false, mismatch},
        {"another key id", package, edit_signature_line(good, 2, "12345678"), false,
         "the update was signed with another key (key ID 3837363534333231, expected "},
        {"an unknown algorithm", package, edit_signature_line(good, 0, "EX"), false,
         "the update signature uses an unknown algorithm"},
        {"bad base64", package, "not base64!", false, "the update signature is not valid base64"},
        {"not minisign", package, testing::base64("hello\n"), false,
         "the update signature is not a minisign signature"},
        {"no version", package, keys.sign(package, "file:k.AppImage"), true,
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"an older version", package, keys.sign(package, "version:0.16.0"), true,
         "The update was signed for version 0.16.0 but the update endpoint announced version 0.18.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"a version that is not one", package, keys.sign(package, "version:latest"), true,
         "The update was signed for version latest but the update endpoint announced version 0.18.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This text cannot be decoded into a signature file, so there is nothing to hand to
        // minisign and verify alone is asked.
        if (c.signature != "not base64!") {
            EXPECT_EQ(keys.minisign_accepts(c.data, c.signature), c.minisign);
        }
        auto r = verify(c.data, c.signature, keys.public_key, offered);
        if (c.expected.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            // Compared as a prefix, because the message about another key goes on to name the
            // expected id, which changes with each new key pair.
            EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected);
        }
    }
    // A fault in the key is told apart from a fault in the signature, even though the signature
    // given here is a good one.
    EXPECT_EQ(verify(package, good, "not a key", offered).error(), "the update public key is not valid base64");
    EXPECT_EQ(verify(package, good, testing::base64("untrusted comment: x\nAAAA\n"), offered).error(),
              "the update public key is not a minisign public key");
}

// ------------------------------------------------------------ the update server on loopback

// An HTTPS update server on loopback with a certificate made for the test,
// the release at the update path and the package anywhere else, and the
// update state of a build that trusts that certificate and a fresh key.
struct UpdateServer {
    using Handler = std::function<Response(const LoopbackServer::Request&)>;

    explicit UpdateServer(Limits limits = {}) {
        // Set but empty is enough for checks to run, while an unset APPIMAGE turns them off.
        // Installing asks for more: an absolute path.
        env.set("APPIMAGE", "");
        // The variable is read when a check is made, not when Updates is built, so a test can
        // still change it after this constructor. The slash at the end is dropped when the path is
        // added.
        env.set("KAVRI_UPDATES_URL", (server.origin() + "/").c_str());
        settings.public_key = keys.public_key;
        settings.trust_roots = certificate.certificate_pem;
        settings.limits = limits;
        // The log function can be called from a thread other than the one reading the lines, so
        // both sides take the mutex.
        settings.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> held(mutex);
            lines.push_back(line);
        };
        updates = std::make_shared<Updates>(settings);
    }

    // Offers `version` with a package signed for it.
    void offer(const std::string& version, std::string bytes = "new program") {
        package = std::move(bytes);
        // The version goes into the signed trusted comment, because verify compares it with the
        // version the release announces.
        const std::string signature = keys.sign(package, "version:" + version);
        // The version and signature are copied into the handler, which runs after this function
        // has returned. The server's origin is read through `this` when a request comes in.
        release = [this, version, signature](const auto&) {
            return Response::json(200, json{{"version", version},
                                            {"pub_date", "2024-05-01T12:00:00Z"},
                                            {"url", server.origin() + "/pkg/Kavri_Chat.AppImage"},
                                            {"signature", signature}}
                                           .dump());
        };
        package_answer = [this](const auto&) { return Response{200, {}, package}; };
    }

    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> held(mutex);
        return lines;
    }
    // Copies the version out while holding the updater's own lock, since a check or an install may
    // change `pending` from another thread.
    std::optional<std::string> pending_version() {
        std::lock_guard<std::mutex> held(updates->pending_mutex);
        if (!updates->pending) return std::nullopt;
        return updates->pending->version;
    }
    // Leaves package downloads out, so a check that finds a new version still counts as one. rfind
    // from position 0 tests for a prefix, and the resulting true or false is added as 1 or 0.
    std::size_t release_requests() {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target.rfind("/api/updates/", 0) == 0;
        return n;
    }

    ScopedEnv env;
    testing::MinisignKeys keys;
    testing::TestCertificate certificate = testing::TestCertificate::make();
    // Unless a test arranges otherwise, the server has nothing new (204) and no package (404).
    Handler release = [](const auto&) { return Response{204, {}, ""}; };
    Handler package_answer = [](const auto&) { return Response{404, {}, ""}; };
    std::string package;
    // Members are built in the order they are declared. The server takes the address of the
    // certificate and its handler calls the two functions above, so all three have to stand before
    // it.
    LoopbackServer server{[this](const LoopbackServer::Request& r) {
                              return r.target.rfind("/api/updates/", 0) == 0 ? release(r) : package_answer(r);
                          },
                          "127.0.0.1", &certificate};
    // Kept after construction so that a test can copy it, change one setting and build a second
    // Updates.
    Settings settings;
    std::shared_ptr<Updates> updates;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Does for download what describe does for read_release; the value on success is the version of
// the new update.
std::string outcome(const Result<std::optional<std::string>>& r) {
    if (!r) return "fail: " + r.error();
    return *r ? "version " + **r : "none";
}

// The first download pins the request head byte for byte, header order included. The second asks
// for the release and then the package, which makes three requests in all, and keeps the bytes in
// `pending`.
TEST(UpdateServer, RequestsAndTheDownload) {
    UpdateServer s;
    EXPECT_EQ(outcome(download(*s.updates)), "none");
    ASSERT_EQ(s.server.request_count(), 1u);
    EXPECT_EQ(s.server.requests()[0].head, "GET " + release_path +
                                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) +
                                               "\r\nUser-Agent: kavri-chat-updater/0.17.0-build.23\r\n"
                                               "Accept: application/json\r\n\r\n");

    // At 300,000 bytes the package will hardly arrive in one read, so the pieces must add up to
    // the whole.
    s.offer("0.18.0", std::string(300'000, 'p'));
    EXPECT_EQ(outcome(download(*s.updates)), "version 0.18.0");
    auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/pkg/Kavri_Chat.AppImage");
    EXPECT_EQ(requests[2].header("accept"), "application/octet-stream");
    // `pending` is read directly here, so its lock is held to the end of the test. pending_version
    // takes the same mutex and must not be called meanwhile.
    std::lock_guard<std::mutex> held(s.updates->pending_mutex);
    ASSERT_TRUE(s.updates->pending);
    EXPECT_EQ(s.updates->pending->bytes, s.package);
}

// The number of requests tells how far each exchange got: 0 when the update address is refused
// before connecting, 1 when the release or the package address in it is refused, and 2 when the
// package was asked for as well. No failure may leave an update pending.
TEST(UpdateServer, FailuresOfTheExchanges) {
    struct Case {
        const char* what;
        std::function<void(UpdateServer&)> arrange;
        std::string expected;
        std::size_t requests;  // what reached the server
    };
    // Builds an arrange function for a release that is valid and properly signed except for its
    // package address, so the address is the one thing that can be refused. offer runs first
    // because it fills the package that the signature is made over.
    auto package_at = [](std::string url) {
        return [url](UpdateServer& s) {
            s.offer("0.18.0");
            auto signature = s.keys.sign(s.package, "version:0.18.0");
            s.release = [url, signature](const auto&) {
                return Response::json(200, json{{"version", "0.18.0"}, {"url", url}, {"signature", signature}}.dump());
            };
        };
    };
    const std::string redirected = "the update package was redirected to an address that is not http or https: ";
    const Case cases[] = {
        {"a plain-http update server",
         [](UpdateServer& s) {
             s.env.set("KAVRI_UPDATES_URL", ("http://127.0.0.1:" + std::to_string(s.server.port())).c_str());
         },
         "The configured updater endpoint must use a secure protocol like `https`.", 0},
        {"a release status that is not a success",
         [](UpdateServer& s) { s.release = [](const auto&) {
                                   return Response{500, {}, "{}"};
                               }; },
         "Could not fetch a valid release JSON from the remote", 1},
        {"a 404 release", [](UpdateServer& s) { s.release = [](const auto&) {
                                                    return Response{404, {}, ""};
                                                }; },
         "Could not fetch a valid release JSON from the remote", 1},
        {"a release redirected to http",
         [](UpdateServer& s) {
             s.release = [](const auto&) { return Response{302, {{"Location", "http://127.0.0.1:1/x"}}, ""}; };
         },
         "the update server redirected to an address that is not https: http://127.0.0.1:1/x", 1},
        {"a package that is not there",
         [](UpdateServer& s) {
             s.offer("0.18.0");
             s.package_answer = [](const auto&) { return Response{404, {}, "gone"}; };
         },
         "`Download request failed with status: 404 Not Found`", 2},
        {"a package at file:///dev/zero", package_at("file:///dev/zero"),
         "the update package address must use http or https: file:///dev/zero", 1},
        {"a package at ftp", package_at("ftp://127.0.0.1:21/p"),
         "the update package address must use http or https: ftp://127.0.0.1:21/p", 1},
        {"a package redirected to a file",
         [](UpdateServer& s) {
             s.offer("0.18.0");
             s.package_answer = [](const auto&) { return Response{302, {{"Location", "file:///etc/passwd"}}, ""}; };
         },
         redirected + "file:///etc/passwd", 2},
        {"a package redirected to ftp",
         [](UpdateServer& s) {
             s.offer("0.18.0");
             s.package_answer = [](const auto&) { return Response{301, {{"Location", "ftp://127.0.0.1/p"}}, ""}; };
         },
         redirected + "ftp://127.0.0.1/p", 2},
        {"a package signed for another version",
         [](UpdateServer& s) {
             s.offer("0.18.0");
             // The key and the bytes are right and just the signed version differs. The signature
             // is checked once the package has arrived, hence two requests.
             auto signature = s.keys.sign(s.package, "version:0.19.0");
             s.release = [&s, signature](const auto&) {
                 return Response::json(
                     200,
                     json{{"version", "0.18.0"}, {"url", s.server.origin() + "/p"}, {"signature", signature}}.dump());
             };
         },
         "The update was signed for version 0.19.0 but the update endpoint announced version 0.18.0.", 2},
        {"a release body over its cap, its length unannounced",
         [](UpdateServer& s) {
             // The body is 2 MiB of spaces (2 << 20 bytes). With no announced length the client
             // learns the size as it reads, so the cap has to hold while the body arrives.
             s.release = [](const auto&) {
                 Response r = Response::json(200, std::string(2 << 20, ' '));
                 r.announce_length = false;
                 return r;
             };
         },
         "the server's answer is too large", 1},
        {"a release announcing more than its cap",
         [](UpdateServer& s) {
             // The head announces 2 MiB and no body follows, so the error must come from the
             // announced length; a client that waited for the bytes would end in a stall instead.
             s.release = [](const auto&) {
                 Response r = Response::with_mode(Response::Mode::stall_after_head);
                 r.headers = {{"Content-Length", std::to_string(2 << 20)}};
                 return r;
             };
         },
         "the server's answer is too large", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case keeps the request count and the pending state of one from
        // leaking into the next.
        UpdateServer s;
        c.arrange(s);
        auto r = download(*s.updates);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(s.server.request_count(), c.requests);
        EXPECT_FALSE(s.pending_version());
    }
}

// Each of the two exchanges is redirected once: the release to a full address, the package to the
// bare path "/final", which has to be resolved against the address just asked. The list of targets
// fixes the order of all four requests.
TEST(UpdateServer, RedirectsAreFollowedHopByHop) {
    UpdateServer s;
    s.offer("0.18.0");
    // Keeps a copy of the handler that offer installed. The replacement below needs it to serve
    // the real release at the moved address, and calling s.release there would call itself.
    auto offer = s.release;
    s.release = [&](const LoopbackServer::Request& r) {
        if (r.target.find("moved") == std::string::npos) {
            return Response{307, {{"Location", s.server.origin() + "/api/updates/moved"}}, ""};
        }
        return offer(r);
    };
    s.package_answer = [&](const LoopbackServer::Request& r) {
        if (r.target == "/final") return Response{200, {}, s.package};
        return Response{302, {{"Location", "/final"}}, ""};
    };
    EXPECT_EQ(outcome(download(*s.updates)), "version 0.18.0");
    std::vector<std::string> targets;
    for (const auto& r : s.server.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets,
              (std::vector<std::string>{release_path, "/api/updates/moved", "/pkg/Kavri_Chat.AppImage", "/final"}));
}

// The client is set to trust a certificate the server does not use. Looking for "certificate" in
// the error keeps some other connection failure from passing as the expected one.
TEST(UpdateServer, AnUntrustedCertificateFails) {
    UpdateServer s;
    Settings settings = s.settings;
    settings.trust_roots = testing::TestCertificate::make().certificate_pem;  // another one
    Updates other(settings);
    auto r = download(other);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

// The server announces 100 bytes and sends none, so the check has to give up on its own after the
// one-second stall limit; sixty seconds is a loose bound for slow machines. `checking` must be
// clear afterwards, or the next check would take this one as still running and return without a
// request.
TEST(UpdateServer, AStalledServerEndsTheCheck) {
    Limits limits;
    limits.stall_seconds = 1;
    UpdateServer s(limits);
    s.release = [](const auto&) {
        Response r = Response::with_mode(Response::Mode::stall_after_head);
        r.headers = {{"Content-Length", "100"}};
        return r;
    };
    testing::FakeApp app;
    const auto started = std::chrono::steady_clock::now();
    check(app, s.updates, true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_EQ(s.logged().size(), 1u);
    EXPECT_EQ(s.logged()[0].rfind("[updates] ", 0), 0u);
    EXPECT_FALSE(s.updates->checking);
    // The next check reaches the server.
    s.release = [](const auto&) { return Response{204, {}, ""}; };
    check(app, s.updates, true);
    EXPECT_EQ(s.server.request_count(), 2u);
    EXPECT_EQ(app.shown().back().title, "You're up to date");
}

// A stall limit does not help here, since data keeps coming. The 1 MiB cap (1 << 20, or sixteen
// times 65,536) is what ends the transfer, and nothing received so far may stay pending.
TEST(UpdateServer, AnEndlessPackageIsCutAtItsCap) {
    Limits limits;
    limits.package_max = 1 << 20;
    UpdateServer s(limits);
    s.offer("0.18.0");
    s.package_answer = [](const auto&) {
        return Response::with_mode(Response::Mode::endless, 200, std::string(65536, 'x'));
    };
    auto r = download(*s.updates);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the server's answer is too large");
    EXPECT_FALSE(s.pending_version());
}

// ------------------------------------------------------------ checks and their dialogs

std::vector<std::string> titles(testing::FakeApp& app) {
    std::vector<std::string> out;
    for (const auto& d : app.shown()) out.push_back(d.title);
    return out;
}

// Crosses the outcomes with the two kinds of check. An interactive check answers with a dialog in
// each case, while a background one speaks up just for an update it has newly found: not for one
// already pending, not when up to date, not on failure. A failure is logged either way.
TEST(Check, Outcomes) {
    struct Case {
        const char* what;
        bool pending;
        bool interactive;
        int answer;  // 204, 200 (a new version) or 500
        std::vector<std::string> dialogs;
        std::size_t requests;
        bool logged;
    };
    // The pending cases face a server that answers 500, so a request made in spite of the pending
    // update would show in the log as well as in the count.
    const Case cases[] = {
        {"pending, interactive", true, true, 500, {"Update ready"}, 0, false},
        {"pending, background", true, false, 500, {}, 0, false},
        {"up to date, interactive", false, true, 204, {"You're up to date"}, 1, false},
        {"up to date, background", false, false, 204, {}, 1, false},
        {"new, interactive", false, true, 200, {"Update ready"}, 1, false},
        {"new, background", false, false, 200, {"Update ready"}, 1, false},
        {"failed, interactive", false, true, 500, {"Update check failed"}, 1, true},
        {"failed, background", false, false, 500, {}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateServer s;
        if (c.answer == 200) s.offer("0.18.0");
        if (c.answer == 500) s.release = [](const auto&) { return Response{500, {}, ""}; };
        // Placed directly, without a download. Its version differs from the 0.18.0 that offer
        // announces, so the dialog's text tells which of the two was used.
        if (c.pending) s.updates->pending = Pending{"0.19.0", "bytes"};
        testing::FakeApp app;
        check(app, s.updates, c.interactive);
        EXPECT_EQ(titles(app), c.dialogs);
        EXPECT_EQ(s.release_requests(), c.requests);
        EXPECT_FALSE(s.updates->checking);
        EXPECT_EQ(s.logged(),
                  c.logged ? std::vector<std::string>{"[updates] Could not fetch a valid release JSON from the remote"}
                           : std::vector<std::string>{});
        const auto shown = app.shown();
        if (shown.empty()) continue;
        const MessageDialog& d = shown[0];
        if (d.title == "Update ready") {
            const std::string version = c.pending ? "0.19.0" : "0.18.0";
            EXPECT_EQ(d.message, "Kavri Chat " + version +
                                     " is ready. Restart now to finish updating. Or keep working and restart later.");
            EXPECT_EQ(d.kind, MessageDialog::Kind::info);
            EXPECT_EQ(d.confirm, "Restart Now");
            EXPECT_EQ(d.cancel, "Later");
            // Offering an update does not use it up; it stays pending for a later restart.
            EXPECT_EQ(s.pending_version(), version);
        } else if (d.title == "You're up to date") {
            EXPECT_EQ(d.message, "Kavri Chat 0.17.0-build.23 is the newest version.");
            EXPECT_EQ(d.kind, MessageDialog::Kind::info);
            EXPECT_EQ(d.confirm, "");
        } else {
            EXPECT_EQ(d.message,
                      "Kavri Chat couldn't check for updates. Check your connection and try again.\n\n"
                      "Could not fetch a valid release JSON from the remote");
            EXPECT_EQ(d.kind, MessageDialog::Kind::warning);
            EXPECT_EQ(d.confirm, "");
        }
    }
}

// Answering "Later" just closes the dialog. The background check that follows stays silent because
// the update is pending, and the menu entry brings the dialog back without asking the server
// again, so one release request serves all three.
TEST(Check, LaterKeepsTheUpdateAndTheMenuOffersItAgain) {
    UpdateServer s;
    s.offer("0.18.0");
    testing::FakeApp app;
    check(app, s.updates, false);
    ASSERT_EQ(titles(app), std::vector<std::string>{"Update ready"});
    app.shown()[0].answered(false);  // "Later"
    EXPECT_EQ(s.pending_version(), "0.18.0");
    check(app, s.updates, false);
    on_menu(app, "check-for-updates", s.updates);
    // The menu's check may finish after on_menu has returned, so the second dialog is waited for.
    ASSERT_TRUE(app.wait_until([&] { return app.dialogs.size() == 2; }));
    EXPECT_EQ(titles(app), (std::vector<std::string>{"Update ready", "Update ready"}));
    EXPECT_EQ(s.release_requests(), 1u);
}

// The server's handler holds the first check until the gate opens, so the other two are sure to
// run while it is in progress. They must return without a request or a dialog, and the command
// still answers null.
TEST(Check, OneCheckAtATime) {
    UpdateServer s;
    std::promise<void> release_gate;
    std::shared_future<void> gate = release_gate.get_future().share();
    std::promise<void> reached;
    std::atomic<int> asked{0};
    s.release = [&, gate](const auto&) {
        // A promise can be set just once and throws the second time. Guarding it lets an unwanted
        // second request reach the count at the end instead of failing inside the handler.
        if (asked++ == 0) reached.set_value();
        gate.wait();
        return Response{204, {}, ""};
    };
    testing::FakeApp app;
    std::thread first([&] { check(app, s.updates, true); });
    // By the time the request arrives, the first check is under way. Without this wait the second
    // check could come first and block on the gate, which this same thread has yet to open.
    reached.get_future().wait();
    // A check that finds another running returns at once, without a sign.
    check(app, s.updates, true);
    Context ctx{nullptr, &app, s.updates};
    Call call;
    call.name = "check_for_updates";
    call.args = json::object();
    auto answer = testing::run_call(ctx, call);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(std::holds_alternative<NullReply>(*answer));
    EXPECT_TRUE(app.shown().empty());
    // The gate opens after the check for no dialogs, because the first check's own dialog can
    // appear from here on.
    release_gate.set_value();
    first.join();
    EXPECT_EQ(s.server.request_count(), 1u);
    EXPECT_EQ(titles(app), std::vector<std::string>{"You're up to date"});
}

// Either condition alone turns updates off: APPIMAGE unset, or an empty public key. Even an
// interactive check then passes without a dialog, a request or a log line, and the command answers
// null as it does after a real check.
TEST(Check, NothingWithoutAnAppImageOrAKey) {
    for (bool appimage : {false, true}) {
        UpdateServer s;
        std::shared_ptr<Updates> updates = s.updates;
        if (!appimage) {
            s.env.set("APPIMAGE", nullptr);
        } else {
            Settings keyless = s.settings;
            keyless.public_key.clear();
            // The key is given at construction, so leaving it out takes a second Updates. APPIMAGE
            // is read at the time of the check, so the first case can keep the one it has.
            updates = std::make_shared<Updates>(keyless);
        }
        testing::FakeApp app;
        check(app, updates, true);
        Context ctx{nullptr, &app, updates};
        Call call;
        call.name = "check_for_updates";
        call.args = json::object();
        auto answer = testing::run_call(ctx, call);
        ASSERT_TRUE(answer.ok());
        EXPECT_TRUE(std::holds_alternative<NullReply>(*answer));
        EXPECT_FALSE(enabled(updates.get()));
        EXPECT_TRUE(app.shown().empty());
        EXPECT_EQ(s.server.request_count(), 0u);
        EXPECT_TRUE(s.logged().empty());
    }
}

// A failed check is not a failed command: the error goes to the dialog, and the caller gets null.
// The dialog is already there when run_call returns.
TEST(Check, TheCommandAnswersNullOnceTheOutcomeIsShown) {
    UpdateServer s;
    s.release = [](const auto&) { return Response{500, {}, ""}; };
    testing::FakeApp app;
    Context ctx{nullptr, &app, s.updates};
    Call call;
    call.name = "check_for_updates";
    call.args = json::object();
    auto answer = testing::run_call(ctx, call);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(std::holds_alternative<NullReply>(*answer));
    EXPECT_EQ(titles(app), std::vector<std::string>{"Update check failed"});
}

// The sleep setting takes the place of real waiting: each call notes the length asked for, the
// requests made so far and whether a check is running. The expected run is 30 seconds with 0
// requests, a check, 14,400 seconds (4 times 3600) with 1, another check, and 14,400 seconds with
// 2.
TEST(Schedule, FirstAfterThirtySecondsThenFourHoursAfterEachCheckEnds) {
    UpdateServer s;
    struct Pause {
        std::chrono::seconds length;
        std::size_t requests_before;
        bool checking;
    };
    // The schedule thread outlives the test (it never ends): what it uses is
    // made once and never destroyed.
    struct Probe {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Pause> pauses;
        testing::FakeApp app;
        std::shared_ptr<Updates> updates;
        std::function<std::size_t()> requests;
    };
    // A static reference needs no capture, so the sleep function below holds nothing that belongs
    // to the test's stack.
    static Probe& probe = *new Probe;
    // Borrows the test's own server. That holds because the last call comes in the third pause,
    // which the test waits for and which does not end.
    probe.requests = [&s] { return s.server.request_count(); };
    Settings settings = s.settings;
    // The copied log function refers to `s`, which is destroyed with the test while the schedule
    // thread lives on, so it is dropped here.
    settings.log = nullptr;
    settings.sleep = [](std::chrono::seconds length) {
        std::unique_lock<std::mutex> held(probe.mutex);
        probe.pauses.push_back({length, probe.requests(), probe.updates->checking.load()});
        probe.changed.notify_all();
        // The third pause lasts as long as the process.
        if (probe.pauses.size() == 3) probe.changed.wait(held, [] { return false; });
    };
    probe.updates = std::make_shared<Updates>(settings);
    s.updates = probe.updates;
    start(probe.app, probe.updates);
    std::unique_lock<std::mutex> held(probe.mutex);
    ASSERT_TRUE(probe.changed.wait_for(held, std::chrono::seconds(120), [&] { return probe.pauses.size() == 3; }));
    // The third pause gives up the mutex while it waits, which lets this thread go on; with the
    // lock held and that pause unending, the list no longer changes.
    const auto& pauses = probe.pauses;
    EXPECT_EQ(pauses[0].length, std::chrono::seconds(30));
    EXPECT_EQ(pauses[0].requests_before, 0u);
    EXPECT_EQ(pauses[1].length, std::chrono::seconds(14400));
    EXPECT_EQ(pauses[1].requests_before, 1u);
    EXPECT_FALSE(pauses[1].checking);
    EXPECT_EQ(pauses[2].length, std::chrono::seconds(14400));
    EXPECT_EQ(pauses[2].requests_before, 2u);
    EXPECT_TRUE(probe.app.shown().empty());
}

// Covers three starts that must not schedule anything. Without APPIMAGE both are silent, with a
// key and without one; with APPIMAGE set, the missing key earns a single log line. A schedule
// begins with a pause, so a sleep count of 0 shows that no thread got going.
TEST(Schedule, NoThreadWithoutAnAppImageAndOneLineWithoutAKey) {
    ScopedEnv env;
    std::vector<std::string> lines;
    std::atomic<int> sleeps{0};
    Settings settings;
    settings.log = [&](const std::string& line) { lines.push_back(line); };
    settings.sleep = [&](std::chrono::seconds) { ++sleeps; };
    testing::FakeApp app;
    env.set("APPIMAGE", nullptr);
    // Filler that makes the key count as present; no signature is checked in this test.
    settings.public_key = std::string(152, 'A');
    start(app, std::make_shared<Updates>(settings));
    settings.public_key.clear();
    start(app, std::make_shared<Updates>(settings));
    EXPECT_TRUE(lines.empty());
    env.set("APPIMAGE", "/tmp/x.AppImage");
    start(app, std::make_shared<Updates>(settings));
    EXPECT_EQ(lines,
              std::vector<std::string>{"[updates] this build has no update key, so it does not check for updates"});
    EXPECT_EQ(sleeps, 0);
}

// ------------------------------------------------------------ installing

// A folder holding an AppImage that is a shell script, and the environment
// of a program that runs from inside it.
struct FakeImage {
    FakeImage() {
        image = folder.path / "Kavri_Chat.AppImage";
        testing::write_whole(image, "#!/bin/sh\necho old\n");
        ::chmod(image.c_str(), 0755);
        env.set("APPIMAGE", image.c_str());
        // Installing requires the running program to lie inside APPDIR, so the folder of the test
        // program itself is used. canonical resolves the /proc link to the real path of that
        // program.
        env.set("APPDIR", fs::canonical("/proc/self/exe").parent_path().c_str());
    }
    // The package: a script that writes its arguments beside itself.
    std::string package() const {
        // The script writes to ran.tmp and then renames it, so "ran" appears with its contents
        // complete and the polling reader cannot catch it half written.
        return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder.path / "ran.tmp").string() + "'\nmv '" +
               (folder.path / "ran.tmp").string() + "' '" + (folder.path / "ran").string() + "'\n";
    }
    // Waits until the new program has run; its arguments, one a line.
    std::string ran() const {
        const fs::path mark = folder.path / "ran";
        // Polls up to 12,000 times at 10 ms, about two minutes. If the script does not run, the
        // text returned matches no expected arguments, so the test fails instead of hanging.
        for (int i = 0; !fs::exists(mark); ++i) {
            if (i == 12000) return "(the new program did not run)";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testing::read_whole(mark);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder.path)) out.push_back(e.path().filename().string());
        // A directory is listed in no particular order; sorting lets two listings be compared
        // directly.
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempFolder folder{"kavri-appimage"};
    fs::path image;
    ScopedEnv env;
};

// Puts the update straight into `pending`, so installing is tested without a server or a
// signature. The log function refers to the caller's vector, which must stay alive as long as the
// updater may log.
std::shared_ptr<Updates> pending_update(const std::string& bytes, std::vector<std::string>& lines) {
    Settings settings;
    settings.public_key = std::string(152, 'A');
    // The space in the second argument would expose a command line that is joined and split again:
    // the new program has to report two arguments, not three.
    settings.arguments = {"--automation", "two words"};
    settings.log = [&lines](const std::string& line) { lines.push_back(line); };
    auto updates = std::make_shared<Updates>(settings);
    updates->pending = Pending{"0.18.0", bytes};
    return updates;
}

// Follows an update from the dialog's answer to the start of the new program, which must receive
// the configured arguments. The image has to carry the new bytes with the old mode, 0755, or it
// could not be started again.
TEST(Install, RestartNowReplacesTheImageAndStartsIt) {
    FakeImage fake;
    struct stat before {};
    ASSERT_EQ(::stat(fake.image.c_str(), &before), 0);
    std::vector<std::string> lines;
    auto updates = pending_update(fake.package(), lines);
    testing::FakeApp app;
    ask_to_restart(app, updates, "0.18.0");
    ASSERT_EQ(app.shown().size(), 1u);
    app.shown()[0].answered(true);
    // The answer can return before the install is done, so the restart is waited for. The script
    // runs as a process of its own and may finish later still, which is why ran() waits
    // separately.
    ASSERT_TRUE(app.wait_until([&] { return app.restarts == 1; }));
    EXPECT_EQ(fake.ran(), "--automation\ntwo words\n");
    EXPECT_EQ(testing::read_whole(fake.image), fake.package());
    struct stat after {};
    ASSERT_EQ(::stat(fake.image.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    // A different inode shows that a new file took the image's place; writing into the old file
    // would have kept its number.
    EXPECT_NE(after.st_ino, before.st_ino);
    // Apart from the mark left by the script, the image is alone in the folder, so an install may
    // not leave a temporary file beside it.
    EXPECT_EQ(fake.files(), (std::vector<std::string>{"Kavri_Chat.AppImage", "ran"}));
    EXPECT_FALSE(updates->pending);
    EXPECT_TRUE(lines.empty());
}

// Whichever thread takes `pending` first does the install, and the other finds nothing and returns
// without a restart or a dialog. Taking it must be one step under the lock, or both threads would
// install.
TEST(Install, TwoRestartsInstallOnce) {
    FakeImage fake;
    std::vector<std::string> lines;
    auto updates = pending_update(fake.package(), lines);
    testing::FakeApp app;
    std::thread a([&] { install_and_restart(app, *updates); });
    std::thread b([&] { install_and_restart(app, *updates); });
    a.join();
    b.join();
    EXPECT_EQ(app.restarts, 1);
    EXPECT_TRUE(app.shown().empty());
    EXPECT_EQ(testing::read_whole(fake.image), fake.package());
    EXPECT_EQ(fake.ran(), "--automation\ntwo words\n");
}

// Each case breaks one condition: the path has to be absolute, exist as a regular file and belong
// to an AppImage whose APPDIR holds this program. A refusal puts the same text in the log and in a
// dialog, uses up the pending update, does not restart and leaves the folder as it was.
TEST(Install, RefusedWhereTheImageIsNotThisProgramsOwn) {
    struct Case {
        const char* what;
        std::function<void(FakeImage&)> arrange;
        std::string text;  // "{}" stands for the image's path
    };
    const Case cases[] = {
        {"a relative path", [](FakeImage& f) { f.env.set("APPIMAGE", "Kavri_Chat.AppImage"); },
         "APPIMAGE is not an absolute path: Kavri_Chat.AppImage"},
        {"an empty path", [](FakeImage& f) { f.env.set("APPIMAGE", ""); }, "APPIMAGE is not an absolute path: "},
        {"a folder", [](FakeImage& f) { f.env.set("APPIMAGE", f.folder.path.c_str()); }, "{} is not a regular file"},
        {"a link",
         [](FakeImage& f) {
             // The link leads to a perfectly good image, so the refusal shows that the type of the
             // path itself is tested and not that of its target.
             fs::create_symlink(f.image, f.folder.path / "link");
             f.env.set("APPIMAGE", (f.folder.path / "link").c_str());
         },
         "{} is not a regular file"},
        {"a missing file", [](FakeImage& f) { fs::remove(f.image); }, "{}: No such file or directory"},
        {"a program outside APPDIR", [](FakeImage& f) { f.env.set("APPDIR", f.folder.path.c_str()); },
         "this program does not run from the AppImage {}"},
        {"no APPDIR", [](FakeImage& f) { f.env.set("APPDIR", nullptr); },
         "this program does not run from the AppImage {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeImage fake;
        c.arrange(fake);
        std::string text = c.text;
        // APPIMAGE is read after the case has been arranged, so "{}" becomes the path that case
        // has set: for the link, the link's path and not the image's.
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::getenv("APPIMAGE"));
        // Listed after arranging, which may itself add or remove a file. What must not change
        // anything is the install.
        const auto files = fake.files();
        std::vector<std::string> lines;
        auto updates = pending_update("new", lines);
        testing::FakeApp app;
        install_and_restart(app, *updates);
        EXPECT_EQ(lines, std::vector<std::string>{"[updates] install failed: " + text});
        const auto shown = app.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Update failed");
        EXPECT_EQ(shown[0].kind, MessageDialog::Kind::warning);
        EXPECT_EQ(shown[0].message, "The update couldn't be installed.\n\n" + text);
        EXPECT_FALSE(updates->pending);
        EXPECT_EQ(app.restarts, 0);
        EXPECT_EQ(fake.files(), files);
    }
}

}  // namespace
}  // namespace kavri
