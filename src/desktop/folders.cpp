// The person's XDG folders: the application's data folder and where saved
// downloads go.
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app_config.h"
#include "desktop/desktop.h"

namespace kavri {

namespace {

// An empty HOME counts as unset; otherwise paths built on it would be relative to the working
// directory.
std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

Result<std::filesystem::path> make_data_folder(const std::filesystem::path& xdg_data_home) {
    // Joined to an empty path, the identifier alone would name a folder in the working directory.
    if (xdg_data_home.empty()) return fail("the data folder could not be found");
    std::filesystem::path dir = xdg_data_home / app_config::identifier;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(dir.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + ": not a folder");
    return dir;
}

// Reads user-dirs.dirs itself. With HOME=/home/u, the line XDG_DOWNLOAD_DIR="$HOME/Downloads"
// gives /home/u/Downloads. Lines that do not fit are passed over, and when several fit, the last
// one wins.
std::optional<std::filesystem::path> downloads_folder() {
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored and ~/.config is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (auto home = home_folder()) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    std::ifstream in(config / "user-dirs.dirs");
    if (!in) return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR";
    while (std::getline(in, line)) {
        std::string_view s = line;
        skip_blanks(s);
        if (!s.starts_with(key)) continue;
        s.remove_prefix(key.size());
        skip_blanks(s);
        // Demanding "=" next also turns away longer keys that merely begin with this one.
        if (s.empty() || s.front() != '=') continue;
        s.remove_prefix(1);
        skip_blanks(s);
        if (s.empty() || s.front() != '"') continue;
        s.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A backslash keeps the next character as it is, so \" does not end the value.
            if (s[i] == '\\' && i + 1 < s.size()) {
                value += s[++i];
            } else if (s[i] == '"') {
                closed = true;
                break;
            } else {
                value += s[i];
            }
        }
        if (!closed) continue;
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            auto home = home_folder();
            if (!home) continue;
            // 5 is the length of "$HOME". The slashes after it must go as well, because joining a
            // path that starts with "/" would replace the home folder.
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            found = rest.empty() ? *home : *home / rest;
        } else if (value.starts_with("/")) {
            found = std::filesystem::path(value);
        }
    }
    return found;
}

}  // namespace kavri
