// MCP endpoint: one JSON-RPC 2.0 message per POST /mcp in every protocol revision from
// 2024-11-05 to the stateless 2026-07-28 (chosen per request), the catalogue of player tools and
// their invocation through the backend table, and the player's resources. Depends on util, http
// and the server object. Nothing is kept between requests; safe on any number of request threads
// at once.
#ifndef MRC_MCP_H
#define MRC_MCP_H

#include "mrc_server.h"

namespace mrc::internal {

// Answers the request at /mcp (access policy already applied by the router) into out_resp,
// under the settings `cfg` that the request holds.
// `effective_ro`: the server or the token may only read, so changing tools are refused and
// left out of tools/list. Holds one backend reference for the whole request; no server lock is
// held while a backend operation runs.
void mrc_handle_mcp(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, int effective_ro,
                    mrc_buf *out_resp);

} // namespace mrc::internal

#endif // MRC_MCP_H
