// Feeds arbitrary bytes to the HTTP request parser under a small and the default body limit and
// checks its own promises on every input: the result, the record's texts and limits, the body
// ownership, and that every refusal carries a documented status and message.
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
    return 0;
}
