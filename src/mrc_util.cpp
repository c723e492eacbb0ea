// Foundation utilities: result codes and last-error records, the growable byte buffer, text
// comparison (plain, case-insensitive, constant-time), the loopback rule, clocks and randomness,
// hex / SHA-256 / Base64 / percent-decoding, query lookup and JSON helpers.
#include "mrc_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

// ---------------------------------------------------------------------------------------------
// Result codes and error recording

static constexpr const char *k_err_text[] = {
    "ok",
    "invalid argument",
    "out of memory",
    "socket bind/listen failed",
    "invalid server state",
    "authentication failed",
    "rate limit exceeded",
    "read-only mode",
    "not implemented",
    "backend error",
    "internal error",
    "not found",
    "bad request",
};

// Codes run from 0 down to -12 and are negated to index the table, so -6 reads entry 6, "rate
// limit exceeded". A new code needs both a table entry and a lower bound here.
extern "C" MRC_API const char *mrc_strerror(int code) {
    if (code > 0 || code < -12) return "unknown error";
    return k_err_text[-code];
}

namespace mrc::internal {

static char g_last_err[512];
static int g_last_err_code;
// Guards the writes of every last-error record (process-wide and per object), so that a
// stored text is always complete and matches its code even when many threads fail at once.
static std::mutex g_err_mu;

// Copies without a length check: `text` must fit the 512-byte field with its NUL, which holds
// because callers pass what format_err wrote into a 512-byte array.
static void store_err(int *code_field, char *text_field, int code, const char *text) {
    std::lock_guard<std::mutex> g(g_err_mu);
    *code_field = code;
    memcpy(text_field, text, strlen(text) + 1);
}

// Cuts the message at 511 characters; a null format or a formatting failure leaves an empty text.
// The caller keeps charge of va_start and va_end.
static void format_err(char out[512], const char *fmt, va_list ap) {
    out[0] = '\0';
    if (fmt && vsnprintf(out, 512, fmt, ap) < 0) out[0] = '\0';
}

void mrc_set_global_err(int code, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    format_err(text, fmt, ap);
    va_end(ap);
    store_err(&g_last_err_code, g_last_err, code, text);
}

const char *mrc_get_global_err(void) { return g_last_err; }
int mrc_get_global_err_code(void) { return g_last_err_code; }

void mrc_err_set(mrc_err_rec *rec, int code, const char *fmt, ...) {
    char text[512]; // formatted first: an argument may point into the record being written
    va_list ap;
    va_start(ap, fmt);
    format_err(text, fmt, ap);
    va_end(ap);
    if (rec)
        store_err(&rec->code, rec->text, code, text);
    else
        store_err(&g_last_err_code, g_last_err, code, text);
}

// Default attributes give no promise of recursion, so a thread must not lock a mutex it already
// holds.
void mrc_mutex_init(mrc_mutex_t *m) { pthread_mutex_init(m, nullptr); }
void mrc_mutex_destroy(mrc_mutex_t *m) { pthread_mutex_destroy(m); }
void mrc_mutex_lock(mrc_mutex_t *m) { pthread_mutex_lock(m); }
void mrc_mutex_unlock(mrc_mutex_t *m) { pthread_mutex_unlock(m); }

// ---------------------------------------------------------------------------------------------
// Byte buffer

void mrc_buf_init(mrc_buf *b) {
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

// Resetting the fields after the free lets the buffer be used again and makes a second call
// harmless.
void mrc_buf_free(mrc_buf *b) {
    free(b->data);
    mrc_buf_init(b);
}

// Ensures room for `extra` more bytes plus the NUL, without changing `len`. An empty buffer asked
// for 300 bytes needs 301, so the capacity goes from 256 to 512.
int mrc_buf_reserve(mrc_buf *b, size_t extra) {
    // Tested by subtraction, because the sum on the next line could wrap round and pass for a
    // small request.
    if (extra > SIZE_MAX - b->len - 1) return -1;
    size_t need = b->len + extra + 1;
    if (need <= b->cap) return 0;
    size_t cap = b->cap ? b->cap : 256;
    while (cap < need) {
        // With the top bit set, doubling would overflow to 0 and the loop would never end; the
        // exact need is taken instead.
        if (cap & ~(SIZE_MAX >> 1)) {
            cap = need;
            break;
        }
        cap *= 2;
    }
    // The result goes to a temporary because a failed realloc leaves the old block allocated, and
    // the buffer must still own it.
    void *p = realloc(b->data, cap);
    if (!p) return -1;
    b->data = static_cast<uint8_t *>(p);
    b->cap = cap;
    return 0;
}

int mrc_buf_append(mrc_buf *b, const void *data, size_t len) {
    // An empty append still allocates when there is no storage yet, so that `data` becomes a valid
    // empty string and not a null pointer.
    if (len == 0) {
        if (b->data) return 0;
        if (mrc_buf_reserve(b, 1) != 0) return -1;
        b->data[0] = '\0';
        return 0;
    }
    // This may move the storage, so `data` must not point into the same buffer.
    if (mrc_buf_reserve(b, len) != 0) return -1;
    memcpy(b->data + b->len, data, len);
    b->len += len;
    b->data[b->len] = '\0';
    return 0;
}

int mrc_buf_append_str(mrc_buf *b, const char *s) {
    if (!s) return 0;
    return mrc_buf_append(b, s, strlen(s));
}

int mrc_buf_appendf(mrc_buf *b, const char *fmt, ...) {
    char stack[512];
    va_list ap, ap2;
    va_start(ap, fmt);
    // The first vsnprintf uses up `ap`, so a second argument list is kept for the case where the
    // text has to be formatted again.
    va_copy(ap2, ap);
    int n = vsnprintf(stack, sizeof stack, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return -1;
    }
    int rc;
    // `n` leaves out the NUL, so 511 characters still fit the stack array while 512 go to the heap
    // path.
    if (static_cast<size_t>(n) < sizeof stack) {
        rc = mrc_buf_append(b, stack, static_cast<size_t>(n));
    } else {
        char *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (!heap) {
            va_end(ap2);
            return -1;
        }
        vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, ap2);
        rc = mrc_buf_append(b, heap, static_cast<size_t>(n));
        free(heap);
    }
    va_end(ap2);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Text

char *mrc_strdup(const char *s) {
    if (!s) return nullptr;
    return mrc_strndup(s, strlen(s));
}

char *mrc_strndup(const char *s, size_t n) {
    if (!s) return nullptr;
    // Reads at most n bytes, so `s` needs no NUL within that range; a NUL found earlier ends the
    // copy.
    size_t len = strnlen(s, n);
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p) return nullptr;
    memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

// Works on ASCII letters only and ignores the locale; bytes above 127 compare as they are.
static inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

int mrc_strcasecmp(const char *a, const char *b) {
    // Null sorts before any text, the empty one included, and two nulls are equal.
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (;; a++, b++) {
        unsigned char ca = fold(static_cast<unsigned char>(*a));
        unsigned char cb = fold(static_cast<unsigned char>(*b));
        // Equal bytes reach this return only at the NUL, giving 0. Otherwise the sign follows the
        // folded bytes: "A" against "b" gives 97 - 98 = -1.
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int mrc_strncasecmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = fold(static_cast<unsigned char>(a[i]));
        unsigned char cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

// Two nulls are not equal here, unlike in mrc_strcasecmp, so an absent value can never match
// another absent one.
int mrc_ct_equal(const char *a, const char *b) {
    if (!a || !b) return 0;
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    // Differences are gathered over the longer length with no early exit; a length mismatch
    // already counts as one. The volatile keeps the compiler from cutting the loop short once the
    // result is known.
    volatile unsigned diff = (la != lb) ? 1u : 0u;
    for (size_t i = 0; i < n; i++) {
        // Past its end the shorter text counts as zeros, so the loop does not read beyond either
        // text.
        unsigned ca = i < la ? static_cast<unsigned char>(a[i]) : 0u;
        unsigned cb = i < lb ? static_cast<unsigned char>(b[i]) : 0u;
        diff = diff | (ca ^ cb);
    }
    return diff == 0;
}

int mrc_ct_equal_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
    volatile unsigned diff = 0;
    for (size_t i = 0; i < n; i++) diff = diff | (static_cast<unsigned>(a[i]) ^ b[i]);
    return diff == 0;
}

namespace {

// Lead bytes of well-formed UTF-8: how many continuation bytes follow and the range the first
// of them must lie in (the others lie in 80..BF); the narrower first ranges rule out overlong
// forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
struct utf8_lead {
    uint8_t first, last; // lead byte range
    uint8_t follow;
    uint8_t lo, hi;      // range of the first continuation byte
};
constexpr utf8_lead k_utf8_leads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

// The length of the sequence at p[0] (n > 0 bytes left); *ok says whether it is well-formed.
// An ill-formed one is its maximal subpart: the lead byte and the continuation bytes that could
// still have completed it, at least one byte.
size_t utf8_sequence(const uint8_t *p, size_t n, bool *ok) {
    *ok = true;
    if (p[0] < 0x80) return 1;
    const utf8_lead *lead = nullptr;
    for (const utf8_lead &l : k_utf8_leads)
        if (p[0] >= l.first && p[0] <= l.last) lead = &l;
    if (!lead) return *ok = false, 1;
    size_t i = 1;
    for (uint8_t lo = lead->lo, hi = lead->hi; i <= lead->follow && i < n && p[i] >= lo && p[i] <= hi; i++)
        lo = 0x80, hi = 0xBF;
    *ok = i == size_t(lead->follow) + 1;
    return i;
}

} // namespace

size_t mrc_utf8_seq_len(const unsigned char *s) {
    // A NUL never continues a sequence, so the walk stops at the text's end.
    bool ok;
    size_t n = utf8_sequence(s, 4, &ok);
    return ok ? n : 0;
}

void mrc_wipe(void *p, size_t n) {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--) *v++ = 0;
}

void mrc_copy_text(char *dst, size_t cap, const char *src) {
    if (!cap) return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    // memmove allows `src` to lie inside `dst`; a null `src` skips the copy and leaves an empty
    // text.
    if (n) memmove(dst, src, n);
    dst[n] = '\0';
}


const char *mrc_utf8_repaired(const char *text, size_t n, mrc_buf *spare, size_t *len) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    *len = n;
    size_t i = 0;
    bool ok = true;
    size_t step = 0;
    while (i < n && (step = utf8_sequence(p + i, n - i, &ok), ok)) i += step;
    if (i == n) return text;
    static const char k_replacement[] = "\xEF\xBF\xBD";
    spare->len = 0;
    if (mrc_buf_reserve(spare, n) != 0 || mrc_buf_append(spare, p, i) != 0) return text;
    size_t good = i; // start of the well-formed run not yet copied
    for (; i < n; i += step) {
        step = utf8_sequence(p + i, n - i, &ok);
        if (ok) continue;
        if (mrc_buf_append(spare, p + good, i - good) != 0 || mrc_buf_append(spare, k_replacement, 3) != 0) return text;
        good = i + step;
    }
    if (mrc_buf_append(spare, p + good, n - good) != 0) return text;
    *len = spare->len;
    return reinterpret_cast<const char *>(spare->data);
}

// ---------------------------------------------------------------------------------------------
// Policy and environment

int mrc_is_loopback_host(const char *host) {
    if (!host || !*host) return 1;
    return strcmp(host, "127.0.0.1") == 0 || strcmp(host, "::1") == 0 ||
           mrc_strcasecmp(host, "localhost") == 0;
}

int64_t mrc_monotonic_ms(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // Fallback when the monotonic clock cannot be read: wall-clock time, in steps of whole
    // seconds.
    return static_cast<int64_t>(time(nullptr)) * 1000;
}

int64_t mrc_wall_ms(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<int64_t>(time(nullptr)) * 1000;
}

int mrc_random_bytes(uint8_t *out, size_t len) {
    if (!out || len == 0) return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, out + got, len - got);
        // A signal may interrupt the read before any byte arrives, so that case is retried; short
        // reads simply continue at `got`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A partial fill counts as failure, so on -1 the contents of `out` must not be used as random
    // bytes.
    return got == len ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Encodings

void mrc_hex_encode(const uint8_t *in, size_t in_len, char *out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < in_len; i++) {
        // High half first: 0xAF becomes "af".
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * in_len] = '\0';
}

