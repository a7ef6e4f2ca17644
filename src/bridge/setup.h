// Start-up work that needs no window: the stored theme and the shared state
// the commands use (the data folder is the desktop's, desktop/desktop.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/app.h"
#include "common/chat.h"
#include "common/result.h"

namespace kavri {

// The theme a `theme` file's text asks for: trimmed, then "dark" and
// "light" exactly; anything else follows the desktop. A missing or
// unreadable file (none) is light.
Theme theme_from_file_text(const std::optional<std::string>& text);
// Reads `theme` in the data folder (none when missing, unreadable or not UTF-8).
std::optional<std::string> read_theme_file(const std::filesystem::path& data_dir);

// The `set_theme` command's body: applies and stores an exact choice,
// ignores any other text.
void set_theme(App* app, const std::filesystem::path& data_dir, const std::string& choice);

// Builds the shared state: base address, stored session of its origin.
std::shared_ptr<Chat> build_chat(const std::filesystem::path& data_dir);

}  // namespace kavri
