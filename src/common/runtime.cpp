#include "common/runtime.h"

namespace kavri {

Runtime& Runtime::instance() {
    // Never destroyed: tasks may still be running while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
    boost::asio::post(tasks_, [task = std::move(task)]() {
        try {
            task();
        } catch (...) {
        }
    });
}

}  // namespace kavri
