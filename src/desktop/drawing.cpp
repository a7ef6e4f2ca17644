// Whether this computer has a GPU for the web engine to draw with.
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "desktop/desktop.h"

namespace kavri {

bool paint_without_gpu(const std::filesystem::path& dri, const char* always_software) {
    if (always_software && *always_software && std::strcmp(always_software, "0") != 0) return true;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
    }
    return true;
}

}  // namespace kavri
