// The network server over real loopback sockets: binding rules, framing decisions of the
// connection reader, the deadline, the 16 worker slots with their busy answer, and stopping
// with blocked workers. Servers use long timeouts unless the deadline itself is under test, so
// an answer that arrives at all shows the reader decided without waiting for it.
#include "net_client.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace nettest;

namespace {

// The busy answer below is compared byte for byte, so the order, spelling and line ends here must
// match what the server sends. Adding or reordering a fixed header in the server means changing
// this string too.
const std::string k_fixed_head =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n";

// Built from k_fixed_head, which must stay defined above it, because namespace-scope strings in
// one source file are initialized from top to bottom. The declared length is that of the JSON
// text: its 75 characters, counted without the backslashes of the C++ escapes. Changing the
// message means changing that number as well.
const std::string k_busy_answer = "HTTP/1.1 503 Service Unavailable\r\n" + k_fixed_head +
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Content-Length: 75\r\n\r\n"
                                  "{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";

// The text goes in without JSON escaping, so `msg` must not contain quotes or backslashes. The
// member order matters as well, because callers compare the result with the whole answer body.
std::string http_error(const std::string &msg) {
    return "{\"ok\":false,\"code\":\"http_error\",\"error\":\"" + msg + "\"}";
}

const std::string k_health = mrct::request("GET", "/api/v1/health");
// Valid JSON with a code that the tests expect to be refused. A 401 therefore shows that the body
// was framed and read, while the framing errors tested below give 400, 413 or 431.
const std::string k_verify_json = "{\"code\":\"1\"}";
// The size line is hexadecimal: `c` is 12, the length of {"code":"1"}. The rows further down that
// build their own chunked bodies from k_verify_json repeat that `c`, so a JSON text of another
// length needs a new size line in each of them.
const std::string k_verify_chunked =
    "POST /api/v1/pair/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    "c\r\n" + k_verify_json + "\r\n0\r\n\r\n";

// Header lines without the empty line that would end the block.
std::string endless_headers(size_t bytes) {
    std::string r = "GET /api/v1/health HTTP/1.1\r\n";
    while (r.size() < bytes) r += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    // The loop overshoots by up to one filler line and the cut brings the text to exactly `bytes`,
    // possibly in the middle of a line. No empty line can arise, because each CRLF is followed by
    // header text or by the end of the string.
    return r.substr(0, bytes);
}

// Chunks of 1024 bytes without the last chunk.
std::string endless_chunks(size_t bytes) {
    // One round adds 1031 bytes: the 5 of "400" CRLF (hexadecimal for 1024), the data and a
    // closing CRLF. The result is not cut, so it ends on a chunk border and may exceed `bytes`:
    // asking for 70000 gives 68 chunks, 70108 bytes.
    std::string r;
    while (r.size() < bytes) r += "400\r\n" + std::string(1024, 'a') + "\r\n";
    return r;
}

// Sends `raw` on a fresh connection (then half-closes when asked) and reads the whole answer.
reply exchange(int port, const std::string &raw, bool half_close = false) {
    // Helpers that return a value use EXPECT and an explicit return, since the ASSERT macros of
    // GoogleTest only compile in functions returning void. After a failed connect the caller gets
    // an empty reply, and its own checks then fail too.
    conn k = connect_local(port);
    EXPECT_TRUE(k.ok());
    if (!k.ok()) return reply();
    EXPECT_TRUE(send_text(k, raw));
    // Shutting down only the write side lets the server see the end of the stream while this side
    // can still receive the answer. Closing the socket would lose that answer.
    if (half_close) shutdown(k.fd(), SHUT_WR);
    return read_reply(k);
}

// A started server; fails the test when it cannot start.
server_ptr started(const options &o = options()) {
    // A server that was made but did not start is still returned, and the pointer is null when it
    // could not be made. The failure is recorded here, but the calling test goes on.
    server_ptr s = make_server(o);
    EXPECT_TRUE(s);
    if (s) {
        EXPECT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
    }
    return s;
}

// Holds `n` connections that each occupy a worker slot (a request line and nothing more).
std::vector<conn> hold_slots(int port, int n) {
    // The request line arrives without the empty line that ends the header block, so the reader
    // keeps waiting for more. A slot stays taken until the client sends the rest or goes away, the
    // deadline passes or the server stops. The caller must therefore keep the returned vector
    // alive for as long as the slots should be held.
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
        // Serves twice: as the return value of mrc_start and, for a refused start, as the code
        // kept in the server object.
        int want;
        // Null in the rows that start successfully, where it is not read.
        const char *want_err;
    };
    // The last two rows switch authentication on, so the authentication rule has no reason to
    // refuse them and the address error is what remains. "::1" has authentication off and must
    // still give the address error, not the authentication one. "127.1" is a form that inet_aton
    // would accept, so the row pins down strict dotted-quad parsing.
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
        // A new object for each row keeps the error text and code of one row from being mistaken
        // for those of the next.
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
        // Checked on both paths: a refused start must leave the same idle state as a start
        // followed by a stop.
        EXPECT_EQ(mrc_is_running(s.get()), 0);
        EXPECT_EQ(mrc_bound_port(s.get()), 0);
    }
}

