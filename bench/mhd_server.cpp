// mhd_server: libmicrohttpd in thread-per-connection mode answering every request with the
// status, headers and body of a raw HTTP answer read from a file (the demo's health answer in
// bench/load.sh). libmicrohttpd writes its own status line and Content-Length; the Date header
// is suppressed so the answer carries the same header set as the file.
// Usage: mhd_server --port N --response FILE. Binds 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "peer_file.h"

namespace {

MHD_Response *g_response = nullptr;
unsigned g_status = 200;

MHD_Result answer(void *, MHD_Connection *conn, const char *, const char *, const char *, const char *,
                  size_t *upload_size, void **con_cls) {
    // First call per request: headers only; later calls carry body pieces, which are dropped.
    if (*con_cls == nullptr) {
        static int marker;
        *con_cls = &marker;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    return MHD_queue_response(conn, g_status, g_response);
}

// Splits the raw answer into status, headers (Content-Length left to the library) and body.
bool build_response(const std::string &raw) {
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return false;
    g_status = static_cast<unsigned>(strtoul(raw.c_str() + 9, nullptr, 10));
    static std::string body;
    body = raw.substr(end + 4);
    g_response = MHD_create_response_from_buffer(body.size(), &body[0], MHD_RESPMEM_PERSISTENT);
    if (!g_response) return false;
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
        if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
        if (MHD_add_response_header(g_response, name.c_str(), value.c_str()) != MHD_YES) return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    long port = -1;
    const char *response = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) port = strtol(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--response") == 0) response = argv[i + 1];
    }
    std::string raw;
    if (port <= 0 || port > 65535 || !response || !read_file(response, &raw) || !build_response(raw)) {
        fprintf(stderr, "usage: mhd_server --port N --response FILE (a raw HTTP/1.1 answer)\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *d = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                                         MHD_USE_SUPPRESS_DATE_NO_CLOCK,
                                     static_cast<uint16_t>(port), nullptr, nullptr, &answer, nullptr,
                                     MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_END);
    if (!d) {
        fprintf(stderr, "mhd_server: cannot start on 127.0.0.1:%ld\n", port);
        return 1;
    }
    printf("Listening on http://127.0.0.1:%ld\n", port);
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    MHD_stop_daemon(d);
    MHD_destroy_response(g_response);
    return 0;
}
