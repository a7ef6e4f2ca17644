// The task runtime: a small pool that runs task commands, a blocking pool
// for HTTP exchanges and file work, and a thread of its own for the live
// socket. No thread ever waits for another's result: work hands its result
// on when it finishes, so a slow server holds up nothing but its own calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.h"

namespace kavri {

// Threads for blocking work, started when work comes and no thread is free
// (up to a bound), and ended after a while without work.
class BlockingPool {
public:
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_idle)
        : max_threads_(max_threads), keep_idle_(keep_idle) {}
    // Runs `work` on a pool thread; dropped once the pool has stopped.
    void post(std::function<void()> work);
    // Drops the work not started yet and waits for the work running now.
    void stop();

private:
    void run();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_idle_;
    std::mutex mutex_;
    std::condition_variable wake_, ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    static constexpr int task_threads = 4;
    static constexpr std::size_t max_blocking_threads = 512;
    static constexpr std::chrono::seconds keep_idle{10};

    // The process-wide runtime, started on first use and never destroyed.
    static Runtime& instance();

    // Starts one task; a task that throws is contained.
    void spawn(std::function<void()> task);
    // Runs one piece of blocking work on the blocking pool.
    void run_blocking(std::function<void()> work);
    // The live socket's I/O, served by a thread of its own.
    boost::asio::io_context& socket_io() { return socket_io_; }

    // Ends the runtime for good, before the program quits: later work is
    // dropped, HTTP exchanges in progress are cut off, the socket thread
    // ends, and stop returns once the work that was running has returned.
    void stop();

private:
    Runtime();

    std::mutex mutex_;
    bool stopped_ = false;
    boost::asio::thread_pool tasks_;
    BlockingPool blocking_;
    boost::asio::io_context socket_io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> socket_work_;
    std::thread socket_thread_;
};

namespace detail {
template <class T>
struct result_of_work {
    using type = Result<T>;
};
template <class T>
struct result_of_work<Result<T>> {
    using type = Result<T>;
};
template <>
struct result_of_work<void> {
    using type = Status;
};

std::string worker_failure_text(std::exception_ptr e);

// Runs `work`, turning whatever it throws into a failure.
template <class F>
auto run_caught(F& work) -> typename result_of_work<std::invoke_result_t<F&>>::type {
    using Raw = std::invoke_result_t<F&>;
    using Out = typename result_of_work<Raw>::type;
    try {
        if constexpr (std::is_void_v<Raw>) {
            work();
            return ok_status();
        } else {
            return Out(work());
        }
    } catch (...) {
        return Out(fail(worker_failure_text(std::current_exception())));
    }
}
}  // namespace detail

// Runs a blocking piece of work on the blocking pool, then hands its result
// to `then` on the same thread; the caller does not wait. Work that answers
// a Result is passed through; a worker that throws becomes a failure that
// carries its message. Once the runtime has stopped, neither runs.
template <class Work, class Then>
void off_main(Work work, Then then) {
    Runtime::instance().run_blocking(
        [work = std::move(work), then = std::move(then)]() mutable { then(detail::run_caught(work)); });
}

}  // namespace kavri
