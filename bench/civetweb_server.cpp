// civetweb_server: civetweb with its pool of 16 worker threads answering every request with
// the raw HTTP answer read from a file (the demo's health answer in bench/load.sh), written
// byte for byte from the request callback.
// Usage: civetweb_server --port N --response FILE. Binds 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <civetweb.h>

#include "peer.h"

namespace {

const peer_answer *g_answer = nullptr;

// Non-zero: the request is answered here and civetweb adds nothing.
int answer(mg_connection *conn) {
    mg_write(conn, g_answer->raw.data(), g_answer->raw.size());
    return static_cast<int>(g_answer->status);
}

} // namespace

int main(int argc, char **argv) {
    long port;
    static peer_answer a;
    if (!peer_args(argc, argv, "civetweb_server", &port, &a)) return 2;
    g_answer = &a;
    sigset_t set = block_stop_signals();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const char *options[] = {"listening_ports", listen.c_str(), "num_threads", "16", nullptr};
    mg_callbacks cb{};
    cb.begin_request = answer;
    mg_init_library(0);
    mg_context *ctx = mg_start(&cb, nullptr, options);
    if (!ctx) {
        fprintf(stderr, "civetweb_server: cannot start on %s\n", listen.c_str());
        return 1;
    }
    serve_until_signal(set, port);
    mg_stop(ctx);
    mg_exit_library();
    return 0;
}
