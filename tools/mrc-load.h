// Load and fault client for a running mrc server on 127.0.0.1, shared by the mrc-load program
// and the in-suite load test. Many client threads, one connection per request, blocking
// sockets; a mix of valid REST and MCP requests, requests the router or the parser refuse,
// byte-by-byte and slow senders, half-closed, abandoned and silent connections. Every answer
// is checked exactly: its expected status and body (unique seek positions and JSON-RPC ids show
// that no answer went to the wrong client), or the exact 503 busy answer. No dependencies
// beyond POSIX and the C++ standard library.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mrcload {

struct config {
    std::string host = "127.0.0.1"; // loopback only; anything else is refused by run()
    int port = 0;
    int clients = 32;
    int requests = 20;        // per client
    uint32_t io_timeout_ms = 10000; // the server's setting: paces slow senders, bounds waits
    std::string token;        // sent as a bearer token when not empty
    int timeout_permille = 10; // share of connections that deliberately outlast io_timeout_ms
    uint64_t seed = 1;
};

// What one kind of connection does and how its answer is judged.
enum class kind {
    health, state, tracks, seek, mcp_list, mcp_state, mcp_seek, // valid requests
    routed_refusal,   // parses, refused by the router (404, 400, 405, JSON-RPC error)
    parser_refusal,   // refused by the parser, never reaches the router
    byte_by_byte,     // a valid seek sent one byte per send
    half_closed,      // a valid seek, then shutdown of the sending side
    half_closed_short,// a body shorter than its Content-Length, then shutdown: 400 at once
    slow_in_time,     // a valid seek in pieces, well within the deadline
    abandoned,        // connect and close at once, nothing sent
    abandoned_reply,  // a valid request; reads only the status line, then closes
    too_slow,         // headers never finished: 400 when the deadline passes
    silent,           // sends nothing: closed without an answer when the deadline passes
    count_
};

constexpr const char *kind_names[] = {
    "health", "state", "tracks", "seek", "mcp_tools_list", "mcp_get_state", "mcp_seek", "routed_refusal",
    "parser_refusal", "byte_by_byte", "half_closed", "half_closed_short", "slow_in_time", "abandoned",
    "abandoned_reply", "too_slow", "silent"};
static_assert(sizeof kind_names / sizeof kind_names[0] == static_cast<size_t>(kind::count_), "one name per kind");

struct kind_stats {
    std::atomic<uint64_t> sent{0}, ok{0}, busy{0}, wrong{0};
};

struct report {
    kind_stats by_kind[static_cast<size_t>(kind::count_)];
    // Requests that parsed and so reached the router (or the MCP endpoint), as the clients know
    // them: every non-busy answer of a request that parses. Compare with "requests_total" and
    // "mcp_requests_total" of the status report.
    std::atomic<uint64_t> routed{0}, mcp_routed{0};
    std::atomic<uint64_t> connect_failures{0};
    std::atomic<int64_t> max_deadline_hold_ms{0}; // longest wait for a deadline answer
    std::mutex mu;
    std::vector<std::string> failures; // first few wrong answers, for the log
    double seconds = 0;

    uint64_t total(std::atomic<uint64_t> kind_stats::*f) const {
        uint64_t n = 0;
        for (const kind_stats &k : by_kind) n += (k.*f).load();
        return n;
    }
    uint64_t wrong_total() const { return total(&kind_stats::wrong) + connect_failures.load(); }
};

