// A small HTTP/1.1 server on a loopback address for native tests: every
// request is recorded byte for byte and answered by a handler the test gives.
// A handler can answer normally, stall (keep the connection open without a
// word until the server stops), stall after the head of its answer, send a
// body without end, or close the connection without an answer. One
// connection per request (the program never reuses connections). Given a
// certificate, it speaks HTTPS.
#pragma once

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certificate.h"

namespace kavri::testing {

// Accepts connections on a background thread and gives each its own worker thread, which reads one
// request, records it, asks the handler for a Response and plays out that response's mode. The
// constructor has the port bound and listening before it returns, so a client can connect at once.
// mutex_ guards the handler, the recorded requests and the worker list, while the counters and the
// stop flag are atomic. Stalled workers sleep on released_ until stop() wakes them, and stop()
// joins the acceptor before the workers so that no new worker can appear meanwhile.
class LoopbackServer {
public:
    struct Request {
        std::string method;
        std::string target;                                        // as sent: path and query
        std::vector<std::pair<std::string, std::string>> headers;  // as sent
        std::string head;                                          // the request line and headers, byte for byte
        std::string body;
        // The first value of a header, names compared without case; "" if none.
        std::string header(std::string name) const {
            auto low = [](std::string s) {
                std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
                return s;
            };
            for (const auto& [k, v] : headers) {
                if (low(k) == low(name)) return v;
            }
            return {};
        }
        // Tells an absent header from one sent with an empty value, which header() both reports as
        // "".
        bool has_header(const std::string& name) const {
            for (const auto& [k, v] : headers) {
                // The sizes must match first: std::equal takes no end for name and would read past
                // a shorter one.
                if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                        return std::tolower(a) == std::tolower(b);
                    })) {
                    return true;
                }
            }
            return false;
        }
    };

    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // stall_after_head: the status line and headers, then silence;
        // endless: the body repeated until the client goes away.
        enum class Mode { answer, stall, close, stall_after_head, endless } mode = Mode::answer;
        // False: no Content-Length unless given; the body ends when the connection does.
        bool announce_length = true;

        static Response json(int status, std::string body) {
            // Filled by position, so status, headers and body must stay the first three members in
            // this order; mode and announce_length keep their defaults.
            return {status, {{"Content-Type", "application/json"}}, std::move(body)};
        }
        static Response stall() {
            Response r;
            r.mode = Mode::stall;
            return r;
        }
        static Response close() {
            Response r;
            r.mode = Mode::close;
            return r;
        }
        static Response with_mode(Mode mode, int status = 200, std::string body = {}) {
            Response r;
            r.status = status;
            r.body = std::move(body);
            r.mode = mode;
            return r;
        }
    };

    using Handler = std::function<Response(const Request&)>;

    // Listens on `address` ("127.0.0.1" or "::1") at a free port; with a
    // certificate, every connection speaks TLS with it.
    explicit LoopbackServer(Handler handler, std::string address = "127.0.0.1",
                            const TestCertificate* certificate = nullptr)
        : handler_(std::move(handler)), address_(std::move(address)) {
        if (certificate) tls_ = make_tls(*certificate);
        // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the socket
        // family here and the brackets in origin().
        const bool v6 = address_.find(':') != std::string::npos;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            // The zeroed structure leaves the port at 0, which lets the system pick a free one;
            // getsockname then reads back the port it chose.
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address_.c_str(), &a.sin6_addr);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
            socklen_t len = sizeof a;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
            socklen_t len = sizeof a;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        if (::listen(listener_, 64) != 0) throw std::runtime_error("listen");
        // Started last, since the thread uses the listener, and its workers use tls_ without a
        // lock; both must be set before it runs.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() { stop(); }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Stops accepting, releases stalled connections and waits for every
    // connection's thread.
    void stop() {
        // The first call does the work and later ones return at once, so a test may call stop()
        // itself before the destructor does.
        if (stopping_.exchange(true)) return;
        {
            // The flag is already set when the lock is taken. A worker that saw it unset under
            // this mutex is therefore waiting by now and gets the notification; one that comes
            // later sees the flag and doesn't wait.
            std::lock_guard<std::mutex> held(mutex_);
            released_.notify_all();
        }
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> workers;
        {
            // The threads are moved out and joined without the lock, because a worker still needs
            // mutex_ to record its request or to wake from a stall.
            std::lock_guard<std::mutex> held(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
        // Freed after the joins, as the workers create their TLS sessions from it.
        if (tls_) SSL_CTX_free(tls_);
        tls_ = nullptr;
    }

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" (or "http://[::1]:PORT/"; "https" with TLS).
    std::string url() const { return origin() + "/"; }
    std::string origin() const {
        const bool v6 = address_.find(':') != std::string::npos;
        return (tls_ ? "https://" : "http://") + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
    }

    // Returns a copy taken under the lock, so a test can look through it while connections are
    // still adding requests.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> held(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard<std::mutex> held(mutex_);
        return requests_.size();
    }
    // Connections accepted, answered or not.
    std::size_t connection_count() const { return connections_.load(); }
    // Body bytes sent so far over all connections.
    std::size_t body_bytes_sent() const { return body_bytes_.load(); }

    // Applies to requests recorded after the change; a worker that has already copied the old
    // handler still answers with it.
    void set_handler(Handler handler) {
        std::lock_guard<std::mutex> held(mutex_);
        handler_ = std::move(handler);
    }

private:
    void accept_loop() {
        while (!stopping_) {
            // Polling for at most 50 ms at a time lets the loop look at stopping_ regularly even
            // when no client connects.
            pollfd p{listener_, POLLIN, 0};
            int ready = ::poll(&p, 1, 50);
            if (ready <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard<std::mutex> held(mutex_);
            // The worker owns fd and closes it after serve() returns, whichever way that ends.
            // Finished threads stay in workers_ until stop() joins them.
            workers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // One accepted connection, plain or TLS.
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;

        // Appends whatever has arrived, up to 64 KiB, and returns false on end of stream as well
        // as on an error; callers treat both as the end of the request.
        bool read_more(std::string& buffer) {
            char chunk[65536];
            const int n =
                ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }

        // One write may take just part of the data, so the loop drops what was sent and goes on
        // with the rest. Empty data succeeds without a write.
        bool send_all(std::string_view data) {
            while (!data.empty()) {
                const int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                  : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
                if (n <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }

        // Ends the answer and lets the client read everything before the socket closes.
        void finish() {
            if (ssl) SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_WR);
            // Closing a socket with unread input can reset the connection and cost the client the
            // tail of the answer. So input is read and thrown away until the client closes or is
            // silent for 5 seconds. The bytes are discarded, so TLS records needn't be decrypted.
            timeval wait{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char drain[4096];
            while (::recv(fd, drain, sizeof drain, 0) > 0) {
            }
        }
    };

    static SSL_CTX* make_tls(const TestCertificate& certificate) {
        ::signal(SIGPIPE, SIG_IGN);  // SSL_write to a client that went away
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The BIO reads straight from the string without copying it, so the PEM text must outlive
        // the BIO.
        auto read = [](const std::string& pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); };
        BIO* cert_bio = read(certificate.certificate_pem);
        BIO* key_bio = read(certificate.key_pem);
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok =
            ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        // The context holds its own references to the certificate and key, so these are released
        // on success and failure alike.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok) throw std::runtime_error("TLS set-up");
        return ctx;
    }

    void serve(int fd) {
        Connection conn{fd, nullptr};
        if (tls_) {
            conn.ssl = SSL_new(tls_);
            SSL_set_fd(conn.ssl, fd);
            // A failed handshake, such as a client refusing the certificate, ends here: the
            // connection is counted but no request is recorded.
            if (SSL_accept(conn.ssl) != 1) {
                SSL_free(conn.ssl);
                return;
            }
        }
        serve(conn);
        if (conn.ssl) SSL_free(conn.ssl);
    }

    void serve(Connection& conn) {
        std::string buffer;
        std::size_t end;
        // The head may come in several pieces, so reading goes on until the blank line is found. A
        // client that leaves earlier gets no answer and no record.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!conn.read_more(buffer)) return;
        }
        Request req;
        req.head = buffer.substr(0, end + 4);
        // The last read may have taken in the start of the body, which must be kept as the body's
        // first bytes.
        std::string rest = buffer.substr(end + 4);
        std::size_t line_end = req.head.find("\r\n");
        std::string line = req.head.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target
        // is the 2 characters from position 4, "/a".
        auto sp1 = line.find(' ');
        auto sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // The last header line ends at `end`, so pos then becomes end + 2 and the loop stops.
        // Without headers, pos starts there already.
        for (std::size_t pos = line_end + 2; pos < end;) {
            std::size_t next = req.head.find("\r\n", pos);
            std::string h = req.head.substr(pos, next - pos);
            auto colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = h.substr(0, colon);
                std::string value = h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                std::string low = name;
                std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
                if (low == "content-length") length = std::stoull(value);
                req.headers.emplace_back(std::move(name), std::move(value));
            }
            pos = next + 2;
        }
        req.body = std::move(rest);
        req.body.reserve(length);
        // Without a Content-Length, length is 0 and the body is just what came along with the
        // head. A body cut short is neither recorded nor answered.
        while (req.body.size() < length) {
            if (!conn.read_more(req.body)) return;
        }
        Handler handler;
        {
            // Recorded before the handler runs, so a request that is stalled or dropped still
            // shows up. The handler is copied and called without the lock, which lets it call
            // requests() or set_handler(); handlers of several connections may run at the same
            // time.
            std::lock_guard<std::mutex> held(mutex_);
            requests_.push_back(req);
            handler = handler_;
        }
        Response res = handler ? handler(req) : Response{404, {}, ""};
        if (res.mode == Response::Mode::close) return;
        if (res.mode == Response::Mode::stall) {
            wait_for_stop();
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n";
        // True means no length is added below. A handler's own "Content-Length" also replaces the
        // computed one, so a test can announce a length that differs from the body.
        bool has_length = res.mode == Response::Mode::endless || !res.announce_length;
        for (const auto& [k, v] : res.headers) {
            head += k + ": " + v + "\r\n";
            if (k == "Content-Length") has_length = true;
        }
        if (!has_length) head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!conn.send_all(head)) return;
        // The head may have announced a length: a 3-byte body gives "Content-Length: 3", yet none
        // of those bytes are sent.
        if (res.mode == Response::Mode::stall_after_head) {
            wait_for_stop();
            return;
        }
        if (res.mode == Response::Mode::endless) {
            while (!stopping_ && !res.body.empty() && conn.send_all(res.body)) body_bytes_ += res.body.size();
            return;
        }
        // Counts a body once all of it has been handed to the socket; one that fails part way adds
        // nothing.
        if (conn.send_all(res.body)) body_bytes_ += res.body.size();
        conn.finish();
    }

    // The predicate covers spurious wake-ups and a stop that came before the wait.
    void wait_for_stop() {
        std::unique_lock<std::mutex> held(mutex_);
        released_.wait(held, [this] { return stopping_.load(); });
    }

    Handler handler_;
    std::string address_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> body_bytes_{0};
    SSL_CTX* tls_ = nullptr;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
};

}  // namespace kavri::testing
