// Start/stop cycles with traffic in between leave no descriptor and no thread behind: counted
// from /proc/self around many cycles on one object and on fresh objects.
#include "net_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <vector>

using namespace nettest;

namespace {

// A leak of one descriptor or thread per cycle shows up as a difference of 50. The labels printed
// by the tests spell out 50 and 100 as text, so change them together with this value.
constexpr int k_cycles = 50;

// One round of traffic: an answered request, a parser refusal, and connections still open
// (silent and mid-request) when the server stops.
void traffic(int port, std::vector<conn> *left_open) {
    EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes), 200);
    EXPECT_EQ(mrct::status_of(round_trip(port, "GET /../ HTTP/1.1\r\n\r\n").bytes), 400);
    left_open->push_back(connect_local(port));
    left_open->push_back(connect_local(port));
    // back() is the second connection, which sends one of its 50 announced body bytes, so its
    // request stays incomplete; the first sends nothing.
    EXPECT_TRUE(send_text(left_open->back(), "POST /api/v1/pair/verify HTTP/1.1\r\nContent-Length: 50\r\n\r\n{"));
}

// Demands equality, so a drop below the baseline fails too. Callers must have closed their own
// client sockets by now, since these count in the same process.
void check_no_growth(const char *what, int fds_before, int threads_before) {
    int fds_after = open_fd_count();
    // A joined thread can stay listed in /proc for a moment, so this count is given the baseline
    // to settle towards.
    int threads_after = thread_count_settled(threads_before);
    printf("%s: descriptors %d -> %d, threads %d -> %d\n", what, fds_before, fds_after, threads_before,
           threads_after);
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(threads_after, threads_before);
}

} // namespace

TEST(NetResources, CyclesOnOneObjectLeaveNothingBehind) {
    warm_up();
    server_ptr s = make_server();
    ASSERT_TRUE(s);
    // Taken with the object created but not started: it is still alive at the final count, so what
    // it holds while stopped cancels out.
    int fds_before = open_fd_count();
    int threads_before = thread_baseline();
    for (int i = 0; i < k_cycles; i++) {
        ASSERT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
        // Scoped to the cycle so that both client sockets close at its end; kept longer, they
        // would add 100 descriptors over the run.
        std::vector<conn> open_conns;
        traffic(mrc_bound_port(s.get()), &open_conns);
        ASSERT_EQ(mrc_stop(s.get()), 0);
        for (conn &c : open_conns) {
            EXPECT_TRUE(read_reply(c, 5000).closed);
        }
    }
    check_no_growth("50 start/stop cycles on one object", fds_before, threads_before);
}

TEST(NetResources, FreshObjectsDestroyedWhileRunningLeaveNothingBehind) {
    warm_up();
    int fds_before = open_fd_count();
    int threads_before = thread_baseline();
    for (int i = 0; i < k_cycles; i++) {
        server_ptr s = make_server();
        ASSERT_TRUE(s);
        ASSERT_EQ(mrc_start(s.get()), MRC_OK) << mrc_last_error(s.get());
        std::vector<conn> open_conns;
        traffic(mrc_bound_port(s.get()), &open_conns);
        s.reset(); // destroy stops first
        for (conn &c : open_conns) {
            EXPECT_TRUE(read_reply(c, 5000).closed);
        }
    }
    check_no_growth("50 objects destroyed while running", fds_before, threads_before);
}

TEST(NetResources, FailedStartsCloseWhatTheyOpened) {
    server_ptr holder = make_server();
    ASSERT_TRUE(holder);
    ASSERT_EQ(mrc_start(holder.get()), MRC_OK);
    // The holder still listens on this port, so binding it again fails; it must outlive the loop,
    // and its own descriptors and threads are part of the baseline.
    options taken;
    taken.port = mrc_bound_port(holder.get());
    options bad_host;
    bad_host.host = "::1";
    int fds_before = open_fd_count();
    int threads_before = thread_baseline();
    for (int i = 0; i < k_cycles; i++) {
        // Two failing configurations in each of 50 rounds give the 100 starts. Each server is
        // destroyed before the next is made, so the final count covers start and destruction
        // together.
        for (const options &o : {taken, bad_host}) {
            server_ptr s = make_server(o);
            ASSERT_TRUE(s);
            EXPECT_EQ(mrc_start(s.get()), MRC_ERR_BIND);
        }
    }
    check_no_growth("100 failed starts", fds_before, threads_before);
}

TEST(NetResources, EveryServerDescriptorIsCloseOnExec) {
    auto list_fds = [] {
        std::vector<int> v;
        DIR *d = opendir("/proc/self/fd");
        if (!d) return v;
        // The listing's own descriptor appears in the directory but is closed on return, so it is
        // left out.
        int self = dirfd(d);
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && atoi(e->d_name) != self) v.push_back(atoi(e->d_name));
        closedir(d);
        return v;
    };
    std::vector<int> before = list_fds();
    server_ptr s = make_server();
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_start(s.get()), MRC_OK);
    int port = mrc_bound_port(s.get());
    std::vector<conn> held;
    held.push_back(connect_local(port));
    held.push_back(connect_local(port));
    ASSERT_TRUE(send_text(held.back(), "GET / HTTP/1.1\r\n"));
    // Connections are accepted in order: once this one is answered, the two above are open.
    EXPECT_EQ(mrct::status_of(round_trip(port, mrct::request("GET", "/api/v1/health")).bytes), 200);
    int checked = 0;
    // Client and server share this process, so the test's own client sockets are held to the same
    // flag.
    for (int fd : list_fds()) {
        bool existed = false;
        for (int b : before) existed = existed || b == fd;
        if (existed) continue;
        checked++;
        int fl = fcntl(fd, F_GETFD);
        EXPECT_TRUE(fl >= 0 && (fl & FD_CLOEXEC)) << "descriptor " << fd;
    }
    EXPECT_GE(checked, 7) << "listener, two pipe ends, two accepted and two client sockets";
}

TEST(NetResources, ConnectionQueuedWhileOutOfDescriptorsIsServedLater) {
    warm_up();
    server_ptr s = make_server();
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_start(s.get()), MRC_OK);
    int port = mrc_bound_port(s.get());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit bounds descriptor numbers, not their count: with 10 open it becomes 74, allowing
    // numbers 0 to 73. Only the soft limit drops, so it can be raised again without privileges.
    low.rlim_cur = static_cast<rlim_t>(open_fd_count() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 1000; i++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    close(fillers.back()); // room for exactly the client socket; the server cannot accept
    fillers.pop_back();
    conn c = connect_local(port);
    // The kernel completes the connection in the listen queue, so connecting and sending succeed
    // before the server accepts.
    bool sent = c.ok() && send_text(c, mrct::request("GET", "/api/v1/health"));

    // This clock sums the CPU time of all threads, so an accept loop that spins instead of waiting
    // would show here; the figure is printed, not checked.
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    bool early = c.ok() && readable_within(c, 500);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    // Descriptors and limit are restored before the assertions below, because a fatal one returns
    // at once and would leave later tests in this process starved.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    printf("process CPU time while accept was starved for 500 ms: %.1f ms\n",
           (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6);

    ASSERT_TRUE(sent);
    EXPECT_FALSE(early) << "nothing can be answered without a descriptor";
    EXPECT_EQ(mrct::status_of(read_reply(c).bytes), 200) << "served once descriptors are free";
    EXPECT_EQ(mrc_stop(s.get()), 0);
}
