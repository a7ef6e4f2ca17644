// Addresses, the API path filter and the names of saved downloads: tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/chat.h"
#include "desktop/desktop.h"
#include "server/server.h"

namespace kavri {
namespace {

TEST(NormalizeBase, Cases) {
    struct Case {
        const char* input;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"https://chat.kavri.app", "https://chat.kavri.app/"},
        {"  HTTPS://Example.COM:443/path/x?q=1#frag  ", "https://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:8080/a/b?c", "http://example.com:8080/"},
        {"https://example.com:80/", "https://example.com:80/"},
        {"http://localhost:8787", "http://localhost:8787/"},
        {"https://user:pw@host.test/x", "https://user:pw@host.test/"},
        {"http://[::1]:3000/", "http://[::1]:3000/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1:9/", "http://127.0.0.1:9/"},
        {"\t http://a.test/\n", "http://a.test/"},
        {"\xE2\x80\x83http://a.test\xE2\x80\x83", "http://a.test/"},  // em spaces
        {"http://b\xC3\xBC"
         "cher.example/",
         "http://xn--bcher-kva.example/"},
        {"http:example.com", "http://example.com/"},
        {"http://a.test\\path", "http://a.test/"},
        {"wss://chat.example", nullptr},
        {"ftp://files.example", nullptr},
        {"file:///etc/passwd", nullptr},
        {"mailto:a@b.test", nullptr},
        {"chat.example.com", nullptr},
        {"not a url", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"http://", nullptr},
        {"http:///x", "http://x/"},  // browsers skip any number of slashes
        {"http:///", nullptr},
        {"http://example.com:99999/", nullptr},
        {"http://ex ample.com/", nullptr},
        {"http://exa<mple.com/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"http://[::1/", nullptr},
        {"http://\xFF.test/", nullptr},
    };
    for (const auto& c : cases) {
        auto got = normalize_base(c.input);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.input;
            EXPECT_EQ(*got, c.expected) << c.input;
        } else {
            EXPECT_FALSE(got.has_value()) << c.input << " gave " << got.value_or("");
        }
    }
}

TEST(BaseUrl, FromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "https://chat.kavri.app/"},
        {"", "https://chat.kavri.app/"},
        {"   ", "https://chat.kavri.app/"},
        {"  HTTP://Dev.Example:8080/some/path?x=1#y ", "http://dev.example:8080/"},
        {"wss://dev.example", "https://chat.kavri.app/"},
        {"http://", "https://chat.kavri.app/"},
        {"nonsense", "https://chat.kavri.app/"},
        {"\xC3\x28", "https://chat.kavri.app/"},  // not UTF-8
    };
    const char* saved = std::getenv("KAVRI_CHAT_BASE_URL");
    std::string keep = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.value) ::setenv("KAVRI_CHAT_BASE_URL", c.value, 1);
        else ::unsetenv("KAVRI_CHAT_BASE_URL");
        EXPECT_EQ(base_url(), c.expected) << (c.value ? c.value : "(unset)");
    }
    if (saved) ::setenv("KAVRI_CHAT_BASE_URL", keep.c_str(), 1);
    else ::unsetenv("KAVRI_CHAT_BASE_URL");
}

TEST(EnvironmentLabel, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://chat.kavri.app/", ""},
        {"https://www.chat.kavri.app/", ""},
        {"http://chat.kavri.app:8080/", ""},
        {"http://localhost:8787/", "Local"},
        {"https://localhost/", "Local"},
        {"http://127.0.0.1:1/", "Local"},
        {"http://[::1]:9/", "Local"},
        {"http://dev.localhost/", "Local"},
        {"http://a.b.localhost:3000/", "Local"},
        {"http://127.0.0.2/", "127.0.0.2"},
        {"http://localhost.example/", "localhost.example"},
        {"https://staging.kavri.app/", "staging.kavri.app"},
        {"http://10.0.0.5:8080/", "10.0.0.5"},
        {"http://[::2]/", "[::2]"},
        {"not an address", ""},
    };
    for (const auto& [address, label] : cases) EXPECT_EQ(environment_label(address), label) << address;
}

TEST(ChatOrigin, DropsUserInformationAndSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://chat.kavri.app/", "https://chat.kavri.app"},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        {"https://user:p%40ss@host.test:8443/", "https://host.test:8443"},
        {"http://[::1]:9/", "http://[::1]:9"},
    };
    for (const auto& [base, origin] : cases) {
        Chat chat(base, "/nonexistent", std::nullopt);
        EXPECT_EQ(chat.origin(), origin) << base;
    }
    // A normalised base with user information keeps it; its origin does not.
    auto base = normalize_base("https://ada:secret@host.test:8443/x");
    ASSERT_TRUE(base);
    EXPECT_EQ(Chat(*base, "/x", std::nullopt).origin(), "https://host.test:8443");
}

