// In-process costs of whole requests: mrc_dispatch_http (parse, route, backend call, response)
// against the simulated player, for the REST and MCP requests that clients send most. The same
// binary times the parser alone on a small GET, a browser-like GET and a chunked POST, and, as
// the reference for the parser, picohttpparser's phr_parse_request on the same browser-like GET.
#include <benchmark/benchmark.h>

#include "mrc.h"
#include "mrc_routes.h"
#include "bench_requests.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#ifndef MRC_BENCH_NO_PICO
// picohttpparser, from the system's libh2o; declared here from its documented interface.
extern "C" {
struct phr_header {
    const char *name;
    size_t name_len;
    const char *value;
    size_t value_len;
};
int phr_parse_request(const char *buf, size_t len, const char **method, size_t *method_len, const char **path,
                      size_t *path_len, int *minor_version, struct phr_header *headers, size_t *num_headers,
                      size_t last_len);
}
#endif

namespace {

using mrc_bench::chunked_post;
using mrc_bench::k_browser_get;
using mrc_bench::mcp_call;
using mrc_bench::post;

constexpr uint32_t k_max_body = 1048576;

struct server_del {
    void operator()(mrc_server *s) const { mrc_destroy(s); }
};
using server_ptr = std::unique_ptr<mrc_server, server_del>;

// A stopped server with the simulated player and MCP on; authentication is automatic, so the
// loopback-bound default needs no token.
server_ptr make_server() {
    server_ptr s(mrc_create());
    if (!s) return s;
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.enable_mcp = 1;
    if (mrc_set_config(s.get(), &cfg) != 0 || mrc_install_fake_backend(s.get()) != 0) s.reset();
    return s;
}

const std::string k_health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";
const std::string k_state = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";
const std::string k_seek = post("/api/v1/seek", R"({"seconds":42.5})");
const std::string k_tools_list = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
const std::string k_call_state = mcp_call("player_get_state");
const std::string k_call_frame = mcp_call("player_capture_frame");

// Each row: the request and a text its answer must hold, checked once before timing.
void dispatch_loop(benchmark::State &state, const std::string &raw, const char *must_hold) {
    server_ptr s = make_server();
    if (!s) {
        state.SkipWithError("server setup failed");
        return;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(raw.data());
    uint8_t *resp = nullptr;
    size_t resp_len = 0;
    if (mrc_dispatch_http(s.get(), p, raw.size(), &resp, &resp_len) != 0 ||
        strstr(reinterpret_cast<char *>(resp), must_hold) == nullptr) {
        state.SkipWithError("unexpected answer");
        mrc_free(resp);
        return;
    }
    mrc_free(resp);
    for (auto _ : state) {
        mrc_dispatch_http(s.get(), p, raw.size(), &resp, &resp_len);
        benchmark::DoNotOptimize(resp);
        mrc_free(resp);
    }
    state.counters["resp_bytes"] = static_cast<double>(resp_len);
}

void BM_DispatchHealth(benchmark::State &st) { dispatch_loop(st, k_health, "HTTP/1.1 200 OK"); }
void BM_DispatchState(benchmark::State &st) { dispatch_loop(st, k_state, "\"position_sec\""); }
void BM_DispatchSeek(benchmark::State &st) { dispatch_loop(st, k_seek, "HTTP/1.1 200 OK"); }
void BM_DispatchMcpToolsList(benchmark::State &st) { dispatch_loop(st, k_tools_list, "player_custom_action"); }
void BM_DispatchMcpCallGetState(benchmark::State &st) { dispatch_loop(st, k_call_state, "\"content\":[{\"type\":\"text\""); }
void BM_DispatchMcpCallCaptureFrame(benchmark::State &st) { dispatch_loop(st, k_call_frame, "\"mimeType\":\"image/png\""); }

// ---- parser ----------------------------------------------------------------------------------

const std::string k_small_get = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";

const std::string k_chunked_post = chunked_post();

void parse_loop(benchmark::State &state, const std::string &raw) {
    std::unique_ptr<mrc_http_req> req(new mrc_http_req);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(raw.data());
    for (auto _ : state) {
        int status;
        const char *msg;
        if (mrc_http_parse(p, raw.size(), k_max_body, req.get(), &status, &msg) != 0) {
            state.SkipWithError(msg);
            break;
        }
        benchmark::DoNotOptimize(req->header_count);
        mrc_http_req_free(req.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
    state.counters["bytes"] = static_cast<double>(raw.size());
}

void BM_ParseSmallGet(benchmark::State &st) { parse_loop(st, k_small_get); }
void BM_ParseBrowserGet(benchmark::State &st) { parse_loop(st, k_browser_get); }
void BM_ParseChunkedPost(benchmark::State &st) { parse_loop(st, k_chunked_post); }

#ifndef MRC_BENCH_NO_PICO
// Reference: picohttpparser on the same bytes; it only points into the buffer.
void BM_PicoParseBrowserGet(benchmark::State &state) {
    const std::string &raw = k_browser_get;
    for (auto _ : state) {
        const char *method, *path;
        size_t method_len, path_len;
        int minor;
        phr_header headers[64];
        size_t num_headers = 64;
        int n = phr_parse_request(raw.data(), raw.size(), &method, &method_len, &path, &path_len, &minor, headers,
                                  &num_headers, 0);
        if (n != static_cast<int>(raw.size()) || num_headers != 8) {
            state.SkipWithError("phr_parse_request failed");
            break;
        }
        benchmark::DoNotOptimize(headers);
        benchmark::DoNotOptimize(num_headers);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
    state.counters["bytes"] = static_cast<double>(raw.size());
}
#endif

} // namespace

BENCHMARK(BM_DispatchHealth);
BENCHMARK(BM_DispatchState);
BENCHMARK(BM_DispatchSeek);
BENCHMARK(BM_DispatchMcpToolsList);
BENCHMARK(BM_DispatchMcpCallGetState);
BENCHMARK(BM_DispatchMcpCallCaptureFrame);
BENCHMARK(BM_ParseSmallGet);
BENCHMARK(BM_ParseBrowserGet);
BENCHMARK(BM_ParseChunkedPost);
#ifndef MRC_BENCH_NO_PICO
BENCHMARK(BM_PicoParseBrowserGet);
#endif

BENCHMARK_MAIN();
