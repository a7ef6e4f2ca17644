// Application updates: the state of update checks and of a downloaded update.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kavri {

// A downloaded, verified update waiting for the person to restart into it.
struct PendingUpdate {
    std::string version;
    std::string path;
};

// The native update state, one per process: nothing pending and no check
// running at start.
struct Updates {
    std::mutex pending_mutex;
    std::optional<PendingUpdate> pending;
    std::atomic<bool> checking{false};
};

}  // namespace kavri
