// HTTP/1.x: the request record, the parser of one complete request held in memory, and the
// writer of every response (the shared JSON error body included). Depends on util only. All
// functions are reentrant: they touch nothing but their arguments.
#ifndef MRC_HTTP_H
#define MRC_HTTP_H

#include "mrc_util.h"

namespace mrc::internal {

#define MRC_MAX_HEADERS 64
#define MRC_JSON_CT "application/json; charset=utf-8"

typedef struct mrc_header {
    char name[64];
    char value[512];
} mrc_header;

// One parsed request. Texts are NUL-terminated and cut to their fields; `path` is the
// percent-decoded, normalised path and `query` the raw text after "?".
typedef struct mrc_http_req {
    char method[16];
    char raw_target[2048];
    char path[1024];
    char query[1024];
    mrc_header headers[MRC_MAX_HEADERS];
    int32_t header_count;
    uint8_t *body; // owned, NUL after the last byte; null when none
    size_t body_len;
    int32_t is_loopback_peer;
} mrc_http_req;

// Parses raw[raw_len] (a whole request) into *out_req. 0 on success: the record owns its body
// until mrc_http_req_free. Otherwise nonzero, with the HTTP status and a static message for the
// refusal in *out_http_status and *out_err_msg, and nothing to free.
int mrc_http_parse(const uint8_t *raw, size_t raw_len, uint32_t max_body, mrc_http_req *out_req,
                   int *out_http_status, const char **out_err_msg);
// The same parse for bytes collected in `raw`, without a second copy of the body: on success
// the body is moved to the start of raw's block and the record takes the block over (raw is
// then empty, or keeps its block when the request has no body). The bytes in `raw` are
// undefined after the call; the caller frees raw as usual.
int mrc_http_parse_buf(mrc_buf *raw, uint32_t max_body, mrc_http_req *out_req, int *out_http_status,
                       const char **out_err_msg);
// The first header of that name (case-insensitive), or null. Points into the record.
const char *mrc_http_header(const mrc_http_req *req, const char *name);
// Releases the record's body; the record may be parsed into again.
void mrc_http_req_free(mrc_http_req *req);

// Appends a whole response to `out`: status line (reason null: the standard one), Content-Type
// when given, Content-Length, `extra_headers` (complete "Name: value\r\n" lines) and the body.
// 0, or -1 when out of memory.
int mrc_http_build_response(mrc_buf *out, int status, const char *reason, const char *content_type,
                            const char *extra_headers, const void *body, size_t body_len);
// Appends the JSON error answer {"ok":false,"code":code_str,"error":message}; 0, or -1 when
// out of memory or when `message` cannot go into a JSON text (invalid UTF-8).
int mrc_http_build_json_err(mrc_buf *out, int http_status, const char *code_str, const char *message,
                            const char *extra_headers);

} // namespace mrc::internal

#endif // MRC_HTTP_H
