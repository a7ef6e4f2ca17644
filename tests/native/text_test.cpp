// The shared text and JSON helpers: white space, UTF-8 repair, JSON read
// with a depth bound and written without failing.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"

namespace kavri {
namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, Utf8Lossy) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf" + r},
        {"\xFF\xFE", r + r},
        {"a\xE2\x82", "a" + r},  // cut at the end: one mark
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xED\xA0\x80", r + r + r},  // a surrogate is not a character
        {"\xC0\xAF", r + r},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::utf8_lossy(c.in), c.out);
        EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, TrimTakesEveryUnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // none: not UTF-8
    };
    const Case cases[] = {
        {" \t\n\v\f\r dark \r\n", "dark"},
        {"\xC2\x85"
         "dark"
         "\xC2\xA0",
         "dark"},  // U+0085, U+00A0
        {"\xE1\x9A\x80\xE2\x80\x80"
         "a b"
         "\xE2\x80\x8A\xE3\x80\x80",
         "a b"},  // U+1680, U+2000, U+200A, U+3000
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"
         "x",
         "x"},  // U+2028, U+2029, U+202F, U+205F
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // U+200B is no white space
        {"   ", ""},
        {"", ""},
        {" caf\xE9 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_utf8(c.in), c.out) << c.in;
}

TEST(Json, DepthBound) {
    auto nested = [](std::size_t depth, const std::string& inner = "") {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    EXPECT_TRUE(read_json(nested(max_json_depth)).has_value());
    EXPECT_FALSE(read_json(nested(max_json_depth + 1)).has_value());
    EXPECT_FALSE(read_json(nested(200'000)).has_value());
    // Brackets inside strings are text, not depth; escaped quotes stay inside.
    const std::string in_text = "[\"" + std::string(1000, '[') + "\\\"{\"]";
    ASSERT_TRUE(read_json(in_text).has_value());
    EXPECT_EQ((*read_json(in_text))[0].get<std::string>().size(), 1002u);
    EXPECT_FALSE(read_json("{\"a\": [1, 2}").has_value());
    EXPECT_FALSE(read_json("").has_value());
    EXPECT_EQ(read_json(" {\"a\":1} "), (nlohmann::json{{"a", 1}}));
}

TEST(Json, WritingNeverFailsOnBytesThatAreNotUtf8) {
    // A system message in a non-UTF-8 locale, inside an event's payload.
    const nlohmann::json payload = {{"reason",
                                     "Connexion refus\xE9"
                                     "e"},
                                    {"state", "closed"}};
    EXPECT_EQ(json_text(payload), "{\"reason\":\"Connexion refus" + r + "e\",\"state\":\"closed\"}");
    nlohmann::ordered_json ordered;
    ordered["z"] = "\xFF";
    ordered["a"] = 1;
    EXPECT_EQ(json_text(ordered), "{\"z\":\"" + r + "\",\"a\":1}");
}

}  // namespace
}  // namespace kavri
