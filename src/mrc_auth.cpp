// Authentication: six-digit pairing codes traded for random bearer tokens, and the 32-slot token
// store with the per-request bearer check. Every field here is guarded by auth_mu; the clock is
// read before the lock, and no other lock (the last-error lock included) is taken under it.
#include "mrc_auth.h"

#include <stdio.h>
#include <string.h>

namespace mrc::internal {

namespace {

constexpr int k_default_ttl_sec = 300;
constexpr int k_max_ttl_sec = 3600;
constexpr int64_t k_fail_window_ms = 60000;
constexpr int k_max_fails = 5;
constexpr size_t k_token_bytes = 32;
constexpr size_t k_token_hex = 2 * k_token_bytes; // 64 characters
constexpr size_t k_token_max = sizeof(mrc_token_slot{}.token); // 128: longest text + 1
constexpr char k_bearer[] = "Bearer ";

// a + b and a - b, saturated: a host clock may return any value, and the arithmetic on it must
// not overflow.
int64_t add_sat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t sub_sat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Last-error texts of a failed verify, by result.
struct verify_error {
    int code;
    const char *text;
};
constexpr verify_error k_verify_errors[] = {
    {MRC_ERR_RATE_LIMIT, "Too many failed pairing attempts"},
    {MRC_ERR_AUTH, "Invalid or expired pairing code"},
    {MRC_ERR_INTERNAL, "CSPRNG failed"},
    {MRC_ERR_INVALID, "mrc_pair_verify: could not store the token"},
};

void clear_code_locked(mrc_auth *s) {
    mrc_wipe(s->pair_code, sizeof s->pair_code);
    s->pair_expires_ms = 0;
    s->pair_active = 0;
}

} // namespace

void mrc_auth_init(mrc_auth *a, mrc_err_rec *err) {
    mrc_mutex_init(&a->auth_mu);
    a->err = err;
}

void mrc_auth_destroy(mrc_auth *a) {
    mrc_wipe(a->tokens, sizeof a->tokens);
    mrc_wipe(a->static_bearer_token, sizeof a->static_bearer_token);
    mrc_mutex_destroy(&a->auth_mu);
}

int64_t mrc_auth_now_ms(mrc_auth *s) {
    if (!s) return mrc_monotonic_ms();
    mrc_clock_fn fn;
    void *ctx;
    {
        mrc_lock g(&s->auth_mu);
        fn = s->clock_fn;
        ctx = s->clock_ctx;
    }
    return fn ? fn(ctx) : mrc_monotonic_ms();
}

void mrc_auth_set_clock(mrc_auth *a, mrc_clock_fn fn, void *ctx) {
    mrc_lock g(&a->auth_mu);
    a->clock_fn = fn;
    a->clock_ctx = ctx;
}

void mrc_auth_set_static_token(mrc_auth *a, const char *token) {
    mrc_lock g(&a->auth_mu);
    mrc_copy_text(a->static_bearer_token, sizeof a->static_bearer_token, token ? token : "");
}

namespace {

// One failure window: the times of the recent failures, oldest first, and their count.
struct fail_window {
    int64_t *times;
    int32_t *count;
};

fail_window window_of(mrc_auth *s, bool cross_origin) {
    static_assert(sizeof s->pair_fail_times / sizeof s->pair_fail_times[0] == k_max_fails &&
                      sizeof s->pair_fail_foreign_times / sizeof s->pair_fail_foreign_times[0] == k_max_fails,
                  "a failure window holds the failures up to the limit");
    return cross_origin ? fail_window{s->pair_fail_foreign_times, &s->pair_fail_foreign_count}
                        : fail_window{s->pair_fail_times, &s->pair_fail_count};
}

void clear_fail_windows_locked(mrc_auth *s) {
    s->pair_fail_count = 0;
    s->pair_fail_foreign_count = 0;
}

// Keeps the failures younger than the window, oldest first.
void prune_rate_window_locked(fail_window w, int64_t now) {
    int n = *w.count;
    if (n > k_max_fails) n = k_max_fails;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        int64_t t = w.times[i];
        if (sub_sat(now, t) <= k_fail_window_ms - 1) w.times[kept++] = t;
    }
    *w.count = kept;
}

} // namespace

