// Link previews without the network: the public-address rule
// and reading a page's title, description and site.
#include <gtest/gtest.h>

#include <thread>

#include "preview/preview.h"
#include "support/run_call.h"

namespace kavri::preview {
namespace {

// The parser itself is tested in url_test.cpp.
Result<url::Url> parsed(std::string_view text) { return url::parse(text); }

TEST(PreviewAddress, PublicRanges) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        // 10.0.0.0/8
        {"9.255.255.255", true},
        {"10.0.0.0", false},
        {"10.255.255.255", false},
        {"11.0.0.0", true},
        // 172.16.0.0/12
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        // 192.168.0.0/16
        {"192.167.255.255", true},
        {"192.168.0.0", false},
        {"192.168.255.255", false},
        {"192.169.0.0", true},
        // 127.0.0.0/8
        {"126.255.255.255", true},
        {"127.0.0.0", false},
        {"127.255.255.255", false},
        {"128.0.0.0", true},
        // 169.254.0.0/16
        {"169.253.255.255", true},
        {"169.254.0.0", false},
        {"169.254.255.255", false},
        {"169.255.0.0", true},
        // 100.64.0.0/10
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        // documentation
        {"192.0.1.255", true},
        {"192.0.2.0", false},
        {"192.0.2.255", false},
        {"192.0.3.0", true},
        {"198.51.99.255", true},
        {"198.51.100.0", false},
        {"198.51.100.255", false},
        {"198.51.101.0", true},
        {"203.0.112.255", true},
        {"203.0.113.0", false},
        {"203.0.113.255", false},
        {"203.0.114.0", true},
        // single addresses
        {"0.0.0.0", false},
        {"0.0.0.1", true},
        {"0.255.255.255", true},
        {"255.255.255.255", false},
        {"255.255.255.254", true},
        // outside every row
        {"8.8.8.8", true},
        {"224.0.0.1", true},
        {"240.0.0.1", true},
        {"198.18.0.2", true},
        {"198.19.255.255", true},
        // IPv6
        {"::", false},
        {"::1", false},
        {"::2", true},
        {"0:0:0:0:0:0:0:1", false},
        {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fc00::", false},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fe00::", true},
        {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe80::", false},
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fec0::", true},
        {"ff02::1", true},
        {"2001:db8::1", true},
        {"2606:4700::1111", true},
        {"64:ff9b::a00:1", true},
        // IPv4-mapped: judged as the IPv4 address
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.9.9.9", false},
        {"::ffff:172.31.0.1", false},
        {"::ffff:172.32.0.1", true},
        {"::ffff:169.254.1.1", false},
        {"::ffff:100.64.0.1", false},
        {"::ffff:192.0.2.1", false},
        {"::ffff:0.0.0.0", false},
        {"::ffff:255.255.255.255", false},
        {"::ffff:8.8.8.8", true},
        {"::ffff:198.18.0.2", true},
        // IPv4-compatible and other near misses are not mapped
        {"::127.0.0.1", true},
        {"::fffe:7f00:1", true},
        {"0:0:0:0:1:ffff:7f00:1", true},
    };
    for (const auto& c : cases) {
        auto a = Address::from_text(c.address);
        // Stops at a text that does not parse, because the next line reads the address.
        ASSERT_TRUE(a) << c.address;
        EXPECT_EQ(is_public(*a), c.is_public) << c.address;
    }
}

// Covers the rule that a host counts as public only when its look-up gives at least one address
// and not one of them is private, and then which hosts are looked up at all.
TEST(PreviewAddress, PublicHostTakesEveryAnswer) {
    auto url = parsed("http://site.example:8080/");
    ASSERT_TRUE(url);
    // Makes a resolver that gives a fixed list and checks the host and port it is asked for. The
    // inner function holds its own copy of `texts`, since the parameter is gone by the time it is
    // called.
    auto answering = [](std::vector<std::string> texts) {
        return [texts](const std::string& host, std::uint16_t port) -> std::optional<std::vector<Address>> {
            EXPECT_EQ(host, "site.example");
            EXPECT_EQ(port, 8080);
            std::vector<Address> out;
            for (const auto& t : texts) out.push_back(*Address::from_text(t));
            return out;
        };
    };
    EXPECT_TRUE(public_addresses(*url, answering({"198.18.0.2", "2001:db8::2"})));
    // One private address spoils the whole answer. Keeping just the public ones would let a name
    // with mixed records through.
    EXPECT_FALSE(public_addresses(*url, answering({"198.18.0.2", "10.1.2.3"})));
    EXPECT_FALSE(public_addresses(*url, answering({"::ffff:192.168.1.1"})));
    // An empty list is refused like a failed look-up: with no address there is nothing to connect
    // to.
    EXPECT_FALSE(public_addresses(*url, answering({})));
    EXPECT_FALSE(public_addresses(*url, [](const std::string&, std::uint16_t) { return std::nullopt; }));

    // The default port of the scheme is looked up when the URL has none.
    auto https = parsed("https://site.example/");
    // The resolver fails on purpose and the result is not used; only the port it was asked for
    // matters.
    std::uint16_t seen = 0;
    public_addresses(*https, [&](const std::string&, std::uint16_t port) -> std::optional<std::vector<Address>> {
        seen = port;
        return std::nullopt;
    });
    EXPECT_EQ(seen, 443);

    // Literal addresses need no look-up; a bracketed IPv6 address is not a
    // name the system resolver knows, so it never resolves.
    EXPECT_FALSE(public_host(*parsed("http://127.0.0.1/")));
    // In this short form the last number fills the three remaining bytes, so 0x7f.1 is 127.0.0.1.
    EXPECT_FALSE(public_host(*parsed("http://0x7f.1/")));
    EXPECT_TRUE(public_host(*parsed("http://198.18.0.2/")));
    EXPECT_FALSE(public_host(*parsed("http://[2001:db8::2]/")));
    EXPECT_FALSE(public_host(*parsed("mailto:a@b")));
    // Without brackets the same text resolves, and documentation addresses of this block count as
    // public in the table above. The refusal of the bracketed form therefore comes from the
    // brackets. The check must stop the test on failure, because the next line reads the result.
    ASSERT_TRUE(system_resolve("2001:db8::2", 80));
    EXPECT_TRUE(system_resolve("2001:db8::2", 80)->front().v6);
}

// The look-up would end with a public address, so an empty result can only come from the deadline,
// 100 ms after the start. The resolver captures nothing, since it may still be sleeping when this
// test returns.
TEST(PreviewAddress, SlowLookupEndsAtTheDeadline) {
    auto url = parsed("http://slow.example/");
    const auto start = std::chrono::steady_clock::now();
    auto found = public_addresses(
        *url,
        [](const std::string&, std::uint16_t) -> std::optional<std::vector<Address>> {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return std::vector<Address>{*Address::from_text("198.18.0.2")};
        },
        start + std::chrono::milliseconds(100));
    EXPECT_FALSE(found);
    // Given up at the deadline, not when the look-up ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Covers character references and white space together, because `decode` does both: references are
// replaced first, and white space, including what they produced, is then reduced to single spaces
// and trimmed at the ends.
TEST(PreviewText, Decode) {
    struct Case {
        const char* input;
        const char* output;
    };
    // A reference that is not understood stays as it was written. Names are matched with their
    // case, so `&AMP;` stays. Numbers may have one plus sign but no minus, and surrogates such as
    // D800 and values above 10FFFF are left alone. The name may have 9 bytes between "&" and ";":
    // "#00000065" has 9 and gives "A", "#000000065" has 10 and is not tried. Some inputs are split
    // into two literals because a hex escape would otherwise take a following "b" or "c" as one
    // more digit.
    const Case cases[] = {
        {"&lt;b&gt; &amp; &quot;q&quot; &apos;a&#39;", "<b> & \"q\" 'a'"},
        {"&amp;lt;", "&lt;"},  // one pass
        {"&#x41;&#X41;&#65;&#+65;&#x+41;", "AAAAA"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#;&#x;&#+;&#++65;&#-65;&#6a;", "&#;&#x;&#+;&#++65;&#-65;&#6a;"},
        {"&bogus; &AMP; &Lt;", "&bogus; &AMP; &Lt;"},
        {"a & b", "a & b"},
        {"&amp", "&amp"},
        {"&&amp;", "&&"},
        {"&x&amp;", "&x&"},                // a later "&" inside an unknown stretch still counts
        {"&abcdefghi;", "&abcdefghi;"},    // name of 9 bytes: tried, unknown
        {"&#00000065;", "A"},              // 9-byte name
        {"&#000000065;", "&#000000065;"},  // 10-byte name: too far
        {"a&nbsp;b", "a b"},
        {"a&nbsp;&nbsp;b", "a b"},
        {"  Line\n\tbreaks \r\n and\ttabs  ", "Line breaks and tabs"},
        {"a\xC2\xA0\xE2\x80\x83"
         "b\xE3\x80\x80"
         "c\xC2\x85",
         "a b c"},
        {"a\xE2\x80\x8B"
         "b",
         "a\xE2\x80\x8B"
         "b"},  // zero width space is not white space
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.output) << c.input;
}

// The length counts characters, not bytes, and the mark takes up one of them.
TEST(PreviewText, Clip) {
    struct Case {
        const char* input;
        std::size_t n;
        const char* output;
    };
    // White space at the ends goes before the count: "  abc  " has 7 characters but fits in 5 once
    // trimmed. "abcdef" with 5 keeps 4 and the mark. Three two-byte letters fit in 3 unchanged,
    // and of three four-byte ones with 2, one is kept whole beside the mark.
    const Case cases[] = {
        {"  abc  ", 5, "abc"},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcd\u2026"},
        {"ab cd", 4, "ab \u2026"},  // white space before the mark stays
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
        {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\u2026"},
        {"\xE3\x80\x80 x \xC2\xA0", 1, "x"},
        {"   ", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clip(c.input, c.n), c.output) << c.input;
    // 250 characters become 199 and the mark, 200 together, while exactly 200 stay as they are.
    // The limit itself still fits.
    EXPECT_EQ(clip(std::string(250, 'x'), 200), std::string(199, 'x') + "\u2026");
    EXPECT_EQ(clip(std::string(200, 'x'), 200), std::string(200, 'x'));
}

// Covers a search through the tag's text, not a parse: the name must stand at the start or after
// white space and be followed by "=", with white space allowed around it.
TEST(PreviewText, Attribute) {
    struct Case {
        const char* tag;
        const char* name;
        const char* value;  // null: no attribute
    };
    // `data-name` and `xname` do not match "name", because no white space comes before it, and
    // `names=x` is passed over for the next candidate. An unquoted value ends at white space or
    // "/", so `a/b` gives "a". A quoted value without its closing quote runs to the end of the
    // text. An attribute with nothing after "=" counts as missing, not as empty. Values come back
    // decoded, with white space reduced.
    const Case cases[] = {
        {"<meta name=\"description\" content=\"Hi\">", "content", "Hi"},
        {"<META CONTENT=\"Keeps Case\">", "content", "Keeps Case"},
        {"<meta content = 'single &amp; spaced' >", "content", "single & spaced"},
        {"<meta content=two words", "content", "two"},
        {"<meta content=a/b", "content", "a"},
        {"<meta content=\"unterminated", "content", "unterminated"},
        {"<meta content=", "content", nullptr},
        {"<meta content=   ", "content", nullptr},
        {"<meta content", "content", nullptr},
        {"<meta data-name=x name=y", "name", "y"},
        {"<meta xname=x", "name", nullptr},
        {"<meta name\n=\tz", "name", "z"},
        {"<meta\xC2\xA0name=nb", "name", "nb"},
        {"name=first", "name", "first"},
        {"<meta name", "name", nullptr},
        {"<meta names=x name=y", "name", "y"},
        // Not parsed: a quoted value of another attribute is searched too.
        {"<meta content=\"x name=inner\" name=outer", "name", "inner\""},
        {"<meta content=\"  a \n b  \"", "content", "a b"},
    };
    for (const auto& c : cases) {
        // The attribute name is passed in lower case, while the tag may use capitals.
        auto v = attribute(c.tag, c.name);
        if (c.value) {
            ASSERT_TRUE(v) << c.tag;
            EXPECT_EQ(*v, c.value) << c.tag;
        } else {
            EXPECT_FALSE(v) << c.tag << " -> " << v.value_or("");
        }
    }
}

struct PageCase {
    const char* name;
    std::string html;
    // Empty when the page must give no preview, which is the result for a page without a usable
    // title.
    std::optional<Preview> want;  // `u` filled in by the test
};

// Runs whole pages through `parse` and compares every field of the result, so a row also fails
// when a field it does not care about changes.
TEST(PreviewText, Parse) {
    const std::string u = "https://www.www.example.com/page";
    const url::Url url = *parsed(u);
    // Puts the shared link into each expected value, so the rows name only title, description and
    // site.
    auto p = [&](std::string t, std::string d, std::string s) { return Preview{u, t, d, s}; };
    const std::string title250(250, 't');
    // One more than the site may have: 81 characters become 79 and the mark. Titles have a limit
    // of 200, which the 250 above go over.
    const std::string site81(81, 's');
    // Titles from `og:title` and `twitter:title` rank equally: the first in the page that is not
    // blank wins, and the title element is used only when neither gives one. For descriptions
    // either social form beats the plain one, wherever it stands. Only text before the end of the
    // head counts, or the whole text when the head has no end. A tag with both `property` and
    // `name` is read by its `property`, so that row gets no description.
    const PageCase cases[] = {
        {"title element", "<html><head><title>Hello</title></head>", p("Hello", "", "example.com")},
        {"capital meta", "<HEAD><META PROPERTY=\"OG:TITLE\" CONTENT=\"Big Title\"><TITLE>small</TITLE></HEAD>",
         p("Big Title", "", "example.com")},
        {"blank og:title then twitter:title",
         "<head><meta property=\"og:title\" content=\"   \"><meta name=\"twitter:title\" content=\"Tw\">"
         "<title>T</title></head>",
         p("Tw", "", "example.com")},
        {"blank og:title only", "<head><meta property=\"og:title\" content=\" \"><title>Element</title></head>",
         p("Element", "", "example.com")},
        {"first non-empty title wins",
         "<head><meta name=\"twitter:title\" content=\"First\"><meta property=\"og:title\" content=\"Second\">"
         "</head>",
         p("First", "", "example.com")},
        {"property before name", "<head><meta property=\"og:title\" name=\"description\" content=\"X\"></head>",
         p("X", "", "example.com")},
        {"title after head", "<head></head><title>Late</title>", std::nullopt},
        {"meta after head ignored",
         "<head><title>T</title></head><meta name=\"description\" content=\"late\">"
         "<meta property=\"og:site_name\" content=\"Late\">",
         p("T", "", "example.com")},
        {"no head end: whole text is head", "<title>T</title><meta name=\"description\" content=\"D\">",
         p("T", "D", "example.com")},
        {"title without end", "<head><meta name=\"description\" content=\"D\"><title>Open</head><p></title>",
         std::nullopt},
        {"title without >", "<head><title", std::nullopt},
        {"empty title", "<head><title>  &nbsp; </title></head>", std::nullopt},
        {"no title", "<head><meta name=\"description\" content=\"D\"></head>", std::nullopt},
        {"plain description", "<head><title>T</title><meta name=\"description\" content=\"Plain\"></head>",
         p("T", "Plain", "example.com")},
        {"social beats plain",
         "<head><meta name=\"description\" content=\"Plain\"><title>T</title>"
         "<meta property=\"og:description\" content=\"Social\"></head>",
         p("T", "Social", "example.com")},
        {"twitter description is social",
         "<head><title>T</title><meta name=\"description\" content=\"Plain\">"
         "<meta name=\"twitter:description\" content=\"Tw\"></head>",
         p("T", "Tw", "example.com")},
        {"long title", "<head><title>" + title250 + "</title></head>",
         p(std::string(199, 't') + "\u2026", "", "example.com")},
        {"title of 200", "<head><title>" + std::string(200, 't') + "</title></head>",
         p(std::string(200, 't'), "", "example.com")},
        {"long site", "<head><title>T</title><meta property=\"og:site_name\" content=\"" + site81 + "\"></head>",
         p("T", "", std::string(79, 's') + "\u2026")},
        {"site name", "<head><title>T</title><meta property=og:site_name content=Site></head>", p("T", "", "Site")},
        {"unquoted content stops at space", "<head><meta property=og:title content=two words></head>",
         p("two", "", "example.com")},
        {"references and white space in title", "<head><title>\n  A &amp;\tB&nbsp;C\r\n</title></head>",
         p("A & B C", "", "example.com")},
        {"meta without >", "<head><title>T</title><meta name=description content=\"runs to head end\"</head>",
         p("T", "runs to head end", "example.com")},
        {"meta without key", "<head><meta content=\"x\"><title>T</title></head>", p("T", "", "example.com")},
        {"title attributes", "<head><title lang=\"en\">With Attr</title></head>", p("With Attr", "", "example.com")},
    };
    for (const auto& c : cases) {
        auto got = parse(c.html, url);
        // Compares the optionals as a whole, so an unexpected preview fails as well as a missing
        // one. The message prints null for none.
        EXPECT_EQ(got, c.want) << c.name << " got " << to_json(got);
    }
    // The site falls back to the host with every leading "www." removed.
    EXPECT_EQ(parse("<title>T</title>", *parsed("http://wwwx.example/"))->s, "wwwx.example");
    // The port is not part of the site, and an address is shown like a name.
    EXPECT_EQ(parse("<title>T</title>", *parsed("http://198.18.0.2:8080/"))->s, "198.18.0.2");
}

// Covers what the page receives: no preview is the text null, and the keys come in the order u, t,
// d, s.
TEST(PreviewText, JsonForThePage) {
    EXPECT_EQ(to_json(std::nullopt), "null");
    // An empty description leaves "d" out, while an empty site keeps its key with an empty string.
    EXPECT_EQ(to_json(Preview{"https://x.example/", "T \"q\"", "", ""}),
              R"({"u":"https://x.example/","t":"T \"q\"","s":""})");
    // A line break inside a text comes out as the two characters of its escape, which keeps the
    // JSON valid.
    EXPECT_EQ(to_json(Preview{"http://x/", "T", "D\n", "S"}), R"({"u":"http://x/","t":"T","d":"D\n","s":"S"})");
}

// Separates two outcomes: a call without `url` is an error with a message, while a link that is
// refused is a successful reply holding null.
TEST(PreviewCommand, ArgumentsAndRefusals) {
    auto chat = std::make_shared<Chat>("https://chat.example/", "/tmp", std::nullopt);
    Context ctx{chat, nullptr};
    Call missing;
    missing.name = "link_preview";
    // An object without keys, so that the missing key is reported and not a wrong type of
    // arguments.
    missing.args = nlohmann::json::object();
    auto r = testing::run_call(ctx, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `url` for command `link_preview`: command link_preview missing required key url");

    // Refused before any look-up or connection: a plain null answer.
    for (const char* link : {"mailto:a@b.example", "ftp://127.0.0.1:9/", "http://u@localhost:9/", "not a link",
                             "http://127.0.0.1:9/", "http://[::1]/"}) {
        Call call;
        call.name = "link_preview";
        call.args = nlohmann::json{{"url", link}};
        auto reply = testing::run_call(ctx, call);
        ASSERT_TRUE(reply) << link;
        // Checked before the value is read, because `std::get` throws when the reply is of another
        // kind.
        ASSERT_TRUE(std::holds_alternative<JsonReply>(*reply)) << link;
        EXPECT_TRUE(std::get<JsonReply>(*reply).value.is_null()) << link;
    }
}

}  // namespace
}  // namespace kavri::preview
