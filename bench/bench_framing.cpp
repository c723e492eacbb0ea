// Framing cost of one large request body as the connection reader meets it: the bytes arrive in
// 1 KiB pieces, the framer is asked after each piece, and the collected bytes are then parsed in
// place. The same 960 KiB body framed by Content-Length and as 1 KiB chunks must cost about the
// same: the framer keeps its place, so neither kind rescans what it has seen. The reference is
// collecting the same bytes in the same pieces without framing or parsing them.
#include <benchmark/benchmark.h>

#include "mrc_http.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

using namespace mrc::internal;

namespace {

constexpr uint32_t k_max_body = 1048576;
constexpr size_t k_piece = 1024;

std::string length_request(size_t body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
           std::string(body, 'a');
}

std::string chunked_request(size_t body) {
    std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[24];
    for (size_t left = body; left > 0;) {
        size_t n = left < k_piece ? left : k_piece;
        snprintf(size, sizeof size, "%zx\r\n", n);
        r += size + std::string(n, 'a') + "\r\n";
        left -= n;
    }
    return r + "0\r\n\r\n";
}

// A buffer with room for `size` bytes; false, with the run marked failed, when memory ran out.
bool start_buf(benchmark::State &state, mrc_buf *b, size_t size) {
    mrc_buf_init(b);
    if (mrc_buf_reserve(b, size) == 0) return true;
    state.SkipWithError("out of memory");
    return false;
}

// Collects `raw` into `b` in k_piece pieces as socket reads would deliver them, calling
// after_piece(b) after each; stops early when it returns false.
template <class F>
void collect(mrc_buf *b, const std::string &raw, F after_piece) {
    for (size_t off = 0; off < raw.size(); off += k_piece) {
        size_t n = raw.size() - off < k_piece ? raw.size() - off : k_piece;
        mrc_buf_append(b, raw.data() + off, n);
        if (!after_piece(b)) break;
    }
}

// One request as the reader sees it: collect, frame after each piece, parse in place.
void frame_and_parse(benchmark::State &state, const std::string &raw) {
    std::unique_ptr<mrc_http_req> head(new mrc_http_req);
    std::unique_ptr<mrc_http_req> req(new mrc_http_req);
    for (auto _ : state) {
        mrc_buf b;
        if (!start_buf(state, &b, raw.size())) break;
        mrc_framer f;
        mrc_frame_init(&f, k_max_body, head.get());
        int answer = MRC_FRAME_MORE;
        collect(&b, raw, [&](mrc_buf *p) {
            answer = mrc_frame_feed(&f, p->data, p->len);
            return answer == MRC_FRAME_MORE;
        });
        int status;
        const char *msg;
        if (answer != MRC_FRAME_DONE || mrc_http_parse_buf(&b, k_max_body, req.get(), &status, &msg) != 0) {
            state.SkipWithError("request not accepted");
            mrc_buf_free(&b);
            break;
        }
        benchmark::DoNotOptimize(req->body_len);
        mrc_http_req_free(req.get());
        mrc_buf_free(&b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}

void BM_ReferenceCollectOnly(benchmark::State &state) {
    const std::string raw = length_request(static_cast<size_t>(state.range(0)) << 10);
    for (auto _ : state) {
        mrc_buf b;
        if (!start_buf(state, &b, raw.size())) break;
        collect(&b, raw, [](mrc_buf *) { return true; });
        benchmark::DoNotOptimize(b.data);
        mrc_buf_free(&b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}

void BM_FrameLengthBody(benchmark::State &state) {
    frame_and_parse(state, length_request(static_cast<size_t>(state.range(0)) << 10));
}

void BM_FrameChunkedBody(benchmark::State &state) {
    frame_and_parse(state, chunked_request(static_cast<size_t>(state.range(0)) << 10));
}

// Body sizes in KiB: the cost per byte stays the same as the body grows.
BENCHMARK(BM_ReferenceCollectOnly)->Arg(240)->Arg(960)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameLengthBody)->Arg(240)->Arg(960)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameChunkedBody)->Arg(240)->Arg(960)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
