// Authentication: six-digit pairing codes traded for random bearer tokens, the store of paired
// devices (each token kept only as its SHA-256, with an id, a label, a read-only flag and its
// times) and the per-request bearer check. Depends on util and http only. Every field of
// mrc_auth is guarded by auth_mu; the host clock is called outside it, and no other lock (the
// last-error lock aside) is taken under it. The devices listener runs under a lock of its own,
// listen_mu, with auth_mu released (listen_mu may be held while auth_mu is taken, never the
// reverse). Every function is safe on any thread.
#ifndef MRC_AUTH_H
#define MRC_AUTH_H

#include "mrc_http.h"

#include <atomic>

namespace mrc::internal {

constexpr size_t k_device_id_len = 16; // hex digits of a device id

typedef struct mrc_token_slot {
    int32_t in_use;
    int32_t read_only;
    int64_t created_ms; // the clock at the last add or refresh
    uint64_t seq;       // the store's sequence number at the last add or refresh: eviction order
    uint8_t hash[k_sha256_len]; // SHA-256 of the token; the token itself is never kept
    char id[k_device_id_len + 1]; // random, lower-case hex, fixed for the device's life
    char label[64];
    int64_t paired_ms;    // wall clock (or host clock) when the device was paired or added
    int64_t last_used_ms; // the same clock at the last authenticated request, whole minutes; 0 never
} mrc_token_slot;

#define MRC_TOKEN_SLOTS 32

// What one device shows of itself: everything but its token's hash.
struct mrc_device_info {
    char id[k_device_id_len + 1];
    char label[64];
    int32_t read_only;
    int64_t paired_ms;
    int64_t last_used_ms;
};

// Who a presented token belongs to.
struct mrc_caller {
    int known;     // the token is the fixed one or a stored device's
    int read_only; // the device's flag (the fixed token by itself is never read-only)
    char device[k_device_id_len + 1]; // the device's id; empty for the fixed token alone
};

// The pairing and token state of one server. Zero it, then mrc_auth_init.
struct mrc_auth {
    mrc_mutex_t auth_mu;
    mrc_err_rec *err; // where failures are recorded (null: the process-wide record)

    char pair_code[16];
    int64_t pair_expires_ms;
    int32_t pair_active;
    int64_t pair_fail_times[5];
    int32_t pair_fail_count;
    // The failures of requests sent by pages of other origins, counted apart so that such a page
    // never locks out the player's own page or clients that are no browser.
    int64_t pair_fail_foreign_times[5];
    int32_t pair_fail_foreign_count;
    mrc_token_slot tokens[MRC_TOKEN_SLOTS];
    uint64_t token_seq; // last sequence number handed to a token slot
    mrc_clock_fn clock_fn;
    void *clock_ctx;
    char static_bearer_token[128]; // the host's fixed token; empty: none
    uint8_t static_hash[k_sha256_len]; // its SHA-256, what presented tokens are compared with
    // Told when stored tokens stop being valid (revocation, eviction, import), under auth_mu: it
    // must neither block nor take a lock. Null: nobody listens.
    void (*on_tokens_dropped)(void *ctx);
    void *on_tokens_dropped_ctx;
    // Told, with no lock held, when the listener is (or would be) told of a change: the live
    // lists of devices follow it. It must not block. Null: nobody listens.
    void (*on_devices_told)(void *ctx);
    void *on_devices_told_ctx;
    // Counts the changes of the set of devices (under auth_mu); the listener has been told of
    // every change up to devices_told (under listen_mu).
    uint64_t devices_gen;
    int32_t last_use_pending;  // a last-use time moved since the listener was last called
    int64_t last_use_told_ms;  // when the listener was last called (wall or host clock)

