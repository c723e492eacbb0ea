// Live event streams: long-lived text/event-stream answers that leave their worker slot after
// the request and are carried by one event thread per server. The thread exists only while a
// stream is open (started by the first, ended with the last or at mrc_stop). Its reader thread
// re-reads the player's state when a change is announced or the poll period passes, so the
// event thread never waits in a host call: it writes to every stream without blocking, keeps
// the last documents for new streams and at most one pending document of each kind per stream.
//
// A stream has a kind: the kind formats the message that announces a document (a state event
// for GET /api/v1/events, a JSON-RPC notification for an MCP listen stream, ...). Opening a
// stream of another kind from a request handler:
//
//     mrc_stream_setup setup{&my_kind, ctx, mrc_events_token_of(cfg, req), head.data, head.len};
//     int rc = mrc_events_open(s, req->conn, setup);  // 0: the socket becomes the stream's once
//                                                     // the worker lets go of it; write nothing
//                                                     // into the answer buffer
//     if (rc == MRC_ERR_BUSY_STREAMS) -> answer mrc_events_send_busy(out)
//     if (rc == MRC_ERR_STATE)        -> no socket (in-process dispatch): answer in one piece
//
// Locks: the events mutex is a leaf (nothing else is taken under it). Announcing a change and
// announcing a token change take no lock at all, so they may be called from anywhere, with any
// server lock held.
#ifndef MRC_EVENTS_H
#define MRC_EVENTS_H

#include "mrc_server.h"

#include <stddef.h>
#include <stdint.h>

namespace mrc::internal {

// At most this many streams per server; the next one is refused with 503.
#define MRC_EVENT_STREAMS 32
// At most this many of them per client: per token, or, for streams opened without a token, per
// peer address beyond loopback (loopback clients without a token share the 32).
#define MRC_EVENT_STREAMS_PER_CLIENT 8
// Result of mrc_events_open when every stream is taken.
#define MRC_ERR_BUSY_STREAMS MRC_ERR_RATE_LIMIT


// The document a stream announces: the player's current state (compact JSON text, valid UTF-8,
// no line breaks) or, when reading it failed, an error text.
struct mrc_event_doc {
    unsigned what;     // which document: one MRC_CHANGED_* bit
    const char *event; // its event name on GET /api/v1/events ("state", "tracks", ...)
    uint64_t id;      // counts the documents of this server from 1
    bool error;       // text is the failure's message (plain text, valid UTF-8)
    int code;         // error documents: the mrc_err of the failed read; 0 for a state
    const char *text; // NUL-terminated
    size_t len;
};

// One kind of stream. `format` runs on the event thread, `release` on whichever thread ends the
// stream (the event thread, the stop, or the worker when the stop came first); neither runs
// with a lock of the library held.
struct mrc_stream_kind {
    // Appends the complete message announcing `doc` to `out` (SSE bytes, ending with an empty
    // line). Non-zero: nothing useful could be written; the stream is closed.
    int (*format)(void *ctx, const mrc_event_doc *doc, mrc_buf *out);
    // Releases ctx when the stream ends (null: nothing to release).
    void (*release)(void *ctx);
    // True: the current document is sent right after the opening bytes. False: only documents
    // that differ from the one current at the opening are announced.
    bool current_first;
    // True: the stream also announces changes of the paired devices ("event: devices").
    bool devices = false;
};

struct mrc_stream_setup {
    const mrc_stream_kind *kind;
    void *ctx;         // owned by the stream once mrc_events_open succeeded
    const char *token; // the bearer token that authorised the stream (only its SHA-256 is kept), null if none
    const void *opening; // bytes sent first: the answer head and any opening messages (copied)
    size_t opening_len;
    // Kinds that announce devices: the device whose token opened the stream (copied; null or
    // empty: the fixed token, or no token where none is needed), which decides what it sees.
    const char *viewer = nullptr;
};

// ---- lifetime (mrc.cpp) ----
mrc_events *mrc_events_create(void);
void mrc_events_destroy(mrc_events *ev);
// Ends every stream and joins the event thread. Called after the network stop, once every
// worker is joined (so no stream is being handed over any more).
void mrc_events_stop(mrc_server *s);

// ---- opening streams (request handlers) ----
// Reserves a stream for the connection of the request being served and takes the setup over;
// the connection is kept (conn->keep): once its worker lets go of the socket, the stream takes
// it and the event thread (started if needed) carries it.
// Result: 0; MRC_ERR_STATE when conn is null (no socket) or the server is stopping;
// MRC_ERR_BUSY_STREAMS when all 32 streams are taken or the client already holds 8 (its token,
// or its peer address beyond loopback when it has none); MRC_ERR_NOMEM. On failure the caller
// still owns setup.ctx.
int mrc_events_open(mrc_server *s, mrc_conn *conn, const mrc_stream_setup &setup);
// The 503 answer for a refused stream: "too_many_streams", "Too many event streams".
void mrc_events_send_busy(mrc_buf *out);
// The bearer token a stream must remember, so that it ends when that token stops being valid:
// the presented token while authentication is in force under the request's settings `cfg`,
// else null (nothing to revoke). Points into req.
const char *mrc_events_token_of(const mrc_settings *cfg, const mrc_http_req *req);

// ---- announcements (lock-free; any thread) ----
// The player's documents `what` (MRC_CHANGED_* bits; others ignored) may have changed: the
// event thread has them read again, and announces each that differs.
void mrc_events_changed(mrc_server *s, unsigned what);
// Whether the backend can read every document of `what` (the changes of which streams follow).
bool mrc_events_can_read(const mrc_backend *b, unsigned what);
// A token may have stopped being valid (revocation, eviction): streams re-check theirs.
void mrc_events_tokens_changed(mrc_server *s);
// The paired devices changed: streams that announce them send the list again.
void mrc_events_devices_changed(mrc_server *s);

// ---- GET /api/v1/events (mrc_routes.cpp), under the request's settings `cfg` ----
void mrc_events_serve_state(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out);

// ---- diagnostics (tests) ----
// Streams reserved or open, and whether the event thread is alive.
int mrc_events_open_count(mrc_server *s);
bool mrc_events_thread_alive(mrc_server *s);
// The quiet time before a keep-alive comment (15000 ms unless a test shortens it); set it
// while no stream is open.
void mrc_events_set_keepalive_ms(mrc_server *s, int64_t ms);
// Counts streams of loopback peers without a token per address, as for peers beyond loopback
// (tests cannot have a peer beyond loopback); set it while no stream is open.
void mrc_events_count_loopback_peers(mrc_server *s, bool on);

} // namespace mrc::internal

#endif // MRC_EVENTS_H
