#include "common/chat.h"

namespace kavri {

std::optional<std::string> Chat::token() const {
    auto held = lock(session_mutex);
    if (!session) return std::nullopt;
    return session->token;
}

std::string Chat::api_base() const {
    auto held = lock(api_base_mutex);
    return api_base_value;
}

std::string Chat::origin() const {
    // The base is always "scheme://host[:port]/" without user info after
    // normalisation; its origin text drops the closing slash.
    std::string text = base;
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace kavri
