// Simulated player: an in-memory media player behind a complete backend table, for
// demonstrations, integration work and the self-test. Depends on util only. One heap record
// guarded by its own leaf mutex: every backend operation is safe on any thread, and takes no
// other lock.
#ifndef MRC_FAKE_H
#define MRC_FAKE_H

#include "mrc_util.h"

namespace mrc::internal {

typedef struct mrc_fake_state mrc_fake_state;
// A new player in its initial state (release with mrc_fake_destroy), or null when out of memory.
mrc_fake_state *mrc_fake_create(void);
// Frees the player; no operation may run on it any more (null is accepted).
void mrc_fake_destroy(mrc_fake_state *st);
// Fills *b with the player's whole table (ctx = st); the table is valid while st lives.
void mrc_fake_fill_vtable(mrc_fake_state *st, mrc_backend *b);
// Switches the simulated clock on or off: while on and playing, the position advances with
// now_ms (milliseconds; only differences matter) at the playback rate and stops at the
// duration. now_ms is called under the player's own lock and must not call back into it.
void mrc_fake_set_clock(mrc_fake_state *st, int on, int64_t (*now_ms)(void *), void *ctx);
// Copies of the remembered names (last template click, menu handler, custom action); any
// output may be NULL. For tests and diagnostics.
void mrc_fake_remembered(mrc_fake_state *st, char *click, size_t click_cap, char *menu,
                         size_t menu_cap, char *action, size_t action_cap);

} // namespace mrc::internal

#endif // MRC_FAKE_H
