// mrc-load: load and fault client for a running mrc server on 127.0.0.1 (for instance mrc-demo).
// Runs many concurrent clients that mix valid REST and MCP requests with refused, byte-by-byte,
// slow, half-closed, abandoned and silent connections, and checks every answer exactly.
// Exit status: 0 when every answer was right, 1 on any wrong answer, 2 for bad options or when
// the server cannot be reached.
#include "mrc-load.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const char k_usage[] =
    "Usage: mrc-load --port N [options]\n"
    "  --host ADDR           loopback IPv4 address of the server (default 127.0.0.1)\n"
    "  --port N              server port (required)\n"
    "  --clients N           concurrent clients (default 32)\n"
    "  --requests N          connections per client (default 20)\n"
    "  --io-timeout-ms MS    the server's io_timeout_ms (default 10000)\n"
    "  --token TOKEN         bearer token to send\n"
    "  --timeout-permille N  connections per thousand that outlast the deadline (default 10)\n"
    "  --seed N              seed of the request mix (default 1)\n";

bool number(const char *text, unsigned long long lo, unsigned long long hi, unsigned long long *out) {
    if (!text || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    mrcload::config cfg;
    // Every option but --help takes one value.
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        bool ok = v != nullptr;
        if (a == "--help") {
            fputs(k_usage, stdout);
            return 0;
        } else if (a == "--host" && ok) {
            cfg.host = v;
        } else if (a == "--token" && ok) {
            cfg.token = v;
        } else if (a == "--port" && number(v, 1, 65535, &n)) {
            cfg.port = static_cast<int>(n);
        } else if (a == "--clients" && number(v, 1, 1024, &n)) {
            cfg.clients = static_cast<int>(n);
        } else if (a == "--requests" && number(v, 1, 1000000, &n)) {
            cfg.requests = static_cast<int>(n);
        } else if (a == "--io-timeout-ms" && number(v, 1, 600000, &n)) {
            cfg.io_timeout_ms = static_cast<uint32_t>(n);
        } else if (a == "--timeout-permille" && number(v, 0, 1000, &n)) {
            cfg.timeout_permille = static_cast<int>(n);
        } else if (a == "--seed" && number(v, 0, ~0ull, &n)) {
            cfg.seed = n;
        } else {
            fprintf(stderr, "mrc-load: bad option '%s'\n%s", a.c_str(), k_usage);
            return 2;
        }
    }
    if (cfg.port == 0) {
        fprintf(stderr, "mrc-load: --port is required\n%s", k_usage);
        return 2;
    }
    mrcload::report rep;
    std::string why;
    if (!mrcload::run(cfg, rep, &why)) {
        fprintf(stderr, "mrc-load: %s\n", why.c_str());
        return 2;
    }
    printf("mrc-load: %d clients x %d requests against %s:%d\n", cfg.clients, cfg.requests, cfg.host.c_str(), cfg.port);
    mrcload::print_report(stdout, rep);
    uint64_t wrong = rep.wrong_total();
    printf("%s: %llu wrong answers\n", wrong ? "FAIL" : "PASS", static_cast<unsigned long long>(wrong));
    return wrong ? 1 : 0;
}