// Stores or refreshes a token; the caller holds auth_mu. A full store gives up the token added or
// refreshed longest ago: each add or refresh takes the next number of the store's sequence, so
// the order is exact even when tokens share a millisecond or the host clock steps back.
static int add_token_locked(mrc_auth *s, const char *token, const char *label, int read_only,
                            int64_t now) {
    if (!token || !*token || strnlen(token, k_token_max) >= k_token_max) return MRC_ERR_INVALID;

    // The whole store is scanned either way, so the answer time does not show where it matched.
    int known = -1, free_slot = -1, oldest = -1;
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++) {
        const mrc_token_slot &t = s->tokens[i];
        if (!t.in_use) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (mrc_ct_equal(t.token, token) && known < 0) known = i;
        if (oldest < 0 || t.seq < s->tokens[oldest].seq) oldest = i;
    }

    mrc_token_slot &slot = s->tokens[known >= 0 ? known : free_slot >= 0 ? free_slot : oldest];
    // An evicted token stops authenticating at once, live event streams included.
    if (known < 0 && free_slot < 0 && s->on_tokens_dropped) s->on_tokens_dropped(s->on_tokens_dropped_ctx);
    if (known < 0) {
        mrc_wipe(&slot, sizeof slot);
        mrc_copy_text(slot.token, sizeof slot.token, token);
        slot.in_use = 1;
    }
    slot.read_only = read_only ? 1 : 0;
    slot.created_ms = now;
    slot.seq = ++s->token_seq;
    mrc_copy_text(slot.label, sizeof slot.label, label);
    return MRC_OK;
}

int mrc_auth_add_token(mrc_auth *s, const char *token, const char *label, int read_only) {
    if (!s || !token || !*token) return MRC_ERR_INVALID;
    int64_t now = mrc_auth_now_ms(s);
    mrc_lock g(&s->auth_mu);
    return add_token_locked(s, token, label, read_only, now);
}

int mrc_auth_revoke_all(mrc_auth *s) {
    if (!s) return MRC_ERR_INVALID;
    mrc_lock g(&s->auth_mu);
    mrc_wipe(s->tokens, sizeof s->tokens);
    clear_fail_windows_locked(s);
    clear_code_locked(s);
    if (s->on_tokens_dropped) s->on_tokens_dropped(s->on_tokens_dropped_ctx);
    return MRC_OK;
}

int mrc_auth_count(mrc_auth *s) {
    if (!s) return 0;
    mrc_lock g(&s->auth_mu);
    int n = s->static_bearer_token[0] ? 1 : 0;
    for (const mrc_token_slot &t : s->tokens) n += t.in_use ? 1 : 0;
    return n;
}

const char *mrc_auth_bearer(const mrc_http_req *req) {
    const char *value = req ? mrc_http_header(req, "Authorization") : nullptr;
    if (!value || mrc_strncasecmp(value, k_bearer, sizeof k_bearer - 1) != 0) return nullptr;
    const char *presented = value + sizeof k_bearer - 1;
    while (*presented == ' ' || *presented == '\t') presented++;
    return *presented ? presented : nullptr;
}

int mrc_auth_check_token(mrc_auth *s, const char *presented, int *out_token_ro) {
    if (out_token_ro) *out_token_ro = 0;
    if (!s || !presented || !*presented) return 0;
    int matched = 0, token_ro = 0;
    {
        mrc_lock g(&s->auth_mu);
        matched = s->static_bearer_token[0] && mrc_ct_equal(s->static_bearer_token, presented);
        // Every slot is compared, and no branch depends on which one matched.
        for (const mrc_token_slot &t : s->tokens) {
            int hit = t.in_use & mrc_ct_equal(t.token, presented);
            matched |= hit;
            token_ro = hit ? t.read_only : token_ro;
        }
    }
    if (matched && out_token_ro) *out_token_ro = token_ro;
    return matched;
}

