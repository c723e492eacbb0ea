// httplib_server: cpp-httplib with a thread pool of 16 answering GET /api/v1/health with the
// status, headers and body of a raw HTTP answer read from a file (the demo's health answer in
// bench/load.sh). cpp-httplib writes its own status line, Content-Length and Connection
// headers, so those are left out of the copied headers.
// Usage: httplib_server --port N --response FILE. Binds 127.0.0.1 only; stops on SIGINT or SIGTERM.
#include <httplib.h>

#include <thread>

#include "peer.h"

int main(int argc, char **argv) {
    long port;
    peer_answer a;
    if (!peer_args(argc, argv, "httplib_server", &port, &a)) return 2;
    sigset_t set = block_stop_signals();
    httplib::Server srv;
    srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
    const std::string type = a.header("Content-Type");
    srv.Get("/api/v1/health", [&a, &type](const httplib::Request &, httplib::Response &res) {
        res.status = static_cast<int>(a.status);
        for (const auto &h : a.headers)
            if (strcasecmp(h.first.c_str(), "Content-Type") != 0 && strcasecmp(h.first.c_str(), "Connection") != 0)
                res.set_header(h.first.c_str(), h.second);
        res.set_content(a.body, type.c_str());
    });
    if (!srv.bind_to_port("127.0.0.1", static_cast<int>(port))) {
        fprintf(stderr, "httplib_server: cannot bind 127.0.0.1:%ld\n", port);
        return 1;
    }
    std::thread listener([&srv] { srv.listen_after_bind(); });
    serve_until_signal(set, port);
    srv.stop();
    listener.join();
    return 0;
}
