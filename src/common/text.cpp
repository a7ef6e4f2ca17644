/*
 * Walks byte strings as UTF-8 without assuming that they are well formed. One decoder reads the
 * sequence at a byte offset and reports its length and value, or how many bytes to skip when it is
 * broken. The white-space test, the validity check and the lossy repair build on that decoder, so
 * they agree on what counts as a character. No state is kept between calls, and offsets and
 * lengths are in bytes.
 */
#include "common/text.h"

#include <system_error>

namespace kavri::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at` and its value, or a
// length of 0 with the number of bytes that make its maximal invalid start.
struct Decoded {
    std::size_t length = 0;  // 0: invalid
    std::size_t invalid = 1;
    char32_t value = 0;
};

// `at` must lie inside `s`, since the first byte is read unchecked; the callers test this before
// each call.
Decoded decode_at(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {1, 0, b0};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // The tighter second-byte bounds refuse overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (at + taken >= s.size()) return {0, taken, 0};
        const unsigned char b = byte(at + taken);
        // The offending byte is not counted, so it is decoded afresh: in E2 82 41 two bytes are
        // invalid and the 'A' survives.
        if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return {0, taken, 0};
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is
        // U+20AC.
        value = (value << 6) | (b & 0x3F);
        ++taken;
    }
    return {taken, 0, value};
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_at(std::string_view s, std::size_t at) {
    if (at >= s.size()) return 0;
    const Decoded d = decode_at(s, at);
    return d.length != 0 && is_white_space(d.value) ? d.length : 0;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (std::size_t n = white_space_at(s, start)) start += n;
    std::size_t end = s.size();
    while (end > start) {
        std::size_t found = 0;
        // White space takes at most three bytes in UTF-8, so going backwards tries the last one,
        // two and three bytes; the match must end exactly at `end`.
        for (std::size_t length = 1; length <= 3 && length <= end - start; ++length) {
            if (white_space_at(s.substr(0, end), end - length) == length) {
                found = length;
                break;
            }
        }
        if (found == 0) break;
        end -= found;
    }
    return s.substr(start, end - start);
}

std::optional<std::string> trim_utf8(std::string_view s) {
    if (!valid_utf8(s)) return std::nullopt;
    return std::string(trim(s));
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_at(s, i);
        if (d.length == 0) return false;
        i += d.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (d.length != 0) {
            out.append(bytes.substr(i, d.length));
            i += d.length;
        } else {
            out.append(replacement);
            i += d.invalid;
        }
    }
    return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (auto part : parts) out.append(part);
    return out;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace kavri::text
