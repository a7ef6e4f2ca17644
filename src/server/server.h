// Server access: the server's address and discovery, the API proxy, file
// transfer, saved downloads and external links.
#pragma once

#include <string>

#include "common/chat.h"
#include "common/result.h"

namespace kavri {

// The configured server base address, "scheme://host[:port]/".
std::string base_url();

}  // namespace kavri
