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

// Defaults of the configuration record and their bounds.
constexpr const char k_default_host[] = "127.0.0.1";
constexpr const char k_default_version[] = "1.0.0";
constexpr uint32_t k_default_max_body = 1048576;
constexpr uint32_t k_max_body_cap = 16777216;
constexpr uint32_t k_default_timeout_ms = 10000;

// One installed backend: an immutable copy of the table plus the simulated player behind it
// (if any). Requests hold a reference for as long as they use the table, so replacing the
// backend never frees a simulated player under a running operation.
typedef struct mrc_backend_ref {
    std::atomic<int> refs;
    mrc_backend table;
    mrc_fake_state *fake; // owned; destroyed with the last reference
} mrc_backend_ref;

} // namespace mrc::internal

struct mrc_server {
    mrc::internal::mrc_mutex_t mu; // settings, backend_cur, counters, status_cache

    char bind_host[128];
    int32_t port;
    int32_t enable_mcp;
    int32_t read_only;
    int32_t require_auth;
    int32_t allow_unauth_lan;
    char server_name[128];
    char product_version[64];
    uint32_t max_body_bytes;
    uint32_t io_timeout_ms;
    int32_t web_remote;      // "web_remote": serve the embedded remote page (default 1)
    int32_t simulated_clock; // "simulated_clock": the simulated player's position follows time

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

    mrc::internal::mrc_auth auth; // pairing state, token slots, clock, fixed token
    mrc::internal::mrc_net net;   // running state, listening socket, worker slots
};

namespace mrc::internal {

// Records an error on the object, or in the process-wide record when s is null.
void mrc_set_err(mrc_server *s, int code, const char *fmt, ...) MRC_PRINTF(3, 4);

// Whether requests must carry a token: require_auth 1, or -1 (automatic) on a non-loopback
// bind host. Reads the settings without a lock: they only change while the server is stopped
// (requests through mrc_dispatch_http aside).
int mrc_auth_is_active(const mrc_server *s);

// Releases what a backend operation handed out: free_buf(ctx, ptr), or free() without one.
void mrc_backend_free(const mrc_backend *b, void *ptr);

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

} // namespace mrc::internal

#endif // MRC_SERVER_H
