// Worker threads that stay parked in their slots: a server that never served has only its
// accept thread, each slot gets one worker on first use and keeps it between connections (so
// a burst leaves at most 16), an idle server's threads all sleep in waits without a timeout,
// and a stop wakes and joins the parked workers, leaving no thread and no descriptor behind.
#include "net_client.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/syscall.h>

#include <set>
#include <vector>

using namespace nettest;

namespace {

const std::string k_health = mrct::request("GET", "/api/v1/health");

std::set<int> task_ids() {
    std::set<int> ids;
    DIR *d = opendir("/proc/self/task");
    if (!d) return ids;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
    closedir(d);
    return ids;
}

// The threads that appeared since `before` (this process starts no other threads meanwhile).
std::set<int> new_tasks(const std::set<int> &before) {
    std::set<int> now = task_ids(), added;
    for (int id : now)
        if (!before.count(id)) added.insert(id);
    return added;
}

// Warm-up, then the baseline: lazily started runtime threads and descriptors exist before it
// is taken. Threads joined just now may still be listed; only threads added later are counted.
std::set<int> baseline() {
    server_ptr s = make_server();
    EXPECT_TRUE(s);
    EXPECT_EQ(mrc_start(s.get()), MRC_OK);
    EXPECT_EQ(mrct::status_of(round_trip(mrc_bound_port(s.get()), k_health).bytes), 200);
    s.reset();
    return task_ids();
}

// The threads added since `before` once the joined ones have left /proc (bounded wait).
size_t remaining_tasks(const std::set<int> &before) {
    size_t n = new_tasks(before).size();
    for (int waited = 0; n > 0 && waited < 2000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = new_tasks(before).size();
    }
    return n;
}

server_ptr started() {
    server_ptr s = make_server();
    EXPECT_TRUE(s);
    if (s) {
        EXPECT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
    }
    return s;
}

// Sequential requests, each read to the server's close: the slot is free again by then.
void sequential_health(int port, int n) {
    for (int i = 0; i < n; i++) {
        reply r = round_trip(port, k_health);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(mrct::status_of(r.bytes), 200);
    }
}

// Occupies all 16 slots at once (proved by the busy answer to one more), then completes them.
void burst_all_slots(int port) {
    std::vector<conn> held;
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        held.push_back(connect_local(port));
        ASSERT_TRUE(held.back().ok());
        ASSERT_TRUE(send_text(held.back(), "GET /api/v1/health HTTP/1.1\r\n"));
    }
    EXPECT_EQ(mrct::status_of(round_trip(port, "").bytes), 503);
    for (conn &c : held) {
        ASSERT_TRUE(send_text(c, "\r\n"));
        reply r = read_reply(c);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(mrct::status_of(r.bytes), 200);
    }
}

// True when the thread is blocked in a wait that has no timeout: poll on descriptors with an
// infinite timeout, or a futex wait (condition variable, join) without a time limit. The
// fields of /proc/self/task/ID/syscall are the call number and its arguments.
bool in_untimed_wait(int tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[512] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return false;
    long nr = -1;
    unsigned long long a[4] = {};
    if (sscanf(line, "%ld %llx %llx %llx %llx", &nr, &a[0], &a[1], &a[2], &a[3]) != 5) return false;
#ifdef SYS_poll
    if (nr == SYS_poll) return static_cast<int>(a[2]) < 0;
#endif
#ifdef SYS_ppoll
    if (nr == SYS_ppoll) return a[2] == 0;
#endif
#ifdef SYS_futex
    if (nr == SYS_futex) return a[3] == 0;
#endif
#ifdef SYS_futex_time64
    if (nr == SYS_futex_time64) return a[3] == 0;
#endif
    return false;
}

