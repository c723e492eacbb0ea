#include "support.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace mrct {

std::string request(const std::string &method, const std::string &target, const std::string &body,
                    const std::string &extra) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string dispatch(mrc_server *s, const std::string &raw) {
    uint8_t *out = nullptr;
    size_t len = 0;
    if (mrc_dispatch_http(s, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), &out, &len) != 0) return "";
    std::string r(reinterpret_cast<char *>(out), len);
    mrc_free(out);
    return r;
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

} // namespace mrct
