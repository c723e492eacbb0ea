// The simulated player's clock ("simulated_clock"): off by default, so the position moves only
// through open, seek and chapters; on, it advances with the server's clock while playing, at the
// playback rate, and stops at the duration. Time is a settable host clock, never waited for.
#include "support.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

using mrct::body_of;
using mrct::dispatch;
using mrct::json_member;
using mrct::request;
using mrct::server_ptr;

// A number member of a JSON object text (-1 when absent).
double number_in(const std::string &json, const char *key) {
    mrc_doc_ptr doc(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), key) : nullptr;
    return yyjson_is_num(v) ? yyjson_get_num(v) : -1.0;
}

struct player {
    server_ptr s{mrc_create()};
    mrct::clock clock;

    explicit player(const char *config) {
        clock.install(s.get());
        EXPECT_EQ(mrc_set_config_json(s.get(), config), 0);
        EXPECT_EQ(mrc_install_fake_backend(s.get()), 0);
    }
    std::string post(const char *path, const std::string &body = "") {
        return body_of(dispatch(s.get(), request("POST", path, body, body.empty() ? "" : "Content-Type: application/json\r\n")));
    }
    std::string state() { return body_of(dispatch(s.get(), request("GET", "/api/v1/state"))); }
    void pass(int64_t ms) { clock.now += ms; }
};

struct step {
    const char *name;
    const char *path; // POST this first (null: nothing)
    const char *body;
    int64_t pass_ms;  // then let this much time pass
    double position;  // and expect this position
    bool playing;
};

void run_steps(player &p, const step *steps, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const step &st = steps[i];
        SCOPED_TRACE(st.name);
        if (st.path) p.post(st.path, st.body);
        p.pass(st.pass_ms);
        std::string doc = p.state();
        EXPECT_DOUBLE_EQ(number_in(doc, "position_sec"), st.position) << doc;
        EXPECT_EQ(json_member(doc, "playing"), st.playing ? "true" : "false") << doc;
    }
}

TEST(FakeClock, OffByDefault) {
    player p("{}");
    const step steps[] = {
        {"paused", nullptr, "", 10000, 42.5, false},
        {"playing", "/api/v1/play", "", 10000, 42.5, true},
    };
    run_steps(p, steps, std::size(steps));
}

TEST(FakeClock, AdvancesWhilePlayingAtTheRate) {
    player p("{\"simulated_clock\":true}");
    const step steps[] = {
        {"paused: no movement", nullptr, "", 5000, 42.5, false},
        {"playing", "/api/v1/play", "", 10000, 52.5, true},
        {"twice as fast", "/api/v1/rate", "{\"rate\":2.0}", 5000, 62.5, true},
        {"paused again", "/api/v1/pause", "", 60000, 62.5, false},
        {"a seek while paused", "/api/v1/seek", "{\"seconds\":100}", 1000, 100.0, false},
        {"quarter speed", "/api/v1/rate", "{\"rate\":0.25}", 0, 100.0, false},
        {"resumed", "/api/v1/play", "", 4000, 101.0, true},
        {"normal speed", "/api/v1/rate", "{\"rate\":1.0}", 0, 101.0, true},
        {"a chapter jump keeps playing", "/api/v1/chapter", "{\"index\":1}", 2000, 1802.0, true},
        {"stops at the duration", "/api/v1/seek", "{\"seconds\":7199}", 100000, 7200.0, false},
        {"and stays there", nullptr, "", 100000, 7200.0, false},
    };
    run_steps(p, steps, std::size(steps));
}

// The key works whether it comes before or after the simulated player is installed, and
// switching it off freezes the position where it was.
TEST(FakeClock, SwitchedAfterInstallAndOffAgain) {
    player p("{}");
    p.post("/api/v1/play");
    p.pass(3000);
    EXPECT_DOUBLE_EQ(number_in(p.state(), "position_sec"), 42.5);
    ASSERT_EQ(mrc_set_config_json(p.s.get(), "{\"simulated_clock\":1}"), 0);
    p.pass(2000);
    EXPECT_DOUBLE_EQ(number_in(p.state(), "position_sec"), 44.5);
    p.pass(1000);
    ASSERT_EQ(mrc_set_config_json(p.s.get(), "{\"simulated_clock\":false}"), 0);
    p.pass(9000);
    EXPECT_DOUBLE_EQ(number_in(p.state(), "position_sec"), 45.5);
}

// Opening new media starts its own timeline from 0 (or start_sec), and the home screen shows the
// moving position too.
TEST(FakeClock, OpenStartsAFreshTimeline) {
    player p("{\"simulated_clock\":true}");
    p.post("/api/v1/open", "{\"url\":\"file:///x/movie.mkv\",\"options\":{\"start_sec\":10}}");
    p.pass(2500);
    EXPECT_DOUBLE_EQ(number_in(p.state(), "position_sec"), 12.5);
    std::string home = body_of(dispatch(p.s.get(), request("GET", "/api/v1/home")));
    EXPECT_NE(home.find("\"position_sec\":12.5"), std::string::npos) << home;
}

} // namespace
