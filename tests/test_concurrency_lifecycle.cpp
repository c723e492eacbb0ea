// Host threads starting and stopping one server at the same time: every start either binds or
// is refused as already running, no thread is joined twice, and nothing is left behind.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(ConcurrentLifecycle, RacingStartsAndStopsLeaveNothingBehind) {
    mrct::server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    const int fds = mrct::fd_count(), threads = mrct::thread_baseline();
    std::atomic<int> started{0}, refused{0}, other{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 40; i++) {
                int rc = mrc_start(s.get());
                (rc == 0 ? started : rc == MRC_ERR_STATE ? refused : other)++;
                if (i % 3 == 0) mrc_is_running(s.get());
                EXPECT_EQ(mrc_stop(s.get()), 0);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(started + refused, 160);
    EXPECT_EQ(mrc_is_running(s.get()), 0);
    EXPECT_EQ(mrc_bound_port(s.get()), 0);
    EXPECT_EQ(mrct::fd_count(), fds);
    EXPECT_EQ(mrct::thread_count_settled(threads), threads);
}
