/*
 * Answers the notification commands on a system that shows no notifications. notify_command checks
 * its arguments and passes them to post, which builds two strings and drops them. Both permission
 * commands give the same fixed text, and the settings command passes on the failure of
 * open_settings. The one shared state is the application handle, set once by setup and read
 * through app, which gives null before that.
 */
#include "notify/notify.h"

#include <sys/random.h>

#include <array>
#include <atomic>

#include "app_config.h"

namespace kavri::notify {

namespace {

constexpr const char* permission_text = "unsupported";
constexpr const char* no_settings_text = "Kavri Chat cannot open notification settings on this system.";

std::atomic<App*> kept{nullptr};

}  // namespace

std::string identifier(std::int64_t channel) {
    std::array<unsigned char, 8> bytes{};
    // A short read counts as a failure as well. With all zeros, identifiers of one channel are
    // equal.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.fill(0);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "kavrichat." + std::to_string(channel) + ".";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string thread_id(std::int64_t channel) { return "channel-" + std::to_string(channel); }

void post(std::int64_t channel, std::string_view, std::string_view, bool) {
    // Built and dropped: nothing on this system shows them.
    [[maybe_unused]] const std::string id = identifier(channel);
    [[maybe_unused]] const std::string thread = thread_id(channel);
}

Status open_settings(std::string_view) { return fail(no_settings_text); }

void setup(App* app) {
    App* none = nullptr;
    // Swaps only while the handle is still null, so of two racing callers one wins; the value
    // written back to none is not needed.
    kept.compare_exchange_strong(none, app);
}

App* app() { return kept.load(); }

}  // namespace kavri::notify

namespace kavri {

// Arguments are checked although nothing is shown: the first bad one is the answer, and a missing
// sound counts as true.
Result<Reply> notify_command(Context&, const Call& call) {
    auto title = arg_text(call, "title");
    if (!title) return title.failure();
    auto body = arg_text(call, "body");
    if (!body) return body.failure();
    auto channel = arg_i64(call, "channel");
    if (!channel) return channel.failure();
    auto sound = arg_opt_bool(call, "sound");
    if (!sound) return sound.failure();
    notify::post(*channel, *title, *body, sound->value_or(true));
    return Reply(NullReply{});
}

void notification_permission_command(Context&, Call, Responder respond) {
    respond(Reply(TextReply{notify::permission_text}));
}

void notification_request_command(Context&, Call, Responder respond) {
    respond(Reply(TextReply{notify::permission_text}));
}

Result<Reply> notification_settings_command(Context&, const Call&) {
    auto opened = notify::open_settings(app_config::identifier);
    if (!opened) return opened.failure();
    return Reply(NullReply{});
}

}  // namespace kavri
