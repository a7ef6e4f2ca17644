// The person's XDG user folders: where saved downloads go.
#include <cstdlib>
#include <fstream>

#include "server/server.h"

namespace kavri {

namespace {

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

std::optional<std::filesystem::path> downloads_folder() {
    std::filesystem::path config;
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
        if (s.empty() || s.front() != '=') continue;
        s.remove_prefix(1);
        skip_blanks(s);
        if (s.empty() || s.front() != '"') continue;
        s.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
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
