// The event stream without sockets: the "events_poll_ms" setting and its refusals, and the
// answer of GET /api/v1/events through in-process dispatch (no connection to keep: the head,
// the retry time and one state event, then the end).
#include "mrc_events.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using mrct::server_ptr;

// Each row runs on a new server, so the 1000 expected after a refusal is the default period,
// untouched. The rows sit on both sides of each bound: 99 and 60001 are refused, 100 and 60000
// pass, and 0 passes as the off value below the range.
TEST(EventsConfig, PollPeriodAcceptsZeroAndTheRangeOnly) {
    struct row {
        const char *json;
        int rc;
        uint32_t stored; // the period afterwards
    };
    // The number must be a JSON integer: 1000.0 is refused although its value lies in range.
    // 18446744073709551615 is the largest unsigned 64-bit value, which a narrowing cast before the
    // range check would alter.
    const row rows[] = {
        {"{\"events_poll_ms\":0}", MRC_OK, 0},
        {"{\"events_poll_ms\":100}", MRC_OK, 100},
        {"{\"events_poll_ms\":60000}", MRC_OK, 60000},
        {"{\"events_poll_ms\":99}", MRC_ERR_INVALID, 1000},
        {"{\"events_poll_ms\":60001}", MRC_ERR_INVALID, 1000},
        {"{\"events_poll_ms\":-1}", MRC_ERR_INVALID, 1000},
        {"{\"events_poll_ms\":1000.0}", MRC_ERR_INVALID, 1000},
        {"{\"events_poll_ms\":\"1000\"}", MRC_ERR_INVALID, 1000},
        {"{\"events_poll_ms\":null}", MRC_ERR_INVALID, 1000},
        {"{\"events_poll_ms\":18446744073709551615}", MRC_ERR_INVALID, 1000},
        // Refused as a whole: the port does not change either.
        {"{\"port\":8080,\"events_poll_ms\":5}", MRC_ERR_INVALID, 1000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.json);
        server_ptr s(mrc_create());
        ASSERT_TRUE(s);
        EXPECT_EQ(mrc_set_config_json(s.get(), r.json), r.rc);
        EXPECT_EQ(mrc_settings_hold(s.get())->events_poll_ms, r.stored);
        if (r.rc != MRC_OK) {
            // Wrong type, sign and range all give this one message.
            EXPECT_STREQ(mrc_last_error(s.get()), "mrc_set_config_json: events_poll_ms must be 0 (off) or 100 to 60000");
            // In the last row port 8080 comes before the bad period, so a setter that stored
            // members as it read them would leave 8080 here.
            EXPECT_EQ(mrc_settings_hold(s.get())->port, 0);
        }
    }
}

TEST(EventsConfig, PollPeriodKeptByTheRecordAndRefusedWhileRunning) {
    server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"events_poll_ms\":250}"), MRC_OK);
    mrc_config c;
    mrc_config_init(&c);
    // The record is filled with defaults and carries no period set by the test, so 250 must
    // survive from the JSON call.
    ASSERT_EQ(mrc_set_config(s.get(), &c), MRC_OK);
    EXPECT_EQ(mrc_settings_hold(s.get())->events_poll_ms, 250u);
    ASSERT_EQ(mrc_start(s.get()), MRC_OK);
    // 500 is within the range, so only the running state can cause this refusal.
    EXPECT_EQ(mrc_set_config_json(s.get(), "{\"events_poll_ms\":500}"), MRC_ERR_STATE);
    EXPECT_EQ(mrc_settings_hold(s.get())->events_poll_ms, 250u);
}

TEST(EventsDispatch, AnswerIsTheHeadRetryAndOneStateEvent) {
    server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), MRC_OK);
    // The state is read first because the event must carry the same text; nothing changes the
    // player between the two dispatches.
    std::string state = mrct::body_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state")));
    std::string r = mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/events"));
    EXPECT_EQ(mrct::status_of(r), 200);
    EXPECT_EQ(mrct::header_of(r, "Content-Type"), "text/event-stream");
    EXPECT_EQ(mrct::header_of(r, "Cache-Control"), "no-store");
    EXPECT_EQ(mrct::header_of(r, "Content-Length"), "");
    // A blank line ends each block of an event stream, and retry counts milliseconds.
    EXPECT_EQ(mrct::body_of(r), "retry: 2000\n\nevent: state\ndata: " + state + "\n\n");
    EXPECT_EQ(mrc_events_open_count(s.get()), 0);
}

// With no server to hold the message, the error text is read back through a null handle too.
TEST(EventsNotify, NullServerIsRefusedAndAStoppedOneTakesTheCall) {
    EXPECT_EQ(mrc_notify_changed(nullptr), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_notify_changed: NULL server");
    server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    EXPECT_EQ(mrc_notify_changed(s.get()), MRC_OK);
    EXPECT_FALSE(mrc_events_thread_alive(s.get()));
}

} // namespace
