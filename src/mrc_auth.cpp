// Authentication: six-digit pairing codes traded for random bearer tokens, the 32-slot store of
// paired devices with the per-request bearer check, the devices' export and import, and the
// devices listener. Every field here is guarded by auth_mu; the clock is read before the lock,
// and no other lock (the last-error lock included) is taken under it. A token is kept only as
// its SHA-256: a copy of the store, or of its export, lets nobody in.
#include "mrc_auth.h"

#include <limits.h>
#include <stdarg.h>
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
constexpr size_t k_token_max = 128; // longest token text + 1
constexpr char k_bearer[] = "Bearer ";
constexpr int64_t k_minute_ms = 60000;
// Listener calls one change may run into: a listener that itself changes the devices is told
// again, a bounded number of times.
constexpr int k_listener_rounds = 4;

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

// The two readings of time a change needs: `now` for lifetimes and windows (the monotonic clock)
// and `wall` for the devices' times, which outlive the process. A host clock serves both.
struct clock_reading {
    int64_t now;
    int64_t wall;
};

clock_reading read_clock(mrc_auth *s) {
    mrc_clock_fn fn;
    void *ctx;
    {
        mrc_lock g(&s->auth_mu);
        fn = s->clock_fn;
        ctx = s->clock_ctx;
    }
    if (fn) {
        int64_t t = fn(ctx);
        return {t, t};
    }
    return {mrc_monotonic_ms(), mrc_wall_ms()};
}

int64_t whole_minute(int64_t t) {
    int64_t r = t % k_minute_ms;
    return r < 0 ? sub_sat(t, r + k_minute_ms) : t - r;
}

bool lower_hex(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    return true;
}

// A control character (C0, DEL or C1) at p, the start of a UTF-8 sequence of n bytes.
bool control_at(const unsigned char *p, size_t n) {
    return (n == 1 && (p[0] < 0x20 || p[0] == 0x7F)) || (n == 2 && p[0] == 0xC2 && p[1] < 0xA0);
}

// The device with this id (ids are not secret: a plain scan), or -1.
int find_device_locked(mrc_auth *s, const char *id) {
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++)
        if (s->tokens[i].in_use && strcmp(s->tokens[i].id, id) == 0) return i;
    return -1;
}

// A fresh device id that no stored device has; false when the random source fails.
bool new_device_id_locked(mrc_auth *s, char out[k_device_id_len + 1]) {
    for (;;) {
        uint8_t raw[k_device_id_len / 2];
        if (mrc_random_bytes(raw, sizeof raw) != 0) return false;
        mrc_hex_encode(raw, sizeof raw, out);
        if (find_device_locked(s, out) < 0) return true;
    }
}

void devices_changed_locked(mrc_auth *s) { s->devices_gen++; }

// Whether this thread is running the store's listener: changes it makes meanwhile are told by
// the running call's next round, not by a nested call (which would wait for itself).
bool in_listener(const mrc_auth *s) {
    return s->listening.load(std::memory_order_acquire) && pthread_equal(s->listening_th.load(), pthread_self());
}

// Calls the host's listener after a change, with auth_mu released, on the changing thread.
// Calls are serialised by listen_mu and folded: the export the listener makes sees every change
// counted before its call, so a thread that waited while such a call ran has nothing left to
// tell.
void tell_listener(mrc_auth *s) {
    if (in_listener(s)) return;
    clock_reading t = read_clock(s);
    mrc_lock l(&s->listen_mu);
    for (int round = 0; round < k_listener_rounds; round++) {
        {
            mrc_lock g(&s->auth_mu);
            if (s->devices_gen == s->devices_told) return;
            s->devices_told = s->devices_gen;
            s->last_use_pending = 0;
            s->last_use_told_ms = t.wall;
        }
        if (s->on_devices_told) s->on_devices_told(s->on_devices_told_ctx);
        if (!s->listener) return;
        s->listening_th.store(pthread_self());
        s->listening.store(true, std::memory_order_release);
        s->listener(s->listener_ctx, s->listener_owner);
        s->listening.store(false, std::memory_order_release);
    }
}

} // namespace

void mrc_auth_init(mrc_auth *a, mrc_err_rec *err) {
    mrc_mutex_init(&a->auth_mu);
    mrc_mutex_init(&a->listen_mu);
    a->err = err;
}

