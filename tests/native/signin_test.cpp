// The sign-in window (argument checks, the sign-in address, capturing the
// completion address, one result or one cancellation per window), the code
// exchange and sign-out against loopback servers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/accounts.h"
#include "fake_app.h"
#include "server/server.h"
#include "support/loopback_server.h"
#include "support/run_call.h"
#include "support/temp_folder.h"

using kavri::testing::FakeApp;
using kavri::testing::LoopbackServer;
using kavri::testing::run_call;
using nlohmann::json;
using Response = LoopbackServer::Response;

namespace kavri {
namespace {

// Each of these has an accepted length: the challenge is exactly 43 characters, the state has the
// minimum of 16, and the vault key is exactly 122. The checks below go one step either side of
// them, so changing a length here makes the plain cases fail too.
const std::string challenge(43, 'C');
const std::string state16 = "s123456789abcdef";
const std::string vault_pk(122, 'V');
// The tests compare these two sentences in full, so a change of wording or punctuation in the code
// under test shows up here.
constexpr const char* malformed = "That sign-in request is malformed.";
constexpr const char* unfinished = "Sign-in did not finish. Try again.";

// Fills in all four keys that link_start requires, so a caller varies only the values. A test that
// needs a missing or null key has to edit the returned args afterwards.
Call link_call(std::string c, std::string s, std::string v, std::string p) {
    Call call;
    call.name = "link_start";
    call.args = json{{"challenge", c}, {"state", s}, {"vaultPk", v}, {"prompt", p}};
    return call;
}

// The default folder is for tests that do not store a session; tests that do must pass a real one.
// Leaving out the session means nobody is signed in.
std::shared_ptr<Chat> make_chat(const std::string& base, std::filesystem::path dir = "/nonexistent",
                                std::optional<Session> session = std::nullopt) {
    return std::make_shared<Chat>(base, std::move(dir), std::move(session));
}

// ------------------------------------------------------------- link_start

TEST(LinkStart, ArgumentChecksAtTheirLimits) {
    struct Case {
        std::string challenge, state, vault;
        bool ok;
    };
    // The accepted shapes are 43 characters for the challenge, 16 to 128 for the state, and either
    // nothing or 122 for the vault key, with letters, digits, "-" and "_" allowed. Cases with a
    // bad character keep a valid length, so the character check alone must refuse them. For
    // example, 41 letters plus the two bytes of é make 43 bytes and pass a byte count.
    const std::vector<Case> cases = {
        {challenge, state16, "", true},
        {challenge, std::string(128, 's'), vault_pk, true},
        {"-_" + std::string(41, '9'), "aZ09-_aZ09-_aZ09", "", true},
        {std::string(42, 'C'), state16, "", false},
        {std::string(44, 'C'), state16, "", false},
        {std::string(42, 'C') + "+", state16, "", false},
        {std::string(42, 'C') + "/", state16, "", false},
        {std::string(42, 'C') + "=", state16, "", false},
        {std::string(41, 'C') + "\xC3\xA9", state16, "", false},  // é: a letter, not ASCII
        {std::string(42, 'C') + " ", state16, "", false},
        {challenge, std::string(15, 's'), "", false},
        {challenge, std::string(129, 's'), "", false},
        {challenge, std::string(15, 's') + ".", "", false},
        {challenge, state16, std::string(121, 'V'), false},
        {challenge, state16, std::string(123, 'V'), false},
        {challenge, state16, std::string(121, 'V') + "=", false},
    };
    for (const auto& c : cases) {
        // A new app and chat for each case start the counter at 0 and the window list empty, which
        // the exact counts below depend on.
        FakeApp app;
        Context ctx{make_chat("https://chat.example/"), &app};
        auto r = run_call(ctx, link_call(c.challenge, c.state, c.vault, ""));
        SCOPED_TRACE(c.challenge + " | " + c.state + " | " + c.vault);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(std::holds_alternative<NullReply>(*r));
            EXPECT_EQ(ctx.chat->link_counter.load(), 1u);
            EXPECT_EQ(app.windows.size(), 1u);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), malformed);
            // A refusal has to come before the counter is raised. Raising it first would make a
            // sign-in window that is already open count as superseded, and its result would be
            // dropped.
            EXPECT_EQ(ctx.chat->link_counter.load(), 0u);
            EXPECT_TRUE(app.windows.empty());
            EXPECT_TRUE(app.actions.empty());
        }
    }
}

TEST(LinkStart, MissingOrMistypedArgumentIsRefusedByTheBridgeRules) {
    FakeApp app;
    Context ctx{make_chat("https://chat.example/"), &app};
    Call call = link_call(challenge, state16, "", "");
    // An absent key is not the same as an empty string: an empty prompt is accepted, while a
    // missing one is refused with the bridge's own text instead of the malformed sentence.
    call.args->erase("prompt");
    auto r = run_call(ctx, call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "invalid args `prompt` for command `link_start`: command link_start missing required key prompt");
    // The call is built afresh so that null in vaultPk is the one fault left. Null does not stand
    // for "no vault key"; that is the empty string.
    call = link_call(challenge, state16, "", "");
    (*call.args)["vaultPk"] = nullptr;
    EXPECT_FALSE(run_call(ctx, call).ok());
    // Covers both refused calls above, since they share one context.
    EXPECT_EQ(ctx.chat->link_counter.load(), 0u);
}

