#include "socket/socket.h"

#include <utility>

#include "common/url.h"

namespace kavri {

bool SocketQueue::push(std::string text) {
    auto held = lock(mutex_);
    if (receiver_gone_) return false;
    texts_.push_back(std::move(text));
    if (wake_) wake_();
    return true;
}

std::optional<std::string> SocketQueue::pop() {
    auto held = lock(mutex_);
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

bool SocketQueue::closed_and_empty() const {
    auto held = lock(mutex_);
    return senders_gone_ && texts_.empty();
}

bool SocketQueue::receiver_alive() const {
    auto held = lock(mutex_);
    return !receiver_gone_;
}

void SocketQueue::listen(std::function<void()> wake) {
    auto held = lock(mutex_);
    wake_ = std::move(wake);
    if (wake_ && (senders_gone_ || !texts_.empty())) wake_();
}

void SocketQueue::drop_receiver() {
    std::function<void()> wake;
    std::deque<std::string> lost;
    {
        auto held = lock(mutex_);
        receiver_gone_ = true;
        lost.swap(texts_);
        wake.swap(wake_);
    }
    // The lost texts and the wake-up are let go outside the lock.
}

void SocketQueue::close_senders() {
    auto held = lock(mutex_);
    senders_gone_ = true;
    if (wake_) wake_();
}

std::string socket_url(const std::string& api_origin) {
    auto address = url::parse(api_origin);
    // The API origin is always an address; anything else makes an address
    // that the task refuses with the parser's message.
    if (!address) return api_origin;
    // The host, port and user information stay; the path, query and fragment go.
    address->scheme = address->scheme == "https" ? "wss" : "ws";
    address->path = {"api", "chat", "v1", "ws"};
    address->query.reset();
    address->fragment.reset();
    return address->href();
}

Status socket_connect(const std::shared_ptr<Chat>& chat, App& app, const SocketOptions& options) {
    {
        auto held = lock(chat->socket_sender_mutex);
        if (chat->socket_sender && chat->socket_sender->live()) {
            // A task is connecting or open: the page hears "open" now, and
            // texts it sends meanwhile wait in that task's queue.
            app.emit("socket", {{"state", "open"}});
            return ok_status();
        }
    }
    auto token = chat->token();
    if (!token) return fail(sign_in_again_text);

    auto queue = std::make_shared<SocketQueue>();
    std::shared_ptr<SocketSender> previous;
    std::uint64_t generation = 0;
    {
        // The stored sending end and the generation change together, so an
        // ending task sees either both or neither.
        auto held = lock(chat->socket_sender_mutex);
        previous = std::exchange(chat->socket_sender, std::make_shared<QueueSender>(queue));
        generation = ++chat->socket_generation;
    }
    previous.reset();

    SocketJob job;
    job.url = socket_url(chat->api_base());
    job.token = std::move(*token);
    job.queue = std::move(queue);
    job.chat = chat;
    job.generation = generation;
    job.app = &app;
    job.options = options;
    run_socket(std::move(job));
    return ok_status();
}

Status socket_send(Chat& chat, std::string text) {
    auto held = lock(chat.socket_sender_mutex);
    if (chat.socket_sender && chat.socket_sender->send(std::move(text))) return ok_status();
    return fail(reconnecting_text);
}

void socket_stop(Chat& chat) {
    std::shared_ptr<SocketSender> previous;
    {
        auto held = lock(chat.socket_sender_mutex);
        previous = std::move(chat.socket_sender);
        chat.socket_sender.reset();
        ++chat.socket_generation;
    }
    // Dropping the last sending end closes the queue: the task sends a
    // close frame and ends without a report.
}

void socket_connect_command(Context& ctx, Call, Responder respond) {
    if (!ctx.chat || !ctx.app) return respond(fail("the live socket is not available"));
    auto started = socket_connect(ctx.chat, *ctx.app);
    respond(started ? Result<Reply>(Reply(NullReply{})) : Result<Reply>(started.failure()));
}

Result<Reply> socket_send_command(Context& ctx, const Call& call) {
    auto text = arg_text(call, "text");
    if (!text) return text.failure();
    if (!ctx.chat) return fail(reconnecting_text);
    auto sent = socket_send(*ctx.chat, std::move(*text));
    if (!sent) return sent.failure();
    return Reply(NullReply{});
}

}  // namespace kavri
