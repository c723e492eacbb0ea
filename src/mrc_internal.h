// Internal layout of the server object and the types and functions shared between the
// library's source files. One source file per subsystem; dependencies point one way:
// util <- http <- auth <- routes <- mcp, net; mrc.cpp (public interface) ties them together.
#ifndef MRC_INTERNAL_H
#define MRC_INTERNAL_H

#include "mrc.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include <yyjson.h>

#if defined(__GNUC__) || defined(__clang__)
#define MRC_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define MRC_PRINTF(f, a)
#endif

typedef pthread_mutex_t mrc_mutex_t;
typedef int mrc_sock_t;
typedef pthread_t mrc_thread_t;

// ---- result codes and error recording (mrc_util.cpp) ----
void mrc_set_global_err(int code, const char *fmt, ...) MRC_PRINTF(2, 3);
const char *mrc_get_global_err(void);
int mrc_get_global_err_code(void);
void mrc_set_err(mrc_server *s, int code, const char *fmt, ...) MRC_PRINTF(3, 4);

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

// ---- byte buffer and helpers (mrc_util.cpp) ----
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

char *mrc_strdup(const char *s);
char *mrc_strndup(const char *s, size_t n);
int mrc_strcasecmp(const char *a, const char *b);
int mrc_strncasecmp(const char *a, const char *b, size_t n);
int mrc_ct_equal(const char *a, const char *b);
// Copies src into dst[cap], cut to cap-1 bytes, always NUL-terminated (cap > 0).
void mrc_copy_text(char *dst, size_t cap, const char *src);

int mrc_is_loopback_host(const char *host);
int mrc_auth_is_active(const mrc_server *s);
int64_t mrc_now_ms(const mrc_server *s);
int mrc_random_bytes(uint8_t *out, size_t len);

void mrc_hex_encode(const uint8_t *in, size_t in_len, char *out);
char *mrc_base64_encode(const uint8_t *in, size_t in_len, size_t *out_len);
int mrc_percent_decode(const char *in, size_t in_len, char *out, size_t out_cap, int plus_as_space);
int mrc_query_get(const char *query, const char *key, char *out, size_t out_cap);

// ---- JSON helpers (mrc_util.cpp) ----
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

// ---- PNG encoder (mrc_util.cpp) ----
uint8_t *mrc_make_solid_png_4x4(uint8_t r, uint8_t g, uint8_t b, uint8_t a, size_t *out_len);

// ---- HTTP (mrc_http.cpp) ----
#define MRC_MAX_HEADERS 64

typedef struct mrc_header {
    char name[64];
    char value[512];
} mrc_header;

typedef struct mrc_http_req {
    char method[16];
    char raw_target[2048];
    char path[1024];
    char query[1024];
    mrc_header headers[MRC_MAX_HEADERS];
    int32_t header_count;
    uint8_t *body; // owned, NUL after the last byte; null when none
    size_t body_len;
    int32_t is_loopback_peer;
} mrc_http_req;

int mrc_http_parse(const uint8_t *raw, size_t raw_len, uint32_t max_body, mrc_http_req *out_req,
                   int *out_http_status, const char **out_err_msg);
// The same parse for bytes collected in `raw`, without a second copy of the body: on success
// the body is moved to the start of raw's block and the record takes the block over (raw is
// then empty, or keeps its block when the request has no body). The bytes in `raw` are
// undefined after the call; the caller frees raw as usual.
int mrc_http_parse_buf(mrc_buf *raw, uint32_t max_body, mrc_http_req *out_req, int *out_http_status,
                       const char **out_err_msg);
const char *mrc_http_header(const mrc_http_req *req, const char *name);
void mrc_http_req_free(mrc_http_req *req);

int mrc_http_build_response(mrc_buf *out, int status, const char *reason, const char *content_type,
                            const char *extra_headers, const void *body, size_t body_len);
int mrc_http_build_json_err(mrc_buf *out, int http_status, const char *code_str, const char *message,
                            const char *extra_headers);

#define MRC_JSON_CT "application/json; charset=utf-8"

// ---- authentication (mrc_auth.cpp) ----
typedef struct mrc_token_slot {
    int32_t in_use;
    int32_t read_only;
    int64_t created_ms;
    uint64_t seq; // the store's sequence number at the last add or refresh: eviction order
    char token[128];
    char label[64];
} mrc_token_slot;

#define MRC_TOKEN_SLOTS 32

// Lifetime of a pairing code in seconds for a wished one: 0 or less gives 300, above 3600 gives
// 3600, the whole 64-bit value compared.
int mrc_auth_pair_ttl(int64_t wished_sec);
int mrc_auth_pair_begin(mrc_server *s, char *out_code, size_t cap, int ttl_sec);
int mrc_auth_pair_verify(mrc_server *s, const char *code, const char *client_name, char *out_token,
                         size_t cap);
int mrc_auth_add_token(mrc_server *s, const char *token, const char *label, int read_only);
int mrc_auth_revoke_all(mrc_server *s);
int mrc_auth_count(const mrc_server *s);
int mrc_auth_check_request(mrc_server *s, const mrc_http_req *req, int *out_token_ro);

// ---- network (mrc_net.cpp) ----
typedef struct mrc_worker_slot {
    int32_t active;   // 1 while a connection is handed to the slot's worker
    int32_t joinable; // 1 once the slot's worker thread exists; it stays until mrc_net_stop
    int32_t quit;     // set by the stop: a parked worker ends instead of waiting again
    mrc_sock_t client_fd;
    int32_t is_loopback;
    mrc_thread_t thread;
    mrc_server *server;
    // The parked worker waits here (with net_mu) for its next connection or the stop.
    // Initialised with the thread, destroyed after the join.
    pthread_cond_t wake;
} mrc_worker_slot;