    // The host's devices listener, its argument and the object handed to it; under listen_mu.
    mrc_mutex_t listen_mu;
    mrc_devices_fn listener;
    void *listener_ctx;
    mrc_server *listener_owner;
    uint64_t devices_told;
    // The thread running the listener, while `listening` is set (read by any thread).
    std::atomic<bool> listening;
    std::atomic<pthread_t> listening_th;
};

void mrc_auth_init(mrc_auth *a, mrc_err_rec *err);
void mrc_auth_destroy(mrc_auth *a);
// The clock that pairing lifetimes and rate windows follow (null fn: the monotonic clock).
void mrc_auth_set_clock(mrc_auth *a, mrc_clock_fn fn, void *ctx);
// The time the pairing rules follow: the host clock when one is set (called outside auth_mu),
// else the monotonic clock (also for a null `a`).
int64_t mrc_auth_now_ms(mrc_auth *a);
// Replaces the fixed token (null or empty: none).
void mrc_auth_set_static_token(mrc_auth *a, const char *token);

// Lifetime of a pairing code in seconds for a wished one: 0 or less gives 300, above 3600 gives
// 3600, the whole 64-bit value compared.
int mrc_auth_pair_ttl(int64_t wished_sec);
// A new code (replacing any earlier one) into out_code[cap >= 7]; MRC_OK or an MRC_ERR_* code.
int mrc_auth_pair_begin(mrc_auth *a, char *out_code, size_t cap, int ttl_sec);
// Spends a valid code for a new token written to out_token[cap >= 65]; MRC_ERR_AUTH for a wrong
// or expired code, MRC_ERR_RATE_LIMIT after too many failures within a minute. `cross_origin`:
// the attempt comes from a page of another origin, whose failures count in a window of their own
// (with the same limit); a success clears both windows.
int mrc_auth_pair_verify(mrc_auth *a, const char *code, const char *client_name, char *out_token,
                         size_t cap, bool cross_origin = false);
// Adds or refreshes a token (a full store gives up the oldest); MRC_OK, MRC_ERR_INVALID, or
// MRC_ERR_INTERNAL when no device id could be drawn.
int mrc_auth_add_token(mrc_auth *a, const char *token, const char *label, int read_only);
// Forgets every token, the pairing code and the failure count.
int mrc_auth_revoke_all(mrc_auth *a);
// Tokens in the store, the fixed token included.
int mrc_auth_count(mrc_auth *a);
// 1 when the request carries a known bearer token (its read-only flag in *out_token_ro), else 0.
// Counts as a use of the device (its last-use time).
int mrc_auth_check_request(mrc_auth *a, const mrc_http_req *req, int *out_token_ro);
// The same, telling who the caller is.
int mrc_auth_check_caller(mrc_auth *a, const mrc_http_req *req, mrc_caller *out);
// The token of the request's "Authorization: Bearer" header (pointing into req), or null.
const char *mrc_auth_bearer(const mrc_http_req *req);
// 1 when `presented` is a known token (its read-only flag in *out_token_ro), else 0. Not a use.
int mrc_auth_check_token(mrc_auth *a, const char *presented, int *out_token_ro);

// Who `presented` is, without counting it as a use; 1 when known.
int mrc_auth_who(mrc_auth *a, const char *presented, mrc_caller *out);
// 1 when the token whose SHA-256 this is is known, else 0. Not a use. Holders of a token for
// later checks (a live stream) keep this hash, never the token.
int mrc_auth_check_hash(mrc_auth *a, const uint8_t hash[k_sha256_len]);

// ---- devices ----
// The stored devices, oldest first, into out[MRC_TOKEN_SLOTS]; their number.
int mrc_auth_devices(mrc_auth *a, mrc_device_info *out);
// Whether the device `self` (empty: the fixed token, or no token where none is needed) may see
// every device: it is read-write now. False for a device no longer stored.
bool mrc_auth_sees_all(mrc_auth *a, const char *self);
// The devices as a JSON array in d, oldest first: all of them when `all`, else only `self`'s
// own; each {"id","label","read_only","paired_ms","last_used_ms","this"} ("this": it is `self`).
// Null when out of memory.
yyjson_mut_val *mrc_auth_devices_json(mrc_auth *a, const char *self, bool all, yyjson_mut_doc *d);
// Revokes the device with this id: MRC_OK, MRC_ERR_INVALID (null), MRC_ERR_NOT_FOUND.
int mrc_auth_revoke_device(mrc_auth *a, const char *id);
// Renames a device: MRC_OK, MRC_ERR_BAD_REQUEST (a label that mrc_auth_label_ok refuses),
// MRC_ERR_NOT_FOUND, MRC_ERR_INVALID (null).
int mrc_auth_rename_device(mrc_auth *a, const char *id, const char *label);
// A label that may be stored as given: 1 to 63 bytes of UTF-8 without control characters.
bool mrc_auth_label_ok(const char *label, size_t len);
// The label stored for a name given at pairing or by the host: control characters and bytes
// that are not UTF-8 dropped, cut at a character boundary to fit out[cap].
void mrc_auth_clean_label(char *out, size_t cap, const char *name);
// Every device as JSON text (release with free), or null when out of memory.
char *mrc_auth_devices_export(mrc_auth *a);
// Replaces every device by those of an exported text. MRC_OK; MRC_ERR_BAD_REQUEST with the
// first fault's message in msg[cap] (nothing changed); MRC_ERR_NOMEM.
int mrc_auth_devices_import(mrc_auth *a, const char *json, size_t len, char *msg, size_t cap);
// The longest text mrc_auth_devices_import reads.
constexpr size_t k_devices_import_max = 65536;
// Installs the listener (null fn: none); after it returns no earlier listener runs. MRC_OK, or
// MRC_ERR_STATE when called from inside the listener itself.
int mrc_auth_set_listener(mrc_auth *a, mrc_devices_fn fn, void *ctx, mrc_server *owner);

} // namespace mrc::internal

#endif // MRC_AUTH_H
