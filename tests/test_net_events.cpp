// Event streams over real sockets: GET /api/v1/events answers with its head and the current
// state at once, announces each change (REST, MCP, host call) once and nothing else, keeps a
// slow reader at the newest state, refuses the 33rd stream, and ends streams when the client
// goes, at mrc_stop and when their token is revoked or evicted; threads and descriptors return
// to their baseline.
#include "mrc_events.h"
#include "net_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace nettest;

namespace {

// ---- a stream client -------------------------------------------------------------------------

struct event {
    std::string id, name, data;
};

// Reads a stream: the answer head first, then events one by one, each within a bound.
class stream_client {
public:
    explicit stream_client(int port, const std::string &extra = "", int rcvbuf = 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        c_ = conn(fd);
        if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            !send_text(c_, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n"))
            c_.reset();
    }

    const conn &connection() const { return c_; }

    // The answer head (through the empty line), or "" when none came within the bound.
    std::string head(int bound_ms = 10000) { return take_through("\r\n\r\n", bound_ms); }

    // The next block up to an empty line ("retry", comments and events alike), or "" at the end.
    std::string block(int bound_ms = 10000) { return take_through("\n\n", bound_ms); }

    // The next event (comment blocks and retry skipped); name "" when the stream ended.
    event next(int bound_ms = 10000) {
        for (;;) {
            std::string b = block(bound_ms);
            if (b.empty()) return {};
            event e;
            size_t pos = 0;
            while (pos < b.size()) {
                size_t nl = b.find('\n', pos);
                std::string line = b.substr(pos, nl - pos);
                pos = nl + 1;
                auto field = [&](const char *name, std::string *out) {
                    size_t n = strlen(name);
                    if (line.compare(0, n, name) == 0) *out = line.substr(n);
                };
                field("id: ", &e.id);
                field("event: ", &e.name);
                field("data: ", &e.data);
            }
            if (!e.name.empty()) return e;
        }
    }

    // The next event named `name`, those of other names skipped.
    event next_of(const std::string &name, int bound_ms = 10000) {
        for (;;) {
            event e = next(bound_ms);
            if (e.name.empty() || e.name == name) return e;
        }
    }

    // True when the server closed the stream within the bound (whatever was still buffered).
    bool ends_within(int bound_ms) {
        for (;;) {
            if (closed_) return true;
            if (!more(bound_ms)) return closed_;
            buf_.clear();
        }
    }

    // Everything up to the end of the stream.
    std::string rest(int bound_ms = 10000) {
        while (more(bound_ms)) {
        }
        return buf_;
    }

    void close() { c_.reset(); }

private:
    // The buffered bytes through the first `delim`, reading more as needed; "" when it never came.
    std::string take_through(const char *delim, int bound_ms) {
        size_t end;
        while ((end = buf_.find(delim)) == std::string::npos)
            if (!more(bound_ms)) return "";
        std::string b = buf_.substr(0, end + strlen(delim));
        buf_.erase(0, b.size());
        return b;
    }

    bool more(int bound_ms) { return read_more(c_, &buf_, &closed_, bound_ms); }

    conn c_;
    std::string buf_;
    bool closed_ = false;
};

// Waits (bounded) until pred() holds.
template <class F>
bool wait_for(F pred, int bound_ms = 10000) {
    for (int waited = 0; waited < bound_ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// ---- a backend whose state the test sets -----------------------------------------------------

struct host_player {
    std::mutex mu;
    std::string state = "{\"n\":0}";
    int fail_rc = 0;       // non-zero: get_state_json fails with this code
    std::string fail_msg;  // the message handed out with that failure (none when empty)
    bool bad_utf8 = false; // hand out bytes that are not UTF-8
    std::atomic<int> reads{0};
    // While the gate is closed every state read waits in the host (at most 10 s), as a slow
    // player's does.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool gate_closed = false;

    void set(const std::string &s) {
        std::lock_guard<std::mutex> g(mu);
        state = s;
    }

    void gate(bool closed) {
        std::lock_guard<std::mutex> g(gate_mu);
        gate_closed = closed;
        gate_cv.notify_all();
    }

    static int get_state(void *ctx, char **out, size_t *len) {
        host_player *p = static_cast<host_player *>(ctx);
        p->reads++;
        {
            std::unique_lock<std::mutex> g(p->gate_mu);
            p->gate_cv.wait_for(g, std::chrono::seconds(10), [p] { return !p->gate_closed; });
        }
        std::lock_guard<std::mutex> g(p->mu);
        if (p->fail_rc) {
            if (!p->fail_msg.empty()) *out = mrc_strdup(p->fail_msg.c_str());
            return p->fail_rc;
        }
        std::string text = p->bad_utf8 ? std::string("{\"t\":\"\xff\xfe\"}") : p->state;
        *out = mrc_strdup(text.c_str());
        *len = text.size();
        return MRC_OK;
    }

    mrc_backend table() {
        mrc_backend b = mrct::empty_table();
        b.ctx = this;
        b.get_state_json = &host_player::get_state;
        return b;
    }
};

std::string state_n(int n, size_t pad = 0) {
    return "{\"n\":" + std::to_string(n) + (pad ? ",\"pad\":\"" + std::string(pad, 'x') + "\"" : "") + "}";
}

struct running {
    server_ptr s;
    int port = 0;
};

// A started server; `poll_ms` is its events_poll_ms (0: only announced changes are read).
running start(const options &o, int poll_ms, const mrc_backend *b = nullptr) {
    running r;
    r.s = make_server(o);
    if (!r.s) return r;
    std::string cfg = "{\"enable_mcp\":true,\"events_poll_ms\":" + std::to_string(poll_ms) + "}";
    if (mrc_set_config_json(r.s.get(), cfg.c_str()) != 0) return running();
    if (b ? mrc_set_backend(r.s.get(), b) : mrc_install_fake_backend(r.s.get())) return running();
    if (mrc_start(r.s.get()) != 0) return running();
    r.port = mrc_bound_port(r.s.get());
    return r;
}

std::string post(int port, const std::string &path, const std::string &body, const std::string &extra = "") {
    return round_trip(port, mrct::request("POST", path, body, extra)).bytes;
}

// A server over a host_player with one stream that has had its first event (state 0).
struct followed {
    host_player p;
    mrc_backend b = p.table();
    running r;
    std::unique_ptr<stream_client> c;
    explicit followed(int poll_ms) : r(start(options(), poll_ms, &b)) {
        if (r.s) c.reset(new stream_client(r.port));
    }
    bool ready() { return r.s && c->next().data == state_n(0); }
};

class Events : public ::testing::Test {
protected:
    void SetUp() override { warm_up(); }
};

// ---- tests -----------------------------------------------------------------------------------

TEST_F(Events, HeadRetryAndTheCurrentStateAtOnce) {
    host_player p;
    p.set(state_n(7));
    mrc_backend b = p.table();
    running r = start(options(), 0, &b);
    ASSERT_TRUE(r.s);
    stream_client c(r.port, "Last-Event-ID: 99\r\n");
    std::string h = c.head();
    EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
    EXPECT_NE(h.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nConnection: close\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("Content-Length"), std::string::npos) << h;
    EXPECT_EQ(c.block(), "retry: 2000\n\n");
    event e = c.next();
    EXPECT_EQ(e.name, "state");
    EXPECT_EQ(e.id, "1");
    EXPECT_EQ(e.data, state_n(7));
}

// Each change is announced once, whichever way it came; an announcement that finds the same
// document sends nothing (the next event is the next real change).
TEST_F(Events, OneEventPerChangeFromRestMcpAndTheHost) {
    running r = start(options(), 0);
    ASSERT_TRUE(r.s);
    stream_client c(r.port);
    ASSERT_FALSE(c.head().empty());
    event first = c.next();
    ASSERT_EQ(first.name, "state");

    struct change {
        const char *name;
        std::function<void()> make;
        const char *expect; // in the event's data
    };
    std::string mcp_body = mrct::tool_call_body("player_set_volume", "{\"volume\":21}");
    const change changes[] = {
        {"REST volume", [&] { post(r.port, "/api/v1/volume", "{\"volume\":11}"); }, "\"volume\":11"},
        {"MCP tool call", [&] { post(r.port, "/mcp", mcp_body, "Content-Type: application/json\r\n"); },
         "\"volume\":21"},
        {"in-process REST", [&] { mrct::dispatch(r.s.get(), mrct::request("POST", "/api/v1/volume", "{\"volume\":31}")); },
         "\"volume\":31"},
        {"REST rate", [&] { post(r.port, "/api/v1/rate", "{\"rate\":1.5}"); }, "\"rate\":1.5"},
    };
    uint64_t last_id = std::stoull(first.id);
    for (const change &ch : changes) {
        SCOPED_TRACE(ch.name);
        // Nothing changed: announced, read, not sent.
        ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
        post(r.port, "/api/v1/volume", "{}"); // accepted, changes nothing
        ch.make();
        event e = c.next();
        EXPECT_EQ(e.name, "state");
        EXPECT_NE(e.data.find(ch.expect), std::string::npos) << e.data;
        EXPECT_EQ(std::stoull(e.id), last_id + 1);
        last_id = std::stoull(e.id);
    }
}

TEST_F(Events, HostAnnouncementSendsTheNewStateToEveryStream) {
    host_player p;
    mrc_backend b = p.table();
    running r = start(options(), 0, &b);
    ASSERT_TRUE(r.s);
    std::vector<std::unique_ptr<stream_client>> cs;
    for (int i = 0; i < 4; i++) {
        cs.emplace_back(new stream_client(r.port));
        ASSERT_EQ(cs.back()->next().data, state_n(0));
    }
    for (int n = 1; n <= 3; n++) {
        p.set(state_n(n));
        ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
        for (auto &c : cs) EXPECT_EQ(c->next().data, state_n(n));
    }
    // Unchanged state announced: nothing; the next event is the next change.
    ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
    p.set(state_n(4));
    ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
    for (auto &c : cs) EXPECT_EQ(c->next().data, state_n(4));
}

TEST_F(Events, PeriodicReReadFindsChangesTheHostNeverAnnounced) {
    followed f(100);
    ASSERT_TRUE(f.ready());
    f.p.set(state_n(5));
    EXPECT_EQ(f.c->next().data, state_n(5));
}

TEST_F(Events, FailingOrInvalidStateSendsAnErrorEventAndTheStreamStays) {
    followed fl(0);
    ASSERT_TRUE(fl.ready());
    host_player &p = fl.p;
    stream_client &c = *fl.c;
    mrc_server *s = fl.r.s.get();
    struct fault {
        const char *name;
        int rc;
        bool bad_utf8;
        const char *state; // the state text, null: as it is
        const char *event, *data;
        const char *message; // handed out with the failure
    };
    const fault faults[] = {
        {"state read fails", MRC_ERR_NOT_FOUND, false, nullptr, "error",
         "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"not found\"}", nullptr},
        // The player's own message reaches the user, repaired like every text it hands out.
        {"state read fails with a message", MRC_ERR_NOT_FOUND, false, nullptr, "error",
         "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"No such file: caf\xEF\xBF\xBD\"}", "No such file: caf\xE9"},
        {"state read fails with another message", MRC_ERR_BACKEND, false, nullptr, "error",
         "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"Player gone\"}", "Player gone"},
        {"state not JSON", 0, false, "{\"t\":", "error", "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"backend error\"}",
         nullptr},
        // Ill-formed UTF-8 is repaired, not refused.
        {"state not UTF-8", 0, true, nullptr, "state", "{\"t\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}", nullptr},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        {
            std::lock_guard<std::mutex> g(p.mu);
            p.fail_rc = f.rc;
            p.bad_utf8 = f.bad_utf8;
            p.fail_msg = f.message ? f.message : "";
            if (f.state) p.state = f.state;
        }
        ASSERT_EQ(mrc_notify_changed(s), 0);
        event e = c.next();
        EXPECT_EQ(e.name, f.event);
        EXPECT_EQ(e.data, f.data);
    }
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.fail_rc = 0;
        p.fail_msg.clear();
        p.bad_utf8 = false;
        p.state = state_n(1);
    }
    ASSERT_EQ(mrc_notify_changed(s), 0);
    event e = c.next();
    EXPECT_EQ(e.name, "state");
    EXPECT_EQ(e.data, state_n(1));
}

// A slow player delays only the next document. While the first read is inside the host, each
// new stream gets its head and retry line and waits for that one read; while a later read is
// inside the host, a new stream gets the last document at once and the others keep getting
// their keep-alives. No stream has a host call of its own.
TEST_F(Events, StreamsNeverWaitForAHostCallOfTheirOwn) {
    host_player p;
    mrc_backend b = p.table();
    running r;
    r.s = make_server(options());
    ASSERT_TRUE(r.s);
    mrc_events_set_keepalive_ms(r.s.get(), 200);
    ASSERT_EQ(mrc_set_config_json(r.s.get(), "{\"events_poll_ms\":0}"), 0);
    ASSERT_EQ(mrc_set_backend(r.s.get(), &b), 0);
    p.gate(true);
    struct opener {
        host_player &p;
        ~opener() { p.gate(false); } // before the server's stop waits for the held read
    } open_at_end{p};
    ASSERT_EQ(mrc_start(r.s.get()), 0);
    const int port = mrc_bound_port(r.s.get());

    std::vector<std::unique_ptr<stream_client>> cs;
    for (int i = 0; i < 5; i++) {
        cs.emplace_back(new stream_client(port));
        ASSERT_EQ(mrct::status_of(cs.back()->head(5000)), 200) << i;
        ASSERT_EQ(cs.back()->block(5000), "retry: 2000\n\n") << i;
    }
    EXPECT_TRUE(wait_for([&] { return p.reads.load() == 1; }));
    p.gate(false);
    for (auto &c : cs) EXPECT_EQ(c->next().data, state_n(0));
    EXPECT_EQ(p.reads.load(), 1);

    p.gate(true);
    p.set(state_n(1));
    ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
    ASSERT_TRUE(wait_for([&] { return p.reads.load() == 2; }));
    stream_client late(port);
    EXPECT_EQ(late.next(5000).data, state_n(0));
    EXPECT_EQ(cs[0]->block(5000), ": keep-alive\n\n");
    p.gate(false);
    for (auto &c : cs) EXPECT_EQ(c->next().data, state_n(1));
    EXPECT_EQ(late.next().data, state_n(1));
    EXPECT_EQ(p.reads.load(), 2);
}

// ---- which document changed ------------------------------------------------------------------

// A player whose four documents carry a version that every operation it serves moves on, so each
// document read after an operation differs: the events that follow are exactly the documents
// the operation reported. Its url stays, unless a test changes it.
struct docs_player {
    std::mutex mu;
    std::string url = "file:///a.mkv";
    int v = 0;
    std::atomic<int> list_reads{0};

    static docs_player *of(void *ctx) { return static_cast<docs_player *>(ctx); }
    std::string doc(const char *name) {
        std::lock_guard<std::mutex> g(mu);
        std::string vs = std::to_string(v);
        if (strcmp(name, "state") == 0) return "{\"url\":\"" + url + "\",\"v\":" + vs + "}";
        return std::string("{\"") + name + "\":" + vs + "}";
    }
    void bump(const char *url_now = nullptr) {
        std::lock_guard<std::mutex> g(mu);
        v++;
        if (url_now) url = url_now;
    }
    template <int N> static int read(void *ctx, char **out, size_t *len) {
        static const char *const names[] = {"state", "tracks", "chapters", "queue"};
        if (N) of(ctx)->list_reads++;
        return mrct::hand_out(of(ctx)->doc(names[N]).c_str(), out, len);
    }
    static int changed(void *ctx) {
        of(ctx)->bump();
        return MRC_OK;
    }

    mrc_backend table() {
        mrc_backend b = mrct::empty_table();
        b.ctx = this;
        b.get_state_json = &read<0>;
        b.get_tracks_json = &read<1>;
        b.get_chapters_json = &read<2>;
        b.get_queue_json = &read<3>;
        b.set_volume = [](void *c, int, int, char **, size_t *) { return changed(c); };
        b.seek = [](void *c, double, int, char **, size_t *) { return changed(c); };
        b.select_track = [](void *c, const char *, int, char **, size_t *) { return changed(c); };
        b.jump_chapter = [](void *c, int, char **, size_t *) { return changed(c); };
        b.sub_load = [](void *c, const char *, char **, size_t *) { return changed(c); };
        b.edit_queue = [](void *c, const char *, char **, size_t *) { return changed(c); };
        b.step = [](void *c, int, char **, size_t *) { return changed(c); };
        b.open_media = [](void *c, const char *, const char *, char **, size_t *) { return changed(c); };
        b.stop = [](void *c, char **, size_t *) { return changed(c); };
        return b;
    }
};

// The names of the next `n` events (each within a bound).
std::vector<std::string> next_names(stream_client &c, size_t n) {
    std::vector<std::string> names;
    while (names.size() < n) {
        event e = c.next(5000);
        if (e.name.empty()) break;
        names.push_back(e.name);
    }
    return names;
}

using names = std::vector<std::string>;

// A server over a docs_player with one stream that has had its first state.
struct docs_followed {
    docs_player p;
    mrc_backend b = p.table();
    running r = start(options(), 0, &b);
    std::unique_ptr<stream_client> c;
    docs_followed() {
        if (r.s) c.reset(new stream_client(r.port));
    }
    bool ready() { return r.s && c->next().name == "state"; }
    // Nothing followed what the stream got so far: the next event is the state the host
    // announces now.
    void expect_nothing_else() {
        p.bump();
        ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
        event e = c->next();
        EXPECT_EQ(e.name, "state");
        EXPECT_EQ(e.data, p.doc("state"));
    }
};

// Each player operation reports the documents it changes: the stream gets those and no other.
TEST_F(Events, OperationsAnnounceTheDocumentsTheyChange) {
    docs_followed f;
    ASSERT_TRUE(f.ready());
    struct op {
        const char *path, *body;
        names events; // in the order they go out: state, tracks, chapters, queue
    };
    const op ops[] = {
        {"/api/v1/volume", "{\"volume\":5}", {"state"}},
        {"/api/v1/seek", "{\"seconds\":3}", {"state", "chapters"}},
        {"/api/v1/track", "{\"kind\":\"audio\",\"index\":1}", {"state", "tracks"}},
        {"/api/v1/chapter", "{\"index\":1}", {"state", "chapters"}},
        {"/api/v1/subtitles/load", "{\"path\":\"/x.srt\"}", {"state", "tracks"}},
        {"/api/v1/queue", "{\"op\":\"add\",\"url\":\"/y.mkv\"}", {"state", "queue"}},
        {"/api/v1/stop", "", {"state", "chapters"}},
        {"/api/v1/next", "", {"state", "tracks", "chapters", "queue"}},
        {"/api/v1/open", "{\"url\":\"/z.mkv\"}", {"state", "tracks", "chapters", "queue"}},
    };
    for (const op &o : ops) {
        SCOPED_TRACE(o.path);
        ASSERT_EQ(mrct::status_of(post(f.r.port, o.path, o.body)), 200);
        EXPECT_EQ(next_names(*f.c, o.events.size()), o.events);
        f.expect_nothing_else();
    }
}

// The host names the documents that changed; the state alone (mrc_notify_changed) brings the
// lists along when its url is another one; unknown bits are ignored. Each event carries its
// document.
TEST_F(Events, HostAnnouncesWhichDocumentsChanged) {
    docs_followed f;
    ASSERT_TRUE(f.ready());
    docs_player &p = f.p;
    mrc_server *s = f.r.s.get();
    struct row {
        const char *name;
        unsigned what;           // for mrc_notify; 0: mrc_notify_changed
        const char *url;         // the state's url from now on (null: unchanged)
        names events;
    };
    const row rows[] = {
        {"tracks", MRC_CHANGED_TRACKS, nullptr, {"tracks"}},
        {"chapters and queue", MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE, nullptr, {"chapters", "queue"}},
        {"the state, same url", 0, nullptr, {"state"}},
        {"the state, another url", 0, "file:///b.mkv", {"state", "tracks", "chapters", "queue"}},
        {"every document", MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE,
         nullptr, {"state", "tracks", "chapters", "queue"}},
        {"unknown bits only", 1u << 8, nullptr, {}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        const int list_reads = p.list_reads.load();
        p.bump(w.url);
        ASSERT_EQ(w.what ? mrc_notify(s, w.what) : mrc_notify_changed(s), 0);
        for (const std::string &name : w.events) {
            event e = f.c->next();
            EXPECT_EQ(e.name, name);
            EXPECT_EQ(e.data, p.doc(name.c_str()));
        }
        if (w.what == 0 && !w.url) {
            EXPECT_EQ(p.list_reads.load(), list_reads); // no list was read
        }
        f.expect_nothing_else();
    }
    EXPECT_EQ(mrc_notify(nullptr, MRC_CHANGED_STATE), MRC_ERR_INVALID);
}

// A client that reads nothing while the host changes the state many times gets, once it reads,
// far fewer events than changes and the newest state last: no queue grows behind it.
TEST_F(Events, SlowReaderGetsTheNewestStateWithoutAQueue) {
    host_player p;
    mrc_backend b = p.table();
    running r = start(options(), 0, &b);
    ASSERT_TRUE(r.s);
    stream_client slow(r.port, "", 4096);
    stream_client quick(r.port);
    ASSERT_EQ(slow.next().data, state_n(0));
    ASSERT_EQ(quick.next().data, state_n(0));
    const int changes = 2000;
    const size_t pad = 2000; // 2000 events of 2 kB would be 4 MB in a queue
    for (int n = 1; n <= changes; n++) {
        p.set(state_n(n, pad));
        ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
    }
    // The quick reader is not held up by the slow one.
    std::string want = state_n(changes, pad);
    for (event e = quick.next(); e.data != want; e = quick.next()) ASSERT_EQ(e.name, "state");
    int seen = 0;
    for (event e = slow.next(); e.data != want; e = slow.next()) {
        ASSERT_EQ(e.name, "state");
        seen++;
    }
    EXPECT_LT(seen, changes / 4);
}

TEST_F(Events, TheThirtyThirdStreamIsRefused) {
    running r = start(options(), 0);
    ASSERT_TRUE(r.s);
    std::vector<std::unique_ptr<stream_client>> cs;
    for (int i = 0; i < MRC_EVENT_STREAMS; i++) {
        cs.emplace_back(new stream_client(r.port));
        ASSERT_EQ(cs.back()->next().name, "state") << i;
    }
    reply busy = round_trip(r.port, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(mrct::status_of(busy.bytes), 503);
    EXPECT_EQ(mrct::body_of(busy.bytes), "{\"ok\":false,\"code\":\"too_many_streams\",\"error\":\"Too many event streams\"}");
    // Requests are still served while 32 streams are open.
    EXPECT_EQ(mrct::status_of(round_trip(r.port, "GET /api/v1/state HTTP/1.1\r\n\r\n").bytes), 200);
    cs.back()->close();
    ASSERT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == MRC_EVENT_STREAMS - 1; }));
    stream_client again(r.port);
    EXPECT_EQ(again.next().name, "state");
}

TEST_F(Events, ClientGoingAwayEndsTheStreamAndTheThread) {
    running r = start(options(), 1000);
    ASSERT_TRUE(r.s);
    int fds = open_fd_count();
    for (int round = 0; round < 3; round++) {
        std::vector<std::unique_ptr<stream_client>> cs;
        for (int i = 0; i < 3; i++) {
            cs.emplace_back(new stream_client(r.port));
            ASSERT_EQ(cs.back()->next().name, "state");
        }
        EXPECT_TRUE(mrc_events_thread_alive(r.s.get()));
        // Workers stay parked between connections; only the event thread and its reader come
        // and go.
        int with_streams = thread_baseline();
        cs.clear();
        ASSERT_TRUE(wait_for([&] { return !mrc_events_thread_alive(r.s.get()); }));
        EXPECT_EQ(mrc_events_open_count(r.s.get()), 0);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_EQ(thread_count_settled(with_streams - 2), with_streams - 2);
    }
}

// Streams opened and dropped at once, without reading, in a loop: nothing stays behind.
TEST_F(Events, OpenAndDropLoopLeavesNothingBehind) {
    int threads = thread_baseline();
    running r = start(options(), 100);
    ASSERT_TRUE(r.s);
    int fds = open_fd_count();
    for (int i = 0; i < 200; i++) {
        stream_client c(r.port);
        ASSERT_TRUE(c.connection().ok());
    }
    // The last connections may still be with their workers for a moment.
    ASSERT_TRUE(wait_for([&] {
        return mrc_events_open_count(r.s.get()) == 0 && !mrc_events_thread_alive(r.s.get()) && open_fd_count() == fds;
    }));
    ASSERT_EQ(mrc_stop(r.s.get()), 0);
    EXPECT_EQ(thread_count_settled(threads), threads);
}

// Streams opened, read to their opening and closed from several threads at once, so the last
// stream often ends while the next one is handed over: the thread that ends and the one that
// starts never lose a stream between them, and every stream gets its opening bytes.
TEST_F(Events, ChurnOfShortStreamsLosesNone) {
#ifdef MRC_SANITIZED_HEAP
    const int cycles = 2000; // a sanitizer's run is many times slower
#else
    const int cycles = mrct::emulator() ? 2000 : 20000;
#endif
    const int clients = 6;
    running r = start(options(), 0);
    ASSERT_TRUE(r.s);
    const int port = r.port;
    std::atomic<int> next{0}, opened{0}, lost{0}, refused{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < clients; t++)
        ts.emplace_back([&] {
            while (next++ < cycles) {
                conn c = connect_local(port);
                if (!c.ok() || !send_text(c, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
                    lost++;
                    continue;
                }
                std::string got;
                bool closed = false;
                while (got.find("\r\n\r\nretry: 2000\n\n") == std::string::npos && read_more(c, &got, &closed, 10000)) {
                }
                if (got.find("\r\n\r\nretry: 2000\n\n") != std::string::npos)
                    opened++;
                else if (mrct::status_of(got) == 503)
                    refused++;
                else
                    lost++;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(opened.load(), cycles);
    EXPECT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == 0 && !mrc_events_thread_alive(r.s.get()); }));
    ASSERT_EQ(mrc_stop(r.s.get()), 0);
}

TEST_F(Events, StopEndsEveryStreamAndLeavesNoThreadOrDescriptor) {
    int threads = thread_baseline();
    int fds = open_fd_count();
    running r = start(options(), 1000);
    ASSERT_TRUE(r.s);
    std::vector<std::unique_ptr<stream_client>> cs;
    for (int i = 0; i < 5; i++) {
        cs.emplace_back(new stream_client(r.port));
        ASSERT_EQ(cs.back()->next().name, "state");
    }
    ASSERT_EQ(mrc_stop(r.s.get()), 0);
    for (auto &c : cs) EXPECT_TRUE(c->ends_within(2000));
    cs.clear();
    EXPECT_EQ(mrc_events_open_count(r.s.get()), 0);
    EXPECT_FALSE(mrc_events_thread_alive(r.s.get()));
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(thread_count_settled(threads), threads);
    // A stopped server takes announcements and sends nothing; it streams again once started.
    EXPECT_EQ(mrc_notify_changed(r.s.get()), 0);
    ASSERT_EQ(mrc_start(r.s.get()), 0);
    stream_client again(mrc_bound_port(r.s.get()));
    EXPECT_EQ(again.next().name, "state");
}

TEST_F(Events, RevocationAndEvictionCutLiveStreams) {
    options o;
    o.require_auth = 1;
    running r = start(o, 0);
    ASSERT_TRUE(r.s);
    auto bearer = [](const std::string &t) { return "Authorization: Bearer " + t + "\r\n"; };

    // Eviction: the oldest token's stream ends; a newer token's stream goes on.
    ASSERT_EQ(mrc_add_token(r.s.get(), "oldest-token", "a", 0), 0);
    ASSERT_EQ(mrc_add_token(r.s.get(), "read-only-token", "b", 1), 0);
    stream_client old_one(r.port, bearer("oldest-token"));
    stream_client ro(r.port, bearer("read-only-token"));
    ASSERT_EQ(old_one.next().name, "state");
    ASSERT_EQ(ro.next().name, "state"); // read-only tokens may follow the state
    for (int i = 0; i < MRC_TOKEN_SLOTS - 2; i++)
        ASSERT_EQ(mrc_add_token(r.s.get(), ("filler-" + std::to_string(i)).c_str(), "f", 0), 0);
    ASSERT_EQ(mrc_add_token(r.s.get(), "newest-token", "n", 0), 0); // evicts the oldest
    EXPECT_TRUE(old_one.ends_within(5000));
    post(r.port, "/api/v1/volume", "{\"volume\":12}", bearer("newest-token"));
    // (The devices list changed as well: its event may come first.)
    EXPECT_NE(ro.next_of("state").data.find("\"volume\":12"), std::string::npos);

    // Revocation: every stream opened with a stored token ends; the static token is not revoked.
    stream_client newest(r.port, bearer("newest-token"));
    ASSERT_EQ(newest.next().name, "state");
    ASSERT_EQ(mrc_revoke_tokens(r.s.get()), 0);
    EXPECT_TRUE(newest.ends_within(5000));
    EXPECT_TRUE(ro.ends_within(5000));
    stream_client refused(r.port, bearer("newest-token"));
    EXPECT_EQ(mrct::status_of(refused.head()), 401);
}

TEST_F(Events, StreamRequestsFollowTheReadRules) {
    host_player p;
    mrc_backend no_state = mrct::empty_table();
    mrc_backend with_state = p.table();
    struct access {
        const char *name;
        int require_auth;
        const mrc_backend *b;
        const char *extra;
        int status;
        const char *code;
    };
    const access cases[] = {
        {"token required, none given", 1, &with_state, "", 401, "unauthorized"},
        {"backend without a state", 0, &no_state, "", 501, "not_implemented"},
        {"foreign Origin while authentication is off", 0, &with_state, "Origin: http://evil.example\r\n", 403,
         "forbidden_origin"},
        {"loopback Origin while authentication is off", 0, &with_state, "Origin: http://127.0.0.1:9\r\n", 200, ""},
    };
    for (const access &a : cases) {
        SCOPED_TRACE(a.name);
        options o;
        o.require_auth = a.require_auth;
        running r = start(o, 0, a.b);
        ASSERT_TRUE(r.s);
        stream_client c(r.port, a.extra);
        std::string h = c.head();
        EXPECT_EQ(mrct::status_of(h), a.status) << h;
        if (a.status != 200) {
            EXPECT_NE(c.rest().find(std::string("\"code\":\"") + a.code + "\""), std::string::npos);
        }
    }
}

// A stream request sent from `source` (null: 127.0.0.1) and its answer head (and, for a refusal,
// the rest of the answer).
struct opened {
    conn c;
    int status = 0;
    std::string bytes;
};

opened open_stream(int port, const std::string &raw, const char *source = nullptr) {
    opened o;
    o.c = connect_local(port, source);
    if (!o.c.ok() || !send_text(o.c, raw)) return o;
    bool closed = false;
    while (o.bytes.find("\r\n\r\n") == std::string::npos && read_more(o.c, &o.bytes, &closed, 10000)) {
    }
    o.status = mrct::status_of(o.bytes);
    if (o.status != 200)
        while (read_more(o.c, &o.bytes, &closed, 10000)) {
        }
    return o;
}

// A stream's client has nothing to send after its request (a body that belongs to the request
// is fine): the first byte it sends ends the stream.
TEST_F(Events, ClientThatSendsAfterItsRequestIsLetGo) {
    running r = start(options(), 0);
    ASSERT_TRUE(r.s);
    stream_client c(r.port, "Content-Length: 7\r\n\r\nhello"); // and the closing CRLF
    ASSERT_EQ(c.next().name, "state");
    post(r.port, "/api/v1/volume", "{\"volume\":44}");
    EXPECT_NE(c.next().data.find("\"volume\":44"), std::string::npos);
    ASSERT_TRUE(send_text(c.connection(), "x"));
    EXPECT_TRUE(c.ends_within(5000));
    EXPECT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == 0; }));
    // The byte may come with the request itself, before the stream has its socket.
    opened early = open_stream(r.port, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nx");
    bool closed = false;
    std::string rest = early.bytes;
    for (int i = 0; i < 100 && !closed; i++) read_more(early.c, &rest, &closed, 100);
    EXPECT_TRUE(closed) << rest;
    EXPECT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == 0; }));
}

