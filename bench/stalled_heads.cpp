// stalled_heads: sixteen attacker connections from 127.0.0.1 that send a request line and
// nothing more, each reconnecting 20 ms after the server drops it (or answers busy), against a
// health probe from 127.0.0.2 every 100 ms from 1.5 s into the attack on. Stalled heads give
// their slot to newcomers once they have been incomplete for a second, so the probes get their
// 200 while the attack goes on.
// Prints the probes' answers (200, busy 503, other) and the attackers' connections and drops.
// Usage: stalled_heads [--seconds S]. Loopback only (127.0.0.1 and 127.0.0.2).
#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Reads until the server closes (or resets), or `stop` is set; what arrived.
std::string read_until_closed(int fd, const std::atomic<bool> &stop) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
        int w = poll(&p, 1, 50);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 6;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    signal(SIGPIPE, SIG_IGN);
    mrc_server *s = start_simulated_server(10000);
    if (!s) {
        fprintf(stderr, "stalled_heads: no server\n");
        return 2;
    }
    const int port = mrc_bound_port(s);
    std::atomic<bool> stop{false};
    std::atomic<int> attacks{0}, drops{0}, busy_attacks{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 16; i++) {
        attackers.emplace_back([&] {
            while (!stop) {
                int fd = connect_from("127.0.0.1", port);
                if (fd >= 0) {
                    attacks++;
                    send_text(fd, "POST /api/v1/pair/verify HTTP/1.1\r\n");
                    std::string got = read_until_closed(fd, stop);
                    close(fd);
                    if (got.compare(0, 13, "HTTP/1.1 503 ") == 0) busy_attacks++;
                    else if (!stop) drops++;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    const auto t0 = clock_type::now();
    const auto end = t0 + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1500));
    int ok = 0, busy = 0, other = 0;
    double worst_ms = 0;
    const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    while (clock_type::now() < end) {
        auto next = clock_type::now() + std::chrono::milliseconds(100);
        auto p0 = clock_type::now();
        int fd = connect_from("127.0.0.2", port);
        std::string got;
        if (fd >= 0) {
            send_text(fd, health);
            std::atomic<bool> never{false};
            got = read_until_closed(fd, never);
            close(fd);
        }
        double ms = std::chrono::duration<double, std::milli>(clock_type::now() - p0).count();
        if (ms > worst_ms) worst_ms = ms;
        if (got.compare(0, 13, "HTTP/1.1 200 ") == 0) ok++;
        else if (got.compare(0, 13, "HTTP/1.1 503 ") == 0) busy++;
        else other++;
        std::this_thread::sleep_until(next);
    }
    stop = true;
    for (std::thread &t : attackers) t.join();
    mrc_stop(s);
    mrc_destroy(s);
    int total = ok + busy + other;
    printf("attack: 16 connections sending a request line only, reconnecting 20 ms after each drop, %.1f s\n", seconds);
    printf("attacker connections %d, dropped by the server %d, answered busy %d\n", attacks.load(), drops.load(),
           busy_attacks.load());
    printf("health probes from 127.0.0.2 every 100 ms from 1.5 s on: %d, answered 200: %d (%.1f %%), busy 503: %d, "
           "other: %d; slowest probe %.1f ms\n",
           total, ok, total ? 100.0 * ok / total : 0.0, busy, other, worst_ms);
    return total && ok * 100 >= total * 95 ? 0 : 1;
}
