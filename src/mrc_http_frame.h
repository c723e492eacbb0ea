// Incremental framing of one HTTP request: where its head ends, how its body is delimited and
// when the last byte has arrived. The socket reader asks after each receive; the whole-buffer
// parser (mrc_http_parse) runs the same machine over its input at once, so both decide every
// framing rule the same way.
#ifndef MRC_HTTP_FRAME_H
#define MRC_HTTP_FRAME_H

#include "mrc_internal.h"

#include <stddef.h>
#include <stdint.h>

// Answers of mrc_frame_feed.
enum {
    MRC_FRAME_MORE = 0,    // the request is not complete yet
    MRC_FRAME_DONE = 1,    // the request is complete; `end` is the offset just past it
    MRC_FRAME_REFUSED = 2, // the request is refused; `status` and `msg` say why
};

// State of one request's framing. Callers read only `answer`, `status`, `msg` and `end`; the
// other fields belong to the framer.
typedef struct mrc_framer {
    int32_t answer;
    int32_t status;  // when REFUSED: the HTTP status of the refusal
    const char *msg; // when REFUSED: the constant refusal message
    size_t end;      // when DONE: bytes that make up the request (later bytes are not its own)

    uint32_t max_body;
    mrc_http_req *head; // receives the request line and header fields; not owned
    int32_t phase;
    size_t pos;             // every byte before this offset has been examined
    size_t head_len;        // offset of the CRLF CRLF that ends the head
    int32_t framing;        // how the body is delimited: none, declared length or chunked
    uint64_t length;        // the declared length
    uint64_t endpoint_limit; // a smaller body limit of the request's endpoint, 0 for none
    uint64_t left;          // body or chunk bytes still to come
    uint64_t body_len;      // chunked: data bytes decoded so far
    uint64_t chunk_size;    // chunked: the size line being read
    size_t line_len;        // chunked: bytes of the size line examined so far
    int32_t size_digits;    // chunked: the size line has a hex digit
    int32_t size_ext;       // chunked: the digits ended, an extension follows
    int32_t fault_status;   // chunked: first fault of the size line, reported at its end
    const char *fault_msg;
    uint32_t trailer_match; // chunked: bytes of CR LF CR LF matched at the end of the trailer
    size_t trailer_len;     // chunked: trailer bytes so far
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

#endif // MRC_HTTP_FRAME_H
