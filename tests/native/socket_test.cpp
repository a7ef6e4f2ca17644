// The live socket against loopback WebSocket servers built here with Beast:
// plain ws:// ones scripted per test, and a TLS one whose certificates are
// made on the spot with OpenSSL. The product's 25/75/15-second periods are
// shortened so that every test takes well under a few seconds.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/text.h"
#include "server/server.h"
#include "socket/socket.h"
#include "support/run_call.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace kavri {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ the page side

// Records every event the socket sends to the page, with the moment it was
// sent, and lets a test wait.
class RecordingApp : public App {
public:
    void emit(std::string_view event, const json& payload) override {
        auto at = std::chrono::steady_clock::now();
        if (on_emit) on_emit(event, payload);
        std::lock_guard<std::mutex> held(mutex_);
        events_.push_back({{"event", std::string(event)}, {"payload", payload}});
        times_.push_back(at);
        changed_.notify_all();
    }
    void post(std::function<void()> work) override { work(); }
    void show_main() override {}
    void hide_main() override {}
    void attention() override {}
    void set_badge(std::int64_t) override {}
    void apply_theme(Theme) override {}

    std::vector<json> events() {
        std::lock_guard<std::mutex> held(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> held(mutex_);
        events_.clear();
        times_.clear();
    }
    // When the first event matching `match` was sent (the socket task sends
    // "open" before it starts its idle clock and keep-alive schedule).
    std::chrono::steady_clock::time_point time_of(const std::function<bool(const json&)>& match) {
        std::lock_guard<std::mutex> held(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (match(events_[i])) return times_[i];
        ADD_FAILURE() << "no such event";
        return {};
    }
    // Waits until `count` events matching `match` were sent.
    bool wait_for(const std::function<bool(const json&)>& match, std::size_t count = 1,
                  std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, limit, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += match(e) ? 1 : 0;
            return n >= count;
        });
    }

    // Called on the emitting thread before the event is recorded.
    std::function<void(std::string_view, const json&)> on_emit;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

json open_event() { return {{"event", "socket"}, {"payload", {{"state", "open"}}}}; }
json closed_event(int code, const std::string& reason) {
    return {{"event", "socket"}, {"payload", {{"code", code}, {"reason", reason}, {"state", "closed"}}}};
}
json chat_event(const std::string& text) { return {{"event", "chat"}, {"payload", text}}; }

bool is_open(const json& e) { return e == open_event(); }
bool is_closed(const json& e) { return e["event"] == "socket" && e["payload"]["state"] == "closed"; }

// A one-shot gate a server thread waits on; it never waits forever.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> held(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// ------------------------------------------------------------ the server side

class Listener;

// One accepted connection, served on a thread of its own. Its transport is
// closed through the listener's registry, so that stopping the listener can
// unblock a serving thread without touching a descriptor already reused.
struct Peer {
    Peer(Listener& owner, tcp::socket s);
    ~Peer() { drop(); }

    // Reads the HTTP request that opens the connection.
    bool read_request() {
        boost::system::error_code ec;
        http::read(socket, buffer, request, ec);
        return !ec;
    }
    bool upgrade() {
        ws.emplace(std::move(socket));
        boost::system::error_code ec;
        ws->accept(request, ec);
        return !ec;
    }
    void answer(unsigned status, const std::string& body = "") {
        http::response<http::string_body> res;
        res.result(status);
        res.version(11);
        res.set(http::field::content_type, "application/json");
        res.body() = body;
        res.prepare_payload();
        boost::system::error_code ec;
        http::write(socket, res, ec);
    }
    void send_text(const std::string& text) {
        ws->text(true);
        ws->write(net::buffer(text));
    }
    // One text frame from the client, or none once the connection ended
    // (then `ended_with` tells how).
    std::optional<std::string> read_text() {
        beast::flat_buffer frame;
        boost::system::error_code ec;
        ws->read(frame, ec);
        if (ec == websocket::error::closed) {
            ended_with = ws->reason().code == websocket::close_code::none
                             ? "close frame without status"
                             : "close frame " + std::to_string(ws->reason().code);
            return std::nullopt;
        }
        if (ec) {
            ended_with = "no close frame";
            return std::nullopt;
        }
        EXPECT_TRUE(ws->got_text());
        return beast::buffers_to_string(frame.data());
    }
    // Closes the transport without a close frame.
    void drop();
    // Ends the stream without a close frame, reading what the client still
    // sends so that the end is a clean one and not a reset.
    void hang_up() {
        auto& lowest = ws ? ws->next_layer() : socket;
        boost::system::error_code ec;
        lowest.shutdown(tcp::socket::shutdown_send, ec);
        char bytes[512];
        while (!ec) lowest.read_some(net::buffer(bytes), ec);
        drop();
    }

