// Foundation of the library: locks, the growable byte buffer, text helpers, randomness, codecs,
// query lookup, JSON helpers and last-error records. Depends on nothing but the
// C library and yyjson; knows nothing of the server object. Every function here is thread-safe
// on distinct arguments; none takes a lock of its own except the last-error records.
#ifndef MRC_UTIL_H
#define MRC_UTIL_H

#include "mrc.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include <yyjson.h>

#if defined(__GNUC__) || defined(__clang__)
#define MRC_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define MRC_PRINTF(f, a)
#endif

namespace mrc::internal {

typedef pthread_mutex_t mrc_mutex_t;
typedef int mrc_sock_t;
typedef pthread_t mrc_thread_t;

// The product's name as clients see it (health answer, MCP server info, WWW-Authenticate realm,
// default server name) and the library's own version and ABI revision.
#define MRC_PRODUCT_NAME "halden-player-2027"
constexpr const char k_product_name[] = MRC_PRODUCT_NAME;
constexpr const char k_library_version[] = "1.0.0";
constexpr int k_abi_version = 1;

// Defaults of the configuration record (mrc_config_init) and the body limit's ceiling.
constexpr uint32_t k_default_max_body = 1048576;
constexpr uint32_t k_max_body_cap = 16777216;
constexpr uint32_t k_default_timeout_ms = 10000;

// ---- last-error records ----
// One error record: a code and its text, written as a whole under one process-wide lock so a
// reader never sees a text that does not match its code.
struct mrc_err_rec {
    int code;
    char text[512];
};
// Formats and stores into `rec`, or into the process-wide record when `rec` is null.
void mrc_err_set(mrc_err_rec *rec, int code, const char *fmt, ...) MRC_PRINTF(3, 4);
void mrc_set_global_err(int code, const char *fmt, ...) MRC_PRINTF(2, 3);
// The process-wide record (text stays valid for the process lifetime; it may be overwritten).
const char *mrc_get_global_err(void);
int mrc_get_global_err_code(void);

// ---- locks ----
void mrc_mutex_init(mrc_mutex_t *m);
void mrc_mutex_destroy(mrc_mutex_t *m);
void mrc_mutex_lock(mrc_mutex_t *m);
void mrc_mutex_unlock(mrc_mutex_t *m);

// Scoped lock over an mrc_mutex_t.
class mrc_lock {
public:
    explicit mrc_lock(mrc_mutex_t *m) : m_(m) { mrc_mutex_lock(m_); }
    ~mrc_lock() { mrc_mutex_unlock(m_); }
    mrc_lock(const mrc_lock &) = delete;
    mrc_lock &operator=(const mrc_lock &) = delete;

private:
    mrc_mutex_t *m_;
};

// ---- byte buffer ----
// Growable bytes, always NUL-terminated once allocated. Appends return 0, or -1 when out of
// memory (the buffer is then unchanged). Not thread-safe: one owner at a time.
typedef struct mrc_buf {
    uint8_t *data; // null until the first growth; owned
    size_t len;    // bytes in use, NUL excluded
    size_t cap;    // bytes allocated
} mrc_buf;

void mrc_buf_init(mrc_buf *b);
void mrc_buf_free(mrc_buf *b);
int mrc_buf_reserve(mrc_buf *b, size_t extra);
int mrc_buf_append(mrc_buf *b, const void *data, size_t len);
int mrc_buf_append_str(mrc_buf *b, const char *s);
int mrc_buf_appendf(mrc_buf *b, const char *fmt, ...) MRC_PRINTF(2, 3);

// ---- text ----
// Copies released with free(); null when out of memory (or for a null input).
char *mrc_strdup(const char *s);
char *mrc_strndup(const char *s, size_t n);
// ASCII case-insensitive comparisons, as strcmp/strncmp.
int mrc_strcasecmp(const char *a, const char *b);
int mrc_strncasecmp(const char *a, const char *b, size_t n);
// 1 when equal; the time taken does not depend on where the texts differ.
int mrc_ct_equal(const char *a, const char *b);
// Zeroes n bytes at p (a secret) in a way the optimiser cannot drop as a dead store.
void mrc_wipe(void *p, size_t n);
// Copies src into dst[cap], cut to cap-1 bytes, always NUL-terminated (cap > 0).
void mrc_copy_text(char *dst, size_t cap, const char *src);
// 1 when a[n] and b[n] hold the same bytes; the time taken depends only on n.
int mrc_ct_equal_bytes(const uint8_t *a, const uint8_t *b, size_t n);
// Length of the well-formed UTF-8 sequence starting at s (1 to 4), 0 when none starts there.
// Stops at the first byte that does not fit, so it never reads past a NUL.
size_t mrc_utf8_seq_len(const unsigned char *s);
// The n bytes at p as well-formed UTF-8: p itself when they are, else their copy in `spare`
// (its contents replaced, NUL-terminated) with every maximal ill-formed subsequence turned into
// one U+FFFD, as WHATWG's TextDecoder does; *len receives the result's length. ASCII bytes,
// quotes and backslashes included, are never taken into a replaced sequence, so a JSON text
// keeps its structure. When `spare` cannot grow, p is returned unchanged.
const char *mrc_utf8_repaired(const char *p, size_t n, mrc_buf *spare, size_t *len);

// 1 for a null or empty host, "127.0.0.1", "::1" and "localhost" (any case).
int mrc_is_loopback_host(const char *host);
// Milliseconds of the system's monotonic clock.
int64_t mrc_monotonic_ms(void);
// Milliseconds since 1970 of the system's wall clock (times that outlive the process).
int64_t mrc_wall_ms(void);
// Fills out[len] from the system's CSPRNG; 0 on success, -1 when none can be read.
int mrc_random_bytes(uint8_t *out, size_t len);

// ---- codecs ----
// Lower-case hex of in[in_len] into out[2 * in_len + 1], NUL-terminated.
void mrc_hex_encode(const uint8_t *in, size_t in_len, char *out);
// The value of one hex digit of either case, -1 for any other character.
int mrc_hex_value(unsigned char c);
// SHA-256 of in[in_len] into out[32].
constexpr size_t k_sha256_len = 32;
void mrc_sha256(const void *in, size_t in_len, uint8_t out[k_sha256_len]);
// Base64 text (release with free), its length in *out_len; null when out of memory.
char *mrc_base64_encode(const uint8_t *in, size_t in_len, size_t *out_len);
// Percent-decodes in[in_len] into out[out_cap]; the decoded length, or -1 on a bad escape, an
// escaped NUL, or
// when it does not fit.
int mrc_percent_decode(const char *in, size_t in_len, char *out, size_t out_cap, int plus_as_space);
// The decoded value of `key` in a query string into out[out_cap]: 1 when found and decoded, 0
// when absent, malformed or too long, -1 when the value holds an escaped NUL.
int mrc_query_find(const char *query, const char *key, char *out, size_t out_cap);
// The same with 1 for found and decoded, 0 otherwise.
int mrc_query_get(const char *query, const char *key, char *out, size_t out_cap);

// ---- JSON helpers ----
// Owners of yyjson documents and of texts that yyjson (or malloc) produced.
struct mrc_json_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
    void operator()(char *p) const { free(p); }
};
using mrc_doc_ptr = std::unique_ptr<yyjson_doc, mrc_json_free>;
using mrc_mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, mrc_json_free>;
using mrc_text_ptr = std::unique_ptr<char, mrc_json_free>;

// Compact JSON text of `v` (release with free), or null when `v` is absent, JSON null, or
// cannot be written (out of memory).
char *serialize_val_or_null(yyjson_val *v);
// An optional JSON-value argument: the compact text of `v`, kept in `owned`, or `dflt` when `v`
// is absent or null. False when a present value could not be written: the client's value is
// never silently replaced by the default.
bool mrc_json_arg_text(yyjson_val *v, const char *dflt, mrc_text_ptr &owned, const char **out);

// Low 32 bits of a JSON integer (signed or unsigned), as a signed 32-bit value.
int32_t mrc_json_low32(yyjson_val *v);
// A number truncated toward zero to an int, saturating at INT_MIN and INT_MAX so the conversion
// stays defined (backends check their own ranges); NaN, which strict JSON never yields, gives -1
// ("not given").
int mrc_saturating_int(double d);

} // namespace mrc::internal

#endif // MRC_UTIL_H
