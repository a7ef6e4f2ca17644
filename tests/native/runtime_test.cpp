// The runtime under load: requests to a server that never answers hold up
// neither other commands nor the live socket, and every command answers
// once, whatever its body throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/bridge.h"
#include "common/json.h"
#include "common/runtime.h"
#include "desktop/desktop.h"
#include "fake_app.h"
#include "server/server.h"
#include "socket/socket.h"
#include "support/loopback_server.h"
#include "support/run_call.h"
#include "support/temp_folder.h"

using nlohmann::json;
using namespace std::chrono_literals;
using kavri::testing::FakeApp;
using kavri::testing::LoopbackServer;

namespace kavri {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// A WebSocket server on loopback that sends the text "tick" to its one
// client every `period` until it is stopped.
class TickingServer {
public:
    explicit TickingServer(std::chrono::milliseconds period)
        : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, period] {
            boost::system::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            while (!ec && !stopping_) {
                ws.text(true);
                ws.write(net::buffer(std::string("tick")), ec);
                std::this_thread::sleep_for(period);
            }
            ws.next_layer().close(ec);
        });
    }
    ~TickingServer() {
        stopping_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

using testing::json_call;

std::size_t count(const std::vector<FakeApp::Event>& events, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
}

bool closed(const std::vector<FakeApp::Event>& events) {
    for (const auto& e : events) {
        if (e.name == "socket" && e.payload.value("state", "") == "closed") return true;
    }
    return false;
}

// Answers counted across threads; outlives the test's early returns.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void add() {
        std::lock_guard<std::mutex> held(mutex);
        ++count;
        changed.notify_all();
    }
    int now() {
        std::lock_guard<std::mutex> held(mutex);
        return count;
    }
    bool wait_for(int n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> held(mutex);
        return changed.wait_for(held, limit, [&] { return count >= n; });
    }
};

TEST(Runtime, StalledRequestsHoldUpNothingElse) {
    set_server_limits(ServerLimits{});
    FakeApp app;

    // The live socket, its server sending a frame every 100 ms.
    TickingServer ticker(100ms);
    auto live = std::make_shared<Chat>(ticker.origin(), "/nonexistent", Session{"tok-1", "dev-1", 7});
    auto socket_ended = std::make_shared<std::promise<void>>();
    SocketOptions options;
    options.ping_period = 200ms;
    // Far longer than the server's period, so only a socket held up behind
    // the requests could go idle, never a busy machine.
    options.idle_limit = 5s;
    options.finished = [socket_ended] { socket_ended->set_value(); };
    ASSERT_TRUE(socket_connect(live, app, options).ok());
    ASSERT_TRUE(app.wait_until([&] { return count(app.events, "chat") >= 3; }));

    // Eight requests to a server that takes them and never answers.
    LoopbackServer stalled([](const auto&) { return LoopbackServer::Response::stall(); });
    Context ctx{std::make_shared<Chat>(stalled.url(), "/nonexistent", Session{"tok-1", "dev-1", 7}), &app};
    auto answers = std::make_shared<Answers>();
    for (int i = 0; i < 8; ++i) {
        dispatch_command(ctx, json_call("api", {{"method", "GET"}, {"path", "bootstrap"}, {"body", nullptr}}),
                         [answers](Result<Reply>) { answers->add(); });
    }
    for (int waited = 0; stalled.request_count() < 8 && waited < 6000; ++waited) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stalled.request_count(), 8u);

    // A preview that needs no network answers while all eight wait.
    auto preview = testing::run_call(ctx, json_call("link_preview", {{"url", "mailto:ada@example.com"}}));
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_TRUE(std::get<JsonReply>(*preview).value.is_null());
    EXPECT_EQ(answers->now(), 0);

    // The socket keeps receiving at its server's pace and is never taken
    // for idle while the requests wait.
    app.taken_events();
    EXPECT_TRUE(app.wait_until([&] { return count(app.events, "chat") >= 20 || closed(app.events); }));
    EXPECT_FALSE(closed(app.taken_events()));
    EXPECT_EQ(answers->now(), 0);

    // Once the server lets go, every request answers.
    stalled.stop();
    EXPECT_TRUE(answers->wait_for(8, 60s));
    socket_stop(*live);
    EXPECT_EQ(socket_ended->get_future().wait_for(30s), std::future_status::ready);
}

