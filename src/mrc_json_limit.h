// Bounded parsing of JSON that clients send. A parsed tree can be many times its text (each value
// takes 16 bytes, "0," two), so every request body is parsed with an allocator that stops the
// parse once it would pass a bound proportional to the body: sixteen slots of large bodies cannot
// take more than a known multiple of max_body_bytes, and a body whose tree would pass the bound
// is refused with 413.
#ifndef MRC_JSON_LIMIT_H
#define MRC_JSON_LIMIT_H

#include "mrc_http.h"

#include <stddef.h>

namespace mrc::internal {

// Bytes one JSON text of `len` bytes may take while it is parsed: the parser's copy of the text
// and its value tree together, 256 KiB plus four times the length (saturating).
size_t mrc_json_memory_limit(size_t len);

enum class mrc_json_read {
    ok,      // *out holds the document
    invalid, // not strict JSON
    too_big, // the parse would take more than `limit` bytes
    nomem,   // the system refused memory within the limit
};

// Parses `text` strictly (no comments, trailing commas, NaN, BOM or trailing content) with all
// of the parser's allocations bounded by `limit` bytes, counting both blocks of a growth. On
// success *out owns the document (release with yyjson_doc_free); otherwise *out is null.
mrc_json_read mrc_json_read_limited(const char *text, size_t len, size_t limit, mrc_doc_ptr *out);

// The same with the limit for its length; the form every request body is read with.
mrc_json_read mrc_json_read_body(const mrc_http_req *req, mrc_doc_ptr *out);

// Writes the 413 answer of a body refused as too_big.
void mrc_json_send_too_big(mrc_buf *out);

// Whether a backend's success text may be passed on as JSON: false only when it is not strict
// JSON. A text too large to check within its memory bound passes (it is not known to be wrong).
bool mrc_json_backend_text_ok(const char *text, size_t len);

// The message of a backend text refused by mrc_json_backend_text_ok, REST and MCP alike.
inline constexpr char k_backend_invalid_json[] = "Backend returned invalid JSON";

} // namespace mrc::internal

#endif // MRC_JSON_LIMIT_H
