#include "server/server.h"

#include <cstdlib>

namespace kavri {

std::string base_url() {
    const char* env = std::getenv("KAVRI_CHAT_BASE_URL");
    std::string text = env && *env ? env : "https://chat.kavri.app";
    if (text.back() != '/') text += '/';
    return text;
}

}  // namespace kavri
