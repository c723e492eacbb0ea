// Pairing and the token store under threads: two clients racing with the same right code get
// exactly one token, and host calls on the store run alongside request checks.
#include "support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using mrct::server_ptr;

} // namespace

TEST(ConcurrencyAuth, RacingVerifiesWithTheRightCodeYieldOneToken) {
    server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        // Starting each round without tokens is what lets the count below be exactly one rather
        // than grow with the rounds.
        ASSERT_EQ(mrc_revoke_tokens(s.get()), 0);
        char code[7];
        ASSERT_EQ(mrc_pair_begin(s.get(), code, sizeof code, 0), 0);
        // Both threads raise this and then spin until it reads 2, so neither verify starts before
        // the other thread is running.
        std::atomic<int> ready{0};
        int rc[2] = {1, 1};
        char token[2][65] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; i++)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                rc[i] = mrc_pair_verify(s.get(), code, "racer", token[i], sizeof token[i]);
            });
        for (auto &t : threads) t.join();
        // If neither call succeeded this picks 1 and the next check fails; if both did, it picks 0
        // and the check on the loser fails.
        const int winner = rc[0] == 0 ? 0 : 1;
        EXPECT_EQ(rc[winner], 0);
        EXPECT_EQ(rc[1 - winner], MRC_ERR_AUTH);
        EXPECT_EQ(strlen(token[winner]), 64u);
        EXPECT_EQ(mrc_active_token_count(s.get()), 1);
        EXPECT_EQ(s->auth.pair_fail_count, 1); // the loser is counted
    }
}

TEST(ConcurrencyAuth, StoreChangesAlongsideRequestChecks) {
    server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_add_token(s.get(), "steady", nullptr, 1), 0);
    auto req = std::make_unique<mrc_http_req>();
    mrc_copy_text(req->headers[0].name, sizeof req->headers[0].name, "Authorization");
    mrc_copy_text(req->headers[0].value, sizeof req->headers[0].value, "Bearer steady");
    req->header_count = 1;

    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::thread checker([&] {
        while (!stop.load()) {
            int ro = 0;
            // `ro` is reset before each check, so the expected 1 has to come from the flag stored
            // with "steady".
            if (mrc_auth_check_request(&s->auth, req.get(), &ro) != 1 || ro != 1) misses.fetch_add(1);
        }
    });
    // Because 31 is odd, a token comes back with the other flag: "t0" is added with 0 at i = 0 and
    // with 1 at i = 31.
    std::thread adder([&] {
        // 31 other tokens fit beside "steady", which therefore is never evicted.
        for (int i = 0; i < 2000; i++)
            mrc_add_token(s.get(), ("t" + std::to_string(i % 31)).c_str(), "worker", i & 1);
    });
    std::thread counter([&] {
        for (int i = 0; i < 2000; i++) {
            int n = mrc_active_token_count(s.get());
            if (n < 1 || n > 32) misses.fetch_add(1);
        }
    });
    adder.join();
    counter.join();
    // The checker loops until this is set, so it must come before its join and after the other two
    // have finished their work.
    stop.store(true);
    checker.join();
    EXPECT_EQ(misses.load(), 0);
    // The 31 repeated names plus "steady" make 32, so adding a token again must not take a second
    // entry.
    EXPECT_EQ(mrc_active_token_count(s.get()), 32);
}
