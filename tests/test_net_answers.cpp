// Answers that reach clients which write their whole request before they read: the refusals
// decided before the request was read to its end and the busy answer are followed by a
// lingering close, so the client reads its answer instead of a connection reset; the lingering
// connections hold no worker slot, end on their own once the client is silent, and a stop ends
// them at once.
#include "net_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nettest;

namespace {

constexpr size_t k_pad = 65536; // well past what the server reads before it answers
constexpr int k_rounds = 50;

std::string http_error(const std::string &msg) {
    return "{\"ok\":false,\"code\":\"http_error\",\"error\":\"" + msg + "\"}";
}

const std::string k_busy_body = "{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";

std::string chunked_past_pairing_cap() {
    return "POST /api/v1/pair/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
           std::string(k_pad, 'x') + "\r\n0\r\n\r\n";
}

std::string oversized_head() {
    std::string r = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 40; i++) r += "X-Fill-" + std::to_string(i) + ": " + std::string(500, 'h') + "\r\n";
    return r + "\r\n" + std::string(k_pad, 'x');
}

struct early_case {
    const char *name;
    std::string request;
    int status;
    std::string body;
    bool busy; // every slot is held while the case runs
};

std::vector<early_case> early_cases() {
    return {
        {"413_declared_length",
         mrct::request("POST", "/api/v1/pair/verify", std::string(k_pad, 'x')), 413,
         http_error("Request body too large for this endpoint"), false},
        {"413_chunked_past_pairing_cap", chunked_past_pairing_cap(), 413,
         http_error("Request body too large for this endpoint"), false},
        {"431_head_too_large", oversized_head(), 431, http_error("Request header fields too large"), false},
        {"400_on_the_head",
         "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n" + std::string(k_pad, 'x'), 400,
         http_error("Malformed header line"), false},
        {"503_busy_with_a_post_body", mrct::request("POST", "/api/v1/open", std::string(k_pad, 'x')), 503, k_busy_body,
         true},
    };
}

// Holds every slot with a request whose head is complete and whose body never comes.
std::vector<conn> hold_every_slot(int port) {
    std::vector<conn> held;
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        held.push_back(connect_local(port));
        EXPECT_TRUE(send_text(held.back(), "POST /api/v1/pair/verify HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Length: 100\r\n\r\n"));
    }
    // Every slot is taken once one more connection gets the busy answer.
    for (int i = 0; i < 200; i++) {
        if (mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes) == 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held;
}

// Opens a connection and sends it a request refused from its head (413); the client never closes
// it, so once answered it lingers. False when the send failed.
bool open_refused(int port, std::vector<conn> *into) {
    into->push_back(connect_local(port));
    return send_text(into->back(), mrct::request("POST", "/api/v1/pair/verify", std::string(k_pad, 'x')));
}

int lingering_of(mrc_server *s) {
    mrc_lock g(&s->net.net_mu);
    return s->net.lingering;
}

} // namespace

// The client writes head and body in full, then reads: the answer arrives every time.
TEST(NetAnswers, EarlyAnswersReachClientsThatWriteEverythingFirst) {
    options o;
    o.io_timeout_ms = 20000; // the slot holders stay for every round
    server_ptr s = make_server(o);
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_start(s.get()), MRC_OK);
    int port = mrc_bound_port(s.get());
    for (const early_case &c : early_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<conn> held;
        if (c.busy) held = hold_every_slot(port);
        int received = 0;
        std::string last;
        // The head and the start of the body, then (once the answer is there, but unread) the rest:
        // the way a client writes its request while the server has already decided.
        const size_t split = c.request.find("\r\n\r\n") + 4 + 4096;
        for (int i = 0; i < k_rounds; i++) {
            conn cl = connect_local(port);
            ASSERT_TRUE(cl.ok());
            bool sent = send_text(cl, c.request.substr(0, split));
            readable_within(cl, 2000);
            for (size_t off = split; sent && off < c.request.size(); off += 4096) sent = send_text(cl, c.request.substr(off, 4096));
            reply r = read_reply(cl);
            last = (sent ? "" : "[send failed] ") + r.bytes;
            if (sent && r.closed && mrct::status_of(r.bytes) == c.status && mrct::body_of(r.bytes) == c.body) received++;
        }
        EXPECT_EQ(received, k_rounds) << "last: " << last.substr(0, 300);
    }
}