TEST(LinkStart, SignInAddressPairsInOrder) {
    const std::string c = "Abc-_" + std::string(38, 'x');
    // The device name is form-encoded: spaces become "+", "&" becomes %26 so that it cannot start
    // a new pair, and the curly apostrophe becomes its three UTF-8 bytes, %E2%80%99.
    EXPECT_EQ(link_address("http://127.0.0.1:8787/", c, state16, vault_pk, "login", "Ada’s Laptop & Co"),
              "http://127.0.0.1:8787/account/link/?challenge=" + c + "&state=" + state16 +
                  "&device=Ada%E2%80%99s+Laptop+%26+Co&vault_pk=" + vault_pk + "&prompt=login");
    // An empty vault key or prompt drops its whole pair; no "vault_pk=" with nothing after it is
    // sent.
    EXPECT_EQ(link_address("https://chat.example/", c, state16, "", "", "box"),
              "https://chat.example/account/link/?challenge=" + c + "&state=" + state16 + "&device=box");
    // Only the exact text "login" is passed on as a prompt. Near misses in case or spacing, and
    // other words, are left out of the address without an error.
    for (const char* prompt : {"Login", "LOGIN", " login", "login ", "consent", "none"}) {
        EXPECT_EQ(link_address("https://chat.example/", c, state16, "", prompt, "box"),
                  "https://chat.example/account/link/?challenge=" + c + "&state=" + state16 + "&device=box")
            << prompt;
    }
}

// Where this computer's name comes from, in order, and how it is tidied.
TEST(DeviceName, PrettyNameThenHostNameTidiedAndCut) {
    using Source = std::function<std::optional<std::string>()>;
    // Wraps a fixed value as a source. The value is captured by copy, so a source stays valid
    // after the argument that built it is gone.
    auto answer = [](std::optional<std::string> value) -> Source { return [value] { return value; }; };
    // A source that runs and finds nothing. The last case below uses nullptr instead, an empty
    // std::function that would throw if called, so device_name has to test for it first.
    const Source none = answer(std::nullopt);
    const std::string long_name = std::string(70, 'x');
    // 63 ASCII letters, then a three-byte character that must not be split.
    const std::string long_wide = std::string(63, 'a') + "ééé";
    struct Case {
        const char* what;
        Source hostnamed, machine_info, host_name;
        std::string expected;
    };
    // Sources are tried in the order given, and one whose text is empty after tidying falls
    // through to the next. The limit of 64 counts characters, not bytes: 63 letters and one é are
    // kept although they take 65 bytes. Tidying also follows the cut: 63 letters, a space and
    // "bcd" are cut to 64 characters ending in the space, which is then removed.
    const std::vector<Case> cases = {
        {"hostnamed's pretty name first", answer(" Ada’s Laptop "), answer("PRETTY_HOSTNAME=Other\n"),
         answer("ada-laptop"), "Ada’s Laptop"},
        {"an empty pretty name from hostnamed is passed over", answer(""), answer("PRETTY_HOSTNAME=\"Work Box\"\n"),
         answer("box"), "Work Box"},
        {"machine-info: double quotes with escapes", none,
         answer("# set by hand\nICON_NAME=computer\nPRETTY_HOSTNAME=\"Ada's \\\"big\\\" box\"\n"), answer("box"),
         "Ada's \"big\" box"},
        {"machine-info: single quotes kept as written", none, answer("PRETTY_HOSTNAME='A \\ B'"), answer("box"),
         "A \\ B"},
        {"machine-info: unquoted, backslash escapes, CRLF", none, answer("PRETTY_HOSTNAME=Lab\\ PC\r\n"), answer("box"),
         "Lab PC"},
        {"machine-info: the last assignment counts", none,
         answer("PRETTY_HOSTNAME=First\n  PRETTY_HOSTNAME = Second \n"), answer("box"), "Second"},
        {"machine-info: empty value, comments and other keys fall to the host name", none,
         answer("#PRETTY_HOSTNAME=Commented\nPRETTY_HOSTNAME=\nPRETTY_HOSTNAMES=Near\n"), answer("ada-box"), "ada-box"},
        {"machine-info: only white space", none, answer("PRETTY_HOSTNAME=\"  \t \""), answer("ada-box"), "ada-box"},
        {"no machine-info", none, none, answer("ada-box"), "ada-box"},
        {"control characters and runs of white space become one space", answer("\tAda\x01\x7f\n\nBox\u2028  2 "), none,
         none, "Ada Box 2"},
        {"invalid UTF-8 is replaced, not passed on", answer("Ada\xff Box"), none, none, "Ada\ufffd Box"},
        {"cut to 64 characters", answer(long_name), none, none, std::string(64, 'x')},
        {"cut on a character boundary", answer(long_wide), none, none, std::string(63, 'a') + "\u00e9"},
        {"a cut never leaves a trailing space", answer(std::string(63, 'a') + " bcd"), none, none,
         std::string(63, 'a')},
        {"localhost is no name", none, none, answer("localhost"), "Linux computer"},
        {"localhost.localdomain is no name", none, none, answer("LocalHost.localdomain"), "Linux computer"},
        {"nothing anywhere", none, none, none, "Linux computer"},
        {"sources that are not there at all", nullptr, nullptr, nullptr, "Linux computer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_name({c.hostnamed, c.machine_info, c.host_name}), c.expected) << c.what;
    }
}

TEST(DeviceName, ThisComputerHasAName) {
    // The real name depends on the machine, so the test checks properties instead of a value: it
    // is not empty, and tidying it again changes nothing, which shows that it was already tidied.
    const std::string name = device_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name, tidy_device_name(name));
}