const char k_busy_body[] = "{\"ok\":false,\"code\":\"too_many_streams\",\"error\":\"Too many event streams\"}";

// Event streams and MCP listens count together, eight per token; the ninth is refused with the
// answer of a full table while other tokens still open streams, and a closed stream makes room.
TEST_F(Events, EightStreamsPerToken) {
    options o;
    o.require_auth = 1;
    running r = start(o, 0);
    ASSERT_TRUE(r.s);
    ASSERT_EQ(mrc_add_token(r.s.get(), "first-client-token", "a", 1), 0);
    ASSERT_EQ(mrc_add_token(r.s.get(), "other-client-token", "b", 0), 0);
    auto events = [](const char *token) {
        return std::string("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + token +
               "\r\n\r\n";
    };
    auto listen = [](const char *token) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":{)"
                           R"("resourceSubscriptions":["player://state"]},"_meta":{"io.modelcontextprotocol/)"
                           R"(protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
        return mrct::request("POST", "/mcp", body,
                             std::string("Authorization: Bearer ") + token +
                                 "\r\nContent-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                                 "Mcp-Method: subscriptions/listen\r\n");
    };
    std::vector<opened> mine;
    for (int i = 0; i < MRC_EVENT_STREAMS_PER_CLIENT; i++) {
        mine.push_back(open_stream(r.port, i % 2 ? listen("first-client-token") : events("first-client-token")));
        ASSERT_EQ(mine.back().status, 200) << i << mine.back().bytes;
    }
    for (const std::string &raw : {events("first-client-token"), listen("first-client-token")}) {
        opened refused = open_stream(r.port, raw);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(mrct::body_of(refused.bytes), k_busy_body);
    }
    opened other = open_stream(r.port, events("other-client-token"));
    EXPECT_EQ(other.status, 200);
    mine.front().c.reset();
    ASSERT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == MRC_EVENT_STREAMS_PER_CLIENT; }));
    EXPECT_EQ(open_stream(r.port, events("first-client-token")).status, 200);
}