void mrc_auth_destroy(mrc_auth *a) {
    mrc_wipe(a->tokens, sizeof a->tokens);
    mrc_wipe(a->static_bearer_token, sizeof a->static_bearer_token);
    mrc_wipe(a->static_hash, sizeof a->static_hash);
    mrc_mutex_destroy(&a->listen_mu);
    mrc_mutex_destroy(&a->auth_mu);
}

int64_t mrc_auth_now_ms(mrc_auth *s) {
    if (!s) return mrc_monotonic_ms();
    return read_clock(s).now;
}

void mrc_auth_set_clock(mrc_auth *a, mrc_clock_fn fn, void *ctx) {
    mrc_lock g(&a->auth_mu);
    a->clock_fn = fn;
    a->clock_ctx = ctx;
}

void mrc_auth_set_static_token(mrc_auth *a, const char *token) {
    mrc_lock g(&a->auth_mu);
    mrc_copy_text(a->static_bearer_token, sizeof a->static_bearer_token, token ? token : "");
    mrc_sha256(a->static_bearer_token, strlen(a->static_bearer_token), a->static_hash);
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
// the order is exact even when tokens share a millisecond or the host clock steps back. A
// refresh keeps the device's id and pairing time.
static int add_token_locked(mrc_auth *s, const char *token, const char *label, int read_only,
                            const clock_reading &t) {
    if (!token || !*token || strnlen(token, k_token_max) >= k_token_max) return MRC_ERR_INVALID;
    uint8_t hash[k_sha256_len];
    mrc_sha256(token, strlen(token), hash);

    // The whole store is scanned either way, so the answer time does not show where it matched.
    int known = -1, free_slot = -1, oldest = -1;
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++) {
        const mrc_token_slot &slot = s->tokens[i];
        if (!slot.in_use) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (mrc_ct_equal_bytes(slot.hash, hash, sizeof hash) && known < 0) known = i;
        if (oldest < 0 || slot.seq < s->tokens[oldest].seq) oldest = i;
    }

    char id[k_device_id_len + 1];
    if (known < 0 && !new_device_id_locked(s, id)) {
        mrc_wipe(hash, sizeof hash);
        return MRC_ERR_INTERNAL;
    }
    mrc_token_slot &slot = s->tokens[known >= 0 ? known : free_slot >= 0 ? free_slot : oldest];
    // An evicted token stops authenticating at once, live event streams included.
    if (known < 0 && free_slot < 0 && s->on_tokens_dropped) s->on_tokens_dropped(s->on_tokens_dropped_ctx);
    if (known < 0) {
        mrc_wipe(&slot, sizeof slot);
        memcpy(slot.hash, hash, sizeof hash);
        memcpy(slot.id, id, sizeof id);
        slot.in_use = 1;
        slot.paired_ms = t.wall;
    }
    mrc_wipe(hash, sizeof hash);
    slot.read_only = read_only ? 1 : 0;
    slot.created_ms = t.now;
    slot.seq = ++s->token_seq;
    mrc_auth_clean_label(slot.label, sizeof slot.label, label);
    devices_changed_locked(s);
    return MRC_OK;
}

int mrc_auth_add_token(mrc_auth *s, const char *token, const char *label, int read_only) {
    if (!s || !token || !*token) return MRC_ERR_INVALID;
    clock_reading t = read_clock(s);
    int rc;
    {
        mrc_lock g(&s->auth_mu);
        rc = add_token_locked(s, token, label, read_only, t);
    }
    if (rc == MRC_OK) tell_listener(s);
    return rc;
}

