// events_slow_host: what a slow player costs the event streams. The server's backend answers
// get_state_json only after a delay (3 s by default), as a player waiting on its own thread does.
//   phase "first":  five streams (GET /api/v1/events) opened one after another, each once the
//                   previous one has its first event; the first waits for the server's first
//                   read, the others should get the last document at once.
//   phase "held":   a change is announced (mrc_notify_changed), so a read is inside the host,
//                   and five more streams are opened one after another meanwhile.
// For every stream: the time from its connect to its answer head with the retry line, and to its
// first state event. Usage: events_slow_host [--delay-ms MS]. Loopback only; prints
// "name value" lines (milliseconds).
#include "mrc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

int g_delay_ms = 3000;
std::atomic<int> g_reads{0};
std::atomic<int> g_version{0};

int get_state(void *, char **out, size_t *len) {
    g_reads++;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
    char buf[64];
    int n = snprintf(buf, sizeof buf, "{\"v\":%d}", g_version.load());
    *out = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!*out) return MRC_ERR_NOMEM;
    memcpy(*out, buf, static_cast<size_t>(n) + 1);
    *len = static_cast<size_t>(n);
    return MRC_OK;
}

void free_buf(void *, void *p) { free(p); }

struct stream {
    int fd = -1;
    std::string got;
    ~stream() {
        if (fd >= 0) close(fd);
    }
    // Reads until `what` has arrived, at most bound_ms; false when it did not.
    bool until(const char *what, int bound_ms) {
        clk::time_point end = clk::now() + std::chrono::milliseconds(bound_ms);
        while (got.find(what) == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count());
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
};

// Opens one stream and prints its two delays.
void open_one(int port, const char *phase, int i, stream &st) {
    clk::time_point t0 = clk::now();
    st.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const char req[] = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(st.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(st.fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
        printf("%s_stream%d_error connect\n", phase, i);
        return;
    }
    const int bound = 3 * g_delay_ms + 5000;
    bool opened = st.until("retry: 2000\n\n", bound);
    double t_open = ms_since(t0);
    bool first = opened && st.until("event: state\n", bound);
    double t_first = ms_since(t0);
    printf("%s_stream%d_opening_ms %.1f\n", phase, i, opened ? t_open : -1.0);
    printf("%s_stream%d_first_event_ms %.1f\n", phase, i, first ? t_first : -1.0);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--delay-ms") == 0) g_delay_ms = atoi(argv[++i]);
    mrc_server *s = mrc_create();
    mrc_backend b;
    memset(&b, 0, sizeof b);
    b.struct_size = sizeof b;
    b.abi_version = mrc_abi_version();
    b.get_state_json = get_state;
    b.free_buf = free_buf;
    if (!s || mrc_set_config_json(s, "{\"port\":0,\"events_poll_ms\":0}") != 0 || mrc_set_backend(s, &b) != 0 ||
        mrc_start(s) != 0) {
        fprintf(stderr, "events_slow_host: cannot start the server: %s\n", mrc_last_error(s));
        return 1;
    }
    const int port = mrc_bound_port(s);
    printf("get_state_delay_ms %d\n", g_delay_ms);
    {
        stream first[5];
        for (int i = 0; i < 5; i++) open_one(port, "first", i + 1, first[i]);
        g_version++;
        mrc_notify_changed(s);
        // The read of the change is inside the host now (or is about to be).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clk::time_point t0 = clk::now();
        stream held[5];
        for (int i = 0; i < 5; i++) open_one(port, "held", i + 1, held[i]);
        printf("held_all_opened_ms %.1f\n", ms_since(t0));
        printf("host_reads %d\n", g_reads.load());
    }
    mrc_destroy(s);
    return 0;
}