TEST(LinkStart, WindowIsBuiltAsTheSignInWindow) {
    FakeApp app;
    Context ctx{make_chat("http://127.0.0.1:8787/"), &app};
    ASSERT_TRUE(run_call(ctx, link_call(challenge, state16, vault_pk, "login")).ok());
    ASSERT_EQ(app.windows.size(), 1u);
    const LinkWindow& w = app.windows[0];
    // The number in the label is the value of link_counter after it was raised, so the first
    // window of a new chat is link-1.
    EXPECT_EQ(w.label, "link-1");
    // The expected address calls device_name() as well, because the name differs from one computer
    // to the next.
    EXPECT_EQ(w.url, link_address("http://127.0.0.1:8787/", challenge, state16, vault_pk, "login", device_name()));
    EXPECT_EQ(w.title, "Sign in to Kavri Chat");
    EXPECT_EQ((std::vector<int>{w.width, w.height, w.min_width, w.min_height}), (std::vector<int>{480, 720, 380, 520}));
    EXPECT_EQ(w.user_agent, server_user_agent);
    EXPECT_NE(w.start_script.find("cf-turnstile"), std::string::npos);
    EXPECT_NE(w.start_script.find("DOMContentLoaded"), std::string::npos);
    // The hooks must all be set when the window is opened. Through them the app reports
    // navigation, loading and destruction, and the other tests call them by hand in place of a
    // real window.
    EXPECT_TRUE(w.navigate && w.load_started && w.destroyed);
}

TEST(LinkStart, SecondWindowClosesTheFirstSilently) {
    FakeApp app;
    Context ctx{make_chat("https://chat.example/"), &app};
    ASSERT_TRUE(run_call(ctx, link_call(challenge, state16, "", "")).ok());
    ASSERT_TRUE(run_call(ctx, link_call(challenge, state16, "", "")).ok());
    // The old window is closed before the new one opens. By then the counter already has to be 2,
    // or the destruction of window 1 could be reported as a cancellation of the sign-in that is
    // just starting.
    EXPECT_EQ(app.actions, (std::vector<std::string>{"open link-1", "close link-1", "open link-2"}));
    app.windows[0].destroyed();  // window 1 goes away: superseded, nothing sent
    EXPECT_TRUE(app.taken_events().empty());
    // Window 1 reaching the completion page only closes itself.
    app.actions.clear();
    // False means that the navigation must not go ahead. This holds for a superseded window too,
    // so the page at the completion address is not loaded.
    EXPECT_FALSE(app.windows[0].navigate("https://chat.example/account/link/done/?code=a&state=b"));
    EXPECT_TRUE(app.taken_events().empty());
    EXPECT_EQ(app.actions, (std::vector<std::string>{"close link-1", "focus"}));
    // Window 2 still delivers.
    EXPECT_FALSE(app.windows[1].navigate("https://chat.example/account/link/done/?code=c&state=d#vault=v"));
    // Exactly one event, carrying the values from window 2. The "a" and "b" that window 1 brought
    // must not turn up here or take the place of this result.
    auto events = app.taken_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "link");
    // The json type sorts object keys by name, so the dumped text has a fixed order and can be
    // compared as a string.
    EXPECT_EQ(events[0].payload.dump(), R"({"code":"c","state":"d","vault":"v"})");
}

TEST(LinkStart, WindowThatCannotBeBuiltFailsWithTheToolkitText) {
    FakeApp app;
    app.open_failure = "no display";
    Context ctx{make_chat("https://chat.example/"), &app};
    auto r = run_call(ctx, link_call(challenge, state16, "", ""));
    ASSERT_FALSE(r.ok());
    // The toolkit's text reaches the caller unchanged, with no general sentence around it or in
    // its place.
    EXPECT_EQ(r.error(), "no display");
    EXPECT_EQ(ctx.chat->link_counter.load(), 1u);  // the counter stays raised
}

// ------------------------------------------------------------ capture_link

