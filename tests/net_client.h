// Loopback client helpers for the network tests: servers on 127.0.0.1 with a chosen timeout,
// blocking connections, bounded reads, and process descriptor and thread counts.
#pragma once

#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nettest {

using mrct::server_ptr;

struct options {
    const char *host = "127.0.0.1";
    int port = 0;
    int require_auth = -1;
    int allow_unauth_lan = 0;
    uint32_t io_timeout_ms = 60000; // long unless a test is about the deadline
    uint32_t max_body_bytes = 0;
};

// A configured server that is not started yet (null if configuration failed).
inline server_ptr make_server(const options &o = options()) {
    server_ptr s(mrc_create());
    if (!s) return s;
    mrc_config c;
    mrc_config_init(&c);
    c.bind_host = o.host;
    c.port = o.port;
    c.require_auth = o.require_auth;
    c.allow_unauth_lan = o.allow_unauth_lan;
    c.io_timeout_ms = o.io_timeout_ms;
    c.max_body_bytes = o.max_body_bytes;
    if (mrc_set_config(s.get(), &c) != 0) s.reset();
    return s;
}

// Owns one client socket.
class conn {
public:
    conn() = default;
    explicit conn(int fd) : fd_(fd) {}
    conn(conn &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    conn &operator=(conn &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~conn() { reset(); }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Blocking connection to 127.0.0.1:port, optionally from another loopback source address and
// with a small receive buffer (`rcvbuf` bytes; 0 keeps the system's), so that what a server
// sends cannot hide in the client's buffers.
inline conn connect_local(int port, const char *source = nullptr, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return conn();
    conn c(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, source, &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) return conn();
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return conn();
    return c;
}

inline bool send_text(const conn &c, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(c.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// True when the socket has input (or end of stream) within `ms`.
inline bool readable_within(const conn &c, int ms) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

struct reply {
    std::string bytes;
    bool closed = false; // end of stream (or reset) seen within the bound
};

// Everything the server sends until it closes, waiting at most `bound_ms` in total.
inline reply read_reply(const conn &c, int bound_ms = 10000) {
    reply r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return r;
        pollfd p{c.fd(), POLLIN, 0};
        int w = poll(&p, 1, static_cast<int>(left.count()));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return r;
        char buf[4096];
        ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

// One read of a long-lived answer into `buf`, waiting at most `bound_ms` for input. False when
// nothing came in time or the stream ended (then *closed is set).
inline bool read_more(const conn &c, std::string *buf, bool *closed, int bound_ms) {
    if (*closed || !c.ok()) return false;
    pollfd p{c.fd(), POLLIN, 0};
    int w;
    do {
        w = poll(&p, 1, bound_ms);
    } while (w < 0 && errno == EINTR);
    if (w <= 0) return false;
    char tmp[8192];
    ssize_t n = recv(c.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) {
        *closed = true;
        return false;
    }
    buf->append(tmp, static_cast<size_t>(n));
    return true;
}

// One request in one piece on a fresh connection; the whole answer.
inline reply round_trip(int port, const std::string &raw, int bound_ms = 10000) {
    conn c = connect_local(port);
    if (!c.ok() || !send_text(c, raw)) return reply();
    return read_reply(c, bound_ms);
}

inline int open_fd_count() { return mrct::fd_count(); }
using mrct::thread_count;
using mrct::thread_count_settled;
using mrct::thread_baseline;

// Runs one short server life so that threads a runtime starts lazily on the first thread
// creation (a sanitizer's helper thread, for instance) exist before a baseline is counted.
inline void warm_up() {
    server_ptr s = make_server();
    if (s && mrc_start(s.get()) == 0) round_trip(mrc_bound_port(s.get()), "GET / HTTP/1.1\r\n\r\n");
}


} // namespace nettest
