// HTTP request parser and response writer (placeholder until implemented).
#include "mrc_internal.h"
#include <string.h>
int mrc_http_parse(const uint8_t *, size_t, uint32_t, mrc_http_req *r, int *st, const char **msg) {
    memset(r, 0, sizeof *r); *st = 500; *msg = "Not implemented"; return -1; }
const char *mrc_http_header(const mrc_http_req *, const char *) { return nullptr; }
void mrc_http_req_free(mrc_http_req *) {}
int mrc_http_build_response(mrc_buf *out, int status, const char *, const char *, const char *, const void *, size_t) {
    return mrc_buf_appendf(out, "HTTP/1.1 %d Error\r\n\r\n", status); }
int mrc_http_build_json_err(mrc_buf *out, int st, const char *, const char *, const char *) {
    return mrc_http_build_response(out, st, nullptr, nullptr, nullptr, nullptr, 0); }