// Without authentication, peers beyond loopback hold eight streams per address (the test counts
// loopback addresses as such peers); loopback clients share the table, as
// TheThirtyThirdStreamIsRefused shows.
TEST_F(Events, EightStreamsPerPeerWithoutAToken) {
    running r;
    r.s = make_server(options());
    ASSERT_TRUE(r.s);
    mrc_events_count_loopback_peers(r.s.get(), true);
    ASSERT_EQ(mrc_set_config_json(r.s.get(), "{\"events_poll_ms\":0}"), 0);
    ASSERT_EQ(mrc_install_fake_backend(r.s.get()), 0);
    ASSERT_EQ(mrc_start(r.s.get()), 0);
    const int port = mrc_bound_port(r.s.get());
    const std::string raw = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<opened> held;
    for (int i = 0; i < MRC_EVENT_STREAMS_PER_CLIENT; i++) {
        held.push_back(open_stream(port, raw, "127.0.0.2"));
        ASSERT_EQ(held.back().status, 200) << i;
    }
    opened refused = open_stream(port, raw, "127.0.0.2");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(mrct::body_of(refused.bytes), k_busy_body);
    EXPECT_EQ(open_stream(port, raw, "127.0.0.3").status, 200);
}

// A client that never reads is let go once its output has not moved for the connection's time
// allowance; the host's calls never wait for it.
TEST_F(Events, ClientThatNeverReadsIsLetGo) {
    host_player p;
    mrc_backend b = p.table();
    options o;
    o.io_timeout_ms = 2000; // also the request's own allowance: long enough under load
    running r = start(o, 0, &b);
    ASSERT_TRUE(r.s);
    stream_client c(r.port, "", 4096);
    ASSERT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == 1; }));
    // One event larger than every buffer on the way.
    for (int n = 1; n <= 3; n++) {
        p.set(state_n(n, 400000));
        ASSERT_EQ(mrc_notify_changed(r.s.get()), 0);
    }
    EXPECT_TRUE(wait_for([&] { return mrc_events_open_count(r.s.get()) == 0; }));
}

