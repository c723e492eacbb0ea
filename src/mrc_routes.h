// Request router and REST endpoints, and the serve entry that turns raw request bytes into one
// complete answer. Depends on util, http, auth, the server object, the MCP module and the
// embedded page. Every request gets exactly one answer; no server lock is held while a backend
// operation runs, and a request keeps the backend table it started with until it is done.
// Safe on any number of threads at once.
#ifndef MRC_ROUTES_H
#define MRC_ROUTES_H

#include "mrc_server.h"

namespace mrc::internal {

// Parses raw request bytes and appends the answer to `out`: the parser's refusal as a JSON
// error with code "http_error", or the router's response. Shared by sockets and dispatch.
void mrc_serve_raw(mrc_server *s, const uint8_t *raw, size_t raw_len, int is_loopback, mrc_buf *out);
// The same for bytes collected in `raw`, which is released as soon as they are parsed. Has the
// shape of mrc_serve_fn with the server as its context; `conn` is the socket (null in-process).
void mrc_serve_buf(mrc_server *s, mrc_buf *raw, int is_loopback, mrc_buf *out, mrc_conn *conn);
// Answers from the head alone, before the body is read, the requests that the token gate
// refuses whatever their body (404 for MCP while it is off, 401 without a known token), with the
// bytes they would get with it; appends nothing for every other request. Has the shape of
// mrc_head_fn with the server as its context.
void mrc_serve_head(mrc_server *s, const mrc_http_req *head, mrc_buf *out);
// Applies the access policy to a parsed request and answers it.
void mrc_handle_http_request(mrc_server *s, const mrc_http_req *req, mrc_buf *out_resp);

} // namespace mrc::internal

#endif // MRC_ROUTES_H