    Listener& owner;
    int fd;
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::optional<websocket::stream<tcp::socket>> ws;
    std::optional<websocket::stream<ssl::stream<tcp::socket>>> wss;
    std::string ended_with;
};

class Listener {
public:
    using Serve = std::function<void(Peer&)>;

    explicit Listener(Serve serve) : serve_(std::move(serve)), acceptor_(ioc_) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { loop(); });
    }
    ~Listener() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        {
            std::lock_guard<std::mutex> held(mutex_);
            for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : peers_) t.join();
    }

    unsigned short port() const { return port_; }
    std::string origin(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + "/";
    }
    int accepted() const { return accepted_.load(); }

    std::mutex mutex_;
    std::set<int> live_;

private:
    void loop() {
        for (;;) {
            tcp::socket s(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stopping_) return;
            ++accepted_;
            auto peer = std::make_shared<Peer>(*this, std::move(s));
            peers_.emplace_back([this, peer] { serve_(*peer); });
        }
    }

    Serve serve_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> peers_;
};

Peer::Peer(Listener& o, tcp::socket s) : owner(o), fd(s.native_handle()), socket(std::move(s)) {
    std::lock_guard<std::mutex> held(owner.mutex_);
    owner.live_.insert(fd);
}

void Peer::drop() {
    std::lock_guard<std::mutex> held(owner.mutex_);
    if (fd < 0) return;
    owner.live_.erase(fd);
    fd = -1;
    boost::system::error_code ec;
    if (ws) {
        ws->next_layer().close(ec);
    } else if (wss) {
        beast::get_lowest_layer(*wss).close(ec);
    } else {
        socket.close(ec);
    }
}

websocket::close_reason close_with(std::uint16_t code, const char* reason) {
    websocket::close_reason r;
    r.code = code;
    r.reason = reason;
    return r;
}

// What a server saw of one connection, shared with its test.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<Clock::time_point> times;
    Clock::time_point upgraded;
    std::string ended_with;
    std::string authorization, user_agent, target, protocol, extensions;
    std::atomic<int> requests{0};
    Gate done;

    void note_request(const http::request<http::string_body>& req) {
        std::lock_guard<std::mutex> held(mutex);
        authorization = std::string(req[http::field::authorization]);
        user_agent = std::string(req[http::field::user_agent]);
        target = std::string(req.target());
        protocol = std::string(req[http::field::sec_websocket_protocol]);
        extensions = std::string(req[http::field::sec_websocket_extensions]);
        ++requests;
    }
    // Reads the client's texts until `limit` arrived or the connection ended.
    void read_texts(Peer& p, std::size_t limit = SIZE_MAX) {
        for (std::size_t n = 0; n < limit; ++n) {
            auto text = p.read_text();
            if (!text) break;
            std::lock_guard<std::mutex> held(mutex);
            texts.push_back(*text);
            times.push_back(Clock::now());
        }
        {
            std::lock_guard<std::mutex> held(mutex);
            ended_with = p.ended_with;
        }
        done.open();
    }
    std::vector<std::string> all_texts() {
        std::lock_guard<std::mutex> held(mutex);
        return texts;
    }
};

// ------------------------------------------------------------ certificates

struct Pem {
    std::string cert, key;
};

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A test CA and a server certificate it signed for the name "localhost".
struct TestPki {
    Pem ca, server;

