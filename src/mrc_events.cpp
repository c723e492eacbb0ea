// Live event streams: the stream table, the event thread that carries the streams once their
// worker has answered the request, the state documents they announce, and GET /api/v1/events.
// The thread runs only while a stream is open; it never blocks on a client (non-blocking
// sends, one pending document per stream) nor on the host (its reader thread makes the host
// calls), and sees a stop, an announcement or a finished read through its wake pipe, with every
// wait also cut into 100 ms slices.
#include "mrc_events.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace mrc::internal {

namespace {

constexpr int k_slice_ms = 100;
constexpr int64_t k_keepalive_ms = 15000;
// A small kernel buffer per stream keeps a client that stops reading from tying up memory;
// events are small, and the newest one waits in the stream itself.
constexpr int k_stream_sndbuf = 32768;
// An output buffer grown beyond this (a large state document) is released once written.
constexpr size_t k_keep_out_cap = 16384;
constexpr char k_retry[] = "retry: 2000\n\n";
constexpr char k_keepalive[] = ": keep-alive\n\n";
constexpr char k_stream_headers[] = "Cache-Control: no-store\r\n";
constexpr char k_event_stream_ct[] = "text/event-stream";

// The documents a stream announces, in the order they go out within one pass: the backend slot
// that reads each, and the name of its event on GET /api/v1/events.
struct doc_source {
    unsigned what; // its MRC_CHANGED_* bit
    const char *event;
    int (*mrc_backend::*read)(void *ctx, char **out_json, size_t *out_len);
};
constexpr doc_source k_docs[] = {
    {MRC_CHANGED_STATE, "state", &mrc_backend::get_state_json},
    {MRC_CHANGED_TRACKS, "tracks", &mrc_backend::get_tracks_json},
    {MRC_CHANGED_CHAPTERS, "chapters", &mrc_backend::get_chapters_json},
    {MRC_CHANGED_QUEUE, "queue", &mrc_backend::get_queue_json},
};
constexpr int k_doc_kinds = sizeof k_docs / sizeof k_docs[0];
constexpr int k_state_doc = 0;
constexpr unsigned docs_mask() {
    unsigned m = 0;
    for (const doc_source &d : k_docs) m |= d.what;
    return m;
}
constexpr unsigned k_all_docs = docs_mask();
constexpr unsigned k_lists = k_all_docs & ~static_cast<unsigned>(MRC_CHANGED_STATE);

// One published document. Only the event thread touches documents and their counts; the reader
// hands each document it reads over whole (and the host thread of an in-process request has its
// own private one).
struct doc {
    int refs;
    mrc_event_doc d;
    char text[1];
};

doc *doc_new(int kind, bool error, int code, const char *text, size_t len) {
    doc *p = static_cast<doc *>(malloc(sizeof(doc) + len));
    if (!p) return nullptr;
    p->refs = 1;
    p->d.what = k_docs[kind].what;
    p->d.event = k_docs[kind].event;
    p->d.code = code;
    memcpy(p->text, text, len);
    p->text[len] = '\0';
    p->d.id = 0;
    p->d.error = error;
    p->d.text = p->text;
    p->d.len = len;
    return p;
}

doc *doc_hold(doc *p) {
    if (p) p->refs++;
    return p;
}

// A failure's document: the code and the host's message (`msg`, `len` bytes, repaired to
// well-formed UTF-8 and ending at a NUL it holds, as in every other answer), or the code's
// standard message when the host gave none.
doc *doc_error(int kind, int code, const char *msg = nullptr, size_t len = 0) {
    mrc_buf spare;
    mrc_buf_init(&spare);
    if (msg && len == 0) len = strlen(msg);
    if (msg && len > 0) msg = mrc_utf8_repaired(msg, len, &spare, &len);
    const char *nul = msg ? static_cast<const char *>(memchr(msg, '\0', len)) : nullptr;
    if (nul) len = static_cast<size_t>(nul - msg);
    if (!msg || len == 0) {
        msg = mrc_strerror(code);
        len = strlen(msg);
    }
    doc *d = doc_new(kind, true, code, msg, len);
    mrc_buf_free(&spare);
    return d;
}

void doc_drop(doc *p) {
    if (p && --p->refs == 0) free(p);
}

bool doc_same(const doc *a, const doc *b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return a->d.error == b->d.error && a->d.len == b->d.len && memcmp(a->text, b->text, a->d.len) == 0;
}

enum class slot_state : uint8_t { free, reserved, live };

struct stream {
    // Guarded by the events mutex.
    slot_state state = slot_state::free;
    bool fresh = false; // handed over, not yet picked up by the event thread
    // Set by mrc_events_open / mrc_events_adopt, then owned by the event thread while live.
    mrc_sock_t fd = -1;
    const mrc_stream_kind *kind = nullptr;
    void *ctx = nullptr;
    // Who opened the stream, for the limit per client: the token that authorised it (kept as its
    // SHA-256, as the store keeps it), else the address of a peer beyond loopback (0: a loopback
    // client without a token).
    bool has_token = false;
    uint8_t token_hash[k_sha256_len] = {0};
    uint32_t peer = 0;
    char viewer[k_device_id_len + 1] = {0}; // devices kinds: whose list it is (empty: all)
    mrc_buf out{nullptr, 0, 0}; // bytes to write; out_off of them are written
    size_t out_off = 0;
    // Event thread only.
    doc *sent[k_doc_kinds] = {}; // per document, the last one announced (or the baseline)
    bool baseline = false;      // take the next current document as baseline, without sending
    int64_t queued_ms = 0;      // when the last message was queued (keep-alive)
    int64_t progress_ms = 0;    // when bytes last went out, or the output was queued
    uint64_t devices_seen = 0;  // the devices generation the stream has the list of
};

} // namespace

