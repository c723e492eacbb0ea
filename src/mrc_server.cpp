// The server object's own services: its last-error record, the authentication rule of its
// settings, and the installed backend as reference-counted snapshots.
#include "mrc_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace mrc::internal {

void mrc_set_err(mrc_server *s, int code, const char *fmt, ...) {
    char text[512]; // formatted first: an argument may point into the record being written
    va_list ap;
    va_start(ap, fmt);
    if (!fmt || vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
    mrc_err_set(s ? &s->err : nullptr, code, "%s", text);
}

int mrc_auth_is_active(const mrc_settings *c) {
    if (!c) return 0;
    if (c->require_auth == 1) return 1;
    if (c->require_auth == 0) return 0;
    return mrc_is_loopback_host(c->bind_host) ? 0 : 1;
}

namespace {

// One reference more to the snapshot `cur` points to, read under the server's lock.
template <class Ref> Ref *acquire_under(mrc_server *s, Ref *const &cur) {
    mrc_lock g(&s->mu);
    Ref *r = cur;
    if (r) r->refs.fetch_add(1, std::memory_order_relaxed);
    return r;
}

// Publishes `next` in `cur` under the server's lock; returns the old snapshot, whose reference
// the caller drops outside the lock.
template <class Ref> Ref *swap_under(mrc_server *s, Ref *&cur, Ref *next) {
    mrc_lock g(&s->mu);
    Ref *old = cur;
    cur = next;
    return old;
}

// A new snapshot record with one reference, or null when out of memory.
template <class Ref> Ref *new_ref() {
    Ref *r = new (std::nothrow) Ref;
    if (r) r->refs.store(1);
    return r;
}

// Drops one reference; true when it was the last.
template <class Ref> bool unref(Ref *r) { return r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }

} // namespace

void mrc_settings_defaults(mrc_settings *c) {
    memset(c, 0, sizeof *c);
    mrc_copy_text(c->bind_host, sizeof c->bind_host, k_default_host);
    c->require_auth = -1;
    mrc_copy_text(c->server_name, sizeof c->server_name, k_product_name);
    mrc_copy_text(c->product_version, sizeof c->product_version, k_default_version);
    c->max_body_bytes = k_default_max_body;
    c->io_timeout_ms = k_default_timeout_ms;
    c->web_remote = 1;
    c->events_poll_ms = k_default_events_poll_ms;
    c->max_backend_calls = k_default_max_backend_calls;
}

mrc_settings_ref *mrc_settings_ref_new(const mrc_settings &values) {
    mrc_settings_ref *r = new_ref<mrc_settings_ref>();
    if (r) r->values = values;
    return r;
}

void mrc_settings_replace(mrc_server *s, mrc_settings_ref *next) {
    mrc_settings_release(swap_under(s, s->settings_cur, next));
}

mrc_settings_ref *mrc_settings_acquire(mrc_server *s) { return acquire_under(s, s->settings_cur); }

void mrc_settings_release(mrc_settings_ref *r) {
    if (unref(r)) delete r;
}

void mrc_backend_free(const mrc_backend *b, void *ptr) {
    if (!ptr) return;
    if (b && b->free_buf)
        b->free_buf(b->ctx, ptr);
    else
        free(ptr);
}

mrc_backend_ref *mrc_backend_ref_new(const mrc_backend *table, mrc_fake_state *fake) {
    mrc_backend_ref *r = new_ref<mrc_backend_ref>();
    if (!r) {
        mrc_fake_destroy(fake);
        return nullptr;
    }
    r->table = *table;
    r->fake = fake;
    return r;
}

void mrc_backend_replace(mrc_server *s, mrc_backend_ref *next) {
    mrc_backend_release(swap_under(s, s->backend_cur, next));
}

mrc_backend_ref *mrc_backend_acquire(mrc_server *s) { return acquire_under(s, s->backend_cur); }

void mrc_backend_release(mrc_backend_ref *r) {
    if (unref(r)) {
        mrc_fake_destroy(r->fake);
        delete r;
    }
}

} // namespace mrc::internal

using namespace mrc::internal;

extern "C" MRC_API const char *mrc_last_error(const mrc_server *s) { return s ? s->err.text : mrc_get_global_err(); }

extern "C" MRC_API int mrc_last_error_code(const mrc_server *s) {
    return s ? s->err.code : mrc_get_global_err_code();
}
