// Feeds arbitrary bytes to the HTTP request parser under a small and the default body limit and
// checks its own promises on every input: the result, the record's texts and limits, the body
// ownership, and that every refusal carries a documented status and message. The incremental
// framer, fed the same bytes in pieces cut at points drawn from the input (byte by byte for
// short inputs), must give the answer it gives on the whole input, and the whole-buffer parse
// must agree with that answer.
#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t k_small_limit = 4096;
constexpr uint32_t k_default_limit = 1048576;

const char *const k_messages[] = {
    "Empty HTTP request",
    "Request header fields too large",
    "Incomplete HTTP headers",
    "NUL byte in HTTP headers",
    "Invalid request line",
    "Malformed request line",
    "Invalid HTTP method",
    "Invalid HTTP method characters",
    "Missing HTTP version",
    "Request URI too long",
    "HTTP Version Not Supported",
    "Query string too long",
    "Invalid or unsafe request path",
    "Too many request headers",
    "Malformed header line",
    "Header name too long",
    "Invalid header name",
    "Header value too long",
    "Invalid Content-Length",
    "Conflicting duplicate Content-Length",
    "Unsupported Transfer-Encoding",
    "Conflicting Content-Length and Transfer-Encoding",
    "Request body exceeds max_body_bytes",
    "Truncated request body",
    "Out of memory",
    "Malformed chunked encoding: missing CRLF",
    "Malformed chunked encoding: empty size",
    "Malformed chunked encoding: invalid hex size",
    "Chunk size overflow",
    "Malformed chunked encoding: incomplete trailer",
    "Malformed chunked encoding: truncated chunk",
    "Malformed chunked encoding: missing chunk CRLF",
    "Invalid header value",
    "Request body too large for this endpoint",
};

void check(bool ok) {
    if (!ok) abort();
}

// Length of a NUL-terminated text that must end inside its field.
size_t text_len(const char *t, size_t cap) {
    const void *nul = memchr(t, 0, cap);
    check(nul != nullptr);
    return static_cast<size_t>(static_cast<const char *>(nul) - t);
}

void check_path(const char *path) {
    size_t n = text_len(path, sizeof(mrc_http_req::path));
    if (strcmp(path, "*") == 0) return;
    check(n >= 1 && path[0] == '/');
    if (n == 1) return;
    // Normalised: no empty or dot segments, no trailing slash, no control bytes or backslash.
    check(path[n - 1] != '/');
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        check(c >= 32 && c != 127 && c != '\\');
        if (c == '/') {
            check(path[i + 1] != '/');
            bool dot = path[i + 1] == '.' && (path[i + 2] == '/' || path[i + 2] == 0);
            bool dotdot = path[i + 1] == '.' && path[i + 2] == '.' && (path[i + 3] == '/' || path[i + 3] == 0);
            check(!dot && !dotdot);
        }
    }
}

void check_success(const mrc_http_req &r, uint32_t limit) {
    size_t m = text_len(r.method, sizeof r.method);
    check(m >= 1 && m <= 15);
    for (size_t i = 0; i < m; i++) check(r.method[i] >= 'A' && r.method[i] <= 'Z');
    size_t t = text_len(r.raw_target, sizeof r.raw_target);
    check(t >= 1);
    check_path(r.path);
    size_t q = text_len(r.query, sizeof r.query);
    check(q == 0 || strchr(r.raw_target, '?') != nullptr);
    check(r.header_count >= 0 && r.header_count <= MRC_MAX_HEADERS);
    for (int32_t i = 0; i < r.header_count; i++) {
        size_t n = text_len(r.headers[i].name, sizeof r.headers[i].name);
        check(n >= 1);
        text_len(r.headers[i].value, sizeof r.headers[i].value);
        check(mrc_http_header(&r, r.headers[i].name) != nullptr);
    }
    if (r.body) {
        check(r.body_len <= limit);
        check(r.body[r.body_len] == 0);
    } else {
        check(r.body_len == 0);
    }
    check(r.is_loopback_peer == 0);
}

void check_refusal(const mrc_http_req &r, int status, const char *msg) {
    check(r.body == nullptr && r.body_len == 0);
    // What was stored before the refusal is still well-formed text.
    text_len(r.method, sizeof r.method);
    text_len(r.raw_target, sizeof r.raw_target);
    text_len(r.path, sizeof r.path);
    text_len(r.query, sizeof r.query);
    check(r.header_count >= 0 && r.header_count <= MRC_MAX_HEADERS);
    for (int32_t i = 0; i < r.header_count; i++) {
        text_len(r.headers[i].name, sizeof r.headers[i].name);
        text_len(r.headers[i].value, sizeof r.headers[i].value);
    }
    check(status == 400 || status == 413 || status == 414 || status == 431 || status == 500 || status == 501 ||
          status == 505);
    check(msg != nullptr);
    bool known = false;
    for (const char *m : k_messages) known = known || strcmp(m, msg) == 0;
    check(known);
    // Every refusal message must make a valid error response.
    mrc_buf b;
    mrc_buf_init(&b);
    check(mrc_http_build_json_err(&b, status, "http_error", msg, nullptr) == 0);
    mrc_buf_free(&b);
}