// The thread's lifetime has one rule: `running` is set only by the adopter that finds it clear
// (that adopter then starts the thread) and cleared only by the thread itself, in the same step
// under the events mutex in which it sees no stream left (or the stop). So a stream made live
// while `running` is set is always served by the thread that runs, and the thread kept in `th`
// has stopped serving whenever `running` is clear: joining it never waits for its streams.
struct mrc_events {
    mrc_mutex_t mu;      // stream states, thread flags; a leaf lock
    mrc_mutex_t life_mu; // one thread start (join of the previous one included) or stop at a time
    stream streams[MRC_EVENT_STREAMS];
    bool running = false;  // a thread serves the streams, or its start is under way
    bool joinable = false; // `th` holds a thread that has not been joined yet
    bool closing = false;  // a stop is ending every stream
    mrc_thread_t th{};

    // The wake pipe exists while the thread does. Writers never lock: they announce themselves
    // in wake_users, so the thread waits for them before it closes the pipe.
    std::atomic<int> wake_wr{-1};
    std::atomic<int> wake_users{0};
    int wake_rd = -1;
    std::atomic<unsigned> dirty{0}; // MRC_CHANGED_* bits of the documents to read again
    std::atomic<bool> tokens_dirty{false};
    std::atomic<uint64_t> devices_gen{0}; // counts the changes of the paired devices
    int64_t keepalive_ms = k_keepalive_ms; // read by the thread, set only while it does not run
    std::atomic<bool> loopback_counted{false}; // tests: loopback peers limited as remote ones are

    // The reader: the host's documents are read on a thread of its own, started and joined by
    // the event thread, so that a slow host delays the next document only, never the opening of
    // a stream, its keep-alives or the writes to the others. Guarded by the events mutex.
    pthread_cond_t read_cv;        // the reader waits here for work or its end
    unsigned read_wanted = 0;      // the documents asked for (asks before a read starts join it)
    bool reading = false;          // the reader is inside the host
    bool read_quit = false;        // the reader ends
    doc *read_out[k_doc_kinds] = {}; // documents read, not yet taken by the event thread
    // Reader only (and the stop): the url of the last state read since the start (null: none,
    // or the state had none), by which a change of media is seen.
    bool url_known = false;
    char *last_url = nullptr;
    size_t last_url_len = 0;

    // Event thread only, and the stop once the thread is joined (kept across thread lives, so
    // ids keep counting, a new stream gets the last document at once and an unchanged state is
    // not announced again).
    doc *current[k_doc_kinds] = {};
    uint64_t last_id = 0;
};