int mrc_auth_check_request(mrc_auth *s, const mrc_http_req *req, int *out_token_ro) {
    if (out_token_ro) *out_token_ro = 0;
    if (!s || !req) return 0;
    return mrc_auth_check_token(s, mrc_auth_bearer(req), out_token_ro);
}

int mrc_auth_pair_ttl(int64_t wished_sec) {
    return wished_sec <= 0 ? k_default_ttl_sec : wished_sec > k_max_ttl_sec ? k_max_ttl_sec : int(wished_sec);
}

int mrc_auth_pair_begin(mrc_auth *s, char *out_code, size_t cap, int ttl_sec) {
    if (!s || !out_code || cap < 7) {
        mrc_err_set(s ? s->err : nullptr, MRC_ERR_INVALID, "mrc_pair_begin: invalid buffer (need >= 7 bytes)");
        return MRC_ERR_INVALID;
    }
    uint8_t raw[4];
    if (mrc_random_bytes(raw, sizeof raw) != 0) {
        mrc_wipe(raw, sizeof raw);
        mrc_err_set(s->err, MRC_ERR_INTERNAL, "CSPRNG failed");
        return MRC_ERR_INTERNAL;
    }
    int ttl = mrc_auth_pair_ttl(ttl_sec);
    uint32_t v = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
    mrc_wipe(raw, sizeof raw);
    char code[16];
    snprintf(code, sizeof code, "%06u", static_cast<unsigned>(v % 1000000u));

    int64_t now = mrc_auth_now_ms(s);
    {
        mrc_lock g(&s->auth_mu);
        memcpy(s->pair_code, code, sizeof code);
        s->pair_expires_ms = add_sat(now, int64_t(ttl) * 1000);
        s->pair_active = 1;
    }
    memcpy(out_code, code, 7);
    mrc_wipe(code, sizeof code);
    return MRC_OK;
}

int mrc_auth_pair_verify(mrc_auth *s, const char *code, const char *client_name, char *out_token,
                         size_t cap, bool cross_origin) {
    if (cap < k_token_hex + 1 || !s || !code || !out_token) {
        mrc_err_set(s ? s->err : nullptr, MRC_ERR_INVALID, "mrc_pair_verify: invalid arguments (need token cap >= 65)");
        return MRC_ERR_INVALID;
    }
    int64_t now = mrc_auth_now_ms(s);
    int rc;
    char token[k_token_hex + 1];
    {
        mrc_lock g(&s->auth_mu);
        fail_window w = window_of(s, cross_origin);
        prune_rate_window_locked(w, now);
        if (*w.count >= k_max_fails) {
            rc = MRC_ERR_RATE_LIMIT;
        } else if (s->pair_active && now <= s->pair_expires_ms && mrc_ct_equal(s->pair_code, code)) {
            // The code is spent before anything else can fail, so it never works twice.
            clear_fail_windows_locked(s);
            clear_code_locked(s);
            uint8_t raw[k_token_bytes];
            if (mrc_random_bytes(raw, sizeof raw) != 0) {
                rc = MRC_ERR_INTERNAL;
            } else {
                mrc_hex_encode(raw, sizeof raw, token);
                rc = add_token_locked(s, token, client_name ? client_name : "paired", 0, now);
            }
            mrc_wipe(raw, sizeof raw);
        } else {
            w.times[(*w.count)++] = now;
            rc = MRC_ERR_AUTH;
        }
    }
    if (rc == MRC_OK) {
        memcpy(out_token, token, sizeof token);
    } else {
        for (const verify_error &e : k_verify_errors)
            if (e.code == rc) mrc_err_set(s->err, rc, "%s", e.text);
    }
    mrc_wipe(token, sizeof token);
    return rc;
}

} // namespace mrc::internal
