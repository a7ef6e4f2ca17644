// Reading a page's title, description and site name. A small, forgiving
// scanner over the page's head, not an HTML parser: tags are found by their
// opening text in a lower-cased copy, values are taken from the text as
// given, character references are decoded and white space collapsed.
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "preview/preview.h"

namespace kavri::preview {

namespace {

// The limits count characters as count_chars does, not bytes, and include the mark that clip adds:
// a title of 201 characters comes out as 199 characters and the mark.
constexpr std::size_t title_length = 200;
constexpr std::size_t description_length = 300;
constexpr std::size_t site_length = 80;
constexpr const char* clip_mark = "\u2026";

// Only A to Z change, byte for byte, so the copy has the length of the original and an offset
// found in one is valid in the other. parse and attribute search the copy and cut from the
// original by that rule; a lower-casing that could change lengths would break both.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

using text::trim;

std::size_t space_at(std::string_view s, std::size_t i) { return text::white_space_at(s, i); }

// Whether the character that ends just before `i` is white space.
bool space_before(std::string_view s, std::size_t i) {
    // A white space character may take up to three bytes, so each length is tried, and it counts
    // only when it ends exactly at `i`.
    for (std::size_t len = 1; len <= 3 && len <= i; ++len) {
        if (space_at(s.substr(0, i), i - len) == len) return true;
    }
    return false;
}

// The caller must pass a code point up to 0x10FFFF that is no surrogate; reference_number lets
// nothing else through. U+2026, for example, becomes E2 80 A6.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The digits of a numeric reference, after an optional "+".
std::optional<char32_t> reference_number(std::string_view digits, int radix) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // The range check after every digit also keeps the sum from overflowing, however many
        // digits there are.
        value = value * radix + d;
        if (value > 0x10FFFF) return std::nullopt;
    }
    // Surrogates are not characters and have no valid UTF-8 form.
    if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(value);
}

// Takes the text between "&" and ";". Names match in lower case only, and none is the answer for
// an unknown name, which makes decode keep the text as written.
std::optional<std::string> reference(std::string_view name) {
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "quot") return "\"";
    if (name == "apos" || name == "#39") return "'";
    if (name == "nbsp") return " ";
    std::optional<char32_t> cp;
    if (name.starts_with("#x") || name.starts_with("#X")) cp = reference_number(name.substr(2), 16);
    else if (name.starts_with("#")) cp = reference_number(name.substr(1), 10);
    if (!cp) return std::nullopt;
    std::string out;
    append_utf8(out, *cp);
    return out;
}

// A space is written only once another character follows, which drops white space at both ends: "
// a \n b " becomes "a b".
std::string collapse(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < s.size()) {
        if (std::size_t n = space_at(s, i)) {
            pending_space = true;
            i += n;
            continue;
        }
        if (pending_space && !out.empty()) out += ' ';
        pending_space = false;
        out += s[i++];
    }
    return out;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character, so leaving them out counts one per
    // character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const std::size_t semi = text.find(';', i + 1);
        // At most nine characters may stand between "&" and ";", enough for "#x10FFFF" and short
        // enough that a stray "&" does not pair with a distant semicolon.
        if (semi != std::string_view::npos && semi - i <= 10) {
            if (auto r = reference(text.substr(i + 1, semi - i - 1))) {
                out += *r;
                // Going on after the semicolon means the result is not decoded again: "&amp;lt;"
                // gives "&lt;", not "<".
                i = semi + 1;
                continue;
            }
        }
        // Only the "&" itself is passed over, so in "& &lt;" the second reference is still
        // decoded.
        out += '&';
        ++i;
    }
    // Collapsing comes last so that white space written as a reference, such as "&#10;", is folded
    // too.
    return collapse(out);
}

std::string clip(std::string_view text, std::size_t n) {
    const std::string_view t = trim(text);
    if (count_chars(t) <= n) return std::string(t);
    // Without this, n - 1 below would wrap round to a huge number.
    if (n == 0) return {};
    std::string out;
    std::size_t kept = 0, i = 0;
    while (i < t.size()) {
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            // Stopping at the first byte of a character never splits one, and n - 1 leaves room
            // for the mark: "abcd" with n = 3 gives "ab…".
            if (kept == n - 1) break;
            ++kept;
        }
        out += t[i++];
    }
    return out + clip_mark;
}

