// The task runtime: a pool that runs task commands, and a larger blocking
// pool for HTTP exchanges and file work, so that slow previews or downloads
// never starve API calls.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.h"

namespace kavri {

class Runtime {
public:
    static constexpr int task_threads = 8;
    static constexpr int blocking_threads = 32;

    // The process-wide runtime, started on first use.
    static Runtime& instance();

    boost::asio::thread_pool& tasks() { return tasks_; }
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Starts one task; a task that throws is contained.
    void spawn(std::function<void()> task);

private:
    Runtime() : tasks_(task_threads), blocking_(blocking_threads) {}
    boost::asio::thread_pool tasks_;
    boost::asio::thread_pool blocking_;
};

namespace detail {
template <class T>
struct result_of_work { using type = Result<T>; };
template <class T>
struct result_of_work<Result<T>> { using type = Result<T>; };
template <>
struct result_of_work<void> { using type = Status; };

inline std::string worker_failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "the worker failed";
    }
}
}  // namespace detail

// Runs a blocking piece of work on the blocking pool and waits for it. Work
// that answers a Result is passed through; a worker that throws becomes a
// failure carrying its message.
template <class F>
auto off_main(F&& work) -> typename detail::result_of_work<std::invoke_result_t<F>>::type {
    using Raw = std::invoke_result_t<F>;
    using Out = typename detail::result_of_work<Raw>::type;
    std::promise<Out> promise;
    auto future = promise.get_future();
    boost::asio::post(Runtime::instance().blocking(), [&promise, &work]() {
        try {
            if constexpr (std::is_void_v<Raw>) {
                work();
                promise.set_value(ok_status());
            } else {
                promise.set_value(Out(work()));
            }
        } catch (...) {
            promise.set_value(Out(fail(detail::worker_failure_text(std::current_exception()))));
        }
    });
    return future.get();
}

}  // namespace kavri
