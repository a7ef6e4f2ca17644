// The socket task: one WebSocket connection from its handshake to its end,
// driven by completion handlers on the runtime's socket thread, which serves
// nothing else: slow requests elsewhere never delay a frame or a tick.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/http.h"
#include "common/runtime.h"
#include "common/url.h"
#include "server/server.h"
#include "socket/socket.h"

namespace kavri {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = net::io_context::executor_type;

// A socket address taken apart for the resolver and the handshake request.
struct Address {
    // Picks the TLS or the plain Connection in run_socket. An address that failed to parse leaves
    // it false.
    bool secure = false;
    std::string host;  // for the resolver, SNI and verification (no brackets)
    std::string port;
    std::string host_header;  // host[:port] as written in the address
    std::string target;       // path and query
};

// For a wss address with host [::1], port 8443, path /api and query v=2, host becomes "::1", port
// "8443", host_header "[::1]:8443" and target "/api?v=2". Schemes other than ws and wss fail.
Result<Address> parse_address(const std::string& text) {
    auto parsed = url::parse(text);
    if (!parsed) return parsed.failure();
    Address a;
    if (parsed->scheme == "wss") {
        a.secure = true;
    } else if (parsed->scheme != "ws") {
        return fail("not a WebSocket address: " + text);
    }
    a.host = parsed->host;
    // The parser keeps the brackets of an IPv6 host. The resolver and the certificate check need
    // it without them, while the Host header needs them.
    if (parsed->host_kind == url::Url::HostKind::ipv6) a.host = a.host.substr(1, a.host.size() - 2);
    // The default port goes to the resolver only; host_header gets a port just when the parsed
    // address has one.
    const std::uint16_t port = parsed->port.value_or(a.secure ? 443 : 80);
    a.port = std::to_string(port);
    a.host_header = parsed->port ? parsed->host + ":" + a.port : parsed->host;
    a.target = parsed->pathname();
    // A query that is present but empty still leaves its "?" in the target.
    if (parsed->query) a.target += "?" + *parsed->query;
    return a;
}

// Gives null for a status that isn't listed, so callers need a fallback, as refused_text has.
const char* standard_reason(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// 401 gives "the server refused the socket (HTTP 401 Unauthorized)"; an unlisted status such as
// 299 keeps its number and gets the placeholder phrase.
std::string refused_text(unsigned status) {
    const char* phrase = standard_reason(status);
    return "the server refused the socket (HTTP " + std::to_string(status) + " " +
           (phrase ? phrase : "<unknown status code>") + ")";
}

// Whole seconds are written as seconds and anything else as milliseconds: 1000 gives "1 second",
// 10000 "10 seconds" and 1500 "1500 milliseconds".
std::string timeout_text(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                                        : std::to_string(ms) + " milliseconds";
    return "the server did not answer within " + amount;
}

// Only tries to read the text as an IPv4 or IPv6 address; no name is looked up.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Runs start, on_resolve, on_connect, on_tls if Secure, on_upgrade and open, then reads, writes
// and ticks side by side until end or close_with_frame leads to finish and report_end. Pending
// handlers hold a shared pointer, which keeps the object alive. They all run on the socket thread,
// so the flags need no lock. A handler can still be called after the end, which is why they test
// ended_.
template <bool Secure>
class Connection : public std::enable_shared_from_this<Connection<Secure>> {
    using Next = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

public:
    // Starts nothing, because shared_from_this works only once a shared_ptr owns the object;
    // launch calls start or end_early afterwards.
    Connection(SocketJob job, Address address, Executor executor, std::unique_ptr<ssl::context> tls)
        : job_(std::move(job)),
          address_(std::move(address)),
          executor_(std::move(executor)),
          tls_(std::move(tls)),
          resolver_(executor_),
          ws_(make_stream(executor_, tls_.get())),
          deadline_(executor_),
          ticker_(executor_),
          grace_(executor_) {}

    // One deadline covers the whole way from the name lookup to the server's answer to the
    // upgrade, not each step by itself.
    void start() {
        deadline_.expires_after(job_.options.handshake_limit);
        deadline_.async_wait(
            [self = this->shared_from_this()](boost::system::error_code ec) { self->on_deadline(ec); });
        resolver_.async_resolve(
            address_.host, address_.port,
            [self = this->shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                self->on_resolve(ec, std::move(results));
            });
    }

    // Ends the task before any connection was tried.
    void end_early(std::string reason) { end(close_abnormal, std::move(reason)); }

    // Sends at most one thing per call, since Beast allows a single write at a time. It is called
    // on opening, on each tick, when the queue signals and when a write completes, so a call that
    // returns early because of writing_ loses nothing.
    void pump() {
        if (ended_ || writing_ || !open_ || server_closed_) return;
        // The keep-alive goes ahead of queued texts. As this is a flag and not a count, several
        // ticks during one slow write lead to one ping.
        if (ping_due_) {
            ping_due_ = false;
            write(keepalive_text);
            return;
        }
        if (auto text = job_.queue->pop()) {
            write(std::move(*text));
            return;
        }
        // Tested only after pop found nothing, so texts queued before the closing still go out
        // ahead of the close frame.
        if (job_.queue->closed_and_empty()) close_with_frame();
    }

private:
    // Static because it runs in the constructor's initializer list, before ws_ exists. With Secure
    // the context must not be null.
    static websocket::stream<Next> make_stream(const Executor& executor, ssl::context* tls) {
        if constexpr (Secure) {
            return websocket::stream<Next>(executor, *tls);
        } else {
            (void)tls;
            return websocket::stream<Next>(executor);
        }
    }

    // The TCP socket beneath the WebSocket and TLS layers. Closing it makes whatever operation is
    // pending on any layer complete with an error.
    tcp::socket& transport() { return beast::get_lowest_layer(ws_); }

    // Handshake.

    void on_deadline(boost::system::error_code ec) {
        // An error means the timer was cancelled. The other two tests are needed because a timer
        // that has already expired can no longer be cancelled, and its handler may run after the
        // connection opened or ended.
        if (ec || open_ || ended_) return;
        // Set before anything is cancelled, so that the step that now fails reports the time limit
        // and not "operation canceled". The end itself is left to that step's handler.
        timed_out_ = true;
        resolver_.cancel();
        boost::system::error_code ignored;
        transport().close(ignored);
    }

    void connect_failed(const boost::system::error_code& ec) {
        end(close_abnormal, timed_out_ ? timeout_text(job_.options.handshake_limit) : ec.message());
    }

    void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
        if (ended_) return;
        // timed_out_ counts even without an error: the lookup may have succeeded just before the
        // deadline ran, and async_connect would then open the closed socket again.
        if (ec || timed_out_) return connect_failed(ec);
        // Tries the resolved addresses one after another until one connects.
        net::async_connect(transport(), results,
                           [self = this->shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
                               self->on_connect(ec);
                           });
    }

    void on_connect(boost::system::error_code ec) {
        if (ended_) return;
        if (ec || timed_out_) return connect_failed(ec);
        if constexpr (Secure) {
            auto& tls = ws_.next_layer();
            // SNI is defined for names only, so an IP address isn't sent. The name has to be set
            // before the handshake, as it travels in the client's first message.
            if (!is_ip_literal(address_.host) &&
                !SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str())) {
                return end(close_abnormal, "the server name could not be set for TLS");
            }
            tls.set_verify_mode(ssl::verify_peer);
            // Checks that the certificate belongs to this host, in addition to verify_peer, which
            // checks the chain. An IP address is compared too, which is why host carries no
            // brackets.
            tls.set_verify_callback(ssl::host_name_verification(address_.host));
            tls.async_handshake(ssl::stream_base::client,
                                [self = this->shared_from_this()](boost::system::error_code ec) { self->on_tls(ec); });
        } else {
            upgrade();
        }
    }

