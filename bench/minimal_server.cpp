// minimal_server: the library's connection model and nothing else, as the yardstick of
// bench/load.sh. One accept thread waits without a timeout on the listener and a wake pipe,
// gives each connection the first free of 16 slots (503 when none is free) and wakes the slot's
// worker, which is started on the slot's first use and then stays parked on the slot's
// condition variable between connections. A worker reads until CRLF CRLF (4096-byte receives,
// 100 ms slices, 10 s deadline), sends a fixed answer, frees its slot and closes.
// Usage: minimal_server --port N --response FILE
//   FILE: the raw HTTP answer to send. Binds 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "peer.h"

namespace {

constexpr int k_slots = 16;
constexpr int k_slice_ms = 100;
constexpr int64_t k_timeout_ms = 10000;
constexpr size_t k_read_size = 4096;
// The limit is tested after a chunk is appended and searched, so the buffer can reach 16388 + 4096
// = 20484 bytes before serve gives up.
constexpr size_t k_header_search = 16388;

// Content-Length must equal the byte count of the JSON body, now 75; recount it when the text
// changes.
const char k_busy[] =
    "HTTP/1.1 503 Error\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 75\r\n\r\n{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";

// active and fd are set together by assign and cleared together by the worker, under g_mu. started
// is written and read on the accept thread alone.
struct slot {
    int active = 0;
    int started = 0; // the worker exists
    int quit = 0;
    int fd = -1;
    pthread_t thread{};
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
slot g_slots[k_slots];
int g_stopping = 0;
int g_wake[2] = {-1, -1};
// Set before the first thread starts and not changed afterwards, so workers read it without g_mu.
const std::string *g_answer = nullptr;

// The monotonic clock keeps deadlines unaffected by changes to the system time.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int stopping() {
    pthread_mutex_lock(&g_mu);
    int v = g_stopping;
    pthread_mutex_unlock(&g_mu);
    return v;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished client into an
// error return instead of a SIGPIPE that would end the process.
void send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The deadline covers the whole request, so a client sending one byte at a time gains no extra
// time. On timeout, end of stream, error or stop it returns without answering; the caller closes
// fd.
void serve(int fd) {
    std::string buf;
    const int64_t deadline = now_ms() + k_timeout_ms;
    bool complete = false;
    while (!stopping()) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // With 40 ms left the wait is 40 ms, with 5000 left it is 100, so a stop is noticed within
        // about one slice.
        int r = poll(&p, 1, left < k_slice_ms ? static_cast<int>(left) : k_slice_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        char chunk[k_read_size];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // Searches the whole buffer, since the blank line may be split across two receives.
        if (std::string_view(buf).find("\r\n\r\n") != std::string_view::npos) {
            complete = true;
            break;
        }
        if (buf.size() > k_header_search) break;
    }
    if (complete) send_all(fd, g_answer->data(), g_answer->size());
}

void *worker(void *arg) {
    slot *sl = static_cast<slot *>(arg);
    pthread_mutex_lock(&g_mu);
    for (;;) {
        while (!sl->active && !sl->quit) pthread_cond_wait(&sl->wake, &g_mu);
        // Reached with active still 0 only on quit; a slot that is both active and quitting is
        // served first.
        if (!sl->active) break;
        int fd = sl->fd;
        pthread_mutex_unlock(&g_mu);
        serve(fd);
        pthread_mutex_lock(&g_mu);
        // The slot gives up fd before close, so the shutdown in accept_loop cannot hit a number
        // the system has already reused.
        sl->fd = -1;
        sl->active = 0;
        pthread_mutex_unlock(&g_mu);
        close(fd);
        pthread_mutex_lock(&g_mu);
    }
    pthread_mutex_unlock(&g_mu);
    return nullptr;
}

// Takes ownership of cfd. Called from the accept thread only, so no two calls compete for a slot.
void assign(int cfd) {
    slot *sl = nullptr;
    pthread_mutex_lock(&g_mu);
    for (slot &s : g_slots) {
        if (!s.active) {
            sl = &s;
            break;
        }
    }
    bool parked = false;
    if (sl) {
        sl->active = 1;
        sl->fd = cfd;
        parked = sl->started;
    }
    pthread_mutex_unlock(&g_mu);
    if (!sl) {
        send_all(cfd, k_busy, sizeof k_busy - 1);
        close(cfd);
    } else if (parked) {
        // The signal may come before the worker waits again; it then sees active already set and
        // skips the wait.
        pthread_cond_signal(&sl->wake);
    } else if (pthread_create(&sl->thread, nullptr, worker, sl) == 0) {
        pthread_mutex_lock(&g_mu);
        sl->started = 1;
        pthread_mutex_unlock(&g_mu);
    } else {
        // Frees the slot with started still 0, so its next use tries to create the thread again.
        pthread_mutex_lock(&g_mu);
        sl->active = 0;
        sl->fd = -1;
        pthread_mutex_unlock(&g_mu);
        close(cfd);
    }
}

void *accept_loop(void *arg) {
    int lfd = *static_cast<int *>(arg);
    while (!stopping()) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) break;
        if (!(p[0].revents & POLLIN)) continue;
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd >= 0) assign(cfd);
    }
    pthread_mutex_lock(&g_mu);
    for (slot &sl : g_slots) {
        // Wakes a worker blocked in poll, recv or send on this connection; closing stays with the
        // worker.
        if (sl.active && sl.fd != -1) shutdown(sl.fd, SHUT_RDWR);
        sl.quit = 1;
        pthread_cond_signal(&sl.wake);
    }
    // Must be released before the joins, because workers need g_mu to leave.
    pthread_mutex_unlock(&g_mu);
    for (slot &sl : g_slots)
        if (sl.started) pthread_join(sl.thread, nullptr);
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    long port;
    peer_answer answer;
    if (!peer_args(argc, argv, "minimal_server", &port, &answer)) return 2;
    g_answer = &answer.raw;
    // Must precede pthread_create: threads inherit the blocked mask, leaving the signals to
    // sigwait.
    sigset_t set = block_stop_signals();

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 32) != 0 || pipe(g_wake) != 0) {
        perror("minimal_server");
        return 1;
    }
    fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
    pthread_t acc;
    if (pthread_create(&acc, nullptr, accept_loop, &lfd) != 0) return 1;
    serve_until_signal(set, port);
    pthread_mutex_lock(&g_mu);
    // Set before the wake byte, so serve loops also end.
    g_stopping = 1;
    pthread_mutex_unlock(&g_mu);
    char byte = 1;
    ssize_t ignored = write(g_wake[1], &byte, 1);
    (void)ignored;
    // Returns after all workers are joined, so lfd and answer, both locals here, outlive their
    // users.
    pthread_join(acc, nullptr);
    close(lfd);
    return 0;
}
