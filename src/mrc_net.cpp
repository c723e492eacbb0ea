// Network server: the listening IPv4 socket, the accept thread with its 16 worker slots, and the
// connection reader that frames one request, lets the serve function answer it and closes.
// The accept thread and the parked workers wait without a timeout, so an idle server never
// wakes up: a stop reaches the accept thread through the wake pipe and each parked worker through
// its slot's condition variable. A connection's reads and its answer are cut into 100 ms slices
// so that a stop is seen while one is in service.
// An answer sent while request bytes may still be on their way (a refusal decided before the
// whole request was read, the busy answer) is followed by a lingering close: the sending side
// is shut down and the accept thread reads and drops what the client still sends until it
// closes or the linger budget is spent, so the client reads its answer instead of a reset.
#include "mrc_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>


namespace mrc::internal {

namespace {

constexpr int k_backlog = 32;
constexpr int k_slice_ms = 100;
constexpr size_t k_read_size = 4096;
constexpr size_t k_header_room = 81920; // hard cap = max_body + this
// The linger budget: at most this long in all, and this long without a byte from the client
// (each at most io_timeout_ms), from the moment the answer is sent.
constexpr int64_t k_linger_total_ms = 2000;
constexpr int64_t k_linger_idle_ms = 500;
// While every slot is taken, a connection whose request head has been incomplete for longer
// than this gives its slot to a new connection.
constexpr int64_t k_reclaim_after_ms = 1000;
// Connections accepted in a row before the lingering sockets are looked at without waiting.
constexpr int k_accepts_per_look = 32;
// One look at a lingering socket reads at most this much, so that the others get their turn.
constexpr int k_discard_reads = 8;
constexpr size_t k_discard_size = 16384;

// ---- descriptors -----------------------------------------------------------------------------

// Hosts may fork and exec; none of our descriptors may leak into the child.
void set_cloexec(int fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int open_listen_socket() {
    int fd;
#ifdef SOCK_CLOEXEC
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 || errno != EINVAL) return fd;
#endif
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) set_cloexec(fd);
    return fd;
}

// Both ends non-blocking: the wake byte must never block a stop, and a full pipe is harmless.
int open_wake_pipe(int p[2]) {
#if defined(__linux__)
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) return 0;
    if (errno != ENOSYS) return -1;
#endif
    if (pipe(p) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        set_cloexec(p[i]);
        set_nonblock(p[i]);
    }
    return 0;
}

// Accepted connections stay blocking; only the close-on-exec flag is added.
int accept_conn(int lfd, sockaddr_in *peer) {
    socklen_t plen = sizeof *peer;
    sockaddr *pa = reinterpret_cast<sockaddr *>(peer);
    int fd;
#if defined(__linux__) && (!defined(__ANDROID__) || __ANDROID_API__ >= 21)
    fd = accept4(lfd, pa, &plen, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return fd;
    plen = sizeof *peer;
#endif
    fd = accept(lfd, pa, &plen);
    if (fd >= 0) set_cloexec(fd);
    return fd;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

inline void join_thread(mrc_thread_t th) { pthread_join(th, nullptr); }

inline void shutdown_sock(mrc_sock_t fd) { shutdown(fd, SHUT_RDWR); }

inline void send_all(mrc_sock_t fd, const uint8_t *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

int is_stopping(mrc_net *s) {
    mrc_lock g(&s->net_mu);
    return s->stopping;
}

// ---- connection reader -----------------------------------------------------------------------

// Positive when readable (or hung up: the receive reports it), 0 on timeout, negative on error.
int wait_readable(mrc_sock_t fd, int timeout_ms) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return poll(&p, 1, timeout_ms);
}

// Appends within a fixed capacity limit: the buffer never grows past `limit` bytes.
int append_bounded(mrc_buf *b, const uint8_t *data, size_t n, size_t limit) {
    size_t need = b->len + n + 1;
    if (need > limit) return -1;
    if (need > b->cap) {
        size_t cap = b->cap ? b->cap * 2 : k_read_size * 2;
        if (cap < need) cap = need;
        if (cap > limit) cap = limit;
        void *p = realloc(b->data, cap);
        if (!p) return -1;
        b->data = static_cast<uint8_t *>(p);
        b->cap = cap;
    }
    return mrc_buf_append(b, data, n);
}

// Sends the answer before one deadline for the whole of it, so a peer that reads a few bytes
// now and then cannot hold the slot. False when not everything was sent: the deadline passed,
// the server began to stop or the peer went away.
bool send_before(mrc_net *s, mrc_sock_t fd, const uint8_t *data, size_t len, int64_t deadline) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        int64_t left = deadline - mrc_monotonic_ms();
        if (left <= 0 || is_stopping(s)) return false;
        pollfd p{};
        p.fd = fd;
        p.events = POLLOUT;
        if (poll(&p, 1, left < k_slice_ms ? static_cast<int>(left) : k_slice_ms) < 0 && errno != EINTR) return false;
    }
    return true;
}