int mrc_auth_revoke_all(mrc_auth *s) {
    if (!s) return MRC_ERR_INVALID;
    {
        mrc_lock g(&s->auth_mu);
        mrc_wipe(s->tokens, sizeof s->tokens);
        clear_fail_windows_locked(s);
        clear_code_locked(s);
        if (s->on_tokens_dropped) s->on_tokens_dropped(s->on_tokens_dropped_ctx);
        devices_changed_locked(s);
    }
    tell_listener(s);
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

namespace {

// Who holds the token whose SHA-256 is `hash`. Every slot is compared, and no branch depends on
// which one matched. With `use`, the device's last-use time moves to the current minute, and the
// listener is called when that is news and it was last called a minute ago or more.
int identify_hash(mrc_auth *s, const uint8_t hash[k_sha256_len], mrc_caller *out, bool use) {
    clock_reading t{0, 0};
    if (use) t = read_clock(s);
    bool tell = false;
    {
        mrc_lock g(&s->auth_mu);
        int matched = s->static_bearer_token[0] && mrc_ct_equal_bytes(s->static_hash, hash, k_sha256_len);
        int hit_slot = -1;
        for (int i = 0; i < MRC_TOKEN_SLOTS; i++) {
            const mrc_token_slot &slot = s->tokens[i];
            int hit = slot.in_use & mrc_ct_equal_bytes(slot.hash, hash, k_sha256_len);
            matched |= hit;
            hit_slot = hit ? i : hit_slot;
        }
        out->known = matched;
        if (hit_slot >= 0) {
            mrc_token_slot &slot = s->tokens[hit_slot];
            out->read_only = slot.read_only;
            memcpy(out->device, slot.id, sizeof slot.id);
            int64_t minute = whole_minute(t.wall);
            if (use && slot.last_used_ms != minute) {
                slot.last_used_ms = minute;
                s->last_use_pending = 1;
                devices_changed_locked(s);
            }
        }
        // A moved last-use time waits for the first request a minute after the last call.
        tell = use && s->last_use_pending && sub_sat(t.wall, s->last_use_told_ms) >= k_minute_ms;
    }
    if (tell) tell_listener(s);
    return out->known;
}

// Who `presented` is (see identify_hash).
int identify(mrc_auth *s, const char *presented, mrc_caller *out, bool use) {
    *out = mrc_caller{};
    if (!s || !presented || !*presented || strnlen(presented, k_token_max) >= k_token_max) return 0;
    uint8_t hash[k_sha256_len];
    mrc_sha256(presented, strlen(presented), hash);
    int known = identify_hash(s, hash, out, use);
    mrc_wipe(hash, sizeof hash);
    return known;
}

} // namespace

int mrc_auth_check_token(mrc_auth *s, const char *presented, int *out_token_ro) {
    mrc_caller who;
    int known = identify(s, presented, &who, false);
    if (out_token_ro) *out_token_ro = who.read_only;
    return known;
}

int mrc_auth_who(mrc_auth *s, const char *presented, mrc_caller *out) { return identify(s, presented, out, false); }

int mrc_auth_check_hash(mrc_auth *s, const uint8_t hash[k_sha256_len]) {
    mrc_caller who{};
    return s && hash ? identify_hash(s, hash, &who, false) : 0;
}

int mrc_auth_check_caller(mrc_auth *s, const mrc_http_req *req, mrc_caller *out) {
    *out = mrc_caller{};
    if (!s || !req) return 0;
    return identify(s, mrc_auth_bearer(req), out, true);
}

int mrc_auth_check_request(mrc_auth *s, const mrc_http_req *req, int *out_token_ro) {
    mrc_caller who;
    int known = mrc_auth_check_caller(s, req, &who);
    if (out_token_ro) *out_token_ro = who.read_only;
    return known;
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
    clock_reading t = read_clock(s);
    int64_t now = t.now;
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
                rc = add_token_locked(s, token, client_name ? client_name : "paired", 0, t);
            }
            mrc_wipe(raw, sizeof raw);
        } else {
            w.times[(*w.count)++] = now;
            rc = MRC_ERR_AUTH;
        }
    }
    if (rc == MRC_OK) {
        memcpy(out_token, token, sizeof token);
        tell_listener(s);
    } else {
        for (const verify_error &e : k_verify_errors)
            if (e.code == rc) mrc_err_set(s->err, rc, "%s", e.text);
    }
    mrc_wipe(token, sizeof token);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Devices

bool mrc_auth_label_ok(const char *label, size_t len) {
    if (!label || len == 0 || len > sizeof(mrc_token_slot{}.label) - 1 || strlen(label) != len) return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(label);
    for (size_t i = 0; i < len;) {
        size_t n = mrc_utf8_seq_len(p + i);
        if (n == 0 || control_at(p + i, n)) return false;
        i += n;
    }
    return true;
}

