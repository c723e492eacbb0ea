// The network server over real loopback sockets: binding rules, framing decisions of the
// connection reader, the deadline, the 16 worker slots with their busy answer, and stopping
// with blocked workers. Servers use long timeouts unless the deadline itself is under test, so
// an answer that arrives at all shows the reader decided without waiting for it.
#include "net_client.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

using namespace nettest;

namespace {

const std::string k_fixed_head =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n";

const std::string k_busy_answer = "HTTP/1.1 503 Error\r\n" + k_fixed_head +
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Content-Length: 75\r\n\r\n"
                                  "{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";

std::string http_error(const std::string &msg) {
    return "{\"ok\":false,\"code\":\"http_error\",\"error\":\"" + msg + "\"}";
}

const std::string k_health = mrct::request("GET", "/api/v1/health");
const std::string k_verify_json = "{\"code\":\"1\"}";
const std::string k_verify_chunked =
    "POST /api/v1/pair/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    "c\r\n" + k_verify_json + "\r\n0\r\n\r\n";

// Header lines without the empty line that would end the block.
std::string endless_headers(size_t bytes) {
    std::string r = "GET /api/v1/health HTTP/1.1\r\n";
    while (r.size() < bytes) r += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    return r.substr(0, bytes);
}

// Chunks of 1024 bytes without the last chunk.
std::string endless_chunks(size_t bytes) {
    std::string r;
    while (r.size() < bytes) r += "400\r\n" + std::string(1024, 'a') + "\r\n";
    return r;
}

// A started server; fails the test when it cannot start.
server_ptr started(const options &o = options()) {
    server_ptr s = make_server(o);
    EXPECT_TRUE(s);
    if (s) {
        EXPECT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
    }
    return s;
}

// Holds `n` connections that each occupy a worker slot (a request line and nothing more).
std::vector<conn> hold_slots(int port, int n) {
    std::vector<conn> v;
    for (int i = 0; i < n; i++) {
        v.push_back(connect_local(port));
        EXPECT_TRUE(v.back().ok());
        EXPECT_TRUE(send_text(v.back(), "GET /api/v1/health HTTP/1.1\r\n"));
    }
    return v;
}

} // namespace

// ---- binding rules ---------------------------------------------------------------------------

TEST(NetStart, BindRules) {
    // 127.0.0.2 counts as non-loopback for the authentication rule but stays on the lo device.
    struct bind_case {
        const char *name;
        const char *host;
        int require_auth;
        int allow_unauth_lan;
        int want;
        const char *want_err;
    };
    const bind_case cases[] = {
        {"default loopback", "127.0.0.1", 0, 0, MRC_OK, nullptr},
        {"localhost in any case", "LocalHost", 0, 0, MRC_OK, nullptr},
        {"any address, auth off, LAN not allowed", "0.0.0.0", 0, 0, MRC_ERR_AUTH,
         "Refusing to bind non-loopback '0.0.0.0' without authentication (set require_auth=1 or "
         "allow_unauth_lan=1)"},
        {"non-loopback text, auth off", "127.0.0.2", 0, 0, MRC_ERR_AUTH,
         "Refusing to bind non-loopback '127.0.0.2' without authentication (set require_auth=1 or "
         "allow_unauth_lan=1)"},
        {"non-loopback text, automatic auth", "127.0.0.2", -1, 0, MRC_OK, nullptr},
        {"non-loopback text, LAN allowed", "127.0.0.2", 0, 1, MRC_OK, nullptr},
        {"IPv6 loopback", "::1", 0, 0, MRC_ERR_BIND, "Invalid IPv4 bind_host '::1'"},
        {"host name", "media.example", 1, 0, MRC_ERR_BIND, "Invalid IPv4 bind_host 'media.example'"},
        {"short IPv4 form", "127.1", 1, 0, MRC_ERR_BIND, "Invalid IPv4 bind_host '127.1'"},
    };
    for (const bind_case &c : cases) {
        SCOPED_TRACE(c.name);
        options o;
        o.host = c.host;
        o.require_auth = c.require_auth;
        o.allow_unauth_lan = c.allow_unauth_lan;
        server_ptr s = make_server(o);
        ASSERT_TRUE(s);
        ASSERT_EQ(mrc_start(s.get()), c.want);
        if (c.want == MRC_OK) {
            EXPECT_EQ(mrc_is_running(s.get()), 1);
            EXPECT_GT(mrc_bound_port(s.get()), 0);
            EXPECT_EQ(mrc_stop(s.get()), 0);
        } else {
            EXPECT_EQ(mrc_last_error_code(s.get()), c.want);
            EXPECT_STREQ(mrc_last_error(s.get()), c.want_err);
        }
        EXPECT_EQ(mrc_is_running(s.get()), 0);
        EXPECT_EQ(mrc_bound_port(s.get()), 0);
    }
}

