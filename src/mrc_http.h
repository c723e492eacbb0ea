// HTTP/1.x: the request record, the incremental framer that tells a reader when a request is
// complete, the parser of one complete request held in memory (which runs the same framer, so
// both decide every framing rule alike), and the writer of every response (the shared JSON
// error body included). Depends on util only. All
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
    struct mrc_conn *conn; // the socket the request came on (mrc_net.h); null in-process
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

// ---- framing ----
// Answers of mrc_frame_feed.
enum {
    MRC_FRAME_MORE = 0,    // the request is not complete yet
    MRC_FRAME_DONE = 1,    // the request is complete; `end` is the offset just past it
    MRC_FRAME_REFUSED = 2, // the request is refused; `status` and `msg` say why
};

// How a request's body is delimited.
enum {
    MRC_FRAMING_NONE = 0,    // no body framing: a POST takes whatever came with the head
    MRC_FRAMING_LENGTH = 1,  // Content-Length
    MRC_FRAMING_CHUNKED = 2, // chunked transfer coding
};

// State of one request's framing. Callers read only `answer`, `status`, `msg`, `end` and
// `framing`; the other fields belong to the framer.
typedef struct mrc_framer {
    int32_t answer = MRC_FRAME_MORE;
    int32_t status = 0;                  // when REFUSED: the HTTP status of the refusal
    const char *msg = nullptr;           // when REFUSED: the constant refusal message
    size_t end = 0;                      // when DONE: the request's bytes (later ones are not its own)

    uint32_t max_body = 0;
    mrc_http_req *head = nullptr;        // receives the request line and header fields; not owned
    int32_t phase = 0;                   // where the framer is
    size_t pos = 0;                      // every byte before this offset has been examined
    size_t head_len = 0;                 // offset of the CRLF CRLF that ends the head
    int32_t bare_lf = 0;                 // an LF of the head so far has no CR before it
    int32_t framing = MRC_FRAMING_NONE;  // MRC_FRAMING_*, final once the head is read
    uint64_t length = 0;                 // the declared length
    uint64_t left = 0;                   // body or chunk bytes still to come
    uint64_t body_len = 0;               // chunked: data bytes decoded so far
    uint64_t chunk_size = 0;             // chunked: the size line being read
    size_t line_len = 0;                 // chunked: bytes of the size line examined so far
    int32_t size_digits = 0;             // chunked: the size line has a hex digit
    int32_t size_ext = 0;                // chunked: the digits ended, an extension follows
    int32_t fault_status = 0;            // chunked: first fault of the size line, reported at its end
    const char *fault_msg = nullptr;
    uint32_t trailer_match = 0;          // chunked: bytes of CR LF CR LF matched at the end of the trailer
    size_t trailer_len = 0;              // chunked: trailer bytes so far
} mrc_framer;

// Starts framing a request whose body may hold at most `max_body` bytes. `head` (required)
// receives the request line and the header fields once the head is complete; it never owns a
// body. Cannot fail.
void mrc_frame_init(mrc_framer *f, uint32_t max_body, mrc_http_req *head);

// Examines the bytes that `data[0..len)` holds beyond those of the previous call: `data` holds
// every byte of the request received so far (it may have moved; earlier bytes are unchanged and
// `len` never shrinks). Each byte is examined once, so the work for a request is linear in its
// size however it is cut. Returns the answer (also kept in `f->answer`); after DONE or REFUSED
// further calls return the same answer and examine nothing. Not thread-safe per framer.
int mrc_frame_feed(mrc_framer *f, const uint8_t *data, size_t len);

// Appends a whole response to `out`: status line (reason null: the standard one), Content-Type
// when given, Content-Length, `extra_headers` (complete "Name: value\r\n" lines) and the body.
// 0, or -1 when out of memory.
int mrc_http_build_response(mrc_buf *out, int status, const char *reason, const char *content_type,
                            const char *extra_headers, const void *body, size_t body_len);
// Appends the JSON error answer {"ok":false,"code":code_str,"error":message}; 0, or -1 when
// out of memory or when `message` cannot go into a JSON text (invalid UTF-8).
int mrc_http_build_json_err(mrc_buf *out, int http_status, const char *code_str, const char *message,
                            const char *extra_headers);
// Removes the CORS header lines that the writer puts in every answer from the answer that starts
// at out->data[from], so that no page of another origin can read it (nor, for a pre-flight,
// send the request it asks about). Nothing when the answer there has none.
void mrc_http_drop_cors(mrc_buf *out, size_t from);
// Appends the 500 answer for memory that ran out ("nomem"); nothing when even that fails.
void mrc_http_build_nomem(mrc_buf *out);
// Appends only the body of that answer, the compact JSON error text; 0 or -1 as above.
int mrc_http_json_err_body(mrc_buf *out, const char *code_str, const char *message);
// Appends the head of a 200 answer whose body runs until the connection closes (no
// Content-Length): status line, the fixed headers, Content-Type and `extra_headers`; 0 or -1.
int mrc_http_build_stream_head(mrc_buf *out, const char *content_type, const char *extra_headers);

} // namespace mrc::internal

#endif // MRC_HTTP_H
