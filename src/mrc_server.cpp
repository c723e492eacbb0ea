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

int mrc_auth_is_active(const mrc_server *s) {
    if (!s) return 0;
    if (s->require_auth == 1) return 1;
    if (s->require_auth == 0) return 0;
    return mrc_is_loopback_host(s->bind_host) ? 0 : 1;
}

void mrc_backend_free(const mrc_backend *b, void *ptr) {
    if (!ptr) return;
    if (b && b->free_buf)
        b->free_buf(b->ctx, ptr);
    else
        free(ptr);
}

mrc_backend_ref *mrc_backend_ref_new(const mrc_backend *table, mrc_fake_state *fake) {
    mrc_backend_ref *r = new (std::nothrow) mrc_backend_ref;
    if (!r) {
        mrc_fake_destroy(fake);
        return nullptr;
    }
    r->refs.store(1);
    r->table = *table;
    r->fake = fake;
    return r;
}

void mrc_backend_replace(mrc_server *s, mrc_backend_ref *next) {
    mrc_backend_ref *old;
    {
        mrc_lock g(&s->mu);
        old = s->backend_cur;
        s->backend_cur = next;
    }
    mrc_backend_release(old);
}

mrc_backend_ref *mrc_backend_acquire(mrc_server *s) {
    mrc_lock g(&s->mu);
    mrc_backend_ref *r = s->backend_cur;
    if (r) r->refs.fetch_add(1, std::memory_order_relaxed);
    return r;
}

void mrc_backend_release(mrc_backend_ref *r) {
    if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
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