TEST(NetStart, PortAlreadyInUse) {
    server_ptr a = started();
    int port = mrc_bound_port(a.get());
    ASSERT_GT(port, 0);
    options o;
    o.port = port;
    server_ptr b = make_server(o);
    ASSERT_TRUE(b);
    EXPECT_EQ(mrc_start(b.get()), MRC_ERR_BIND);
    EXPECT_EQ(mrc_last_error(b.get()), "bind(127.0.0.1:" + std::to_string(port) + ") failed");
    EXPECT_EQ(mrc_is_running(b.get()), 0);
    EXPECT_EQ(mrc_stop(b.get()), 0);
    EXPECT_EQ(mrct::status_of(round_trip(port, k_health).bytes), 200) << "the first server still serves";
}

TEST(NetStart, StartStopStartOnOneObject) {
    server_ptr s = started();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        int port = mrc_bound_port(s.get());
        ASSERT_GT(port, 0);
        EXPECT_EQ(mrct::status_of(round_trip(port, k_health).bytes), 200);
        EXPECT_EQ(mrc_stop(s.get()), 0);
        EXPECT_EQ(mrc_bound_port(s.get()), 0);
        EXPECT_EQ(mrc_stop(s.get()), 0) << "a second stop is a no-op";
        EXPECT_EQ(connect_local(port).ok(), false) << "nothing listens after stop";
        ASSERT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
        EXPECT_EQ(mrc_start(s.get()), MRC_ERR_STATE);
    }
}

// ---- framing ---------------------------------------------------------------------------------

TEST(NetServe, OnePieceAndByteByByteGetTheSameAnswer) {
    struct serve_case {
        const char *name;
        std::string raw;
        int status;
    };
    const serve_case cases[] = {
        {"health", k_health, 200},
        {"body framed by Content-Length", mrct::request("POST", "/api/v1/pair/verify", k_verify_json), 401},
        {"chunked body", k_verify_chunked, 401},
    };
    for (const serve_case &c : cases) {
        SCOPED_TRACE(c.name);
        server_ptr s = started();
        int port = mrc_bound_port(s.get());
        std::string whole = round_trip(port, c.raw).bytes;
        EXPECT_EQ(mrct::status_of(whole), c.status) << whole;

        conn slow = connect_local(port);
        ASSERT_TRUE(slow.ok());
        for (char ch : c.raw) {
            ASSERT_TRUE(send_text(slow, std::string(1, ch)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reply r = read_reply(slow);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, whole);
    }
}

TEST(NetServe, AnsweredWithoutWaitingForTheDeadline) {
    struct early_case {
        const char *name;
        std::string raw;
        bool half_close;
        int status;
        std::string body; // exact body; empty: only the status is checked
    };
    const early_case cases[] = {
        {"partial body, then half-close",
         "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", true, 400,
         http_error("Truncated request body")},
        {"request line only, then half-close", "GET / HTTP/1.1\r\n", true, 400,
         http_error("Incomplete HTTP headers")},
        {"Content-Length above max_body, body never sent",
         "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", false, 413,
         http_error("Request body exceeds max_body_bytes")},
        {"20000 bytes of header lines without an empty line", endless_headers(20000), false, 431,
         http_error("Request header fields too large")},
        {"chunked body ending 0 CRLF CRLF", k_verify_chunked, false, 401, ""},
        {"chunked body with a trailer field, then half-close",
         "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + k_verify_json +
             "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         true, 401, ""},
        {"chunked body beyond its allowance",
         "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + endless_chunks(70000),
         false, 413, http_error("Request body exceeds max_body_bytes")},
        {"Content-Length that is not a number",
         "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", false, 400,
         http_error("Invalid Content-Length")},
        {"Content-Length together with chunked",
         "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         400, http_error("Conflicting Content-Length and Transfer-Encoding")},
        {"POST without framing takes what came with the header block",
         "POST /api/v1/pair/verify HTTP/1.1\r\n\r\n" + k_verify_json, false, 401, ""},
    };
    options o;
    o.max_body_bytes = 1024;
    server_ptr s = started(o);
    int port = mrc_bound_port(s.get());
    for (const early_case &c : cases) {
        SCOPED_TRACE(c.name);
        conn k = connect_local(port);
        ASSERT_TRUE(k.ok());
        ASSERT_TRUE(send_text(k, c.raw));
        if (c.half_close) shutdown(k.fd(), SHUT_WR);
        reply r = read_reply(k);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(mrct::status_of(r.bytes), c.status) << r.bytes;
        if (!c.body.empty()) {
            EXPECT_EQ(mrct::body_of(r.bytes), c.body);
        }
    }
}

TEST(NetServe, TrailerFieldsWaitForHalfClose) {
    server_ptr s = started();
    conn k = connect_local(mrc_bound_port(s.get()));
    ASSERT_TRUE(send_text(k, "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" +
                                 k_verify_json + "\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    EXPECT_FALSE(readable_within(k, 300)) << "the reader cannot tell that the trailer ended";
    shutdown(k.fd(), SHUT_WR);
    EXPECT_EQ(mrct::status_of(read_reply(k).bytes), 401);
}

TEST(NetServe, DeadlineAnswersWhatArrived) {
    struct late_case {
        const char *name;
        std::string raw;
        std::string body; // empty: no answer at all
    };
    const late_case cases[] = {
        {"silent client", "", ""},
        {"request line only", "GET / HTTP/1.1\r\n", http_error("Incomplete HTTP headers")},
        {"partial body", "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd",
         http_error("Truncated request body")},
    };
    options o;
    o.io_timeout_ms = 300;
    server_ptr s = started(o);
    int port = mrc_bound_port(s.get());
    for (const late_case &c : cases) {
        SCOPED_TRACE(c.name);
        conn k = connect_local(port);
        ASSERT_TRUE(k.ok());
        ASSERT_TRUE(send_text(k, c.raw));
        reply r = read_reply(k);
        EXPECT_TRUE(r.closed) << "closed by the server at its deadline";
        EXPECT_EQ(mrct::body_of(r.bytes), c.body);
        EXPECT_EQ(mrct::status_of(r.bytes), c.body.empty() ? -1 : 400);
    }
}

TEST(NetServe, PeerInLoopbackRangeIsLoopback) {
    // Pair start needs a loopback peer or a token; authentication is on, no token is sent.
    options o;
    o.require_auth = 1;
    server_ptr s = started(o);
    conn k = connect_local(mrc_bound_port(s.get()), "127.0.0.5");
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(send_text(k, mrct::request("POST", "/api/v1/pair/start")));
    std::string r = read_reply(k).bytes;
    EXPECT_EQ(mrct::status_of(r), 200) << r;
}

// ---- worker slots and stopping ---------------------------------------------------------------

namespace {

// A host backend whose state is a 16 MiB text: far more than a socket buffers.
int huge_state(void *, char **out, size_t *len) {
    const size_t n = 16u << 20;
    char *t = static_cast<char *>(malloc(n + 1));
    if (!t) return MRC_ERR_NOMEM;
    memset(t, 'x', n);
    t[n] = '\0';
    *out = t;
    *len = n;
    return MRC_OK;
}

bool any_slot_active(mrc_server *s) {
    mrc_lock g(&s->net_mu);
    for (const mrc_worker_slot &w : s->workers)
        if (w.active) return true;
    return false;
}

} // namespace

TEST(NetSlots, PeerThatNeverReadsFreesItsSlotAfterTheTimeAllowance) {
    options o;
    o.io_timeout_ms = 300;
    server_ptr s = make_server(o);
    ASSERT_TRUE(s);
    mrc_backend b{};
    b.struct_size = sizeof b;
    b.abi_version = 1;
    b.get_state_json = huge_state;
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    ASSERT_EQ(mrc_start(s.get()), 0);
    conn c = connect_local(mrc_bound_port(s.get()));
    ASSERT_TRUE(send_text(c, mrct::request("GET", "/api/v1/state")));
    // The client never reads; the worker must give up sending and free its slot.
    bool busy = true;
    for (int waited = 0; busy && waited < 10000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = any_slot_active(s.get());
    }
    EXPECT_FALSE(busy) << "the slot is still held by a peer that does not read";
}

TEST(NetSlots, SeventeenthConnectionGetsTheBusyAnswer) {
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    std::vector<conn> held = hold_slots(port, MRC_WORKER_SLOTS);

    conn extra = connect_local(port);
    ASSERT_TRUE(extra.ok());
    reply r = read_reply(extra);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, k_busy_answer);

    // A slot frees once its client goes away (the request line alone is then answered 400).
    held.front().reset();
    std::string answer;
    for (int i = 0; i < 100 && mrct::status_of(answer) != 200; i++) {
        answer = round_trip(port, k_health).bytes;
        if (mrct::status_of(answer) == 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(mrct::status_of(answer), 200) << answer;
    for (size_t i = 1; i < held.size(); i++) {
        conn &c = held[i];
        ASSERT_TRUE(send_text(c, "\r\n"));
        EXPECT_EQ(mrct::status_of(read_reply(c).bytes), 200);
    }
}

TEST(NetStop, StopWithBlockedWorkersJoinsEverything) {
    warm_up();
    int threads_before = thread_baseline();
    int fds_before = open_fd_count();
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    // Half the slots silent, half in the middle of an upload; the busy answer proves all 16 held.
    std::vector<conn> held;
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        held.push_back(connect_local(port));
        ASSERT_TRUE(held.back().ok());
        if (i % 2) {
            ASSERT_TRUE(send_text(held.back(), "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                                                  std::string(5000, 'x')));
        }
    }
    EXPECT_EQ(round_trip(port, "").bytes, k_busy_answer);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mrc_stop(s.get()), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("mrc_stop with %d blocked workers: %lld ms\n", MRC_WORKER_SLOTS, static_cast<long long>(ms));
    EXPECT_LT(ms, 10000) << "stop must not wait for the 60 s connection deadline";
    EXPECT_EQ(mrc_stop(s.get()), 0);

    for (conn &c : held) {
        EXPECT_TRUE(read_reply(c, 5000).closed) << "every connection was shut down";
    }
    held.clear();
    EXPECT_EQ(thread_count_settled(threads_before), threads_before) << "accept thread and workers joined";
    EXPECT_EQ(open_fd_count(), fds_before) << "listener, pipe and connections closed";
}

TEST(NetStop, DestroyWhileRunningStopsFirst) {
    warm_up();
    int threads_before = thread_baseline();
    server_ptr s = started();
    std::vector<conn> held = hold_slots(mrc_bound_port(s.get()), 4);
    s.reset();
    for (conn &c : held) {
        EXPECT_TRUE(read_reply(c, 5000).closed);
    }
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);
}