struct CaptureCase {
    std::string address;
    // This is separate from the payload. True without a payload is an address that is the
    // completion page but lacks a code or state: the window closes, yet no result is sent.
    bool captured;
    std::optional<json> payload;  // the `link` event, when one is sent
};

TEST(CaptureLink, CompletionAddresses) {
    const std::string done = "https://chat.example/account/link/done/";
    // The vault key is present in each result, as an empty string when the address has no vault
    // fragment, so the receiver need not test for it.
    auto sent = [](std::string c, std::string s, std::string v) {
        return std::optional<json>(json{{"code", c}, {"state", s}, {"vault", v}});
    };
    const std::vector<CaptureCase> cases = {
        {done + "?code=a&state=b#vault=v", true, sent("a", "b", "v")},
        {done + "?state=b&code=a", true, sent("a", "b", "")},
        {done + "?code=&state=", true, sent("", "", "")},
        {done + "?code=a", true, std::nullopt},  // closes; the destruction cancels
        {done + "?state=b", true, std::nullopt},
        {done, true, std::nullopt},
        {done + "#?code=a&state=b", true, std::nullopt},
        // origin: scheme and host without case, the default port, user information
        {"HTTPS://Chat.EXAMPLE/account/link/done/?code=a&state=b", true, sent("a", "b", "")},
        {"https://chat.example:443/account/link/done/?code=a&state=b", true, sent("a", "b", "")},
        {"https://user:pw@chat.example/account/link/done/?code=a&state=b", true, sent("a", "b", "")},
        // another origin
        {"http://chat.example/account/link/done/?code=a&state=b", false, std::nullopt},
        {"https://chat.example:8443/account/link/done/?code=a&state=b", false, std::nullopt},
        {"https://chat.example.evil.test/account/link/done/?code=a&state=b", false, std::nullopt},
        {"https://evil.test/account/link/done/?code=a&state=b", false, std::nullopt},
        {"https://chat.example@evil.test/account/link/done/?code=a&state=b", false, std::nullopt},
        {"https://evil.test/?next=https://chat.example/account/link/done/%3Fcode=a%26state=b", false, std::nullopt},
        {"wss://chat.example/account/link/done/?code=a&state=b", false, std::nullopt},
        // the path: exactly /account/link/done/
        {"https://chat.example/account/link/done?code=a&state=b", false, std::nullopt},
        {"https://chat.example/account/link/done/x?code=a&state=b", false, std::nullopt},
        {"https://chat.example/account/link/done//?code=a&state=b", false, std::nullopt},
        {"https://chat.example/Account/Link/Done/?code=a&state=b", false, std::nullopt},
        {"https://chat.example/account/link/done%2F?code=a&state=b", false, std::nullopt},
        {"https://chat.example/x/account/link/done/?code=a&state=b", false, std::nullopt},
        // the query: the last value counts, "+" is a space, bad escapes stay
        {done + "?code=a&code=b&state=s", true, sent("b", "s", "")},
        {done + "?code=a+b%2Bc&state=%zz%4", true, sent("a b+c", "%zz%4", "")},
        {done + "?code=%41%62&state=%E2%9C%93&&x", true, sent("Ab", "\u2713", "")},
        {done + "?code=%FF&state=s", true, sent("\uFFFD", "s", "")},
        {done + "?co%64e=k&state=s", true, sent("k", "s", "")},
        // the fragment: taken raw after "vault="
        {done + "?code=a&state=b#vault=x%20y+z%2B", true, sent("a", "b", "x%20y+z%2B")},
        {done + "?code=a&state=b#vault=", true, sent("a", "b", "")},
        {done + "?code=a&state=b#vault=a#b", true, sent("a", "b", "a#b")},
        {done + "?code=a&state=b#VAULT=x", true, sent("a", "b", "")},
        {done + "?code=a&state=b#x=1&vault=y", true, sent("a", "b", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        FakeApp app;
        auto chat = make_chat("https://chat.example/");
        // capture_link is called here without link_start, so the counter is set by hand. Window 1
        // must equal it to count as the current window; otherwise no event would be sent.
        chat->link_counter = 1;
        EXPECT_EQ(capture_link(app, *chat, 1, c.address), c.captured);
        auto events = app.taken_events();
        if (c.payload) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, "link");
            EXPECT_EQ(events[0].payload, *c.payload);
        } else {
            EXPECT_TRUE(events.empty());
        }
        if (c.captured) {
            // The same two actions in the same order are expected whether or not a result was
            // sent, since closing depends on the address alone.
            EXPECT_EQ(app.actions, (std::vector<std::string>{"close link-1", "focus"}));
        } else {
            // Any other page is an ordinary step of the sign-in, so the window has to stay open
            // and untouched.
            EXPECT_TRUE(app.actions.empty());
        }
    }
}

