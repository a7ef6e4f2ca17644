/*
 * Reads typed arguments out of a call and sees to it that one answer at most goes back for it. The
 * JSON readers go through lookup, which turns a raw body or a missing required key into a failure,
 * and then check the type themselves; arg_header looks in the headers instead. Copies of a
 * Responder share one State, whose atomic flag decides which answer reaches the sink, and the
 * State's destructor uses the same flag to fail a call nobody answered.
 */
#include "common/command.h"

#include <atomic>
#include <limits>

namespace kavri {

struct Responder::State {
    Sink sink;
    std::atomic<bool> answered{false};

    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
        if (answered.exchange(true)) return;
        // An exception leaving a destructor would end the process, so one thrown by the sink is
        // swallowed.
        try {
            sink(fail(unfinished_text));
        } catch (...) {
        }
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Responder::operator()(Result<Reply> answer) const {
    // exchange sets the flag and returns its earlier value in one step, so of two threads
    // answering together just one sees false and calls the sink.
    if (state_->answered.exchange(true)) return;
    state_->sink(std::move(answer));
}

namespace {

std::string invalid_args(const Call& call, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(call.name).append("`: ").append(reason);
    return text;
}

std::string json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::string: return "string " + v.dump();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::array: return "sequence";
        default: return "value";
    }
}

// The value under `key`, or a failure for a raw body or a missing key.
// `optional` keys answer null when absent.
Result<const nlohmann::json*> lookup(const Call& call, std::string_view key, bool optional) {
    // Checked before `optional`: a raw call fails even for a key that may be absent.
    if (!call.args) {
        return fail(invalid_args(call, key,
                                 "command " + call.name + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload"));
    }
    // Static because its address is returned. The other pointer returned leads into call.args, so
    // it holds only while the call lives unchanged.
    static const nlohmann::json null_value;
    if (call.args->is_object()) {
        auto it = call.args->find(std::string(key));
        if (it != call.args->end()) return &*it;
    }
    if (optional) return &null_value;
    return fail(invalid_args(call, key, "command " + call.name + " missing required key " + std::string(key)));
}

}  // namespace

Result<std::string> arg_text(const Call& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return v.failure();
    if (!(*v)->is_string())
        return fail(invalid_args(call, key, "invalid type: " + json_kind(**v) + ", expected a string"));
    return (*v)->get<std::string>();
}

Result<std::int64_t> arg_i64(const Call& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return v.failure();
    const nlohmann::json& j = **v;
    // Tested first, since is_number_integer is true for unsigned values too. 9223372036854775807
    // passes; 9223372036854775808 fits uint64 but not int64 and fails instead of wrapping to a
    // negative number.
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        return fail(invalid_args(call, key, "invalid value: integer `" + j.dump() + "`, expected i64"));
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    // A float lands here even when it is whole: 3.0 is reported as floating point `3.0`.
    return fail(invalid_args(call, key, "invalid type: " + json_kind(j) + ", expected i64"));
}

Result<std::optional<bool>> arg_opt_bool(const Call& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return v.failure();
    if ((*v)->is_null()) return std::optional<bool>{};
    if (!(*v)->is_boolean())
        return fail(invalid_args(call, key, "invalid type: " + json_kind(**v) + ", expected a boolean"));
    return std::optional<bool>((*v)->get<bool>());
}

Result<std::optional<nlohmann::json>> arg_opt_json(const Call& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return v.failure();
    if ((*v)->is_null()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(**v);
}

std::optional<std::string> arg_header(const Call& call, const std::string& name) {
    auto it = call.headers.find(name);
    if (it == call.headers.end()) return std::nullopt;
    return it->second;
}

}  // namespace kavri
