// Request router and REST endpoints (placeholder until implemented).
#include "mrc_internal.h"
void mrc_handle_http_request(mrc_server *, const mrc_http_req *, mrc_buf *out) {
    mrc_http_build_json_err(out, 501, "not_implemented", "Not implemented", nullptr); }