TEST(NetStart, PortAlreadyInUse) {
    server_ptr a = started();
    int port = mrc_bound_port(a.get());
    ASSERT_GT(port, 0);
    options o;
    // Asks for the exact port that the first server holds, so the address passes the host rules
    // and the failure comes from the bind itself.
    o.port = port;
    server_ptr b = make_server(o);
    ASSERT_TRUE(b);
    EXPECT_EQ(mrc_start(b.get()), MRC_ERR_BIND);
    // The std::string on the right makes this a comparison of contents. With two char pointers
    // EXPECT_EQ would compare addresses, which is why the literal texts elsewhere go through
    // EXPECT_STREQ.
    EXPECT_EQ(mrc_last_error(b.get()), "bind(127.0.0.1:" + std::to_string(port) + ") failed");
    EXPECT_EQ(mrc_is_running(b.get()), 0);
    // Stopping an object whose start failed must succeed and must not disturb the other server,
    // which the request after it verifies.
    EXPECT_EQ(mrc_stop(b.get()), 0);
    EXPECT_EQ(mrct::status_of(round_trip(port, k_health).bytes), 200) << "the first server still serves";
}

TEST(NetStart, StartStopStartOnOneObject) {
    server_ptr s = started();
    // Each round begins with a running server and leaves one running for the next, so the start at
    // the bottom of the body belongs to the following round. The port is read anew each time
    // because a restart need not get the same one.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        int port = mrc_bound_port(s.get());
        ASSERT_GT(port, 0);
        EXPECT_EQ(mrct::status_of(round_trip(port, k_health).bytes), 200);
        EXPECT_EQ(mrc_stop(s.get()), 0);
        EXPECT_EQ(mrc_bound_port(s.get()), 0);
        EXPECT_EQ(mrc_stop(s.get()), 0) << "a second stop is a no-op";
        // This has to come before the restart, which could take the same port again and make the
        // connect succeed.
        EXPECT_EQ(connect_local(port).ok(), false) << "nothing listens after stop";
        ASSERT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
        // A start on a running server is refused. The next round then shows that the refused call
        // left the listener working.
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
        // Both exchanges of a row use this one server, so the one-piece answer is a fair reference
        // for the slow one, and no row sees state left by an earlier row.
        server_ptr s = started();
        int port = mrc_bound_port(s.get());
        std::string whole = round_trip(port, c.raw).bytes;
        EXPECT_EQ(mrct::status_of(whole), c.status) << whole;

        conn slow = connect_local(port);
        ASSERT_TRUE(slow.ok());
        for (char ch : c.raw) {
            ASSERT_TRUE(send_text(slow, std::string(1, ch)));
            // The pause makes it likely that the reader gets the request in many small pieces, so
            // the size line, the CRLF pairs and the empty line are split across reads. Without it
            // the kernel could merge the bytes into a few segments.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reply r = read_reply(slow);
        EXPECT_TRUE(r.closed);
        // Compares the complete answers, headers included, so this holds only while answers to the
        // same request contain nothing that varies, such as a time.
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
    // Rows without a half-close leave the connection open and silent after the last byte, so the
    // reader must decide from the bytes it has. Rows with one test the end of the stream as the
    // deciding event. The 401 rows count as success for framing: the body reached the code check.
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
        {"chunked body with a trailer field",
         "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + k_verify_json +
             "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         false, 401, ""},
        {"chunked body whose last chunk has an extension",
         "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + k_verify_json +
             "\r\n0;ext=1\r\n\r\n",
         false, 401, ""},
        {"chunked body with a trailer left unfinished, then half-close",
         "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + k_verify_json +
             "\r\n0\r\nX-Trailer: 1\r\n",
         true, 400, http_error("Malformed chunked encoding: incomplete trailer")},
        {"malformed head with a declared body that never comes",
         "get /api/v1/health HTTP/1.1\r\nContent-Length: 500\r\n\r\n", false, 400,
         http_error("Invalid HTTP method characters")},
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
    // Small enough that a declared 5000 is refused, while the 12-byte JSON bodies pass. In the
    // endless chunk row the first chunk fills the limit exactly and the second already exceeds it.
    // The pairing endpoints have a limit of their own with another message, tested below, so the
    // lower general limit must win here.
    o.max_body_bytes = 1024;
    // One server answers all rows in turn, so a row that ends in an error must not harm the
    // connections after it.
    server_ptr s = started(o);
    int port = mrc_bound_port(s.get());
    for (const early_case &c : cases) {
        SCOPED_TRACE(c.name);
        reply r = exchange(port, c.raw, c.half_close);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(mrct::status_of(r.bytes), c.status) << r.bytes;
        if (!c.body.empty()) {
            EXPECT_EQ(mrct::body_of(r.bytes), c.body);
        }
    }
}

// The pairing endpoints read JSON before any token is checked, so their bodies are refused
// from the head (or the chunk size line) on, without waiting for the bytes.
TEST(NetServe, PairingBodiesRefusedBeforeTheyArrive) {
    struct early_case {
        const char *name;
        std::string raw; // sent, then the client waits without sending the rest
    };
    const early_case cases[] = {
        {"verify, declared length", "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"},
        {"start, declared length", "POST /api/v1/pair/start HTTP/1.1\r\nContent-Length: 4097\r\n\r\n{"},
        {"verify, chunk that passes the limit",
         "POST /api/v1/pair/verify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, ' ') +
             "\r\n900\r\n  "},
    };
    // Default options here: the expected message is the one for the endpoint limit, and a low
    // max_body_bytes would bring up the general message instead.
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    for (const early_case &c : cases) {
        SCOPED_TRACE(c.name);
        reply r = exchange(port, c.raw);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(mrct::status_of(r.bytes), 413) << r.bytes;
        EXPECT_EQ(mrct::body_of(r.bytes), http_error("Request body too large for this endpoint"));
    }
}

TEST(NetServe, DeadlineAnswersWhatArrived) {
    struct late_case {
        const char *name;
        std::string raw;
        std::string body; // empty: no answer at all
    };
    // Nothing is half-closed in these rows, so only the deadline can end the wait. The two partial
    // requests must get the same texts as after a half-close, while a client that sent nothing is
    // closed without an answer.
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
        reply r = exchange(port, c.raw);
        EXPECT_TRUE(r.closed) << "closed by the server at its deadline";
        EXPECT_EQ(mrct::body_of(r.bytes), c.body);
        // An empty answer has no status line, for which status_of gives -1.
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
    // 16 << 20 is 16777216 bytes. The reported length leaves out the terminator, which is why one
    // byte more is allocated. The malloc block is handed over through `out`, and both outputs are
    // written only on success.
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
    // Looks straight into the server's slot table, so the lock must be held for the whole loop.
    // The guard releases it on either return.
    mrc_lock g(&s->net.net_mu);
    for (const mrc_worker_slot &w : s->net.workers)
        if (w.active) return true;
    return false;
}

struct trickle {
    // Bytes received so far, also valid when the time bound ended the reading.
    size_t bytes = 0;
    bool ended = false; // end of stream or reset seen within the bound
};

// Reads 256 bytes every 10 ms until the connection ends or `bound_ms` passes.
trickle read_slowly(const conn &c, int bound_ms) {
    trickle t;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < end) {
        char buf[256];
        // MSG_DONTWAIT keeps the call from blocking, so the loop checks its bound about every 10
        // ms even when nothing arrives. An empty socket and an interrupted call mean "try again",
        // while 0 or another error, such as a reset, ends the connection.
        ssize_t n = recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            t.ended = true;
            return t;
        }
        if (n > 0) t.bytes += static_cast<size_t>(n);
        // Limits the reader to about 25 KB per second. At that rate the 16 MiB answer would need
        // 65536 reads, some 11 minutes, far beyond the bounds the tests pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return t;
}

// The timeout decides what a test can observe: 300 ms lets the send deadline strike during the
// test, and 60000 ms keeps it out of the way so that only a stop can end the answer.
server_ptr huge_state_server(uint32_t io_timeout_ms) {
    options o;
    o.io_timeout_ms = io_timeout_ms;
    server_ptr s = make_server(o);
    EXPECT_TRUE(s);
    if (!s) return s;
    mrc_backend b = mrct::empty_table();
    b.get_state_json = huge_state;
    // The backend is set before the start, so no request can be served without it.
    EXPECT_EQ(mrc_set_backend(s.get(), &b), 0);
    EXPECT_EQ(mrc_start(s.get()), 0);
    return s;
}

} // namespace