// SHA-256 as FIPS 180-4 defines it: 64-byte blocks, big-endian words, the message padded with
// 0x80, zeros and its length in bits.
namespace {

constexpr uint32_t k_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_block(uint32_t h[8], const uint8_t *p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k_sha256_k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    mrc_wipe(w, sizeof w);
}

} // namespace

void mrc_sha256(const void *in, size_t in_len, uint8_t out[k_sha256_len]) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const uint8_t *p = static_cast<const uint8_t *>(in);
    size_t left = in_len;
    for (; left >= 64; left -= 64, p += 64) sha256_block(h, p);
    // The tail, the padding and the length fill one or two last blocks.
    uint8_t last[128] = {0};
    if (left) memcpy(last, p, left);
    last[left] = 0x80;
    size_t blocks = left + 9 <= 64 ? 1 : 2;
    uint64_t bits = uint64_t(in_len) * 8;
    for (int i = 0; i < 8; i++) last[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t b = 0; b < blocks; b++) sha256_block(h, last + 64 * b);
    mrc_wipe(last, sizeof last);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
}

char *mrc_base64_encode(const uint8_t *in, size_t in_len, size_t *out_len) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!in && in_len) return nullptr;
    // Keeps the size computed below, with its NUL, from overflowing size_t.
    if (in_len > (SIZE_MAX - 1) / 4 * 3 - 2) return nullptr;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    size_t n = (in_len + 2) / 3 * 4;
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    size_t o = 0, i = 0;
    for (; i + 2 < in_len; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = abc[(v >> 6) & 63];
        out[o++] = abc[v & 63];
    }
    // One or two bytes are left over. A single 0x4D gives v = 0x4D0000, indexes 19 and 16, and so
    // "TQ=="; with two bytes the third character carries data and only one '=' follows.
    if (i < in_len) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < in_len) v |= uint32_t(in[i + 1]) << 8;
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = (i + 1 < in_len) ? abc[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    if (out_len) *out_len = o;
    return out;
}

