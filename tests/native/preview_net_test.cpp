// Link previews over real connections, inside a network namespace this test
// makes itself: `PreviewNamespace.RunsNetworkCases` re-runs this binary under
// `unshare -n -m` with the loopback device up, a public-range address
// (198.18.0.2 and 2001:db8::2, which previews may reach) next to private
// ones (10.9.9.9, 169.254.1.1) on it, and a hosts file of test names
// bind-mounted over /etc/hosts. The `PreviewNet` cases run only there; no
// traffic leaves the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "preview/preview.h"
#include "support/run_call.h"

namespace kavri::preview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* namespace_env = "KAVRI_PREVIEW_NETNS";  // the parent's network namespace
constexpr const char* hosts_env = "KAVRI_PREVIEW_HOSTS";      // the hosts file mounted on /etc/hosts

// `mixed.test` stands on two lines, so its look-up gives one public and one private address.
// `rebind.test` starts on the public line, and the case that moves it restores this text between
// rounds. The same text is written back after each case.
const char* const hosts_text =
    "127.0.0.1 localhost loop.test\n"
    "::1 localhost6\n"
    "198.18.0.2 public.test www.www.public.test rebind.test\n"
    "2001:db8::2 v6.test\n"
    "10.9.9.9 private.test\n"
    "198.18.0.2 mixed.test\n"
    "10.9.9.9 mixed.test\n"
    "::ffff:10.9.9.9 mapped.test\n"
    "169.254.1.1 linklocal.test\n";

// The inode number of `/proc/self/ns/net` identifies the network namespace: processes that share
// one read the same number. The result is empty when the link cannot be read.
std::string network_namespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return {};
    return std::to_string(st.st_ino);
}

// True only in the namespace the driver made: the variable names the
// parent's namespace, and this process is in another one.
bool inside_namespace() {
    const char* parent = std::getenv(namespace_env);
    if (!parent || !*parent) return false;
    const std::string own = network_namespace();
    // An unreadable namespace counts as outside, so the network cases are skipped rather than run
    // against the machine's real interfaces.
    return !own.empty() && own != parent;
}

