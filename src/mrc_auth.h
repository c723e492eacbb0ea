// Authentication: six-digit pairing codes traded for random bearer tokens, the token store and
// the per-request bearer check. Depends on util and http only. Every field of mrc_auth is
// guarded by auth_mu; the host clock is called outside it, and no other lock (the last-error
// lock aside) is taken under it. Every function is safe on any thread.
#ifndef MRC_AUTH_H
#define MRC_AUTH_H

#include "mrc_http.h"

namespace mrc::internal {

typedef struct mrc_token_slot {
    int32_t in_use;
    int32_t read_only;
    int64_t created_ms;
    uint64_t seq; // the store's sequence number at the last add or refresh: eviction order
    char token[128];
    char label[64];
} mrc_token_slot;

#define MRC_TOKEN_SLOTS 32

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
    // Told when stored tokens stop being valid (revocation, eviction), under auth_mu: it must
    // neither block nor take a lock. Null: nobody listens.
    void (*on_tokens_dropped)(void *ctx);
    void *on_tokens_dropped_ctx;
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
// Adds or refreshes a token (a full store gives up the oldest); MRC_OK or MRC_ERR_INVALID.
int mrc_auth_add_token(mrc_auth *a, const char *token, const char *label, int read_only);
// Forgets every token, the pairing code and the failure count.
int mrc_auth_revoke_all(mrc_auth *a);
// Tokens in the store, the fixed token included.
int mrc_auth_count(mrc_auth *a);
// 1 when the request carries a known bearer token (its read-only flag in *out_token_ro), else 0.
int mrc_auth_check_request(mrc_auth *a, const mrc_http_req *req, int *out_token_ro);
// The token of the request's "Authorization: Bearer" header (pointing into req), or null.
const char *mrc_auth_bearer(const mrc_http_req *req);
// 1 when `presented` is a known token (its read-only flag in *out_token_ro), else 0.
int mrc_auth_check_token(mrc_auth *a, const char *presented, int *out_token_ro);

} // namespace mrc::internal

#endif // MRC_AUTH_H
