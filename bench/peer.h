// Shared by the peer servers of the load benchmark: the command line, the answer they serve
// (a raw HTTP/1.1 answer read from a file, split for the libraries that write their own status
// line and framing headers) and the wait for the stop signal.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

// Appends the whole file at `path` to `out`; false when it cannot be read or is empty.
inline bool read_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out->append(b, n);
    fclose(f);
    return !out->empty();
}

// The answer a peer serves: the raw bytes and their parts.
struct peer_answer {
    std::string raw;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in order, Content-Length left out
    std::string body;

    // The value of the first header of that name ("" when absent).
    std::string header(const char *name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
        return "";
    }
};

// Splits a raw "HTTP/1.1 NNN ..." answer; false when it is not one.
inline bool split_answer(const std::string &raw, peer_answer *a) {
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return false;
    a->raw = raw;
    a->status = static_cast<unsigned>(strtoul(raw.c_str() + 9, nullptr, 10));
    a->body = raw.substr(end + 4);
    size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") != 0) a->headers.emplace_back(name, value);
    }
    return true;
}

// "--port N --response FILE" plus the flags a peer names in `flags` (each set to true when
// given). On a wrong command line it prints the usage and returns false.
inline bool peer_args(int argc, char **argv, const char *prog, long *port, peer_answer *answer,
                      std::vector<std::pair<const char *, bool *>> flags = {}) {
    const char *response = nullptr;
    *port = -1;
    bool ok = true;
    for (int i = 1; i < argc && ok; i++) {
        bool flag = false;
        for (auto &f : flags)
            if (strcmp(argv[i], f.first) == 0) flag = *f.second = true;
        if (flag) continue;
        if (i + 1 < argc && strcmp(argv[i], "--port") == 0) *port = strtol(argv[++i], nullptr, 10);
        else if (i + 1 < argc && strcmp(argv[i], "--response") == 0) response = argv[++i];
        else ok = false;
    }
    std::string raw;
    if (ok && *port > 0 && *port <= 65535 && response && read_file(response, &raw) && split_answer(raw, answer))
        return true;
    fprintf(stderr, "usage: %s --port N --response FILE", prog);
    for (auto &f : flags) fprintf(stderr, " [%s]", f.first);
    fprintf(stderr, " (FILE: a raw HTTP/1.1 answer)\n");
    return false;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it; call first.
inline sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Announces the server (bench/load.sh waits for the port) and waits for the stop signal.
inline void serve_until_signal(const sigset_t &set, long port) {
    printf("Listening on http://127.0.0.1:%ld\n", port);
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
}