namespace detail {

constexpr char k_busy_body[] = "{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";
// The refusal of a player operation while the player is busy with others: 503 over REST, a tool
// error over MCP. Like the busy answer, it tells the client to retry.
constexpr char k_backend_busy_body[] =
    "{\"ok\":false,\"code\":\"backend_busy\",\"error\":\"The player is busy; retry shortly\"}";
constexpr char k_backend_busy_tool[] =
    "\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"The player is busy; retry shortly\"}],\"isError\":true}";

inline std::string err_body(const char *code, const char *msg) {
    return std::string("{\"ok\":false,\"code\":\"") + code + "\",\"error\":\"" + msg + "\"}";
}

struct response {
    bool complete = false; // framing valid and the body as long as Content-Length says
    int status = 0;
    std::string body;
    std::string problem;
};

// Splits raw bytes into status and body, checking the framing the server promises: status line
// "HTTP/1.1 NNN ", CRLF CRLF after the headers, one Content-Length equal to the body length.
inline response parse_response(const std::string &raw) {
    response r;
    if (raw.size() < 13 || raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw[12] != ' ') {
        r.problem = "no HTTP/1.1 status line";
        return r;
    }
    r.status = atoi(raw.c_str() + 9);
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.problem = "header block not terminated";
        return r;
    }
    std::string head = raw.substr(0, end + 2);
    int lengths = 0;
    long long declared = -1;
    for (size_t p = head.find("\r\n"); p != std::string::npos && p + 2 < head.size(); p = head.find("\r\n", p + 2)) {
        static const char k_cl[] = "\r\nContent-Length: ";
        if (head.compare(p, sizeof k_cl - 1, k_cl) == 0) {
            lengths++;
            declared = atoll(head.c_str() + p + sizeof k_cl - 1);
        }
    }
    r.body = raw.substr(end + 4);
    if (r.status == 204 ? lengths != 0 || !r.body.empty()
                        : lengths != 1 || declared != static_cast<long long>(r.body.size())) {
        r.problem = "Content-Length missing, repeated or not the body length";
        return r;
    }
    r.complete = true;
    return r;
}

// Value of a JSON number that follows `key` (e.g. "\"position_sec\":") in `text`; NAN when absent.
inline double number_after(const std::string &text, const std::string &key) {
    size_t p = text.find(key);
    if (p == std::string::npos) return __builtin_nan("");
    return strtod(text.c_str() + p + key.size(), nullptr);
}

// True when every key occurs in `text`, in the given order.
inline bool keys_in_order(const std::string &text, std::initializer_list<const char *> keys) {
    size_t p = 0;
    for (const char *k : keys) {
        p = text.find(k, p);
        if (p == std::string::npos) return false;
    }
    return true;
}

// The keys of the state document, as they appear in a REST body or (escaped) in a tool text.
inline bool state_keys(const std::string &t, bool escaped) {
    if (!escaped)
        return keys_in_order(t, {"{\"ok\":true,\"url\":", "\"title\":", "\"playing\":", "\"position_sec\":",
                                 "\"duration_sec\":", "\"rate\":", "\"volume\":", "\"muted\":", "\"active_video\":",
                                 "\"active_audio\":", "\"active_subtitle\":", "\"subtitle_delay_ms\":",
                                 "\"current_chapter\":"});
    return keys_in_order(t, {"{\\\"ok\\\":true,\\\"url\\\":", "\\\"title\\\":", "\\\"playing\\\":",
                             "\\\"position_sec\\\":", "\\\"duration_sec\\\":", "\\\"rate\\\":", "\\\"volume\\\":",
                             "\\\"muted\\\":", "\\\"active_video\\\":", "\\\"active_audio\\\":",
                             "\\\"active_subtitle\\\":", "\\\"subtitle_delay_ms\\\":", "\\\"current_chapter\\\":"});
}

class socket_conn {
public:
    socket_conn() = default;
    socket_conn(const socket_conn &) = delete;
    socket_conn &operator=(const socket_conn &) = delete;
    ~socket_conn() { close_now(); }
    bool open(const std::string &host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
        for (;;) {
            if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
            if (errno != EINTR) return false;
        }
    }
    // False once the peer has closed (a busy answer closes without reading).
    bool send_bytes(const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    void half_close() { shutdown(fd_, SHUT_WR); }
    // Reads until the peer closes, at most `limit` bytes (0: no limit) and `bound_ms` in all.
    // A reset after the answer counts as the close (the server closes without reading the rest
    // of a request it refused as busy).
    std::string read_all(int bound_ms, size_t limit = 0, bool *closed = nullptr) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        if (closed) *closed = false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            int w = poll(&p, 1, static_cast<int>(left));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return out;
            char buf[4096];
            size_t want = limit ? std::min(sizeof buf, limit - out.size()) : sizeof buf;
            ssize_t n = recv(fd_, buf, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
            if (limit && out.size() >= limit) return out;
        }
    }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One request: the bytes to send, how to send them, and how to judge the answer.
struct plan {
    kind k;
    std::string bytes;
    int expect_status = 200;
    std::string expect_body; // exact body when not empty
    double seek_value = 0;   // seek kinds: the unique position
    uint64_t rpc_id = 0;     // MCP kinds: the unique id
    bool parses = true;      // reaches the router when answered
    bool mcp = false;        // reaches the MCP endpoint when answered
};

class client {
public:
    client(const config &cfg, report &rep, int index, const std::string &health_body, bool mcp)
        : cfg_(cfg), rep_(rep), index_(index), health_(health_body), mcp_(mcp),
          rng_(cfg.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(index) * 0xBF58476D1CE4E5B9ull + 1) {}

