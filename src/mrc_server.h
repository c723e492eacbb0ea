// The server object and what it owns beside the network and authentication state: the
// settings, the installed backend as reference-counted snapshots, the request counters and the
// last-error record. Depends on util, http, auth, net (for the records it embeds) and fake (a
// simulated player dies with its last reference). The public interface (mrc.cpp) creates and
// configures it; the router and the MCP module read it.
#ifndef MRC_SERVER_H
#define MRC_SERVER_H

#include "mrc_auth.h"
#include "mrc_fake.h"
#include "mrc_net.h"

#include <atomic>

namespace mrc::internal {

// Defaults of the configuration record's texts (the limits are in mrc_util.h).
constexpr const char k_default_host[] = "127.0.0.1";
// A host that names no product version reports the library's.
constexpr const char *k_default_version = k_library_version;
constexpr uint32_t k_default_events_poll_ms = 1000;
// Of the worker slots, at most this many wait inside backend calls at once by default, so that
// requests that need no player (health, pairing, the page, opening streams) always find one.
constexpr uint32_t k_default_max_backend_calls = 12;

// One installed backend: an immutable copy of the table plus the simulated player behind it
// (if any). Requests hold a reference for as long as they use the table, so replacing the
// backend never frees a simulated player under a running operation.
struct mrc_events; // live event streams (mrc_events.h)

typedef struct mrc_backend_ref {
    std::atomic<int> refs;
    mrc_backend table;
    mrc_fake_state *fake; // owned; destroyed with the last reference
} mrc_backend_ref;

// The settings one request runs with. Never changed once published: a configuration call builds
// a new one and swaps it in, so a request sees one consistent set from start to end.
struct mrc_settings {
    char bind_host[128];
    int32_t port;
    int32_t enable_mcp;
    int32_t read_only;
    int32_t require_auth;
    int32_t allow_unauth_lan;
    char server_name[128];
    char product_version[64];
    uint32_t max_body_bytes; // never 0: a 0 in the configuration stands for the default
    uint32_t io_timeout_ms;  // never 0, as max_body_bytes
    int32_t web_remote;      // "web_remote": serve the embedded remote page (default 1)
    int32_t simulated_clock; // "simulated_clock": the simulated player's position follows time
    uint32_t events_poll_ms; // "events_poll_ms": state re-read period while a stream is open; 0 off
    uint32_t max_backend_calls; // "max_backend_calls": listener requests inside backend calls at once
};

// A published settings snapshot and its reference count.
struct mrc_settings_ref {
    std::atomic<int> refs;
    mrc_settings values;
};

} // namespace mrc::internal

struct mrc_server {
    mrc::internal::mrc_mutex_t mu; // settings_cur, backend_cur, status_cache

    // The current settings (never null after mrc_create); see mrc_settings_acquire.
    mrc::internal::mrc_settings_ref *settings_cur;

    // Request counters: changed and read only through mrc_count_add and mrc_count_get.
    uint64_t req_total;
    uint64_t mcp_total;

    mrc::internal::mrc_err_rec err; // the object's last error
    char *status_cache;

    // Reference-counted snapshot that request threads use (see mrc_backend_acquire).
    mrc::internal::mrc_backend_ref *backend_cur;
    // Serialises mrc_start and mrc_stop, so that two host threads starting or stopping at once
    // neither bind twice nor join one thread twice. Held across a whole start or stop (joins
    // included); the server's threads never take it.
    mrc::internal::mrc_mutex_t life_mu;
    // Serialises the configuration calls, so that each one's read of the current settings and
    // its publish of the new ones are not split by another. Never held by a request.
    mrc::internal::mrc_mutex_t cfg_mu;

    mrc::internal::mrc_auth auth; // pairing state, token slots, clock, fixed token
    mrc::internal::mrc_net net;   // running state, listening socket, worker slots

    // Live event streams and their thread (mrc_events.h); created with the object.
    mrc::internal::mrc_events *events;

    // Requests of the listener's connections inside a backend call right now (mrc_op_run);
    // changed and read with atomic operations only.
    int backend_calls;
};