    TestPki() {
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* server_key = EVP_EC_gen("P-256");
        X509* ca_cert = make(ca_key, "Kavri Test CA", nullptr, ca_key, 1);
        X509* server_cert = make(server_key, "localhost", ca_cert, ca_key, 2);
        ca.cert = pem(ca_cert);
        server.cert = pem(server_cert);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, server_key, nullptr, nullptr, 0, nullptr, nullptr);
        server.key = bio_text(bio);
        X509_free(server_cert);
        X509_free(ca_cert);
        EVP_PKEY_free(server_key);
        EVP_PKEY_free(ca_key);
    }

    static X509* make(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
        X509* signer = issuer ? issuer : cert;
        if (issuer) {
            add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
            add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost");
            add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        } else {
            add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
            add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        }
        X509_sign(cert, issuer_key, EVP_sha256());
        return cert;
    }
    static std::string pem(X509* cert) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        return bio_text(bio);
    }
};

// ------------------------------------------------------------ the fixture

// The keep-alive periods of the tests about keep-alive and idleness. The
// other tests use periods far longer than they run, so that a busy machine
// cannot make a connection idle out or slip a keep-alive between the texts
// a test checks. The idle limit spans ten keep-alive periods, so a machine
// that holds up a tick by most of a second still sends a keep-alive within
// the limit.
constexpr auto ping_period = 100ms;
constexpr auto idle_limit = 10 * ping_period;

class LiveSocket : public ::testing::Test {
protected:
    void SetUp() override { chat = make_chat("http://127.0.0.1:9/"); }

    void TearDown() override {
        // Sign-out ends whatever still runs; wait for every task we started.
        socket_stop(*chat);
        std::unique_lock<std::mutex> held(tasks_mutex);
        EXPECT_TRUE(tasks_done.wait_for(held, 10s, [&] { return finished == started; }))
            << started << " tasks started, " << finished << " ended";
    }

    std::shared_ptr<Chat> make_chat(const std::string& base, const std::string& token = "tok-1") {
        return std::make_shared<Chat>(base, "/nonexistent", Session{token, "dev-1", 7});
    }

    SocketOptions options() {
        SocketOptions o;
        o.ping_period = 30s;
        o.idle_limit = 60s;
        o.handshake_limit = 10s;
        o.close_grace = 500ms;
        o.finished = [this] {
            std::lock_guard<std::mutex> held(tasks_mutex);
            ++finished;
            tasks_done.notify_all();
        };
        return o;
    }

    // socket_connect on the fixture's chat, counting the tasks it starts.
    Status connect(const SocketOptions& o) {
        auto before = chat->socket_generation.load();
        std::lock_guard<std::mutex> held(tasks_mutex);
        auto result = socket_connect(chat, app, o);
        if (chat->socket_generation.load() != before) ++started;
        return result;
    }
    Status connect() { return connect(options()); }

    // Waits until every started task has ended.
    bool all_ended(std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> held(tasks_mutex);
        return tasks_done.wait_for(held, limit, [&] { return finished == started; });
    }

    std::vector<json> events_of(const std::string& name) {
        std::vector<json> out;
        for (auto& e : app.events())
            if (e["event"] == name) out.push_back(e);
        return out;
    }

    RecordingApp app;
    std::shared_ptr<Chat> chat;
    std::mutex tasks_mutex;
    std::condition_variable tasks_done;
    int started = 0;
    int finished = 0;
};

// ------------------------------------------------------------ tests