#define MRC_WORKER_SLOTS 16

int mrc_net_start(mrc_server *s);
int mrc_net_stop(mrc_server *s);
void mrc_net_close_sock(mrc_sock_t fd);

// ---- simulated player (mrc_fake.cpp) ----
typedef struct mrc_fake_state mrc_fake_state;
mrc_fake_state *mrc_fake_create(void);
void mrc_fake_destroy(mrc_fake_state *st);
void mrc_fake_fill_vtable(mrc_fake_state *st, mrc_backend *b);
// Switches the simulated clock on or off: while on and playing, the position advances with
// now_ms (milliseconds; only differences matter) at the playback rate and stops at the
// duration. now_ms is called under the player's own lock and must not call back into it.
void mrc_fake_set_clock(mrc_fake_state *st, int on, int64_t (*now_ms)(void *), void *ctx);
// Copies of the remembered names (last template click, menu handler, custom action); any
// output may be NULL. For tests and diagnostics.
void mrc_fake_remembered(mrc_fake_state *st, char *click, size_t click_cap, char *menu,
                         size_t menu_cap, char *action, size_t action_cap);

// ---- backend table (mrc.cpp) ----
// Releases what a backend operation handed out: free_buf(ctx, ptr), or free() without one.
void mrc_backend_free(const mrc_backend *b, void *ptr);

// One installed backend: an immutable copy of the table plus the simulated player behind it
// (if any). Requests hold a reference for as long as they use the table, so replacing the
// backend never frees a simulated player under a running operation.
typedef struct mrc_backend_ref {
    std::atomic<int> refs;
    mrc_backend table;
    mrc_fake_state *fake; // owned; destroyed with the last reference
} mrc_backend_ref;

// The current backend with one reference taken, or null when none is installed. Takes `mu`
// for the pointer read only. Release with mrc_backend_release (null is accepted).
mrc_backend_ref *mrc_backend_acquire(mrc_server *s);
void mrc_backend_release(mrc_backend_ref *r);

// Scoped reference to the current backend.
class mrc_backend_hold {
public:
    explicit mrc_backend_hold(mrc_server *s) : r_(mrc_backend_acquire(s)) {}
    ~mrc_backend_hold() { mrc_backend_release(r_); }
    mrc_backend_hold(const mrc_backend_hold &) = delete;
    mrc_backend_hold &operator=(const mrc_backend_hold &) = delete;
    // The table, or null when no backend is installed.
    const mrc_backend *get() const { return r_ ? &r_->table : nullptr; }

private:
    mrc_backend_ref *r_;
};

// ---- router and MCP (mrc_routes.cpp, mrc_mcp.cpp) ----
// Parses raw request bytes and writes the answer into `out`: the parser's refusal as a JSON
// error with code "http_error", or the router's response. Shared by sockets and dispatch (mrc.cpp).
void mrc_serve_raw(mrc_server *s, const uint8_t *raw, size_t raw_len, int is_loopback, mrc_buf *out);
// The same for bytes collected in `raw`, which is released as soon as they are parsed.
void mrc_serve_buf(mrc_server *s, mrc_buf *raw, int is_loopback, mrc_buf *out);
void mrc_handle_http_request(mrc_server *s, const mrc_http_req *req, mrc_buf *out_resp);
void mrc_handle_mcp(mrc_server *s, const mrc_http_req *req, int effective_ro, mrc_buf *out_resp);

// ---- the server object ----
struct mrc_server {
    mrc_mutex_t mu;      // configuration, backend, fake_state, counters, status_cache
    mrc_mutex_t auth_mu; // pairing state, token slots, clock
    mrc_mutex_t net_mu;  // running state, listening socket, worker slots

    char bind_host[128];
    int32_t port;
    int32_t enable_mcp;
    int32_t read_only;
    int32_t require_auth;
    int32_t allow_unauth_lan;
    char server_name[128];
    char product_version[64];
    char static_bearer_token[128];
    uint32_t max_body_bytes;
    uint32_t io_timeout_ms;
    int32_t web_remote;      // "web_remote": serve the embedded remote page (default 1)
    int32_t simulated_clock; // "simulated_clock": the simulated player's position follows time

    int32_t has_backend;
    mrc_backend backend;       // copy of the installed table; all zero when none
    mrc_fake_state *fake_state; // the simulated player when it is the backend (owned via backend_cur)

    char pair_code[16];
    int64_t pair_expires_ms;
    int32_t pair_active;
    int64_t pair_fail_times[5];
    int32_t pair_fail_count;
    mrc_token_slot tokens[MRC_TOKEN_SLOTS];
    uint64_t token_seq; // last sequence number handed to a token slot
    mrc_clock_fn clock_fn;
    void *clock_ctx;

    int32_t running;
    int32_t stopping;
    int32_t bound_port;
    mrc_sock_t listen_fd;
    int wake_pipe[2];
    int32_t accept_thread_started;
    mrc_thread_t accept_thread;
    mrc_worker_slot workers[MRC_WORKER_SLOTS];

    uint64_t req_total;
    uint64_t mcp_total;

    int32_t last_err_code;
    char last_err[512];
    char *status_cache;

    // Reference-counted snapshot that request threads use (see mrc_backend_acquire).
    mrc_backend_ref *backend_cur;
    // Serialises mrc_start and mrc_stop, so that two host threads starting or stopping at once
    // neither bind twice nor join one thread twice. Held across a whole start or stop (joins
    // included); the server's threads never take it.
    mrc_mutex_t life_mu;
};

#endif // MRC_INTERNAL_H
