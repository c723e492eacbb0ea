// Shared by the measuring programs of bench/: a started server with the simulated player,
// loopback clients (from a chosen 127.x source address), the whole-text send and this process's
// figures from /proc/self.
#pragma once

#include "mrc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A server on 127.0.0.1 (ephemeral port) with the simulated player, started; null on failure.
inline mrc_server *start_simulated_server(uint32_t io_timeout_ms) {
    mrc_server *s = mrc_create();
    mrc_config c;
    mrc_config_init(&c);
    c.bind_host = "127.0.0.1";
    c.io_timeout_ms = io_timeout_ms;
    if (s && mrc_set_config(s, &c) == 0 && mrc_install_fake_backend(s) == 0 && mrc_start(s) == 0) return s;
    if (s) mrc_destroy(s);
    return nullptr;
}

// A blocking connection to 127.0.0.1:port from `source` (a 127.x address), or -1.
inline int connect_from(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A blocking client connection to 127.0.0.1:port with Nagle off (a measured request leaves at
// once), kept out of any child the program forks; -1 on failure.
inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the whole text on a blocking socket; false when the peer went away.
inline bool send_text(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// A "Name:  value kB" line of /proc/self/status, in kB; -1 when absent.
inline long status_kb(const char *name) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, n) == 0 && line[n] == ':') v = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return v;
}

// Descriptors open in this process.
inline int fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1; // the directory's own descriptor
}