std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    const std::string lower = ascii_lower(tag);
    std::size_t from = 0;
    for (;;) {
        const std::size_t pos = lower.find(name, from);
        // An empty name would match at the same place for ever, so it is turned away here.
        if (pos == std::string::npos || name.empty()) return std::nullopt;
        from = pos + name.size();
        // The name must start the text or follow white space, so "name" is not found inside
        // "data-name". A refused match sends the search on from its end.
        if (pos != 0 && !space_before(tag, pos)) continue;
        std::size_t j = pos + name.size();
        while (std::size_t n = space_at(tag, j)) j += n;
        if (j >= tag.size() || tag[j] != '=') continue;
        ++j;
        while (std::size_t n = space_at(tag, j)) j += n;
        if (j >= tag.size()) return std::nullopt;
        std::size_t start = j, end;
        if (tag[j] == '"' || tag[j] == '\'') {
            start = j + 1;
            end = tag.find(tag[j], start);
            // A value whose quote is never closed runs to the end of the tag.
            if (end == std::string_view::npos) end = tag.size();
        } else {
            end = j;
            while (end < tag.size() && tag[end] != '/' && !space_at(tag, end)) ++end;
        }
        return decode(tag.substr(start, end - start));
    }
}

std::optional<Preview> parse(std::string_view text, const url::Url& url) {
    const std::string lower = ascii_lower(text);
    // Without a closing head tag the whole text is searched.
    const std::size_t head_end = std::min(lower.find("</head>"), lower.size());
    const std::string_view head = std::string_view(lower).substr(0, head_end);

    std::string title, plain, social, site;
    for (std::size_t from = 0;;) {
        const std::size_t open = head.find("<meta", from);
        if (open == std::string_view::npos) break;
        const std::size_t close = std::min(head.find('>', open), head_end);
        from = close;
        // Cut from the original text, so values keep their upper and lower case.
        const std::string_view tag = text.substr(open, close - open);
        auto key = attribute(tag, "property");
        if (!key) key = attribute(tag, "name");
        if (!key) continue;
        const std::string k = ascii_lower(*key);
        std::string* slot = nullptr;
        if (k == "og:title" || k == "twitter:title") slot = &title;
        else if (k == "description") slot = &plain;
        else if (k == "og:description" || k == "twitter:description") slot = &social;
        else if (k == "og:site_name") slot = &site;
        // The first value that is not empty wins; a tag with empty or absent content leaves the
        // slot open for a later one.
        if (slot && slot->empty()) *slot = attribute(tag, "content").value_or("");
    }

    // The title element is used only when no meta tag gave a title with visible text.
    if (trim(title).empty()) {
        const std::size_t open = head.find("<title");
        if (open == std::string_view::npos) return std::nullopt;
        // Looking for ">" first passes over any attributes on the title tag.
        const std::size_t gt = head.find('>', open);
        if (gt == std::string_view::npos) return std::nullopt;
        const std::size_t close = head.find("</title>", gt);
        if (close == std::string_view::npos) return std::nullopt;
        title = decode(text.substr(gt + 1, close - gt - 1));
    }

    Preview p;
    p.t = clip(title, title_length);
    if (p.t.empty()) return std::nullopt;
    // The social description goes ahead of the plain one, whichever comes first in the page.
    p.d = clip(trim(social).empty() ? plain : social, description_length);
    if (!trim(site).empty()) {
        p.s = clip(site, site_length);
    } else {
        std::string_view host = url.host;
        while (host.starts_with("www.")) host.remove_prefix(4);
        p.s = std::string(host);
    }
    p.u = url.href();
    return p;
}

std::string to_json(const std::optional<Preview>& preview) {
    if (!preview) return "null";
    nlohmann::ordered_json o;
    o["u"] = preview->u;
    o["t"] = preview->t;
    if (!preview->d.empty()) o["d"] = preview->d;
    o["s"] = preview->s;
    // With the replace handler, invalid UTF-8 is written as U+FFFD; the default handler would
    // throw.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kavri::preview