void mrc_auth_clean_label(char *out, size_t cap, const char *name) {
    if (!cap) return;
    size_t o = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name ? name : "");
    while (*p) {
        size_t n = mrc_utf8_seq_len(p);
        if (n == 0 || control_at(p, n)) {
            p += n ? n : 1;
            continue;
        }
        if (o + n > cap - 1) break;
        memcpy(out + o, p, n);
        o += n;
        p += n;
    }
    out[o] = '\0';
}

namespace {

// The stored slots in eviction order (oldest first): their indexes into order[], their number.
int slots_by_age_locked(const mrc_auth *s, int order[MRC_TOKEN_SLOTS]) {
    int n = 0;
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++)
        if (s->tokens[i].in_use) order[n++] = i;
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && s->tokens[order[j - 1]].seq > s->tokens[order[j]].seq; j--) {
            int x = order[j];
            order[j] = order[j - 1];
            order[j - 1] = x;
        }
    return n;
}

void info_of(const mrc_token_slot &slot, mrc_device_info *out) {
    memcpy(out->id, slot.id, sizeof out->id);
    memcpy(out->label, slot.label, sizeof out->label);
    out->read_only = slot.read_only;
    out->paired_ms = slot.paired_ms;
    out->last_used_ms = slot.last_used_ms;
}

} // namespace

int mrc_auth_devices(mrc_auth *s, mrc_device_info *out) {
    if (!s || !out) return 0;
    mrc_lock g(&s->auth_mu);
    int order[MRC_TOKEN_SLOTS];
    int n = slots_by_age_locked(s, order);
    for (int i = 0; i < n; i++) info_of(s->tokens[order[i]], &out[i]);
    return n;
}

bool mrc_auth_sees_all(mrc_auth *s, const char *self) {
    if (!self || !*self) return true;
    mrc_lock g(&s->auth_mu);
    int i = find_device_locked(s, self);
    return i >= 0 && !s->tokens[i].read_only;
}

yyjson_mut_val *mrc_auth_devices_json(mrc_auth *s, const char *self, bool all, yyjson_mut_doc *d) {
    mrc_device_info list[MRC_TOKEN_SLOTS];
    int n = mrc_auth_devices(s, list);
    yyjson_mut_val *arr = d ? yyjson_mut_arr(d) : nullptr;
    bool ok = arr != nullptr;
    for (int i = 0; ok && i < n; i++) {
        const mrc_device_info &t = list[i];
        bool mine = self && strcmp(self, t.id) == 0;
        if (!all && !mine) continue;
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, arr);
        ok = o && yyjson_mut_obj_add_strcpy(d, o, "id", t.id) && yyjson_mut_obj_add_strcpy(d, o, "label", t.label) &&
             yyjson_mut_obj_add_bool(d, o, "read_only", t.read_only != 0) &&
             yyjson_mut_obj_add_int(d, o, "paired_ms", t.paired_ms) &&
             yyjson_mut_obj_add_int(d, o, "last_used_ms", t.last_used_ms) && yyjson_mut_obj_add_bool(d, o, "this", mine);
    }
    return ok ? arr : nullptr;
}

int mrc_auth_revoke_device(mrc_auth *s, const char *id) {
    if (!s || !id) return MRC_ERR_INVALID;
    {
        mrc_lock g(&s->auth_mu);
        int i = find_device_locked(s, id);
        if (i < 0) return MRC_ERR_NOT_FOUND;
        mrc_wipe(&s->tokens[i], sizeof s->tokens[i]);
        if (s->on_tokens_dropped) s->on_tokens_dropped(s->on_tokens_dropped_ctx);
        devices_changed_locked(s);
    }
    tell_listener(s);
    return MRC_OK;
}

int mrc_auth_rename_device(mrc_auth *s, const char *id, const char *label) {
    if (!s || !id || !label) return MRC_ERR_INVALID;
    if (!mrc_auth_label_ok(label, strlen(label))) return MRC_ERR_BAD_REQUEST;
    {
        mrc_lock g(&s->auth_mu);
        int i = find_device_locked(s, id);
        if (i < 0) return MRC_ERR_NOT_FOUND;
        if (strcmp(s->tokens[i].label, label) == 0) return MRC_OK;
        mrc_copy_text(s->tokens[i].label, sizeof s->tokens[i].label, label);
        devices_changed_locked(s);
    }
    tell_listener(s);
    return MRC_OK;
}

