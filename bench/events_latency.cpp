// events_latency: what live state costs. A server runs in a child process (so that its CPU time
// is read apart from the clients') with a host backend whose state is a counter that every
// change (POST /api/v1/action) increments and returns.
//   throughput: requests per second of 16 clients (GET /api/v1/health, one connection each)
//               with no stream open and with 32 idle streams open, alternated over rounds.
//   latency:    with 32 streams open and 16 clients sending changes, paced (20 per second and
//               client by default) and then as fast as they are answered: the time from a
//               change's answer to the first event at each stream that carries it (p50, p99,
//               max over every change and stream), and the server's CPU time per delivered
//               event: its CPU time beyond that of the same changes sent with no stream open,
//               divided by the events delivered.
// Usage: events_latency [--seconds S] [--rounds N] [--rate R]. Loopback only; prints
// "name value" lines.
#include "loopback.h"
#include "mrc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int k_streams = 32;
constexpr int k_clients = 16;

using clk = std::chrono::steady_clock;

double since(clk::time_point t0, clk::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// ---- the server, in the child ----------------------------------------------------------------

std::atomic<unsigned long long> g_version{0};

char *text_of(const char *fmt, unsigned long long v, size_t *len) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, fmt, v);
    char *p = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (p) memcpy(p, buf, static_cast<size_t>(n) + 1);
    *len = p ? static_cast<size_t>(n) : 0;
    return p;
}

int get_state(void *, char **out, size_t *len) {
    *out = text_of("{\"v\":%llu}", g_version.load(), len);
    return *out ? MRC_OK : MRC_ERR_NOMEM;
}

int bump(void *, const char *, const char *, char **out, size_t *len) {
    *out = text_of("{\"ok\":true,\"v\":%llu}", ++g_version, len);
    return *out ? MRC_OK : MRC_ERR_NOMEM;
}

// Serves until its stdin closes; writes its port to `port_fd` first.
[[noreturn]] void run_server(int port_fd) {
    mrc_server *s = mrc_create();
    mrc_backend b{}; // every other operation absent
    b.struct_size = sizeof b;
    b.abi_version = 1;
    b.get_state_json = get_state;
    b.custom_action = bump;
    if (!s || mrc_set_config_json(s, "{\"port\":0}") != 0 || mrc_set_backend(s, &b) != 0 || mrc_start(s) != 0) _exit(2);
    int port = mrc_bound_port(s);
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(2);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    mrc_stop(s);
    mrc_destroy(s);
    _exit(0);
}

// ---- clients ---------------------------------------------------------------------------------