TEST(CaptureLink, PortOfTheBaseCounts) {
    FakeApp app;
    auto chat = make_chat("http://127.0.0.1:8787/");
    chat->link_counter = 1;
    EXPECT_FALSE(capture_link(app, *chat, 1, "http://127.0.0.1/account/link/done/?code=a&state=b"));
    EXPECT_FALSE(capture_link(app, *chat, 1, "http://127.0.0.1:8788/account/link/done/?code=a&state=b"));
    EXPECT_FALSE(capture_link(app, *chat, 1, "http://localhost:8787/account/link/done/?code=a&state=b"));
    EXPECT_TRUE(capture_link(app, *chat, 1, "http://127.0.0.1:8787/account/link/done/?code=a&state=b"));
    // One event in total, from the fourth address; the three before it left no trace.
    EXPECT_EQ(app.taken_events().size(), 1u);
}

TEST(CaptureLink, OneResultOrOneCancellationPerWindow) {
    const std::string done = "https://chat.example/account/link/done/?code=a&state=b";
    {
        // The filter and the load hook both see the address: one result,
        // and the destruction that follows sends nothing.
        FakeApp app;
        auto chat = make_chat("https://chat.example/");
        chat->link_counter = 1;
        // The two functions answer in opposite senses for the same address: on_link_navigation
        // returns false for "do not load", capture_link returns true for "this was the completion
        // page". Mixing them up would load the page or ignore the result.
        EXPECT_FALSE(on_link_navigation(app, *chat, 1, done));
        EXPECT_TRUE(capture_link(app, *chat, 1, done));
        on_link_window_destroyed(app, *chat, 1);
        EXPECT_EQ(app.taken_events().size(), 1u);
    }
    {
        // Closed by hand: one cancellation.
        FakeApp app;
        auto chat = make_chat("https://chat.example/");
        chat->link_counter = 1;
        on_link_window_destroyed(app, *chat, 1);
        auto events = app.taken_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "link");
        EXPECT_EQ(events[0].payload.dump(), R"({"error":"cancelled"})");
        // A cancellation is not recorded as a completed sign-in.
        EXPECT_FALSE(chat->link_done);
    }
    {
        // A completion without a state closes the window, whose destruction cancels.
        FakeApp app;
        auto chat = make_chat("https://chat.example/");
        chat->link_counter = 1;
        // The return value is true although no result could be sent. This address must not mark
        // the window as done, or the destruction below would stay silent and whoever waits for the
        // sign-in would hear nothing.
        EXPECT_TRUE(capture_link(app, *chat, 1, "https://chat.example/account/link/done/?code=a"));
        on_link_window_destroyed(app, *chat, 1);
        auto events = app.taken_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].payload, (json{{"error", "cancelled"}}));
    }
    {
        // A window that is no longer current sends nothing either way.
        FakeApp app;
        auto chat = make_chat("https://chat.example/");
        // Window 1 is behind the counter, so it is superseded. Capturing still returns true,
        // because that depends on the address, but neither the result nor the cancellation goes
        // out.
        chat->link_counter = 2;
        EXPECT_TRUE(capture_link(app, *chat, 1, done));
        on_link_window_destroyed(app, *chat, 1);
        EXPECT_TRUE(app.taken_events().empty());
    }
}

TEST(LinkNavigation, OnlyHttpAndHttpsOutsideTheCompletionPage) {
    FakeApp app;
    auto chat = make_chat("https://chat.example/");
    chat->link_counter = 1;
    for (const char* refused : {"about:blank", "file:///etc/passwd", "kavri://localhost/index.html",
                                "ipc://localhost/config", "javascript:alert(1)", "data:text/html,hi",
                                "kavrichat://link?code=a", "blob:https://chat.example/1", "", "https"}) {
        EXPECT_FALSE(on_link_navigation(app, *chat, 1, refused)) << refused;
    }
    // Other hosts are allowed, since a sign-in may pass through an outside identity provider. The
    // last address lacks the final slash, so it is an ordinary page and not the completion page.
    for (const char* allowed : {"https://chat.example/account/link/?challenge=x", "http://idp.example/login",
                                "HTTPS://accounts.example/", "https://chat.example/account/link/done"}) {
        EXPECT_TRUE(on_link_navigation(app, *chat, 1, allowed)) << allowed;
    }
    // Being refused a page does not end the sign-in: no event is sent and the window stays open,
    // so the user can carry on.
    EXPECT_TRUE(app.taken_events().empty());
    EXPECT_TRUE(app.actions.empty());
}

// ------------------------------------------------------------ exchange

class LinkExchange : public ::testing::Test {
protected:
    // The limits are set through a free function and outlive a single test, so each test starts by
    // putting the defaults back.
    void SetUp() override { set_server_limits(ServerLimits{}); }

