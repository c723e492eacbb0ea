/*
 * Builds raw HTTP and MCP requests as text, runs them through a server object in the same process,
 * and cuts the status, a header, the body or a JSON member out of the answer. An MCP call chains
 * these steps: its JSON becomes the body of a POST, which is dispatched and reduced to the
 * answer's body. The rest reads the process's own descriptors, threads and memory from /proc.
 * Failures come back as values such as an empty string, -1 or null, so the calling test has to
 * check them.
 */
#include "support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <thread>

namespace mrct {

std::string request(const std::string &method, const std::string &target, const std::string &body,
                    const std::string &extra) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

server_ptr fake_server(bool read_only) {
    server_ptr s(mrc_create());
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.enable_mcp = 1;
    cfg.read_only = read_only ? 1 : 0;
    // The null check comes first, so later calls get a real server; on failure the owner `s`
    // destroys it.
    if (!s || mrc_set_config(s.get(), &cfg) != 0 || mrc_install_fake_backend(s.get()) != 0) return nullptr;
    return s;
}

mrc_backend empty_table() {
    mrc_backend b;
    memset(&b, 0, sizeof b);
    b.struct_size = sizeof b;
    b.abi_version = 1;
    return b;
}

int hand_out(const char *text, char **out_json, size_t *out_len) {
    size_t n = strlen(text);
    char *p = static_cast<char *>(malloc(n + 1));
    if (!p) return MRC_ERR_NOMEM;
    // Copies the terminating NUL too, though the reported length leaves it out.
    memcpy(p, text, n + 1);
    *out_json = p;
    *out_len = n;
    return MRC_OK;
}

std::string dispatch(mrc_server *s, const std::string &raw) {
    uint8_t *out = nullptr;
    size_t len = 0;
    if (mrc_dispatch_http(s, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), &out, &len) != 0) return "";
    // Built from pointer and length, so an answer with NUL bytes, such as an image, stays whole.
    std::string r(reinterpret_cast<char *>(out), len);
    mrc_free(out);
    return r;
}

std::string tool_call_body(const std::string &tool, const std::string &arguments, uint64_t id) {
    std::string r = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool + "\"";
    if (!arguments.empty()) r += R"(,"arguments":)" + arguments;
    return r + "}}";
}

std::string tool_call(mrc_server *s, const std::string &tool, const std::string &arguments) {
    return body_of(dispatch(s, request("POST", "/mcp", tool_call_body(tool, arguments), "Content-Type: application/json\r\n")));
}

int status_of(const std::string &resp) {
    if (resp.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return atoi(resp.c_str() + 9);
}

std::string body_of(const std::string &resp) {
    size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

std::string header_of(const std::string &resp, const std::string &name) {
    size_t end = resp.find("\r\n\r\n");
    size_t p = resp.find("\r\n");
    while (p != std::string::npos && p < end) {
        size_t next = resp.find("\r\n", p + 2);
        std::string line = resp.substr(p + 2, next - p - 2);
        size_t colon = line.find(':');
        // Comparing the colon's position with the name's length demands the full name: "Content"
        // does not match "Content-Type".
        if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            colon == name.size()) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') v++;
            return line.substr(v);
        }
        p = next;
    }
    return "";
}

std::string json_member(const std::string &json, const char *key) {
    mrc_doc_ptr doc(yyjson_read(json.data(), json.size(), 0));
    // The yyjson type checks accept null, so bad JSON or an absent key falls through to "".
    yyjson_val *v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), key) : nullptr;
    if (yyjson_is_str(v)) return yyjson_get_str(v);
    if (yyjson_is_int(v)) return std::to_string(yyjson_get_sint(v));
    if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "true" : "false";
    return "";
}

static int count_dir(const char *path) {
    // For /proc/self/fd this stream is itself a descriptor and is counted on each call, so compare
    // two counts rather than reading one as absolute.
    DIR *d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

int fd_count() { return count_dir("/proc/self/fd"); }

long vm_kb(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    size_t n = strlen(field);
    long kb = -1;
    // The colon check keeps a field from matching a longer name that starts with it; strtol skips
    // the padding and stops before "kB".
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') kb = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return kb;
}

bool reset_peak_rss() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    // The write is buffered, so a refusal by the kernel may only show when fclose flushes it;
    // fclose runs first to close the file either way.
    return fclose(f) == 0 && ok;
}

// The first thread creation may start a runtime helper thread (ThreadSanitizer's, for one);
// create one first so that no baseline counts it as the server's.
int thread_count() {
    static const bool warmed = (std::thread([] {}).join(), true);
    (void)warmed;
    return count_dir("/proc/self/task");
}

int thread_count_settled(int want, int bound_ms) {
    int n = thread_count();
    // Counts sleep time only: a bound of 2000 allows at most 200 rounds.
    for (int waited = 0; n > want && waited < bound_ms; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

int thread_baseline() {
    int n = thread_count();
    for (int waited = 0; waited < 2000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int m = thread_count();
        // Two equal readings 20 ms apart count as settled: 7, 6, 6 gives 6.
        if (m == n) break;
        n = m;
    }
    return n;
}

const char *emulator() {
    const char *e = getenv("MRC_EMULATOR");
    return e && *e ? e : nullptr;
}

} // namespace mrct
