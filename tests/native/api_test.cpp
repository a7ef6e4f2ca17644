// The API proxy, discovery, uploads and downloads against loopback servers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "accounts/accounts.h"
#include "bridge/bridge.h"
#include "server/server.h"
#include "support/loopback_server.h"
#include "support/run_call.h"
#include "support/temp_folder.h"
#include "updates/updates.h"

using kavri::testing::LoopbackServer;
using nlohmann::json;
using Response = LoopbackServer::Response;

namespace kavri {
namespace {

// Runs the chat commands against servers on the loopback interface and checks both ends: the reply
// the page would get and the requests the server recorded. Each test sets up its servers' answers,
// makes a context whose base is a server's address, and sends calls through the fixture's helpers,
// which all end in `run`. Counts of requests or connections show what was not sent, such as a
// refused call or a second retry. The time limits are shared by the process, so the fixture puts
// the defaults back around each test. This agent text is what API and discovery requests are
// expected to carry.
constexpr const char* agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";

class Api : public ::testing::Test {
protected:
    // The limits outlive a test, so they are reset on both sides: a test that shortens a timeout
    // cannot affect the next one, even when it stops at a failed assertion.
    void SetUp() override { set_server_limits(ServerLimits{}); }
    void TearDown() override { set_server_limits(ServerLimits{}); }

    // Signed in by default with the token "tok-1", which the header checks look for; pass
    // `std::nullopt` for a signed-out context.
    static Context context(const std::string& base, std::optional<Session> s = Session{"tok-1", "dev-1", 7}) {
        return Context{std::make_shared<Chat>(base, "/nonexistent", std::move(s)), nullptr};
    }

    static Result<Reply> run(Context& ctx, Call call) { return testing::run_call(ctx, std::move(call)); }

    static json api(Context& ctx, const std::string& method, const std::string& path, json body = nullptr) {
        Call c;
        c.name = "api";
        c.args = json{{"method", method}, {"path", path}, {"body", body}};
        auto r = run(ctx, std::move(c));
        // A failed call is folded into an object with the one key `failure`, so a single
        // comparison covers both outcomes.
        if (!r) return json{{"failure", r.error()}};
        // The conversion to `json` sorts the keys, so comparisons made through this helper do not
        // see the order of members.
        return json(std::get<JsonReply>(*r).value);
    }

    static Result<Reply> raw(Context& ctx, const std::string& name, std::string bytes,
                             std::map<std::string, std::string> headers) {
        Call c;
        c.name = name;
        // The payload travels as raw bytes and `args` is left alone, which is how upload calls
        // differ from the JSON ones.
        c.raw = std::move(bytes);
        c.headers = std::move(headers);
        return run(ctx, std::move(c));
    }