    // Goes through run_call, so the argument rules and the dispatch by name are exercised along
    // with the exchange itself.
    static Result<Reply> finish(Context& ctx, std::string code = "the-code", std::string verifier = "the-verifier") {
        Call call;
        call.name = "link_finish";
        call.args = json{{"code", code}, {"verifier", verifier}};
        return run_call(ctx, std::move(call));
    }
    static Result<Reply> sign_out(Context& ctx) {
        Call call;
        call.name = "sign_out";
        call.args = json::object();
        return run_call(ctx, std::move(call));
    }
    // A missing file reads as an empty string, so a comparison with "{}" also proves that the file
    // exists.
    std::string file_text() const {
        std::ifstream in(dir / "sessions.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Must stay above dir: members are initialized in the order of declaration, and dir takes its
    // value from folder.path. The folder belongs to the fixture, so each test has its own.
    testing::TempFolder folder{"kavri-signin"};
    std::filesystem::path dir = folder.path;
};

TEST_F(LinkExchange, SuccessStoresTheSessionThenHoldsIt) {
    LoopbackServer server([](const auto&) {
        return Response::json(200, R"({"token":"tok-9","device":"dev-9","user":5,"me":{"id":5}})");
    });
    // The app pointer is null here and in the tests that follow: the exchange and sign-out report
    // through their reply and do not need a window or an event.
    Context ctx{make_chat(server.url(), dir), nullptr};
    // A quotation mark and a non-ASCII letter show that the body is built as real JSON. Pasted in
    // unescaped, the quotation mark would end the string early.
    auto r = finish(ctx, "c\"1", "v\u00e9");
    ASSERT_TRUE(r.ok()) << r.error();
    // The reply holds the user alone. The token and device id stay on the native side and are not
    // handed to the caller.
    EXPECT_EQ(std::get<JsonReply>(*r).value.dump(), R"({"user":5})");
    EXPECT_EQ(ctx.chat->session, (Session{"tok-9", "dev-9", 5}));
    // Read back from disk, so the session is known to survive a restart and not just to be held in
    // memory.
    EXPECT_EQ(load_session(dir, server.origin()), (Session{"tok-9", "dev-9", 5}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/chat/v1/link/exchange");
    EXPECT_EQ(json::parse(requests[0].body),
              (json{{"code", "c\"1"}, {"device_name", device_name()}, {"verifier", "v\u00e9"}}));
    // The parsed comparison above ignores the order of keys, so the raw text is checked for
    // starting with the code.
    EXPECT_EQ(requests[0].body.rfind("{\"code\":", 0), 0u) << "the pairs in order: code, device_name, verifier";
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_EQ(requests[0].header("User-Agent"), server_user_agent);

    // config now says signed in; the next API request carries the token.
    EXPECT_EQ(ctx.chat->token(), std::optional<std::string>("tok-9"));
}

TEST_F(LinkExchange, OutcomesOfTheAnswer) {
    struct Case {
        int status;
        std::string body;
        std::optional<Session> stored;  // none: the call fails with `failure`
        std::string failure;
    };
    // The token must be a string that is not empty and has no control characters, because it later
    // goes into a header, where "\r\n" would begin a new line. The other fields are lenient: a
    // device that is missing or not a string becomes "", and a user that is not a whole number in
    // the signed range becomes 0, as with 18446744073709551615, which is 2^64 - 1. Success needs
    // status 200 exactly. Otherwise the server's message is used if it is a string, even an empty
    // one.
    const std::vector<Case> cases = {
        {200, R"({"token":"t","device":"d","user":"5"})", Session{"t", "d", 0}, ""},
        {200, R"({"token":"t","device":"d","user":5.5})", Session{"t", "d", 0}, ""},
        {200, R"({"token":"t","device":"d","user":18446744073709551615})", Session{"t", "d", 0}, ""},
        {200, R"({"token":"t","device":"d","user":-3})", Session{"t", "d", -3}, ""},
        {200, R"({"token":"t","user":5})", Session{"t", "", 5}, ""},
        {200, R"({"token":"t","device":7,"user":5})", Session{"t", "", 5}, ""},
        {200, R"({"token":"","device":"d","user":5})", std::nullopt, unfinished},
        {200, R"({"device":"d","user":5})", std::nullopt, unfinished},
        {200, R"({"token":12,"device":"d","user":5})", std::nullopt, unfinished},
        {200, R"({"token":"t\r\nX-Injected: 1","device":"d","user":5})", std::nullopt, unfinished},
        {200, R"({"token":"t\u0000","device":"d","user":5})", std::nullopt, unfinished},
        {200, R"({"token":"t\u007f","device":"d","user":5})", std::nullopt, unfinished},
        {200, "", std::nullopt, unfinished},
        {200, "not json", std::nullopt, unfinished},
        {201, R"({"token":"t","device":"d","user":5})", std::nullopt, unfinished},
        {204, "", std::nullopt, unfinished},
        {400, R"({"error":{"code":"invalid_code","message":"That sign-in has expired."}})", std::nullopt,
         "That sign-in has expired."},
        {201, R"({"error":{"code":"x","message":"Made, but no."}})", std::nullopt, "Made, but no."},
        {400, R"({"error":{"code":"x","message":""}})", std::nullopt, ""},
        {400, R"({"error":{"code":"x","message":7}})", std::nullopt, unfinished},
        {400, R"({"error":"nope"})", std::nullopt, unfinished},
        {500, "<html>oops</html>", std::nullopt, unfinished},
        {302, "", std::nullopt, unfinished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The cases share one folder. A file left by an earlier success would make the check for a
        // missing file fail in a later case.
        std::filesystem::remove(dir / "sessions.json");
        LoopbackServer server([&](const auto&) { return Response::json(c.status, c.body); });
        // Starting with a session already held shows both outcomes: a success replaces it, and a
        // failure must leave it as it was.
        Session earlier{"old", "old-dev", 1};
        Context ctx{make_chat(server.url(), dir, earlier), nullptr};
        auto r = finish(ctx);
        if (c.stored) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(std::get<JsonReply>(*r).value, (json{{"user", c.stored->user}}));
            EXPECT_EQ(ctx.chat->session, c.stored);
            EXPECT_EQ(load_session(dir, server.origin()), c.stored);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.failure);
            EXPECT_EQ(ctx.chat->session, earlier);
            EXPECT_FALSE(std::filesystem::exists(dir / "sessions.json"));
        }
    }
}

TEST_F(LinkExchange, NoAnswerFailsWithTheOfflineSentence) {
    std::string base;
    {
        // The inner block destroys the server, so its port no longer answers while the copied
        // address is still well formed. The connection itself then fails.
        LoopbackServer gone([](const auto&) { return Response::json(200, "{}"); });
        base = gone.url();
    }
    Context ctx{make_chat(base, dir), nullptr};
    auto r = finish(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), offline_text);

    // Here the connection succeeds but closes before any answer. The user is told the same as when
    // nothing listens.
    LoopbackServer closes([](const auto&) { return Response::close(); });
    Context ctx2{make_chat(closes.url(), dir), nullptr};
    r = finish(ctx2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), offline_text);
    EXPECT_FALSE(ctx2.chat->session);
}

TEST_F(LinkExchange, MovedApiIsFollowedOnce) {
    // Declared before the first server, whose handler refers to it. Locals are destroyed in
    // reverse order, so this one outlives that handler.
    LoopbackServer second([](const auto&) { return Response::json(200, R"({"token":"t2","device":"d2","user":8})"); });
    LoopbackServer first([&](const LoopbackServer::Request& req) {
        // Status 421 with the code "moved" makes the client ask this address for the new origin
        // and then repeat the exchange there.
        if (req.target == "/api/chat/v1/server") return Response::json(200, json{{"origin", second.origin()}}.dump());
        return Response::json(421, R"({"error":{"code":"moved","message":"moved"}})");
    });
    Context ctx{make_chat(first.url(), dir), nullptr};
    auto r = finish(ctx);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<JsonReply>(*r).value, (json{{"user", 8}}));
    ASSERT_EQ(second.request_count(), 1u);
    EXPECT_EQ(second.requests()[0].target, "/api/chat/v1/link/exchange");
    // Stored under the configured base's origin, not the API's.
    EXPECT_EQ(load_session(dir, first.origin()), (Session{"t2", "d2", 8}));
    // Sessions are looked up by the configured origin at start. Filed under the new one, the
    // session would not be found there.
    EXPECT_FALSE(load_session(dir, second.origin()));
}

