// Shared by the fuzz targets: servers built once per process, and the invariants that every
// response of the server must satisfy, whatever bytes produced it. A broken invariant aborts
// (libFuzzer then saves the input as a crash artifact).
#pragma once

#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include <yyjson.h>

namespace fuzzsup {

[[noreturn]] inline void fail(const char *what, std::string_view resp) {
    fprintf(stderr, "INVARIANT BROKEN: %s\n--- response (%zu bytes) ---\n%.*s\n---\n", what, resp.size(),
            static_cast<int>(resp.size() < 2000 ? resp.size() : 2000), resp.data());
    abort();
}

#define FUZZ_CHECK(cond, what, resp) \
    do {                             \
        if (!(cond)) ::fuzzsup::fail(what, resp); \
    } while (0)

struct doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_free>;

// A server with the simulated player behind it and MCP enabled; `require_auth` and the static
// token as given. Lives for the whole process (libFuzzer never returns from its loop).
inline mrc_server *make_server(int require_auth, const char *static_token, int read_only = 0) {
    mrc_server *s = mrc_create();
    if (!s) abort();
    mrc_config c;
    mrc_config_init(&c);
    c.enable_mcp = 1;
    c.require_auth = require_auth;
    c.static_bearer_token = static_token;
    c.read_only = read_only;
    if (mrc_set_config(s, &c) != 0 || mrc_install_fake_backend(s) != 0) abort();
    return s;
}

struct parsed_response {
    int status = 0;
    std::string_view head; // status line and header lines, without the final empty line
    std::string_view body;
    std::string_view content_type;
};

inline bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Checks the framing of one complete response and returns its parts: "HTTP/1.1 NNN " status
// line, header block ended by CRLF CRLF, exactly one Content-Length equal to the body length
// (none and an empty body for 204 and 304; at most one, and whole events, for an event stream), a JSON body
// whenever the type says JSON, a NUL after the end.
inline parsed_response check_response(const uint8_t *resp, size_t len) {
    std::string_view r(reinterpret_cast<const char *>(resp), len);
    FUZZ_CHECK(resp != nullptr && len > 0, "empty response", r);
    FUZZ_CHECK(resp[len] == 0, "response not NUL-terminated", r);
    FUZZ_CHECK(len >= 13 && r.substr(0, 9) == "HTTP/1.1 ", "bad status line prefix", r);
    for (size_t i = 9; i < 12; i++) FUZZ_CHECK(r[i] >= '0' && r[i] <= '9', "status not three digits", r);
    FUZZ_CHECK(r[12] == ' ', "no space after status", r);
    parsed_response p;
    p.status = (r[9] - '0') * 100 + (r[10] - '0') * 10 + (r[11] - '0');
    FUZZ_CHECK(p.status >= 100 && p.status <= 599, "status out of range", r);
    size_t end = r.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "header block not ended by CRLF CRLF", r);
    p.head = r.substr(0, end);
    p.body = r.substr(end + 4);

    int lengths = 0;
    unsigned long long declared = 0;
    size_t pos = p.head.find("\r\n");
    FUZZ_CHECK(pos != std::string_view::npos, "no header lines", r);
    while (pos != std::string_view::npos && pos < p.head.size()) {
        size_t start = pos + 2;
        size_t next = p.head.find("\r\n", start);
        std::string_view line = p.head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        FUZZ_CHECK(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos,
                   "bare CR or LF inside a header line", r);
        size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "header line without name", r);
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (ieq(name, "Content-Length")) {
            lengths++;
            FUZZ_CHECK(!value.empty() && value.size() < 20, "bad Content-Length value", r);
            declared = 0;
            for (char c : value) {
                FUZZ_CHECK(c >= '0' && c <= '9', "non-digit in Content-Length", r);
                declared = declared * 10 + static_cast<unsigned>(c - '0');
            }
        } else if (ieq(name, "Content-Type")) {
            p.content_type = value;
        }
        pos = next;
    }
    if (p.status == 204 || p.status == 304) {
        FUZZ_CHECK(lengths == 0, "204 or 304 with a Content-Length", r);
        FUZZ_CHECK(p.body.empty(), "204 or 304 with a body", r);
    } else if (p.content_type == "text/event-stream") {
        // A live event stream ends with the connection and declares no length; a stream that
        // in-process dispatch ends at once may declare one. Either way it holds whole events.
        FUZZ_CHECK(p.status == 200, "event stream with a status other than 200", r);
        FUZZ_CHECK(lengths == 0 || (lengths == 1 && declared == p.body.size()), "event stream length wrong", r);
        FUZZ_CHECK(p.body.size() >= 2 && p.body.substr(p.body.size() - 2) == "\n\n", "event stream cut inside an event", r);
    } else {
        FUZZ_CHECK(lengths == 1, "not exactly one Content-Length", r);
        FUZZ_CHECK(declared == p.body.size(), "Content-Length differs from the body length", r);
    }
    if (p.content_type.substr(0, 16) == "application/json" && !p.body.empty()) {
        doc_ptr d(yyjson_read(p.body.data(), p.body.size(), 0));
        FUZZ_CHECK(d != nullptr, "JSON content type but the body is not JSON", r);
    }
    return p;
}

// Runs raw bytes through mrc_dispatch_http, checks the framing, and returns the status. The
// response text is handed to `inspect` (may be null) before it is released.
template <typename F>
inline int dispatch_checked(mrc_server *s, const uint8_t *data, size_t size, F inspect) {
    uint8_t *resp = nullptr;
    size_t len = 0;
    int rc = mrc_dispatch_http(s, data, size, &resp, &len);
    std::string_view r(reinterpret_cast<const char *>(resp ? resp : reinterpret_cast<const uint8_t *>("")),
                       resp ? len : 0);
    if (rc != 0) {
        fprintf(stderr, "mrc_dispatch_http returned %d: %s\n", rc, mrc_last_error(s));
        fail("mrc_dispatch_http did not return 0", r);
    }
    parsed_response p = check_response(resp, len);
    inspect(p, r);
    mrc_free(resp);
    return p.status;
}

} // namespace fuzzsup
