// Peak memory of a server whose 16 worker slots are all busy with the largest requests, over
// sockets on 127.0.0.1: a flood of bodies from clients without a token, and requests with a
// token that the backend holds until all 16 are inside. The peak resident size (VmHWM) is reset
// before each measure; sanitizer builds run the traffic and check the answers only.
#include "net_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace nettest;

namespace {

constexpr int k_slots = 16;
constexpr size_t k_mib = 1048576;
constexpr char k_token[] = "memory-test-token";

// Every waiter continues once `want` have arrived, or after a bound so that a fault never hangs
// the suite.
class gate {
public:
    explicit gate(int want) : want_(want) {}
    // Arrives and waits; false when the bound passed first.
    bool arrive_and_wait() {
        std::unique_lock<std::mutex> l(m_);
        if (++inside_ >= want_) cv_.notify_all();
        return cv_.wait_for(l, std::chrono::seconds(60), [this] { return inside_ >= want_ || open_; });
    }
    // Waits (bounded) until all have arrived, without counting as one.
    bool wait_all() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [this] { return inside_ >= want_; });
    }
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int want_;
    int inside_ = 0;
    bool open_ = false;
};

// "[0,0,...,0]" padded with blanks to exactly n bytes: the densest tree a text can ask for.
std::string dense_body(size_t n) {
    std::string s = "[0";
    while (s.size() + 3 < n) s += ",0";
    s += "]";
    return s + std::string(n - s.size(), ' ');
}

std::string head(const char *target, size_t body_len, const char *extra = "") {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
           "Content-Length: " + std::to_string(body_len) + "\r\n\r\n";
}

// Sends n bytes from the caller's memory (the clients share one body, so the test's own
// resident size stays out of the figures).
bool send_bytes(const conn &c, const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = send(c.fd(), p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Sends head and body, the last byte only after every client has sent the rest (so that the
// server holds all bodies at once), then reads the whole answer. A server that answers early and
// closes may refuse the remaining bytes; the answer counts.
std::string send_held(int port, const std::string &h, const std::string &body, gate &sent) {
    conn c = connect_local(port);
    bool ok = c.ok() && send_text(c, h) && send_bytes(c, body.data(), body.size() - 1);
    sent.arrive_and_wait();
    if (ok) send_bytes(c, body.data() + body.size() - 1, 1);
    return c.ok() ? read_reply(c, 60000).bytes : std::string();
}

// A server that needs a token (the static one), MCP on, a long deadline.
server_ptr token_server() {
    server_ptr s(mrc_create());
    mrc_config c;
    mrc_config_init(&c);
    c.bind_host = "127.0.0.1";
    c.require_auth = 1;
    c.enable_mcp = 1;
    c.io_timeout_ms = 60000;
    c.static_bearer_token = k_token;
    if (s && mrc_set_config(s.get(), &c) != 0) s.reset();
    return s;
}

// Resets the peak and returns the resident size it starts from, in kB; -1 where the peak cannot
// be reset.
long peak_baseline() {
    if (!mrct::reset_peak_rss()) return -1;
    return mrct::vm_kb("VmHWM");
}

struct flood_target {
    const char *path;
    int status;
    const char *code;
};

// Routes a client without a token reaches with a body: the pairing routes refuse it by size,
// every other route at the token check, before any of it is parsed.
const flood_target k_flood[] = {
    {"/api/v1/pair/verify", 413, "http_error"}, {"/api/v1/pair/start", 413, "http_error"},
    {"/mcp", 401, "unauthorized"},               {"/api/v1/open", 401, "unauthorized"},
    {"/api/v1/subtitles/search", 401, "unauthorized"}, {"/api/v1/menu/invoke", 401, "unauthorized"},
};

} // namespace

TEST(NetMemory, UnauthenticatedFloodOfSixteenMegabyteBodies) {
    MRCT_SKIP_UNDER_EMULATOR("Peak resident size");
    server_ptr s = token_server(); // max_body_bytes at its default, 1 MiB
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    ASSERT_EQ(mrc_start(s.get()), 0);
    const int port = mrc_bound_port(s.get());
    ASSERT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes), 200);

    const std::string body = dense_body(k_mib);
    std::vector<std::string> heads, answers(k_slots);
    for (int i = 0; i < k_slots; i++) heads.push_back(head(k_flood[i % std::size(k_flood)].path, body.size()));
    const long base = peak_baseline();
    gate sent(k_slots);
    std::vector<std::thread> clients;
    for (int i = 0; i < k_slots; i++)
        clients.emplace_back([&, i] { answers[i] = send_held(port, heads[i], body, sent); });
    for (std::thread &t : clients) t.join();
    const long peak = mrct::vm_kb("VmHWM");

    for (int i = 0; i < k_slots; i++) {
        const flood_target &f = k_flood[i % std::size(k_flood)];
        EXPECT_EQ(mrct::status_of(answers[i]), f.status) << f.path << ": " << answers[i].substr(0, 200);
        EXPECT_EQ(mrct::json_member(mrct::body_of(answers[i]), "code"), f.code) << f.path;
    }
#ifndef MRC_SANITIZED_HEAP
    if (base < 0) GTEST_SKIP() << "the kernel does not allow resetting VmHWM";
    printf("16 unauthenticated 1 MiB bodies: peak resident size grew by %ld kB\n", peak - base);
    EXPECT_LT(peak - base, 24L * 1024) << "peak " << peak << " kB from " << base << " kB";
#else
    (void)base;
    (void)peak;
#endif
}

