// mhd_server: libmicrohttpd in thread-per-connection mode answering every request with the
// status, headers and body of a raw HTTP answer read from a file (the demo's health answer in
// bench/load.sh). libmicrohttpd writes its own status line and Content-Length; the Date header
// is suppressed so the answer carries the same header set as the file.
// Usage: mhd_server --port N --response FILE. Binds 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "peer.h"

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

bool build_response(peer_answer &a) {
    g_status = a.status;
    g_response = MHD_create_response_from_buffer(a.body.size(), &a.body[0], MHD_RESPMEM_PERSISTENT);
    if (!g_response) return false;
    for (const auto &h : a.headers)
        if (MHD_add_response_header(g_response, h.first.c_str(), h.second.c_str()) != MHD_YES) return false;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    long port;
    static peer_answer a;
    if (!peer_args(argc, argv, "mhd_server", &port, &a) || !build_response(a)) return 2;
    sigset_t set = block_stop_signals();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *d = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                                         MHD_USE_SUPPRESS_DATE_NO_CLOCK,
                                     static_cast<uint16_t>(port), nullptr, nullptr, &answer, nullptr,
                                     MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_END);
    if (!d) {
        fprintf(stderr, "mhd_server: cannot start on 127.0.0.1:%ld\n", port);
        return 1;
    }
    serve_until_signal(set, port);
    MHD_stop_daemon(d);
    MHD_destroy_response(g_response);
    return 0;
}