    void run() {
        for (int i = 0; i < cfg_.requests; i++) one(i);
    }

private:
    uint64_t next() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return rng_;
    }

    std::string request(const char *method, const char *target, const std::string &body, bool json = true) const {
        std::string r = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!cfg_.token.empty()) r += "Authorization: Bearer " + cfg_.token + "\r\n";
        if (!body.empty() || std::string(method) == "POST") {
            if (json) r += "Content-Type: application/json\r\n";
            r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return r + "\r\n" + body;
    }

    static std::string fmt_double(double v) {
        char b[40];
        snprintf(b, sizeof b, "%.17g", v);
        return b;
    }

    std::string rpc(uint64_t id, const std::string &method, const std::string &params) const {
        std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
        if (!params.empty()) body += ",\"params\":" + params;
        return request("POST", "/mcp", body + "}");
    }

    kind pick() {
        // Weights per kind (out of their sum); the deadline kinds take timeout_permille of all.
        static constexpr int k_weights[] = {10, 10, 5, 10, 5, 8, 8, 6, 6, 4, 4, 3, 3, 3, 3, 0, 0};
        static_assert(sizeof k_weights / sizeof k_weights[0] == static_cast<size_t>(kind::count_), "weights");
        if (static_cast<int>(next() % 1000) < cfg_.timeout_permille)
            return next() % 2 ? kind::too_slow : kind::silent;
        int sum = 0;
        for (int w : k_weights) sum += w;
        int r = static_cast<int>(next() % static_cast<uint64_t>(sum));
        for (size_t k = 0;; k++) {
            if (r < k_weights[k]) {
                kind picked = static_cast<kind>(k);
                if (!mcp_ && (picked == kind::mcp_list || picked == kind::mcp_state || picked == kind::mcp_seek))
                    return kind::state;
                return picked;
            }
            r -= k_weights[k];
        }
    }

