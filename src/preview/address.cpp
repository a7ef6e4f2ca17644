// Which addresses a preview may reach, and the look-ups that find them.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "preview/preview.h"

namespace kavri::preview {

namespace {

bool ipv4_public(const std::uint8_t* a) {
    if (a[0] == 10) return false;                                                // private
    // The mask keeps the upper four bits, which covers 172.16 to 172.31: 31 & 0xF0 is 16, 32 &
    // 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;                        // private
    if (a[0] == 192 && a[1] == 168) return false;                                // private
    if (a[0] == 127) return false;                                               // loopback
    if (a[0] == 169 && a[1] == 254) return false;                                // link-local
    // The upper two bits are compared: 100.64 to 100.127 match, 100.128 does not.
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;                        // shared address space
    if (a[0] == 192 && a[1] == 0 && a[2] == 2) return false;                     // documentation
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;                  // documentation
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;                   // documentation
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;          // unspecified
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
    return true;
}

// True for ::ffff:a.b.c.d: ten zero bytes, two of 0xFF, then the IPv4 address in bytes 12 to 15.
bool ipv4_mapped(const std::array<std::uint8_t, 16>& b) {
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

std::optional<Address> Address::from_text(std::string_view text) {
    const std::string copy(text);
    Address a;
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        // inet_pton writes network order, so bytes[0] is the first octet, as ipv4_public expects.
        std::memcpy(a.bytes.data(), &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        a.v6 = true;
        std::memcpy(a.bytes.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

std::optional<Address> Address::from_sockaddr(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    Address a;
    // The length is checked before the cast, so a structure shorter than its family claims is not
    // read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
        return a;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

std::string Address::text() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool is_public(const Address& address) {
    const auto& b = address.bytes;
    if (!address.v6) return ipv4_public(b.data());
    if (ipv4_mapped(b)) return ipv4_public(b.data() + 12);
    bool zero_head = true;
    for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
    if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
    // The mask drops the lowest bit, so first bytes fc and fd both match.
    if ((b[0] & 0xFE) == 0xFC) return false;                    // unique local
    // Covers fe80 to febf: 0xBF & 0xC0 is 0x80, while 0xC0 & 0xC0 is not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;    // link-local unicast
    return true;
}

// Blocks until the name system answers, but an address written as text is returned without asking
// it. None means the look-up failed; the list can also be empty when no entry was usable.
std::optional<std::vector<Address>> system_resolve(const std::string& host, std::uint16_t port) {
    if (auto literal = Address::from_text(host)) return std::vector<Address>{*literal};
    // "[...]" is no name: asking the name system about it would only leak it.
    if (host.empty() || host.front() == '[') return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<Address> out;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        auto a = Address::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
        if (!a) continue;
        bool seen = false;
        for (const auto& b : out) seen = seen || b == *a;
        if (!seen) out.push_back(*a);
    }
    ::freeaddrinfo(found);
    return out;
}

namespace {

// Runs a look-up on a thread of its own and waits for it until `deadline`;
// a look-up still running then is left to finish alone and counts as failed.
std::optional<std::vector<Address>> resolve_until(const Resolver& resolve, const std::string& host, std::uint16_t port,
                                                  std::chrono::steady_clock::time_point deadline) {
    // Shared by the waiting caller and the detached thread; whichever lets go last frees it, so a
    // late answer still has somewhere to go.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::optional<std::vector<Address>> answer;
    };
    auto pending = std::make_shared<Pending>();
    try {
        // Everything is captured by value, since the thread may outlive the caller's references.
        std::thread([pending, resolve, host, port] {
            std::optional<std::vector<Address>> answer;
            // An exception leaving a thread would end the program; caught here, it leaves the
            // answer empty, which means failed.
            try {
                answer = resolve(host, port);
            } catch (...) {
            }
            std::lock_guard<std::mutex> held(pending->mutex);
            pending->answer = std::move(answer);
            pending->done = true;
            pending->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock<std::mutex> held(pending->mutex);
    // The predicate covers an answer that came before the wait began, and wake-ups without one.
    if (!pending->done_cv.wait_until(held, deadline, [&] { return pending->done; })) return std::nullopt;
    return std::move(pending->answer);
}

}  // namespace

std::optional<std::vector<Address>> public_addresses(const url::Url& url, const Resolver& resolve,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!url.special() || url.host_kind == url::Url::HostKind::none || url.host.empty()) return std::nullopt;
    auto port = url.port ? url.port : url::default_port(url.scheme);
    if (!port) return std::nullopt;
    const Resolver& chosen = resolve ? resolve : Resolver(system_resolve);
    std::optional<std::vector<Address>> found;
    // Without a deadline the look-up runs on the caller's own thread, for as long as it takes.
    if (deadline) {
        found = resolve_until(chosen, url.host, *port, *deadline);
    } else {
        found = chosen(url.host, *port);
    }
    if (!found || found->empty()) return std::nullopt;
    for (const auto& address : *found) {
        if (!is_public(address)) return std::nullopt;
    }
    return found;
}

// Does a full look-up rather than judging the name alone, so the answer can change between calls.
bool public_host(const url::Url& url) { return public_addresses(url).has_value(); }

}  // namespace kavri::preview
