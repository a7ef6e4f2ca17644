// Small text helpers shared by the server folder's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::text {

// Characters of the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without Unicode white space at either end, or none when it is
// not UTF-8.
std::optional<std::string> trim_utf8(std::string_view s);

// Well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace kavri::text
