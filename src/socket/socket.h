// The live socket: at most one WebSocket connection to the chat server per
// process. Server texts reach the page as `chat` events, page texts go out
// as text frames, and the connection's opening and end reach the page as
// `socket` events. The native side never reconnects by itself; the page
// asks again after every reported end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/app.h"
#include "common/chat.h"
#include "common/command.h"
#include "common/result.h"

namespace kavri {

inline constexpr const char* socket_path = "/api/chat/v1/ws";
inline constexpr const char* keepalive_text = R"({"type":"ping"})";
inline constexpr const char* reconnecting_text = "Kavri Chat is reconnecting.";
inline constexpr const char* sign_in_again_text = "Sign in to Kavri Chat again.";
inline constexpr const char* bad_header_text = "failed to parse header value";

// Close codes the task reports.
inline constexpr int close_normal = 1000;
inline constexpr int close_abnormal = 1006;
inline constexpr int close_idle = 4000;
inline constexpr int close_moved = 4421;

// The periods and trust of a connection. The defaults are the product's;
// tests shorten the periods and trust a CA of their own.
struct SocketOptions {
    // Keep-alive text period; the first one goes out right after the handshake.
    std::chrono::milliseconds ping_period{25'000};
    // A connection with no incoming frame for longer than this is dropped.
    std::chrono::milliseconds idle_limit{75'000};
    // Bound on name resolution, TCP, TLS and the upgrade together.
    std::chrono::milliseconds handshake_limit{15'000};
    // How long a close frame we send may wait for the server's answer
    // before the transport is closed all the same.
    std::chrono::milliseconds close_grace{2'000};
    // PEM certificates trusted in place of the system's store (tests only).
    std::optional<std::string> trusted_pem;
    // Server-address rediscovery after close code 4421; `discover` when empty.
    std::function<void(Chat&)> rediscover;
    // Called once the task has ended, after its report (tests only).
    std::function<void()> finished;
};

// The outgoing queue: unbounded, first in first out, one receiving end
// (the socket task). It counts as live while a sending end exists and the
// task has not dropped its receiving end.
class SocketQueue {
public:
    // Adds one text; false when the receiving end is gone.
    bool push(std::string text);
    // The next text, if any.
    std::optional<std::string> pop();
    // True when every sending end is gone and no text is left.
    bool closed_and_empty() const;
    bool receiver_alive() const;

    // The task's side: `wake` is called (under the queue's mutex, so it must
    // only post work) whenever a text arrives or the senders are gone.
    void listen(std::function<void()> wake);
    // Drops the receiving end: texts still queued are lost, later pushes fail.
    void drop_receiver();
    // Marks the sending end gone (called by the sender's destructor).
    void close_senders();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> texts_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
    std::function<void()> wake_;
};

// The sending end stored in `Chat::socket_sender`; dropping it closes the queue.
class QueueSender final : public SocketSender {
public:
    explicit QueueSender(std::shared_ptr<SocketQueue> queue) : queue_(std::move(queue)) {}
    ~QueueSender() override { queue_->close_senders(); }
    bool send(std::string text) override { return queue_->push(std::move(text)); }
    bool live() const override { return queue_->receiver_alive(); }

private:
    std::shared_ptr<SocketQueue> queue_;
};

// The socket address of an API origin: scheme `wss` when the origin's
// scheme is exactly "https", else `ws`; same host and port; path
// /api/chat/v1/ws.
std::string socket_url(const std::string& api_origin);

// Starts a connection unless one is connecting or open (then the page is
// told it is open). Fails with "Sign in to Kavri Chat again." when nobody
// is signed in. Returns without waiting for the connection.
Status socket_connect(const std::shared_ptr<Chat>& chat, App& app, const SocketOptions& options = {});

// Puts one text into the live connection's queue, or fails with
// "Kavri Chat is reconnecting.".
Status socket_send(Chat& chat, std::string text);

// Silences the live socket on sign-out: clears the stored sending end (its
// task sends a close frame and ends) and raises the generation together,
// so the ending task tells the page nothing.
void socket_stop(Chat& chat);

// Everything one socket task holds from its start to its end.
struct SocketJob {
    std::string url;
    std::string token;
    std::shared_ptr<SocketQueue> queue;  // the receiving end
    std::shared_ptr<Chat> chat;
    std::uint64_t generation = 0;
    App* app = nullptr;
    SocketOptions options;
};

// The socket task: connects, passes frames both ways until the connection
// ends, then reports the end when its generation is still current. Runs on
// the runtime's socket thread, never waiting on anything else.
void run_socket(SocketJob job);

// The page commands.
void socket_connect_command(Context& ctx, Call call, Responder respond);
Result<Reply> socket_send_command(Context& ctx, const Call& call);

}  // namespace kavri