TEST(SocketUrl, FollowsTheApiOrigin) {
    struct Case {
        const char* origin;
        const char* url;
    };
    const Case cases[] = {
        {"https://chat.kavri.app/", "wss://chat.kavri.app/api/chat/v1/ws"},
        {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/chat/v1/ws"},
        {"https://[::1]:8443/", "wss://[::1]:8443/api/chat/v1/ws"},
        {"https://api.example/elsewhere/?q=1#f", "wss://api.example/api/chat/v1/ws"},
        // Read as a browser reads addresses: the scheme's own port goes, the case of names too.
        {"http://127.0.0.1:80/", "ws://127.0.0.1/api/chat/v1/ws"},
        {"https://Chat.Example:443", "wss://chat.example/api/chat/v1/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_url(c.origin), c.url) << c.origin;
}

TEST_F(LiveSocket, NobodySignedIn) {
    chat = std::make_shared<Chat>("http://127.0.0.1:9/", "/nonexistent", std::nullopt);
    auto result = connect();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign in to Kavri Chat again.");
    EXPECT_EQ(chat->socket_generation.load(), 0u);
    EXPECT_EQ(chat->socket_sender, nullptr);
    EXPECT_TRUE(app.events().empty());

    // The page's commands reach the socket through the bridge table.
    Context ctx{chat, &app};
    Call send;
    send.name = "socket_send";
    send.args = json{{"text", "hi"}};
    auto sent = testing::run_call(ctx, send);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Kavri Chat is reconnecting.");
    EXPECT_EQ(testing::run_call(ctx, Call{"socket_connect", json::object(), {}, {}}).error(),
              "Sign in to Kavri Chat again.");
}

TEST_F(LiveSocket, HandshakeCarriesTokenAndPingsFollowThePeriod) {
    {
        // The first keep-alive comes at once: with a period of a minute it
        // still arrives while the test waits.
        Seen seen;
        Listener server([&](Peer& p) {
            if (!p.read_request()) return;
            seen.note_request(p.request);
            if (!p.upgrade()) return;
            seen.read_texts(p, 1);
        });
        chat = make_chat(server.origin(), "tok-1");
        auto o = options();
        o.ping_period = 60s;
        o.idle_limit = 120s;
        ASSERT_TRUE(connect(o));
        ASSERT_TRUE(seen.done.wait());
        EXPECT_EQ(seen.authorization, "Bearer tok-1");
        EXPECT_EQ(seen.user_agent, server_user_agent);
        EXPECT_EQ(seen.target, "/api/chat/v1/ws");
        EXPECT_EQ(seen.protocol, "");
        EXPECT_EQ(seen.extensions, "");
        EXPECT_EQ(seen.all_texts(), (std::vector<std::string>{R"({"type":"ping"})"}));
        EXPECT_TRUE(app.wait_for(is_open));
        socket_stop(*chat);
        ASSERT_TRUE(all_ended());
        app.clear();
    }
    // The next ones follow the period: none comes before its turn, counted
    // from the opening.
    Seen seen;
    Listener server([&](Peer& p) {
        if (!p.read_request() || !p.upgrade()) return;
        seen.read_texts(p, 4);
    });
    chat = make_chat(server.origin());
    auto o = options();
    o.ping_period = 300ms;
    ASSERT_TRUE(connect(o));
    ASSERT_TRUE(seen.done.wait());
    ASSERT_EQ(seen.all_texts(), std::vector<std::string>(4, R"({"type":"ping"})"));
    auto opened = app.time_of(is_open);
    for (int i = 1; i < 4; ++i) EXPECT_GE(seen.times[i] - opened, i * o.ping_period) << i;
}

TEST_F(LiveSocket, ServerTextsReachThePageInOrderUntilTheEnd) {
    enum class End { close_with_status, close_going_away, close_without_status, close_keeping_transport, drop_tcp };
    struct Case {
        End end;
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {End::close_with_status, 4401, "unauthorized"},
        {End::close_going_away, 1001, "going away"},
        {End::close_without_status, 1000, ""},
        {End::close_keeping_transport, 4001, "bye!"},
        {End::drop_tcp, 1006, ""},
    };
    for (const auto& c : cases) {
        Listener server([&](Peer& p) {
            if (!p.read_request() || !p.upgrade()) return;
            for (int i = 0; i < 20; ++i) {
                p.send_text(text::concat({"m", std::to_string(i)}));
                if (i == 5) {
                    p.ws->binary(true);
                    p.ws->write(net::buffer(std::string("\x01\x02", 2)));
                    p.ws->ping({});
                }
            }
            switch (c.end) {
                case End::close_with_status: p.ws->close(close_with(4401, "unauthorized")); break;
                case End::close_going_away: p.ws->close(close_with(1001, "going away")); break;
                case End::close_without_status: p.ws->close(websocket::close_reason{}); break;
                case End::close_keeping_transport: {
                    // A close frame, and then the server holds on to the
                    // transport instead of closing it.
                    const unsigned char frame[] = {0x88, 0x06, 0x0f, 0xa1, 'b', 'y', 'e', '!'};
                    net::write(p.ws->next_layer(), net::buffer(frame));
                    char bytes[512];
                    boost::system::error_code ec;
                    while (!ec) p.ws->next_layer().read_some(net::buffer(bytes), ec);
                    break;
                }
                case End::drop_tcp: p.hang_up(); break;
            }
        });
        chat = make_chat(server.origin());
        ASSERT_TRUE(connect());
        ASSERT_TRUE(app.wait_for(is_closed)) << c.code;
        std::vector<json> expected{open_event()};
        for (int i = 0; i < 20; ++i) expected.push_back(chat_event(text::concat({"m", std::to_string(i)})));
        expected.push_back(closed_event(c.code, c.reason));
        EXPECT_EQ(app.events(), expected) << c.code;
        ASSERT_TRUE(all_ended());
        EXPECT_EQ(chat->socket_sender, nullptr);
        auto after = socket_send(*chat, "late");
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), "Kavri Chat is reconnecting.");
        app.clear();
    }
}

TEST_F(LiveSocket, SilentServerIsDroppedWithoutCloseFrame) {
    Seen seen;
    Listener server([&](Peer& p) {
        if (!p.read_request() || !p.upgrade()) return;
        seen.read_texts(p);
    });
    chat = make_chat(server.origin());
    auto o = options();
    o.ping_period = ping_period;
    o.idle_limit = idle_limit;
    ASSERT_TRUE(connect(o));
    ASSERT_TRUE(app.wait_for(is_closed, 1, 10s));
    EXPECT_EQ(app.events(), (std::vector<json>{open_event(), closed_event(4000, "")}));
    ASSERT_TRUE(seen.done.wait());
    EXPECT_EQ(seen.ended_with, "no close frame");
    // Idle means more than the limit without an incoming frame, counted
    // from the opening, and it is seen at the next tick: the client pinged
    // once at the opening and then once per tick while the limit was not yet
    // passed. Its own pings are not activity, or it would never have ended.
    EXPECT_GE(app.time_of(is_closed) - app.time_of(is_open), idle_limit);
    auto pings = seen.all_texts().size();
    EXPECT_GE(pings, 2u);
    EXPECT_LE(pings, static_cast<std::size_t>(idle_limit / ping_period) + 1);
}

TEST_F(LiveSocket, AnyIncomingFrameKeepsTheConnectionAlive) {
    // Frames come every ping period, ten times within the idle limit, so a
    // busy machine cannot stretch a gap past the limit.
    constexpr auto limit = idle_limit;
    enum class Frame { binary, pong, ping, text };
    for (Frame kind : {Frame::binary, Frame::pong, Frame::ping, Frame::text}) {
        Clock::time_point upgraded;
        Listener server([&](Peer& p) {
            if (!p.read_request() || !p.upgrade()) return;
            upgraded = Clock::now();
            // Never reads: only this frame comes in, every period, for two
            // idle limits; then the transport drops.
            while (Clock::now() - upgraded < 2 * limit) {
                boost::system::error_code ec;
                switch (kind) {
                    case Frame::binary:
                        p.ws->binary(true);
                        p.ws->write(net::buffer(std::string("x")), ec);
                        break;
                    case Frame::pong: p.ws->pong({}, ec); break;
                    case Frame::ping: p.ws->ping({}, ec); break;
                    case Frame::text:
                        p.ws->text(true);
                        p.ws->write(net::buffer(std::string("t")), ec);
                        break;
                }
                if (ec) return;
                std::this_thread::sleep_for(ping_period);
            }
            p.hang_up();
        });
        chat = make_chat(server.origin());
        auto o = options();
        o.ping_period = ping_period;
        o.idle_limit = limit;
        ASSERT_TRUE(connect(o));
        ASSERT_TRUE(app.wait_for(is_closed, 1, 10s));
        auto closed_at = Clock::now();
        auto closed = events_of("socket").back();
        EXPECT_EQ(closed, closed_event(1006, "")) << static_cast<int>(kind);
        EXPECT_GE(closed_at - upgraded, 2 * limit);
        ASSERT_TRUE(all_ended());
        app.clear();
    }
}

TEST_F(LiveSocket, RefusedUpgradeNamesTheStatus) {
    struct Case {
        unsigned status;
        const char* reason;
    };
    const Case cases[] = {
        {401, "the server refused the socket (HTTP 401 Unauthorized)"},
        {503, "the server refused the socket (HTTP 503 Service Unavailable)"},
        {599, "the server refused the socket (HTTP 599 <unknown status code>)"},
    };
    for (const auto& c : cases) {
        Listener server([&](Peer& p) {
            if (p.read_request()) p.answer(c.status, R"({"error":{"message":"no"}})");
        });
        chat = make_chat(server.origin());
        ASSERT_TRUE(connect());
        ASSERT_TRUE(app.wait_for(is_closed));
        EXPECT_EQ(app.events(), (std::vector<json>{closed_event(1006, c.reason)}));
        ASSERT_TRUE(all_ended());
        app.clear();
    }
}

TEST_F(LiveSocket, HungHandshakeEndsAtTheBound) {
    // A plain server that reads the upgrade and never answers, and a TLS
    // address whose server never answers the hello.
    for (std::string scheme : {"http", "https"}) {
        Listener server([&](Peer& p) {
            if (scheme == "http") p.read_request();
            char bytes[512];
            boost::system::error_code ec;
            while (!ec) p.socket.read_some(net::buffer(bytes), ec);  // until the client gives up
        });
        chat = make_chat(server.origin(scheme));
        auto o = options();
        o.handshake_limit = 1s;
        auto started_at = Clock::now();
        ASSERT_TRUE(connect(o));
        ASSERT_TRUE(app.wait_for(is_closed, 1, 20s));
        auto took = Clock::now() - started_at;
        EXPECT_EQ(app.events(), (std::vector<json>{closed_event(1006, "the server did not answer within 1 second")}))
            << scheme;
        EXPECT_GE(took, 1s);
        // Ended by the bound, not by the server: it never lets go by itself.
        EXPECT_LT(took, 10s);
        ASSERT_TRUE(all_ended());
        app.clear();
    }
}

TEST_F(LiveSocket, TokenThatCouldInjectHeadersIsRefusedBeforeSending) {
    Seen seen;
    Listener server([&](Peer& p) {
        if (!p.read_request()) return;
        seen.note_request(p.request);
        if (p.upgrade()) p.ws->close(websocket::close_reason{});
    });
    for (std::string token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("a\x01"),
                              std::string("\x7f"), std::string("tok\0tail", 8)}) {
        chat = make_chat(server.origin(), token);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(app.wait_for(is_closed));
        EXPECT_EQ(app.events(), (std::vector<json>{closed_event(1006, "failed to parse header value")}));
        ASSERT_TRUE(all_ended());
        app.clear();
    }
    EXPECT_EQ(server.accepted(), 0);

    // A tab is a legal character of a header value.
    chat = make_chat(server.origin(), "tok\tab");
    ASSERT_TRUE(connect());
    ASSERT_TRUE(app.wait_for(is_closed));
    EXPECT_EQ(app.events(), (std::vector<json>{open_event(), closed_event(1000, "")}));
    EXPECT_EQ(seen.authorization, "Bearer tok\tab");
}

