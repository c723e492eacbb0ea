// The backend table's operation slots as one list, for the modules that must cover every one of
// them: the registry (one entry each, in this order) and the simulated player (fake_<slot> each).
// Depends on nothing.
#ifndef MRC_SLOTS_H
#define MRC_SLOTS_H

// The operations, in tool order, each with the backend slot it calls: X(id, slot). Two
// operations may share a slot (next and previous both step). The simulated player implements
// each slot as fake_<slot>; a host wrapper can check its coverage against this list.
#define MRC_OPERATIONS(X)                                                                              \
    X(get_state_json, get_state_json) X(open_media, open_media) X(set_playing, set_playing) X(seek, seek)    \
    X(set_rate, set_rate) X(set_volume, set_volume) X(get_tracks_json, get_tracks_json)                     \
    X(select_track, select_track) X(get_chapters_json, get_chapters_json) X(jump_chapter, jump_chapter)     \
    X(sub_search, sub_search) X(sub_load, sub_load) X(sub_set_delay, sub_set_delay)                         \
    X(get_home_json, get_home_json) X(get_sources_json, get_sources_json) X(browse, browse)                 \
    X(tpl_render, tpl_render) X(tpl_click, tpl_click) X(menu_invoke, menu_invoke)                           \
    X(capture_frame_png, capture_frame_png) X(capture_ui_png, capture_ui_png)                               \
    X(get_logs_json, get_logs_json) X(custom_action, custom_action) X(stop, stop) X(next, step)             \
    X(previous, step) X(get_queue_json, get_queue_json) X(edit_queue, edit_queue)

#endif // MRC_SLOTS_H
