// MCP endpoint: one JSON-RPC 2.0 message per POST /mcp, the catalogue of player tools and their
// invocation through the backend table. Depends on util, http and the server object. Nothing
// is kept between requests; safe on any number of request threads at once.
#ifndef MRC_MCP_H
#define MRC_MCP_H

#include "mrc_server.h"

namespace mrc::internal {

// Answers the request at /mcp (access policy already applied by the router) into out_resp.
// `effective_ro`: the server or the token may only read, so changing tools are refused and
// left out of tools/list. Holds one backend reference for the whole request; no server lock is
// held while a backend operation runs.
void mrc_handle_mcp(mrc_server *s, const mrc_http_req *req, int effective_ro, mrc_buf *out_resp);

} // namespace mrc::internal

#endif // MRC_MCP_H
