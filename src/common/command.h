// What every command body is given and what it answers: one call from the
// page, the shared state and the desktop, the reply, the responder that
// carries a reply back once, and the readers of the call's arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/app.h"
#include "common/chat.h"
#include "common/result.h"

namespace kavri {

namespace updates {
struct Updates;
}
namespace calls {
class Engine;
}

// One call from the page.
struct Call {
    std::string name;
    // The JSON object of arguments, or the raw bytes of upload and
    // save_download; exactly one is present.
    std::optional<nlohmann::json> args;
    std::optional<std::string> raw;
    // Request headers, names in lower case.
    std::map<std::string, std::string> headers;
};

// What a command answers: a JSON value, a text, raw bytes or nothing.
// Ordered, so that answers whose key order is fixed keep it on the wire.
struct JsonReply {
    nlohmann::ordered_json value;
};
struct TextReply {
    std::string text;
};
struct BytesReply {
    std::string bytes;
};
struct NullReply {};
using Reply = std::variant<JsonReply, TextReply, BytesReply, NullReply>;

// What every command body is given: the shared state and the desktop.
struct Context {
    std::shared_ptr<Chat> chat;
    App* app = nullptr;
    std::shared_ptr<updates::Updates> updates;  // none: no update checks
    std::shared_ptr<calls::Engine> calls;       // none: no calls here
};

// Carries the answer of one call back to the page, exactly once: the first
// answer counts and later ones are dropped; when the last copy goes away
// unanswered (its work was dropped), the call fails with unfinished_text.
// Copies share one state and may answer from any thread.
class Responder {
public:
    using Sink = std::function<void(Result<Reply>)>;
    explicit Responder(Sink sink);
    void operator()(Result<Reply> answer) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

inline constexpr const char* unfinished_text = "The command did not finish.";

// Command bodies. One that answers at once runs on the main thread and
// returns its answer; one that answers later starts its work and hands the
// answer to the responder whenever that work is done, never waiting for it.
using AnswerNow = Result<Reply> (*)(Context& ctx, const Call& call);
using AnswerLater = void (*)(Context& ctx, Call call, Responder respond);

// Argument readers: each failure is the one-line text that names the
// command and the key (and, for a wrong type, the reason).
Result<std::string> arg_text(const Call& call, std::string_view key);
Result<std::int64_t> arg_i64(const Call& call, std::string_view key);
Result<std::optional<bool>> arg_opt_bool(const Call& call, std::string_view key);
// An optional JSON value: absent and null both give none.
Result<std::optional<nlohmann::json>> arg_opt_json(const Call& call, std::string_view key);
// The value of a request header of a raw call (`name` in lower case), or none.
std::optional<std::string> arg_header(const Call& call, const std::string& name);

}  // namespace kavri
