// The demo player with its own timer thread on the real clock, behind a started server: at the
// end of an item it moves to the next one by itself, and a change acknowledged at once under an
// asynchronous delay reaches an open event stream when it is applied. Bounds are generous; only
// the order of what happens is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "demo_json.h"
#include "demo_player.h"
#include "net_client.h"

namespace {

using mrct::body_of;
using mrct::request;
using mrct::status_of;

struct LiveRig {
    std::unique_ptr<demo::Player> player;
    mrct::server_ptr s;
    int port = 0;

    explicit LiveRig(demo::Faults f = {}) {
        demo::PlayerOptions o;
        o.faults = f;
        player = std::make_unique<demo::Player>(o);
        s = nettest::make_server();
        mrc_backend t = mrc::backend::table_for(*player);
        EXPECT_EQ(mrc_set_backend(s.get(), &t), MRC_OK);
        player->attach(s.get());
        EXPECT_EQ(mrc_start(s.get()), MRC_OK);
        port = mrc_bound_port(s.get());
    }
    ~LiveRig() {
        mrc_stop(s.get());
        player->shutdown();
        s.reset();
    }
    std::string ask(const std::string &method, const std::string &target, const std::string &body = "") {
        std::string r = mrct::dispatch(s.get(), request(method, target, body, body.empty() ? "" : "Content-Type: application/json\r\n"));
        EXPECT_EQ(status_of(r), 200) << method << " " << target << "\n" << r;
        return body_of(r);
    }
    // The duration of what plays now.
    double duration() {
        const std::string st = ask("GET", "/api/v1/state");
        const size_t at = st.find("\"duration_sec\":");
        return at == std::string::npos ? 0.0 : std::stod(st.substr(at + 15));
    }
};

// An event stream of the server, open once its first state has come.
struct Events {
    nettest::conn c;
    std::string text;
    bool closed = false;

    explicit Events(int port) : c(nettest::connect_local(port)) {
        if (c.ok() && nettest::send_text(c, request("GET", "/api/v1/events")))
            read_until([this] { return has("event: state"); }, 50, 100);
    }
    bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
    // Reads for at most rounds * bound_ms until done(); done()'s last answer.
    template <class F>
    bool read_until(F done, int rounds, int bound_ms) {
        for (int i = 0; i < rounds && !closed && !done(); ++i) nettest::read_more(c, &text, &closed, bound_ms);
        return done();
    }
};

TEST(DemoPlayerLive, TheTimerMovesToTheNextItemAtTheEnd) {
    LiveRig r;
    const std::string first = mrct::json_member(r.ask("GET", "/api/v1/state"), "url");
    // Near the end of the first item, then play: within a generous bound the next one plays.
    const double d = r.duration();
    ASSERT_GT(d, 1.0);
    r.ask("POST", "/api/v1/seek", "{\"seconds\":" + demo::seconds_text(d - 0.2) + "}");
    r.ask("POST", "/api/v1/play");
    std::string now;
    for (int i = 0; i < 250; ++i) {
        now = mrct::json_member(r.ask("GET", "/api/v1/state"), "url");
        if (now != first) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(now, first) << "still on the first item after 5 s";
    EXPECT_NE(r.ask("GET", "/api/v1/queue").find("\"current\":1,"), std::string::npos);
}

TEST(DemoPlayerLive, TheEndOfAnItemReachesAnOpenEventStreamWithItsLists) {
    LiveRig r;
    const double d = r.duration();
    ASSERT_GT(d, 1.0);
    r.ask("POST", "/api/v1/seek", "{\"seconds\":" + demo::seconds_text(d - 0.3) + "}");
    Events ev(r.port);
    ASSERT_TRUE(ev.has("event: state")) << ev.text;
    r.ask("POST", "/api/v1/play");
    // Nobody asks: the player's own announcement brings the queue's new current item.
    auto arrived = [&] {
        const size_t q = ev.text.find("event: queue");
        return q != std::string::npos && ev.text.find("\"current\":1,", q) != std::string::npos;
    };
    EXPECT_TRUE(ev.read_until(arrived, 100, 50)) << ev.text;
}

TEST(DemoPlayerLive, AnAsynchronousChangeIsAcknowledgedThenArrivesAsAnEvent) {
    LiveRig r({0, 0, 300});
    Events ev(r.port);
    ASSERT_TRUE(ev.has("event: state")) << ev.text;
    ASSERT_FALSE(ev.has("\"position_sec\":100.0"));

    const std::string ack = r.ask("POST", "/api/v1/seek", "{\"seconds\":100}");
    EXPECT_EQ(ack, "{\"ok\":true}") << "a plain acknowledgement before it applies";
    EXPECT_TRUE(ev.read_until([&] { return ev.has("\"position_sec\":100.0"); }, 100, 50))
        << "no event after the delayed seek: " << ev.text;
}

} // namespace
