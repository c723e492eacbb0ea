// The backend table's operation slots as one list, for the modules that must cover every one of
// them: the registry (one entry each, in this order) and the simulated player (fake_<slot> each).
// Depends on nothing.
#ifndef MRC_SLOTS_H
#define MRC_SLOTS_H

// The backend slots that are operations, in tool order. The simulated player implements each one
// as fake_<slot>; a host wrapper can check its coverage against this list.
#define MRC_OPERATION_SLOTS(X)                                                                       \
    X(get_state_json) X(open_media) X(set_playing) X(seek) X(set_rate) X(set_volume) X(get_tracks_json) \
    X(select_track) X(get_chapters_json) X(jump_chapter) X(sub_search) X(sub_load) X(sub_set_delay)    \
    X(get_home_json) X(get_sources_json) X(browse) X(tpl_render) X(tpl_click) X(menu_invoke)          \
    X(capture_frame_png) X(capture_ui_png) X(get_logs_json) X(custom_action)

#endif // MRC_SLOTS_H
