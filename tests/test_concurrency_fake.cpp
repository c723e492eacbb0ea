// Simulated player under concurrent calls (run under ThreadSanitizer): replies stay whole and
// show the state their own operation produced, and concurrent subtitle loads never share a slot.
#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Result code plus the parsed root of a JSON reply; the text is released through free_buf.
struct parsed {
    // The start value keeps a reply that was never filled in from passing as MRC_OK.
    int rc = -100;
    yyjson_doc *doc = nullptr;
    // The document is owned here, so pass this struct by reference: a copy would free it twice.
    // Values from get() die with it.
    ~parsed() { yyjson_doc_free(doc); }
    // yyjson accepts null at each step, so a missing document or key gives a null value, which the
    // getters read as 0 or false.
    yyjson_val *get(const char *key) const { return yyjson_obj_get(yyjson_doc_get_root(doc), key); }
};

// Calls one backend operation through a pointer to its table member, with `args` between the
// context and the two output parameters that the JSON slots end with.
template <typename Fn, typename... A>
void call(const mrc_backend &b, parsed &out, Fn mrc_backend::*slot, A... args) {
    char *json = nullptr;
    size_t len = 0;
    out.rc = (b.*slot)(b.ctx, args..., &json, &len);
    // Without the in-situ flag yyjson copies the text it parses, so the buffer can go back to the
    // backend right away.
    if (json) out.doc = yyjson_read(json, len, 0);
    b.free_buf(b.ctx, json);
}

TEST(FakeConcurrency, RepliesMatchTheirOwnChange) {
    mrc_fake_state *st = mrc_fake_create();
    ASSERT_NE(st, nullptr);
    mrc_backend b{};
    mrc_fake_fill_vtable(st, &b);

    // 7 threads with 2 loads each give the 14 loads that fill the slots checked at the end; change
    // these numbers and that range together.
    constexpr int k_threads = 7, k_loads_each = 2, k_rounds = 40;
    std::mutex seen_mu;
    std::vector<int> loaded;
    std::vector<std::string> failures;
    // Takes `seen_mu` itself, so it must not be called while that mutex is held; the sub_load
    // check below runs before the lock for this reason.
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(seen_mu);
        failures.push_back(what);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_rounds; i++) {
                parsed seek, vol, logs, tracks;
                // Thread 3 in round 5 seeks to 305.0. With 40 rounds the ranges of the threads
                // never overlap, so a reply showing another thread's seek is noticed, and whole
                // numbers compare exactly as doubles.
                double target = 100.0 * t + i;
                call(b, seek, &mrc_backend::seek, target, i & 1);
                if (seek.rc != MRC_OK || yyjson_get_real(seek.get("position_sec")) != target) fail("seek reply");
                // Each thread has its own ten volumes, for example 30 to 39 for thread 3, so a
                // foreign value in the reply shows.
                call(b, vol, &mrc_backend::set_volume, t * 10 + i % 10, -1);
                if (vol.rc != MRC_OK || yyjson_get_sint(vol.get("volume")) != t * 10 + i % 10) fail("volume reply");
                call(b, logs, &mrc_backend::get_logs_json, 0);
                size_t n = yyjson_arr_size(logs.get("logs"));
                if (logs.rc != MRC_OK || n < 1 || n > 64) fail("logs reply");
                call(b, tracks, &mrc_backend::get_tracks_json);
                if (tracks.rc != MRC_OK || !tracks.doc) fail("tracks reply");
                uint8_t *png = nullptr;
                size_t len = 0;
                if (b.capture_frame_png(b.ctx, &png, &len) != MRC_OK || len != 136) fail("capture");
                b.free_buf(b.ctx, png);
                parsed toggle;
                call(b, toggle, &mrc_backend::set_playing, (int)MRC_PLAY_TOGGLE);
                // Other threads toggle too, so the resulting value cannot be predicted and just
                // its type is checked.
                if (toggle.rc != MRC_OK || !yyjson_is_bool(toggle.get("playing"))) fail("toggle reply");
                if (i < k_loads_each) {
                    parsed load;
                    std::string path = "/subs/t" + std::to_string(t) + "_" + std::to_string(i) + ".srt";
                    call(b, load, &mrc_backend::sub_load, path.c_str());
                    if (load.rc != MRC_OK) fail("sub_load");
                    std::lock_guard<std::mutex> g(seen_mu);
                    loaded.push_back(int(yyjson_get_sint(load.get("track_index"))));
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();

    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    // 14 concurrent loads into a fresh player take the slots 2 to 15, each exactly once.
    std::sort(loaded.begin(), loaded.end());
    std::vector<int> expect;
    for (int i = 2; i <= 15; i++) expect.push_back(i);
    EXPECT_EQ(loaded, expect);

    parsed logs, state;
    call(b, logs, &mrc_backend::get_logs_json, 0);
    EXPECT_EQ(yyjson_arr_size(logs.get("logs")), 64u);
    call(b, state, &mrc_backend::get_state_json);
    EXPECT_EQ(state.rc, MRC_OK);
    // Other threads' loads decide which slot ends up active, but it must be one of the loaded
    // ones, which start at 2.
    EXPECT_GE(yyjson_get_sint(state.get("active_subtitle")), 2);
    mrc_fake_destroy(st);
}

} // namespace
