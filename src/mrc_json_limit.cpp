// Bounded parsing of client JSON: a counting allocator in front of malloc.
#include "mrc_json_limit.h"

#include <stdlib.h>

namespace mrc::internal {

namespace {

constexpr size_t k_floor = 256 * 1024;
constexpr size_t k_per_byte = 4;

// Counts what the parser holds while it reads; used only during the read (its context lives on
// the reader's stack, and the finished document's allocator loses it, see below).
struct budget {
    size_t used;
    size_t limit;
    bool refused;
};

bool take(budget *b, size_t n) {
    if (n > b->limit - b->used) {
        b->refused = true;
        return false;
    }
    b->used += n;
    return true;
}

void *counted_malloc(void *ctx, size_t size) {
    budget *b = static_cast<budget *>(ctx);
    if (!b || !take(b, size)) return nullptr;
    void *p = malloc(size);
    if (!p) b->used -= size;
    return p;
}

// The old block counts until the new one exists, as a moving realloc holds both.
void *counted_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    budget *b = static_cast<budget *>(ctx);
    if (!b || !take(b, size)) return nullptr;
    void *p = realloc(ptr, size);
    b->used -= p ? old_size : size;
    return p;
}

void plain_free(void *, void *ptr) { free(ptr); }

} // namespace

size_t mrc_json_memory_limit(size_t len) {
    if (len > (SIZE_MAX - k_floor) / k_per_byte) return SIZE_MAX;
    return k_floor + k_per_byte * len;
}

mrc_json_read mrc_json_read_limited(const char *text, size_t len, size_t limit, mrc_doc_ptr *out) {
    out->reset();
    budget b{0, limit, false};
    yyjson_alc alc{counted_malloc, counted_realloc, plain_free, &b};
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), len, 0, &alc, &err);
    if (!doc) {
        if (err.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) return mrc_json_read::invalid;
        return b.refused ? mrc_json_read::too_big : mrc_json_read::nomem;
    }
    // A read document only frees; with no context its allocator refuses anything else, so the
    // budget on this stack is never reached through it later.
    doc->alc.ctx = nullptr;
    out->reset(doc);
    return mrc_json_read::ok;
}

mrc_json_read mrc_json_read_body(const mrc_http_req *req, mrc_doc_ptr *out) {
    const char *text = reinterpret_cast<const char *>(req->body);
    size_t len = req->body ? req->body_len : 0;
    return mrc_json_read_limited(text ? text : "", len, mrc_json_memory_limit(len), out);
}

bool mrc_json_backend_text_ok(const char *text, size_t len) {
    // Most answers are small: their tree fits a pool on this stack, with no heap work; the rest,
    // or one whose tree does not fit, is read with the bounded reader.
    constexpr size_t k_small_text = 1024;
    alignas(16) char pool[8192];
    yyjson_alc alc;
    if (len <= k_small_text && yyjson_alc_pool_init(&alc, pool, sizeof pool)) {
        yyjson_read_err err;
        yyjson_doc *d = yyjson_read_opts(const_cast<char *>(text), len, 0, &alc, &err);
        if (d) {
            yyjson_doc_free(d);
            return true;
        }
        if (err.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) return false;
    }
    mrc_doc_ptr doc;
    return mrc_json_read_limited(text, len, mrc_json_memory_limit(len), &doc) != mrc_json_read::invalid;
}

void mrc_json_send_too_big(mrc_buf *out) {
    mrc_http_build_json_err(out, 413, "http_error", "JSON body needs more memory to parse than allowed", nullptr);
}

} // namespace mrc::internal