namespace {

void wake(mrc_events *ev) {
    ev->wake_users.fetch_add(1);
    int fd = ev->wake_wr.load();
    if (fd >= 0) {
        const uint8_t one = 1;
        ssize_t ignored = write(fd, &one, 1); // a full pipe already holds a wake-up
        (void)ignored;
    }
    ev->wake_users.fetch_sub(1);
}

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int open_pipe(int p[2]) {
    if (pipe(p) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        int fl = fcntl(p[i], F_GETFD);
        if (fl >= 0) fcntl(p[i], F_SETFD, fl | FD_CLOEXEC);
        set_nonblock(p[i]);
    }
    return 0;
}

// Called by the thread as it ends, under the events mutex: writers take no lock, and none may
// still be inside write() on the old descriptor when it is closed.
void close_wake(mrc_events *ev) {
    int fd = ev->wake_wr.exchange(-1);
    while (ev->wake_users.load() != 0) sched_yield();
    if (fd >= 0) close(fd);
    if (ev->wake_rd >= 0) close(ev->wake_rd);
    ev->wake_rd = -1;
}

// The kinds' release calls of streams ended under the events mutex, run once it is released
// (declare it before the lock): a kind's code never runs with the lock held.
class pending_releases {
public:
    pending_releases() = default;
    pending_releases(const pending_releases &) = delete;
    pending_releases &operator=(const pending_releases &) = delete;
    ~pending_releases() {
        for (int i = 0; i < n_; i++) kinds_[i]->release(ctxs_[i]);
    }
    void add(const mrc_stream_kind *kind, void *ctx) {
        if (kind && kind->release && n_ < MRC_EVENT_STREAMS) {
            kinds_[n_] = kind;
            ctxs_[n_++] = ctx;
        }
    }

private:
    const mrc_stream_kind *kinds_[MRC_EVENT_STREAMS];
    void *ctxs_[MRC_EVENT_STREAMS];
    int n_ = 0;
};

// Releases what a stream holds and frees its slot. The caller holds the events mutex (or is
// the last user); the stream's descriptor is closed here (streams own their socket once live),
// its kind's release is left to `rel`.
void stream_clear_locked(stream &st, pending_releases &rel) {
    if (st.fd >= 0) close(st.fd);
    st.fd = -1;
    rel.add(st.kind, st.ctx);
    st.kind = nullptr;
    st.ctx = nullptr;
    mrc_wipe(st.token_hash, sizeof st.token_hash);
    st.has_token = false;
    st.viewer[0] = '\0';
    st.devices_seen = 0;
    mrc_buf_free(&st.out);
    st.out_off = 0;
    for (doc *&d : st.sent) {
        doc_drop(d);
        d = nullptr;
    }
    st.baseline = false;
    st.peer = 0;
    st.fresh = false;
    st.state = slot_state::free;
}

void stream_close(mrc_events *ev, stream &st) {
    pending_releases rel;
    mrc_lock g(&ev->mu);
    stream_clear_locked(st, rel);
}

// ---- state documents -------------------------------------------------------------------------

const char *error_code_name(int rc) { return rc == MRC_ERR_NOT_IMPL ? "not_implemented" : "backend_error"; }

// One of the player's documents as a compact, valid UTF-8 JSON text, or an error document. Null
// only when memory ran out. For the state, *url (when given) receives its "url" member's text
// (malloc'd; null when it has none).
doc *read_doc(mrc_server *s, int kind, char **url = nullptr, size_t *url_len = nullptr) {
    mrc_backend_hold hold(s);
    const mrc_backend *b = hold.get();
    auto slot = k_docs[kind].read;
    if (!b || !(b->*slot)) return doc_error(kind, MRC_ERR_NOT_IMPL);
    char *json = nullptr;
    size_t len = 0;
    int rc = (b->*slot)(b->ctx, &json, &len);
    mrc_backend_owned owned{b, json};
    if (rc != MRC_OK) return doc_error(kind, rc, json, len);
    if (json && len == 0) len = strlen(json);
    if (!json || len == 0) {
        static const char k_ack[] = "{\"ok\":true}";
        return doc_new(kind, false, 0, k_ack, sizeof k_ack - 1);
    }
    // Rewritten compact: the text goes on one data line, and must be JSON in valid UTF-8 (the
    // host's ill-formed UTF-8 repaired as for every other answer).
    mrc_buf spare;
    mrc_buf_init(&spare);
    const char *fit = mrc_utf8_repaired(json, len, &spare, &len);
    mrc_doc_ptr parsed(yyjson_read(fit, len, 0));
    mrc_buf_free(&spare);
    size_t out_len = 0;
    mrc_text_ptr text(parsed ? yyjson_write(parsed.get(), 0, &out_len) : nullptr);
    if (!text) return doc_error(kind, MRC_ERR_BACKEND);
    if (url) {
        yyjson_val *u = yyjson_obj_get(yyjson_doc_get_root(parsed.get()), "url");
        *url = yyjson_is_str(u) ? static_cast<char *>(malloc(yyjson_get_len(u) + 1)) : nullptr;
        *url_len = *url ? yyjson_get_len(u) : 0;
        if (*url) memcpy(*url, yyjson_get_str(u), *url_len + 1);
    }
    return doc_new(kind, false, 0, text.get(), out_len);
}

// ---- the state stream kind -------------------------------------------------------------------

int format_state(void *, const mrc_event_doc *d, mrc_buf *out) {
    if (d->error) {
        // The JSON error body of every other refusal, carried as the event's data.
        int rc = mrc_buf_append_str(out, "event: error\ndata: ");
        if (rc == 0) rc = mrc_http_json_err_body(out, error_code_name(d->code), d->text);
        if (rc == 0) rc = mrc_buf_append_str(out, "\n\n");
        return rc;
    }
    int rc = d->id ? mrc_buf_appendf(out, "id: %llu\n", static_cast<unsigned long long>(d->id)) : 0;
    if (rc == 0) rc = mrc_buf_appendf(out, "event: %s\ndata: ", d->event);
    if (rc == 0) rc = mrc_buf_append(out, d->text, d->len);
    if (rc == 0) rc = mrc_buf_append_str(out, "\n\n");
    return rc;
}

const mrc_stream_kind k_state_kind = {format_state, nullptr, true, true};

// The paired devices as the stream's viewer may see them (the rights of GET /api/v1/devices,
// judged now): "event: devices" with {"devices":[...]}.
int format_devices(mrc_server *s, const stream &st, mrc_buf *out) {
    mrc_mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    bool all = mrc_auth_sees_all(&s->auth, st.viewer);
    yyjson_mut_val *list = root ? mrc_auth_devices_json(&s->auth, st.viewer, all, d) : nullptr;
    if (!list || !yyjson_mut_obj_add_val(d, root, "devices", list)) return -1;
    yyjson_mut_doc_set_root(d, root);
    size_t len = 0;
    mrc_text_ptr text(yyjson_mut_write(d, 0, &len));
    if (!text) return -1;
    int rc = mrc_buf_append_str(out, "event: devices\ndata: ");
    if (rc == 0) rc = mrc_buf_append(out, text.get(), len);
    if (rc == 0) rc = mrc_buf_append_str(out, "\n\n");
    return rc;
}

// ---- the event thread ------------------------------------------------------------------------

// Writes what the stream has queued. False when the stream must end: it failed, or its client
// read nothing for `stall_ms`.
bool flush(uint32_t stall_ms, stream &st, int64_t now) {
    while (st.out_off < st.out.len) {
        ssize_t n = send(st.fd, st.out.data + st.out_off, st.out.len - st.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A client that reads nothing for the connection's time allowance is let go.
            return now - st.progress_ms <= static_cast<int64_t>(stall_ms);
        }
        if (n <= 0) return false;
        st.out_off += static_cast<size_t>(n);
        st.progress_ms = now;
    }
    if (st.out.cap > k_keep_out_cap) mrc_buf_free(&st.out);
    st.out.len = 0;
    st.out_off = 0;
    return true;
}

// Queues the newest document (or a keep-alive) once the previous message is fully written: a
// slow client skips the documents it had no room for and gets the newest when it catches up.
bool fill(mrc_server *s, mrc_events *ev, stream &st, int64_t now) {
    if (st.out.len > 0) return true;
    bool queued = false;
    for (int k = 0; k < k_doc_kinds; k++) {
        doc *cur = ev->current[k];
        if (cur && !doc_same(cur, st.sent[k])) {
            if (st.kind->format(st.ctx, &cur->d, &st.out) != 0) return false;
            queued = queued || st.out.len > 0;
        }
        if (cur != st.sent[k]) {
            doc_drop(st.sent[k]);
            st.sent[k] = doc_hold(cur);
        }
    }
    // The list is built as it is when it goes out, so a burst of changes sends one list; a
    // stream opened after a change has nothing to catch up on.
    uint64_t gen = ev->devices_gen.load();
    if (st.kind->devices && st.devices_seen != gen) {
        st.devices_seen = gen;
        if (format_devices(s, st, &st.out) != 0) return false;
        queued = true;
    }
    if (!queued && now - st.queued_ms >= ev->keepalive_ms) {
        if (mrc_buf_append_str(&st.out, k_keepalive) != 0) return false;
        queued = true;
    }
    if (queued) {
        st.queued_ms = now;
        st.progress_ms = now;
    }
    return true;
}

// A stream's client has nothing to send after its request: the first byte it sends anyway, like
// its going away, ends the stream (one byte is enough to tell). False when the stream ends.
bool input_allowed(stream &st) {
    uint8_t byte;
    ssize_t n = recv(st.fd, &byte, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

// A document read becomes the current one of its kind when it differs. A list that could not be
// read is not announced (its last document stays): only the state's failures are events.
void publish(mrc_events *ev, int kind, doc *next) {
    if (!next) return;
    if (doc_same(ev->current[kind], next) || (next->d.error && kind != k_state_doc)) {
        doc_drop(next);
        return;
    }
    next->d.id = ++ev->last_id;
    doc_drop(ev->current[kind]);
    ev->current[kind] = next;
}

// Streams whose token is no longer in the store end now. `active` marks the live streams.
void recheck_tokens(mrc_server *s, mrc_events *ev, bool *active) {
    for (int i = 0; i < MRC_EVENT_STREAMS; i++) {
        stream &st = ev->streams[i];
        if (active[i] && st.has_token && !mrc_auth_check_hash(&s->auth, st.token_hash)) {
            stream_close(ev, st);
            active[i] = false;
        }
    }
}

// The reader's work for one request: the documents asked for, the state first; when the state
// names another url than the last one read, the lists too (another item has other tracks,
// chapters and place in the queue, whether or not the host said so).
void read_docs(mrc_server *s, mrc_events *ev, unsigned what, doc **got) {
    for (int k = 0; k < k_doc_kinds; k++) {
        if (!(what & k_docs[k].what)) continue;
        if (k != k_state_doc) {
            got[k] = read_doc(s, k);
            continue;
        }
        char *url = nullptr;
        size_t url_len = 0;
        got[k] = read_doc(s, k, &url, &url_len);
        if (got[k] && !got[k]->d.error) {
            const bool same = (!url && !ev->last_url) || (url && ev->last_url && url_len == ev->last_url_len &&
                                                          memcmp(url, ev->last_url, url_len) == 0);
            if (ev->url_known && !same) what |= k_lists;
            ev->url_known = true;
            free(ev->last_url);
            ev->last_url = url;
            ev->last_url_len = url_len;
        } else {
            free(url);
        }
    }
}

// The reader's loop: one host read per request for it, its documents left for the event thread,
// which is woken to publish them.
void *reader_proc(void *arg) {
    mrc_server *s = static_cast<mrc_server *>(arg);
    mrc_events *ev = s->events;
    mrc_mutex_lock(&ev->mu);
    for (;;) {
        while (!ev->read_wanted && !ev->read_quit) pthread_cond_wait(&ev->read_cv, &ev->mu);
        if (ev->read_quit) break;
        const unsigned what = ev->read_wanted;
        ev->read_wanted = 0;
        ev->reading = true;
        mrc_mutex_unlock(&ev->mu);
        doc *got[k_doc_kinds] = {};
        read_docs(s, ev, what, got);
        mrc_mutex_lock(&ev->mu);
        for (int k = 0; k < k_doc_kinds; k++) {
            if (!got[k]) continue;
            doc_drop(ev->read_out[k]); // never published, so held by nobody else
            ev->read_out[k] = got[k];
        }
        ev->reading = false;
        wake(ev);
    }
    mrc_mutex_unlock(&ev->mu);
    return nullptr;
}

// Asks the reader for the documents `what` (the events mutex held).
void want_read_locked(mrc_events *ev, unsigned what) {
    ev->read_wanted |= what;
    pthread_cond_signal(&ev->read_cv);
}

// Takes the reader's documents (the events mutex held); true when there were any.
bool take_read_locked(mrc_events *ev, doc **got) {
    bool any = false;
    for (int k = 0; k < k_doc_kinds; k++) {
        got[k] = ev->read_out[k];
        ev->read_out[k] = nullptr;
        any = any || got[k];
    }
    return any;
}

// Ends the reader and joins it: at once when it waits, after its host call when it is inside one.
void end_reader(mrc_events *ev, mrc_thread_t reader) {
    {
        mrc_lock g(&ev->mu);
        ev->read_quit = true;
        pthread_cond_signal(&ev->read_cv);
    }
    pthread_join(reader, nullptr);
    mrc_lock g(&ev->mu);
    for (doc *&d : ev->read_out) {
        doc_drop(d);
        d = nullptr;
    }
    ev->read_wanted = 0;
}

void *event_thread_proc(void *arg) {
    mrc_server *s = static_cast<mrc_server *>(arg);
    mrc_events *ev = s->events;
    mrc_thread_t reader;
    {
        mrc_lock g(&ev->mu);
        ev->read_quit = false;
    }
    if (pthread_create(&reader, nullptr, reader_proc, s) != 0) {
        // Without a reader the streams would never get a document: they end.
        pending_releases rel;
        mrc_lock g(&ev->mu);
        for (stream &st : ev->streams)
            if (st.state == slot_state::live) stream_clear_locked(st, rel);
        close_wake(ev);
        ev->running = false;
        return nullptr;
    }
    // Settings do not change while the server runs, and this thread ends with the run.
    uint32_t poll_ms, stall_ms;
    {
        mrc_settings_hold cfg(s);
        poll_ms = cfg->events_poll_ms;
        stall_ms = cfg->io_timeout_ms;
    }
    int64_t next_poll = 0;
    bool active[MRC_EVENT_STREAMS], newly[MRC_EVENT_STREAMS];
    for (;;) {
        bool picked = false, ending = false, any = false;
        unsigned changed = 0;
        int live = 0;
        doc *got[k_doc_kinds];
        {
            mrc_lock g(&ev->mu);
            any = take_read_locked(ev, got);
            for (int i = 0; i < MRC_EVENT_STREAMS; i++) {
                stream &st = ev->streams[i];
                active[i] = st.state == slot_state::live;
                newly[i] = active[i] && st.fresh;
                if (!active[i]) continue;
                live++;
                st.fresh = false;
                picked = picked || newly[i];
            }
            // A read under way is waited for (its document is kept for the next stream); one
            // only asked for is not needed any more.
            if (live == 0) ev->read_wanted = 0;
            if (ev->closing || (live == 0 && !ev->reading && !any)) {
                // The end of this thread's service, in one step under the lock: an adopter that
                // sees `running` clear finds the pipe closed too and starts the next thread. The
                // thread touches nothing shared after this but its reader (the stop ends what
                // streams are left).
                close_wake(ev);
                ev->running = false;
                ending = true;
            }
        }
        if (ending) {
            for (doc *d : got) doc_drop(d); // only a stop ends the thread with documents left
            break;
        }
        for (int k = 0; k < k_doc_kinds; k++) publish(ev, k, got[k]);
        const int64_t now = mrc_monotonic_ms();
        if (picked) {
            // A new stream gets the last state at once (a state stream announces it, a stream
            // of changes takes it as its baseline), or, before the first read of the server,
            // the document of that one shared read. The lists are announced when they change.
            for (int i = 0; i < MRC_EVENT_STREAMS; i++) {
                stream &st = ev->streams[i];
                if (!newly[i]) continue;
                st.queued_ms = now;
                st.progress_ms = now;
                st.baseline = !st.kind->current_first;
                for (int k = 0; k < k_doc_kinds; k++)
                    if (k != k_state_doc) st.sent[k] = doc_hold(ev->current[k]);
            }
        }
        // After a revocation or an eviction every stream checks its token again; so does a new
        // stream, whose token may have gone between its request and now.
        if (ev->tokens_dirty.exchange(false) || picked) recheck_tokens(s, ev, active);
        // Without a stream (a read under way is awaited) a change is left for the next thread.
        if (live > 0) changed = ev->dirty.exchange(0);
        const bool poll_due = live > 0 && poll_ms && now >= next_poll;
        if (poll_due || (changed & MRC_CHANGED_STATE)) next_poll = now + poll_ms;
        if (live > 0 && (changed || poll_due || !ev->current[k_state_doc])) {
            mrc_lock g(&ev->mu);
            // A change asks for a read after the one under way. The poll, and the streams that
            // wait for the first state, ask only while the reader is idle: a slow player is not
            // kept reading back to back, and many streams make one read.
            if (changed)
                want_read_locked(ev, changed);
            else if (!ev->reading)
                want_read_locked(ev, MRC_CHANGED_STATE);
        }

        pollfd pfd[MRC_EVENT_STREAMS + 1];
        int idx[MRC_EVENT_STREAMS + 1];
        int n = 0;
        for (int i = 0; i < MRC_EVENT_STREAMS; i++) {
            stream &st = ev->streams[i];
            // Only this thread ends live streams, so a stream picked up above is still there
            // unless this pass closed it.
            if (!active[i]) continue;
            // A stream of changes opens once it has its baseline (only the server's first read
            // can keep it waiting): every change after its opening is then announced.
            doc *state = ev->current[k_state_doc];
            const bool opened = !st.baseline || state;
            if (st.baseline && state) {
                doc_drop(st.sent[k_state_doc]);
                st.sent[k_state_doc] = doc_hold(state);
                st.baseline = false;
            }
            bool ok = !opened || (flush(stall_ms, st, now) && fill(s, ev, st, now) && flush(stall_ms, st, now));
            if (!ok) {
                stream_close(ev, st);
                active[i] = false;
                continue;
            }
            pfd[n].fd = st.fd;
            pfd[n].events = static_cast<short>(POLLIN | (opened && st.out.len > st.out_off ? POLLOUT : 0));
            pfd[n].revents = 0;
            idx[n++] = i;
        }
        pfd[n].fd = ev->wake_rd;
        pfd[n].events = POLLIN;
        pfd[n].revents = 0;
        int timeout = k_slice_ms;
        if (poll_ms && next_poll - now < timeout) timeout = next_poll - now < 0 ? 0 : static_cast<int>(next_poll - now);
        int r = poll(pfd, static_cast<nfds_t>(n + 1), timeout);
        if (r < 0 && errno != EINTR) {
            // Nothing sensible is left to wait on; rest one slice instead of spinning.
            usleep(k_slice_ms * 1000);
            continue;
        }
        if (r <= 0) continue;
        if (pfd[n].revents & POLLIN) {
            uint8_t drain[64];
            while (read(ev->wake_rd, drain, sizeof drain) > 0) {
            }
        }
        for (int k = 0; k < n; k++) {
            stream &st = ev->streams[idx[k]];
            short re = pfd[k].revents;
            if (!re) continue;
            bool ok = true;
            if (re & POLLIN) ok = input_allowed(st);
            if (ok && (re & (POLLERR | POLLNVAL))) ok = false;
            if (ok && (re & POLLHUP) && !(re & POLLIN)) ok = false;
            if (!ok) {
                stream_close(ev, st);
                active[idx[k]] = false;
            }
            // Writable streams are written at the top of the next pass.
        }
    }
    end_reader(ev, reader);
    return nullptr;
}

} // namespace

// ---- lifetime --------------------------------------------------------------------------------

mrc_events *mrc_events_create(void) {
    mrc_events *ev = new (std::nothrow) mrc_events;
    if (!ev) return nullptr;
    mrc_mutex_init(&ev->mu);
    mrc_mutex_init(&ev->life_mu);
    pthread_cond_init(&ev->read_cv, nullptr);
    return ev;
}

void mrc_events_destroy(mrc_events *ev) {
    if (!ev) return;
    // After the last stop no thread runs; one that ended on its own may still wait for its join.
    if (ev->joinable) pthread_join(ev->th, nullptr);
    {
        pending_releases rel;
        for (stream &st : ev->streams) stream_clear_locked(st, rel);
    }
    for (doc *d : ev->current) doc_drop(d);
    free(ev->last_url);
    pthread_cond_destroy(&ev->read_cv);
    mrc_mutex_destroy(&ev->life_mu);
    mrc_mutex_destroy(&ev->mu);
    delete ev;
}

void mrc_events_stop(mrc_server *s) {
    mrc_events *ev = s ? s->events : nullptr;
    if (!ev) return;
    mrc_lock life(&ev->life_mu);
    bool join;
    mrc_thread_t th{};
    {
        mrc_lock g(&ev->mu);
        ev->closing = true;
        join = ev->joinable;
        th = ev->th;
        ev->joinable = false;
    }
    wake(ev);
    if (join) pthread_join(th, nullptr);
    pending_releases rel;
    mrc_lock g(&ev->mu);
    // Live streams of the thread just ended, and streams still reserved by requests that never
    // handed their socket over.
    for (stream &st : ev->streams)
        if (st.state != slot_state::free) stream_clear_locked(st, rel);
    // The player may be another one when the server runs again: its first stream waits for a
    // fresh read. Ids go on counting.
    for (doc *&d : ev->current) {
        doc_drop(d);
        d = nullptr;
    }
    free(ev->last_url);
    ev->last_url = nullptr;
    ev->last_url_len = 0;
    ev->url_known = false;
    ev->closing = false;
}

// ---- opening streams -------------------------------------------------------------------------

namespace {

// The address of the connection's peer when it is beyond loopback (or when a test counts
// loopback peers too), else 0.
uint32_t remote_peer(const mrc_events *ev, mrc_sock_t fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    uint32_t addr = ntohl(a.sin_addr.s_addr);
    return (addr >> 24) == 127 && !ev->loopback_counted.load() ? 0 : addr;
}

// Whether the stream was opened by this client: the same token (its hash, null: none), or
// without a token from the same peer beyond loopback.
bool same_client(const stream &st, const uint8_t *token_hash, uint32_t peer) {
    if (token_hash) return st.has_token && mrc_ct_equal_bytes(st.token_hash, token_hash, k_sha256_len);
    return peer != 0 && !st.has_token && st.peer == peer;
}

// Starts the event thread for the adopter that set `running`: joins the previous thread (which
// has ended its service, since `running` was clear) and creates the next one. Without a thread
// nobody could serve the streams: they end.
void start_thread(mrc_server *s) {
    mrc_events *ev = s->events;
    pending_releases rel;
    // Held until the new thread's handle is stored, so the next start or the stop joins it.
    mrc_lock life(&ev->life_mu);
    bool join;
    mrc_thread_t old{};
    {
        mrc_lock g(&ev->mu);
        join = ev->joinable;
        old = ev->th;
        ev->joinable = false;
    }
    if (join) pthread_join(old, nullptr);
    int p[2];
    mrc_thread_t th;
    bool ok = open_pipe(p) == 0;
    if (ok) {
        ev->wake_rd = p[0];
        ev->wake_wr.store(p[1]);
        ok = pthread_create(&th, nullptr, event_thread_proc, s) == 0;
        if (!ok) {
            ev->wake_wr.store(-1);
            close(p[0]);
            close(p[1]);
            ev->wake_rd = -1;
        }
    }
    mrc_lock g(&ev->mu);
    if (ok) {
        ev->th = th;
        ev->joinable = true;
        return;
    }
    for (stream &st : ev->streams)
        if (st.state == slot_state::live) stream_clear_locked(st, rel);
    ev->running = false;
}

// The worker has let go of the socket: the reserved stream takes it; the thread that runs
// picks it up, or, when none runs, this adopter starts one.
void adopt(void *ctx, mrc_conn *conn) {
    mrc_server *s = static_cast<mrc_server *>(ctx);
    mrc_events *ev = s->events;
    const int i = conn->slot;
    conn->slot = -1;
    conn->keep = nullptr;
    mrc_sock_t fd = conn->fd;
    set_nonblock(fd);
    int sndbuf = k_stream_sndbuf;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    bool start;
    {
        pending_releases rel;
        mrc_lock g(&ev->mu);
        stream &st = ev->streams[i];
        st.fd = fd;
        // A client that sent more than its request has ended its stream already.
        if (ev->closing || st.state != slot_state::reserved || conn->sent_more) {
            stream_clear_locked(st, rel);
            return;
        }
        st.state = slot_state::live;
        st.fresh = true;
        start = !ev->running;
        ev->running = true;
    }
    if (start)
        start_thread(s);
    else
        wake(ev);
}

} // namespace

int mrc_events_open(mrc_server *s, mrc_conn *conn, const mrc_stream_setup &setup) {
    mrc_events *ev = s ? s->events : nullptr;
    if (!ev || !conn || conn->fd < 0 || conn->keep || !setup.kind || !setup.kind->format) return MRC_ERR_STATE;
    mrc_buf opening;
    mrc_buf_init(&opening);
    if (setup.opening_len && mrc_buf_append(&opening, setup.opening, setup.opening_len) != 0) return MRC_ERR_NOMEM;
    const uint32_t peer = setup.token ? 0 : remote_peer(ev, conn->fd);
    uint8_t hash[k_sha256_len] = {0};
    if (setup.token) mrc_sha256(setup.token, strlen(setup.token), hash);
    const uint8_t *token_hash = setup.token ? hash : nullptr;
    mrc_lock g(&ev->mu);
    if (ev->closing) {
        mrc_buf_free(&opening);
        return MRC_ERR_STATE;
    }
    if (setup.token || peer) {
        int mine = 0;
        for (const stream &st : ev->streams) mine += st.state != slot_state::free && same_client(st, token_hash, peer);
        if (mine >= MRC_EVENT_STREAMS_PER_CLIENT) {
            mrc_buf_free(&opening);
            return MRC_ERR_BUSY_STREAMS;
        }
    }
    for (int i = 0; i < MRC_EVENT_STREAMS; i++) {
        stream &st = ev->streams[i];
        if (st.state != slot_state::free) continue;
        st.state = slot_state::reserved;
        st.kind = setup.kind;
        st.ctx = setup.ctx;
        st.has_token = setup.token != nullptr;
        memcpy(st.token_hash, hash, sizeof hash);
        st.peer = peer;
        mrc_copy_text(st.viewer, sizeof st.viewer, setup.viewer);
        st.devices_seen = ev->devices_gen.load();
        st.out = opening;
        st.out_off = 0;
        st.queued_ms = 0;
        conn->slot = i;
        conn->keep = adopt;
        conn->keep_ctx = s;
        return MRC_OK;
    }
    mrc_buf_free(&opening);
    return MRC_ERR_BUSY_STREAMS;
}

void mrc_events_send_busy(mrc_buf *out) {
    mrc_http_build_json_err(out, 503, "too_many_streams", "Too many event streams", nullptr);
}

const char *mrc_events_token_of(const mrc_settings *cfg, const mrc_http_req *req) {
    return mrc_auth_is_active(cfg) ? mrc_auth_bearer(req) : nullptr;
}

// ---- announcements ---------------------------------------------------------------------------

void mrc_events_changed(mrc_server *s, unsigned what) {
    mrc_events *ev = s ? s->events : nullptr;
    what &= k_all_docs;
    if (!ev || !what) return;
    // One wake-up per burst: whoever adds a document wakes; the thread clears them before
    // asking for the read.
    if ((ev->dirty.fetch_or(what) & what) != what) wake(ev);
}

bool mrc_events_can_read(const mrc_backend *b, unsigned what) {
    if (!b) return false;
    for (const doc_source &d : k_docs)
        if ((what & d.what) && !(b->*d.read)) return false;
    return true;
}

void mrc_events_tokens_changed(mrc_server *s) {
    mrc_events *ev = s ? s->events : nullptr;
    if (!ev) return;
    if (!ev->tokens_dirty.exchange(true)) wake(ev);
}

void mrc_events_devices_changed(mrc_server *s) {
    mrc_events *ev = s ? s->events : nullptr;
    if (!ev) return;
    ev->devices_gen.fetch_add(1);
    wake(ev);
}

// ---- GET /api/v1/events ----------------------------------------------------------------------

void mrc_events_serve_state(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out) {
    struct owned_buf {
        mrc_buf b;
        owned_buf() { mrc_buf_init(&b); }
        ~owned_buf() { mrc_buf_free(&b); }
    } opening;
    if (mrc_http_build_stream_head(&opening.b, k_event_stream_ct, k_stream_headers) != 0 ||
        mrc_buf_append_str(&opening.b, k_retry) != 0)
        return mrc_http_build_nomem(out);
    mrc_caller who;
    mrc_auth_who(&s->auth, mrc_auth_bearer(req), &who);
    mrc_stream_setup setup{&k_state_kind, nullptr, mrc_events_token_of(cfg, req), opening.b.data, opening.b.len,
                           who.device};
    int rc = mrc_events_open(s, req->conn, setup);
    if (rc == MRC_OK) return;
    if (rc == MRC_ERR_BUSY_STREAMS) return mrc_events_send_busy(out);
    if (rc == MRC_ERR_NOMEM) return mrc_http_build_nomem(out);
    // No socket to keep (in-process dispatch), or stopping: the opening and the current state,
    // then the answer ends, as a stream does when its connection closes.
    doc *d = read_doc(s, k_state_doc);
    bool ok = d && format_state(nullptr, &d->d, &opening.b) == 0;
    doc_drop(d);
    if (!ok) return mrc_http_build_nomem(out);
    if (mrc_buf_append(out, opening.b.data, opening.b.len) != 0) out->len = 0;
}

// ---- diagnostics -----------------------------------------------------------------------------

int mrc_events_open_count(mrc_server *s) {
    mrc_events *ev = s ? s->events : nullptr;
    if (!ev) return 0;
    mrc_lock g(&ev->mu);
    int n = 0;
    for (const stream &st : ev->streams) n += st.state != slot_state::free;
    return n;
}

bool mrc_events_thread_alive(mrc_server *s) {
    mrc_events *ev = s ? s->events : nullptr;
    if (!ev) return false;
    mrc_lock g(&ev->mu);
    return ev->running;
}

void mrc_events_set_keepalive_ms(mrc_server *s, int64_t ms) {
    if (s && s->events) s->events->keepalive_ms = ms;
}

void mrc_events_count_loopback_peers(mrc_server *s, bool on) {
    if (s && s->events) s->events->loopback_counted = on;
}

} // namespace mrc::internal

using namespace mrc::internal;

// ---- public ----------------------------------------------------------------------------------

extern "C" MRC_API int mrc_notify_changed(mrc_server *s) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_notify_changed: NULL server");
        return MRC_ERR_INVALID;
    }
    mrc_events_changed(s, MRC_CHANGED_STATE);
    return MRC_OK;
}

extern "C" MRC_API int mrc_notify(mrc_server *s, unsigned what) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_notify: NULL server");
        return MRC_ERR_INVALID;
    }
    mrc_events_changed(s, what);
    return MRC_OK;
}