    void on_tls(boost::system::error_code ec) {
        if (ended_) return;
        if (ec || timed_out_) return connect_failed(ec);
        upgrade();
    }

    void upgrade() {
        // Beast calls the decorator while it builds the upgrade request, so it must be set before
        // async_handshake. run_socket has already checked that the token fits in a header.
        ws_.set_option(
            websocket::stream_base::decorator([authorization = "Bearer " + job_.token](websocket::request_type& req) {
                req.set(http::field::authorization, authorization);
                req.set(http::field::user_agent, server_user_agent);
            }));
        // response_ is a member because it must outlive this call, and because on_upgrade reads
        // the status of a refusal from it.
        ws_.async_handshake(response_, address_.host_header, address_.target,
                            [self = this->shared_from_this()](boost::system::error_code ec) { self->on_upgrade(ec); });
    }

    void on_upgrade(boost::system::error_code ec) {
        if (ended_) return;
        // Comes before the other tests, because closing the socket at the deadline also produces
        // an error here.
        if (timed_out_) return connect_failed(ec);
        // Here the server answered with plain HTTP instead of switching protocols, so there is a
        // status to report.
        if (ec == websocket::error::upgrade_declined) {
            return end(close_abnormal, refused_text(response_.result_int()));
        }
        if (ec) return connect_failed(ec);
        open();
    }

