// Network server: the listening IPv4 socket, the accept thread with its 16 worker slots, and the
// connection reader that frames one request, lets mrc_serve_buf answer it and closes.
// Every wait is cut into 100 ms slices so a stop is seen even when the wake byte is missed.
#include "mrc_http_frame.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>


namespace {

constexpr int k_backlog = 32;
constexpr int k_slice_ms = 100;
constexpr size_t k_read_size = 4096;
constexpr uint32_t k_default_max_body = 1048576;
constexpr uint32_t k_default_timeout_ms = 10000;
constexpr size_t k_header_room = 81920; // hard cap = max_body + this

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

int is_stopping(mrc_server *s) {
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
bool send_before(mrc_server *s, mrc_sock_t fd, const uint8_t *data, size_t len, int64_t deadline) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        int64_t left = deadline - mrc_now_ms(s);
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

// Reads one request until the framer finds it complete or refused, the peer half-closes, the
// deadline passes, the cap is reached or the server stops; answers whatever arrived (nothing for
// nothing). The caller closes the connection.
void handle_client_connection(mrc_server *s, mrc_sock_t fd, int is_loopback) {
    const uint32_t max_body = s->max_body_bytes ? s->max_body_bytes : k_default_max_body;
    const uint32_t timeout = s->io_timeout_ms ? s->io_timeout_ms : k_default_timeout_ms;
    const int64_t deadline = mrc_now_ms(s) + timeout;
    const size_t hard_wire_cap = static_cast<size_t>(max_body) + k_header_room;

    mrc_buf raw;
    mrc_buf_init(&raw);
    // The framer's view of the head; the answer is parsed afresh from the collected bytes.
    mrc_http_req head;
    mrc_framer framer;
    mrc_frame_init(&framer, max_body, &head);
    bool reading = !is_stopping(s);
    while (reading) {
        int64_t left = deadline - mrc_now_ms(s);
        if (left <= 0) break;
        int w = wait_readable(fd, left < k_slice_ms ? static_cast<int>(left) : k_slice_ms);
        if (w < 0) {
            if (errno == EINTR && !is_stopping(s)) continue;
            break;
        }
        if (w == 0) {
            if (is_stopping(s)) break;
            continue;
        }
        uint8_t chunk[k_read_size];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR && !is_stopping(s)) continue;
            break;
        }
        if (n == 0) break;
        if (append_bounded(&raw, chunk, static_cast<size_t>(n), hard_wire_cap + k_read_size + 1) != 0) break;
        if (mrc_frame_feed(&framer, raw.data, raw.len) != MRC_FRAME_MORE) break;
        if (raw.len >= hard_wire_cap) break;
        reading = !is_stopping(s);
    }

    if (raw.len > 0) {
        mrc_buf resp;
        mrc_buf_init(&resp);
        mrc_serve_buf(s, &raw, is_loopback, &resp);
        // The whole answer has one time allowance from the moment sending starts.
        if (resp.len > 0 && !send_before(s, fd, resp.data, resp.len, mrc_now_ms(s) + timeout)) reset_on_close(fd);
        mrc_buf_free(&resp);
    }
    mrc_buf_free(&raw);
}

void *worker_thread_proc(void *arg) {
    mrc_worker_slot *slot = static_cast<mrc_worker_slot *>(arg);
    mrc_server *s;
    mrc_sock_t fd;
    int is_loopback;
    {
        mrc_lock g(&slot->server->net_mu);
        s = slot->server;
        fd = slot->client_fd;
        is_loopback = slot->is_loopback;
    }
    handle_client_connection(s, fd, is_loopback);
    // The slot forgets the descriptor before it is closed, so a stop can never shut down a
    // descriptor number that the process has meanwhile reused.
    {
        mrc_lock g(&s->net_mu);
        slot->client_fd = -1;
        slot->active = 0;
    }
    close(fd);
    return nullptr;
}

// ---- worker stacks ---------------------------------------------------------------------------

