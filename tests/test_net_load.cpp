// Load and fault test over 127.0.0.1: the mrc-load client mix (tools/mrc-load.h) against a
// started server with the simulated player, then the status counters against what the clients
// saw, and the process's threads and descriptors against what it had before. Also repeated
// start/stop with traffic in between, without growth of threads, descriptors or memory.
#include "../tools/mrc-load.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>

#include <yyjson.h>

namespace {

using mrct::server_ptr;

server_ptr started_server(uint32_t io_timeout_ms) {
    server_ptr s(mrc_create());
    if (!s) return s;
    mrc_config c;
    mrc_config_init(&c);
    c.enable_mcp = 1;
    c.io_timeout_ms = io_timeout_ms;
    if (mrc_set_config(s.get(), &c) != 0 || mrc_install_fake_backend(s.get()) != 0 || mrc_start(s.get()) != 0)
        s.reset();
    return s;
}

using mrct::fd_count;

int thread_count_settled(int want) { return mrct::thread_count_settled(want, 5000); }

using mrct::thread_baseline;

long vm_rss_kb() { return mrct::vm_kb("VmRSS"); }

struct counters {
    uint64_t requests = 0, mcp = 0;
};

counters status_counters(mrc_server *s) {
    std::string text = mrc_status_json(s);
    counters c;
    yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    c.requests = yyjson_get_uint(yyjson_obj_get(root, "requests_total"));
    c.mcp = yyjson_get_uint(yyjson_obj_get(root, "mcp_requests_total"));
    yyjson_doc_free(d);
    return c;
}

std::string failures(mrcload::report &rep) {
    std::string out;
    std::lock_guard<std::mutex> g(rep.mu);
    for (const std::string &f : rep.failures) out += f + "\n";
    return out;
}

// Runs a small load once so that lazily created process threads (sanitizer helpers) and
// descriptors exist before a baseline is taken.
void warm_up() {
    server_ptr s = started_server(500);
    ASSERT_TRUE(s);
    mrcload::config cfg;
    cfg.port = mrc_bound_port(s.get());
    cfg.clients = 2;
    cfg.requests = 2;
    cfg.timeout_permille = 0;
    mrcload::report rep;
    std::string why;
    ASSERT_TRUE(mrcload::run(cfg, rep, &why)) << why;
}

// One request over a fresh connection; the whole answer.
std::string exchange(int port, const std::string &raw) {
    mrcload::detail::socket_conn c;
    if (!c.open("127.0.0.1", port)) return "";
    c.send_bytes(raw.data(), raw.size());
    return c.read_all(10000);
}

} // namespace

TEST(NetLoad, EveryAnswerExactCountersAddUpNothingLeftBehind) {
    warm_up();
    const int fds_before = fd_count();
    const int threads_before = thread_baseline();
    {
        server_ptr s = started_server(500);
        ASSERT_TRUE(s);
        counters before = status_counters(s.get());

        mrcload::config cfg;
        cfg.port = mrc_bound_port(s.get());
        cfg.clients = 32;
        cfg.requests = 20;
        cfg.io_timeout_ms = 500;
        cfg.timeout_permille = 20;
        cfg.seed = 7;
        mrcload::report rep;
        std::string why;
        ASSERT_TRUE(mrcload::run(cfg, rep, &why)) << why;

        EXPECT_EQ(rep.wrong_total(), 0u) << failures(rep);
        EXPECT_EQ(rep.total(&mrcload::kind_stats::sent), 32u * 20u);
        EXPECT_GT(rep.total(&mrcload::kind_stats::ok), 0u);
        counters after = status_counters(s.get());
        EXPECT_EQ(after.requests - before.requests, rep.routed.load());
        EXPECT_EQ(after.mcp - before.mcp, rep.mcp_routed.load());
        EXPECT_EQ(mrc_stop(s.get()), 0);
    }
    EXPECT_EQ(fd_count(), fds_before);
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);
}

