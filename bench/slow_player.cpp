// slow_player: what a slow player leaves of the server. Every backend call of the host sleeps
// (2 s by default) before it answers; 40 clients send player operations back to back (state,
// play, seek, an MCP tools/call), each on a fresh connection, and wait 50 ms after a busy answer
// as a polite client does. Meanwhile one prober asks GET /api/v1/health every 20 ms, another
// opens GET /api/v1/events every 100 ms, a third does too and waits for each one's first event.
//   health: latency of each probe (p50, p99, max) and the probes not answered 200;
//   stream: the time from connecting to the stream's opening (its head and retry line: the
//           stream is open) and, apart, to its first event (which waits for the host's state
//           when no read of it is at hand; at most two host calls plus 1 s);
//   ops:    player operations answered 200, backend_busy, server_busy, and other answers.
// Each run is made with max_backend_calls at its default (12) and at 16 (every slot may wait in
// the player, as before the cap), one after the other.
// Usage: slow_player [--seconds S] [--sleep-ms MS] [--clients N]. Loopback only; prints
// "name value" lines.
#include "loopback.h"
#include "mrc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

int g_sleep_ms = 2000;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// ---- the host: every call sleeps, then answers a state -------------------------------------

constexpr char k_state[] = "{\"ok\":true,\"playing\":true,\"position_sec\":12.5,\"duration_sec\":3600.0}";

int answer(char **out, size_t *len) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_sleep_ms));
    *out = strdup(k_state);
    *len = *out ? sizeof k_state - 1 : 0;
    return *out ? MRC_OK : MRC_ERR_NOMEM;
}
int get_state(void *, char **out, size_t *len) { return answer(out, len); }
int set_playing(void *, int, char **out, size_t *len) { return answer(out, len); }
int seek(void *, double, int, char **out, size_t *len) { return answer(out, len); }

// ---- a loopback client -----------------------------------------------------------------------

// Reads until `until` appears (or, with null, until the peer closes), at most bound_ms.
std::string read_until(int fd, const char *until, int bound_ms) {
    std::string got;
    clk::time_point end = clk::now() + std::chrono::milliseconds(bound_ms);
    while (clk::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (until && got.find(until) != std::string::npos) break;
    }
    return got;
}

int status_of(const std::string &r) { return r.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(r.c_str() + 9) : -1; }

std::string request(const char *method, const char *target, const std::string &body = "") {
    std::string r = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    else
        r += "\r\n";
    return r;
}

const std::string k_ops[] = {
    request("GET", "/api/v1/state"),
    request("POST", "/api/v1/play"),
    request("POST", "/api/v1/seek", "{\"seconds\":30}"),
    request("POST", "/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"player_get_state\"}}"),
};

std::string round_trip(int port, const std::string &req, int bound_ms) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    std::string r = send_text(fd, req) ? read_until(fd, nullptr, bound_ms) : "";
    close(fd);
    return r;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct figures {
    std::vector<double> health_ms, open_ms, first_event_ms;
    long health_bad = 0, streams_bad = 0, no_first_event = 0;
    long ok = 0, backend_busy = 0, server_busy = 0, other = 0;
};

