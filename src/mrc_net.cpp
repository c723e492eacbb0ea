// Listener, accept thread and connection workers (placeholder until implemented).
#include "mrc_internal.h"
int mrc_net_start(mrc_server *s) { mrc_set_err(s, MRC_ERR_INTERNAL, "not built yet"); return MRC_ERR_INTERNAL; }
int mrc_net_stop(mrc_server *s) { return s ? 0 : -1; }
void mrc_net_close_sock(mrc_sock_t) {}