// The close that follows drops what is still queued and resets the connection: an answer cut
// short must neither linger in the kernel nor look complete to the peer.
void reset_on_close(mrc_sock_t fd) {
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// ---- lingering close -------------------------------------------------------------------------

// Reads and drops what the client has sent, without waiting. True when it is done sending (end
// of stream or an error); false when nothing more is there yet.
bool discard_input(mrc_sock_t fd) {
    uint8_t sink[k_discard_size];
    for (int i = 0; i < k_discard_reads; i++) {
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// Closes a connection whose answer is sent but whose request may not have been read to its end.
// The answer is followed by the end of stream, and the accept thread drains the rest; the close
// that then comes leaves no unread byte behind to turn into a reset. When the server stops, or
// the lingering connections are at their cap, what has arrived is dropped and it closes at once.
// `from_acceptor`: the accept thread itself hands over, so nothing needs waking.
void linger_close(mrc_net *s, mrc_sock_t fd, bool from_acceptor) {
    shutdown(fd, SHUT_WR);
    bool handed = false, wake = false;
    {
        mrc_lock g(&s->net_mu);
        if (!s->stopping && s->lingering < MRC_LINGER_MAX) {
            s->linger_handed[s->linger_handed_count++] = fd;
            s->lingering++;
            handed = true;
            wake = s->linger_handed_count == 1;
        }
    }
    if (!handed) {
        discard_input(fd);
        close(fd);
        return;
    }
    // The accept thread looks at the hand-over at every turn; only a sleeping one needs the byte.
    if (wake && !from_acceptor) {
        const uint8_t one = 1;
        ssize_t ignored = write(s->wake_pipe[1], &one, 1);
        (void)ignored;
    }
}

// The lingering connections, owned by the accept thread.
struct lingerer {
    mrc_sock_t fd;
    int64_t end_ms;  // the whole budget is spent
    int64_t idle_ms; // the client has been silent too long
};

struct linger_set {
    lingerer v[MRC_LINGER_MAX];
    int n = 0;
    int64_t total_ms = k_linger_total_ms;
    int64_t quiet_ms = k_linger_idle_ms;

    explicit linger_set(uint32_t io_timeout_ms) {
        if (total_ms > io_timeout_ms) total_ms = io_timeout_ms;
        if (quiet_ms > io_timeout_ms) quiet_ms = io_timeout_ms;
    }

    // Takes the handed connections over; net_mu held.
    void take(mrc_net *s, int64_t now) {
        for (int i = 0; i < s->linger_handed_count && n < MRC_LINGER_MAX; i++)
            v[n++] = lingerer{s->linger_handed[i], now + total_ms, now + quiet_ms};
        s->linger_handed_count = 0;
    }

    // Milliseconds until the first budget is spent; -1 when nothing lingers.
    int timeout(int64_t now) const {
        int64_t first = -1;
        for (int i = 0; i < n; i++) {
            int64_t t = v[i].end_ms < v[i].idle_ms ? v[i].end_ms : v[i].idle_ms;
            if (first < 0 || t < first) first = t;
        }
        if (first < 0) return -1;
        return first <= now ? 0 : static_cast<int>(first - now);
    }

    // After a poll over `p` (one entry per lingering socket, in order): drains the readable ones
    // and closes those that are done or out of time.
    void serve(mrc_net *s, const pollfd *p, int64_t now) {
        int kept = 0, closed = 0;
        for (int i = 0; i < n; i++) {
            lingerer l = v[i];
            bool done = false;
            if (p[i].revents) {
                done = discard_input(l.fd);
                l.idle_ms = now + quiet_ms;
            }
            if (done || now >= l.end_ms || now >= l.idle_ms) {
                close(l.fd);
                closed++;
                continue;
            }
            v[kept++] = l;
        }
        n = kept;
        if (closed) {
            mrc_lock g(&s->net_mu);
            s->lingering -= closed;
        }
    }

    // The stop: every lingering connection ends now, those still handed over included.
    void close_all(mrc_net *s) {
        {
            mrc_lock g(&s->net_mu);
            take(s, 0);
            s->lingering = 0;
        }
        for (int i = 0; i < n; i++) close(v[i].fd);
        n = 0;
    }
};

// The slot's request head is complete: from here on the slot is not reclaimed.
void mark_head_done(mrc_net *s, mrc_worker_slot *slot) {
    mrc_lock g(&s->net_mu);
    slot->head_done = 1;
}

// Reading has ended: true when the slot was reclaimed meanwhile (the connection is dropped
// unanswered), else the slot is no longer reclaimable.
bool reading_lost(mrc_net *s, mrc_worker_slot *slot) {
    mrc_lock g(&s->net_mu);
    if (slot->reclaimed) return true;
    slot->head_done = 1;
    return false;
}

// Reads one request until the framer finds it complete or refused, the peer half-closes, the
// deadline passes, the cap is reached or the server stops; answers whatever arrived (nothing for
// nothing). The caller closes the connection, unless the answer kept it (conn->keep); true when
// it must linger first: the answer is sent while bytes of the request may still be unread.
bool handle_client_connection(mrc_net *s, mrc_worker_slot *slot, mrc_conn *conn, int is_loopback) {
    const mrc_sock_t fd = conn->fd;
    const uint32_t max_body = s->max_body_bytes ? s->max_body_bytes : k_default_max_body;
    const uint32_t timeout = s->io_timeout_ms ? s->io_timeout_ms : k_default_timeout_ms;
    const int64_t deadline = mrc_monotonic_ms() + timeout;
    const size_t hard_wire_cap = static_cast<size_t>(max_body) + k_header_room;

    mrc_buf raw;
    mrc_buf_init(&raw);
    // The framer's view of the head; the answer is parsed afresh from the collected bytes.
    mrc_http_req head;
    mrc_framer framer;
    mrc_frame_init(&framer, max_body, &head);
    bool reading = !is_stopping(s);
    bool ended = false; // the client half-closed: nothing more can come
    bool head_asked = false;
    mrc_buf resp;
    mrc_buf_init(&resp);
    while (reading) {
        int64_t left = deadline - mrc_monotonic_ms();
        if (left <= 0) break;
        // Read first and wait only when nothing is there: a request mostly arrives with the
        // connection, so most reads need no wait.
        uint8_t chunk[k_read_size];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = wait_readable(fd, left < k_slice_ms ? static_cast<int>(left) : k_slice_ms);
            if (w < 0 && errno != EINTR) break;
            if (w <= 0 && is_stopping(s)) break;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR && !is_stopping(s)) continue;
            break;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (append_bounded(&raw, chunk, static_cast<size_t>(n), hard_wire_cap + k_read_size + 1) != 0) break;
        if (mrc_frame_feed(&framer, raw.data, raw.len) != MRC_FRAME_MORE) break;
        // The head is complete and a body is to come: the head alone may decide the answer.
        if (framer.framing != MRC_FRAMING_NONE && !head_asked) {
            head_asked = true;
            mark_head_done(s, slot);
            if (s->head_policy) {
                head.is_loopback_peer = is_loopback;
                head.conn = nullptr; // the head alone never takes the connection over
                s->head_policy(s->serve_ctx, &head, &resp);
                if (resp.len > 0) break;
            }
        }
        if (raw.len >= hard_wire_cap) break;
        reading = !is_stopping(s);
    }

    bool linger = false;
    if (reading_lost(s, slot)) {
        reset_on_close(fd);
    } else if (raw.len > 0) {
        // Whatever the answer, bytes may follow when the request was not read to its end: it was
        // answered from its head, refused early, cut off by the deadline or the cap, or followed
        // by more than its own.
        const bool unread = !ended && (framer.answer != MRC_FRAME_DONE || raw.len > framer.end);
        if (resp.len == 0) {
            conn->sent_more = framer.answer == MRC_FRAME_DONE && raw.len > framer.end;
            s->serve(s->serve_ctx, &raw, is_loopback, &resp, conn);
        } else {
            mrc_buf_free(&raw);
        }
        // The whole answer has one time allowance from the moment sending starts.
        if (resp.len > 0 && !send_before(s, fd, resp.data, resp.len, mrc_monotonic_ms() + timeout))
            reset_on_close(fd);
        else
            linger = unread && !conn->keep;
    }
    if (conn->secret) mrc_wipe(resp.data, resp.cap);
    mrc_buf_free(&resp);
    mrc_buf_free(&raw);
    return linger;
}

// ---- worker slots ----------------------------------------------------------------------------

// Gives the slot its connection; net_mu held.
void take_connection(mrc_worker_slot *w, mrc_sock_t fd, int is_loopback, uint32_t addr, int64_t now) {
    w->active = 1;
    w->client_fd = fd;
    w->is_loopback = is_loopback;
    w->peer_addr = addr;
    w->since_ms = now;
    w->head_done = 0;
    w->reclaimed = 0;
}

// A slot's worker is started the first time the slot is given a connection and then stays
// parked on the slot's condition variable between connections, so serving a connection costs
// no thread creation and no join. It ends only when the stop sets `quit`.
void *worker_thread_proc(void *arg) {
    mrc_worker_slot *slot = static_cast<mrc_worker_slot *>(arg);
    mrc_net *s = slot->server;
    mrc_mutex_lock(&s->net_mu);
    for (;;) {
        while (!slot->active && !slot->quit) pthread_cond_wait(&slot->wake, &s->net_mu);
        // A connection handed over just before the stop is still answered (its socket is
        // shut down by then, so this ends at once).
        if (!slot->active) break;
        const mrc_sock_t fd = slot->client_fd;
        const int is_loopback = slot->is_loopback;
        mrc_mutex_unlock(&s->net_mu);
        mrc_conn conn{fd, nullptr, nullptr, -1, false, false};
        const bool linger = handle_client_connection(s, slot, &conn, is_loopback);
        // The slot forgets the descriptor before it is closed or kept, so a stop can never shut
        // down a descriptor number that the process has meanwhile reused. The slot is free from
        // here on (a client reconnecting right after its answer finds it free), unless a new
        // connection reclaimed it: that one is served next.
        const int64_t now = mrc_monotonic_ms();
        mrc_mutex_lock(&s->net_mu);
        slot->client_fd = -1;
        if (slot->next_fd != -1) {
            take_connection(slot, slot->next_fd, slot->next_loopback, slot->next_addr, now);
            slot->next_fd = -1;
        } else {
            slot->active = 0;
        }
        mrc_mutex_unlock(&s->net_mu);
        if (conn.keep)
            conn.keep(conn.keep_ctx, &conn);
        else if (linger)
            linger_close(s, fd, false);
        else
            close(fd);
        mrc_mutex_lock(&s->net_mu);
    }
    mrc_mutex_unlock(&s->net_mu);
    return nullptr;
}

// Shuts down every connection in service, tells every worker to end and joins them all.
void stop_and_join_all_workers(mrc_net *s) {
    {
        mrc_lock g(&s->net_mu);
        for (mrc_worker_slot &w : s->workers) {
            if (w.active && w.client_fd != -1) shutdown_sock(w.client_fd);
            if (w.active && w.next_fd != -1) shutdown_sock(w.next_fd);
            if (w.joinable) {
                w.quit = 1;
                pthread_cond_signal(&w.wake);
            }
        }
    }
    for (mrc_worker_slot &w : s->workers) {
        mrc_thread_t th;
        {
            mrc_lock g(&s->net_mu);
            if (!w.joinable) continue;
            th = w.thread;
            w.joinable = 0;
        }
        join_thread(th);
        pthread_cond_destroy(&w.wake);
    }
}

// The request of a busy answer is never read: the connection lingers.
void send_busy_and_close(mrc_net *s, mrc_sock_t fd) {
    mrc_buf b;
    mrc_buf_init(&b);
    mrc_http_build_json_err(&b, 503, "server_busy", "Too many concurrent connections", nullptr);
    if (b.len > 0) send_all(fd, b.data, b.len);
    mrc_buf_free(&b);
    linger_close(s, fd, true);
}

// Starts the worker of a slot that has none yet; the slot already holds its first connection.
// False when no thread could be had: the slot is left free and without a worker.
bool start_worker(mrc_net *s, mrc_worker_slot *w) {
    if (pthread_cond_init(&w->wake, nullptr) != 0) return false;
    mrc_thread_t th;
    if (pthread_create(&th, nullptr, worker_thread_proc, w) != 0) {
        pthread_cond_destroy(&w->wake);
        return false;
    }
    mrc_lock g(&s->net_mu);
    w->thread = th;
    w->joinable = 1;
    return true;
}

// The address a slot counts for: its connection's, or that of the one that reclaimed it.
uint32_t owner_addr(const mrc_worker_slot &w) { return w.reclaimed ? w.next_addr : w.peer_addr; }

int slots_held_by(const mrc_net *s, uint32_t addr) {
    int n = 0;
    for (const mrc_worker_slot &w : s->workers)
        if (w.active && owner_addr(w) == addr) n++;
    return n;
}

// With every slot taken: the slot that a new connection from `addr` may reclaim, or null. It
// holds a request head incomplete for longer than k_reclaim_after_ms, of a peer that holds more
// slots than the newcomer's own (so a peer never churns its own slots); of the peer that holds
// the most, the oldest. net_mu held.
mrc_worker_slot *reclaimable_slot(mrc_net *s, uint32_t addr, int64_t now) {
    const int own = slots_held_by(s, addr);
    mrc_worker_slot *best = nullptr;
    int best_held = 0;
    for (mrc_worker_slot &w : s->workers) {
        if (!w.active || w.head_done || w.reclaimed || now - w.since_ms <= k_reclaim_after_ms) continue;
        const int held = slots_held_by(s, w.peer_addr);
        if (held <= own) continue;
        if (!best || held > best_held || (held == best_held && w.since_ms < best->since_ms)) {
            best = &w;
            best_held = held;
        }
    }
    return best;
}

// Gives the connection to the first free slot: wakes its parked worker, or starts the slot's
// worker on its first use. With every slot taken, it may reclaim the slot of a stalled request
// head (its connection is shut down and the slot's worker serves the new one next); otherwise,
// or when stopping, the busy answer.
void assign_connection(mrc_net *s, mrc_sock_t cfd, int is_loopback, uint32_t addr) {
    mrc_worker_slot *slot = nullptr;
    bool parked = false, reclaimed = false;
    const int64_t now = mrc_monotonic_ms();
    {
        mrc_lock g(&s->net_mu);
        if (!s->stopping) {
            for (mrc_worker_slot &w : s->workers) {
                if (!w.active) {
                    slot = &w;
                    break;
                }
            }
            if (slot) {
                take_connection(slot, cfd, is_loopback, addr, now);
                slot->server = s;
                parked = slot->joinable != 0;
            } else if (mrc_worker_slot *w = reclaimable_slot(s, addr, now)) {
                w->reclaimed = 1;
                w->next_fd = cfd;
                w->next_loopback = is_loopback;
                w->next_addr = addr;
                shutdown_sock(w->client_fd);
                reclaimed = true;
            }
        }
    }
    if (reclaimed) return;
    if (!slot) {
        send_busy_and_close(s, cfd);
        return;
    }
    // Signalled after the unlock, so the worker does not wake into a held lock.
    if (parked) {
        pthread_cond_signal(&slot->wake);
        return;
    }
    if (!start_worker(s, slot)) {
        {
            mrc_lock g(&s->net_mu);
            slot->active = 0;
            slot->client_fd = -1;
        }
        close(cfd);
    }
}

// True for a failed accept after which the listener is worth trying again at once: the
// connection that failed is gone and others may be queued behind it.
bool retry_accept_at_once(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO; }

// Out of descriptors or memory.
bool accept_starved(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The listener is non-blocking: connections are accepted while any are queued, and the thread
// waits only when none is, so under load most connections cost no wait at all. The same wait
// watches the lingering connections; it has no timeout while none lingers.
void *accept_thread_proc(void *arg) {
    mrc_net *s = static_cast<mrc_net *>(arg);
    linger_set lingering(s->io_timeout_ms ? s->io_timeout_ms : k_default_timeout_ms);
    pollfd p[2 + MRC_LINGER_MAX] = {};
    p[1].fd = s->wake_pipe[0];
    p[1].events = POLLIN;
    int in_row = 0;
    for (;;) {
        mrc_sock_t lfd;
        {
            mrc_lock g(&s->net_mu);
            if (s->stopping || s->listen_fd == -1) break;
            lfd = s->listen_fd;
            if (s->linger_handed_count) lingering.take(s, mrc_monotonic_ms());
        }
        bool wait = true, listen = true;
        int most_ms = -1; // the longest wait, when shorter than the lingering's
        if (in_row < k_accepts_per_look) {
            sockaddr_in peer{};
            int cfd = accept_conn(lfd, &peer);
            if (cfd >= 0) {
                in_row++;
                int is_loopback = peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
                assign_connection(s, cfd, is_loopback, peer.sin_addr.s_addr);
                continue;
            }
            const int err = errno;
            if (retry_accept_at_once(err)) continue;
            // Out of descriptors or memory: the pending connection stays queued and the listener
            // stays readable, so the thread rests a moment instead of spinning.
            if (accept_starved(err)) {
                listen = false;
                most_ms = k_slice_ms;
            }
        } else {
            wait = false; // connections are still queued: only a look at the lingering ones
        }
        in_row = 0;
        // Without lingering connections no timeout: an idle server does not wake up at all.
        // The stop always writes the wake byte after it sets `stopping` and before it joins this
        // thread, so the wait cannot miss it.
        p[0].fd = listen ? lfd : -1;
        p[0].events = POLLIN;
        for (int i = 0; i < lingering.n; i++) {
            p[2 + i].fd = lingering.v[i].fd;
            p[2 + i].events = POLLIN;
            p[2 + i].revents = 0;
        }
        int64_t now = mrc_monotonic_ms();
        int wait_ms = wait ? lingering.timeout(now) : 0;
        if (most_ms >= 0 && (wait_ms < 0 || wait_ms > most_ms)) wait_ms = most_ms;
        int r = poll(p, static_cast<nfds_t>(2 + lingering.n), wait_ms);
        if (r < 0 && errno != EINTR) break;
        if (r < 0) continue;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t drop[64];
            while (read(s->wake_pipe[0], drop, sizeof drop) > 0) {
            }
        }
        lingering.serve(s, p + 2, mrc_monotonic_ms());
    }
    lingering.close_all(s);
    stop_and_join_all_workers(s);
    return nullptr;
}

// ---- start -----------------------------------------------------------------------------------

// "0.0.0.0" is any address, "localhost" is 127.0.0.1, anything else must be dotted IPv4.
bool resolve_bind_host(const char *host, in_addr *out) {
    if (strcmp(host, "0.0.0.0") == 0) {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (mrc_strcasecmp(host, "localhost") == 0) host = "127.0.0.1";
    return inet_pton(AF_INET, host, out) == 1;
}

// Binds and listens; the socket on success, -1 with the last error recorded otherwise.
int open_listener(mrc_net *s, const mrc_net_settings &cfg, int *out_port) {
    int fd = open_listen_socket();
    if (fd < 0) {
        mrc_err_set(s->err, MRC_ERR_BIND, "socket() failed");
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char *host = cfg.host[0] ? cfg.host : "127.0.0.1";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (!resolve_bind_host(host, &addr.sin_addr)) {
        close(fd);
        mrc_err_set(s->err, MRC_ERR_BIND, "Invalid IPv4 bind_host '%s'", host);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        mrc_err_set(s->err, MRC_ERR_BIND, "bind(%s:%d) failed", host, cfg.port);
        return -1;
    }
    if (listen(fd, k_backlog) != 0) {
        close(fd);
        mrc_err_set(s->err, MRC_ERR_BIND, "listen() failed");
        return -1;
    }
    // The accept thread drains the queue without waiting in between. Accepted connections do
    // not take the flag over: they are blocking.
    set_nonblock(fd);
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &blen) != 0) {
        close(fd);
        mrc_err_set(s->err, MRC_ERR_BIND, "getsockname() failed");
        return -1;
    }
    *out_port = ntohs(bound.sin_port);
    return fd;
}

} // namespace

void mrc_net_init(mrc_net *s, mrc_err_rec *err) {
    mrc_mutex_init(&s->net_mu);
    s->err = err;
    s->listen_fd = -1;
    s->wake_pipe[0] = s->wake_pipe[1] = -1;
}

void mrc_net_destroy(mrc_net *s) { mrc_mutex_destroy(&s->net_mu); }

int mrc_net_running(mrc_net *s) {
    mrc_lock g(&s->net_mu);
    return s->running;
}

int mrc_net_bound_port(mrc_net *s) {
    mrc_lock g(&s->net_mu);
    return s->bound_port;
}

int mrc_net_start(mrc_net *s, const mrc_net_settings *settings) {
    if (!s || !settings || !settings->serve) return -1;
    const mrc_net_settings &cfg = *settings;
    s->max_body_bytes = cfg.max_body_bytes;
    s->io_timeout_ms = cfg.io_timeout_ms;
    s->serve = cfg.serve;
    s->head_policy = cfg.head_policy;
    s->serve_ctx = cfg.serve_ctx;
    if (!mrc_is_loopback_host(cfg.host) && cfg.require_auth == 0 && !cfg.allow_unauth_lan) {
        mrc_err_set(s->err, MRC_ERR_AUTH,
                    "Refusing to bind non-loopback '%s' without authentication "
                    "(set require_auth=1 or allow_unauth_lan=1)",
                    cfg.host);
        return MRC_ERR_AUTH;
    }
    int port = 0;
    int lfd = open_listener(s, cfg, &port);
    if (lfd < 0) return MRC_ERR_BIND;
    int p[2];
    if (open_wake_pipe(p) != 0) {
        close(lfd);
        mrc_err_set(s->err, MRC_ERR_INTERNAL, "pipe() failed");
        return MRC_ERR_INTERNAL;
    }
    s->wake_pipe[0] = p[0];
    s->wake_pipe[1] = p[1];
    {
        mrc_lock g(&s->net_mu);
        s->listen_fd = lfd;
        s->bound_port = port;
        s->running = 1;
        s->stopping = 0;
        s->linger_handed_count = 0;
        s->lingering = 0;
        for (mrc_worker_slot &w : s->workers) {
            w.active = 0;
            w.joinable = 0;
            w.quit = 0;
            w.client_fd = -1;
            w.next_fd = -1;
            w.reclaimed = 0;
        }
    }
    if (pthread_create(&s->accept_thread, nullptr, accept_thread_proc, s) == 0) {
        s->accept_thread_started = 1;
        return MRC_OK;
    }
    {
        mrc_lock g(&s->net_mu);
        s->running = 0;
        s->bound_port = 0;
        s->listen_fd = -1;
    }
    close(lfd);
    close_fd(&s->wake_pipe[0]);
    close_fd(&s->wake_pipe[1]);
    mrc_err_set(s->err, MRC_ERR_INTERNAL, "Failed to start accept thread");
    return MRC_ERR_INTERNAL;
}

int mrc_net_stop(mrc_net *s) {
    if (!s) return -1;
    mrc_sock_t lfd;
    {
        mrc_lock g(&s->net_mu);
        if (!s->running) return 0;
        s->stopping = 1;
        lfd = s->listen_fd;
        s->listen_fd = -1;
    }
    if (s->wake_pipe[1] >= 0) {
        const uint8_t one = 1;
        ssize_t ignored = write(s->wake_pipe[1], &one, 1);
        (void)ignored;
    }
    if (s->accept_thread_started) {
        join_thread(s->accept_thread);
        s->accept_thread_started = 0;
    }
    mrc_net_close_sock(lfd);
    close_fd(&s->wake_pipe[0]);
    close_fd(&s->wake_pipe[1]);
    mrc_lock g(&s->net_mu);
    s->running = 0;
    s->stopping = 0;
    s->bound_port = 0;
    return 0;
}

void mrc_net_close_sock(mrc_sock_t fd) {
    if (fd != -1) close(fd);
}

} // namespace mrc::internal