int mrc_auth_set_listener(mrc_auth *s, mrc_devices_fn fn, void *ctx, mrc_server *owner) {
    if (!s) return MRC_ERR_INVALID;
    // listen_mu is held by the running call: installing from inside it would wait for itself.
    if (in_listener(s)) return MRC_ERR_STATE;
    mrc_lock l(&s->listen_mu);
    s->listener = fn;
    s->listener_ctx = ctx;
    s->listener_owner = owner;
    // A new listener hears of the changes that come after it.
    mrc_lock g(&s->auth_mu);
    s->devices_told = s->devices_gen;
    return MRC_OK;
}

// ---- export and import ----
//
// {"version":1,"devices":[{"id":"<16 hex>","label":"...","read_only":false,"paired_ms":N,
//  "last_used_ms":N,"sha256":"<64 hex>"}, ...]}, oldest first, so an import keeps the order in
// which devices are evicted.

namespace {

constexpr int k_export_version = 1;

} // namespace

char *mrc_auth_devices_export(mrc_auth *s) {
    if (!s) return nullptr;
    mrc_token_slot copy[MRC_TOKEN_SLOTS];
    int n;
    {
        mrc_lock g(&s->auth_mu);
        int order[MRC_TOKEN_SLOTS];
        n = slots_by_age_locked(s, order);
        for (int i = 0; i < n; i++) copy[i] = s->tokens[order[i]];
    }
    mrc_mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    yyjson_mut_val *list = d ? yyjson_mut_arr(d) : nullptr;
    bool ok = root && list && yyjson_mut_obj_add_int(d, root, "version", k_export_version) &&
              yyjson_mut_obj_add_val(d, root, "devices", list);
    for (int i = 0; ok && i < n; i++) {
        const mrc_token_slot &t = copy[i];
        char hex[2 * k_sha256_len + 1];
        mrc_hex_encode(t.hash, sizeof t.hash, hex);
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, list);
        ok = o && yyjson_mut_obj_add_strcpy(d, o, "id", t.id) && yyjson_mut_obj_add_strcpy(d, o, "label", t.label) &&
             yyjson_mut_obj_add_bool(d, o, "read_only", t.read_only != 0) &&
             yyjson_mut_obj_add_int(d, o, "paired_ms", t.paired_ms) &&
             yyjson_mut_obj_add_int(d, o, "last_used_ms", t.last_used_ms) &&
             yyjson_mut_obj_add_strcpy(d, o, "sha256", hex);
    }
    mrc_wipe(copy, sizeof copy);
    if (!ok) return nullptr;
    yyjson_mut_doc_set_root(d, root);
    return yyjson_mut_write(d, 0, nullptr);
}

namespace {

// A string of exactly n lower-case hex digits.
bool hex_member(yyjson_val *v, size_t n) {
    return yyjson_is_str(v) && yyjson_get_len(v) == n && lower_hex(yyjson_get_str(v), n);
}

// A JSON integer that fits int64.
bool int64_member(yyjson_val *v, int64_t *out) {
    if (yyjson_is_sint(v)) {
        *out = yyjson_get_sint(v);
        return true;
    }
    if (yyjson_is_uint(v) && yyjson_get_uint(v) <= uint64_t(INT64_MAX)) {
        *out = int64_t(yyjson_get_uint(v));
        return true;
    }
    return false;
}

// Reads one entry into `slot`; null when it is sound, else what is wrong with it.
const char *read_device(yyjson_val *e, mrc_token_slot *slot) {
    if (!yyjson_is_obj(e)) return ": not an object";
    yyjson_val *id = yyjson_obj_get(e, "id");
    if (!hex_member(id, k_device_id_len)) return ".id: expected 16 lower-case hex digits";
    yyjson_val *hash = yyjson_obj_get(e, "sha256");
    if (!hex_member(hash, 2 * k_sha256_len)) return ".sha256: expected 64 lower-case hex digits";
    yyjson_val *label = yyjson_obj_get(e, "label");
    if (label && !(yyjson_is_str(label) && (yyjson_get_len(label) == 0 ||
                                            mrc_auth_label_ok(yyjson_get_str(label), yyjson_get_len(label)))))
        return ".label: expected a text of at most 63 bytes without control characters";
    yyjson_val *ro = yyjson_obj_get(e, "read_only");
    if (ro && !yyjson_is_bool(ro)) return ".read_only: expected true or false";
    int64_t paired = 0, used = 0;
    yyjson_val *v = yyjson_obj_get(e, "paired_ms");
    if (v && !int64_member(v, &paired)) return ".paired_ms: expected an integer";
    v = yyjson_obj_get(e, "last_used_ms");
    if (v && !int64_member(v, &used)) return ".last_used_ms: expected an integer";

    slot->in_use = 1;
    slot->read_only = yyjson_get_bool(ro) ? 1 : 0;
    memcpy(slot->id, yyjson_get_str(id), k_device_id_len);
    slot->id[k_device_id_len] = '\0';
    const char *h = yyjson_get_str(hash);
    for (size_t i = 0; i < k_sha256_len; i++)
        slot->hash[i] = static_cast<uint8_t>(mrc_hex_value(h[2 * i]) << 4 | mrc_hex_value(h[2 * i + 1]));
    mrc_copy_text(slot->label, sizeof slot->label, label ? yyjson_get_str(label) : "");
    slot->paired_ms = paired;
    slot->last_used_ms = used;
    return nullptr;
}

} // namespace