// An API call goes straight to the blocking pool: it never queues behind
// tasks that hold every task thread.
TEST(Runtime, ApiCallsDoNotWaitForBusyTaskThreads) {
    set_server_limits(ServerLimits{});
    LoopbackServer server([](const auto&) { return LoopbackServer::Response::json(200, R"({"ok":true})"); });
    Context ctx{std::make_shared<Chat>(server.url(), "/nonexistent", Session{"tok-1", "dev-1", 7}), nullptr};

    // Every task thread held until the test ends, however it ends.
    struct Hold {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        ~Hold() { release.set_value(); }
    } hold;
    auto holding = std::make_shared<Answers>();
    for (int i = 0; i < Runtime::task_threads; ++i) {
        Runtime::instance().spawn([released = hold.released, holding] {
            holding->add();
            released.wait();
        });
    }
    ASSERT_TRUE(holding->wait_for(Runtime::task_threads, 60s));

    auto r = testing::run_call(ctx, json_call("api", {{"method", "GET"}, {"path", "bootstrap"}, {"body", nullptr}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json_text(std::get<JsonReply>(*r).value), R"({"status":200,"body":{"ok":true}})");
}

// A body that throws something that is not a std::exception still answers,
// once, with a failure: on the main thread and as a task.
TEST(Runtime, BodyThatThrowsAnythingAnswersOnce) {
    testing::TempFolder config("kavri-throws");
    std::ofstream(config.path / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << config.path.string() << "/saved\"\n";
    const char* had = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_config = had ? had : "";
    ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    auto saved = desktop();
    desktop().open_uri = [](const std::string&) -> Status { throw 42; };
    desktop().show_file = [](const std::filesystem::path&) { throw 42; };

    Context ctx{std::make_shared<Chat>("http://127.0.0.1:1/", "/nonexistent", std::nullopt), nullptr};
    Call save;
    save.name = "save_download";
    save.raw = "bytes";
    save.headers = {{"x-name", "a.txt"}};
    for (Call call : {json_call("open_external", {{"url", "https://example.com/"}}), save}) {
        std::atomic<int> answers{0};
        std::promise<Result<Reply>> done;
        try {
            dispatch_command(ctx, call, [&](Result<Reply> r) {
                if (answers++ == 0) done.set_value(std::move(r));
            });
        } catch (...) {
            ADD_FAILURE() << call.name << ": the throw left the dispatcher";
        }
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << call.name;
        auto r = future.get();
        EXPECT_FALSE(r.ok()) << call.name;
        EXPECT_EQ(answers.load(), 1) << call.name;
    }

    desktop() = saved;
    if (had) ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// Quitting ends the runtime for good, so this runs in a process of its own.
// A request stalled in flight is cut off and answered before stop returns,
// and a call made afterwards still answers, at once, as unfinished.
void quit_with_work_in_flight() {
    LoopbackServer stalled([](const auto&) { return LoopbackServer::Response::stall(); });
    Context ctx{std::make_shared<Chat>(stalled.url(), "/nonexistent", Session{"tok-1", "dev-1", 7}), nullptr};
    auto answers = std::make_shared<Answers>();
    dispatch_command(ctx, json_call("api", {{"method", "GET"}, {"path", "bootstrap"}, {"body", nullptr}}),
                     [answers](Result<Reply>) { answers->add(); });
    for (int waited = 0; stalled.request_count() < 1 && waited < 6000; ++waited) std::this_thread::sleep_for(10ms);
    Runtime::instance().stop();
    const bool cut_off = answers->now() == 1;
    auto later = testing::run_call(ctx, json_call("config", json::object()));
    const bool unfinished = !later.ok() && later.error() == unfinished_text;
    std::_Exit(stalled.request_count() == 1 && cut_off && unfinished ? 0 : 1);
}

TEST(RuntimeDeathTest, StopCutsOffWhatIsInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_with_work_in_flight(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavri
