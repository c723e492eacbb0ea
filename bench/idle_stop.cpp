// idle_stop: the figures of a server at rest and at its stop, read from /proc of this process.
//   idle:   wake-ups per second (voluntary context switches of every thread but main) and CPU
//           share of a started server with the simulated player and no clients, over 10 s,
//           first before it ever served, then again with 16 parked workers after a burst over
//           all 16 slots; resident memory after mrc_start beyond the baseline taken before
//           mrc_create, and after the burst beyond that.
//   memory: peak resident growth per connection for 16 concurrent large requests (an endless
//           chunked upload stopped at the reader's hard cap, max_body + 80 KiB; a body of exactly
//           max_body), against that cap plus one 4096-byte read, and plus the parsed body copy.
//   stop:   time of mrc_stop with 16 parked workers (after a burst) and 16 connected idle
//           clients, over several rounds.
// Usage: idle_stop [--seconds S] [--rounds N]. Loopback only; prints one "name value" per line.
#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t k_max_body = 1048576;
constexpr size_t k_hard_cap = k_max_body + 81920;
constexpr size_t k_read = 4096;

double now_s(clockid_t c) {
    timespec ts;
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sum of voluntary context switches over the threads of this process other than the main one.
long other_threads_switches(int *threads) {
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    long sum = 0;
    *threads = 0;
    std::string self = std::to_string(getpid());
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE *f = fopen(path.c_str(), "r");
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) sum += strtol(line + 24, nullptr, 10);
        fclose(f);
        ++*threads;
    }
    closedir(d);
    return sum;
}

// Lets VmHWM start again from the current resident size (Linux 4.0 and later).
void reset_peak() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    fputs("5", f);
    fclose(f);
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status code of the answer that starts to arrive within `ms`, or 0.
int read_status(int fd, int ms) {
    char resp[64] = {0};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || recv(fd, resp, sizeof resp - 1, 0) <= 12) return 0;
    return atoi(resp + 9);
}

// Every slot busy: a 17th connection is answered 503 at once.
bool all_slots_busy(int port) {
    int probe = connect_loopback(port);
    int st = read_status(probe, 2000);
    close(probe);
    return st == 503;
}

// Holds all 16 slots at once with a request line each (the busy answer to a 17th proves it),
// then completes the requests: afterwards every slot has its parked worker.
bool burst_all_slots(int port) {
    std::vector<int> fds;
    for (int i = 0; i < 16; i++) {
        fds.push_back(connect_loopback(port));
        const char line[] = "GET /api/v1/health HTTP/1.1\r\n";
        send(fds.back(), line, sizeof line - 1, MSG_NOSIGNAL);
    }
    bool ok = all_slots_busy(port);
    for (int fd : fds) {
        send(fd, "\r\n", 2, MSG_NOSIGNAL);
        ok = read_status(fd, 5000) == 200 && ok;
        close(fd);
    }
    if (!ok) fprintf(stderr, "idle_stop: the burst did not hold and answer all 16 slots\n");
    return ok;
}

mrc_server *start_server(uint32_t io_timeout_ms) {
    mrc_server *s = mrc_create();
    if (!s) return nullptr;
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.port = 0;
    cfg.enable_mcp = 1;
    cfg.max_body_bytes = k_max_body;
    cfg.io_timeout_ms = io_timeout_ms;
    if (mrc_set_config(s, &cfg) != 0 || mrc_install_fake_backend(s) != 0 || mrc_start(s) != 0) {
        fprintf(stderr, "idle_stop: cannot start: %s\n", mrc_last_error(s));
        mrc_destroy(s);
        return nullptr;
    }
    return s;
}

// Wake-ups and CPU share of the server's threads over `seconds` of rest, printed as NAME_*.
void measure_rest(const char *name, double seconds) {
    usleep(300 * 1000); // let the threads settle into their waits
    int threads = 0;
    long sw0 = other_threads_switches(&threads);
    double cpu0 = now_s(CLOCK_PROCESS_CPUTIME_ID), t0 = now_s(CLOCK_MONOTONIC);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    double cpu1 = now_s(CLOCK_PROCESS_CPUTIME_ID), t1 = now_s(CLOCK_MONOTONIC);
    long sw1 = other_threads_switches(&threads);
    printf("%s_server_threads %d\n", name, threads);
    printf("%s_wakeups_per_s %.2f\n", name, static_cast<double>(sw1 - sw0) / (t1 - t0));
    printf("%s_cpu_percent_of_core %.4f\n", name, 100.0 * (cpu1 - cpu0) / (t1 - t0));
}

