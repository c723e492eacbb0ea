// Simulated player (placeholder until implemented).
#include "mrc_internal.h"
mrc_fake_state *mrc_fake_create(void) { return nullptr; }
void mrc_fake_destroy(mrc_fake_state *) {}
void mrc_fake_fill_vtable(mrc_fake_state *, mrc_backend *) {}
