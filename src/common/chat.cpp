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
    // The base is always "scheme://[user[:password]@]host[:port]/"; its
    // origin is scheme, host and port, without user information or the
    // closing slash. User information never holds a raw "@" or "/".
    std::string text = base;
    if (!text.empty() && text.back() == '/') text.pop_back();
    auto authority = text.find("://");
    if (authority == std::string::npos) return text;
    authority += 3;
    auto at = text.rfind('@');
    if (at != std::string::npos && at >= authority) text.erase(authority, at + 1 - authority);
    return text;
}

}  // namespace kavri
