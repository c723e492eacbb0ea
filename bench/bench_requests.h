// Requests that several benchmark programs send, so that their figures are of the same bytes.
#ifndef MRC_BENCH_REQUESTS_H
#define MRC_BENCH_REQUESTS_H

#include <stdio.h>
#include <string.h>

#include <string>

namespace mrc_bench {

// A JSON POST to `path`, with `extra_headers` (whole lines) before its Content-Length.
inline std::string post(const char *path, const std::string &body, const char *extra_headers = "") {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nContent-Type: application/json\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// tools/call of `tool` without arguments.
inline std::string mcp_call(const char *tool) {
    return post("/mcp", std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + tool +
                            R"(","arguments":{}}})");
}

// What a browser sends for the remote page's state poll: 8 headers, about 400 bytes.
inline const std::string k_browser_get =
    "GET /api/v1/state?fields=position,duration HTTP/1.1\r\n"
    "Host: 127.0.0.1:8787\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Authorization: Bearer 3f6c2a9e0d1b47c8a5e4f3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2\r\n"
    "Referer: http://127.0.0.1:8787/\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// An open request whose JSON body comes in three chunks.
inline std::string chunked_post() {
    const char *parts[] = {"{\"url\":\"file:///media/movies/", "big-buck-bunny.mkv\",", "\"start_ms\":120000}"};
    std::string body;
    char size[24];
    for (const char *part : parts) {
        snprintf(size, sizeof size, "%zx", strlen(part));
        body += std::string(size) + "\r\n" + part + "\r\n";
    }
    return "POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           body + "0\r\n\r\n";
}

} // namespace mrc_bench

#endif // MRC_BENCH_REQUESTS_H