TEST(NetSlots, PeerThatNeverReadsFreesItsSlotAfterTheTimeAllowance) {
    server_ptr s = huge_state_server(300);
    ASSERT_TRUE(s);
    // The connection stays open until the test ends, so the slot cannot be freed by the client
    // going away.
    conn c = connect_local(mrc_bound_port(s.get()));
    ASSERT_TRUE(send_text(c, mrct::request("GET", "/api/v1/state")));
    // The client never reads; the worker must give up sending and free its slot.
    bool busy = true;
    // Polls every 20 ms for at most about 10 s and leaves at the first free reading, so the usual
    // run lasts little longer than the 300 ms allowance.
    for (int waited = 0; busy && waited < 10000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = any_slot_active(s.get());
    }
    EXPECT_FALSE(busy) << "the slot is still held by a peer that does not read";
}

// Every send makes progress, yet the whole answer has one deadline from its first byte on.
TEST(NetSlots, SlowReaderLosesTheConnectionAtTheSendDeadline) {
    server_ptr s = huge_state_server(300);
    ASSERT_TRUE(s);
    int port = mrc_bound_port(s.get());
    conn c = connect_local(port, nullptr, 4096);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(send_text(c, mrct::request("GET", "/api/v1/state")));
    // In 30 s this reader takes at most about 3000 × 256 = 768000 bytes, so an end seen within the
    // bound cannot be the normal end of the answer.
    trickle t = read_slowly(c, 30000);
    EXPECT_TRUE(t.ended) << "the server still sends after " << t.bytes << " bytes";
    EXPECT_LT(t.bytes, size_t(16) << 20) << "the answer was cut short";
    // The slot is free again: a health request is answered.
    std::string answer;
    for (int i = 0; i < 100 && mrct::status_of(answer) != 200; i++) {
        answer = round_trip(port, k_health).bytes;
        if (mrct::status_of(answer) == 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(mrct::status_of(answer), 200) << answer;
}

// A stop ends the answers to slow readers long before their deadline.
TEST(NetStop, StopEndsAnswersToSlowReaders) {
    server_ptr s = huge_state_server(60000);
    ASSERT_TRUE(s);
    int port = mrc_bound_port(s.get());
    std::vector<conn> readers;
    for (int i = 0; i < 3; i++) {
        readers.push_back(connect_local(port, nullptr, 4096));
        ASSERT_TRUE(readers.back().ok());
        ASSERT_TRUE(send_text(readers.back(), mrct::request("GET", "/api/v1/state")));
    }
    // Wait until every answer has begun to arrive.
    for (conn &c : readers) {
        // Without this wait the stop could arrive before the workers are sending, and the test
        // would not reach the case it is about.
        ASSERT_TRUE(readable_within(c, 10000));
    }
    // Written by the stopping thread and read after the join. The -1 stands for a stop that has
    // not returned.
    std::atomic<long long> stop_ms{-1};
    // The stop runs beside the readers because it blocks until the workers are done. Up to the
    // join only EXPECT may be used: an ASSERT would return early, and destroying a thread that is
    // still joinable ends the whole process.
    std::thread stopper([&] {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(mrc_stop(s.get()), 0);
        stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    });
    // The connections are drained one after another, so the later ones are not read at all while
    // the first is. The stop must end them without help from their clients.
    for (conn &c : readers) {
        trickle t = read_slowly(c, 20000);
        EXPECT_TRUE(t.ended);
    }
    stopper.join();
    EXPECT_GE(stop_ms.load(), 0);
    EXPECT_LT(stop_ms.load(), 10000) << "stop must not wait for the 60 s send deadline";
}

TEST(NetSlots, SeventeenthConnectionGetsTheBusyAnswer) {
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    std::vector<conn> held = hold_slots(port, MRC_WORKER_SLOTS);

    // Sends nothing, so the busy answer must come without a request having been read.
    conn extra = connect_local(port);
    ASSERT_TRUE(extra.ok());
    reply r = read_reply(extra);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, k_busy_answer);

    // A slot frees once its client goes away (the request line alone is then answered 400).
    held.front().reset();
    std::string answer;
    // The worker needs a moment to notice the closed connection, so a 503 is retried after 20 ms,
    // up to 100 times.
    for (int i = 0; i < 100 && mrct::status_of(answer) != 200; i++) {
        answer = round_trip(port, k_health).bytes;
        if (mrct::status_of(answer) == 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(mrct::status_of(answer), 200) << answer;
    // Starts at 1 because the first connection was given up above. The single CRLF completes the
    // empty line after the request line sent by hold_slots, and the 200 shows that the waiting
    // requests survived the time when all slots were taken.
    for (size_t i = 1; i < held.size(); i++) {
        conn &c = held[i];
        ASSERT_TRUE(send_text(c, "\r\n"));
        EXPECT_EQ(mrct::status_of(read_reply(c).bytes), 200);
    }
}

// While every slot is taken, a request head left incomplete for over a second gives its slot to
// a newcomer from a peer that holds fewer slots; the oldest such head goes first, and a peer's
// own newcomers never take its slots.
TEST(NetSlots, StalledHeadLosesItsSlotToANewcomer) {
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    std::vector<conn> held = hold_slots(port, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the first is the oldest
    std::vector<conn> more = hold_slots(port, MRC_WORKER_SLOTS - 1);
    for (conn &c : more) held.push_back(std::move(c));
    EXPECT_EQ(mrct::status_of(round_trip(port, k_health).bytes), 503) << "every slot is taken";
    conn early = connect_local(port, "127.0.0.2");
    ASSERT_TRUE(send_text(early, k_health));
    EXPECT_EQ(read_reply(early).bytes, k_busy_answer) << "no head is stalled long enough yet";

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(mrct::status_of(round_trip(port, k_health).bytes), 503) << "the peer that holds them gains nothing";
    conn newcomer = connect_local(port, "127.0.0.2");
    ASSERT_TRUE(send_text(newcomer, k_health));
    reply r = read_reply(newcomer);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(mrct::status_of(r.bytes), 200) << r.bytes;
    reply lost = read_reply(held.front(), 5000);
    EXPECT_TRUE(lost.closed) << "the oldest stalled head lost its connection";
    EXPECT_EQ(lost.bytes, "");
    for (size_t i = 1; i < held.size(); i++) EXPECT_FALSE(readable_within(held[i], 0)) << i;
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
            ASSERT_TRUE(send_text(held.back(), "POST /api/v1/open HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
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
    // Destroys the server without a call to mrc_stop while four workers wait for the rest of a
    // request. The clients stay open, so the ends seen below come from the server's side.
    s.reset();
    for (conn &c : held) {
        EXPECT_TRUE(read_reply(c, 5000).closed);
    }
    // Equal counts show that destruction waited for its threads and did not leave them running on
    // freed memory.
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);
}