// The largest requests a client with a token can send at the default max_body_bytes: each a
// 1 MiB body whose tree takes as much as the bound lets it (one long string: the parser's copy and
// its first value block) and whose "options" the server writes out again for the backend. The
// backend holds every request until all 16 are inside, so all of it is resident at once.
namespace {

struct holding_backend {
    gate inside{k_slots};
};

int hold_open(void *ctx, const char *, const char *, char **out_json, size_t *out_len) {
    static_cast<holding_backend *>(ctx)->inside.arrive_and_wait();
    *out_json = nullptr;
    *out_len = 0;
    return MRC_OK;
}

} // namespace

TEST(NetMemory, SixteenLargestRequestsWithAToken) {
    MRCT_SKIP_UNDER_EMULATOR("Peak resident size");
    server_ptr s = token_server();
    ASSERT_TRUE(s);
    // Every slot may wait in the backend here: the memory of sixteen held requests is measured.
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"max_backend_calls\":16}"), 0);
    holding_backend hb;
    mrc_backend b{};
    b.struct_size = sizeof b;
    b.abi_version = static_cast<uint32_t>(mrc_abi_version());
    b.ctx = &hb;
    b.open_media = hold_open;
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    ASSERT_EQ(mrc_start(s.get()), 0);
    const int port = mrc_bound_port(s.get());
    ASSERT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes), 200);

    // "options" is an array of short strings: seven bytes of text per value, which fills the
    // parser's first value block without making it grow (that would pass the bound).
    std::string body = "{\"url\":\"file:///movie.mkv\",\"options\":[\"abcd\"";
    while (body.size() + 7 + 2 <= k_mib) body += ",\"abcd\"";
    body += "]}";
    body += std::string(k_mib - body.size(), ' ');
    ASSERT_EQ(body.size(), k_mib);
    const std::string h = head("/api/v1/open", body.size(), (std::string("Authorization: Bearer ") + k_token + "\r\n").c_str());
    const long base = peak_baseline();
    gate sent(k_slots);
    std::vector<std::string> answers(k_slots);
    std::vector<std::thread> clients;
    for (int i = 0; i < k_slots; i++)
        clients.emplace_back([&, i] { answers[i] = send_held(port, h, body, sent); });
    EXPECT_TRUE(hb.inside.wait_all()) << "not all 16 requests reached the backend";
    const long held = mrct::vm_kb("VmRSS");
    hb.inside.open();
    for (std::thread &t : clients) t.join();
    const long peak = mrct::vm_kb("VmHWM");

    for (const std::string &a : answers) EXPECT_EQ(mrct::status_of(a), 200) << a.substr(0, 200);
#ifndef MRC_SANITIZED_HEAP
    if (base < 0) GTEST_SKIP() << "the kernel does not allow resetting VmHWM";
    printf("16 largest requests with a token: resident size %ld kB above the start while held, peak %ld kB above\n",
           held - base, peak - base);
    // What the server may hold per slot by construction: the collected request (body plus 84 KiB
    // of head room), the parse within its bound (256 KiB + 4 x body), the options written out
    // again (about the body, twice that while the writer grows its buffer) and the worker's stack
    // pages.
    const long bound_kb = k_slots * (7 * 1024 + 640);
    EXPECT_LT(peak - base, bound_kb) << "peak " << peak << " kB from " << base << " kB";
#else
    (void)base;
    (void)held;
    (void)peak;
#endif
}

// MCP listen streams repeat their request's id in every message. Ids beyond 256 bytes are
// refused, and a stream keeps its id once, in a field of fixed size: 32 clients that send 1 MB
// ids get -32600 and leave nothing behind, and 32 streams with the longest id accepted cost the
// same small amount each however many changes they announce.
namespace {

constexpr int k_streams = 32;

std::string listen_request(const std::string &token, const std::string &id) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"method":"subscriptions/listen","params":{"notifications":{"resourceSubscriptions":["player://state"]},)"
                       R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
    return head("/mcp", body.size(),
                ("Authorization: Bearer " + token +
                 "\r\nContent-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n")
                    .c_str()) +
           body;
}