    static Result<Reply> download(Context& ctx, const std::string& id) {
        Call c;
        c.name = "download";
        c.args = json{{"id", id}};
        return run(ctx, std::move(c));
    }
};

// Status 0 marks an answer made up by the program itself: no HTTP status came from a server.
const json offline = {
    {"status", 0},
    {"body",
     {{"error", {{"code", "offline"}, {"message", "Kavri Chat cannot reach its server. Check your connection."}}}}}};
// Has the same shape as a server's own 401, though the tests below expect it without a connection
// being made.
const json unauthorized = {
    {"status", 401}, {"body", {{"error", {{"code", "unauthorized"}, {"message", "Sign in to Kavri Chat again."}}}}}};

TEST_F(Api, ExactRequestBytes) {
    LoopbackServer server([](const auto&) { return Response::json(200, R"({"ok":true})"); });
    auto ctx = context(server.url());
    EXPECT_EQ(api(ctx, "GET", "bootstrap"), (json{{"status", 200}, {"body", {{"ok", true}}}}));
    EXPECT_EQ(api(ctx, "POST", "channels/12/messages", json{{"b", 1}, {"a", {{"d", {1, 2}}, {"c", "x y"}}}}),
              (json{{"status", 200}, {"body", {{"ok", true}}}}));
    EXPECT_EQ(api(ctx, "POST", "channels/12/read"), (json{{"status", 200}, {"body", {{"ok", true}}}}));
    // The "." segment is accepted and resolved before sending; the recorded target further down
    // has no trace of it.
    EXPECT_EQ(api(ctx, "DELETE", "channels/./12/members/3"), (json{{"status", 200}, {"body", {{"ok", true}}}}));

    auto requests = server.requests();
    // Fatal on purpose: the indexing below needs all four requests.
    ASSERT_EQ(requests.size(), 4u);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The head is compared as one string, so an added header, another order or a changed line end
    // fails the test.
    EXPECT_EQ(requests[0].head, "GET /api/chat/v1/bootstrap HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + agent +
                                    "\r\nAccept: */*\r\nAuthorization: Bearer tok-1\r\n\r\n");
    // 33 is the length of the compact body checked below; spaces or line breaks in the JSON would
    // change it.
    EXPECT_EQ(requests[1].head, "POST /api/chat/v1/channels/12/messages HTTP/1.1\r\nHost: " + host +
                                    "\r\nUser-Agent: " + agent + "\r\nAccept: */*\r\nAuthorization: Bearer tok-1\r\n" +
                                    "Content-Type: application/json\r\nContent-Length: 33\r\n\r\n");
    // Compact, keys sorted at every level.
    EXPECT_EQ(requests[1].body, R"({"a":{"c":"x y","d":[1,2]},"b":1})");
    // A null body: no content and no content type.
    EXPECT_EQ(requests[2].method, "POST");
    // The POST to "read" was given no body, so the JSON content type must not appear either.
    EXPECT_FALSE(requests[2].has_header("Content-Type"));
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(requests[3].target, "/api/chat/v1/channels/12/members/3");
    EXPECT_EQ(requests[3].method, "DELETE");
}

TEST_F(Api, RefusedMethodsAndPathsSendNothing) {
    LoopbackServer server([](const auto&) { return Response::json(200, "{}"); });
    auto ctx = context(server.url());
    // Method names are matched by case and against a fixed choice. The paths cover an empty one, a
    // leading slash, a parent step, an empty segment, a space, percent-encoded dots, a fragment
    // and a character outside ASCII.
    const std::pair<const char*, const char*> refused[] = {
        {"get", "bootstrap"}, {"HEAD", "bootstrap"}, {"OPTIONS", "bootstrap"}, {"Post", "bootstrap"},
        {"GET", ""},          {"GET", "/bootstrap"}, {"GET", "../server"},     {"GET", "a//b"},
        {"GET", "a b"},       {"GET", "%2e%2e/x"},   {"GET", "a#b"},           {"GET", "caf\xC3\xA9"},
    };
    for (const auto& [method, path] : refused) {
        EXPECT_EQ(api(ctx, method, path), (json{{"failure", "That request is not allowed."}})) << method << " " << path;
    }
    // Counts connections and not requests, which shows that the refusal comes before the server is
    // even dialled.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(Api, SignedOutSendsNothing) {
    LoopbackServer server([](const auto&) { return Response::json(200, "{}"); });
    auto ctx = context(server.url(), std::nullopt);
    EXPECT_EQ(api(ctx, "GET", "bootstrap"), unauthorized);
    // On the wire the status comes first.
    Call wire;
    // Built by hand because `api` sorts the keys and would hide the order that this part checks.
    wire.name = "api";
    wire.args = json{{"method", "GET"}, {"path", "bootstrap"}, {"body", nullptr}};
    auto answered = run(ctx, std::move(wire));
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(std::get<JsonReply>(*answered).value.dump(),
              R"({"status":401,"body":{"error":{"code":"unauthorized","message":"Sign in to Kavri Chat again."}}})");
    auto up = raw(ctx, "upload", "abc", {{"x-channel", "12"}});
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(json(std::get<JsonReply>(*up).value), unauthorized);
    // Thirty-six hexadecimal characters pass as a file id, so the failure comes from the absent
    // session and not from the id.
    auto down = download(ctx, std::string(36, 'a'));
    ASSERT_FALSE(down.ok());
    // A download has no JSON envelope for errors; being signed out arrives as a failure with this
    // fixed word.
    EXPECT_EQ(down.error(), "signed-out");
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(Api, Unreachable) {
    std::string base;
    {
        LoopbackServer gone([](const auto&) { return Response::json(200, "{}"); });
        // Only the address survives the block. The server is destroyed at its end, so the calls
        // below go to a port that this test no longer serves.
        base = gone.url();
    }
    auto ctx = context(base);
    EXPECT_EQ(api(ctx, "GET", "bootstrap"), offline);
    auto down = download(ctx, std::string(36, 'a'));
    ASSERT_FALSE(down.ok());
    // The text inside the `offline` object, given here as a plain failure.
    EXPECT_EQ(down.error(), "Kavri Chat cannot reach its server. Check your connection.");
    // A connection closed without an answer is no answer either.
    LoopbackServer rude([](const auto&) { return Response::close(); });
    auto ctx2 = context(rude.url());
    EXPECT_EQ(api(ctx2, "GET", "bootstrap"), offline);
}

TEST_F(Api, AnswersPassedOn) {
    LoopbackServer server([](const LoopbackServer::Request& r) {
        if (r.target.ends_with("/empty")) return Response{204, {}, ""};
        if (r.target.ends_with("/html")) return Response{200, {{"Content-Type", "text/html"}}, "<html></html>"};
        // The redirect carries a JSON body of its own, so the test can tell a 302 passed on from
        // one that was followed.
        if (r.target.ends_with("/moved")) return Response{302, {{"Location", "/api/chat/v1/bootstrap"}}, R"({"to":1})"};
        if (r.target.ends_with("/missing"))
            return Response::json(404, R"({"error":{"code":"not_found","message":"Gone."}})");
        // White space around the JSON must not stop it from being read.
        return Response::json(200, " [1, 2] \n");
    });
    auto ctx = context(server.url());
    EXPECT_EQ(api(ctx, "GET", "empty"), (json{{"status", 204}, {"body", nullptr}}));
    // A success that is not JSON keeps its status and gets a null body; it does not become a
    // failure.
    EXPECT_EQ(api(ctx, "GET", "html"), (json{{"status", 200}, {"body", nullptr}}));
    EXPECT_EQ(api(ctx, "GET", "moved"), (json{{"status", 302}, {"body", {{"to", 1}}}}));
    EXPECT_EQ(api(ctx, "GET", "missing"),
              (json{{"status", 404}, {"body", {{"error", {{"code", "not_found"}, {"message", "Gone."}}}}}}));
    EXPECT_EQ(api(ctx, "GET", "list"), (json{{"status", 200}, {"body", {1, 2}}}));
    // One request per call. Following the redirect to `bootstrap` would have made a sixth.
    EXPECT_EQ(server.request_count(), 5u);  // the redirect was not followed
}

// The configured base A answers discovery with `moved_to`; the API answers
// per `api_answer`.
struct Moved {
    // The place the API moved to. Its answer names itself, so a reply shows which of the two
    // servers gave it.
    LoopbackServer b{[](const auto&) { return Response::json(200, R"({"at":"b"})"); }};
    // Read anew at each request, so a test can fill it in after construction. It is declared
    // before `a`, whose handler uses it, and therefore outlives that server.
    std::string discovery_answer;
    // The handler captures `this`, so the struct must stay where it was built.
    LoopbackServer a{[this](const LoopbackServer::Request& r) {
        if (r.target == "/api/chat/v1/server") return Response::json(200, discovery_answer);
        // Everything but the discovery path gets a 421, the status that sends the client to
        // discovery.
        return Response::json(421, R"({"error":{"code":"misdirected","message":"Moved."}})");
    }};
};

TEST_F(Api, MisdirectedFollowsDiscoveryOnce) {
    Moved m;
    // The path and query are there to be ignored: the API base must end up as the plain address of
    // `b`.
    m.discovery_answer = json{{"origin", m.b.origin() + "/ignored/path?q=1"}}.dump();
    auto ctx = context(m.a.url());
    EXPECT_EQ(api(ctx, "POST", "channels/1/messages", json{{"x", 1}}),
              (json{{"status", 200}, {"body", {{"at", "b"}}}}));
    auto on_a = m.a.requests();
    // The order matters: the API call first, then the discovery that its 421 set off.
    ASSERT_EQ(on_a.size(), 2u);
    EXPECT_EQ(on_a[0].target, "/api/chat/v1/channels/1/messages");
    EXPECT_EQ(on_a[1].target, "/api/chat/v1/server");
    // Discovery goes out without the token, while the repeated call on `b` has to carry it.
    EXPECT_FALSE(on_a[1].has_header("Authorization"));
    EXPECT_EQ(on_a[1].header("User-Agent"), agent);
    auto on_b = m.b.requests();
    ASSERT_EQ(on_b.size(), 1u);
    // The repeat must bring the same body again, not an empty POST.
    EXPECT_EQ(on_b[0].body, R"({"x":1})");
    EXPECT_EQ(on_b[0].header("Authorization"), "Bearer tok-1");
    // Only the API base moves. The configured `base` stays on `a`, where discovery was asked.
    EXPECT_EQ(ctx.chat->api_base(), m.b.url());
    EXPECT_EQ(ctx.chat->base, m.a.url());
}

TEST_F(Api, SecondMisdirectedIsPassedOn) {
    Moved m;
    // Now both servers answer 421, so nothing but the client's own bound ends the exchange.
    m.b.set_handler([](const auto&) { return Response::json(421, R"({"again":true})"); });
    m.discovery_answer = json{{"origin", m.b.origin()}}.dump();
    auto ctx = context(m.a.url());
    EXPECT_EQ(api(ctx, "GET", "bootstrap"), (json{{"status", 421}, {"body", {{"again", true}}}}));
    // b's 421 leads to a discovery on a, which names b again: no third try.
    EXPECT_EQ(m.b.request_count(), 1u);
    // The API call that `a` turned away and the discovery that named `b`.
    EXPECT_EQ(m.a.request_count(), 2u);
}

TEST_F(Api, MisdirectedWithoutAMoveIsPassedOn) {
    // A null origin, a body that is not JSON, and an address whose scheme is not one for HTTP
    // requests. None of them gives a place to go to.
    const char* answers[] = {R"({"origin":null})", "not json", R"({"origin":"wss://x.test"})"};
    for (const char* answer : answers) {
        Moved m;
        m.discovery_answer = answer;
        auto ctx = context(m.a.url());
        EXPECT_EQ(api(ctx, "GET", "bootstrap")["status"], 421) << answer;
        // The call and one discovery. A third request would mean that the call was repeated
        // without a new address.
        EXPECT_EQ(m.a.request_count(), 2u) << answer;
        EXPECT_EQ(m.b.request_count(), 0u) << answer;
    }
    // Discovery naming the API origin in use changes nothing.
    Moved same;
    // Repeating the call against the same origin would only earn another 421, so the first one is
    // passed on.
    same.discovery_answer = json{{"origin", same.a.origin()}}.dump();
    auto ctx = context(same.a.url());
    EXPECT_EQ(api(ctx, "GET", "bootstrap")["status"], 421);
    EXPECT_EQ(same.a.request_count(), 2u);
}

TEST_F(Api, DiscoveryFailuresChangeNothing) {
    // Offered by most of the bad answers below. If `config` ever reported it as its `api`, an
    // answer that should be ignored was believed.
    const std::string other = "http://127.0.0.2:9/";
    std::vector<std::pair<const char*, Response>> cases;
    cases.push_back({"stall", Response::stall()});
    cases.push_back({"404", Response::json(404, json{{"origin", other}}.dump())});
    cases.push_back({"500", Response::json(500, json{{"origin", other}}.dump())});
    // Here the other address is in the redirect's target, not in a body.
    cases.push_back({"redirect", Response{302, {{"Location", other + "api/chat/v1/server"}}, ""}});
    cases.push_back({"closed", Response::close()});
    // The padding alone is 10,485,760 bytes, so the JSON around it pushes the body over the limit.
    std::string big = json{{"origin", other}, {"pad", std::string(10'485'760, 'x')}}.dump();
    cases.push_back({"over 10 MiB", Response::json(200, big)});
    for (auto& [name, answer] : cases) {
        // Only the stalled answer waits for the time limit; shortened here.
        ServerLimits limits;
        // 300 ms keeps the stalled case short; the other cases keep the default, so a slow machine
        // does not fail them for the wrong reason.
        if (answer.mode == Response::Mode::stall) limits.discovery_total_ms = 300;
        set_server_limits(limits);
        LoopbackServer server([&answer](const auto&) { return answer; });
        auto ctx = context(server.url());
        Call c;
        // `config` is used because it asks discovery first and then reports the API base in use,
        // which shows whether the answer was taken.
        c.name = "config";
        c.args = json::object();
        auto r = run(ctx, std::move(c));
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(std::get<JsonReply>(*r).value["api"], server.url()) << name;
        // One discovery per call: a failure is not tried again and the redirect is not followed.
        EXPECT_EQ(server.request_count(), 1u) << name;
        server.stop();
    }
    // Just under the size limit a discovery still counts. What is checked
    // here is the size rule, so a busy machine gets all the time it needs.
    ServerLimits roomy;
    roomy.discovery_total_ms = 300'000;
    set_server_limits(roomy);
    // Measures the JSON around an empty padding, 41 bytes here, so that the padding can be cut to
    // 10,485,719 and the body lands exactly on the limit.
    const std::size_t frame = json{{"origin", other}, {"pad", ""}}.dump().size();
    std::string fits = json{{"origin", other}, {"pad", std::string(10'485'760 - frame, 'x')}}.dump();
    // Guards the arithmetic: a body of another size would no longer test the edge.
    ASSERT_EQ(fits.size(), 10'485'760u);
    LoopbackServer server([&fits](const auto&) { return Response::json(200, fits); });
    auto ctx = context(server.url());
    // True means that the answer was accepted; the next line checks that it also became the API
    // base.
    EXPECT_TRUE(discover(*ctx.chat));
    EXPECT_EQ(ctx.chat->api_base(), other);
}

TEST_F(Api, ConfigAnswer) {
    LoopbackServer b([](const auto&) { return Response::json(200, "{}"); });
    // Whatever `a` is asked, it answers with the origin of `b`, so `api` and `base` must differ in
    // the reply.
    LoopbackServer a([&b](const auto&) { return Response::json(200, json{{"origin", b.origin()}}.dump()); });
    // Update checks need an AppImage (an empty APPIMAGE counts) and a build with an update key.
    struct Case {
        // A null pointer leaves the variable unset, which differs from an empty value: empty still
        // counts as an AppImage.
        const char* appimage;
        const char* key;
        bool updates;
    };
    // Has the length of a real key's text but is no key. `config` reports only whether updates are
    // possible, so it is never used to verify anything.
    const std::string key(152, 'A');
    // Two cases with the feature on, then one without the variable and one without a key: each
    // condition alone is enough to turn it off.
    for (const Case& c : {Case{"", key.c_str(), true}, Case{"/tmp/Kavri.AppImage", key.c_str(), true},
                          Case{nullptr, key.c_str(), false}, Case{"", "", false}}) {
        auto ctx = context(a.url(), std::nullopt);
        updates::Settings settings;
        settings.public_key = c.key;
        ctx.updates = std::make_shared<updates::Updates>(settings);
        // Set just around the call and removed before the assertions, so a failed one cannot leave
        // the variable behind for other tests.
        if (c.appimage) ::setenv("APPIMAGE", c.appimage, 1);
        Call call;
        call.name = "config";
        call.args = json::object();
        auto r = run(ctx, std::move(call));
        ::unsetenv("APPIMAGE");
        ASSERT_TRUE(r.ok());
        const json answer = std::get<JsonReply>(*r).value;
        // Compares the whole object, so a member added to the answer fails here until it is
        // listed. There is no session, yet discovery has been asked: `api` names `b`.
        EXPECT_EQ(answer, (json{{"api", b.url()},
                                {"base", a.url()},
                                {"device_kind", "computer"},
                                {"environment", "Local"},
                                {"origin", a.origin()},
                                {"platform", "linux"},
                                {"signed_in", false},
                                {"updates", c.updates},
                                {"version", "0.17.0-build.23"}}));
    }
}

TEST_F(Api, OversizedAnswerIsAFailure) {
    // 40 MiB, that is 40 × 1,048,576 bytes. One body is exactly this long and the other a single
    // byte longer.
    const std::size_t limit = 41'943'040;
    std::string exact(limit, 'z');
    std::string over(limit + 1, 'z');
    LoopbackServer server([&](const LoopbackServer::Request& r) {
        // The body is picked by the id in the address: the id made of f's gets the one that fits,
        // anything else the one that does not.
        const bool big = r.target.find("ffffffff") == std::string::npos;
        return Response{200, {}, big ? over : exact};
    });
    auto ctx = context(server.url());
    auto whole = download(ctx, "ffffffff-ffff-ffff-ffff-ffffffffffff");
    ASSERT_TRUE(whole.ok()) << whole.error();
    // The limit itself is still allowed.
    EXPECT_EQ(std::get<BytesReply>(*whole).bytes.size(), limit);
    auto cut = download(ctx, "00000000-0000-0000-0000-000000000000");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "The server's answer is too large.");
    // The same bound holds for API calls, but there it comes as status 0 with a code of its own,
    // so it can be told from being offline.
    EXPECT_EQ(api(ctx, "GET", "big"),
              (json{{"status", 0},
                    {"body", {{"error", {{"code", "too_large"}, {"message", "The server's answer is too large."}}}}}}));
}

TEST_F(Api, StalledAnswerTimesOut) {
    ServerLimits limits;
    // One second without data is enough here; the default would make the test wait much longer.
    limits.stall_seconds = 1;
    set_server_limits(limits);
    LoopbackServer server([](const auto&) { return Response::stall(); });
    auto ctx = context(server.url());
    // A stalled server looks the same to the page as one that cannot be reached.
    EXPECT_EQ(api(ctx, "GET", "bootstrap"), offline);
}

TEST_F(Api, NestingDeeperThanTheBoundIsNoJson) {
    // `nested(3)` is "[[[]]]". The text is twice as long as it is deep, which explains the 1024
    // characters expected for 512 levels.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    LoopbackServer server([&](const LoopbackServer::Request& r) {
        const auto at = r.target.rfind('/');
        // The last path segment is the depth to answer with, so one handler serves all three
        // cases.
        return Response::json(200, nested(std::stoul(r.target.substr(at + 1))));
    });
    auto ctx = context(server.url());
    // 512 levels still read; one more, or 200,000, is a body that is not JSON.
    EXPECT_EQ(api(ctx, "GET", "512")["body"].dump().size(), 1024u);
    // The status is kept and only the body is lost, as with any other body that is not JSON.
    EXPECT_EQ(api(ctx, "GET", "513"), (json{{"status", 200}, {"body", nullptr}}));
    EXPECT_EQ(api(ctx, "GET", "200000"), (json{{"status", 200}, {"body", nullptr}}));
    // Upload answers go through the same bound, and their own status 201 has to survive it.
    server.set_handler([&](const auto&) { return Response::json(201, nested(200'000)); });
    auto up = raw(ctx, "upload", "x", {{"x-channel", "12"}});
    ASSERT_TRUE(up.ok()) << up.error();
    EXPECT_EQ(json(std::get<JsonReply>(*up).value), (json{{"status", 201}, {"body", nullptr}}));
}

TEST_F(Api, StoredTokenThatCouldInjectHeadersIsNeverSent) {
    LoopbackServer server([](const auto&) { return Response::json(200, "{}"); });
    testing::TempFolder dir("kavri-api-token");
    // A line break with a header behind it, a lone newline, a NUL and a DEL. The explicit length 5
    // keeps the NUL and the "x" after it, which a plain C string would cut off.
    const std::string tokens[] = {"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0x", 5), "tok\x7f"};
    for (const auto& token : tokens) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before `load_session` reads it.
        std::ofstream(dir.path / "sessions.json")
            << json{{server.origin(), {{"token", token}, {"device", "d"}, {"user", 7}}}}.dump();
        auto stored = load_session(dir.path, server.origin());
        // The session itself loads; the token is turned down when a call is about to use it, and
        // the caller is treated as signed out.
        ASSERT_TRUE(stored.has_value());
        auto ctx = context(server.url(), stored);
        EXPECT_EQ(api(ctx, "GET", "bootstrap"), unauthorized) << token;
        auto up = raw(ctx, "upload", "abc", {{"x-channel", "12"}});
        ASSERT_TRUE(up.ok()) << token;
        EXPECT_EQ(json(std::get<JsonReply>(*up).value), unauthorized) << token;
        auto down = download(ctx, std::string(36, 'a'));
        ASSERT_FALSE(down.ok()) << token;
        EXPECT_EQ(down.error(), "signed-out") << token;
    }
    // Checked after all the tokens and all three kinds of call, so a single connection anywhere
    // fails the test.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(Api, UploadAndDownloadRoundTrip) {
    std::string stored;
    std::mutex held;
    LoopbackServer server([&](const LoopbackServer::Request& r) {
        // Keeps the handler's writes and reads of `stored` apart, should two requests overlap.
        std::lock_guard<std::mutex> guard(held);
        if (r.method == "POST") {
            stored = r.body;
            return Response::json(201, R"({"id":"0123abcd-0000-4000-8000-00000000ABCD"})");
        }
        // Matched with its mixed case as issued: a client that changed the id's case would get the
        // 404.
        if (r.target == "/api/chat/v1/attachments/0123abcd-0000-4000-8000-00000000ABCD")
            return Response{200, {}, stored};
        return Response::json(404, "{}");
    });
    auto ctx = context(server.url());
    std::string file(25 * 1000 * 1000, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Takes the low eight bits, so zero bytes and line ends occur and the transfer must be exact
    // for binary data.
    for (auto& ch : file) ch = static_cast<char>(random());

    // The "+" must not reach the address: the target checked below has plain 12.
    auto up = raw(ctx, "upload", file, {{"x-channel", "+12"}});
    ASSERT_TRUE(up.ok()) << up.error();
    EXPECT_EQ(json(std::get<JsonReply>(*up).value),
              (json{{"status", 201}, {"body", {{"id", "0123abcd-0000-4000-8000-00000000ABCD"}}}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/chat/v1/channels/12/attachments");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("Content-Length"), "25000000");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    // `EXPECT_TRUE` on the comparison, since `EXPECT_EQ` would print both 25 MB texts on a
    // mismatch.
    EXPECT_TRUE(requests[0].body == file);

    auto down = download(ctx, "0123abcd-0000-4000-8000-00000000ABCD");
    ASSERT_TRUE(down.ok()) << down.error();
    EXPECT_TRUE(std::get<BytesReply>(*down).bytes == file);
}

TEST_F(Api, UploadArguments) {
    LoopbackServer server([](const auto&) { return Response::json(200, "{}"); });
    auto ctx = context(server.url());
    // The value is read as a signed 64-bit number and written out again, so "+12" loses its sign,
    // "007" becomes 7, and the largest value comes through unchanged.
    const std::pair<const char*, const char*> good[] = {
        {"12", "/api/chat/v1/channels/12/attachments"},
        {"+12", "/api/chat/v1/channels/12/attachments"},
        {"-5", "/api/chat/v1/channels/-5/attachments"},
        {"007", "/api/chat/v1/channels/7/attachments"},
        {"9223372036854775807", "/api/chat/v1/channels/9223372036854775807/attachments"},
    };
    for (const auto& [value, target] : good) {
        auto r = raw(ctx, "upload", "x", {{"x-channel", value}});
        ASSERT_TRUE(r.ok()) << value;
        EXPECT_EQ(server.requests().back().target, target) << value;
    }
    // Includes 9223372036854775808, one above the largest signed 64-bit value, and a leading
    // space, which is not trimmed.
    const char* bad[] = {"12a", "", "+", "1 2", "9223372036854775808", "0x10", " 12"};
    for (const char* value : bad) {
        auto r = raw(ctx, "upload", "x", {{"x-channel", value}});
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_EQ(r.error(), "Missing the conversation.") << value;
    }
    auto none = raw(ctx, "upload", "x", {});
    EXPECT_EQ(none.error(), "Missing the conversation.");
    // A call with the channel but with JSON arguments in place of raw bytes, so the second check
    // is the one that refuses it.
    Call c;
    c.name = "upload";
    c.args = json::object();
    c.headers = {{"x-channel", "12"}};
    EXPECT_EQ(run(ctx, c).error(), "Expected the encrypted file.");
    // Only the good values reached the server; every refusal came before a request was sent.
    EXPECT_EQ(server.request_count(), std::size(good));
}

TEST_F(Api, DownloadIdsAndStatuses) {
    LoopbackServer server([](const LoopbackServer::Request& r) {
        // The id's last character picks the status, so the test can choose an answer through an id
        // that is itself valid.
        if (r.target.ends_with("4")) return Response{404, {}, "{}"};
        if (r.target.ends_with("5")) return Response{204, {}, ""};
        if (r.target.ends_with("6")) return Response{206, {}, "part"};
        return Response{200, {}, "bytes"};
    });
    auto ctx = context(server.url());
    // Upper and lower case are both accepted, and the final 9 selects the plain 200 answer.
    const std::string ok_id = "ABCDEF01-2345-6789-abcd-ef0123456789";
    ASSERT_EQ(ok_id.size(), 36u);
    auto got = download(ctx, ok_id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<BytesReply>(*got).bytes, "bytes");
    // Success alone is not enough: 204 has no file and 206 only a part of one, so they fail just
    // like the 404.
    for (const char* status_digit : {"4", "5", "6"}) {
        auto r = download(ctx, std::string(35, 'a') + status_digit);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "That file is no longer available.");
    }
    // One character too few, one too many, a letter beyond f, a slash, and a climb towards another
    // address of the server.
    const std::string bad[] = {std::string(35, 'a'), std::string(37, 'a'), std::string(35, 'a') + "g",
                               std::string(35, 'a') + "/", "../../../../../../../../../../server0"};
    const std::size_t before = server.request_count();
    for (const auto& id : bad) EXPECT_EQ(download(ctx, id).error(), "Unknown file.") << id;
    // Compared with the count taken before the loop, as the earlier downloads did reach the
    // server.
    EXPECT_EQ(server.request_count(), before);
}

}  // namespace
}  // namespace kavri
