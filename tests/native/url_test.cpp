// Web addresses as browsers read them: the one parser the previews, the
// server access and the external links share.
#include <gtest/gtest.h>

#include "common/url.h"

namespace kavri::url {
namespace {

std::string href_of(std::string_view input, std::string_view base = {}) {
    std::optional<Url> b;
    if (!base.empty()) b = *parse(base);
    auto u = parse(input, b ? &*b : nullptr);
    return u ? u->href() : "FAIL";
}

TEST(Url, ParsesAsBrowsersDo) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"HTTP://EXAMPLE.COM", "http://example.com/"},
        {"HtTpS://Example.COM:443", "https://example.com/"},
        {"http://example.com:80/a/./b/../c", "http://example.com/a/c"},
        {"http://example.com:0080/", "http://example.com/"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"http://example.com:65536/", "FAIL"},
        {"http://example.com:8o/", "FAIL"},
        {"  http://exa\tmple.com/a b?c d'#e f \n", "http://example.com/a%20b?c%20d%27#e%20f"},
        {"http:\\\\example.com\\a\\..\\b", "http://example.com/b"},
        {"http:example.com/x", "http://example.com/x"},
        {"http:///example.com/", "http://example.com/"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://b\xC3\xBC"
         "cher.de/",
         "http://xn--bcher-kva.de/"},
        {"http://exa mple.com/", "FAIL"},
        {"http://exa%20mple.com/", "FAIL"},
        {"http://", "FAIL"},
        {"http://@example.com/", "http://example.com/"},
        {"http://u:p@example.com/", "http://u:p@example.com/"},
        {"http://a@b@example.com/", "http://a%40b@example.com/"},
        {"http://example.com./", "http://example.com./"},
        // Numeric hosts are addresses in every form a browser accepts.
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://0x7F000001", "http://127.0.0.1/"},
        {"http://127.1", "http://127.0.0.1/"},
        {"http://10.0.0.1./", "http://10.0.0.1/"},
        {"http://168364297/", "http://10.9.9.9/"},
        {"http://1.2.3.4.5/", "FAIL"},
        {"http://256.0.0.1/", "FAIL"},
        {"http://1.2.3.09/", "FAIL"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://foo.0x/", "FAIL"},
        {"http://4294967296/", "FAIL"},
        {"http://1.2.3.a/", "http://1.2.3.a/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "FAIL"},
        {"http://[::1/", "FAIL"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"JavaScript:alert(1)", "javascript:alert(1)"},
        {"example.com", "FAIL"},
        {"", "FAIL"},
    };
    for (const auto& c : cases) EXPECT_EQ(href_of(c.input), c.href) << c.input;

    auto mail = parse("mailto:a@b");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->special());
    auto creds = parse("http://user:pass@example.com/");
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->username, "user");
    EXPECT_EQ(creds->password, "pass");
    EXPECT_EQ(creds->host, "example.com");
}

TEST(Url, ResolvesRedirectTargets) {
    const char* base = "http://a.com/b/c?q#f";
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"d", "http://a.com/b/d"},           {"/x", "http://a.com/x"},
        {"//b.com/y", "http://b.com/y"},     {"\\\\b.com\\y", "http://b.com/y"},
        {"?z", "http://a.com/b/c?z"},        {"#g", "http://a.com/b/c?q#g"},
        {"", "http://a.com/b/c?q"},          {"../../../z", "http://a.com/z"},
        {"http:x", "http://a.com/b/x"},      {"https:x", "https://x/"},
        {"HTTPS://C.com", "https://c.com/"}, {"http://10.0.0.1:8080/p", "http://10.0.0.1:8080/p"},
        {"ftp://c.com/", "ftp://c.com/"},    {"data:text/html,hi", "data:text/html,hi"},
    };
    for (const auto& c : cases) EXPECT_EQ(href_of(c.input, base), c.href) << c.input;
}

TEST(Url, FailuresNameTheFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"example.com/x", "relative URL without a base"},
        {"http://example.com:99999/", "invalid port number"},
        {"http://example.com:8o/", "invalid port number"},
        {"http://user@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://exa%20mple.com/", "invalid international domain name"},
    };
    for (const auto& [input, text] : cases) {
        auto u = parse(input);
        ASSERT_FALSE(u) << input;
        EXPECT_EQ(u.error(), text) << input;
    }
}

TEST(Url, ResolvesOnlyAnAbsolutePath) {
    const Url base = *parse("http://u:p@127.0.0.1:5000/old/path?q#f");
    auto resolved = resolve_absolute_path(base, "/api/./x/../y?a b#c");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->href(), "http://u:p@127.0.0.1:5000/api/y?a%20b#c");
    EXPECT_EQ(resolved->pathname(), "/api/y");
    EXPECT_EQ(resolved->origin(), "http://127.0.0.1:5000");
    for (const char* refused : {"api/x", "//other.example/x", "\\\\other.example/x", "/\t/other.example", "", "?q"}) {
        EXPECT_FALSE(resolve_absolute_path(base, refused)) << refused;
    }
    EXPECT_FALSE(resolve_absolute_path(*parse("mailto:a@b"), "/x"));
}
}  // namespace
}  // namespace kavri::url