    // The open connection.

    void open() {
        // Set before the cancel, so that a deadline handler already waiting to run finds the
        // connection open and leaves it alone.
        open_ = true;
        deadline_.cancel();
        {
            // Only a task whose generation is current may tell the page; the
            // check and the event happen under the lock that replacements take.
            auto held = lock(job_.chat->socket_sender_mutex);
            if (job_.chat->socket_generation.load() == job_.generation) {
                job_.app->emit("socket", {{"state", "open"}});
            }
        }
        // Runs during reads, so pings and pongs count as activity as well as messages. It captures
        // a bare this because ws_ belongs to this object; a shared pointer would keep the
        // connection alive through itself.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            last_activity_ = Clock::now();
            if (kind == websocket::frame_type::close && !ended_) server_closing();
        });
        last_activity_ = Clock::now();
        // Makes the pump call below send a keep-alive as the first text on the new connection.
        ping_due_ = true;
        next_tick_ = Clock::now() + job_.options.ping_period;
        wait_tick();
        read();
        // The connection holds the queue, so a strong pointer in the listener would tie the two in
        // a circle. The listener only posts, which brings the work to the socket thread whichever
        // thread calls it.
        std::weak_ptr<Connection> weak = this->shared_from_this();
        job_.queue->listen([weak, executor = executor_]() {
            net::post(executor, [weak]() {
                if (auto self = weak.lock()) self->pump();
            });
        });
        // Called after listen, so texts queued before the listener was in place are picked up too.
        pump();
    }

    void wait_tick() {
        // An absolute time, so the delay of one tick isn't added to the next.
        ticker_.expires_at(next_tick_);
        ticker_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) { self->on_tick(ec); });
    }

    void on_tick(boost::system::error_code ec) {
        // Once the server sent its close frame, the close handshake decides
        // the end; the keep-alive stops.
        if (ec || ended_ || server_closed_) return;
        auto now = Clock::now();
        // Looked at only on ticks, so silence can last somewhat longer than the limit. With a
        // period of 10 seconds and a limit of 25, a server last heard at 0 passes the ticks at 10
        // and 20 and is dropped at 30.
        if (now - last_activity_ > job_.options.idle_limit) {
            // Silent for too long: drop the transport without a close frame.
            return end(close_idle, "");
        }
        ping_due_ = true;
        pump();
        next_tick_ += job_.options.ping_period;
        // After a long stall the missed ticks are skipped, not made up for. With a period of 10, a
        // tick due at 20 that runs at 47 would give 30, which has passed, so the next is set to
        // 57.
        if (next_tick_ <= now) next_tick_ = now + job_.options.ping_period;
        wait_tick();
    }

    // Completes with one whole message, and only one read is pending at a time. Beast handles
    // control frames inside it, so without a pending read neither pings nor a close frame would be
    // noticed.
    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(boost::system::error_code ec) {
        if (ended_) return;
        // The close handshake is complete, so the server's own code and reason are passed on. A
        // close frame without a status counts as a normal end.
        if (ec == websocket::error::closed) {
            const auto& why = ws_.reason();
            if (why.code == websocket::close_code::none) return end(close_normal, "");
            return end(why.code, std::string(why.reason.data(), why.reason.size()));
        }
        // The transport ended without a close frame; that is reported as abnormal with no reason
        // text, while other errors bring their message.
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) return end(close_abnormal, "");
        if (ec) return end(close_abnormal, ec.message());
        last_activity_ = Clock::now();
        // The text is passed on as one JSON string, without being parsed here. Binary messages are
        // dropped but still count as activity.
        if (ws_.got_text()) {
            job_.app->emit("chat", nlohmann::json(beast::buffers_to_string(buffer_.data())));
        }
        // async_read appends to the buffer, so without this the next message would arrive joined
        // to this one.
        buffer_.consume(buffer_.size());
        read();
    }

    // The server sent a close frame. The read that saw it completes once
    // the close handshake is over; a server that never lets go of the
    // transport is cut off after the grace period with its code all the same.
    void server_closing() {
        // From here on pump sends nothing more and on_tick stops, so no idle limit can replace the
        // server's code with close_idle.
        server_closed_ = true;
        ticker_.cancel();
        grace_.expires_after(job_.options.close_grace);
        grace_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            // An error means finish cancelled the timer, because the read completed first.
            if (ec || self->ended_) return;
            const auto& why = self->ws_.reason();
            if (why.code == websocket::close_code::none) return self->end(close_normal, "");
            self->end(why.code, std::string(why.reason.data(), why.reason.size()));
        });
    }

    void write(std::string text) {
        writing_ = true;
        // The write only refers to the text's memory, so the text is kept in a member until the
        // write completes; writing_ keeps a second write from replacing it meanwhile.
        outgoing_ = std::move(text);
        ws_.text(true);
        ws_.async_write(net::buffer(outgoing_),
                        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                            // Cleared before pump is called, or pump would return at once and the
                            // rest of the queue would wait for the next signal.
                            self->writing_ = false;
                            if (self->ended_) return;
                            if (ec) return self->end(close_abnormal, ec.message());
                            self->pump();
                        });
    }

    // The queue closed: one close frame without a status, then the end.
    void close_with_frame() {
        // Set by hand and not through end, which would close the transport before the close frame
        // is out. It also makes a read or tick that completes meanwhile do nothing, so the code
        // stays close_normal.
        ended_ = true;
        code_ = close_normal;
        reason_.clear();
        ws_.async_close(websocket::close_reason{},
                        [self = this->shared_from_this()](boost::system::error_code) { self->finish(); });
        // Whichever comes first, the completed close or this timer, calls finish; the other finds
        // finished_ set or its timer cancelled.
        grace_.expires_after(job_.options.close_grace);
        grace_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->finish();
        });
    }

    // The end.

    void end(int code, std::string reason) {
        // The first cause wins: closing the transport makes other operations fail, and their
        // errors must not replace the code and reason.
        if (ended_) return;
        ended_ = true;
        code_ = code;
        reason_ = std::move(reason);
        finish();
    }

    // Reached through end or from either handler of close_with_frame. Cancelling the timers and
    // closing the transport makes the pending handlers complete and drop their shared pointers, so
    // the object can be freed.
    void finish() {
        if (finished_) return;
        finished_ = true;
        boost::system::error_code ignored;
        deadline_.cancel();
        ticker_.cancel();
        grace_.cancel();
        resolver_.cancel();
        transport().close(ignored);
        // From here on socket_send fails and socket_connect starts afresh.
        job_.queue->drop_receiver();
        if (code_ == close_moved) {
            // The server moved: ask the base where the API lives now before
            // the page hears of the end, so its next connection goes there.
            off_main(
                [self = this->shared_from_this()]() {
                    if (self->job_.options.rediscover) {
                        self->job_.options.rediscover(*self->job_.chat);
                    } else {
                        discover(*self->job_.chat);
                    }
                },
                [self = this->shared_from_this()](const Status&) { self->report_end(); });
            return;
        }
        report_end();
    }

    void report_end() {
        std::shared_ptr<SocketSender> ours;
        {
            auto held = lock(job_.chat->socket_sender_mutex);
            // If a newer connection has taken over, the generation differs: the page isn't told,
            // and the new connection's sender stays in place.
            if (job_.chat->socket_generation.load() == job_.generation) {
                // Moved out under the lock but released only after it, so the sender's destructor
                // doesn't run while the mutex is held.
                ours = std::move(job_.chat->socket_sender);
                job_.chat->socket_sender.reset();
                job_.app->emit("socket", {{"code", code_}, {"reason", reason_}, {"state", "closed"}});
            }
        }
        ours.reset();
        // Called for a replaced connection as well, after the shared state has been dealt with.
        if (job_.options.finished) job_.options.finished();
    }

    SocketJob job_;
    Address address_;
    Executor executor_;
    // Declared before ws_ because members are built in this order and ws_ is made from the
    // context; destruction runs the other way round.
    std::unique_ptr<ssl::context> tls_;
    tcp::resolver resolver_;
    websocket::stream<Next> ws_;
    net::steady_timer deadline_;
    net::steady_timer ticker_;
    net::steady_timer grace_;
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    std::string outgoing_;
    Clock::time_point last_activity_;
    Clock::time_point next_tick_;
    bool timed_out_ = false;
    bool open_ = false;
    // The outcome is settled and other handlers must stay quiet. finished_ comes later, once the
    // transport is being torn down; between the two lies the wait for the close frame.
    bool ended_ = false;
    bool finished_ = false;
    bool writing_ = false;
    bool ping_due_ = false;
    bool server_closed_ = false;
    int code_ = close_abnormal;
    std::string reason_;
};