TEST_F(LiveSocket, MovedServerIsRediscoveredBeforeTheEndIsReported) {
    Seen at_new;
    Listener moved_to([&](Peer& p) {
        if (!p.read_request()) return;
        at_new.note_request(p.request);
        if (!p.upgrade()) return;
        at_new.read_texts(p, 1);
        p.ws->close(websocket::close_reason{});
    });
    Gate discovery_asked, answer_discovery;
    Listener base([&](Peer& p) {
        if (!p.read_request()) return;
        if (p.request.target() == "/api/chat/v1/server") {
            discovery_asked.open();
            answer_discovery.wait();
            p.answer(200, json{{"origin", moved_to.origin()}}.dump());
            return;
        }
        if (p.upgrade()) p.ws->close(close_with(4421, "moved"));
    });
    chat = make_chat(base.origin());
    std::string api_when_reported;
    app.on_emit = [&](std::string_view, const json& payload) {
        if (payload.is_object() && payload.value("state", "") == "closed") api_when_reported = chat->api_base();
    };
    ASSERT_TRUE(connect());
    ASSERT_TRUE(discovery_asked.wait());
    // Between the end and its report, the queue is already gone.
    auto during = socket_send(*chat, "x");
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), "Kavri Chat is reconnecting.");
    EXPECT_EQ(app.events(), (std::vector<json>{open_event()}));
    answer_discovery.open();
    ASSERT_TRUE(app.wait_for(is_closed));
    EXPECT_EQ(app.events(), (std::vector<json>{open_event(), closed_event(4421, "moved")}));
    EXPECT_EQ(api_when_reported, moved_to.origin());

    // The next connection goes to the new origin.
    ASSERT_TRUE(connect());
    ASSERT_TRUE(app.wait_for(is_open, 2));
    ASSERT_TRUE(app.wait_for(is_closed, 2));
    EXPECT_EQ(at_new.requests.load(), 1);
    EXPECT_EQ(at_new.all_texts(), (std::vector<std::string>{R"({"type":"ping"})"}));
}

