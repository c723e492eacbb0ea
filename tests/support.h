// Small helpers shared by the test programs: raw request building, in-process dispatch,
// response inspection and a settable clock.
#pragma once

// Sanitizer heaps keep freed memory in quarantine and add shadow memory: resident-size figures
// mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MRC_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MRC_SANITIZED_HEAP 1
#endif
#endif

#include "mrc_mcp.h"
#include "mrc_png.h"
#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

namespace mrct {

// SHA-256 of a text in lower-case hex.
inline std::string sha256_hex(const std::string &in) {
    uint8_t h[k_sha256_len];
    mrc_sha256(in.data(), in.size(), h);
    char hex[2 * k_sha256_len + 1];
    mrc_hex_encode(h, sizeof h, hex);
    return hex;
}

// Whether a store slot holds this token (slots keep its SHA-256 only).
inline bool holds_token(const mrc_token_slot &t, const std::string &token) {
    uint8_t h[k_sha256_len];
    mrc_sha256(token.data(), token.size(), h);
    return t.in_use && memcmp(h, t.hash, sizeof h) == 0;
}

// The settings a server publishes now (tests read them on one thread).
inline const mrc_settings *settings_of(const mrc_server *s) { return &s->settings_cur->values; }

// "METHOD TARGET HTTP/1.1\r\nHost: 127.0.0.1\r\n<extra>" plus Content-Length and the body when
// the body is not empty. `extra` holds complete header lines ending in "\r\n".
std::string request(const std::string &method, const std::string &target, const std::string &body = "",
                    const std::string &extra = "");

// Runs raw bytes through mrc_dispatch_http and returns the whole response ("" on failure).
std::string dispatch(mrc_server *s, const std::string &raw);

// The body of an MCP tools/call request for `tool` with the JSON text `arguments` (no
// "arguments" member when it is empty).
std::string tool_call_body(const std::string &tool, const std::string &arguments = "{}", uint64_t id = 1);
// That call dispatched in process as JSON; the answer's body.
std::string tool_call(mrc_server *s, const std::string &tool, const std::string &arguments = "{}");

int status_of(const std::string &resp);                        // status code of the status line
std::string body_of(const std::string &resp);                   // bytes after the empty line
std::string header_of(const std::string &resp, const std::string &name); // first value, "" if none

// Owner of a server object.
struct server_del {
    void operator()(mrc_server *s) const { mrc_destroy(s); }
};
using server_ptr = std::unique_ptr<mrc_server, server_del>;

// A server with MCP on, the given read-only setting, and the simulated player installed.
server_ptr fake_server(bool read_only);

// A backend table of the current layout with every operation slot empty.
mrc_backend empty_table();

// Hands out a malloc'd copy of `text` the way a backend operation does; MRC_OK or MRC_ERR_NOMEM.
int hand_out(const char *text, char **out_json, size_t *out_len);

// A string, integer or boolean member of a JSON object text, as text ("" when absent or of
// another type).
std::string json_member(const std::string &json, const char *key);

// Entries of /proc/self/fd and /proc/self/task.
int fd_count();
int thread_count();
// The thread count once it has fallen to `want` or `bound_ms` passed: a joined thread may stay
// listed in /proc for a moment after pthread_join returns.
int thread_count_settled(int want, int bound_ms = 2000);
// The thread count once it has stopped falling (threads joined just now may still be listed):
// the baseline before a test. Runtime helper threads (sanitizers, an emulator) stay and are
// counted.
int thread_baseline();

// The emulator the test runs under (CTest sets MRC_EMULATOR in cross builds), or null when it
// runs natively. Measurements of the process itself (its memory, its threads) include the
// emulator's own there.
const char *emulator();
// Skips the rest of a test (GoogleTest) whose figures of the process itself (`what`) hold the
// emulator's own share when it runs under one.
#define MRCT_SKIP_UNDER_EMULATOR(what)                                                      \
    if (const char *mrct_emu_ = mrct::emulator())                                           \
    GTEST_SKIP() << what << " not measured under " << mrct_emu_ << ": the emulator's own " \
                 << "memory, threads and system calls are in it"

// A "Vm...:" figure of /proc/self/status in kB (field "VmRSS", "VmHWM", ...), -1 when unreadable.
long vm_kb(const char *field);
// Lowers the process's peak resident size (VmHWM) to its current one; false where the kernel does
// not allow it (then VmHWM keeps the peak since the start).
bool reset_peak_rss();

// Settable clock for mrc_set_clock.
struct clock {
    int64_t now = 1000000;
    static int64_t read(void *ctx) { return static_cast<clock *>(ctx)->now; }
    void install(mrc_server *s) { mrc_set_clock(s, &clock::read, this); }
};

} // namespace mrct