// Returns a context even when loading the certificates failed, because a secure Connection can't
// be built without one. The caller has to look at error, which is left untouched on success.
std::unique_ptr<ssl::context> make_tls(const SocketOptions& options, std::string& error) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // A given certificate replaces the system's trust store and isn't added to it.
    if (options.trusted_pem) {
        tls->add_certificate_authority(net::buffer(*options.trusted_pem), ec);
    } else {
        tls->set_default_verify_paths(ec);
    }
    if (ec) error = ec.message();
    tls->set_verify_mode(ssl::verify_peer);
    return tls;
}

// Posts the first step, so that the connection is worked on from the socket thread alone. An early
// failure takes the same way through a Connection: the queue is then dropped, the page told and
// options.finished called just as for a connection that broke.
template <bool Secure>
void launch(SocketJob job, Address address, std::unique_ptr<ssl::context> tls, std::optional<std::string> early) {
    auto executor = Runtime::instance().socket_io().get_executor();
    auto connection =
        std::make_shared<Connection<Secure>>(std::move(job), std::move(address), executor, std::move(tls));
    net::post(executor, [connection, early = std::move(early)]() mutable {
        if (early) {
            connection->end_early(std::move(*early));
        } else {
            connection->start();
        }
    });
}

}  // namespace

void run_socket(SocketJob job) {
    std::optional<std::string> early;
    // A token that could end the header early is refused before anything
    // is sent.
    if (!kavri::http::header_value_ok(job.token)) early = bad_header_text;
    // The address is parsed even if the token was refused, but its error is used only when there
    // isn't one yet. The first failure found is the one reported: token, then address, then
    // certificates.
    auto address = parse_address(job.url);
    Address parsed;
    if (address) {
        parsed = std::move(*address);
    } else if (!early) {
        early = address.error();
    }
    // If parsing failed, parsed still has its defaults, so the plain branch is taken and early
    // ends the task before the empty host is looked up.
    if (parsed.secure) {
        std::string error;
        // Made before job is moved into launch, since it reads the options from it.
        auto tls = make_tls(job.options, error);
        if (!error.empty() && !early) early = error;
        launch<true>(std::move(job), std::move(parsed), std::move(tls), std::move(early));
    } else {
        launch<false>(std::move(job), std::move(parsed), nullptr, std::move(early));
    }
}

}  // namespace kavri
