#include "server/text.h"

#include <glib.h>

namespace kavri::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool valid_utf8(std::string_view s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

std::optional<std::string> trim_utf8(std::string_view s) {
    if (!valid_utf8(s)) return std::nullopt;
    const char* begin = s.data();
    const char* end = begin + s.size();
    while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace kavri::text