// Every thread of a slot runs on one stack that the slot keeps until the stop. A stack from the
// C library is handed back to the system page by page at each thread exit, so each new worker
// would fault in again the pages of its request record (ten of them) and every exit would cost a
// TLB shootdown: a third more CPU per connection. The stack has the default size of a thread.
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool ensure_slot_stack(mrc_worker_slot *w) {
    if (w->stack_map) return true;
    const size_t page = page_size();
    pthread_attr_t a;
    size_t size = 0;
    if (pthread_attr_init(&a) != 0) return false;
    if (pthread_attr_getstacksize(&a, &size) != 0) size = 0;
    pthread_attr_destroy(&a);
    if (size < 16 * page) return false;
    size = (size + page - 1) / page * page + page;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (mprotect(p, page, PROT_NONE) != 0) {
        munmap(p, size);
        return false;
    }
    w->stack_map = p;
    w->stack_map_len = size;
    return true;
}

// Called once every worker has been joined.
void release_slot_stacks(mrc_server *s) {
    for (mrc_worker_slot &w : s->workers) {
        if (w.stack_map) munmap(w.stack_map, w.stack_map_len);
        w.stack_map = nullptr;
        w.stack_map_len = 0;
    }
}

// Starts the worker on the slot's stack, or on the C library's when that cannot be had.
int start_worker(mrc_worker_slot *w, mrc_thread_t *th) {
    pthread_attr_t a;
    if (!ensure_slot_stack(w) || pthread_attr_init(&a) != 0) return pthread_create(th, nullptr, worker_thread_proc, w);
    const size_t page = page_size();
    int rc = pthread_attr_setstack(&a, static_cast<uint8_t *>(w->stack_map) + page, w->stack_map_len - page);
    if (rc == 0) rc = pthread_create(th, &a, worker_thread_proc, w);
    pthread_attr_destroy(&a);
    return rc;
}

// ---- accept thread ---------------------------------------------------------------------------

// One pass under net_mu takes the handles of every finished worker; the joins follow without
// the lock. Only this thread gives out slots, so a slot cleared here is not reused before the
// joins are done.
void reap_finished_workers(mrc_server *s) {
    mrc_thread_t done[MRC_WORKER_SLOTS];
    int n = 0;
    {
        mrc_lock g(&s->net_mu);
        for (mrc_worker_slot &w : s->workers) {
            if (w.joinable && !w.active) {
                done[n++] = w.thread;
                w.joinable = 0;
            }
        }
    }
    for (int i = 0; i < n; i++) join_thread(done[i]);
}

void stop_and_join_all_workers(mrc_server *s) {
    {
        mrc_lock g(&s->net_mu);
        for (mrc_worker_slot &w : s->workers)
            if (w.active && w.client_fd != -1) shutdown_sock(w.client_fd);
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
    }
}

void send_busy_and_close(mrc_sock_t fd) {
    mrc_buf b;
    mrc_buf_init(&b);
    mrc_http_build_json_err(&b, 503, "server_busy", "Too many concurrent connections", nullptr);
    if (b.len > 0) send_all(fd, b.data, b.len);
    mrc_buf_free(&b);
    close(fd);
}

// Takes the first free slot for the connection under net_mu; null when none is free or stopping.
mrc_worker_slot *claim_slot(mrc_server *s, mrc_sock_t cfd, int is_loopback) {
    mrc_lock g(&s->net_mu);
    if (s->stopping) return nullptr;
    for (mrc_worker_slot &w : s->workers) {
        if (!w.active && !w.joinable) {
            w.active = 1;
            w.joinable = 1;
            w.client_fd = cfd;
            w.is_loopback = is_loopback;
            w.server = s;
            return &w;
        }
    }
    return nullptr;
}