TEST_F(LinkExchange, FailedStoreLeavesTheHeldSession) {
    LoopbackServer server([](const auto&) { return Response::json(200, R"({"token":"t","device":"d","user":5})"); });
    // The parent folder does not exist either, so the store fails. The file is written before the
    // held session is replaced, which is why the old session is still in place afterwards.
    Context ctx{make_chat(server.url(), dir / "missing" / "folder", Session{"old", "o", 1}), nullptr};
    auto r = finish(ctx);
    ASSERT_FALSE(r.ok());
    // The text comes from the failed file operation and can differ between systems, so the test
    // asks only for some text.
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(ctx.chat->session, (Session{"old", "o", 1}));
}

// ------------------------------------------------------------ sign-out

using SignOut = LinkExchange;

// Accepts each message and keeps nothing. The tests need just a socket_sender that is not null, to
// see sign-out let go of it.
class CountingSender : public SocketSender {
public:
    bool send(std::string) override { return true; }
};

TEST_F(SignOut, DeletesTheDeviceAndForgetsTheSession) {
    LoopbackServer server([](const auto&) { return Response::json(204, ""); });
    // Two origins share one file, so the test can tell removing this server's entry from wiping
    // the whole file.
    ASSERT_TRUE(store_session(dir, "https://other.example", Session{"o", "od", 2}).ok());
    ASSERT_TRUE(store_session(dir, server.origin(), Session{"tok-1", "dev-1", 7}).ok());
    Context ctx{make_chat(server.url(), dir, Session{"tok-1", "dev-1", 7}), nullptr};
    ctx.chat->socket_sender = std::make_shared<CountingSender>();
    // A start value other than 0 shows that sign-out adds one (4 becomes 5) and does not set a
    // fixed number.
    ctx.chat->socket_generation = 4;

    auto r = sign_out(ctx);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(std::holds_alternative<NullReply>(*r));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/api/chat/v1/devices/dev-1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(requests[0].has_header("Content-Type"));

    EXPECT_FALSE(ctx.chat->session);
    EXPECT_FALSE(ctx.chat->socket_sender);
    EXPECT_EQ(ctx.chat->socket_generation.load(), 5u);
    EXPECT_FALSE(load_session(dir, server.origin()));
    EXPECT_EQ(load_session(dir, "https://other.example"), (Session{"o", "od", 2}));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sessions.json").c_str(), &st), 0);
    // The mask leaves the permission bits without the file type. The file holds tokens, so only
    // its owner may read or write it, and rewriting it must not loosen that.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SignOut, PutsTheDeviceIdIntoOnePathSegment) {
    struct Case {
        std::string device;
        std::optional<std::string> target;  // none: nothing is sent
    };
    // The id comes from a server's answer, so it is escaped before it joins the path: the slashes
    // of "1/../../channels/5" become %2F and the DELETE cannot reach a channel. A "%" becomes %25,
    // so "%2e%2e" arrives as those six characters. Escaping cannot help "." and "..", since URL
    // parsers also read %2e as a dot, and an empty id would name no device, so these three send
    // nothing. "..." is an ordinary name.
    const std::vector<Case> cases = {
        {"3f2c-9a_b.c~d", "/api/chat/v1/devices/3f2c-9a_b.c~d"},
        {"1/../../channels/5", "/api/chat/v1/devices/1%2F..%2F..%2Fchannels%2F5"},
        {"../channels/5", "/api/chat/v1/devices/..%2Fchannels%2F5"},
        {"%2e%2e", "/api/chat/v1/devices/%252e%252e"},
        {"a?b#c d", "/api/chat/v1/devices/a%3Fb%23c%20d"},
        {"\\..\\x", "/api/chat/v1/devices/%5C..%5Cx"},
        {"...", "/api/chat/v1/devices/..."},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        LoopbackServer server([](const auto&) { return Response::json(200, "{}"); });
        Context ctx{make_chat(server.url(), dir, Session{"tok", c.device, 1}), nullptr};
        auto r = sign_out(ctx);
        ASSERT_TRUE(r.ok()) << r.error();
        // Holds for the ids that send nothing as well: signing out on this computer does not
        // depend on the request.
        EXPECT_FALSE(ctx.chat->session);
        if (c.target) {
            ASSERT_EQ(server.request_count(), 1u);
            EXPECT_EQ(server.requests()[0].method, "DELETE");
            EXPECT_EQ(server.requests()[0].target, *c.target);
        } else {
            // Counts connections and not requests, so even opening a connection without sending
            // anything would fail the test.
            EXPECT_EQ(server.connection_count(), 0u);
        }
    }
}

