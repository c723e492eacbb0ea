// Pairing and token store (placeholder until implemented).
#include "mrc_internal.h"
int mrc_auth_pair_begin(mrc_server *, char *, size_t, int) { return MRC_ERR_INTERNAL; }
int mrc_auth_pair_verify(mrc_server *, const char *, const char *, char *, size_t) { return MRC_ERR_INTERNAL; }
int mrc_auth_add_token(mrc_server *, const char *, const char *, int) { return MRC_ERR_INTERNAL; }
int mrc_auth_revoke_all(mrc_server *) { return MRC_ERR_INTERNAL; }
int mrc_auth_count(const mrc_server *) { return 0; }
int mrc_auth_check_request(mrc_server *, const mrc_http_req *, int *) { return 0; }