// Occurrences of `what` in `text`.
size_t count_of(const std::string &text, const char *what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Reads from the stream until `text` holds `want` messages of `what`, each read bounded.
bool read_until(const conn &c, std::string *text, const char *what, size_t want) {
    bool closed = false;
    for (int reads = 0; count_of(*text, what) < want; reads++)
        if (reads > 1000 || !read_more(c, text, &closed, 10000)) return false;
    return true;
}

} // namespace

TEST(NetMemory, ListenStreamsKeepTheirIdsSmall) {
    MRCT_SKIP_UNDER_EMULATOR("Peak resident size");
    server_ptr s = token_server();
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"events_poll_ms\":0}"), 0);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    std::vector<std::string> tokens;
    for (int i = 0; i < k_streams; i++) {
        tokens.push_back("listen-memory-token-" + std::to_string(i));
        ASSERT_EQ(mrc_add_token(s.get(), tokens.back().c_str(), "listen", 0), 0);
    }
    ASSERT_EQ(mrc_start(s.get()), 0);
    const int port = mrc_bound_port(s.get());
    const std::string auth = std::string("Authorization: Bearer ") + k_token + "\r\n";
    auto seek = [&](int seconds) {
        return mrct::status_of(round_trip(port, mrct::request("POST", "/api/v1/seek", "{\"seconds\":" + std::to_string(seconds) + "}", auth)).bytes);
    };
    ASSERT_EQ(seek(1), 200);

    const std::string huge = listen_request(k_token, "\"" + std::string(1000000, 'x') + "\"");
    const std::string longest_id = "\"" + std::string(256, 'x') + "\"";
    std::vector<std::string> accepted;
    for (const std::string &t : tokens) accepted.push_back(listen_request(t, longest_id));
    const long base = peak_baseline();

    // 1 MB ids: one complete refusal each (the connections stay open meanwhile).
    std::vector<conn> refused;
    for (int i = 0; i < k_streams; i++) {
        refused.push_back(connect_local(port));
        ASSERT_TRUE(refused.back().ok() && send_text(refused.back(), huge)) << i;
        reply a = read_reply(refused.back(), 3000);
        ASSERT_TRUE(mrct::body_of(a.bytes) ==
                    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id longer than 256 bytes"}})")
            << i << ": " << a.bytes.substr(0, 300);
    }
    const long after_refusals = mrct::vm_kb("VmRSS");

    // The longest ids: 32 streams, acknowledged, then ten changes announced on each.
    std::vector<conn> streams;
    std::vector<std::string> seen(k_streams);
    for (int i = 0; i < k_streams; i++) {
        streams.push_back(connect_local(port));
        ASSERT_TRUE(streams.back().ok() && send_text(streams.back(), accepted[i])) << i;
        ASSERT_TRUE(read_until(streams.back(), &seen[i], "notifications/subscriptions/acknowledged", 1)) << i << ": " << seen[i];
    }
    constexpr int k_changes = 10;
    for (int change = 1; change <= k_changes; change++) {
        ASSERT_EQ(seek(100 + change), 200);
        for (int i = 0; i < k_streams; i++)
            ASSERT_TRUE(read_until(streams[i], &seen[i], "notifications/resources/updated", size_t(change)))
                << "stream " << i << ", change " << change;
    }
    const long with_streams = mrct::vm_kb("VmRSS");
    const long peak = mrct::vm_kb("VmHWM");
    for (const std::string &t : seen) EXPECT_EQ(count_of(t, longest_id.c_str()), size_t(1 + k_changes));
#ifndef MRC_SANITIZED_HEAP
    if (base < 0) GTEST_SKIP() << "the kernel does not allow resetting VmHWM";
    printf("32 listens with 1 MB ids refused, then 32 streams with 256-byte ids through %d changes: resident size "
           "%ld kB above the start after the refusals, %ld kB with the streams (%ld kB per stream), peak %ld kB above\n",
           k_changes, after_refusals - base, with_streams - base, (with_streams - after_refusals) / k_streams, peak - base);
    // Each refusal holds one request of about 1 MB while it is parsed; the streams hold their
    // small fixed parts.
    EXPECT_LT(peak - base, 12L * 1024) << "peak " << peak << " kB from " << base << " kB";
#else
    (void)base;
    (void)after_refusals;
    (void)with_streams;
    (void)peak;
#endif
}