TEST_F(SignOut, WhateverTheServerSays) {
    // A server error, a token that is no longer accepted, and no answer at all. None of them may
    // keep the user signed in here.
    for (auto response : {Response::json(500, "{}"), Response::json(401, "{}"), Response::close()}) {
        LoopbackServer server([&](const auto&) { return response; });
        Context ctx{make_chat(server.url(), dir, Session{"t", "d", 1}), nullptr};
        auto r = sign_out(ctx);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(ctx.chat->session);
        // Nothing was stored beforehand, yet the file exists afterwards and holds an empty object:
        // sign-out writes it even when there was no entry to remove.
        EXPECT_EQ(file_text(), "{}");
    }
}

TEST_F(SignOut, WithNobodySignedInSendsNothing) {
    LoopbackServer server([](const auto&) { return Response::json(200, "{}"); });
    ASSERT_TRUE(store_session(dir, "https://other.example", Session{"o", "od", 2}).ok());
    Context ctx{make_chat(server.url(), dir), nullptr};
    // Signing out twice is allowed. The generation rises each time, to 1 and then 2, even with no
    // session and no socket to end.
    for (int i = 0; i < 2; ++i) {
        auto r = sign_out(ctx);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(ctx.chat->socket_generation.load(), static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(load_session(dir, "https://other.example"), (Session{"o", "od", 2}));
}

TEST_F(SignOut, FileThatCannotBeWrittenFailsButSignsOut) {
    LoopbackServer server([](const auto&) { return Response::json(204, ""); });
    // The folder does not exist, so removing the stored entry fails after the request has gone
    // out.
    Context ctx{make_chat(server.url(), dir / "missing", Session{"t", "d", 1}), nullptr};
    ctx.chat->socket_sender = std::make_shared<CountingSender>();
    auto r = sign_out(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(server.request_count(), 1u);
    // Unlike a failed store during sign-in, which keeps the old session, a failed write here still
    // drops the session and the socket. The error tells the caller about the file, not that the
    // user is still signed in.
    EXPECT_FALSE(ctx.chat->session);
    EXPECT_FALSE(ctx.chat->socket_sender);
    EXPECT_EQ(ctx.chat->socket_generation.load(), 1u);
}

}  // namespace
}  // namespace kavri
