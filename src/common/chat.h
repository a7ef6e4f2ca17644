// The native side's shared state, one per process, shared by reference count
// between the main thread, the task runtime and the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavri {

// This device's signed-in account on one server.
struct Session {
    std::string token;   // the device's bearer token
    std::string device;  // the server's id of this device
    std::int64_t user = 0;
    bool operator==(const Session&) const = default;
};

// The sending end of the live socket's outgoing queue of texts. The socket
// task owns the receiving end; a sender whose task ended refuses new texts.
class SocketSender {
public:
    virtual ~SocketSender() = default;
    // False when the connection behind it has ended.
    virtual bool send(std::string text) = 0;
    // True while the task behind it still connects or runs.
    virtual bool live() const { return true; }
};

// Takes a mutex. std::mutex has no poisoned state: a holder that failed
// released it on unwinding, so the lock is always usable again.
template <class M>
[[nodiscard]] std::unique_lock<M> lock(M& m) {
    return std::unique_lock<M>(m);
}

struct Chat {
    // Fields in declared order. Each mutex guards the value below it and is
    // held only to read or replace that value, never across network I/O.
    const std::string base;  // configured server base, "scheme://host[:port]/"
    mutable std::mutex api_base_mutex;
    std::string api_base_value;  // current API origin, replaced by discovery
    const std::filesystem::path data_dir;
    mutable std::mutex session_mutex;
    std::optional<Session> session;
    mutable std::mutex socket_sender_mutex;
    std::shared_ptr<SocketSender> socket_sender;
    std::atomic<std::uint64_t> socket_generation{0};
    mutable std::mutex link_done_mutex;
    bool link_done = false;
    std::atomic<std::uint64_t> link_counter{0};

    Chat(std::string base_url, std::filesystem::path data_folder, std::optional<Session> stored)
        : base(base_url),
          api_base_value(std::move(base_url)),
          data_dir(std::move(data_folder)),
          session(std::move(stored)) {}

    // A copy of the held session's token, or none.
    std::optional<std::string> token() const;
    // A copy of the current API origin.
    std::string api_base() const;
    // The configured base's origin text: the key of stored sessions.
    std::string origin() const;
};

}  // namespace kavri