int parse_once(const uint8_t *data, size_t size, uint32_t limit, mrc_http_req *r) {
    memset(r, 0xA5, sizeof *r); // every reported field must be written by the parser
    int status = 0;
    const char *msg = reinterpret_cast<const char *>(1);
    int rc = mrc_http_parse(data, size, limit, r, &status, &msg);
    check(rc == 0 || rc == -1);
    if (rc == 0) {
        check(status == 200 && msg == nullptr);
        check_success(*r, limit);
    } else {
        check_refusal(*r, status, msg);
    }
    // The in-place parse of the same bytes (as the socket reader does it) agrees.
    static mrc_http_req r2;
    mrc_buf b;
    mrc_buf_init(&b);
    if (mrc_buf_append(&b, data, size) == 0) {
        memset(&r2, 0x5A, sizeof r2);
        int st2 = 0;
        const char *msg2 = nullptr;
        int rc2 = mrc_http_parse_buf(&b, limit, &r2, &st2, &msg2);
        check(rc2 == rc && st2 == status);
        check((msg2 == nullptr) == (msg == nullptr) && (!msg || strcmp(msg, msg2) == 0));
        if (rc == 0) {
            check_success(r2, limit);
            check(r2.body_len == r->body_len && (r2.body == nullptr) == (r->body == nullptr));
            if (r2.body) check(memcmp(r2.body, r->body, r->body_len) == 0);
            check(strcmp(r2.path, r->path) == 0 && r2.header_count == r->header_count);
        } else {
            check(r2.body == nullptr);
        }
        mrc_http_req_free(&r2);
    }
    mrc_buf_free(&b);
    return rc;
}

mrc_http_req g_small, g_default;

struct frame_view {
    int answer;
    int status;
    const char *msg;
    size_t end;
    int32_t framing;
};

// Feeds data[0..size) to a fresh framer at the given cuts (ascending, below size), then whole.
// Each feed reads an exact-size copy, so a sanitizer sees any read past the bytes that arrived.
frame_view frame(const uint8_t *data, size_t size, uint32_t limit, const size_t *cuts, size_t ncuts) {
    static mrc_http_req head;
    mrc_framer f;
    mrc_frame_init(&f, limit, &head);
    for (size_t i = 0; i <= ncuts; i++) {
        size_t n = i < ncuts ? cuts[i] : size;
        uint8_t *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
        check(copy != nullptr);
        if (n) memcpy(copy, data, n);
        int a = mrc_frame_feed(&f, copy, n);
        free(copy);
        check(a == f.answer && (a == MRC_FRAME_MORE || a == MRC_FRAME_DONE || a == MRC_FRAME_REFUSED));
        if (a != MRC_FRAME_MORE) break;
    }
    check(head.body == nullptr);
    if (f.answer == MRC_FRAME_DONE) check(f.end <= size);
    return {f.answer, f.status, f.msg, f.end, f.framing};
}

bool same(const frame_view &a, const frame_view &b) {
    if (a.answer != b.answer) return false;
    if (a.answer == MRC_FRAME_DONE) return a.end == b.end;
    if (a.answer == MRC_FRAME_REFUSED) return a.status == b.status && strcmp(a.msg, b.msg) == 0;
    return true;
}

void check_framing(const uint8_t *data, size_t size, uint32_t limit) {
    frame_view whole = frame(data, size, limit, nullptr, 0);
    // Cut points from a generator seeded by the input itself, so a crash input replays exactly.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 64; i++) x = (x ^ data[i]) * 0x100000001B3ull;
    size_t cuts[2048];
    size_t ncuts = 0;
    if (size <= 256) {
        for (size_t k = 1; k < size; k++) cuts[ncuts++] = k;
    } else {
        for (size_t k = 0; ncuts < 16;) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            k += 1 + static_cast<size_t>(x % (size / 8 + 1));
            if (k >= size) break;
            cuts[ncuts++] = k;
        }
    }
    check(same(frame(data, size, limit, cuts, ncuts), whole));

    // The whole-buffer parse agrees with the framer.
    static mrc_http_req r;
    int status = 0;
    const char *msg = nullptr;
    int rc = mrc_http_parse(data, size, limit, &r, &status, &msg);
    if (whole.answer == MRC_FRAME_REFUSED) {
        check(rc != 0 && status == whole.status && strcmp(msg, whole.msg) == 0);
    } else if (whole.answer == MRC_FRAME_MORE) {
        check(rc != 0 && (status == 400 || status == 431));
    } else {
        // What a reader holds when the framer answers parses; without framing a POST takes every
        // byte that follows, which may pass a limit.
        static mrc_http_req at_end;
        int st2 = 0;
        const char *msg2 = nullptr;
        int rc2 = mrc_http_parse(data, whole.end, limit, &at_end, &st2, &msg2);
        check(rc2 == 0 || (st2 == 500 && strcmp(msg2, "Out of memory") == 0));
        if (whole.framing != MRC_FRAMING_NONE && rc2 == 0) {
            check(rc == 0 && r.body_len == at_end.body_len);
            if (r.body_len) check(memcmp(r.body, at_end.body, r.body_len) == 0);
        }
        mrc_http_req_free(&at_end);
    }
    mrc_http_req_free(&r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int small = parse_once(data, size, k_small_limit, &g_small);
    int dflt = parse_once(data, size, k_default_limit, &g_default);
    // A larger limit only ever admits more; what the small limit accepts parses the same way.
    if (small == 0) {
        check(dflt == 0);
        check(strcmp(g_small.path, g_default.path) == 0);
        check(g_small.header_count == g_default.header_count);
        check(g_small.body_len == g_default.body_len);
        check((g_small.body == nullptr) == (g_default.body == nullptr));
        if (g_small.body) check(memcmp(g_small.body, g_default.body, g_small.body_len) == 0);
    }
    mrc_http_req_free(&g_small);
    mrc_http_req_free(&g_default);
    check_framing(data, size, k_small_limit);
    check_framing(data, size, k_default_limit);
    return 0;
}
