/*
 * Runs work on a pool for tasks, one thread for socket I/O, and a pool for blocking work that
 * grows on demand and shrinks when idle. BlockingPool guards its queue and counters with its mutex
 * and keeps track of its detached threads through threads_ alone. Runtime::stop cancels HTTP
 * exchanges first and then ends the three in turn; work posted later is dropped.
 */
#include "common/runtime.h"

#include <boost/asio/post.hpp>

#include "common/http.h"

namespace kavri {

void BlockingPool::post(std::function<void()> work) {
    bool wake = false, start = false;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(work));
        // Compared with the whole queue, since a thread already notified still counts as idle
        // until it wakes. With 1 idle and 2 queued, a new thread starts if the maximum allows.
        if (idle_ >= queue_.size()) {
            wake = true;
        } else if (threads_ < max_threads_) {
            ++threads_;
            start = true;
        }
    }
    // Outside the lock, so that the thread woken does not go straight back
    // to sleep on it.
    if (wake) wake_.notify_one();
    if (start) std::thread([this] { run(); }).detach();
}

void BlockingPool::run() {
    std::unique_lock<std::mutex> held(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            ++idle_;
            const bool woken = wake_.wait_for(held, keep_idle_, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            // False means a time-out with nothing queued. The lock is held from there to the
            // decrement of threads_, so no post can count on this thread in between.
            if (!woken) break;  // nothing came for a while
            continue;
        }
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        held.unlock();
        try {
            work();
        } catch (...) {
        }
        work = nullptr;  // what it holds is let go outside the lock
        held.lock();
    }
    --threads_;
    ended_.notify_all();
}

void BlockingPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> held(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        wake_.notify_all();
    }
    // Destroying work can run code of its own, such as a Responder's last answer, so it happens
    // without the lock.
    dropped.clear();
    std::unique_lock<std::mutex> held(mutex_);
    // Detached threads cannot be joined, so their count is awaited. Called from this pool's own
    // work, stop would wait for itself.
    ended_.wait(held, [this] { return threads_ == 0; });
}

Runtime::Runtime()
    : tasks_(task_threads),
      blocking_(max_blocking_threads, keep_idle),
      socket_work_(boost::asio::make_work_guard(socket_io_)),
      socket_thread_([this] { socket_io_.run(); }) {}

Runtime& Runtime::instance() {
    // Never destroyed: stop() ends its threads before the program quits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (stopped_) return;
    }
    boost::asio::post(tasks_, [task = std::move(task)]() {
        try {
            task();
        } catch (...) {
        }
    });
}

void Runtime::run_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

void Runtime::stop() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // Comes before the joins, so that threads blocked in an exchange return and can end.
    http::cancel_all();
    socket_work_.reset();
    socket_io_.stop();
    if (socket_thread_.joinable()) socket_thread_.join();
    tasks_.stop();
    tasks_.join();
    blocking_.stop();
}

namespace detail {
std::string worker_failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "the worker failed";
    }
}
}  // namespace detail

}  // namespace kavri
