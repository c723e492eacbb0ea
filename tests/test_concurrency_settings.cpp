// Configuration while requests run: mrc_dispatch_http is allowed on a stopped server while other
// host threads call mrc_set_config and mrc_set_config_json. Each request must answer from one
// whole set of settings (never a mix of two), and ThreadSanitizer must see no race between the
// request's reads and the configuration's writes.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two settings sets that differ in every value a request reads.
struct variant {
    const char *name;
    const char *version;
    bool read_only;
    bool mcp;
};
constexpr variant k_variants[] = {
    {"alpha", "1.1", false, true},
    {"beta", "2.2", true, false},
};

constexpr int k_rounds = 200;

int apply_record(mrc_server *s, const variant &v) {
    mrc_config c;
    mrc_config_init(&c);
    c.require_auth = 0;
    c.server_name = v.name;
    c.product_version = v.version;
    c.read_only = v.read_only ? 1 : 0;
    c.enable_mcp = v.mcp ? 1 : 0;
    return mrc_set_config(s, &c);
}

int apply_json(mrc_server *s, const variant &v) {
    std::string j = std::string("{\"require_auth\":0,\"server_name\":\"") + v.name + "\",\"product_version\":\"" +
                    v.version + "\",\"read_only\":" + (v.read_only ? "true" : "false") +
                    ",\"enable_mcp\":" + (v.mcp ? "true" : "false") + "}";
    return mrc_set_config_json(s, j.c_str());
}

// The variant whose values the health answer shows, or null when it mixes two or is incomplete.
const variant *health_variant(const std::string &resp) {
    if (mrct::status_of(resp) != 200) return nullptr;
    std::string body = mrct::body_of(resp);
    for (const variant &v : k_variants) {
        std::string want = std::string("\"server_name\":\"") + v.name + "\",\"version\":\"" + v.version +
                           "\",\"abi_version\":1,\"mcp_enabled\":" + (v.mcp ? "true" : "false") +
                           ",\"read_only\":" + (v.read_only ? "true" : "false");
        if (body.find(want) != std::string::npos) return &v;
    }
    return nullptr;
}

TEST(ConcurrencySettings, EveryRequestSeesOneWholeSetWhileHostThreadsReconfigure) {
    mrct::server_ptr srv(mrc_create());
    mrc_server *s = srv.get();
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_install_fake_backend(s), 0);
    ASSERT_EQ(apply_record(s, k_variants[0]), 0);

    std::atomic<int> failures{0}, config_errors{0};
    std::vector<std::thread> threads;
    // Two threads per configuration call, each switching between the two sets.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_rounds; i++) {
                const variant &v = k_variants[(i + t) % 2];
                if ((t < 2 ? apply_record(s, v) : apply_json(s, v)) != MRC_OK) config_errors.fetch_add(1);
            }
        });
    const std::string health = mrct::request("GET", "/api/v1/health");
    const std::string play = mrct::request("POST", "/api/v1/play", "{}");
    const std::string init = mrct::request(
        "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
        "Content-Type: application/json\r\n");
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < k_rounds; i++) {
                if (!health_variant(mrct::dispatch(s, health))) failures.fetch_add(1);
                // Read-only refuses the write; otherwise the player answers.
                int st = mrct::status_of(mrct::dispatch(s, play));
                if (st != 200 && st != 403) failures.fetch_add(1);
                // MCP is on in one set and off in the other: its answer names that set's server.
                std::string r = mrct::dispatch(s, init);
                bool on = mrct::status_of(r) == 200 && r.find("\"name\":\"alpha\",\"version\":\"1.1\"") != std::string::npos;
                bool off = mrct::status_of(r) == 404 && r.find("mcp_disabled") != std::string::npos;
                if (!on && !off) failures.fetch_add(1);
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(config_errors.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // The last writer's set is the one published.
    const variant *last = health_variant(mrct::dispatch(s, health));
    ASSERT_NE(last, nullptr);
}

} // namespace
