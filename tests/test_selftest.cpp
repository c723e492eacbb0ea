// The self-test passes repeatedly and leaves the process as it found it: no thread, no open
// descriptor and no process-wide error record of its own.
#include "mrc.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

namespace {

int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

TEST(Selftest, PassesTwiceAndLeavesNoThreadOrDescriptor) {
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");
    ASSERT_GT(threads, 0);
    ASSERT_GT(fds, 0);

    EXPECT_EQ(mrc_selftest(), 0);
    EXPECT_EQ(mrc_selftest(), 0);

    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

TEST(Selftest, KeepsTheProcessWideLastError) {
    ASSERT_EQ(mrc_start(nullptr), MRC_ERR_INVALID);
    const std::string before = mrc_last_error(nullptr);
    ASSERT_EQ(mrc_selftest(), 0);
    EXPECT_EQ(mrc_last_error(nullptr), before);
    EXPECT_EQ(mrc_last_error_code(nullptr), MRC_ERR_INVALID);
}

} // namespace
