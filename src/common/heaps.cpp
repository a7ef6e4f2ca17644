/*
 * Caps glibc's malloc arenas at two, for this process through mallopt and for its children through
 * the environment, and remembers whether it added the variable itself.
 */
#include "common/heaps.h"

#include <malloc.h>

#include <cstdlib>

namespace kavri {

namespace {

constexpr const char* heaps_setting = "MALLOC_ARENA_MAX";
bool made_here = false;

}  // namespace

void limit_heaps() {
    if (std::getenv(heaps_setting)) return;
    mallopt(M_ARENA_MAX, 2);
    made_here = setenv(heaps_setting, "2", 0) == 0;
}

const char* heaps_setting_made_here() { return made_here ? heaps_setting : nullptr; }

}  // namespace kavri
