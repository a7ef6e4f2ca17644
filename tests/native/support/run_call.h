// Runs one call through the dispatcher, as the page makes it, and waits for
// its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"

namespace kavri::testing {

inline Result<Reply> run_call(Context& ctx, Call call) {
    auto done = std::make_shared<std::promise<Result<Reply>>>();
    auto answer = done->get_future();
    dispatch_command(ctx, std::move(call), [done](Result<Reply> r) { done->set_value(std::move(r)); });
    if (answer.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return fail("no answer");
    return answer.get();
}

inline Call json_call(std::string name, nlohmann::json args) {
    Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    return c;
}

}  // namespace kavri::testing
