// Network server: the listening IPv4 socket, the accept thread with its worker slots, and the
// connection reader that frames one request, hands it to the serve function it was started
// with, writes the answer and closes (or lingers, when request bytes may still be on their way,
// so that the answer is not lost to a reset). Depends on util and http only: it knows nothing of
// the router or of the server object, which owns one mrc_net and starts it with its settings.
#ifndef MRC_NET_H
#define MRC_NET_H

#include "mrc_http.h"

namespace mrc::internal {

// The connection a request arrived on, as the serve function sees it. A handler that keeps the
// socket after the request (an event stream) sets `keep`: the worker then sends nothing more,
// and once it no longer touches the socket it calls keep(keep_ctx, conn) instead of closing
// fd; the callee owns fd from then on. `slot` is the keeper's own.
struct mrc_conn {
    mrc_sock_t fd;
    void (*keep)(void *keep_ctx, mrc_conn *conn);
    void *keep_ctx;
    int slot;
    bool sent_more; // bytes came after the complete request (a keeper may take that as the end)
    bool secret;    // the answer carries a fresh token: its bytes are wiped once it is sent
};

// Answers one request: `raw` holds the bytes read from the connection (the function takes them
// over and frees them as soon as they are parsed); the whole answer is appended to `out`.
// Called on worker threads, several at once; must not block on the network state.
typedef void (*mrc_serve_fn)(void *ctx, mrc_buf *raw, int is_loopback, mrc_buf *out, mrc_conn *conn);

// Looks at a request whose head is complete while its body is still to come: appends the whole
// answer to `out` when the head alone decides it (the body is then never read), else nothing.
// `head` holds the request line and header fields (no body; is_loopback_peer set). Called on
// worker threads, several at once, with the serve function's context.
typedef void (*mrc_head_fn)(void *ctx, mrc_http_req *head, mrc_buf *out);

// What a start needs, copied by mrc_net_start: nothing here is read again from its source.
struct mrc_net_settings {
    char host[128];           // dotted IPv4, "0.0.0.0" or "localhost"; empty: 127.0.0.1
    int32_t port;             // 0: an ephemeral port
    int32_t require_auth;     // -1 automatic, 0 off, 1 on (refusal of an open LAN listener)
    int32_t allow_unauth_lan; // 1: a LAN listener without authentication is allowed
    uint32_t max_body_bytes;  // largest request body read
    uint32_t io_timeout_ms;   // whole-request read allowance, and whole-answer send allowance
    mrc_serve_fn serve;       // answers each request; never null
    mrc_head_fn head_policy;  // answers from the head alone; null: every body is read
    void *serve_ctx;          // passed to `serve` and `head_policy`; must outlive the running server
};

typedef struct mrc_worker_slot {
    int32_t active;   // 1 while a connection is handed to the slot's worker
    int32_t joinable; // 1 once the slot's worker thread exists; it stays until mrc_net_stop
    int32_t quit;     // set by the stop: a parked worker ends instead of waiting again
    mrc_sock_t client_fd;
    int32_t is_loopback;
    uint32_t peer_addr; // the client's IPv4 address, network order
    int64_t since_ms;   // when the connection was given to the slot (monotonic)
    int32_t head_done;  // the request head is complete (or reading ended): the slot is not reclaimed
    int32_t reclaimed;  // the accept thread took the slot for `next_fd`; the connection is dropped
    // The connection that reclaimed the slot: the worker serves it next (-1: none).
    mrc_sock_t next_fd;
    int32_t next_loopback;
    uint32_t next_addr;
    mrc_thread_t thread;
    struct mrc_net *server;
    // The parked worker waits here (with net_mu) for its next connection or the stop.
    // Initialised with the thread, destroyed after the join.
    pthread_cond_t wake;
} mrc_worker_slot;

#define MRC_WORKER_SLOTS 16
// Connections that may linger at once after their answer (beyond: closed at once).
#define MRC_LINGER_MAX 64

// The network state. Zero it, then mrc_net_init; net_mu guards running, stopping, bound_port,
// listen_fd, the slots and the lingering hand-over. The other fields are written by start and
// stop only, which the caller serialises (never two at once).
struct mrc_net {
    mrc_mutex_t net_mu;
    mrc_err_rec *err; // where start records its failures (null: the process-wide record)

    int32_t running;
    int32_t stopping;
    int32_t bound_port;
    mrc_sock_t listen_fd;
    int wake_pipe[2];
    int32_t accept_thread_started;
    mrc_thread_t accept_thread;
    mrc_worker_slot workers[MRC_WORKER_SLOTS];
    // Answered connections handed to the accept thread to linger (it takes them over), and how
    // many linger in all, handed or taken.
    mrc_sock_t linger_handed[MRC_LINGER_MAX];
    int32_t linger_handed_count;
    int32_t lingering;

    // Copied from the settings at start.
    uint32_t max_body_bytes;
    uint32_t io_timeout_ms;
    mrc_serve_fn serve;
    mrc_head_fn head_policy;
    void *serve_ctx;
};

void mrc_net_init(mrc_net *n, mrc_err_rec *err);
void mrc_net_destroy(mrc_net *n); // after the last stop
// Binds, listens and starts the accept thread: MRC_OK, or an MRC_ERR_* code with the failure
// recorded in n->err. Refuses (MRC_ERR_AUTH) a non-loopback host with authentication off unless
// allow_unauth_lan. The caller makes sure the server is not running.
int mrc_net_start(mrc_net *n, const mrc_net_settings *cfg);
// Stops accepting, ends every lingering connection, wakes and joins every worker (their requests
// finish first) and closes the listener; 0 (also when not running).
int mrc_net_stop(mrc_net *n);
// Whether the server runs, and its bound port (0 when not running); take net_mu.
int mrc_net_running(mrc_net *n);
int mrc_net_bound_port(mrc_net *n);
void mrc_net_close_sock(mrc_sock_t fd);

} // namespace mrc::internal

#endif // MRC_NET_H
