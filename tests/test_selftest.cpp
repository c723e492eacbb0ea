// The self-test passes repeatedly and leaves the process as it found it: no thread, no open
// descriptor and no process-wide error record of its own.
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Selftest, PassesTwiceAndLeavesNoThreadOrDescriptor) {
    const int threads = mrct::thread_baseline();
    const int fds = mrct::fd_count();
    ASSERT_GT(threads, 0);
    ASSERT_GT(fds, 0);

    EXPECT_EQ(mrc_selftest(), 0);
    EXPECT_EQ(mrc_selftest(), 0);

    // A thread joined just now may stay listed in /proc for a moment.
    EXPECT_EQ(mrct::thread_count_settled(threads), threads);
    EXPECT_EQ(mrct::fd_count(), fds);
}

TEST(Selftest, KeepsTheProcessWideLastError) {
    ASSERT_EQ(mrc_start(nullptr), MRC_ERR_INVALID);
    const std::string before = mrc_last_error(nullptr);
    ASSERT_EQ(mrc_selftest(), 0);
    EXPECT_EQ(mrc_last_error(nullptr), before);
    EXPECT_EQ(mrc_last_error_code(nullptr), MRC_ERR_INVALID);
}

} // namespace
