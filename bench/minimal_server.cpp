// minimal_server: the library's connection model and nothing else, as the yardstick of
// bench/load.sh. One accept thread waits in 100 ms slices on the listener and a wake pipe, gives
// each connection the first free of 16 slots (503 when none is free), and a new thread per
// connection reads until CRLF CRLF (4096-byte receives, 100 ms slices, 10 s deadline), sends a
// fixed answer and closes; the accept thread joins finished threads before a wait that does not
// follow a hand-out, and when no slot is free. As in the library, each slot runs its threads on
// one stack it keeps (--libc-stacks: the C library's).
// Usage: minimal_server --port N --response FILE [--libc-stacks]
//   FILE: the raw HTTP answer to send. Binds 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "peer_file.h"

namespace {

constexpr int k_slots = 16;
constexpr int k_slice_ms = 100;
constexpr int64_t k_timeout_ms = 10000;
constexpr size_t k_read_size = 4096;
constexpr size_t k_header_search = 16388;

const char k_busy[] =
    "HTTP/1.1 503 Error\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 75\r\n\r\n{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";

struct slot {
    int active = 0;
    int joinable = 0;
    int fd = -1;
    pthread_t thread{};
    void *stack = nullptr; // mapped on first use, kept: [guard page | stack]
    size_t stack_len = 0;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
slot g_slots[k_slots];
int g_stopping = 0;
int g_wake[2] = {-1, -1};
std::string g_answer;
bool g_libc_stacks = false;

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

void send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void serve(int fd) {
    std::string buf;
    const int64_t deadline = now_ms() + k_timeout_ms;
    bool complete = false;
    while (!stopping()) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left < k_slice_ms ? static_cast<int>(left) : k_slice_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        char chunk[k_read_size];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        if (std::string_view(buf).find("\r\n\r\n") != std::string_view::npos) {
            complete = true;
            break;
        }
        if (buf.size() > k_header_search) break;
    }
    if (complete) send_all(fd, g_answer.data(), g_answer.size());
}

void *worker(void *arg) {
    slot *sl = static_cast<slot *>(arg);
    pthread_mutex_lock(&g_mu);
    int fd = sl->fd;
    pthread_mutex_unlock(&g_mu);
    serve(fd);
    pthread_mutex_lock(&g_mu);
    sl->fd = -1;
    sl->active = 0;
    pthread_mutex_unlock(&g_mu);
    close(fd);
    return nullptr;
}

// One pass under the lock; the joins come after it.
void reap() {
    pthread_t done[k_slots];
    int n = 0;
    pthread_mutex_lock(&g_mu);
    for (slot &sl : g_slots) {
        if (sl.joinable && !sl.active) {
            done[n++] = sl.thread;
            sl.joinable = 0;
        }
    }
    pthread_mutex_unlock(&g_mu);
    for (int i = 0; i < n; i++) pthread_join(done[i], nullptr);
}

slot *claim(int cfd) {
    slot *sl = nullptr;
    pthread_mutex_lock(&g_mu);
    for (slot &s : g_slots) {
        if (!s.active && !s.joinable) {
            sl = &s;
            break;
        }
    }
    if (sl) {
        sl->active = 1;
        sl->joinable = 1;
        sl->fd = cfd;
    }
    pthread_mutex_unlock(&g_mu);
    return sl;
}

// As the library: with every slot taken, finished workers are joined once more before a 503.
int start_worker(slot *sl, pthread_t *th) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pthread_attr_t a;
    size_t size = 0;
    if (g_libc_stacks || pthread_attr_init(&a) != 0) return pthread_create(th, nullptr, worker, sl);
    pthread_attr_getstacksize(&a, &size);
    if (!sl->stack) {
        size_t len = (size + page - 1) / page * page + page;
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && mprotect(p, page, PROT_NONE) == 0) {
            sl->stack = p;
            sl->stack_len = len;
        }
    }
    int rc = sl->stack ? pthread_attr_setstack(&a, static_cast<char *>(sl->stack) + page, sl->stack_len - page) : 0;
    if (rc == 0) rc = pthread_create(th, &a, worker, sl);
    pthread_attr_destroy(&a);
    return rc;
}

void assign(int cfd) {
    slot *sl = claim(cfd);
    if (!sl) {
        reap();
        sl = claim(cfd);
    }
    if (!sl) {
        send_all(cfd, k_busy, sizeof k_busy - 1);
        close(cfd);
        return;
    }
    pthread_t th;
    int rc = start_worker(sl, &th);
    pthread_mutex_lock(&g_mu);
    if (rc == 0) {
        sl->thread = th;
    } else {
        sl->active = sl->joinable = 0;
        sl->fd = -1;
    }
    pthread_mutex_unlock(&g_mu);
    if (rc != 0) close(cfd);
}

void *accept_loop(void *arg) {
    int lfd = *static_cast<int *>(arg);
    bool reap_now = true; // as the library: no reap right after handing out a connection
    for (;;) {
        if (reap_now) reap();
        reap_now = true;
        if (stopping()) break;
        pollfd p[2] = {{lfd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        int r = poll(p, 2, k_slice_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) break;
        if (r == 0 || !(p[0].revents & POLLIN)) continue;
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd >= 0) {
            assign(cfd);
            reap_now = false;
        }
    }
    pthread_mutex_lock(&g_mu);
    for (slot &sl : g_slots)
        if (sl.active && sl.fd != -1) shutdown(sl.fd, SHUT_RDWR);
    pthread_mutex_unlock(&g_mu);
    for (slot &sl : g_slots) {
        if (sl.joinable) pthread_join(sl.thread, nullptr);
        sl.joinable = 0;
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    long port = -1;
    const char *response = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--libc-stacks") == 0) g_libc_stacks = true;
        else if (i + 1 < argc && strcmp(argv[i], "--port") == 0) port = strtol(argv[++i], nullptr, 10);
        else if (i + 1 < argc && strcmp(argv[i], "--response") == 0) response = argv[++i];
        else port = -1;
    }
    if (port < 0 || port > 65535 || !response || !read_file(response, &g_answer)) {
        fprintf(stderr, "usage: minimal_server --port N --response FILE [--libc-stacks]\n");
        return 2;
    }
    // Signals go to the main thread only, which waits for them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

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
    printf("Listening on http://127.0.0.1:%ld\n", port);
    fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    pthread_mutex_lock(&g_mu);
    g_stopping = 1;
    pthread_mutex_unlock(&g_mu);
    char byte = 1;
    ssize_t ignored = write(g_wake[1], &byte, 1);
    (void)ignored;
    pthread_join(acc, nullptr);
    close(lfd);
    return 0;
}