int mrc_hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int mrc_percent_decode(const char *in, size_t in_len, char *out, size_t out_cap, int plus_as_space) {
    if (!out || out_cap == 0) return -1;
    size_t o = 0;
    for (size_t i = 0; i < in_len; i++) {
        if (o + 1 >= out_cap) return -1;
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '%') {
            if (i + 2 >= in_len) return -1;
            int hi = mrc_hex_value(static_cast<unsigned char>(in[i + 1]));
            int lo = mrc_hex_value(static_cast<unsigned char>(in[i + 2]));
            if (hi < 0 || lo < 0) return -1;
            int v = hi * 16 + lo;
            if (v == 0) return -1;
            out[o++] = static_cast<char>(v);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out[o++] = ' ';
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

// Walks the segments between '&' signs and lets the first one whose decoded name equals `key`
// decide; later duplicates are not looked at, even when that value fails to decode. `out` is
// meaningful only when 1 is returned.
int mrc_query_find(const char *query, const char *key, char *out, size_t out_cap) {
    if (out_cap == 0 || !query || !key || !out || !*query) return 0;
    const char *p = query;
    for (;;) {
        const char *amp = strchr(p, '&');
        size_t seg_len = amp ? static_cast<size_t>(amp - p) : strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', seg_len));
        size_t name_len = eq ? static_cast<size_t>(eq - p) : seg_len;
        // The limit applies to the name before decoding, so the result fits `name` with its NUL;
        // longer names are passed over.
        if (name_len <= 127) {
            char name[128];
            if (mrc_percent_decode(p, name_len, name, sizeof name, 1) >= 0 && strcmp(name, key) == 0) {
                // A name without '=' counts as found with an empty value, the same as "name=".
                if (!eq) {
                    out[0] = '\0';
                    return 1;
                }
                size_t vlen = seg_len - name_len - 1;
                if (mrc_percent_decode(eq + 1, vlen, out, out_cap, 1) >= 0) return 1;
                // Tell an escaped NUL apart from a value that is malformed or too long.
                for (size_t i = 0; i + 2 < vlen; i++)
                    if (eq[1 + i] == '%' && eq[2 + i] == '0' && eq[3 + i] == '0') return -1;
                return 0;
            }
        }
        // A trailing '&' ends the search and does not open another, empty segment.
        if (!amp || amp[1] == '\0') return 0;
        p = amp + 1;
    }
}

int mrc_query_get(const char *query, const char *key, char *out, size_t out_cap) {
    return mrc_query_find(query, key, out, out_cap) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// JSON values as argument texts

char *serialize_val_or_null(yyjson_val *v) {
    if (!v || yyjson_is_null(v)) return nullptr;
    return yyjson_val_write(v, 0, nullptr);
}

// `out` borrows from `owned` and lasts only as long as it does. On false it points to `dflt`, so
// the caller must check the result before using it.
bool mrc_json_arg_text(yyjson_val *v, const char *dflt, mrc_text_ptr &owned, const char **out) {
    owned.reset(serialize_val_or_null(v));
    *out = owned ? owned.get() : dflt;
    return owned || !v || yyjson_is_null(v);
}

int32_t mrc_json_low32(yyjson_val *v) {
    // Unsigned values are read apart because those above INT64_MAX have no signed form. The upper
    // bits are then dropped: 4294967297 gives 1 and 4294967295 gives -1.
    uint64_t u = yyjson_is_uint(v) ? yyjson_get_uint(v) : static_cast<uint64_t>(yyjson_get_sint(v));
    return static_cast<int32_t>(static_cast<uint32_t>(u));
}

int mrc_saturating_int(double d) {
    // Only NaN differs from itself. It must be caught first, as it would fail both range tests and
    // reach the cast.
    if (d != d) return -1;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

} // namespace mrc::internal
