// Desktop notifications. This platform shows none: `notify` builds the
// notification's identifier and thread id and drops them, the permission is
// always "unsupported", and the system's notification settings cannot be
// opened from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/app.h"
#include "common/command.h"
#include "common/result.h"

namespace kavri::notify {

// "kavrichat.", the conversation id, "." and 16 lower-case hex digits of 8
// random bytes (zeros when the random source fails).
std::string identifier(std::int64_t channel);
// "channel-" and the conversation id.
std::string thread_id(std::int64_t channel);

// Posts one notification for a conversation; here it builds its identifier
// and thread id and shows nothing.
void post(std::int64_t channel, std::string_view title, std::string_view body, bool sound);

// Opens the system's notification settings for the application with this
// identifier; this system has none to open, so it fails and starts nothing.
Status open_settings(std::string_view application);

// Keeps the application handle; a later call keeps the first.
void setup(App* app);
App* app();

}  // namespace kavri::notify

namespace kavri {
Result<Reply> notify_command(Context& ctx, const Call& call);
void notification_permission_command(Context& ctx, Call call, Responder respond);
void notification_request_command(Context& ctx, Call call, Responder respond);
Result<Reply> notification_settings_command(Context& ctx, const Call& call);
}  // namespace kavri
