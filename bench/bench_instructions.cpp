// Fixed numbers of the in-process cases for instruction counts under callgrind
// (bench/instructions.sh): `bench_instructions CASE N [show]` runs one case 10 times, then N
// times inside measured(), the only function counted. "show" prints the answer first. It builds
// against trees before and after the internal header split, so that two commits can be
// compared with the same cases.
#include "mrc.h"
#if __has_include("mrc_routes.h")
#include "mrc_routes.h"
using namespace mrc::internal;
#else
#include "mrc_internal.h"
#endif
#include "bench_requests.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

const std::string k_json_body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"seek","arguments":{"position_ms":93000}}})";

struct bench_case {
    const char *name;
    bool parse_only; // the parser alone, else the whole dispatch
    std::string raw;
};

__attribute__((noinline)) void run(mrc_server *s, mrc_http_req *req, const bench_case &c, int n) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.raw.data());
    for (int i = 0; i < n; i++) {
        if (c.parse_only) {
            int status;
            const char *msg;
            if (mrc_http_parse(p, c.raw.size(), 1048576, req, &status, &msg) != 0) {
                fprintf(stderr, "%s: refused: %s\n", c.name, msg);
                exit(1);
            }
            mrc_http_req_free(req);
        } else {
            uint8_t *resp = nullptr;
            size_t len = 0;
            mrc_dispatch_http(s, p, c.raw.size(), &resp, &len);
            mrc_free(resp);
        }
    }
}

// Callgrind counts this one only (--toggle-collect=*measured*); the warm-up runs outside it.
__attribute__((noinline)) void measured(mrc_server *s, mrc_http_req *req, const bench_case &c, int n) {
    run(s, req, c, n);
}

} // namespace

int main(int argc, char **argv) {
    const bench_case cases[] = {
        {"parse_small_get", true, "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
        {"parse_browser_get", true, mrc_bench::k_browser_get},
        {"parse_json_post", true, mrc_bench::post("/mcp", k_json_body, "Authorization: Bearer 0123456789abcdef\r\n")},
        {"parse_chunked_post", true, mrc_bench::chunked_post()},
        {"health", false, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
        {"state", false, "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
        {"state_browser", false, mrc_bench::k_browser_get},
        {"seek", false, mrc_bench::post("/api/v1/seek", R"({"seconds":42.5})")},
        {"open_chunked", false, mrc_bench::chunked_post()},
        {"mcp_tools_list", false, mrc_bench::post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")},
        {"mcp_call_get_state", false, mrc_bench::mcp_call("player_get_state")},
        {"mcp_call_capture_frame", false, mrc_bench::mcp_call("player_capture_frame")},
    };
    if (argc < 3) {
        fprintf(stderr, "usage: %s CASE|list N [show]\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "list") == 0) {
        for (const bench_case &c : cases) printf("%s\n", c.name);
        return 0;
    }
    const bench_case *c = nullptr;
    for (const bench_case &row : cases)
        if (strcmp(argv[1], row.name) == 0) c = &row;
    int n = atoi(argv[2]);
    if (!c || n < 1) {
        fprintf(stderr, "unknown case or count\n");
        return 2;
    }
    // The bench_dispatch server: stopped, simulated player, MCP on, authentication automatic.
    mrc_server *s = mrc_create();
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.enable_mcp = 1;
    if (!s || mrc_set_config(s, &cfg) != 0 || mrc_install_fake_backend(s) != 0) return 2;
    std::unique_ptr<mrc_http_req> req(new mrc_http_req);
    if (argc > 3 && !c->parse_only) {
        uint8_t *resp = nullptr;
        size_t len = 0;
        mrc_dispatch_http(s, reinterpret_cast<const uint8_t *>(c->raw.data()), c->raw.size(), &resp, &len);
        fwrite(resp, 1, len, stdout);
        printf("\n");
        mrc_free(resp);
    }
    run(s, req.get(), *c, 10);
    measured(s, req.get(), *c, n);
    mrc_destroy(s);
    return 0;
}