// Waits (bounded) until every thread in `ids` sleeps without a timeout; the ones that do not.
std::vector<int> threads_not_sleeping_untimed(const std::set<int> &ids) {
    std::vector<int> awake;
    for (int waited = 0; waited <= 10000; waited += 10) {
        awake.clear();
        for (int id : ids)
            if (!in_untimed_wait(id)) awake.push_back(id);
        if (awake.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return awake;
}

// A started server after one burst over all 16 slots, with the baselines taken before it.
struct burst_server {
    std::set<int> before = baseline();
    int fds_before = mrct::fd_count();
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    burst_server() { burst_all_slots(port); }
};

} // namespace

TEST(NetWorkers, ServerThatNeverServedHasOnlyItsAcceptThread) {
    std::set<int> before = baseline();
    server_ptr s = started();
    EXPECT_EQ(new_tasks(before).size(), 1u);
    s.reset();
    EXPECT_EQ(remaining_tasks(before), 0u);
}

TEST(NetWorkers, SequentialConnectionsReuseOneParkedWorker) {
    std::set<int> before = baseline();
    server_ptr s = started();
    int port = mrc_bound_port(s.get());
    sequential_health(port, 1);
    std::set<int> first = new_tasks(before);
    EXPECT_EQ(first.size(), 2u) << "accept thread and one worker";
    sequential_health(port, 30);
    EXPECT_EQ(new_tasks(before), first) << "the same worker served every connection";
}

TEST(NetWorkers, BurstLeavesAtMostSixteenWorkersThatServeAgain) {
    burst_server b;
    std::set<int> after_burst = new_tasks(b.before);
    EXPECT_EQ(after_burst.size(), 1u + MRC_WORKER_SLOTS);
    burst_all_slots(b.port);
    sequential_health(b.port, 20);
    EXPECT_EQ(new_tasks(b.before), after_burst) << "parked workers are reused, none are added";

    EXPECT_EQ(mrc_stop(b.s.get()), 0);
    EXPECT_EQ(remaining_tasks(b.before), 0u) << "every parked worker joined";
    EXPECT_EQ(mrct::fd_count(), b.fds_before);
    // Restart on the same object: the slots start workers again on first use.
    ASSERT_EQ(mrc_start(b.s.get()), MRC_OK);
    sequential_health(mrc_bound_port(b.s.get()), 3);
    EXPECT_EQ(new_tasks(b.before).size(), 2u);
}

TEST(NetWorkers, IdleThreadsSleepWithoutTimeoutWithAndWithoutParkedWorkers) {
    MRCT_SKIP_UNDER_EMULATOR("The threads' current system calls");
    std::set<int> before = baseline();
    server_ptr s = started();
    std::set<int> idle = new_tasks(before);
    ASSERT_EQ(idle.size(), 1u);
    std::vector<int> awake = threads_not_sleeping_untimed(idle);
    EXPECT_TRUE(awake.empty()) << "the accept thread waits with a timeout";

    burst_all_slots(mrc_bound_port(s.get()));
    std::set<int> parked = new_tasks(before);
    ASSERT_EQ(parked.size(), 1u + MRC_WORKER_SLOTS);
    awake = threads_not_sleeping_untimed(parked);
    EXPECT_TRUE(awake.empty()) << awake.size() << " server threads wait with a timeout";
}

TEST(NetWorkers, StopWithParkedWorkersAndIdleClientsLeavesNothing) {
    burst_server b;
    // Sixteen more connected clients that send nothing, each held by a worker.
    std::vector<conn> idle;
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        idle.push_back(connect_local(b.port));
        ASSERT_TRUE(idle.back().ok());
    }
    EXPECT_EQ(mrct::status_of(round_trip(b.port, "").bytes), 503);
    EXPECT_EQ(mrc_stop(b.s.get()), 0);
    for (conn &c : idle) {
        reply r = read_reply(c, 5000);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, "") << "nothing arrived, so nothing is answered";
    }
    idle.clear();
    EXPECT_EQ(remaining_tasks(b.before), 0u);
    EXPECT_EQ(mrct::fd_count(), b.fds_before);
}