namespace {

// Writes why an import is refused into msg[cap]; MRC_ERR_BAD_REQUEST.
MRC_PRINTF(3, 4) int refuse(char *msg, size_t cap, const char *fmt, ...) {
    if (msg && cap) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, cap, fmt, ap);
        va_end(ap);
    }
    return MRC_ERR_BAD_REQUEST;
}

} // namespace

int mrc_auth_devices_import(mrc_auth *s, const char *json, size_t len, char *msg, size_t cap) {
    if (!s || !json) return MRC_ERR_INVALID;
    if (len > k_devices_import_max)
        return refuse(msg, cap, "text longer than %u bytes", static_cast<unsigned>(k_devices_import_max));
    yyjson_read_err rerr{};
    mrc_doc_ptr doc(yyjson_read_opts(const_cast<char *>(json), len, 0, nullptr, &rerr));
    if (!doc) {
        if (rerr.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return MRC_ERR_NOMEM;
        return refuse(msg, cap, "not JSON (%s at byte %zu)", rerr.msg ? rerr.msg : "error", rerr.pos);
    }
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return refuse(msg, cap, "%s", "not a JSON object");
    yyjson_val *version = yyjson_obj_get(root, "version");
    if (version && !(yyjson_is_uint(version) && yyjson_get_uint(version) == uint64_t(k_export_version)))
        return refuse(msg, cap, "%s", "version: expected 1");
    yyjson_val *list = yyjson_obj_get(root, "devices");
    if (!yyjson_is_arr(list)) return refuse(msg, cap, "%s", "devices: expected an array");
    size_t count = yyjson_arr_size(list);
    if (count > MRC_TOKEN_SLOTS) return refuse(msg, cap, "devices: more than %d entries", MRC_TOKEN_SLOTS);

    mrc_token_slot next[MRC_TOKEN_SLOTS];
    memset(next, 0, sizeof next);
    int rc = MRC_OK;
    for (size_t i = 0; i < count && rc == MRC_OK; i++) {
        const char *fault = read_device(yyjson_arr_get(list, i), &next[i]);
        for (size_t j = 0; !fault && j < i; j++) {
            if (strcmp(next[j].id, next[i].id) == 0) fault = ".id: the same as an earlier device's";
            else if (memcmp(next[j].hash, next[i].hash, k_sha256_len) == 0) fault = ".sha256: the same as an earlier device's";
        }
        if (fault) rc = refuse(msg, cap, "devices[%zu]%s", i, fault);
    }
    if (rc == MRC_OK) {
        clock_reading t = read_clock(s);
        {
            mrc_lock g(&s->auth_mu);
            mrc_wipe(s->tokens, sizeof s->tokens);
            for (size_t i = 0; i < count; i++) {
                next[i].created_ms = t.now;
                next[i].seq = ++s->token_seq;
                s->tokens[i] = next[i];
            }
            if (s->on_tokens_dropped) s->on_tokens_dropped(s->on_tokens_dropped_ctx);
            devices_changed_locked(s);
        }
        tell_listener(s);
    }
    mrc_wipe(next, sizeof next);
    return rc;
}

} // namespace mrc::internal
