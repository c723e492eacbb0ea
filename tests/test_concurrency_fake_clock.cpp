// The simulated clock switched on and off by the host while request threads read and change the
// simulated player: no data race (ThreadSanitizer runs this), no position going backwards while
// only time moves it, and every answer a state document.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using mrct::body_of;
using mrct::dispatch;
using mrct::request;
using mrct::status_of;

std::atomic<int64_t> g_now{1000000};
int64_t read_clock(void *) { return g_now.fetch_add(7, std::memory_order_relaxed); }

double position_of(const std::string &json) {
    mrc_doc_ptr doc(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "position_sec") : nullptr;
    return yyjson_is_num(v) ? yyjson_get_num(v) : -1.0;
}

TEST(FakeClockThreads, SwitchedWhileRequestsRun) {
    mrct::server_ptr s(mrc_create());
    mrc_set_clock(s.get(), read_clock, nullptr);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    ASSERT_EQ(status_of(dispatch(s.get(), request("POST", "/api/v1/play"))), 200);

    constexpr int kReaders = 4, kRounds = 300;
    std::atomic<int> bad{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; t++) {
        readers.emplace_back([&] {
            double last = 0;
            for (int i = 0; i < kRounds; i++) {
                std::string st = body_of(dispatch(s.get(), request("GET", "/api/v1/state")));
                double pos = position_of(st);
                if (pos < 0) bad++;
                if (pos < last) backwards++;
                last = pos;
            }
        });
    }
    for (int i = 0; i < kRounds; i++)
        ASSERT_EQ(mrc_set_config_json(s.get(), i % 2 ? "{\"simulated_clock\":false}" : "{\"simulated_clock\":true}"), 0);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
}

} // namespace
