/* The public records as a C compiler lays them out: sizes and offsets that test_platform.cpp
 * compares with the C++ view, so that a C host and the C++ library agree on every field. */
#include "mrc.h"

#include <stddef.h>

/* The order is a contract with expect_same_as_c: sizeof first, then one offset per field in the
   sequence of config_fields. A new field has to be added to both lists at the same position. On a
   64-bit host the entries begin 104, 0, 8, 16, 20. */
const size_t mrc_c_config_layout[] = {
    sizeof(mrc_config),
    offsetof(mrc_config, struct_size), offsetof(mrc_config, bind_host), offsetof(mrc_config, port),
    offsetof(mrc_config, enable_mcp), offsetof(mrc_config, read_only), offsetof(mrc_config, require_auth),
    offsetof(mrc_config, allow_unauth_lan), offsetof(mrc_config, server_name),
    offsetof(mrc_config, product_version), offsetof(mrc_config, static_bearer_token),
    offsetof(mrc_config, max_body_bytes), offsetof(mrc_config, io_timeout_ms), offsetof(mrc_config, reserved),
};
/* Counts the leading sizeof too, so 13 fields give 14. The C++ side needs this value because it
   sees the array without its bound. */
const size_t mrc_c_config_layout_len = sizeof mrc_c_config_layout / sizeof mrc_c_config_layout[0];

/* Follows backend_fields in the same way, callback by callback. Swapping two callbacks in only one
   of the lists makes both positions fail, even though the total size stays the same. */
const size_t mrc_c_backend_layout[] = {
    sizeof(mrc_backend),
    offsetof(mrc_backend, struct_size), offsetof(mrc_backend, abi_version), offsetof(mrc_backend, ctx),
    offsetof(mrc_backend, free_buf), offsetof(mrc_backend, get_state_json), offsetof(mrc_backend, open_media),
    offsetof(mrc_backend, set_playing), offsetof(mrc_backend, seek), offsetof(mrc_backend, set_rate),
    offsetof(mrc_backend, set_volume), offsetof(mrc_backend, get_tracks_json),
    offsetof(mrc_backend, select_track), offsetof(mrc_backend, get_chapters_json),
    offsetof(mrc_backend, jump_chapter), offsetof(mrc_backend, sub_search), offsetof(mrc_backend, sub_load),
    offsetof(mrc_backend, sub_set_delay), offsetof(mrc_backend, get_home_json),
    offsetof(mrc_backend, get_sources_json), offsetof(mrc_backend, browse), offsetof(mrc_backend, tpl_render),
    offsetof(mrc_backend, tpl_click), offsetof(mrc_backend, menu_invoke),
    offsetof(mrc_backend, capture_frame_png), offsetof(mrc_backend, capture_ui_png),
    offsetof(mrc_backend, get_logs_json), offsetof(mrc_backend, custom_action), offsetof(mrc_backend, stop),
    offsetof(mrc_backend, step), offsetof(mrc_backend, get_queue_json), offsetof(mrc_backend, edit_queue),
    offsetof(mrc_backend, reserved),
};
/* 32 fields and the leading size make 33, which the C++ test compares with its own field count
   plus one before it reads any entry. */
const size_t mrc_c_backend_layout_len = sizeof mrc_c_backend_layout / sizeof mrc_c_backend_layout[0];