TEST_F(LiveSocket, PageTextsGoOutInOrderWhileConnected) {
    Seen seen;
    Gate accept;
    Listener server([&](Peer& p) {
        if (!p.read_request()) return;
        seen.note_request(p.request);
        accept.wait();
        if (!p.upgrade()) return;
        seen.read_texts(p, 5);
        p.ws->close(websocket::close_reason{});
    });
    chat = make_chat(server.origin());
    ASSERT_TRUE(connect());
    // While the handshake runs, texts wait in the queue, and another
    // connect starts nothing new but tells the page the socket is open.
    while (seen.requests.load() == 0) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(socket_send(*chat, "early-1"));
    ASSERT_TRUE(socket_send(*chat, "early-2"));
    auto generation = chat->socket_generation.load();
    ASSERT_TRUE(connect());
    EXPECT_EQ(chat->socket_generation.load(), generation);
    EXPECT_EQ(app.events(), (std::vector<json>{open_event()}));
    accept.open();
    ASSERT_TRUE(app.wait_for(is_open, 2));
    ASSERT_TRUE(socket_send(*chat, "hello"));
    ASSERT_TRUE(socket_send(*chat, "world"));
    ASSERT_TRUE(app.wait_for(is_closed));
    EXPECT_EQ(seen.all_texts(),
              (std::vector<std::string>{R"({"type":"ping"})", "early-1", "early-2", "hello", "world"}));
    EXPECT_EQ(app.events(), (std::vector<json>{open_event(), open_event(), closed_event(1000, "")}));
    EXPECT_EQ(server.accepted(), 1);
    auto after = socket_send(*chat, "after");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Kavri Chat is reconnecting.");
}

