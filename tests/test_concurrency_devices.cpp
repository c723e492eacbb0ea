// The devices listener under threads: changes from several threads (pairing, host adds,
// renames, revocations, requests that move last-use times) reach one listener at a time, with no
// library lock held, and every change is in an export the listener made after it.
#include "support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using mrct::server_ptr;

struct watcher {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    std::string last; // written by the listener only (calls are serialised)
    static void fn(void *ctx, mrc_server *s) {
        watcher *w = static_cast<watcher *>(ctx);
        if (w->inside.fetch_add(1) != 0) w->overlaps.fetch_add(1);
        w->calls.fetch_add(1);
        // Both take the locks of the store and the object: they would wait forever if a
        // library lock were held here.
        char *text = mrc_devices_export(s);
        w->last = text ? text : "";
        mrc_free(text);
        (void)mrc_active_token_count(s);
        w->inside.fetch_sub(1);
    }
};

} // namespace

TEST(ConcurrencyDevices, ListenerCallsAreSerialisedAndMissNothing) {
    server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"require_auth":1})"), 0);
    watcher w;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), watcher::fn, &w), 0);

    constexpr int k_threads = 4, k_rounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_rounds; i++) {
                std::string tok = "t" + std::to_string(t) + "-" + std::to_string(i);
                mrc_add_token(s.get(), tok.c_str(), "worker", i % 2);
                std::string raw = mrct::request("GET", "/api/v1/state", "", "Authorization: Bearer " + tok + "\r\n");
                // Another thread may have revoked the token meanwhile.
                int status = mrct::status_of(mrct::dispatch(s.get(), raw));
                EXPECT_TRUE(status == 200 || status == 401) << status;
                mrc_device_info d[MRC_TOKEN_SLOTS];
                int n = mrc_auth_devices(&s->auth, d);
                if (n > 0) mrc_auth_rename_device(&s->auth, d[i % n].id, ("r" + std::to_string(i)).c_str());
                if (n > 20) mrc_revoke_device(s.get(), d[0].id);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(w.overlaps.load(), 0);
    EXPECT_GT(w.calls.load(), 0);

    // The last change of all is in the last export the listener made.
    ASSERT_EQ(mrc_add_token(s.get(), "final", "last", 0), 0);
    EXPECT_NE(w.last.find(mrct::sha256_hex("final")), std::string::npos);
    char *now = mrc_devices_export(s.get());
    EXPECT_EQ(w.last, now);
    mrc_free(now);

    // Replacing the listener waits for a running call: afterwards the old one is never called.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; i < 200 && !stop.load(); i++) mrc_add_token(s.get(), ("late-" + std::to_string(i)).c_str(), nullptr, 0);
    });
    ASSERT_EQ(mrc_set_devices_listener(s.get(), nullptr, nullptr), 0);
    int after = w.calls.load();
    stop.store(true);
    changer.join();
    EXPECT_EQ(w.calls.load(), after);
}
