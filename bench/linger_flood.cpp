// linger_flood: a flood of busy connections against the lingering close. Sixteen clients hold
// every worker slot (a complete head whose body is late); then 1000 connections each send a
// 64 KiB request and never close nor read, so every one gets the busy answer and lingers (up to
// the cap) or is closed at once. A second after the flood, the slot holders send their bodies,
// so the slots free up.
// A prober asks GET /api/v1/health every 20 ms (plus its own time) from start to end: each answer must be 200 or the
// busy 503, never a reset. The clients run in child processes, so the descriptors and memory read
// from /proc/self are the server's own.
// Prints: lingering connections at most (against the cap), descriptors and VmRSS at the
// baseline, at their peak and after the linger budget, and the prober's answers. Then the same
// flood once more, its slots kept held, and the time mrc_stop takes to end it all: every slot in
// service and connections lingering at the cap.
// Usage: linger_flood [--connections N]. Loopback only.
#include "loopback.h"
#include "mrc_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr size_t k_request_bytes = 65536;
// What mrc_stop may take with every connection in service (they end within about 100 ms).
constexpr double k_stop_bound_ms = 150;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int connect_to(int port, bool nonblocking) {
    int fd = connect_from("127.0.0.1", port);
    if (fd >= 0 && nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Flood child: holds the slots, reports on `ready` and waits for a byte on `go`, floods, lets
// the holders finish a second later (unless `keep_slots`) and reports that on `ready`; keeps
// every socket open until the parent ends it.
[[noreturn]] void flood(int port, int connections, int ready, int go, bool keep_slots) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const std::string hold = "POST /api/v1/pair/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n";
    std::vector<int> holders;
    for (int i = 0; i < MRC_WORKER_SLOTS; i++) {
        int fd = connect_to(port, false);
        if (fd >= 0 && send_text(fd, hold)) holders.push_back(fd);
    }
    sleep_ms(200);
    char one = 1;
    if (write(ready, &one, 1) != 1 || read(go, &one, 1) != 1) _exit(1);
    const std::string request = "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(k_request_bytes) + "\r\n\r\n" + std::string(k_request_bytes, 'x');
    struct pending {
        int fd;
        size_t sent;
    };
    std::vector<pending> open;
    int refused = 0, cut = 0, whole = 0;
    // Pushes what goes without waiting; true when this connection is done (sent or cut off).
    auto push = [&](pending &p) {
        while (p.sent < request.size()) {
            ssize_t n = send(p.fd, request.data() + p.sent, request.size() - p.sent, MSG_NOSIGNAL);
            if (n > 0) {
                p.sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            cut++;
            p.sent = request.size() + 1; // the server closed it: stop writing (the socket stays open)
            return true;
        }
        return true;
    };
    for (int i = 0; i < connections; i++) {
        int fd = connect_to(port, true);
        if (fd < 0) {
            refused++;
            continue;
        }
        open.push_back({fd, 0});
        push(open.back());
    }
    // Every request written in full (or cut off by the server), within a bound.
    for (int64_t end = now_ms() + 3000; now_ms() < end;) {
        std::vector<pollfd> w;
        std::vector<pending *> who;
        for (pending &p : open)
            if (p.sent < request.size()) {
                w.push_back(pollfd{p.fd, POLLOUT, 0});
                who.push_back(&p);
            }
        if (w.empty()) break;
        if (poll(w.data(), w.size(), 100) <= 0) continue;
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].revents) push(*who[i]);
    }
    for (pending &p : open)
        if (p.sent == request.size()) whole++;
    fprintf(stderr, "flood: %zu connected, %d refused at connect, %d sent all 64 KiB, %d cut off by the server\n",
            open.size(), refused, whole, cut);
    // A second later the slot holders send their bodies: the slots free up.
    if (!keep_slots) {
        sleep_ms(1000);
        for (int h : holders) send_text(h, "{\"code\":\"1\"}");
    }
    if (write(ready, &one, 1) != 1) _exit(1);
    for (;;) pause();
}

// Prober child: one health request every 20 ms until a byte (or the end) arrives on `stop`;
// prints its counts.
[[noreturn]] void probe(int port, int stop) {
    const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int ok = 0, busy = 0, reset = 0, other = 0;
    for (;;) {
        pollfd s{stop, POLLIN, 0};
        if (poll(&s, 1, 20) != 0) break;
        int fd = connect_to(port, false);
        if (fd < 0) {
            reset++;
            continue;
        }
        std::string got;
        bool failed = !send_text(fd, req);
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (!failed && poll(&p, 1, 5000) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0) failed = true;
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        if (failed) reset++;
        else if (got.compare(0, 13, "HTTP/1.1 200 ") == 0) ok++;
        else if (got.compare(0, 13, "HTTP/1.1 503 ") == 0 && got.find("server_busy") != std::string::npos) busy++;
        else other++;
    }
    printf("health probes: %d answered 200, %d answered 503 server_busy, %d reset or failed, %d other\n", ok, busy, reset,
           other);
    fflush(stdout);
    _exit(reset || other ? 1 : 0);
}

