#include "accounts/accounts.h"

namespace kavri {

std::optional<Session> load_session(const std::filesystem::path&, const std::string&) {
    return std::nullopt;
}

}  // namespace kavri
