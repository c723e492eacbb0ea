// MCP subscriptions/listen over real sockets: the stream's head and acknowledgement (the honoured
// part of the request, the listen id echoed as sent), one resource update per watched resource
// after a change made over REST, nothing for resources not asked for, and the stream's end when
// its token is revoked and when the server stops. In-process dispatch answers in one piece.
#include "mrc_events.h"
#include "net_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace nettest;

namespace {

constexpr const char *k_token = "listen-test-token-0123456789";

std::string envelope() {
    return R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
}

std::string listen_body(const std::string &id, const std::string &uris) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"subscriptions/listen","params":{"notifications":{"resourceSubscriptions":[)" + uris + "]}," +
           envelope() + "}}";
}

std::string listen_request(const std::string &id, const std::string &uris) {
    return mrct::request("POST", "/mcp", listen_body(id, uris),
                         std::string("Authorization: Bearer ") + k_token +
                             "\r\nContent-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                             "Mcp-Method: subscriptions/listen\r\n");
}

// Reads one listen stream: the head, then the "data:" of each event, each within a bound.
class listen_client {
public:
    listen_client(int port, const std::string &raw) : c_(connect_local(port)) {
        if (c_.ok() && !send_text(c_, raw)) c_.reset();
    }
    std::string head(int bound_ms = 10000) { return take("\r\n\r\n", bound_ms); }
    // The JSON text of the next event, "" when none came within the bound or the stream ended.
    std::string next(int bound_ms = 10000) {
        std::string block = take("\n\n", bound_ms);
        size_t at = block.find("data: ");
        return at == std::string::npos ? "" : block.substr(at + 6, block.size() - at - 8);
    }
    // True when the server closed the stream within the bound.
    bool ends_within(int bound_ms) {
        while (!closed_)
            if (!more(bound_ms)) break;
        return closed_;
    }

private:
    std::string take(const char *end, int bound_ms) {
        size_t at;
        while ((at = buf_.find(end)) == std::string::npos)
            if (!more(bound_ms)) return "";
        std::string r = buf_.substr(0, at + strlen(end));
        buf_.erase(0, at + strlen(end));
        return r;
    }
    bool more(int bound_ms) { return read_more(c_, &buf_, &closed_, bound_ms); }
    conn c_;
    std::string buf_;
    bool closed_ = false;
};

struct running {
    server_ptr s;
    int port = 0;
};

running start() {
    running r;
    options o;
    o.require_auth = 1;
    r.s = make_server(o);
    if (!r.s || mrc_set_config_json(r.s.get(), "{\"enable_mcp\":true,\"events_poll_ms\":0}") != 0 ||
        mrc_install_fake_backend(r.s.get()) != 0 || mrc_add_token(r.s.get(), k_token, "t", 0) != 0 ||
        mrc_start(r.s.get()) != 0)
        return running();
    r.port = mrc_bound_port(r.s.get());
    return r;
}

std::string seek(int port, int seconds) {
    return round_trip(port, mrct::request("POST", "/api/v1/seek", "{\"seconds\":" + std::to_string(seconds) + "}",
                                          std::string("Authorization: Bearer ") + k_token + "\r\n"))
        .bytes;
}

std::string updated(const std::string &uri, const std::string &id) {
    return R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":")" + uri +
           R"(","_meta":{"io.modelcontextprotocol/subscriptionId":)" + id + "}}}";
}

class McpListen : public ::testing::Test {
protected:
    void SetUp() override { warm_up(); }
};

