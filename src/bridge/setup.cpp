/*
 * Keeps the theme as one word in the data folder and builds the chat state the commands share.
 * Reading takes two steps, text first and theme second, so that a missing file and an unknown word
 * can give different themes. Storing checks the word first, and the session is loaded only once
 * the chat exists, since the chat supplies its origin.
 */
#include "bridge/setup.h"

#include <fstream>

#include "accounts/accounts.h"
#include "common/files.h"
#include "common/text.h"
#include "server/server.h"

namespace kavri {

namespace {
constexpr const char* theme_file = "theme";
}

std::optional<std::string> read_theme_file(const std::filesystem::path& data_dir) {
    auto text = read_file(data_dir / theme_file);
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    return text;
}

Theme theme_from_file_text(const std::optional<std::string>& file_text) {
    if (!file_text) return Theme::light;
    const std::string_view word = text::trim(*file_text);
    if (word == "dark") return Theme::dark;
    if (word == "light") return Theme::light;
    // A stored "system" has no test of its own and lands here, as do "Dark" and an empty file.
    return Theme::system;
}

void set_theme(App* app, const std::filesystem::path& data_dir, const std::string& choice) {
    Theme theme;
    if (choice == "light") theme = Theme::light;
    else if (choice == "dark") theme = Theme::dark;
    else if (choice == "system") theme = Theme::system;
    else return;
    if (app) app->apply_theme(theme);
    // Written whole; a failure is dropped (the windows already show it).
    std::ofstream out(data_dir / theme_file, std::ios::binary | std::ios::trunc);
    out << choice;
}

std::shared_ptr<Chat> build_chat(const std::filesystem::path& data_dir) {
    std::string base = base_url();
    auto chat = std::make_shared<Chat>(base, data_dir, std::nullopt);
    auto stored = load_session(data_dir, chat->origin());
    if (stored) {
        auto held = lock(chat->session_mutex);
        chat->session = std::move(stored);
    }
    return chat;
}

}  // namespace kavri