void measure_idle(double seconds) {
    long rss0 = status_kb("VmRSS");
    mrc_server *s = start_server(0);
    if (!s) exit(1);
    long rss1 = status_kb("VmRSS");
    measure_rest("idle", seconds);
    printf("idle_rss_growth_kib %ld\n", rss1 - rss0);
    if (!burst_all_slots(mrc_bound_port(s))) exit(1);
    long rss2 = status_kb("VmRSS");
    measure_rest("parked", seconds);
    printf("parked_rss_growth_after_burst_kib %ld\n", rss2 - rss1);
    mrc_stop(s);
    mrc_destroy(s);
}

// N clients at once each send one large request; the peak resident growth of the process is
// read from VmHWM. "over_cap": a chunked upload that never ends, more than the reader's hard
// cap; the reader stops at the cap and the parser refuses it (413). "max_body": a body of exactly
// max_body bytes with its Content-Length, which the parser copies into the request record.
void measure_upload_peak(const char *label, int clients, bool over_cap) {
    mrc_server *s = start_server(0);
    if (!s) exit(1);
    const int port = mrc_bound_port(s);
    std::string head, piece;
    size_t total;
    if (over_cap) {
        head = "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size[16];
        snprintf(size, sizeof size, "%x\r\n", 65536);
        piece = size + std::string(65536, 'x') + "\r\n";
        total = k_hard_cap + 4 * piece.size();
    } else {
        head = "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(k_max_body) + "\r\n\r\n";
        piece = std::string(65536, ' ');
        total = k_max_body;
    }
    usleep(100 * 1000);
    reset_peak();
    long hwm0 = status_kb("VmHWM"), rss0 = status_kb("VmRSS");
    std::vector<std::thread> ts;
    std::vector<int> statuses(static_cast<size_t>(clients), 0);
    for (int i = 0; i < clients; i++) {
        ts.emplace_back([&, i] {
            int fd = connect_loopback(port);
            if (fd < 0) return;
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            for (size_t sent = 0; sent < total; sent += piece.size())
                if (send(fd, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL) <= 0) break;
            char resp[256] = {0};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) > 0) {
                ssize_t n = recv(fd, resp, sizeof resp - 1, 0);
                if (n > 12) statuses[static_cast<size_t>(i)] = atoi(resp + 9);
            }
            close(fd);
        });
    }
    for (std::thread &t : ts) t.join();
    long hwm1 = status_kb("VmHWM");
    int answered = 0;
    for (int st : statuses) answered += st >= 400 && st < 500;
    printf("upload_%s_x%d_answered_4xx %d\n", label, clients, answered);
    printf("upload_%s_x%d_peak_per_conn_kib %ld\n", label, clients, (hwm1 - std::max(hwm0, rss0)) / clients);
    mrc_stop(s);
    mrc_destroy(s);
}

void measure_stop(int rounds) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; r++) {
        mrc_server *s = start_server(0);
        if (!s) exit(1);
        const int port = mrc_bound_port(s);
        if (!burst_all_slots(port)) exit(1);
        std::vector<int> fds;
        for (int i = 0; i < 16; i++) fds.push_back(connect_loopback(port));
        if (!all_slots_busy(port)) fprintf(stderr, "idle_stop: the 17th connection was not answered 503\n");
        double t0 = now_s(CLOCK_MONOTONIC);
        mrc_stop(s);
        ms.push_back((now_s(CLOCK_MONOTONIC) - t0) * 1000.0);
        for (int fd : fds) close(fd);
        mrc_destroy(s);
    }
    std::sort(ms.begin(), ms.end());
    printf("stop_rounds %d\n", rounds);
    printf("stop_ms_median %.2f\n", ms[ms.size() / 2]);
    printf("stop_ms_max %.2f\n", ms.back());
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    int rounds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    }
    if (seconds <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: idle_stop [--seconds S] [--rounds N]\n");
        return 2;
    }
    measure_idle(seconds);
    printf("upload_bound_cap_plus_read_kib %zu\n", (k_hard_cap + k_read) / 1024);
    printf("upload_bound_with_body_copy_kib %zu\n", (k_hard_cap + k_read + k_max_body) / 1024);
    measure_upload_peak("over_cap", 1, true);
    measure_upload_peak("max_body", 1, false);
    measure_upload_peak("over_cap", 16, true);
    measure_upload_peak("max_body", 16, false);
    measure_stop(rounds);
    return 0;
}