int lingering(mrc_server *s) {
    mrc::internal::mrc_lock g(&s->net.net_mu);
    return s->net.lingering;
}

} // namespace

int main(int argc, char **argv) {
    int connections = 1000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--connections") == 0) connections = atoi(argv[i + 1]);
    signal(SIGPIPE, SIG_IGN);

    mrc_server *s = start_simulated_server(10000);
    if (!s) {
        fprintf(stderr, "linger_flood: no server\n");
        return 2;
    }
    int port = mrc_bound_port(s);
    // Warm up every slot's worker with a request of the flood's size, so the baseline holds the
    // workers and the memory their largest reads leave with the allocator.
    {
        const std::string warm = "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(k_request_bytes) + "\r\n\r\n" + std::string(k_request_bytes, 'x');
        std::vector<int> fds;
        for (int i = 0; i < MRC_WORKER_SLOTS; i++) fds.push_back(connect_to(port, false));
        for (int fd : fds) send_text(fd, warm.substr(0, warm.size() - 1));
        for (int fd : fds) send_text(fd, "x");
        for (int fd : fds) {
            char b[4096];
            while (recv(fd, b, sizeof b, 0) > 0) {
            }
            close(fd);
        }
        sleep_ms(100);
    }
    const int fds_idle = fd_count();
    const long rss_idle = status_kb("VmRSS");

    int ready[2], go[2], stop[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(stop) != 0) return 2;
    pid_t flooder = fork();
    if (flooder == 0) flood(port, connections, ready[1], go[0], false);
    char one = 1;
    if (read(ready[0], &one, 1) != 1) return 2;
    const int fds_base = fd_count() - 6; // sixteen held slots (the pipes left out)
    const long rss_base = status_kb("VmRSS");
    pid_t prober = fork();
    if (prober == 0) probe(port, stop[0]);
    if (write(go[1], &one, 1) != 1) return 2;

    // Samples until the flood is over and its slots are free, then through the linger budget.
    int most_lingering = 0, most_fds = 0;
    long most_rss = 0;
    const int64_t t0 = now_ms();
    int64_t released = -1;
    while (now_ms() - t0 < 60000 && (released < 0 || now_ms() - released < 2500)) {
        int l = lingering(s), f = fd_count() - 6;
        long r = status_kb("VmRSS");
        if (l > most_lingering) most_lingering = l;
        if (f > most_fds) most_fds = f;
        if (r > most_rss) most_rss = r;
        pollfd p{ready[0], POLLIN, 0};
        if (released < 0 && poll(&p, 1, 5) > 0 && read(ready[0], &one, 1) == 1) released = now_ms();
        if (released >= 0) sleep_ms(5);
    }
    const int fds_after = fd_count() - 6;
    const long rss_after = status_kb("VmRSS");
    const int lingering_after = lingering(s);
    int status = 0;
    if (write(stop[1], &one, 1) != 1) return 2;
    waitpid(prober, &status, 0);
    kill(flooder, SIGTERM);
    waitpid(flooder, nullptr, 0);

    printf("connections %d x %zu bytes, never closed\n", connections, k_request_bytes);
    printf("lingering at most: %d (cap %d); after the budget: %d\n", most_lingering, MRC_LINGER_MAX, lingering_after);
    printf("flood and slot release took %.1f s\n", released < 0 ? -1.0 : static_cast<double>(released - t0) / 1000);
    printf("descriptors: idle %d, with the slots held %d, peak %d, 2.5 s after the slots were freed %d\n", fds_idle,
           fds_base, most_fds, fds_after);
    printf("VmRSS kB: idle %ld, with the slots held %ld, peak %ld, 2.5 s after the slots were freed %ld\n", rss_idle,
           rss_base, most_rss, rss_after);
    fflush(stdout);

    // The stop under the same flood: every slot held, connections lingering.
    pid_t again = fork();
    if (again == 0) flood(port, connections, ready[1], go[0], true);
    if (read(ready[0], &one, 1) != 1 || write(go[1], &one, 1) != 1 || read(ready[0], &one, 1) != 1) return 2;
    const int lingering_at_stop = lingering(s);
    const int64_t stop0 = now_ns();
    mrc_stop(s);
    const double stop_ms = static_cast<double>(now_ns() - stop0) / 1e6;
    const int lingering_stopped = lingering(s);
    kill(again, SIGTERM);
    waitpid(again, nullptr, 0);
    printf("mrc_stop with %d slots held and %d lingering: %.2f ms (bound %.0f ms); lingering after it: %d\n",
           MRC_WORKER_SLOTS, lingering_at_stop, stop_ms, k_stop_bound_ms, lingering_stopped);
    mrc_destroy(s);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && most_lingering <= MRC_LINGER_MAX &&
              lingering_after == 0 && fds_after <= fds_idle && stop_ms <= k_stop_bound_ms && lingering_stopped == 0;
    return ok ? 0 : 1;
}