// Gives the connection to the first free slot and starts its worker; busy answer otherwise.
// A worker that finished after the last reap still holds its slot, and a client that reconnects
// right after its answer comes in exactly then: with all 16 held, finished workers are joined
// once more before the connection is refused.
void assign_connection(mrc_server *s, mrc_sock_t cfd, int is_loopback) {
    mrc_worker_slot *slot = claim_slot(s, cfd, is_loopback);
    if (!slot) {
        reap_finished_workers(s);
        slot = claim_slot(s, cfd, is_loopback);
    }
    if (!slot) {
        send_busy_and_close(cfd);
        return;
    }
    mrc_thread_t th;
    int rc = start_worker(slot, &th);
    {
        mrc_lock g(&s->net_mu);
        if (rc != 0) {
            slot->active = 0;
            slot->joinable = 0;
            slot->client_fd = -1;
        } else {
            slot->thread = th;
        }
    }
    if (rc != 0) close(cfd);
}

void *accept_thread_proc(void *arg) {
    mrc_server *s = static_cast<mrc_server *>(arg);
    // Right after a connection was handed out, the worker that answered the client's previous
    // request is usually still closing its socket and ending, and joining it would hold every
    // waiting connection behind it: so the reap is skipped then. Finished workers are joined on
    // the next pass that accepted nothing, and at once when no slot is free (assign_connection).
    bool reap_now = true;
    for (;;) {
        if (reap_now) reap_finished_workers(s);
        reap_now = true;
        mrc_sock_t lfd;
        {
            mrc_lock g(&s->net_mu);
            if (s->stopping || s->listen_fd == -1) break;
            lfd = s->listen_fd;
        }
        pollfd p[2] = {};
        p[0].fd = lfd;
        p[0].events = POLLIN;
        p[1].fd = s->wake_pipe[0];
        p[1].events = POLLIN;
        int r = poll(p, 2, k_slice_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        int cfd = accept_conn(lfd, &peer);
        if (cfd < 0) {
            // Out of descriptors or memory the pending connection stays queued and the listener
            // stays readable: rest one slice (still woken by a stop) instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(&p[1], 1, k_slice_ms);
            continue;
        }
        int is_loopback = peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
        assign_connection(s, cfd, is_loopback);
        reap_now = false;
    }
    stop_and_join_all_workers(s);
    return nullptr;
}

// ---- start -----------------------------------------------------------------------------------

struct bind_settings {
    char host[128];
    int32_t port;
    int32_t require_auth;
    int32_t allow_unauth_lan;
};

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
int open_listener(mrc_server *s, const bind_settings &cfg, int *out_port) {
    int fd = open_listen_socket();
    if (fd < 0) {
        mrc_set_err(s, MRC_ERR_BIND, "socket() failed");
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
        mrc_set_err(s, MRC_ERR_BIND, "Invalid IPv4 bind_host '%s'", host);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        mrc_set_err(s, MRC_ERR_BIND, "bind(%s:%d) failed", host, cfg.port);
        return -1;
    }
    if (listen(fd, k_backlog) != 0) {
        close(fd);
        mrc_set_err(s, MRC_ERR_BIND, "listen() failed");
        return -1;
    }
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &blen) != 0) {
        close(fd);
        mrc_set_err(s, MRC_ERR_BIND, "getsockname() failed");
        return -1;
    }
    *out_port = ntohs(bound.sin_port);
    return fd;
}

} // namespace

int mrc_net_start(mrc_server *s) {
    if (!s) return -1;
    bind_settings cfg;
    {
        mrc_lock g(&s->mu);
        mrc_copy_text(cfg.host, sizeof cfg.host, s->bind_host);
        cfg.port = s->port;
        cfg.require_auth = s->require_auth;
        cfg.allow_unauth_lan = s->allow_unauth_lan;
    }
    if (!mrc_is_loopback_host(cfg.host) && cfg.require_auth == 0 && !cfg.allow_unauth_lan) {
        mrc_set_err(s, MRC_ERR_AUTH,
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
        mrc_set_err(s, MRC_ERR_INTERNAL, "pipe() failed");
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
        for (mrc_worker_slot &w : s->workers) {
            w.active = 0;
            w.joinable = 0;
            w.client_fd = -1;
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
    mrc_set_err(s, MRC_ERR_INTERNAL, "Failed to start accept thread");
    return MRC_ERR_INTERNAL;
}

int mrc_net_stop(mrc_server *s) {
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
    release_slot_stacks(s);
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