// Looks in four fixed directories in this order and ignores PATH. Empty means that none of them
// holds an executable of that name.
std::string find_program(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Forks a child that becomes `unshare`, then `sh`, then this binary again, and takes the child's
// exit status as the result. The child's filter `PreviewNet.*` does not match this case, so the
// inner run does not start another one.
TEST(PreviewNamespace, RunsNetworkCases) {
    if (inside_namespace()) GTEST_SKIP() << "this is the run inside the namespace";
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    const std::string unshare = find_program("unshare");
    if (unshare.empty() || find_program("ip").empty()) GTEST_SKIP() << "unshare and ip are needed";
    // Tries the two namespaces on the harmless `true` first. A system that refuses them gives a
    // skip here; without the probe the refusal would look like failed cases.
    const std::string probe = unshare + " -n -m true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "this system does not allow new network namespaces";

    // The process id in the name keeps two runs at the same time from writing to one file.
    const fs::path hosts = fs::temp_directory_path() / ("kavri-preview-hosts-" + std::to_string(::getpid()));
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before the child mounts the file.
    std::ofstream(hosts) << hosts_text;
    // Resolved here, in the test process. Inside the script `/proc/self/exe` would name a
    // different program.
    const std::string exe = fs::read_symlink("/proc/self/exe");
    const std::string parent_ns = network_namespace();
    // `$1` is the hosts file; after `shift`, `"$@"` is this binary with its filter. `set -e` ends
    // the script at the first command that fails, and its non-zero status then fails the test.
    // `nodad` skips duplicate address detection, during which an IPv6 address is tentative and
    // cannot be bound. The `exec` at the end makes the script's exit status that of the test
    // binary.
    const char* script =
        "set -e\n"
        "ip link set lo up\n"
        "ip addr add 198.18.0.2/32 dev lo\n"
        "ip addr add 10.9.9.9/32 dev lo\n"
        "ip addr add 169.254.1.1/32 dev lo\n"
        "ip -6 addr add 2001:db8::2/128 dev lo nodad\n"
        "mount --bind \"$1\" /etc/hosts\n"
        "shift\n"
        "exec \"$@\"\n";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The variables are set only in the child and pass through `unshare` and `sh` to the inner
    // run. `execv` comes back only when it fails; `_exit` then ends the child without running the
    // exit handlers it inherited from the test process.
    if (child == 0) {
        ::setenv(namespace_env, parent_ns.c_str(), 1);
        ::setenv(hosts_env, hosts.c_str(), 1);
        // The second `sh` becomes `$0` of the script, so the hosts path lands in `$1`. The null
        // pointer ends the list, as `execv` requires.
        const char* argv[] = {unshare.c_str(),
                              "-n",
                              "-m",
                              "--",
                              "sh",
                              "-c",
                              script,
                              "sh",
                              hosts.c_str(),
                              exe.c_str(),
                              "--gtest_filter=PreviewNet.*",
                              nullptr};
        ::execv(unshare.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Removed only after the child has ended, because the cases inside keep rewriting this file.
    fs::remove(hosts);
    // A child killed by a signal has no exit status, so this is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "PreviewNet cases failed inside the namespace (see their output above)";
}

// ---- a small HTTP server -----------------------------------------------

struct Route {
    std::string response;  // sent as it is
    int delay_ms = 0;      // before answering
    // The flag takes effect after the whole of `response` has been sent. A body that breaks off
    // comes from a response whose Content-Length promises more bytes than it holds.
    bool stall = false;    // after the response's head: keep the connection open, send nothing
    bool silent = false;   // answer nothing at all
};

// An empty `type` leaves the Content-Type header out. `extra` goes in between two header lines as
// it is, so each header in it must bring its own "\r\n".
std::string answer(int status, std::string_view type, std::string_view body, std::string extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    out += extra;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The body is a complete HTML title of its own, so a fetch that stopped at the redirect would show
// "moved" instead of the target's title. `location` is not changed, which lets routes use relative
// forms.
std::string redirect(int status, std::string_view location) {
    return answer(status, "text/html", "<title>moved</title>", "Location: " + std::string(location) + "\r\n");
}

std::string page(std::string_view title, std::string_view extra_head = {}) {
    return "<html><head>" + std::string(extra_head) + "<title>" + std::string(title) +
           "</title></head><body></body></html>";
}

// Listens on port 80 of one address. With no routes it only counts and
// closes what it accepts.
class Listener {
public:
    // Throws when the address does not parse or cannot be bound. `routes` is kept as a pointer and
    // not owned: it must outlive the listener, whose threads read it.
    Listener(const std::string& address, const std::map<std::string, Route>* routes) : routes_(routes) {
        auto a = Address::from_text(address);
        if (!a) throw std::runtime_error("bad address " + address);
        fd_ = ::socket(a->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        // With V6ONLY the IPv6 socket takes no IPv4 connections, so each listener counts only its
        // own address.
        if (a->v6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(80);
            // `bytes` is already in network order and is copied without a swap: 16 bytes for IPv6
            // here, the first 4 for IPv4 below.
            std::memcpy(&sa.sin6_addr, a->bytes.data(), 16);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(80);
            std::memcpy(&sa.sin_addr, a->bytes.data(), 4);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        if (rc != 0 || ::listen(fd_, 64) != 0) throw std::runtime_error("cannot listen on " + address);
        // Started last, when the socket is already listening and nothing after it can throw. A
        // client that connects before the first poll waits in the listen queue, so a case may
        // fetch as soon as the constructor returns.
        accepter_ = std::thread([this] { accept_loop(); });
    }

    ~Listener() {
        // The flag goes first, since the accept loop ends only when it sees it, at most about 50
        // ms later. The accepting thread is joined before the workers because it is the one that
        // adds to `workers_`.
        stop_ = true;
        accepter_.join();
        std::lock_guard<std::mutex> held(mutex_);
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    // Counts from construction on and is not reset. It includes connections that were closed
    // without being read.
    int accepted() const { return accepted_; }

    // Hands the list over and leaves an empty one, so a call shows only the requests since the
    // call before it.
    std::vector<std::string> take_requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return std::exchange(requests_, {});
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit is what lets the loop notice `stop_` when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Counted before the routes are looked at, so that a listener without routes still
            // shows that somebody connected.
            ++accepted_;
            if (!routes_) {
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> held(mutex_);
            // One thread for each connection: a route that stalls or sleeps does not hold up the
            // next request.
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    // Waits until the peer closes or the listener stops.
    void wait_for_close(int client) {
        char sink[4096];
        while (!stop_) {
            pollfd p{client, POLLIN, 0};
            // Data that still arrives is thrown away. A result of 0 is the peer's orderly close
            // and a negative one an error such as a reset; both end the wait.
            if (::poll(&p, 1, 50) > 0 && ::recv(client, sink, sizeof sink, 0) <= 0) return;
        }
    }

    // Handles one connection: reads the request head, records it, looks up the path, answers as
    // the route says and waits for the client to close.
    void serve(int client) {
        std::string head;
        char buf[4096];
        // A client that never finishes its head is waited for three seconds at most; what came by
        // then is recorded and answered too.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> held(mutex_);
            // Recorded before anything is sent. Once a fetch has its response, the request is
            // therefore already in the list that the case reads.
            requests_.push_back(head);
        }
        // For "GET /page HTTP/1.1" the spaces are at 3 and 9, and the path is the 5 characters
        // from 4 on, "/page". With no space at all the path is empty and gets the 404 below.
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        // The path must equal a key exactly; a query string would be part of it.
        auto it = routes_->find(path);
        const Route route =
            it == routes_->end() ? Route{answer(404, "text/html", "<title>Nothing</title>")} : it->second;
        if (route.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
        if (!route.silent) {
            std::string_view rest = route.response;
            while (!rest.empty()) {
                // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
                // instead of a SIGPIPE that would end the test process. `send` may take only part
                // of the data, so the loop goes on with the rest.
                ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        // Here the client has to give up first. Were the connection closed from this side, the
        // fetch would end early and its time limit would not be tested.
        if (route.stall || route.silent) wait_for_close(client);
        ::shutdown(client, SHUT_WR);
        // The sending side is already shut, so the client sees the end of the response, and the
        // socket stays open until the client is done with it. After a stall the peer has gone and
        // this returns at once.
        wait_for_close(client);
        ::close(client);
    }

    // Null means count and close. The worker threads read the map without a lock, so it must not
    // change while the listener lives.
    const std::map<std::string, Route>* routes_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread accepter_;
    // Guards `workers_` and `requests_`; the two counters above are atomic and need no lock.
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

std::map<std::string, Route> public_routes() {
    std::map<std::string, Route> r;
    const std::string home = page("Public Home",
                                  "<meta property=\"og:description\" content=\"A public page\">"
                                  "<meta property=\"og:site_name\" content=\"Public Site\">");
    r["/"] = {answer(200, "text/html; charset=utf-8", home)};
    r["/page"] = {answer(200, "text/html", page("Final Page"))};
    // The chain runs from 4 down to 1 and ends at `/page`. Each link uses another status and
    // another form of Location: an absolute path, a full URL, a bare name resolved against the
    // current path, and one that takes over only the scheme.
    r["/chain1"] = {redirect(302, "/page")};
    r["/chain2"] = {redirect(301, "http://public.test/chain1")};
    r["/chain3"] = {redirect(307, "chain2")};
    r["/chain4"] = {redirect(308, "//public.test/chain3")};
    r["/to-private-ip"] = {redirect(302, "http://10.9.9.9/")};
    r["/to-private-name"] = {redirect(302, "http://private.test/")};
    r["/to-hex"] = {redirect(302, "http://0x0a.9.9.9/")};
    r["/to-decimal"] = {redirect(302, "http://168364297/")};
    r["/to-loopback"] = {redirect(302, "http://127.0.0.1/")};
    r["/to-v6-loopback"] = {redirect(302, "http://[::1]/")};
    r["/to-mapped"] = {redirect(302, "http://mapped.test/")};
    r["/to-link-local"] = {redirect(302, "http://169.254.1.1/")};
    r["/to-ftp"] = {redirect(302, "ftp://public.test/")};
    // The body is a good page with a title, here and in the other refused types and statuses, so a
    // missing preview can only come from the type or the status.
    r["/json"] = {answer(200, "application/json", page("Json"))};
    r["/no-type"] = {answer(200, "", page("No Type"))};
    r["/capitals"] = {answer(200, "TEXT/HTML", page("Capitals"))};
    r["/html-in-parameter"] = {answer(200, "text/plain; x=html", page("Param"))};
    r["/xhtml"] = {answer(200, "application/xhtml+xml", page("Xhtml"))};
    // The byte E9 is "é" in ISO-8859-1 but not valid UTF-8 at this place. The case expects U+FFFD
    // for it, which shows that the declared charset is not applied.
    r["/latin1"] = {answer(200, "text/html; charset=iso-8859-1", "<head><title>Caf\xE9</title></head>")};
    r["/404"] = {answer(404, "text/html", page("Not Found Page"))};
    r["/500"] = {answer(500, "text/html", page("Broken"))};
    r["/300"] = {answer(300, "text/html", page("Choices"))};
    // Promises 5000 bytes and sends 16, breaking off inside the title.
    r["/stall-body"] = {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n<head><title>Sta", 0,
                        true};
    r["/stall-head"] = {"", 0, false, true};
    // Three answers of 400 ms each make at least 1200 ms before `/page` is asked for: over the
    // 1000 ms of `quick()` and well under the default 5000 ms.
    r["/slow1"] = {redirect(302, "/slow2"), 400};
    r["/slow2"] = {redirect(302, "/slow3"), 400};
    r["/slow3"] = {redirect(302, "/page"), 400};
    // 300,000 bytes are more than the 262,144 that are read. In `/big-late` the title starts at
    // byte 300,006, out of reach; in `/big-early` it comes before the filler.
    const std::string filler(300'000, 'x');
    r["/big-early"] = {answer(200, "text/html", page("Big Early") + filler + filler)};
    r["/big-late"] = {answer(200, "text/html", "<html>" + filler + "<title>Big Late</title>")};
    // The Location has no host, so the redirect stays on whatever name the request used. The
    // rebinding case needs that.
    r["/to-self"] = {redirect(302, "/page")};
    return r;
}

// The listeners are made once and shared by the cases, so `SetUp` clears the recorded requests and
// `TearDown` restores the hosts file. Outside the namespace nothing is made and the cases are
// skipped.
class PreviewNet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inside_namespace()) return;
        routes_ = new std::map<std::string, Route>(public_routes());
        public4_ = new Listener("198.18.0.2", routes_);
        public6_ = new Listener("2001:db8::2", routes_);
        // Something has to listen on the private addresses too: with nobody there, a forbidden
        // connection would fail quietly and look like one that was never tried.
        for (const char* a : {"10.9.9.9", "127.0.0.1", "169.254.1.1", "::1"}) {
            closed_.push_back(new Listener(a, nullptr));
        }
    }

    static void TearDownTestSuite() {
        // Deleting a listener joins its threads, which read `routes_`; the map therefore goes
        // last.
        for (auto* l : closed_) delete l;
        closed_.clear();
        delete public4_;
        delete public6_;
        delete routes_;
        public4_ = public6_ = nullptr;
        routes_ = nullptr;
    }

    void SetUp() override {
        if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace made by PreviewNamespace.RunsNetworkCases";
        // Drops what an earlier case left unread, so that counts start at zero.
        public4_->take_requests();
        public6_->take_requests();
    }

    // GoogleTest calls this even after `SetUp` has skipped, hence the check. The counts add up
    // over the whole suite, so one forbidden connection also fails the cases after it.
    void TearDown() override {
        if (!inside_namespace()) return;
        // No case may ever reach a listener that is not public.
        for (auto* l : closed_) EXPECT_EQ(l->accepted(), 0);
        write_hosts(hosts_text);
    }

    // A bind mount follows the inode: a new file renamed over the path would leave `/etc/hosts`
    // with the old text.
    static void write_hosts(const std::string& text) {
        // Written in place: the file is what /etc/hosts shows.
        std::ofstream(std::getenv(hosts_env), std::ios::trunc) << text;
    }

    // Covers the IPv4 listener only; IPv6 cases ask `public6_` themselves. Reading also empties
    // the list.
    static std::vector<std::string> requests() { return public4_->take_requests(); }

    // One second instead of the default five, with the other rules left at their defaults.
    static FetchRules quick() {
        FetchRules rules;
        rules.budget = 1000ms;
        return rules;
    }

    static inline std::map<std::string, Route>* routes_ = nullptr;
    static inline Listener* public4_ = nullptr;
    static inline Listener* public6_ = nullptr;
    static inline std::vector<Listener*> closed_;
};

TEST_F(PreviewNet, PublicPageGivesItsPreview) {
    auto p = fetch("HTTP://PUBLIC.TEST");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Preview{"http://public.test/", "Public Home", "A public page", "Public Site"}));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find("\r\nHost: public.test\r\n"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\r\nUser-Agent: Mozilla/5.0 (compatible; KavriChat link preview)\r\n"), std::string::npos)
        << seen[0];
    EXPECT_NE(seen[0].find("\r\nAccept: text/html\r\n"), std::string::npos) << seen[0];

    auto v6 = fetch("http://v6.test/page#part");
    ASSERT_TRUE(v6);
    // The fragment stays in the preview's link, but the request line below asks for `/page`
    // without it. This page names no site, so the host stands in.
    EXPECT_EQ(*v6, (Preview{"http://v6.test/page#part", "Final Page", "", "v6.test"}));
    auto v6_seen = public6_->take_requests();
    ASSERT_EQ(v6_seen.size(), 1u);
    EXPECT_EQ(v6_seen[0].rfind("GET /page HTTP/1.1\r\n", 0), 0u) << v6_seen[0];

    EXPECT_EQ(fetch("http://www.www.public.test/page")->s, "public.test");
    EXPECT_EQ(FetchRules{}.budget, 5000ms);
}

TEST_F(PreviewNet, RefusedAddressesAreNeverRequested) {
    const char* links[] = {
        "http://127.0.0.1/",
        "http://localhost/",
        "http://loop.test/",
        "http://[::1]/",
        "http://[2001:db8::2]/",  // any bracketed IPv6 address
        "http://[::ffff:198.18.0.2]/",
        "http://10.9.9.9/",
        "http://private.test/",
        "http://mixed.test/",
        "http://mapped.test/",
        "http://169.254.1.1/",
        "http://linklocal.test/",
        "http://168364297/",
        "http://0x0a.9.9.9/",
        "http://012.011.011.011/",
        "http://0xa090909/",
        "http://2130706433/",
        "http://0x7f.1/",
        "http://0177.0.0.1/",
        "http://user@public.test/",
        "http://user:pw@public.test/",
        "http://:pw@public.test/",
        "ftp://public.test/",
        "mailto:someone@public.test",
        "file:///etc/hosts",
        "data:text/html,<title>x</title>",
        "public.test",
        "http://nowhere.test/",
        "",
    };
    for (const char* link : links) EXPECT_FALSE(fetch(link, quick())) << link;
    // Together with the counts in `TearDown` this shows that no listener, public or private, heard
    // from these links.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(public6_->take_requests().empty());
}

TEST_F(PreviewNet, Redirects) {
    auto three = fetch("http://public.test/chain3");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->u, "http://public.test/page");
    EXPECT_EQ(three->t, "Final Page");
    // `/chain3`, `/chain2`, `/chain1` and `/page`: three redirects are followed, and the preview
    // carries the last address.
    EXPECT_EQ(requests().size(), 4u);

    EXPECT_FALSE(fetch("http://public.test/chain4"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 4u);  // the target of the fourth redirect is not requested
    for (const auto& r : seen) EXPECT_EQ(r.find("GET /page "), std::string::npos);

    for (const char* path : {"/to-private-ip", "/to-private-name", "/to-hex", "/to-decimal", "/to-loopback",
                             "/to-v6-loopback", "/to-mapped", "/to-link-local", "/to-ftp"}) {
        EXPECT_FALSE(fetch(std::string("http://public.test") + path, quick())) << path;
        // The one request is for the redirecting page itself; its target is judged before any
        // connection to it.
        EXPECT_EQ(requests().size(), 1u) << path;
    }
}

TEST_F(PreviewNet, OnlyHtmlBelow400IsRead) {
    struct Case {
        const char* path;
        const char* title;  // null: no preview
    };
    // The type is matched in lower case and without its parameters. Status 300 without a Location
    // is read like a page, since only 400 and above are refused.
    const Case cases[] = {
        {"/json", nullptr},
        {"/no-type", nullptr},
        {"/capitals", nullptr},
        {"/html-in-parameter", nullptr},
        {"/404", nullptr},
        {"/500", nullptr},
        {"/xhtml", "Xhtml"},
        {"/300", "Choices"},
        {"/latin1", "Caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto p = fetch(std::string("http://public.test") + c.path, quick());
        if (c.title) {
            ASSERT_TRUE(p) << c.path;
            EXPECT_EQ(p->t, c.title) << c.path;
        } else {
            EXPECT_FALSE(p) << c.path << " " << to_json(p);
        }
    }
}

TEST_F(PreviewNet, TimeAndSizeLimits) {
    using clock = std::chrono::steady_clock;
    // The servers stall until the client gives up: only the budget ends these.
    for (const char* path : {"/stall-body", "/stall-head"}) {
        const auto start = clock::now();
        EXPECT_FALSE(fetch(std::string("http://public.test") + path, quick())) << path;
        // Ten seconds leave a slow machine plenty of room over the one-second budget and still
        // catch a fetch that hangs.
        EXPECT_LT(clock::now() - start, 10s) << path;
    }

    // The budget covers every hop together: three hops of 400 ms do not fit
    // in one second, and fit in the program's five.
    EXPECT_FALSE(fetch("http://public.test/slow1", quick()));
    auto slow = fetch("http://public.test/slow1");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->t, "Final Page");

    // And every look-up: one that outlasts the budget ends the fetch at the
    // budget, long before the look-up itself would end.
    FetchRules stuck = quick();
    // Captures nothing from the case, because the sleep can still be running after the fetch has
    // given up and the case has returned.
    stuck.resolve = [](const std::string& host, std::uint16_t port) {
        std::this_thread::sleep_for(60s);
        return system_resolve(host, port);
    };
    const auto start = clock::now();
    EXPECT_FALSE(fetch("http://public.test/", stuck));
    EXPECT_LT(clock::now() - start, 20s);

    // Only the first 256 KiB are read; a title there still counts.
    auto big = fetch("http://public.test/big-early", quick());
    ASSERT_TRUE(big);
    EXPECT_EQ(big->t, "Big Early");
    EXPECT_FALSE(fetch("http://public.test/big-late", quick()));
}

TEST_F(PreviewNet, NameThatChangesItsAnswerNeverReachesThePrivateAddress) {
    std::string rebound = hosts_text;
    rebound.replace(rebound.find(" rebind.test"), std::string(" rebind.test").size(), "");
    rebound += "10.9.9.9 rebind.test\n";

    // The check's look-up answers the public address; right after it the
    // name moves to the private one. The connection still goes where the
    // check looked, in both spellings of the name.
    for (const char* link : {"http://rebind.test/", "http://rebind.test./"}) {
        write_hosts(hosts_text);
        // Shared, so the count lives as long as any copy of the resolver does.
        auto lookups = std::make_shared<std::atomic<int>>(0);
        FetchRules rules = quick();
        rules.resolve = [lookups, rebound](std::string host, std::uint16_t port) {
            // The hosts file knows no final dot; the name system treats it as the same name.
            if (host.ends_with('.')) host.pop_back();
            auto found = system_resolve(host, port);
            // The answer is already in `found` when the file changes, so the first look-up still
            // returns the public address. Later calls see a count above 0 and change nothing.
            if ((*lookups)++ == 0) write_hosts(rebound);
            return found;
        };
        auto p = fetch(link, rules);
        ASSERT_TRUE(p) << link;
        EXPECT_EQ(p->t, "Public Home");
        // A second look-up would mean that the connection resolved the name again, and it would
        // then have got 10.9.9.9.
        EXPECT_EQ(*lookups, 1);
        ASSERT_EQ(system_resolve("rebind.test", 80)->front().text(), "10.9.9.9");  // it did move
    }

    // A redirect to the same name looks it up again and is judged afresh.
    requests();
    write_hosts(hosts_text);
    auto lookups = std::make_shared<std::atomic<int>>(0);
    FetchRules rules = quick();
    rules.resolve = [lookups, rebound](const std::string& host, std::uint16_t port) {
        auto found = system_resolve(host, port);
        if ((*lookups)++ == 0) write_hosts(rebound);
        return found;
    };
    EXPECT_FALSE(fetch("http://rebind.test/to-self", rules));
    EXPECT_EQ(*lookups, 2);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(PreviewNet, CommandAnswersThePreview) {
    auto chat = std::make_shared<Chat>("https://chat.example/", "/tmp", std::nullopt);
    Context ctx{chat, nullptr};
    Call call;
    call.name = "link_preview";
    call.args = nlohmann::json{{"url", "http://public.test/page"}};
    // Goes through the command instead of calling `fetch`. The page has no description, so the
    // reply has no "d" key, and a refused link is a successful reply holding null.
    auto reply = testing::run_call(ctx, call);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<JsonReply>(*reply).value.dump(),
              R"({"u":"http://public.test/page","t":"Final Page","s":"public.test"})");
    call.args = nlohmann::json{{"url", "http://private.test/"}};
    reply = testing::run_call(ctx, call);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::get<JsonReply>(*reply).value.is_null());
}

}  // namespace
}  // namespace kavri::preview
