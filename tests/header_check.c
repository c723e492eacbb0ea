/* The public header must compile as strict C99 on its own. */
#include "mrc.h"
int mrc_header_check_c(void);
int mrc_header_check_c(void) { mrc_config c; mrc_config_init(&c); return (int)c.struct_size + MRC_PLAY_TOGGLE; }
