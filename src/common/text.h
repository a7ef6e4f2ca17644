// Text helpers for the whole native side: Unicode white space, UTF-8 checks
// and repair, and the system's texts for error numbers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::text {

// Characters of the Unicode White_Space property.
bool is_white_space(char32_t c);

// The length in bytes of the white-space character encoded in UTF-8 at
// byte `at` of `s`, or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t at);

// The text without white space at either end.
std::string_view trim(std::string_view s);

// trim, or none when the text is not UTF-8.
std::optional<std::string> trim_utf8(std::string_view s);

// Well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Bytes as UTF-8: each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The parts joined into one text, sized once. Prefer it to putting a
// literal in front of a temporary ("." + name()): GCC 12 at -O3 reports a
// false -Wrestrict inside std::string for that form (GCC bug 105651).
std::string concat(std::initializer_list<std::string_view> parts);

// The system's text for an error number, for example "Permission denied".
std::string errno_text(int error);

}  // namespace kavri::text
