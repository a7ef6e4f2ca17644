#include "bridge/setup.h"

#include <fstream>
#include <system_error>

#include <glib.h>

#include "accounts/accounts.h"
#include "app_config.h"
#include "common/files.h"
#include "server/server.h"

namespace kavri {

namespace {
constexpr const char* theme_file = "theme";
}

Result<std::filesystem::path> make_data_folder(const std::filesystem::path& xdg_data_home) {
    if (xdg_data_home.empty()) return fail("the data folder could not be found");
    std::filesystem::path dir = xdg_data_home / app_config::identifier;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(dir.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + ": not a folder");
    return dir;
}

std::optional<std::string> read_theme_file(const std::filesystem::path& data_dir) {
    auto text = read_file(data_dir / theme_file);
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return std::nullopt;
    return text;
}

Theme theme_from_file_text(const std::optional<std::string>& text) {
    if (!text) return Theme::light;
    // Trim Unicode white space at both ends.
    const char* begin = text->data();
    const char* end = begin + text->size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
        end = prev;
    }
    std::string_view word(begin, static_cast<size_t>(end - begin));
    if (word == "dark") return Theme::dark;
    if (word == "light") return Theme::light;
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