TEST_F(McpListen, AcknowledgesThenAnnouncesEachWatchedResourceOnChange) {
    running r = start();
    ASSERT_TRUE(r.s);
    struct row {
        std::string id; // as sent
        std::string asked;
        std::string honoured;
        std::vector<std::string> announced;
    };
    const row rows[] = {
        {"7", R"("player://state")", R"({"resourceSubscriptions":["player://state"]})", {"player://state"}},
        {R"("listen:1")", R"("player://nowhere","player://frame.png",5,"player://queue","player://state")",
         R"({"resourceSubscriptions":["player://state","player://queue","player://frame.png"]})",
         {"player://state", "player://frame.png"}}, // a seek leaves the queue as it is
        {"-3", "", "{}", {}},
        // the id whole, an escaped NUL included, and the longest one accepted
        {R"("a\u0000b")", R"("player://state")", R"({"resourceSubscriptions":["player://state"]})", {"player://state"}},
        {"\"" + std::string(256, 'x') + "\"", R"("player://state")", R"({"resourceSubscriptions":["player://state"]})",
         {"player://state"}},
    };
    int position = 100;
    for (const row &w : rows) {
        listen_client c(r.port, listen_request(w.id, w.asked));
        std::string head = c.head();
        ASSERT_EQ(mrct::status_of(head), 200) << head;
        EXPECT_EQ(mrct::header_of(head, "Content-Type"), "text/event-stream");
        EXPECT_EQ(mrct::header_of(head, "Content-Length"), "");
        EXPECT_EQ(c.next(), R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":)" +
                                w.honoured + R"(,"_meta":{"io.modelcontextprotocol/subscriptionId":)" + w.id + "}}}")
            << w.id;
        EXPECT_EQ(mrct::status_of(seek(r.port, position++)), 200);
        // Resources in table order: the state before the frame.
        for (const std::string &uri : w.announced) EXPECT_EQ(c.next(), updated(uri, w.id)) << w.id;
        if (w.announced.empty()) continue;
        // A second change starts again with the first watched resource: nothing else came between.
        EXPECT_EQ(mrct::status_of(seek(r.port, position++)), 200);
        EXPECT_EQ(c.next(), updated(w.announced[0], w.id)) << w.id;
    }
}

TEST_F(McpListen, EndsWhenItsTokenIsRevokedAndAtStop) {
    running r = start();
    ASSERT_TRUE(r.s);
    listen_client revoked(r.port, listen_request("1", R"("player://state")"));
    ASSERT_EQ(mrct::status_of(revoked.head()), 200);
    ASSERT_NE(revoked.next(), "");
    ASSERT_EQ(mrc_revoke_tokens(r.s.get()), 0);
    EXPECT_TRUE(revoked.ends_within(10000));

    ASSERT_EQ(mrc_add_token(r.s.get(), k_token, "t", 0), 0);
    listen_client stopped(r.port, listen_request("2", R"("player://state")"));
    ASSERT_EQ(mrct::status_of(stopped.head()), 200);
    ASSERT_NE(stopped.next(), "");
    ASSERT_EQ(mrc_stop(r.s.get()), 0);
    EXPECT_TRUE(stopped.ends_within(10000));
}

// Without a socket to keep, the acknowledgement and the graceful end come in one answer.
TEST_F(McpListen, InProcessDispatchAnswersInOnePiece) {
    running r = start();
    ASSERT_TRUE(r.s);
    std::string resp = mrct::dispatch(r.s.get(), listen_request("\"a\"", R"("player://tracks")"));
    EXPECT_EQ(mrct::status_of(resp), 200);
    EXPECT_EQ(mrct::header_of(resp, "Content-Type"), "text/event-stream");
    EXPECT_EQ(mrct::body_of(resp),
              "event: message\ndata: "
              R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":{"resourceSubscriptions":["player://tracks"]},"_meta":{"io.modelcontextprotocol/subscriptionId":"a"}}})"
              "\n\nevent: message\ndata: "
              R"({"jsonrpc":"2.0","id":"a","result":{"resultType":"complete","_meta":{"io.modelcontextprotocol/subscriptionId":"a"}}})"
              "\n\n");
}

// Each resource is announced when its own document changed: what an operation reports, or what
// the host announces with mrc_notify, and only when the document read differs.
TEST_F(McpListen, EachResourceWhenItsDocumentChanged) {
    running r = start();
    ASSERT_TRUE(r.s);
    listen_client c(r.port, listen_request("9", R"("player://state","player://tracks","player://chapters",)"
                                                R"("player://queue","player://frame.png")"));
    ASSERT_EQ(mrct::status_of(c.head()), 200);
    ASSERT_NE(c.next(), "");
    const std::string bearer = std::string("Authorization: Bearer ") + k_token + "\r\n";
    auto rest = [&](const char *path, const char *body) {
        return mrct::status_of(round_trip(r.port, mrct::request("POST", path, body, bearer)).bytes);
    };
    struct change {
        const char *name;
        std::function<void()> make;
        std::vector<std::string> announced; // in order: by document, then in table order
    };
    const change changes[] = {
        {"volume", [&] { EXPECT_EQ(rest("/api/v1/volume", "{\"volume\":17}"), 200); },
         {"player://state", "player://frame.png"}},
        {"track", [&] { EXPECT_EQ(rest("/api/v1/track", "{\"kind\":\"audio\",\"index\":1}"), 200); },
         {"player://state", "player://frame.png", "player://tracks"}},
        {"chapter", [&] { EXPECT_EQ(rest("/api/v1/chapter", "{\"index\":2}"), 200); },
         {"player://state", "player://frame.png", "player://chapters"}},
        {"queue add", [&] { EXPECT_EQ(rest("/api/v1/queue", "{\"op\":\"add\",\"url\":\"/media/b.mkv\"}"), 200); },
         {"player://queue"}},
        // Announced but unchanged: nothing (the next change shows that nothing came between).
        {"host, tracks unchanged", [&] { EXPECT_EQ(mrc_notify(r.s.get(), MRC_CHANGED_TRACKS), 0); }, {}},
        {"volume again", [&] { EXPECT_EQ(rest("/api/v1/volume", "{\"volume\":18}"), 200); },
         {"player://state", "player://frame.png"}},
    };
    for (const change &ch : changes) {
        SCOPED_TRACE(ch.name);
        ch.make();
        for (const std::string &uri : ch.announced) EXPECT_EQ(c.next(), updated(uri, "9"));
    }
}

// A resource is honoured where the backend can read it and the document by which its changes
// are seen: the frame needs the state, each list only itself.
TEST_F(McpListen, HonouredWhereItsDocumentCanBeRead) {
    auto json = [](void *, char **out, size_t *len) { return mrct::hand_out("{}", out, len); };
    auto png = [](void *, uint8_t **out, size_t *len) {
        return mrct::hand_out("x", reinterpret_cast<char **>(out), len);
    };
    struct row {
        const char *name;
        bool tracks, frame, state;
        const char *asked, *honoured;
    };
    const row rows[] = {
        {"tracks alone", true, false, false, R"("player://tracks")", R"({"resourceSubscriptions":["player://tracks"]})"},
        {"frame without the state", false, true, false, R"("player://frame.png")", "{}"},
        {"frame with the state", false, true, true, R"("player://frame.png")",
         R"({"resourceSubscriptions":["player://frame.png"]})"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        server_ptr s = make_server();
        ASSERT_TRUE(s);
        ASSERT_EQ(mrc_set_config_json(s.get(), "{\"enable_mcp\":true,\"require_auth\":0}"), 0);
        mrc_backend b = mrct::empty_table();
        if (w.tracks) b.get_tracks_json = json;
        if (w.state) b.get_state_json = json;
        if (w.frame) b.capture_frame_png = png;
        ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
        std::string resp = mrct::dispatch(s.get(), listen_request("1", w.asked));
        EXPECT_NE(mrct::body_of(resp).find(std::string(R"("params":{"notifications":)") + w.honoured + ","),
                  std::string::npos)
            << resp;
    }
}

// A stream repeats its id in every message: ids beyond 256 bytes are refused with -32600 in one
// answer, and no stream is opened.
TEST_F(McpListen, IdsLongerThan256BytesAreRefused) {
    running r = start();
    ASSERT_TRUE(r.s);
    for (size_t n : {size_t(257), size_t(1000000)}) {
        reply a = round_trip(r.port, listen_request("\"" + std::string(n, 'x') + "\"", R"("player://state")"), 3000);
        ASSERT_EQ(mrct::status_of(a.bytes), 200) << n;
        EXPECT_EQ(mrct::header_of(a.bytes, "Content-Type"), "application/json; charset=utf-8") << n;
        EXPECT_TRUE(mrct::body_of(a.bytes) ==
                    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id longer than 256 bytes"}})")
            << n << ": " << a.bytes.substr(0, 300);
    }
    EXPECT_EQ(mrc_events_open_count(r.s.get()), 0);
}

TEST_F(McpListen, RefusedWithoutNotificationsAndOutsideTheStatelessEra) {
    running r = start();
    ASSERT_TRUE(r.s);
    std::string auth = std::string("Authorization: Bearer ") + k_token + "\r\n";
    std::string bad = R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{)" + envelope() + "}}";
    std::string resp = mrct::dispatch(
        r.s.get(), mrct::request("POST", "/mcp", bad,
                                 auth + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n"));
    EXPECT_EQ(mrct::status_of(resp), 200);
    EXPECT_NE(mrct::body_of(resp).find("\"code\":-32602"), std::string::npos) << resp;
    std::string legacy = R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":{}}})";
    resp = mrct::dispatch(r.s.get(), mrct::request("POST", "/mcp", legacy, auth));
    EXPECT_NE(mrct::body_of(resp).find("\"code\":-32601"), std::string::npos) << resp;
}

} // namespace