    plan make_plan(kind k, int i) {
        plan p;
        p.k = k;
        uint64_t uid = static_cast<uint64_t>(index_) * 1000000ull + static_cast<uint64_t>(i) + 1;
        // Unique within the run and inside the player's 0..7200 s range: client c, request i
        // seeks to c + (i+1)/1e6 * 0.9 seconds.
        double unique = static_cast<double>(index_) + static_cast<double>(i + 1) * 9e-7 + 0.5;
        std::string seek_body = "{\"seconds\":" + fmt_double(unique) + "}";
        switch (k) {
        case kind::health:
        case kind::abandoned_reply:
            p.bytes = request("GET", "/api/v1/health", "");
            p.expect_body = health_;
            break;
        case kind::state: p.bytes = request("GET", "/api/v1/state", ""); break;
        case kind::tracks: p.bytes = request("GET", "/api/v1/tracks", ""); break;
        case kind::seek:
        case kind::byte_by_byte:
        case kind::half_closed:
        case kind::slow_in_time:
            p.bytes = request("POST", "/api/v1/seek", seek_body);
            p.seek_value = unique;
            break;
        case kind::mcp_list:
            p.bytes = rpc(uid, "tools/list", "");
            p.rpc_id = uid;
            p.mcp = true;
            break;
        case kind::mcp_state:
            p.bytes = rpc(uid, "tools/call", "{\"name\":\"player_get_state\",\"arguments\":{}}");
            p.rpc_id = uid;
            p.mcp = true;
            break;
        case kind::mcp_seek:
            p.bytes = rpc(uid, "tools/call", "{\"name\":\"player_seek\",\"arguments\":" + seek_body + "}");
            p.rpc_id = uid;
            p.seek_value = unique;
            p.mcp = true;
            break;
        case kind::routed_refusal: {
            struct row {
                const char *method, *target, *body;
                int status;
                std::string expect;
                bool mcp;
            };
            const row rows[] = {
                {"GET", "/api/v1/nope", "", 404, err_body("not_found", "Unknown endpoint"), false},
                {"POST", "/api/v1/seek", "{\"seconds\":", 400, err_body("bad_request", "Invalid JSON object body"), false},
                {"PUT", "/api/v1/state", "", 405, err_body("method_not_allowed", "Method not allowed"), false},
                {"POST", "/api/v1/rate", "{\"rate\":\"fast\"}", 400, err_body("bad_request", "Missing numeric field 'rate'"), false},
                {"POST", "/mcp", "[]", 200,
                 "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: expected JSON object\"}}",
                 true},
            };
            const row &r = rows[next() % (sizeof rows / sizeof rows[0])];
            if (r.mcp && !mcp_) return make_plan(kind::state, i);
            p.bytes = request(r.method, r.target, r.body);
            p.expect_status = r.status;
            p.expect_body = r.expect;
            p.mcp = r.mcp;
            break;
        }
        case kind::parser_refusal: {
            struct row {
                const char *bytes;
                int status;
                const char *msg;
            };
            static const row rows[] = {
                {"hello\r\n\r\n", 400, "Malformed request line"},
                {"GET /api/v1/health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505, "HTTP Version Not Supported"},
                {"GET /api/../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "Invalid or unsafe request path"},
                {"G@T / HTTP/1.1\r\n\r\n", 400, "Invalid HTTP method characters"},
                {"POST /api/v1/seek HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400,
                 "Conflicting Content-Length and Transfer-Encoding"},
                {"POST /api/v1/open HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "Unsupported Transfer-Encoding"},
            };
            const row &r = rows[next() % (sizeof rows / sizeof rows[0])];
            p.bytes = r.bytes;
            p.expect_status = r.status;
            p.expect_body = err_body("http_error", r.msg);
            p.parses = false;
            break;
        }
        case kind::half_closed_short:
            p.bytes = "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"s";
            p.expect_status = 400;
            p.expect_body = err_body("http_error", "Truncated request body");
            p.parses = false;
            break;
        case kind::too_slow:
            p.bytes = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            p.expect_status = 400;
            p.expect_body = err_body("http_error", "Incomplete HTTP headers");
            p.parses = false;
            break;
        case kind::abandoned:
        case kind::silent:
            p.parses = false;
            break;
        case kind::count_: break;
        }
        return p;
    }

    // Exact check of a well-formed request's answer; "" when it is right.
    std::string judge(const plan &p, const response &r) const {
        if (r.status != p.expect_status)
            return "status " + std::to_string(r.status) + ", expected " + std::to_string(p.expect_status);
        if (!p.expect_body.empty()) return r.body == p.expect_body ? "" : "body differs from the expected one";
        const std::string &b = r.body;
        std::string id_prefix = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(p.rpc_id) + ",\"result\":";
        switch (p.k) {
        case kind::state: return state_keys(b, false) ? "" : "state document keys missing";
        case kind::tracks:
            return keys_in_order(b, {"{\"ok\":true", "\"video\":[", "\"audio\":[", "\"subtitle\":["}) ? "" : "tracks keys missing";
        case kind::seek:
        case kind::byte_by_byte:
        case kind::half_closed:
        case kind::slow_in_time:
            if (!state_keys(b, false) || b.compare(b.size() - 18, 18, ",\"accurate\":false}") != 0)
                return "seek reply is not a state document ending with accurate";
            return number_after(b, "\"position_sec\":") == p.seek_value ? "" : "seek reply shows another client's position";
        case kind::mcp_list: {
            if (b.compare(0, id_prefix.size(), id_prefix) != 0) return "tools/list reply with another id";
            size_t n = 0;
            for (size_t q = b.find("{\"name\":\"player_"); q != std::string::npos; q = b.find("{\"name\":\"player_", q + 1)) n++;
            return n == 28 ? "" : "tools/list did not list 28 tools";
        }
        case kind::mcp_state:
        case kind::mcp_seek: {
            std::string text_prefix = id_prefix + "{\"content\":[{\"type\":\"text\",\"text\":\"";
            if (b.compare(0, text_prefix.size(), text_prefix) != 0) return "tool reply with another id or shape";
            if (b.find("\"isError\"") != std::string::npos) return "tool reply is an error";
            if (!state_keys(b, true)) return "tool text is not a state document";
            if (p.k == kind::mcp_seek && number_after(b, "\\\"position_sec\\\":") != p.seek_value)
                return "tool seek reply shows another client's position";
            return "";
        }
        default: return "no check for this kind";
        }
    }

    // After a busy answer a client waits 1 to 4 ms before its next connection, as a polite
    // client would, so that most connections get served rather than refused.
    void backoff() { std::this_thread::sleep_for(std::chrono::milliseconds(1 + next() % 4)); }

    void record(const plan &p, const std::string &raw, bool send_failed, bool closed = true) {
        kind_stats &ks = rep_.by_kind[static_cast<size_t>(p.k)];
        response r = parse_response(raw);
        bool busy = r.complete && ((r.status == 503 && (r.body == k_busy_body || r.body == k_backend_busy_body)) ||
                                   (p.mcp && r.status == 200 && r.body.find(k_backend_busy_tool) != std::string::npos));
        std::string problem;
        if (!closed) {
            problem = "the server did not close the connection";
        } else if (p.k == kind::silent) {
            if (!raw.empty() && !busy) problem = "a silent connection got an answer";
        } else if (!r.complete) {
            problem = raw.empty() ? (send_failed ? "closed while sending, no answer" : "no answer") : r.problem;
        } else if (!busy) {
            problem = send_failed ? "closed while sending but not busy" : judge(p, r);
        }
        if (!problem.empty()) {
            ks.wrong++;
            std::lock_guard<std::mutex> g(rep_.mu);
            if (rep_.failures.size() < 20)
                rep_.failures.push_back(std::string(kind_names[static_cast<size_t>(p.k)]) + ": " + problem +
                                        "\n  answer: " + raw.substr(0, 300));
            return;
        }
        if (busy) {
            ks.busy++;
            backoff();
            return;
        }
        ks.ok++;
        if (p.parses && p.k != kind::silent) {
            rep_.routed++;
            if (p.mcp) rep_.mcp_routed++;
        }
    }

    void one(int i) {
        kind k = pick();
        plan p = make_plan(k, i);
        kind_stats &ks = rep_.by_kind[static_cast<size_t>(p.k)];
        ks.sent++;
        socket_conn c;
        if (!c.open(cfg_.host, cfg_.port)) {
            rep_.connect_failures++;
            std::lock_guard<std::mutex> g(rep_.mu);
            if (rep_.failures.size() < 20) rep_.failures.push_back(std::string("connect failed: ") + strerror(errno));
            return;
        }
        const int bound = static_cast<int>(cfg_.io_timeout_ms) + 10000;
        bool sent = true;
        switch (p.k) {
        case kind::abandoned:
            c.close_now();
            ks.ok++;
            return;
        case kind::abandoned_reply: {
            if (!c.send_bytes(p.bytes.data(), p.bytes.size())) sent = false;
            std::string head = c.read_all(bound, 13);
            c.close_now();
            // The status line alone tells whether the router saw the request.
            if (head == "HTTP/1.1 503 ") {
                ks.busy++;
                backoff();
            } else if (head == "HTTP/1.1 200 ") {
                ks.ok++;
                rep_.routed++;
            } else {
                ks.wrong++;
                std::lock_guard<std::mutex> g(rep_.mu);
                if (rep_.failures.size() < 20) rep_.failures.push_back("abandoned_reply: status line " + head);
            }
            (void)sent;
            return;
        }
        case kind::byte_by_byte:
            for (char ch : p.bytes)
                if (!(sent = c.send_bytes(&ch, 1))) break;
            break;
        case kind::slow_in_time: {
            // Three pieces with two pauses of a tenth of the deadline (at most 25 ms each, so
            // that slow senders do not take every slot).
            size_t cut1 = p.bytes.size() / 3, cut2 = 2 * p.bytes.size() / 3;
            auto pause = std::chrono::milliseconds(std::min<uint32_t>(cfg_.io_timeout_ms / 10, 25));
            sent = c.send_bytes(p.bytes.data(), cut1);
            if (sent) std::this_thread::sleep_for(pause);
            sent = sent && c.send_bytes(p.bytes.data() + cut1, cut2 - cut1);
            if (sent) std::this_thread::sleep_for(pause);
            sent = sent && c.send_bytes(p.bytes.data() + cut2, p.bytes.size() - cut2);
            break;
        }
        case kind::half_closed:
        case kind::half_closed_short:
            sent = c.send_bytes(p.bytes.data(), p.bytes.size());
            c.half_close();
            break;
        case kind::too_slow:
        case kind::silent: {
            sent = p.bytes.empty() || c.send_bytes(p.bytes.data(), p.bytes.size());
            auto t0 = std::chrono::steady_clock::now();
            bool closed = false;
            std::string raw = c.read_all(bound, 0, &closed);
            int64_t held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            if (raw.compare(0, 13, "HTTP/1.1 503 ") != 0) { // a slot was held until the deadline
                int64_t prev = rep_.max_deadline_hold_ms.load();
                while (held > prev && !rep_.max_deadline_hold_ms.compare_exchange_weak(prev, held)) {
                }
            }
            record(p, raw, !sent, closed);
            return;
        }
        default: sent = c.send_bytes(p.bytes.data(), p.bytes.size()); break;
        }
        bool closed = false;
        std::string raw = c.read_all(bound, 0, &closed);
        record(p, raw, !sent, closed);
    }

    const config &cfg_;
    report &rep_;
    int index_;
    std::string health_;
    bool mcp_;
    uint64_t rng_;
};

// GET /api/v1/health on a fresh connection, retried while the answer is busy (slow clients may
// hold every slot for up to io_timeout_ms).
inline response fetch_health(const config &cfg) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.io_timeout_ms) + std::chrono::seconds(5);
    response last;
    while (std::chrono::steady_clock::now() < end) {
        socket_conn c;
        if (!c.open(cfg.host, cfg.port)) break;
        std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        c.send_bytes(req.data(), req.size());
        response r = parse_response(c.read_all(static_cast<int>(cfg.io_timeout_ms) + 10000));
        // A busy server answers 503 and closes at once; a connection it reset before the answer
        // could be read is tried again as well.
        if (r.complete && r.status != 503) return r;
        last = r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
}

} // namespace detail

// Runs the whole load: one health request first (its body is the exact answer every later
// health request must get), then `clients` threads of `requests` connections each. Returns
// false when the setup failed (message in `why`); the answers' verdicts are in `rep`.
inline bool run(const config &cfg, report &rep, std::string *why) {
    in_addr a{};
    if (inet_pton(AF_INET, cfg.host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        *why = "the load runs against loopback addresses (127.0.0.0/8) only";
        return false;
    }
    auto t0 = std::chrono::steady_clock::now();
    detail::response h = detail::fetch_health(cfg);
    if (!h.complete || h.status != 200 ||
        !detail::keys_in_order(h.body, {"{\"ok\":true,\"product\":", "\"server_name\":", "\"version\":",
                                        "\"abi_version\":1,", "\"mcp_enabled\":", "\"read_only\":false,",
                                        "\"auth_required\":"})) {
        *why = "health check failed (server not reachable, or read-only): " + h.problem + " " + h.body;
        return false;
    }
    rep.routed++;
    if (h.body.find("\"auth_required\":true") != std::string::npos && cfg.token.empty()) {
        *why = "the server requires a bearer token; pass one";
        return false;
    }
    bool mcp = h.body.find("\"mcp_enabled\":true") != std::string::npos;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(cfg.clients));
    for (int i = 0; i < cfg.clients; i++)
        threads.emplace_back([&cfg, &rep, i, &h, mcp] { detail::client(cfg, rep, i, h.body, mcp).run(); });
    for (std::thread &t : threads) t.join();
    rep.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
}

// Counts per kind and in total, then the first wrong answers.
inline void print_report(FILE *out, report &rep) {
    fprintf(out, "%-18s %9s %9s %9s %9s\n", "kind", "sent", "ok", "busy", "wrong");
    for (size_t k = 0; k < static_cast<size_t>(kind::count_); k++) {
        const kind_stats &s = rep.by_kind[k];
        if (s.sent == 0) continue;
        fprintf(out, "%-18s %9llu %9llu %9llu %9llu\n", kind_names[k], (unsigned long long)s.sent.load(),
                (unsigned long long)s.ok.load(), (unsigned long long)s.busy.load(), (unsigned long long)s.wrong.load());
    }
    fprintf(out, "%-18s %9llu %9llu %9llu %9llu\n", "total", (unsigned long long)rep.total(&kind_stats::sent),
            (unsigned long long)rep.total(&kind_stats::ok), (unsigned long long)rep.total(&kind_stats::busy),
            (unsigned long long)rep.total(&kind_stats::wrong));
    fprintf(out, "routed %llu, mcp %llu, connect failures %llu, longest deadline wait %lld ms, %.1f s\n",
            (unsigned long long)rep.routed.load(), (unsigned long long)rep.mcp_routed.load(),
            (unsigned long long)rep.connect_failures.load(), (long long)rep.max_deadline_hold_ms.load(), rep.seconds);
    std::lock_guard<std::mutex> g(rep.mu);
    for (const std::string &f : rep.failures) fprintf(out, "WRONG %s\n", f.c_str());
}

} // namespace mrcload
