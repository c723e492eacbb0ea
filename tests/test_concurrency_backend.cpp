// Backend replacement under load: one thread keeps installing the simulated player, a host
// backend and no backend, while other threads dispatch player requests. Every answer must be
// complete and valid (200 from whichever table the request started with, or 501 without one),
// and every text the host handed out must come back exactly once. Runs under ThreadSanitizer.
#include "support.h"

#include <gtest/gtest.h>

#include <yyjson.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct host_counts {
    std::atomic<int> handed{0};
    std::atomic<int> released{0};
};

int host_reply(void *ctx, char **out_json, size_t *out_len) {
    static const char text[] = "{\"host\":true}";
    char *p = static_cast<char *>(malloc(sizeof text));
    if (!p) return MRC_ERR_NOMEM;
    memcpy(p, text, sizeof text);
    static_cast<host_counts *>(ctx)->handed.fetch_add(1);
    *out_json = p;
    *out_len = sizeof text - 1;
    return MRC_OK;
}

mrc_backend host_table(host_counts *counts) {
    mrc_backend b = mrct::empty_table();
    b.ctx = counts;
    b.free_buf = [](void *ctx, void *p) {
        static_cast<host_counts *>(ctx)->released.fetch_add(1);
        free(p);
    };
    b.get_state_json = host_reply;
    b.seek = [](void *ctx, double, int, char **o, size_t *l) { return host_reply(ctx, o, l); };
    return b;
}

// A complete answer: status 200 or 501, a Content-Length that matches the body, a JSON body.
::testing::AssertionResult complete(const std::string &resp) {
    int status = mrct::status_of(resp);
    if (status != 200 && status != 501) return ::testing::AssertionFailure() << "status " << status << ": " << resp;
    std::string body = mrct::body_of(resp);
    if (mrct::header_of(resp, "Content-Length") != std::to_string(body.size()))
        return ::testing::AssertionFailure() << "length mismatch: " << resp;
    yyjson_doc *doc = yyjson_read(body.data(), body.size(), 0);
    bool obj = doc && yyjson_is_obj(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    if (!obj) return ::testing::AssertionFailure() << "body is not a JSON object: " << resp;
    return ::testing::AssertionSuccess();
}

TEST(BackendSwap, RequestsDuringReplacement) {
    constexpr int k_dispatchers = 4;
    constexpr int k_requests = 150;
    constexpr int k_max_swaps = 20000; // the installer stops when the dispatchers are done

    host_counts counts;
    mrct::server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    const mrc_backend host = host_table(&counts);
    const std::string requests[] = {
        mrct::request("GET", "/api/v1/state"),
        mrct::request("POST", "/api/v1/seek", "{\"seconds\":12.5}"),
        mrct::request("GET", "/api/v1/tracks"),
    };

    std::atomic<int> bad{0}, ok200{0}, ok501{0};
    std::atomic<int> running{k_dispatchers};
    std::atomic<bool> go{false};
    std::thread installer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < k_max_swaps && running > 0; i++) {
            mrc_install_fake_backend(s.get());
            std::this_thread::yield();
            mrc_set_backend(s.get(), &host);
            std::this_thread::yield();
            mrc_set_backend(s.get(), nullptr);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < k_dispatchers; t++) {
        workers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < k_requests; i++) {
                std::string resp = mrct::dispatch(s.get(), requests[(i + t) % 3]);
                if (!complete(resp)) {
                    if (bad.fetch_add(1) == 0) ADD_FAILURE() << complete(resp).message();
                    continue;
                }
                (mrct::status_of(resp) == 200 ? ok200 : ok501).fetch_add(1);
            }
            running.fetch_sub(1);
        });
    }
    go = true;
    for (std::thread &w : workers) w.join();
    installer.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ok200.load() + ok501.load(), k_dispatchers * k_requests);
    EXPECT_EQ(counts.handed.load(), counts.released.load());

    // The server still answers from whatever was installed last (nothing).
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), requests[0])), 501);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), requests[0])), 200);
}

} // namespace
