// A player that takes its time. Of the 16 worker slots, at most max_backend_calls (12 by
// default) wait inside backend calls at once: a player operation that finds them all taken is
// answered 503 backend_busy at once, without calling the host, while health, capabilities and
// the host's own in-process calls go on being served. A stop ends the connections at once and
// returns once the calls already running have returned.
#include "net_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nettest;

// A player whose open waits until the test lets it go; every other call answers at once.
struct slow_player {
    std::mutex m;
    std::condition_variable cv;
    int opens = 0, states = 0;
    bool released = false;

    // Waits (bounded) until `n` opens are inside.
    bool wait_inside(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return opens >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
};

int slow_open(void *ctx, const char *, const char *, char **out_json, size_t *out_len) {
    slow_player *p = static_cast<slow_player *>(ctx);
    std::unique_lock<std::mutex> l(p->m);
    p->opens++;
    p->cv.notify_all();
    p->cv.wait_for(l, std::chrono::seconds(30), [&] { return p->released; });
    return mrct::hand_out("{\"ok\":true,\"playing\":true,\"position_sec\":0,\"duration_sec\":60}", out_json, out_len);
}

int quick_state(void *ctx, char **out_json, size_t *out_len) {
    slow_player *p = static_cast<slow_player *>(ctx);
    {
        std::lock_guard<std::mutex> l(p->m);
        p->states++;
    }
    return mrct::hand_out("{\"ok\":true,\"playing\":false,\"position_sec\":0,\"duration_sec\":60}", out_json, out_len);
}

server_ptr serve(slow_player *p, const char *extra_config = nullptr) {
    server_ptr s = make_server();
    if (!s) return s;
    EXPECT_EQ(mrc_set_config_json(s.get(), "{\"enable_mcp\":true}"), 0);
    if (extra_config) {
        EXPECT_EQ(mrc_set_config_json(s.get(), extra_config), 0);
    }
    mrc_backend b = mrct::empty_table();
    b.ctx = p;
    b.open_media = slow_open;
    b.get_state_json = quick_state;
    EXPECT_EQ(mrc_set_backend(s.get(), &b), 0);
    EXPECT_EQ(mrc_start(s.get()), 0);
    return s;
}

const std::string k_open = mrct::request("POST", "/api/v1/open", "{\"url\":\"http://slow.example/live\"}",
                                         "Content-Type: application/json\r\n");

std::string mcp_state_call() {
    return mrct::request("POST", "/mcp", mrct::tool_call_body("player_get_state"), "Content-Type: application/json\r\n");
}

// Fills `n` slots with opens that wait in the player; the threads end once it is released.
std::vector<std::thread> hold_opens(int port, int n, std::vector<std::string> *answers) {
    answers->assign(n, std::string());
    std::vector<std::thread> t;
    for (int i = 0; i < n; i++) t.emplace_back([port, i, answers] { (*answers)[i] = round_trip(port, k_open, 30000).bytes; });
    return t;
}

TEST(NetSlowPlayer, TwelveWaitingCallsLeaveTheOtherSlotsToRequestsThatNeedNoPlayer) {
    slow_player p;
    server_ptr s = serve(&p);
    ASSERT_TRUE(s);
    const int port = mrc_bound_port(s.get());
    std::vector<std::string> held;
    std::vector<std::thread> clients = hold_opens(port, 12, &held);
    ASSERT_TRUE(p.wait_inside(12));

    // Player operations are refused at once, without a call of the host.
    std::string busy = round_trip(port, k_open).bytes;
    EXPECT_EQ(mrct::status_of(busy), 503);
    EXPECT_EQ(mrct::header_of(busy, "Retry-After"), "1");
    EXPECT_EQ(mrct::body_of(busy),
              "{\"ok\":false,\"code\":\"backend_busy\",\"error\":\"The player is busy; retry shortly\"}");
    busy = round_trip(port, mrct::request("GET", "/api/v1/state")).bytes;
    EXPECT_EQ(mrct::status_of(busy), 503);
    EXPECT_EQ(mrct::json_member(mrct::body_of(busy), "code"), "backend_busy");
    std::string tool = round_trip(port, mcp_state_call()).bytes;
    EXPECT_EQ(mrct::status_of(tool), 200);
    EXPECT_EQ(mrct::body_of(tool), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
                                   "\"The player is busy; retry shortly\"}],\"isError\":true}}");
    {
        std::lock_guard<std::mutex> l(p.m);
        EXPECT_EQ(p.opens, 12);
        EXPECT_EQ(p.states, 0);
    }

    // What needs no player is served meanwhile.
    EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes), 200);
    EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/capabilities")).bytes), 200);
    // The host's own in-process calls are not counted.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state"))), 200);

    p.release();
    for (std::thread &t : clients) t.join();
    for (const std::string &a : held) EXPECT_EQ(mrct::status_of(a), 200) << a;
    // The places are free again.
    EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/state")).bytes), 200);
    EXPECT_EQ(mrct::status_of(round_trip(port, mcp_state_call()).bytes), 200);
}

TEST(NetSlowPlayer, TheCapIsASetting) {
    slow_player p;
    server_ptr s = serve(&p, "{\"max_backend_calls\":2}");
    ASSERT_TRUE(s);
    const int port = mrc_bound_port(s.get());
    std::vector<std::string> held;
    std::vector<std::thread> clients = hold_opens(port, 2, &held);
    ASSERT_TRUE(p.wait_inside(2));
    EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/state")).bytes), 503);
    p.release();
    for (std::thread &t : clients) t.join();
    for (const std::string &a : held) EXPECT_EQ(mrct::status_of(a), 200) << a;
}

TEST(NetSlowPlayer, ValuesOutsideOneToSixteenAreRefused) {
    server_ptr s = make_server();
    ASSERT_TRUE(s);
    for (const char *ok : {"{\"max_backend_calls\":1}", "{\"max_backend_calls\":16}", "{\"max_backend_calls\":12}"})
        EXPECT_EQ(mrc_set_config_json(s.get(), ok), 0) << ok;
    EXPECT_EQ(mrct::settings_of(s.get())->max_backend_calls, 12u);
    for (const char *bad : {"{\"max_backend_calls\":0}", "{\"max_backend_calls\":17}", "{\"max_backend_calls\":-1}",
                            "{\"max_backend_calls\":2.5}", "{\"max_backend_calls\":\"8\"}", "{\"max_backend_calls\":true}"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(mrc_set_config_json(s.get(), bad), MRC_ERR_INVALID);
        EXPECT_STREQ(mrc_last_error(s.get()), "mrc_set_config_json: max_backend_calls must be 1 to 16");
        EXPECT_EQ(mrct::settings_of(s.get())->max_backend_calls, 12u) << "a refused update changes nothing";
    }
}

TEST(NetSlowPlayer, StopEndsConnectionsAtOnceAndReturnsOnceRunningCallsHaveReturned) {
    slow_player p;
    server_ptr s = serve(&p);
    ASSERT_TRUE(s);
    conn c = connect_local(mrc_bound_port(s.get()));
    ASSERT_TRUE(c.ok() && send_text(c, k_open));
    ASSERT_TRUE(p.wait_inside(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(mrc_stop(s.get()), 0);
        stopped = true;
    });
    // The client's connection ends while the player still holds the call.
    reply r = read_reply(c, 10000);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_FALSE(stopped) << "mrc_stop returns only once the running call has returned";
    p.release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(mrc_is_running(s.get()), 0);
}

} // namespace
