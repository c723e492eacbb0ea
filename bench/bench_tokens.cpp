// The cost of the bearer check with a full store of 32 paired devices, each kept as the SHA-256
// of its token: the check itself (one hash, 32 constant-time comparisons), SHA-256 of a 64-byte
// token alone, and a whole GET /api/v1/state with a token; as the reference, the comparison of
// the presented text with 32 stored 64-character texts, the form the store had before it kept
// hashes.
#include <benchmark/benchmark.h>

#include "mrc.h"
#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct server_del {
    void operator()(mrc_server *s) const { mrc_destroy(s); }
};
using server_ptr = std::unique_ptr<mrc_server, server_del>;

std::string token_of(int i) {
    char t[65];
    snprintf(t, sizeof t, "%064x", 0x5eed0000 + i);
    return t;
}

// Authentication on, the simulated player, 32 devices; the last one added is presented.
server_ptr full_store() {
    server_ptr s(mrc_create());
    if (!s || mrc_set_config_json(s.get(), R"({"require_auth":1})") != 0 || mrc_install_fake_backend(s.get()) != 0)
        return nullptr;
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++)
        if (mrc_add_token(s.get(), token_of(i).c_str(), "bench", 0) != 0) return nullptr;
    return s;
}

void BM_CheckTokenHashedStore(benchmark::State &state) {
    server_ptr s = full_store();
    if (!s) return state.SkipWithError("server setup failed");
    const std::string t = token_of(MRC_TOKEN_SLOTS - 1);
    for (auto _ : state) benchmark::DoNotOptimize(mrc_auth_check_token(&s->auth, t.c_str(), nullptr));
}
BENCHMARK(BM_CheckTokenHashedStore);

// Reference: 32 stored texts compared in constant time with the presented one.
void BM_CheckTokenPlainTextsReference(benchmark::State &state) {
    std::vector<std::string> stored;
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++) stored.push_back(token_of(i));
    const std::string t = token_of(MRC_TOKEN_SLOTS - 1);
    for (auto _ : state) {
        int matched = 0;
        for (const std::string &x : stored) matched |= mrc_ct_equal(x.c_str(), t.c_str());
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_CheckTokenPlainTextsReference);

void BM_Sha256Of64Bytes(benchmark::State &state) {
    const std::string t = token_of(1);
    uint8_t h[k_sha256_len];
    for (auto _ : state) {
        mrc_sha256(t.data(), t.size(), h);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_Sha256Of64Bytes);

void BM_StateWithTokenFullStore(benchmark::State &state) {
    server_ptr s = full_store();
    if (!s) return state.SkipWithError("server setup failed");
    const std::string raw = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nAuthorization: Bearer " +
                            token_of(MRC_TOKEN_SLOTS - 1) + "\r\n\r\n";
    const uint8_t *p = reinterpret_cast<const uint8_t *>(raw.data());
    for (auto _ : state) {
        uint8_t *resp = nullptr;
        size_t resp_len = 0;
        if (mrc_dispatch_http(s.get(), p, raw.size(), &resp, &resp_len) != 0 || memcmp(resp, "HTTP/1.1 200", 12) != 0) {
            mrc_free(resp);
            return state.SkipWithError("unexpected answer");
        }
        mrc_free(resp);
    }
}
BENCHMARK(BM_StateWithTokenFullStore);

} // namespace

BENCHMARK_MAIN();