figures run(int cap, int seconds, int clients) {
    figures f;
    mrc_server *s = mrc_create();
    mrc_backend b{};
    b.struct_size = sizeof b;
    b.abi_version = 1;
    b.get_state_json = get_state;
    b.set_playing = set_playing;
    b.seek = seek;
    std::string cfg = "{\"port\":0,\"enable_mcp\":true,\"max_backend_calls\":" + std::to_string(cap) + "}";
    if (!s || mrc_set_config_json(s, cfg.c_str()) != 0 || mrc_set_backend(s, &b) != 0 || mrc_start(s) != 0) {
        fprintf(stderr, "slow_player: cannot start the server: %s\n", mrc_last_error(s));
        exit(2);
    }
    const int port = mrc_bound_port(s);
    std::atomic<bool> stop{false};
    std::mutex mu;

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            // Clients do not start in the same microsecond: spread over one busy pause.
            std::this_thread::sleep_for(std::chrono::microseconds(50000 * i / clients));
            long ok = 0, bb = 0, sb = 0, other = 0;
            for (unsigned n = static_cast<unsigned>(i); !stop; n++) {
                std::string r = round_trip(port, k_ops[n % 4], g_sleep_ms + 5000);
                int st = status_of(r);
                // MCP answers a busy player with a tool error (HTTP 200).
                bool refused = r.find("The player is busy; retry shortly") != std::string::npos;
                bool busy = st == 503 || refused;
                if (st == 200 && !refused) ok++;
                else if (refused) bb++;
                else if (st == 503 && r.find("\"server_busy\"") != std::string::npos) sb++;
                else other++;
                if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::lock_guard<std::mutex> g(mu);
            f.ok += ok, f.backend_busy += bb, f.server_busy += sb, f.other += other;
        });
    }
    // Probes start once the clients have filled what they can.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const clk::time_point end = clk::now() + std::chrono::seconds(seconds);
    std::thread health([&] {
        const std::string req = request("GET", "/api/v1/health");
        while (clk::now() < end) {
            clk::time_point t0 = clk::now();
            std::string r = round_trip(port, req, 5000);
            double ms = ms_since(t0);
            {
                std::lock_guard<std::mutex> g(mu);
                f.health_ms.push_back(ms);
                if (status_of(r) != 200) f.health_bad++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // New streams: one prober opens a stream every 100 ms and closes it once it is open (its head
    // and retry line arrived); another does the same but waits for its first event first.
    // Opens a stream; true once its head and retry line arrived (with whatever came along).
    auto open_stream = [&](int *fd_out, std::string *got) {
        const std::string req = request("GET", "/api/v1/events");
        int fd = connect_loopback(port);
        *got = fd >= 0 && send_text(fd, req) ? read_until(fd, "retry:", 5000) : "";
        *fd_out = fd;
        return status_of(*got) == 200 && got->find("retry:") != std::string::npos;
    };
    std::thread streams([&] {
        while (clk::now() < end) {
            clk::time_point t0 = clk::now();
            int fd = -1;
            std::string got;
            bool opened = open_stream(&fd, &got);
            double open_ms = ms_since(t0);
            if (fd >= 0) close(fd);
            {
                std::lock_guard<std::mutex> g(mu);
                if (opened) f.open_ms.push_back(open_ms);
                else f.streams_bad++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread first_events([&] {
        while (clk::now() < end) {
            clk::time_point t0 = clk::now();
            int fd = -1;
            std::string got;
            bool opened = open_stream(&fd, &got);
            if (opened && got.find("event:") == std::string::npos) got += read_until(fd, "event:", g_sleep_ms * 2 + 1000);
            double event_ms = ms_since(t0);
            if (fd >= 0) close(fd);
            if (opened) {
                std::lock_guard<std::mutex> g(mu);
                if (got.find("event:") != std::string::npos) f.first_event_ms.push_back(event_ms);
                else f.no_first_event++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    health.join();
    streams.join();
    first_events.join();
    stop = true;
    for (std::thread &t : threads) t.join();
    mrc_destroy(s);
    return f;
}

void print(const char *name, const figures &f) {
    printf("%s.health_probes %zu\n", name, f.health_ms.size());
    printf("%s.health_not_200 %ld\n", name, f.health_bad);
    printf("%s.health_p50_ms %.2f\n", name, percentile(f.health_ms, 0.50));
    printf("%s.health_p99_ms %.2f\n", name, percentile(f.health_ms, 0.99));
    printf("%s.health_max_ms %.2f\n", name, percentile(f.health_ms, 1.0));
    printf("%s.streams_opened %zu\n", name, f.open_ms.size());
    printf("%s.streams_refused %ld\n", name, f.streams_bad);
    printf("%s.stream_open_p50_ms %.2f\n", name, percentile(f.open_ms, 0.50));
    printf("%s.stream_open_p99_ms %.2f\n", name, percentile(f.open_ms, 0.99));
    printf("%s.stream_open_max_ms %.2f\n", name, percentile(f.open_ms, 1.0));
    printf("%s.stream_first_events %zu\n", name, f.first_event_ms.size());
    printf("%s.stream_first_event_p50_ms %.2f\n", name, percentile(f.first_event_ms, 0.50));
    printf("%s.stream_first_event_max_ms %.2f\n", name, percentile(f.first_event_ms, 1.0));
    printf("%s.streams_without_event_in_time %ld\n", name, f.no_first_event);
    printf("%s.ops_ok %ld\n", name, f.ok);
    printf("%s.ops_backend_busy %ld\n", name, f.backend_busy);
    printf("%s.ops_server_busy %ld\n", name, f.server_busy);
    printf("%s.ops_other %ld\n", name, f.other);
}

} // namespace

int main(int argc, char **argv) {
    int seconds = 10, clients = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--sleep-ms") == 0) g_sleep_ms = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--clients") == 0) clients = atoi(argv[i + 1]);
    }
    printf("host_call_ms %d\nclients %d\nseconds %d\n", g_sleep_ms, clients, seconds);
    print("cap12", run(12, seconds, clients));
    print("cap16", run(16, seconds, clients));
    return 0;
}