TEST(DiscoveredOrigin, Answers) {
    struct Case {
        const char* base;
        const char* body;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"http://a.test/", R"({"origin":"http://b.test:81"})", "http://b.test:81/"},
        {"http://a.test/", R"({"origin":"https://b.test/x/y?q=1#f"})", "https://b.test/"},
        {"https://a.test/", R"({"origin":"https://api.a.test"})", "https://api.a.test/"},
        // Never from https to plain http: the token would travel in the clear.
        {"https://a.test/", R"({"origin":"http://api.a.test"})", nullptr},
        {"https://a.test/", R"({"origin":"HTTP://api.a.test"})", nullptr},
        {"http://a.test/", R"({"origin":"wss://b.test"})", nullptr},
        {"http://a.test/", R"({"origin":42})", nullptr},
        {"http://a.test/", R"({"origin":null})", nullptr},
        {"http://a.test/", R"({"other":"http://b.test"})", nullptr},
        {"http://a.test/", R"(["http://b.test"])", nullptr},
        {"http://a.test/", R"({"origin":"http://b.test")", nullptr},
        {"http://a.test/", "<html>moved</html>", nullptr},
        {"http://a.test/", "{\"origin\":\"http://b.test\",\"x\":\"\xFF\"}", nullptr},
        {"http://a.test/", "", nullptr},
    };
    for (const auto& c : cases) {
        auto got = discovered_origin(c.base, c.body);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.body;
            EXPECT_EQ(*got, c.expected) << c.body;
        } else {
            EXPECT_FALSE(got.has_value()) << c.body;
        }
    }
}

TEST(ApiPath, Filter) {
    const std::string longest(299, 'a');
    const std::string too_long(300, 'a');
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {"bootstrap", true},
        {"channels/12/messages?after=40&limit=200", true},
        {"channels/12/messages?before=7", true},
        {"channels/./12", true},
        {"a_b-c.d", true},
        {longest, true},
        {"", false},
        {too_long, false},
        {"/bootstrap", false},
        {"../bootstrap", false},
        {"channels/../../x", false},
        {"bootstrap?x=..", false},
        {"channels//12", false},
        {"bootstrap?next=//x", false},
        {"channels/%2e%2e/x", false},
        {"a b", false},
        {"a+b", false},
        {"a#b", false},
        {"a:b", false},
        {"a\\b", false},
        {"caf\xC3\xA9", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(api_path_ok(c.path), c.ok) << c.path;
}

TEST(ApiAddress, Resolution) {
    const std::string o = "http://127.0.0.1:5000/";
    struct Case {
        const char* path;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"bootstrap", "http://127.0.0.1:5000/api/chat/v1/bootstrap"},
        {"channels/./12", "http://127.0.0.1:5000/api/chat/v1/channels/12"},
        {"channels/%2E/12", "http://127.0.0.1:5000/api/chat/v1/channels/12"},
        {"./bootstrap", "http://127.0.0.1:5000/api/chat/v1/bootstrap"},
        {"x?a=b c#frag ment", "http://127.0.0.1:5000/api/chat/v1/x?a=b%20c#frag%20ment"},
        {"caf\xC3\xA9", "http://127.0.0.1:5000/api/chat/v1/caf%C3%A9"},
        {"a b/{c}", "http://127.0.0.1:5000/api/chat/v1/a%20b/%7Bc%7D"},
        {"channels/12/..", "http://127.0.0.1:5000/api/chat/v1/channels/"},
        {"..", nullptr},
        {"../v2/x", nullptr},
        {"%2e%2e/x", nullptr},
        {".%2E/x", nullptr},
        {"a/../../../admin", nullptr},
        {"a\\..\\..\\x", nullptr},
    };
    for (const auto& c : cases) {
        auto got = api_address(o, c.path);
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.path;
        } else {
            ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
            EXPECT_EQ(got.error(), request_not_allowed_text) << c.path;
        }
    }
}

TEST(PercentDecode, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"%E2%9C%93.txt", "\xE2\x9C\x93.txt"},
        {"%e2%9c%93.txt", "\xE2\x9C\x93.txt"},
        {"a%zzb", "a%zzb"},
        {"a%4", "a%4"},
        {"100%", "100%"},
        {"a+b", "a+b"},
        {"%41%42", "AB"},
        {"%FF.txt", "\xEF\xBF\xBD.txt"},     // a lone byte that is not UTF-8
        {"%E2%9C.txt", "\xEF\xBF\xBD.txt"},  // a cut sequence: one replacement
        {"..%2F..%2Fsecret.txt", "../../secret.txt"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(SafeFileName, Cases) {
    const std::string two_hundred(200, 'x');
    const std::string wide = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xE2\x9C\x93";
        return s;
    }();
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../secret.txt", "secret.txt"},
        {"..\\..\\windows\\evil.exe", "evil.exe"},
        {"/etc/passwd", "passwd"},
        {"a:b.txt", "a_b.txt"},
        {"  ..hidden  ", "hidden"},
        {"...", "file"},
        {"", "file"},
        {"..", "file"},
        {"dir/", "file"},
        {"a\tb.txt", "a_b.txt"},
        {std::string("a\0b", 3), "a_b"},
        {"a\x7F"
         "b",
         "a_b"},
        {"a\xC2\x85"
         "b",
         "a_b"},                           // U+0085
        {"\xC2\xA0name\xC2\xA0", "name"},  // no-break spaces trimmed
        {two_hundred, std::string(180, 'x')},
        {wide, wide.substr(0, 180 * 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

}  // namespace
}  // namespace kavri