TEST_F(LiveSocket, SecondConnectWhileOpenReusesTheConnection) {
    Seen seen;
    Listener server([&](Peer& p) {
        if (!p.read_request() || !p.upgrade()) return;
        seen.read_texts(p);
    });
    chat = make_chat(server.origin());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(app.wait_for(is_open));
    auto generation = chat->socket_generation.load();
    ASSERT_TRUE(connect());
    EXPECT_EQ(app.events(), (std::vector<json>{open_event(), open_event()}));
    EXPECT_EQ(chat->socket_generation.load(), generation);
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_TRUE(socket_send(*chat, "still here"));
}

TEST_F(LiveSocket, SignOutClosesSilently) {
    Seen seen;
    Listener server([&](Peer& p) {
        if (!p.read_request() || !p.upgrade()) return;
        seen.read_texts(p);
    });
    chat = make_chat(server.origin());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(app.wait_for(is_open));
    socket_stop(*chat);
    ASSERT_TRUE(seen.done.wait());
    EXPECT_EQ(seen.ended_with, "close frame without status");
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(app.events(), (std::vector<json>{open_event()}));
    EXPECT_FALSE(socket_send(*chat, "x"));
}

TEST_F(LiveSocket, TaskReplacedDuringItsHandshakeStaysSilent) {
    Gate release_first;
    std::atomic<int> connections{0};
    Seen first;
    Listener server([&](Peer& p) {
        if (!p.read_request()) return;
        bool is_first = ++connections == 1;
        if (is_first) release_first.wait();
        if (!p.upgrade()) return;
        if (is_first) first.read_texts(p);
        else {
            beast::flat_buffer ignored;
            boost::system::error_code ec;
            while (!ec) p.ws->read(ignored, ec);
        }
    });
    chat = make_chat(server.origin());
    ASSERT_TRUE(connect());
    while (connections.load() == 0) std::this_thread::sleep_for(5ms);
    // Sign-out and a new sign-in while the first task is still in its
    // handshake; the new connection opens first.
    socket_stop(*chat);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(app.wait_for(is_open));
    release_first.open();
    ASSERT_TRUE(first.done.wait());
    EXPECT_EQ(first.ended_with, "close frame without status");
    {
        std::unique_lock<std::mutex> held(tasks_mutex);
        ASSERT_TRUE(tasks_done.wait_for(held, 5s, [&] { return finished == 1; }));
    }
    // The replaced task said neither "open" nor "closed", and left the
    // newer connection's sending end in place.
    EXPECT_EQ(app.events(), (std::vector<json>{open_event()}));
    EXPECT_TRUE(socket_send(*chat, "to the new one"));
}