// Start and stop many times on the same objects, with socket and in-process traffic in every
// round. MRC_START_STOP_CYCLES raises the count (scripts/load.sh runs 1000).
TEST(NetLoad, StartStopCyclesWithTrafficLeaveNoGrowth) {
    int cycles = 200;
    if (const char *env = getenv("MRC_START_STOP_CYCLES")) cycles = atoi(env) > 0 ? atoi(env) : cycles;
    constexpr int k_per_object = 20;
    warm_up();
    const std::string health = mrct::request("GET", "/api/v1/health");
    const std::string list =
        mrct::request("POST", "/mcp", "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/list\"}");

    const int fds_before = fd_count();
    const int threads_before = thread_baseline();
    [[maybe_unused]] long rss_warm = -1; // read only where the heap is not sanitized
    for (int done = 0; done < cycles;) {
        server_ptr s = started_server(500);
        ASSERT_TRUE(s);
        ASSERT_EQ(mrc_stop(s.get()), 0);
        for (int i = 0; i < k_per_object && done < cycles; i++, done++) {
            ASSERT_EQ(mrc_start(s.get()), 0) << mrc_last_error(s.get());
            int port = mrc_bound_port(s.get());
            ASSERT_EQ(mrct::status_of(exchange(port, health)), 200) << "cycle " << done;
            std::string mcp = exchange(port, list);
            ASSERT_EQ(mrct::status_of(mcp), 200) << "cycle " << done;
            ASSERT_NE(mrct::body_of(mcp).find("\"id\":5,\"result\":{\"tools\":["), std::string::npos);
            ASSERT_EQ(mrct::status_of(mrct::dispatch(s.get(), health)), 200);
            ASSERT_EQ(mrc_stop(s.get()), 0);
            ASSERT_EQ(mrc_is_running(s.get()), 0);
        }
        if (done == k_per_object) rss_warm = vm_rss_kb();
    }
    EXPECT_EQ(fd_count(), fds_before);
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);
#ifndef MRC_SANITIZED_HEAP
    // Sanitizer heaps keep freed memory in quarantine; there the leak checker is the judge.
    if (cycles <= k_per_object) return;
    long rss_end = vm_rss_kb();
    ASSERT_GT(rss_warm, 0);
    MRCT_SKIP_UNDER_EMULATOR("VmRSS growth");
    EXPECT_LT(rss_end - rss_warm, 4096) << "VmRSS grew from " << rss_warm << " kB to " << rss_end << " kB";
#endif
}

// A stop in the middle of a load: every connection gets its complete answer, the busy answer or
// nothing at all (shut down by the stop, or refused afterwards), never a cut answer; then nothing
// of the server remains and it starts again on the same port.
TEST(NetLoad, StopUnderLoadCutsCleanlyAndRestartsOnTheSamePort) {
    warm_up();
    const int fds_before = fd_count();
    const int threads_before = thread_baseline();
    server_ptr s = started_server(500);
    ASSERT_TRUE(s);
    const int port = mrc_bound_port(s.get());
    const std::string health = mrct::request("GET", "/api/v1/health");
    const std::string expected_body = mrct::body_of(exchange(port, health));
    ASSERT_NE(expected_body.find("\"ok\":true"), std::string::npos);

    std::atomic<bool> refused{false};
    std::atomic<int> answered{0}, cut{0};
    std::mutex mu;
    std::string first_cut;
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++) {
        clients.emplace_back([&] {
            for (int n = 0; n < 5000 && !refused; n++) {
                mrcload::detail::socket_conn c;
                if (!c.open("127.0.0.1", port)) {
                    refused = true;
                    break;
                }
                c.send_bytes(health.data(), health.size());
                bool closed = false;
                std::string raw = c.read_all(10000, 0, &closed);
                mrcload::detail::response r = mrcload::detail::parse_response(raw);
                bool whole = r.complete && ((r.status == 200 && r.body == expected_body) || r.status == 503);
                if (closed && (raw.empty() || whole)) {
                    answered++;
                    continue;
                }
                if (cut++ == 0) {
                    std::lock_guard<std::mutex> g(mu);
                    first_cut = raw;
                }
            }
        });
    }
    for (int waited = 0; answered < 300 && waited < 10000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(mrc_stop(s.get()), 0);
    for (std::thread &t : clients) t.join();
    EXPECT_TRUE(refused) << "connections were still accepted after the stop";
    EXPECT_EQ(cut.load(), 0) << first_cut;
    EXPECT_GE(answered.load(), 300);
    EXPECT_EQ(fd_count(), fds_before);
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);

    std::string port_json = "{\"port\":" + std::to_string(port) + "}";
    ASSERT_EQ(mrc_set_config_json(s.get(), port_json.c_str()), 0);
    ASSERT_EQ(mrc_start(s.get()), 0) << mrc_last_error(s.get());
    EXPECT_EQ(mrc_bound_port(s.get()), port);
    EXPECT_EQ(mrct::body_of(exchange(port, health)), expected_body);
    EXPECT_EQ(mrc_stop(s.get()), 0);
}