// The quiet time is shortened for the test; the comment comes after it, and not before the
// first event.
TEST_F(Events, KeepAliveCommentAfterTheQuietTime) {
    running r;
    r.s = make_server(options());
    ASSERT_TRUE(r.s);
    mrc_events_set_keepalive_ms(r.s.get(), 200);
    ASSERT_EQ(mrc_set_config_json(r.s.get(), "{\"events_poll_ms\":0}"), 0);
    ASSERT_EQ(mrc_install_fake_backend(r.s.get()), 0);
    ASSERT_EQ(mrc_start(r.s.get()), 0);
    stream_client c(mrc_bound_port(r.s.get()));
    ASSERT_FALSE(c.head().empty());
    ASSERT_EQ(c.block(), "retry: 2000\n\n");
    ASSERT_EQ(c.next().name, "state");
    EXPECT_EQ(c.block(), ": keep-alive\n\n");
    EXPECT_EQ(c.block(), ": keep-alive\n\n");
}

TEST_F(Events, HostCallsFromManyThreadsWhileStreamsRun) {
    followed f(100);
    ASSERT_TRUE(f.ready());
    std::atomic<int> counter{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                int n = ++counter;
                if (n == 16000) f.p.set(state_n(n));
                mrc_notify_changed(f.r.s.get());
            }
        });
    for (auto &t : ts) t.join();
    std::string want = state_n(16000);
    for (event e = f.c->next(); e.data != want; e = f.c->next()) ASSERT_EQ(e.name, "state");
    EXPECT_EQ(mrc_notify_changed(nullptr), MRC_ERR_INVALID);
}

} // namespace