namespace mrc::internal {

// Records an error on the object, or in the process-wide record when s is null.
void mrc_set_err(mrc_server *s, int code, const char *fmt, ...) MRC_PRINTF(3, 4);

// A request counter is bumped on every request and read only by status calls: an atomic
// increment without the server's lock, as a count orders nothing else.
inline void mrc_count_add(uint64_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
inline uint64_t mrc_count_get(const uint64_t *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// Whether requests must carry a token: require_auth 1, or -1 (automatic) on a non-loopback
// bind host. 0 for null.
int mrc_auth_is_active(const mrc_settings *c);

// The values of a new server: those of mrc_config_init.
void mrc_settings_defaults(mrc_settings *c);
// A new snapshot of `values` with one reference for the caller, or null when out of memory.
mrc_settings_ref *mrc_settings_ref_new(const mrc_settings &values);
// Publishes `next` (its reference goes to the server) and drops the server's reference to the
// old one outside the lock. Takes `mu`.
void mrc_settings_replace(mrc_server *s, mrc_settings_ref *next);
// The current settings with one reference taken (never null once the server exists). Takes `mu`
// for the pointer read only. Release with mrc_settings_release (null is accepted).
mrc_settings_ref *mrc_settings_acquire(mrc_server *s);
void mrc_settings_release(mrc_settings_ref *r);

// One reference to a published snapshot for the lifetime of the holder.
template <class Ref, Ref *(*Acquire)(mrc_server *), void (*Release)(Ref *)> class mrc_snapshot_hold {
public:
    explicit mrc_snapshot_hold(mrc_server *s) : r_(Acquire(s)) {}
    ~mrc_snapshot_hold() { Release(r_); }
    mrc_snapshot_hold(const mrc_snapshot_hold &) = delete;
    mrc_snapshot_hold &operator=(const mrc_snapshot_hold &) = delete;

protected:
    Ref *r_;
};

// Scoped reference to the current settings: what one request or one host call reads.
class mrc_settings_hold : public mrc_snapshot_hold<mrc_settings_ref, mrc_settings_acquire, mrc_settings_release> {
public:
    using mrc_snapshot_hold::mrc_snapshot_hold;
    const mrc_settings *get() const { return &r_->values; }
    const mrc_settings *operator->() const { return &r_->values; }
};

// Releases what a backend operation handed out: free_buf(ctx, ptr), or free() without one.
void mrc_backend_free(const mrc_backend *b, void *ptr);

// What a backend operation handed out (a text or PNG bytes), released through mrc_backend_free
// when the owner goes out of scope.
struct mrc_backend_owned {
    const mrc_backend *b;
    void *p;
    ~mrc_backend_owned() { mrc_backend_free(b, p); }
};

// A new snapshot with one reference for the caller (the table copied, `fake` owned from now
// on), or null when out of memory (then `fake` is destroyed).
mrc_backend_ref *mrc_backend_ref_new(const mrc_backend *table, mrc_fake_state *fake);
// Installs `next` (its reference goes to the server; null removes the backend) and drops the
// server's reference to the old one outside the lock. Takes `mu`.
void mrc_backend_replace(mrc_server *s, mrc_backend_ref *next);
// The current backend with one reference taken, or null when none is installed. Takes `mu`
// for the pointer read only. Release with mrc_backend_release (null is accepted).
mrc_backend_ref *mrc_backend_acquire(mrc_server *s);
void mrc_backend_release(mrc_backend_ref *r);

// Scoped reference to the current backend.
class mrc_backend_hold : public mrc_snapshot_hold<mrc_backend_ref, mrc_backend_acquire, mrc_backend_release> {
public:
    using mrc_snapshot_hold::mrc_snapshot_hold;
    // The table, or null when no backend is installed.
    const mrc_backend *get() const { return r_ ? &r_->table : nullptr; }
    // Whether the backend is the built-in simulated player.
    bool simulated() const { return r_ && r_->fake; }
};

} // namespace mrc::internal

#endif // MRC_SERVER_H
