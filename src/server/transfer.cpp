// Encrypted file transfer: uploads and downloads of the files that the page
// encrypts and decrypts.
#include <limits>

#include "common/runtime.h"
#include "server/server.h"

namespace kavri {

namespace {

constexpr const char* expected_encrypted = "Expected the encrypted file.";
constexpr const char* missing_conversation = "Missing the conversation.";
constexpr const char* unknown_file = "Unknown file.";
constexpr const char* file_gone = "That file is no longer available.";
constexpr const char* octet_stream = "application/octet-stream";
constexpr std::size_t file_id_length = 36;
constexpr std::uint16_t status_ok = 200;

// Decimal text of a signed 64-bit number, with an optional sign.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The bound depends on the sign, because a negative number may reach 9223372036854775808, one
    // more than a positive one.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude cannot pass the limit: at 922337203685477580
        // a positive number still takes a 7, but for an 8 the right side is 922337203685477579 and
        // the text is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The magnitude of the lowest value does not fit in int64_t, so one is taken off before the
    // cast and subtracted again after it.
    if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return static_cast<std::int64_t>(magnitude);
}

// Admits hex digits and hyphens, the hyphens in any position. With no slash, dot, percent sign or
// question mark, the id stays a single segment of the request path.
bool file_id_ok(std::string_view id) {
    if (id.size() != file_id_length) return false;
    for (char c : id) {
        const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void upload_command(Context& ctx, Call call, Responder respond) {
    if (!call.raw) return respond(fail(expected_encrypted));
    auto channel_text = arg_header(call, "x-channel");
    if (!channel_text) return respond(fail(missing_conversation));
    auto channel = parse_i64(*channel_text);
    if (!channel) return respond(fail(missing_conversation));
    // The path uses the parsed number, not the header's text, so "+007" becomes
    // channels/7/attachments. The closure owns the path and the bytes, since the blocking send
    // needs them after the handler's locals are gone.
    off_main(
        [chat = ctx.chat, path = "channels/" + std::to_string(*channel) + "/attachments",
         bytes = std::move(*call.raw)]() -> Result<Reply> {
            // as_result folds failures into the answer, so a lost connection reaches the page as a
            // successful command with status 0.
            return Reply(
                JsonReply{as_result(send(*chat, "POST", path, std::string_view(bytes), octet_stream, true)).to_json()});
        },
        std::move(respond));
}

void download_command(Context& ctx, Call call, Responder respond) {
    auto id = arg_text(call, "id");
    if (!id) return respond(id.failure());
    if (!file_id_ok(*id)) return respond(fail(unknown_file));
    off_main(
        [chat = ctx.chat, path = "attachments/" + *id]() -> Result<Reply> {
            auto reply = send(*chat, "GET", path, std::nullopt, "", true);
            if (!reply) return reply.failure();
            // Any status but 200 becomes a failure, so that an error body is not handed over as
            // file bytes.
            if (reply->status != status_ok) return fail(file_gone);
            return Reply(BytesReply{std::move(reply->body)});
        },
        std::move(respond));
}

}  // namespace kavri
