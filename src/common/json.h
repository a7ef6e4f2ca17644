// JSON that comes from outside the program (server answers, stored files,
// the page's arguments) and JSON text that leaves it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavri {

// Arrays and objects nested deeper than this are not read: every later step
// (copying, converting, writing) walks a value recursively.
inline constexpr std::size_t max_json_depth = 512;

// True when no array or object in the JSON text lies more than `limit`
// levels deep. Exact for every text that is JSON.
bool json_depth_within(std::string_view text, std::size_t limit = max_json_depth);

// The value of one JSON text (white space around it allowed), or none when
// the text is not JSON or nests deeper than max_json_depth.
std::optional<nlohmann::json> read_json(std::string_view text);

// Compact JSON text. Strings that are not UTF-8 are written with U+FFFD in
// place of their invalid bytes, so writing never fails.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace kavri
