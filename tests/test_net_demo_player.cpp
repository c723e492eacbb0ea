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
};

TEST(DemoPlayerLive, TheTimerMovesToTheNextItemAtTheEnd) {
    LiveRig r;
    const std::string first = mrct::json_member(r.ask("GET", "/api/v1/state"), "url");
    // Near the end of the first item, then play: within a generous bound the next one plays.
    const std::string st = r.ask("GET", "/api/v1/state");
    const size_t at = st.find("\"duration_sec\":");
    ASSERT_NE(at, std::string::npos);
    const double d = std::stod(st.substr(at + 15));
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
    const std::string st = r.ask("GET", "/api/v1/state");
    const size_t at = st.find("\"duration_sec\":");
    ASSERT_NE(at, std::string::npos);
    r.ask("POST", "/api/v1/seek", "{\"seconds\":" + demo::seconds_text(std::stod(st.substr(at + 15)) - 0.3) + "}");
    nettest::conn c = nettest::connect_local(r.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(nettest::send_text(c, request("GET", "/api/v1/events")));
    std::string stream;
    bool closed = false;
    for (int i = 0; i < 50 && stream.find("event: state") == std::string::npos; ++i)
        nettest::read_more(c, &stream, &closed, 100);
    ASSERT_NE(stream.find("event: state"), std::string::npos) << stream;
    r.ask("POST", "/api/v1/play");
    // Nobody asks: the player's own announcement brings the queue's new current item.
    auto arrived = [&] {
        const size_t q = stream.find("event: queue");
        return q != std::string::npos && stream.find("\"current\":1,", q) != std::string::npos;
    };
    for (int i = 0; i < 100 && !closed && !arrived(); ++i) nettest::read_more(c, &stream, &closed, 50);
    EXPECT_TRUE(arrived()) << stream;
}

TEST(DemoPlayerLive, AnAsynchronousChangeIsAcknowledgedThenArrivesAsAnEvent) {
    LiveRig r({0, 0, 300});
    nettest::conn c = nettest::connect_local(r.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(nettest::send_text(c, request("GET", "/api/v1/events")));
    std::string stream;
    bool closed = false;
    for (int i = 0; i < 50 && stream.find("event: state") == std::string::npos; ++i)
        nettest::read_more(c, &stream, &closed, 100);
    ASSERT_NE(stream.find("event: state"), std::string::npos) << stream;
    ASSERT_EQ(stream.find("\"position_sec\":100.0"), std::string::npos);

    const std::string ack = r.ask("POST", "/api/v1/seek", "{\"seconds\":100}");
    EXPECT_EQ(ack.find("\"position_sec\":100.0"), std::string::npos) << "acknowledged before it applies: " << ack;
    for (int i = 0; i < 100 && stream.find("\"position_sec\":100.0") == std::string::npos; ++i)
        nettest::read_more(c, &stream, &closed, 50);
    EXPECT_NE(stream.find("\"position_sec\":100.0"), std::string::npos) << "no event after the delayed seek: " << stream;
}

} // namespace