TEST_F(LiveSocket, CertificateMustMatchTheHostAndBeTrusted) {
    TestPki pki;
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain(net::buffer(pki.server.cert));
    tls.use_private_key(net::buffer(pki.server.key), ssl::context::pem);
    std::mutex mutex;
    std::string server_name;
    Listener server([&](Peer& p) {
        p.wss.emplace(std::move(p.socket), tls);
        boost::system::error_code ec;
        p.wss->next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) return;
        if (const char* sni = SSL_get_servername(p.wss->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
            std::lock_guard<std::mutex> held(mutex);
            server_name = sni;
        }
        p.wss->accept(ec);
        if (ec) return;
        p.wss->text(true);
        p.wss->write(net::buffer(std::string("hello over tls")), ec);
        beast::flat_buffer ignored;
        while (!ec) p.wss->read(ignored, ec);
    });
    struct Case {
        const char* host;
        bool trust_test_ca;
        bool opens;
    };
    const Case cases[] = {
        {"localhost", true, true},
        {"127.0.0.1", true, false},   // the certificate names localhost only
        {"localhost", false, false},  // the system's store does not know the test CA
    };
    for (const auto& c : cases) {
        chat = make_chat(server.origin("https", c.host));
        auto o = options();
        if (c.trust_test_ca) o.trusted_pem = pki.ca.cert;
        ASSERT_TRUE(connect(o));
        if (c.opens) {
            ASSERT_TRUE(app.wait_for(is_open)) << c.host;
            ASSERT_TRUE(app.wait_for([](const json& e) { return e == chat_event("hello over tls"); }));
            std::lock_guard<std::mutex> held(mutex);
            EXPECT_EQ(server_name, "localhost");
        } else {
            ASSERT_TRUE(app.wait_for(is_closed)) << c.host;
            auto events = app.events();
            ASSERT_EQ(events.size(), 1u) << events.front().dump();
            EXPECT_EQ(events[0]["payload"]["code"], 1006);
            EXPECT_NE(events[0]["payload"]["reason"].get<std::string>().find("certificate verify failed"),
                      std::string::npos)
                << events[0].dump();
        }
        socket_stop(*chat);
        ASSERT_TRUE(all_ended());
        app.clear();
    }
}

}  // namespace
}  // namespace kavri