// One request on a fresh connection; the whole answer ("" on failure).
std::string round_trip(int port, const std::string &req) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    std::string out;
    if (send_text(fd, req)) {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

unsigned long long value_after(const std::string &text, size_t from, const char *key) {
    size_t p = text.find(key, from);
    return p == std::string::npos ? 0 : strtoull(text.c_str() + p + strlen(key), nullptr, 10);
}

// One event as a stream client saw it: the counter value it carried and when it arrived.
struct arrival {
    unsigned long long v;
    clk::time_point t;
};

// The events of complete blocks at the front of `b` (consumed), appended to `out`.
void take_events(std::string &b, clk::time_point now, std::vector<arrival> &out) {
    size_t end;
    while ((end = b.find("\n\n")) != std::string::npos) {
        size_t data = b.find("data: {\"v\":");
        if (data != std::string::npos && data < end) out.push_back({value_after(b, data, "\"v\":"), now});
        b.erase(0, end + 2);
    }
}

// 32 streams, read by one thread.
class streams {
public:
    ~streams() { close_all(); }

    // Opens the streams one after another, each up to its first event (all at once, some would
    // meet 16 busy worker slots), then starts the reader.
    bool open(int port) {
        for (int i = 0; i < k_streams; i++) {
            int fd = connect_loopback(port);
            if (fd < 0) return false;
            fds_.push_back(fd);
            if (!send_text(fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
            std::string b;
            std::vector<arrival> first;
            size_t head;
            char buf[4096];
            for (;;) {
                head = b.find("\r\n\r\n");
                if (head != std::string::npos) {
                    std::string rest = b.substr(head + 4);
                    take_events(rest, clk::now(), first);
                    if (!first.empty()) {
                        b = rest;
                        break;
                    }
                }
                pollfd p{fd, POLLIN, 0};
                ssize_t got = poll(&p, 1, 10000) > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
                if (got <= 0) {
                    fprintf(stderr, "events_latency: stream %d not opened: %.60s\n", i, b.c_str());
                    return false;
                }
                b.append(buf, static_cast<size_t>(got));
            }
            bufs_.push_back(b);
            seen_.push_back(first);
        }
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }

    void close_all() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

    // Waits (bounded) until every stream has seen a value of at least v.
    bool reach(unsigned long long v, int bound_ms) {
        for (int waited = 0; waited < bound_ms; waited += 2) {
            {
                std::lock_guard<std::mutex> g(mu_);
                bool all = true;
                for (auto &s : seen_) all = all && !s.empty() && s.back().v >= v;
                if (all) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::vector<std::vector<arrival>> take() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

private:
    void read_loop() {
        std::vector<pollfd> p(fds_.size());
        for (size_t i = 0; i < fds_.size(); i++) p[i] = {fds_[i], POLLIN, 0};
        while (!stop_) {
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            clk::time_point now = clk::now();
            for (size_t i = 0; i < p.size(); i++) {
                if (!(p[i].revents & POLLIN)) continue;
                char buf[16384];
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    p[i].fd = -1;
                    continue;
                }
                bufs_[i].append(buf, static_cast<size_t>(n));
                std::lock_guard<std::mutex> g(mu_);
                take_events(bufs_[i], now, seen_[i]);
            }
        }
    }

    std::vector<int> fds_;
    std::vector<std::string> bufs_; // reader thread only, once it runs
    std::mutex mu_;
    std::vector<std::vector<arrival>> seen_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

// CPU seconds (user + system) of process `pid` so far, from /proc/PID/stat.
double cpu_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char line[2048];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char *p = strrchr(line, ')'); // the name may hold spaces
    if (!p) return 0;
    unsigned long long ut = 0, st = 0;
    int field = 2; // utime and stime are fields 14 and 15
    for (const char *q = p + 1; *q && field < 15; q++) {
        if (*q != ' ') continue;
        field++;
        if (field == 14) ut = strtoull(q + 1, nullptr, 10);
        if (field == 15) st = strtoull(q + 1, nullptr, 10);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct load_figures {
    double rps;            // answered requests per second
    double cpu_us_per_req; // the server's CPU time per answered request
};

// k_clients clients sending `req` for `seconds` to the server `child`.
load_figures throughput(pid_t child, int port, const std::string &req, double seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    double cpu0 = cpu_of(child);
    clk::time_point t0 = clk::now();
    for (int c = 0; c < k_clients; c++)
        ts.emplace_back([&] {
            while (!stop)
                if (round_trip(port, req).rfind("HTTP/1.1 200", 0) == 0) done++;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    double n = static_cast<double>(std::max(1L, done.load()));
    return {n / since(t0, clk::now()), (cpu_of(child) - cpu0) * 1e6 / n};
}

struct answered {
    unsigned long long v; // the counter value the change set
    clk::time_point t;    // when its answer was complete
};

// k_clients clients send changes for `seconds`, each as soon as its previous one is answered,
// or at `rate` changes per second and client when rate > 0.
void send_changes(int port, double seconds, double rate, std::vector<answered> *out) {
    const std::string change =
        "POST /api/v1/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
        "{\"name\":\"bump\"}";
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int c = 0; c < k_clients; c++)
        ts.emplace_back([&, c] {
            // Paced clients start spread over the first period.
            clk::time_point next = clk::now() + std::chrono::microseconds(rate > 0 ? static_cast<long>(c * 1e6 / rate / k_clients) : 0);
            const auto period = std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0));
            while (!stop) {
                if (rate > 0) {
                    std::this_thread::sleep_until(next);
                    next += period;
                }
                std::string r = round_trip(port, change);
                clk::time_point t = clk::now();
                size_t body = r.find("\r\n\r\n");
                unsigned long long v = body == std::string::npos ? 0 : value_after(r, body, "\"v\":");
                if (v) {
                    std::lock_guard<std::mutex> g(mu);
                    out->push_back({v, t});
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// One latency run at `rate` (0: unpaced); false when the streams could not be opened.
bool latency_run(pid_t child, int port, double seconds, double rate) {
    const std::string name = rate > 0 ? "paced_" + std::to_string(static_cast<int>(rate)) : std::string("unpaced");
    const char *p = name.c_str();
    std::vector<answered> baseline;
    double cpu_b0 = cpu_of(child);
    send_changes(port, seconds, rate, &baseline);
    double cpu_per_change_alone = (cpu_of(child) - cpu_b0) / static_cast<double>(std::max<size_t>(1, baseline.size()));

    streams live;
    if (!live.open(port)) return false;
    std::vector<answered> changes;
    double cpu0 = cpu_of(child);
    send_changes(port, seconds, rate, &changes);
    unsigned long long last = 0;
    for (const answered &a : changes) last = std::max(last, a.v);
    bool complete = live.reach(last, 5000);
    double cpu = cpu_of(child) - cpu0;
    std::vector<std::vector<arrival>> seen = live.take();
    live.close_all();

    std::vector<double> lat;
    size_t delivered = 0;
    for (auto &s : seen) {
        delivered += s.size() - 1; // the first event came with the opening
        for (const answered &a : changes) {
            auto it = std::lower_bound(s.begin(), s.end(), a.v, [](const arrival &x, unsigned long long v) { return x.v < v; });
            if (it == s.end()) continue;
            // An event read after the change but sent before its answer arrived counts as 0.
            lat.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(it->t - a.t).count()));
        }
    }
    printf("%s_changes_per_s %.0f\n", p, static_cast<double>(changes.size()) / seconds);
    printf("%s_events_delivered %zu\n", p, delivered);
    printf("%s_every_stream_got_the_last_change %s\n", p, complete ? "yes" : "no");
    printf("%s_latency_ms_p50 %.3f\n", p, percentile(lat, 0.5));
    printf("%s_latency_ms_p99 %.3f\n", p, percentile(lat, 0.99));
    printf("%s_latency_ms_max %.3f\n", p, lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()));
    printf("%s_server_cpu_us_per_change_without_streams %.1f\n", p, cpu_per_change_alone * 1e6);
    printf("%s_server_cpu_us_per_change_with_streams %.1f\n", p,
           changes.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(changes.size()));
    // What the streams add, spread over the events they carried.
    double extra = std::max(0.0, cpu - cpu_per_change_alone * static_cast<double>(changes.size()));
    printf("%s_server_cpu_us_per_event %.2f\n", p, delivered ? extra * 1e6 / static_cast<double>(delivered) : 0.0);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 3, rate = 20;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--rate") == 0) rate = atof(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    int port_pipe[2], life_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(port_pipe[0]);
        close(life_pipe[1]);
        dup2(life_pipe[0], 0);
        run_server(port_pipe[1]);
    }
    close(port_pipe[1]);
    close(life_pipe[0]);
    int port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port || port <= 0) return 1;

    // Throughput without and with 32 idle streams, alternated so that drift hits both alike.
    const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> without, with, cpu_without, cpu_with;
    int rc = 0;
    for (int r = 0; r < rounds && rc == 0; r++) {
        load_figures a = throughput(child, port, health, seconds);
        without.push_back(a.rps);
        cpu_without.push_back(a.cpu_us_per_req);
        streams idle;
        if (!idle.open(port)) {
            rc = 3;
            break;
        }
        load_figures b = throughput(child, port, health, seconds);
        with.push_back(b.rps);
        cpu_with.push_back(b.cpu_us_per_req);
    }
    if (rc == 0) {
        double a = percentile(without, 0.5), b = percentile(with, 0.5);
        printf("throughput_rps_no_stream %.0f\n", a);
        printf("throughput_rps_32_idle_streams %.0f\n", b);
        printf("throughput_ratio %.3f\n", b / a);
        // Less moved by other jobs than req/s: what each request costs the server.
        printf("server_cpu_us_per_request_no_stream %.1f\n", percentile(cpu_without, 0.5));
        printf("server_cpu_us_per_request_32_idle_streams %.1f\n", percentile(cpu_with, 0.5));
        for (double r : {rate, 0.0})
            if (!latency_run(child, port, seconds, r)) rc = 3;
    }
    close(life_pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    return rc;
}
