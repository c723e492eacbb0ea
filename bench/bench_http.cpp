// Parser and response-writer costs for the requests the server sees most: a small API GET, a
// browser-like GET, a JSON POST, a chunked POST, and a JSON error response. The reference is
// clearing the whole request record once, the cost the parser avoids on every call.
#include <benchmark/benchmark.h>

#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

constexpr uint32_t k_max_body = 1048576;

const std::string k_small_get = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n";

const std::string k_browser_get =
    "GET /api/v1/library/browse?source=local&path=%2Fmusic%2Fjazz&offset=0&limit=50 HTTP/1.1\r\n"
    "Host: 192.168.1.20:8765\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Authorization: Bearer 3f6c2a9e0d1b47c8a5e4f3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://192.168.1.20:8765/\r\n"
    "\r\n";

const std::string k_json_body =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"seek","arguments":{"position_ms":93000}}})";
const std::string k_post_json = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
                                "Authorization: Bearer 0123456789abcdef\r\nContent-Length: " +
                                std::to_string(k_json_body.size()) + "\r\n\r\n" + k_json_body;

// The JSON body of an open request sent in three chunks, one with an extension.
std::string chunked_body() {
    const char *parts[] = {"{\"url\":\"file:///media/movies/", "big-buck-bunny.mkv\",", "\"start_ms\":120000}"};
    std::string out;
    char size[24];
    for (size_t i = 0; i < 3; i++) {
        snprintf(size, sizeof size, "%zx", strlen(parts[i]));
        out += std::string(size) + (i == 1 ? ";ext=1" : "") + "\r\n" + parts[i] + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string k_post_chunked = "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n" +
                                   chunked_body();

void parse_loop(benchmark::State &state, const std::string &raw) {
    std::unique_ptr<mrc_http_req> req(new mrc_http_req);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(raw.data());
    for (auto _ : state) {
        int status;
        const char *msg;
        int rc = mrc_http_parse(p, raw.size(), k_max_body, req.get(), &status, &msg);
        if (rc != 0) {
            state.SkipWithError(msg);
            break;
        }
        benchmark::DoNotOptimize(req->header_count);
        mrc_http_req_free(req.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}

void BM_ParseSmallGet(benchmark::State &state) { parse_loop(state, k_small_get); }
void BM_ParseBrowserGet(benchmark::State &state) { parse_loop(state, k_browser_get); }
void BM_ParsePostJson(benchmark::State &state) { parse_loop(state, k_post_json); }
void BM_ParsePostChunked(benchmark::State &state) { parse_loop(state, k_post_chunked); }

// Reference: what clearing the whole record would add to every parse.
void BM_ReferenceClearRecord(benchmark::State &state) {
    std::unique_ptr<mrc_http_req> req(new mrc_http_req);
    for (auto _ : state) {
        memset(req.get(), 0, sizeof *req);
        benchmark::ClobberMemory();
    }
}

void BM_JsonErrorResponse(benchmark::State &state) {
    for (auto _ : state) {
        mrc_buf out;
        mrc_buf_init(&out);
        int rc = mrc_http_build_json_err(&out, 400, "http_error", "Invalid or unsafe request path", nullptr);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data);
        mrc_buf_free(&out);
    }
}

void BM_PlainResponse(benchmark::State &state) {
    const std::string body = R"({"ok":true,"state":"playing","position_ms":93000})";
    for (auto _ : state) {
        mrc_buf out;
        mrc_buf_init(&out);
        int rc = mrc_http_build_response(&out, 200, "OK", MRC_JSON_CT, nullptr, body.data(), body.size());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data);
        mrc_buf_free(&out);
    }
}

BENCHMARK(BM_ParseSmallGet);
BENCHMARK(BM_ParseBrowserGet);
BENCHMARK(BM_ParsePostJson);
BENCHMARK(BM_ParsePostChunked);
BENCHMARK(BM_ReferenceClearRecord);
BENCHMARK(BM_JsonErrorResponse);
BENCHMARK(BM_PlainResponse);

} // namespace

BENCHMARK_MAIN();