// A client that has its answer but keeps its connection open lingers without a slot: sixteen
// of them leave every slot free; once silent past the budget each is closed by the server.
TEST(NetAnswers, LingeringConnectionsHoldNoSlotAndEndOnTheirOwn) {
    server_ptr s = make_server();
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_start(s.get()), MRC_OK);
    int port = mrc_bound_port(s.get());
    std::vector<conn> lingering;
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        ASSERT_TRUE(open_refused(port, &lingering));
        // The answer, then the end of what the server sends; the client does not close.
        std::string got;
        bool closed = false;
        while (got.find("\r\n\r\n") == std::string::npos && read_more(lingering.back(), &got, &closed, 5000)) {
        }
        EXPECT_EQ(mrct::status_of(got), 413);
    }
    EXPECT_GT(lingering_of(s.get()), 0);
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes), 200);
    }
    // Silent clients are let go after the budget (bounded wait, no timing asserted).
    for (conn &c : lingering) {
        EXPECT_TRUE(read_reply(c, 10000).closed);
    }
    int left = lingering_of(s.get());
    for (int i = 0; i < 500 && left > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = lingering_of(s.get());
    }
    EXPECT_EQ(left, 0);
}

// A stop ends lingering connections at once, whatever their budget, and leaves no descriptor.
TEST(NetAnswers, StopEndsLingeringConnections) {
    warm_up();
    int fds_before = open_fd_count();
    server_ptr s = make_server();
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_start(s.get()), MRC_OK);
    int port = mrc_bound_port(s.get());
    std::vector<conn> lingering;
    for (int i = 0; i < 4; i++) ASSERT_TRUE(open_refused(port, &lingering));
    for (int i = 0; i < 500 && lingering_of(s.get()) < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(lingering_of(s.get()), 4);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mrc_stop(s.get()), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("mrc_stop with 4 lingering connections: %lld ms\n", static_cast<long long>(ms));
    EXPECT_EQ(lingering_of(s.get()), 0);
    for (conn &c : lingering) {
        EXPECT_TRUE(read_reply(c, 1000).closed);
    }
    lingering.clear();
    s.reset();
    EXPECT_EQ(open_fd_count(), fds_before);
}

namespace {

struct head_case {
    const char *name;
    const char *config; // JSON applied before the start
    std::string head;   // sent alone; its body never comes unless the head does not decide
    std::string body;
    bool decided;       // the head alone decides the answer
};

std::vector<head_case> head_cases() {
    const std::string big(100000, 'x');
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    return {
        {"401_mcp_without_a_token", "{\"require_auth\":1}",
         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", big, true},
        {"401_rest_with_an_unknown_token", "{\"require_auth\":1}",
         "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\nContent-Length: 100000\r\n\r\n",
         big, true},
        {"401_chunked_body", "{\"require_auth\":1}",
         "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunked, true},
        {"404_mcp_switched_off", "{\"enable_mcp\":false}",
         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", big, true},
        {"known_token_reads_the_body", "{\"require_auth\":1,\"static_bearer_token\":\"tok-1\"}",
         "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-1\r\nContent-Length: 20\r\n\r\n",
         "{\"position\":     12}", false},
        {"pairing_reads_the_body", "{\"require_auth\":1}",
         "POST /api/v1/pair/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n", "{\"code\":\"1\"}",
         false},
    };
}

} // namespace

// A request that the token gate refuses whatever its body is answered as soon as its head is
// complete, with the bytes it gets with its body; requests that pass the gate are read whole.
TEST(NetAnswers, TokenGateAnswersFromTheHead) {
    for (const head_case &c : head_cases()) {
        SCOPED_TRACE(c.name);
        server_ptr s = make_server();
        ASSERT_TRUE(s);
        ASSERT_EQ(mrc_set_config_json(s.get(), c.config), 0);
        ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
        const std::string expected = mrct::dispatch(s.get(), c.head + c.body);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(mrc_start(s.get()), MRC_OK);
        conn cl = connect_local(mrc_bound_port(s.get()));
        ASSERT_TRUE(send_text(cl, c.head));
        if (c.decided) {
            reply r = read_reply(cl, 5000);
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(r.bytes, expected);
        } else {
            EXPECT_FALSE(readable_within(cl, 200)) << "answered before the body came";
            ASSERT_TRUE(send_text(cl, c.body));
            EXPECT_EQ(read_reply(cl, 5000).bytes, expected);
        }
    }
}
