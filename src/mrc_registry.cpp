// The operation registry: the table of player operations and the one argument reader that the
// REST router and the MCP module share.
#include "mrc_registry.h"

#include "mrc_events.h"

#include <stdio.h>
#include <string.h>

namespace mrc::internal {

namespace {

// ---- argument builders: each kind with the fields it uses ----

constexpr mrc_arg text_arg(const char *name, const char *desc, bool required, const char *dflt = nullptr,
                           size_t query_cap = 0) {
    // The values follow mrc_arg's member order: name, alternative, fronts taking the alternative,
    // fronts reading the argument, kind, required, listed type, description, default text, default
    // number, minimum, maximum, query capacity, choices and their count. The limits stay at their
    // default until limited() sets them, so a member added in the middle shifts every builder and
    // hand-written entry here.
    return {name, nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::text, required, "string", desc, dflt, 0, 0, 0,
            query_cap, nullptr, 0};
}

// `min` and `query_cap` matter to read_query alone: the JSON reader takes an integer without
// applying the minimum. `dflt` is used when an optional argument is missing or, in JSON, is not an
// integer.
constexpr mrc_arg int_arg(const char *name, const char *desc, bool required, int64_t dflt = 0, int64_t min = 0,
                          size_t query_cap = 0) {
    return {name, nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::integer, required, "integer", desc, nullptr, dflt, min, 0,
            query_cap, nullptr, 0};
}

// Required by construction, as the JSON reader refuses anything but a number. read_query has no
// number case and refuses the kind outright, so an operation read from a query string cannot take
// one.
constexpr mrc_arg number_arg(const char *name, const char *desc) {
    return {name, nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::number, true, "number", desc, nullptr, 0, 0, 0, 0,
            nullptr, 0};
}

// The default is an integer rather than a bool so that it can carry a third state: `muted` uses -1
// for "not given", while `accurate` simply falls back to 0.
constexpr mrc_arg flag_arg(const char *name, const char *desc, int64_t dflt) {
    return {name, nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::flag, false, "boolean", desc, nullptr, dflt, 0, 0, 0,
            nullptr, 0};
}

// `type` is only what the listing shows. The reader accepts a member of any JSON type and hands it
// on as JSON text, with `dflt` as the fallback text.
constexpr mrc_arg json_arg(const char *name, const char *type, const char *desc, const char *dflt) {
    return {name, nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::json, false, type, desc, dflt, 0, 0, 0, 0, nullptr, 0};
}

// Another name the argument is also read under, by the front ends given.
constexpr mrc_arg also(mrc_arg a, const char *alt, uint8_t fronts = MRC_FRONT_BOTH) {
    // member() turns to the alternative when the main name is missing or has the wrong type. Only
    // the JSON reader looks at it; a query parameter is found by its main name alone.
    a.alt = alt;
    a.alt_fronts = fronts;
    return a;
}

// The argument with the limits that MCP's richer listing shows.
constexpr mrc_arg limited(mrc_arg a, mrc_arg_limits l) {
    // Neither reader looks at these limits, so listing a range does not enforce it. What is
    // clamped on reading comes from the argument's own min and max.
    a.limits = l;
    return a;
}

// The `true` marks the two bounds as meaningful. An entry that has only a remark to show, such as
// the one for `rate`, spells the struct out with false instead.
constexpr mrc_arg_limits ranged(int64_t minimum, int64_t maximum, const char *simulated = nullptr) {
    return {nullptr, 0, true, minimum, maximum, simulated};
}

constexpr int64_t k_int32_min = -2147483647 - 1;
constexpr int64_t k_int32_max = 2147483647;
// Shown in the listing only: the reader passes any text on as the kind. The count 3 is written by
// hand in the player_select_track entry and has to follow this array.
constexpr const char *k_track_kinds[] = {"audio", "subtitle", "video"};

// A property that tools/list shows but that is read as part of the whole argument object.
constexpr mrc_arg shown(const char *name, const char *desc) {
    // With no front end set, mrc_op_read skips the argument, yet it still takes up its index in
    // c.v. That is why the subtitle search, with four such properties in front, finds its text at
    // c.v[4].
    mrc_arg a = text_arg(name, desc, false);
    a.fronts = 0;
    return a;
}

// The same values are the fixed values of the play, pause and toggle routes, so both front ends
// give set_playing the same numbers.
constexpr mrc_choice k_play_modes[] = {{"play", MRC_PLAY_RESUME}, {"pause", MRC_PLAY_PAUSE}, {"toggle", MRC_PLAY_TOGGLE}};

// Read by MCP alone, because the three REST routes each carry the action as a fixed value. It has
// to stay the first argument, since mrc_op_read stores a fixed value in c.v[0]. A missing or
// non-string action means toggle; an unknown word is refused.
constexpr mrc_arg k_action = {"action", nullptr, 0, MRC_FRONT_MCP, mrc_arg_kind::choice, false, "string",
                              "One of 'play', 'pause', or 'toggle' (default: 'toggle')", nullptr, MRC_PLAY_TOGGLE, 0, 0,
                              0, k_play_modes, 3};
// -1 stands for "no volume given", so that a request can change the mute flag alone. The range
// 0..100 is for the listing; the reader does not clamp to it.
constexpr mrc_arg k_volume = {"volume", nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::level, false, "integer",
                              "Volume percentage 0..100", nullptr, -1, 0, 0, 0, nullptr, 0, ranged(0, 100)};
// Stands for the whole argument object rather than one member, hence no type or description. REST
// passes its raw body through, while MCP passes the object as text.
constexpr mrc_arg k_search = {"arguments", nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::whole, false, nullptr, nullptr,
                              "{}", 0, 0, 0, 0, nullptr, 0};
// Default 100, clamped to 1..2000, with a query value of at most 32 bytes of buffer. A value below
// 1 is treated differently by the two readers: `limit=0` in a query gives the default 100, while 0
// in JSON gives 1.
constexpr mrc_arg k_limit = {"limit", nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::count, false, "integer",
                             "Maximum number of recent log entries (1..2000)", nullptr, 100, 1, 2000, 32, nullptr, 0};

// ---- the play queue's edits ----

// The edits the library lets through to edit_queue: the op and the members it takes.
struct queue_edit {
    const char *op;
    const char *members[2];  // required integer members
    bool takes_url;          // "url" (text, required) and "at" (integer, optional)
};
// A further edit needs a row here, its name in k_queue_ops for the listing and its form in
// k_queue_refusal, which is the text that clients see.
constexpr queue_edit k_queue_edits[] = {
    {"add", {nullptr, nullptr}, true}, {"remove", {"index", nullptr}, false}, {"move", {"from", "to"}, false},
    {"clear", {nullptr, nullptr}, false}, {"play", {"index", nullptr}, false},
};
constexpr const char k_queue_refusal[] =
    "Invalid queue edit: expected {\"op\":\"add\",\"url\":TEXT,\"at\":INDEX?}, {\"op\":\"remove\",\"index\":N}, "
    "{\"op\":\"move\",\"from\":N,\"to\":M}, {\"op\":\"clear\"} or {\"op\":\"play\",\"index\":N}";

// A JSON text holding an escaped NUL character (v is a string).
bool has_nul(yyjson_val *v) { return strlen(yyjson_get_str(v)) != yyjson_get_len(v); }

// A non-negative integer that fits an int.
bool queue_index(yyjson_val *v) {
    // yyjson keeps unsigned and signed integers as separate subtypes, so both are tested. A
    // missing member (null) fails both tests, as does a real such as 2.0; 2147483647 passes and
    // 2147483648 does not.
    return (yyjson_is_uint(v) && yyjson_get_uint(v) <= INT32_MAX) || (yyjson_is_sint(v) && yyjson_get_sint(v) >= 0 &&
                                                                      yyjson_get_sint(v) <= INT32_MAX);
}

// Returns null when the edit is acceptable, else a message the caller need not free. It runs
// before the object becomes text for the backend, so edit_queue receives only the five forms of
// k_queue_edits.
const char *check_queue_edit(yyjson_val *obj) {
    if (!yyjson_is_obj(obj)) return k_queue_refusal;
    yyjson_val *op = yyjson_obj_get(obj, "op");
    const queue_edit *e = nullptr;
    for (const queue_edit &q : k_queue_edits)
        if (yyjson_is_str(op) && yyjson_equals_str(op, q.op)) e = &q;
    if (!e) return k_queue_refusal;
    // Counts the members the edit accounts for, starting with `op` itself.
    // {"op":"add","url":"a.mp4","at":2} reaches 3 and matches the object's size, whereas
    // {"op":"clear","index":1} stays at 1 against a size of 2 and is refused.
    size_t known = 1;
    for (const char *m : e->members) {
        if (!m) continue;
        if (!queue_index(yyjson_obj_get(obj, m))) return k_queue_refusal;
        known++;
    }
    if (e->takes_url) {
        yyjson_val *url = yyjson_obj_get(obj, "url");
        if (!yyjson_is_str(url) || yyjson_get_len(url) == 0) return k_queue_refusal;
        if (has_nul(url)) return "Argument 'url' must not contain a NUL character";
        known++;
        yyjson_val *at = yyjson_obj_get(obj, "at");
        // Only a missing `at` is optional. An explicit JSON null is still a value, so it comes
        // here as a non-null pointer, fails queue_index and is refused.
        if (at && !queue_index(at)) return k_queue_refusal;
        known += at ? 1 : 0;
    }
    // Nothing beyond what the edit takes (a repeated member counts twice).
    return yyjson_obj_size(obj) == known ? nullptr : k_queue_refusal;
}

// The names serve the listing. The numbers reach no backend call, because the operation is sent as
// part of the edit's text and check_queue_edit compares the names themselves.
constexpr mrc_choice k_queue_ops[] = {{"add", 0}, {"remove", 1}, {"move", 2}, {"clear", 3}, {"play", 4}};
// No front end reads this entry, so `required` has no effect on reading here; check_queue_edit is
// what insists on a valid `op`.
constexpr mrc_arg k_edit_op = {"op", nullptr, 0, 0, mrc_arg_kind::choice, true, "string",
                               "One of 'add', 'remove', 'move', 'clear' or 'play'", nullptr, 0, 0, 0, 0, k_queue_ops, 5};
// The one argument of player_edit_queue that is really read. It comes last, at index 6, and the
// entry's call takes c.v[6], so adding a property before it means changing that index too.
constexpr mrc_arg k_edit = {"edit", nullptr, 0, MRC_FRONT_BOTH, mrc_arg_kind::whole, false, nullptr, nullptr, "{}", 0, 0,
                            0, 0, nullptr, 0};

// A schema-only integer property of the edit object.
constexpr mrc_arg edit_index(const char *name, const char *desc) {
    mrc_arg a = int_arg(name, desc, false);
    a.fronts = 0;
    return a;
}

// ---- backend calls ----

template <auto Slot> bool has_slot(const mrc_backend *b) { return b && b->*Slot != nullptr; }

// Values are held as 64 bits while the backend's functions take int32_t. The conversion does no
// range check of its own: bringing a value into range is the reader's part.
int32_t i32(const mrc_arg_value &v) { return static_cast<int32_t>(v.i); }

// For slots that take nothing but the context and the result pointers. The slot is called without
// a null test, so op.has must have been true for this backend beforehand.
template <auto Slot> void call_plain(mrc_op_call &c) { c.rc = (c.b->*Slot)(c.b->ctx, &c.json, &c.json_len); }

template <auto Slot> void call_png(mrc_op_call &c) {
    // Set whatever the outcome, because mrc_op_run uses it to decide whether a failure's message
    // is to be looked for in the PNG bytes or in the JSON text.
    c.image = true;
    c.rc = (c.b->*Slot)(c.b->ctx, &c.png, &c.png_len);
}

// What an operation changes: the documents it reports in mrc_op_changed (0: it only reads).
constexpr uint8_t k_reads_only = 0;
constexpr uint8_t k_changes_state = MRC_CHANGED_STATE;
// The position moves the active chapter too.
constexpr uint8_t k_changes_position = MRC_CHANGED_STATE | MRC_CHANGED_CHAPTERS;
constexpr uint8_t k_changes_tracks = MRC_CHANGED_STATE | MRC_CHANGED_TRACKS;
constexpr uint8_t k_changes_queue = MRC_CHANGED_STATE | MRC_CHANGED_QUEUE;
// Another item, or an effect the library cannot know (menus, templates, custom actions).
constexpr uint8_t k_changes_all = MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE;

// An operation without arguments.
#define MRC_PLAIN(slot) 0, &has_slot<&mrc_backend::slot>, &call_plain<&mrc_backend::slot>
// Fills three members at once: the REST refusal, the MCP refusal and the empty argument list. The
// argument count comes next, which MRC_PLAIN supplies as 0 and the other entries write out.
#define MRC_NO_REFUSAL nullptr, nullptr, {}

} // namespace

// Each call finds its arguments in c.v by their position in the entry's list, so inserting or
// moving an argument means renumbering the c.v indices in its lambda. The number after each list
// is its count, also kept by hand. A route's last value is the fixed first argument, or -1 for
// none. The entries have to keep the order of MRC_OPERATIONS, which covers_slots compares at
// compile time.
constexpr mrc_op k_ops[] = {
    {"player_get_state", "Playback state",
     "Get current playback state (media URL, playing, position, duration, rate, volume, tracks).",
     {{"GET", "/api/v1/state", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, MRC_NO_REFUSAL,
     MRC_PLAIN(get_state_json)},
    {"player_open", "Open media", "Open a media file or URL in the player.", {{"POST", "/api/v1/open", -1}}, 1, k_changes_all,
     false, true, true, mrc_result::json, "Missing string field 'url'", "Missing required argument 'url'",
     {also(text_arg("url", "Media URL or local path to open", true), "path"),
      json_arg("options", "object", "Optional open options (headers, start_sec, etc.)", "{}")},
     2, &has_slot<&mrc_backend::open_media>,
     [](mrc_op_call &c) { c.rc = c.b->open_media(c.b->ctx, c.v[0].text, c.v[1].text, &c.json, &c.json_len); }},
    {"player_play_pause", "Play or pause", "Control play/pause state of the player.",
     {{"POST", "/api/v1/play", MRC_PLAY_RESUME}, {"POST", "/api/v1/pause", MRC_PLAY_PAUSE},
      {"POST", "/api/v1/toggle", MRC_PLAY_TOGGLE}},
     3, k_changes_state, false, false, false, mrc_result::json, nullptr, "Invalid action: expected play|pause|toggle", {k_action},
     1, &has_slot<&mrc_backend::set_playing>,
     [](mrc_op_call &c) { c.rc = c.b->set_playing(c.b->ctx, i32(c.v[0]), &c.json, &c.json_len); }},
    {"player_seek", "Seek", "Seek playback to a position in seconds.", {{"POST", "/api/v1/seek", -1}}, 1, k_changes_position, true,
     false, false, mrc_result::json, "Missing numeric field 'seconds'", "Missing numeric argument 'seconds'",
     {number_arg("seconds", "Target position in seconds"), flag_arg("accurate", "Use frame-accurate seek when true", 0)},
     2, &has_slot<&mrc_backend::seek>,
     [](mrc_op_call &c) { c.rc = c.b->seek(c.b->ctx, c.v[0].num, i32(c.v[1]), &c.json, &c.json_len); }},
    {"player_set_rate", "Playback speed", "Set playback speed multiplier (e.g. 1.0, 1.5, 2.0).",
     {{"POST", "/api/v1/rate", -1}}, 1, k_changes_state, true, false, false, mrc_result::json, "Missing numeric field 'rate'",
     "Missing numeric argument 'rate'", {limited(number_arg("rate", "Playback rate multiplier"),
              {nullptr, 0, false, 0, 0, "The simulated player accepts 0.25 to 4."})}, 1,
     &has_slot<&mrc_backend::set_rate>,
     [](mrc_op_call &c) { c.rc = c.b->set_rate(c.b->ctx, c.v[0].num, &c.json, &c.json_len); }},
    {"player_set_volume", "Volume", "Set audio volume (0-100) and/or mute flag.", {{"POST", "/api/v1/volume", -1}}, 1,
     k_changes_state, true, false, false, mrc_result::json, nullptr, nullptr, {k_volume, flag_arg("muted", "Mute state", -1)}, 2,
     &has_slot<&mrc_backend::set_volume>,
     [](mrc_op_call &c) { c.rc = c.b->set_volume(c.b->ctx, i32(c.v[0]), i32(c.v[1]), &c.json, &c.json_len); }},
    {"player_get_tracks", "Tracks", "List available video, audio, and subtitle tracks.",
     {{"GET", "/api/v1/tracks", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, MRC_NO_REFUSAL,
     MRC_PLAIN(get_tracks_json)},
    {"player_select_track", "Select track",
     "Select an active audio, subtitle, or video track by index (-1 disables subtitle).",
     {{"POST", "/api/v1/track", -1}}, 1, k_changes_tracks, true, false, false, mrc_result::json,
     "Missing 'kind' (string) and 'index' (int)", "Required arguments: string 'kind', integer 'index'",
     {limited(text_arg("kind", "Track kind: 'audio', 'subtitle', or 'video'", true), {k_track_kinds, 3, false, 0, 0, nullptr}),
      limited(int_arg("index", "Track index (-1 to disable)", true), ranged(-1, k_int32_max))},
     2, &has_slot<&mrc_backend::select_track>,
     [](mrc_op_call &c) { c.rc = c.b->select_track(c.b->ctx, c.v[0].text, i32(c.v[1]), &c.json, &c.json_len); }},
    {"player_get_chapters", "Chapters", "List chapters of the current media.", {{"GET", "/api/v1/chapters", -1}}, 1,
     k_reads_only, true, false, false, mrc_result::json, MRC_NO_REFUSAL, MRC_PLAIN(get_chapters_json)},
    {"player_jump_chapter", "Jump to chapter", "Jump playback to a chapter index.", {{"POST", "/api/v1/chapter", -1}},
     1, k_changes_position, true, false, false, mrc_result::json, "Missing integer field 'index'", "Missing integer argument 'index'",
     {limited(int_arg("index", "Zero-based chapter index", true), ranged(0, k_int32_max))}, 1, &has_slot<&mrc_backend::jump_chapter>,
     [](mrc_op_call &c) { c.rc = c.b->jump_chapter(c.b->ctx, i32(c.v[0]), &c.json, &c.json_len); }},
    {"player_search_subtitles", "Search subtitles", "Search online/local subtitles via subtitle finder.",
     {{"POST", "/api/v1/subtitles/search", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, "Invalid JSON body",
     nullptr,
     {shown("query", "Title or filename query"), shown("lang", "Language code (e.g. en, zh)"),
      shown("hash", "Media hash (Shooter / OpenSubtitles)"), shown("imdb_id", "IMDb identifier (e.g. tt0133093)"),
      k_search},
     5, &has_slot<&mrc_backend::sub_search>,
     [](mrc_op_call &c) { c.rc = c.b->sub_search(c.b->ctx, c.v[4].text, &c.json, &c.json_len); }},
    {"player_load_subtitle", "Load subtitle", "Load an external subtitle file or URL.",
     {{"POST", "/api/v1/subtitles/load", -1}}, 1, k_changes_tracks, false, false, false, mrc_result::json,
     "Missing string field 'path' or 'url'", "Missing string argument 'path'",
     {also(text_arg("path", "Subtitle file path or URL", true), "url")}, 1, &has_slot<&mrc_backend::sub_load>,
     [](mrc_op_call &c) { c.rc = c.b->sub_load(c.b->ctx, c.v[0].text, &c.json, &c.json_len); }},
    {"player_set_subtitle_delay", "Subtitle delay", "Adjust subtitle synchronization delay in milliseconds.",
     {{"POST", "/api/v1/subtitles/delay", -1}}, 1, k_changes_state, true, false, false, mrc_result::json,
     "Missing integer field 'delay_ms'", "Missing integer argument 'delay_ms'",
     {limited(also(int_arg("delay_ms", "Subtitle delay offset in milliseconds", true), "ms", MRC_FRONT_REST),
              ranged(k_int32_min, k_int32_max))}, 1,
     &has_slot<&mrc_backend::sub_set_delay>,
     [](mrc_op_call &c) { c.rc = c.b->sub_set_delay(c.b->ctx, i32(c.v[0]), &c.json, &c.json_len); }},
    {"player_get_home", "Home screen", "Get player home screen rows and continue-watching items.",
     {{"GET", "/api/v1/home", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, MRC_NO_REFUSAL,
     MRC_PLAIN(get_home_json)},
    {"player_get_sources", "Media sources", "List configured media sources (SMB, WebDAV, DLNA, Jellyfin, local, etc.).",
     {{"GET", "/api/v1/sources", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, MRC_NO_REFUSAL,
     MRC_PLAIN(get_sources_json)},
    {"player_browse", "Browse source", "Browse items in a configured media source path.",
     {{"GET", "/api/v1/browse", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, "Missing query param 'source'",
     "Missing string argument 'source'",
     {text_arg("source", "Source identifier or name", true, nullptr, 256),
      text_arg("path", "Directory path inside the source", false, "/", 512)},
     2, &has_slot<&mrc_backend::browse>,
     [](mrc_op_call &c) { c.rc = c.b->browse(c.b->ctx, c.v[0].text, c.v[1].text, &c.json, &c.json_len); }},
    {"player_template_render", "Render template", "Render a server-driven UI template (SettingsGroup) page.",
     {{"GET", "/api/v1/templates", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, "Missing query param 'name'",
     "Missing string argument 'name'",
     {text_arg("name", "Template name (e.g. 'settings', 'home')", true, nullptr, 256),
      limited(int_arg("page", "Page index (default 0)", false, 0, 0, 32), ranged(0, k_int32_max))},
     2, &has_slot<&mrc_backend::tpl_render>,
     [](mrc_op_call &c) { c.rc = c.b->tpl_render(c.b->ctx, c.v[0].text, i32(c.v[1]), &c.json, &c.json_len); }},
    {"player_template_click", "Template click", "Invoke a click or value change on a rendered template node.",
     {{"POST", "/api/v1/templates/click", -1}}, 1, k_changes_all, false, false, false, mrc_result::json,
     "Missing string field 'path'", "Missing string argument 'path'",
     {text_arg("path", "Template node path", true), json_arg("value", "string", "Optional JSON or string value", "null")},
     2, &has_slot<&mrc_backend::tpl_click>,
     [](mrc_op_call &c) { c.rc = c.b->tpl_click(c.b->ctx, c.v[0].text, c.v[1].text, &c.json, &c.json_len); }},
    {"player_menu_invoke", "Menu action", "Invoke a dynamic menu native handler or path.",
     {{"POST", "/api/v1/menu/invoke", -1}}, 1, k_changes_all, false, false, false, mrc_result::json,
     "Missing string field 'handler'", "Missing string argument 'handler'",
     {also(text_arg("handler", "Handler name or menu path", true), "path"),
      json_arg("args", "object", "Optional JSON arguments", "{}")},
     2, &has_slot<&mrc_backend::menu_invoke>,
     [](mrc_op_call &c) { c.rc = c.b->menu_invoke(c.b->ctx, c.v[0].text, c.v[1].text, &c.json, &c.json_len); }},
    {"player_capture_frame", "Capture frame",
     "Capture the currently presented decoded video frame (with subtitles) as a PNG image.",
     {{"GET", "/api/v1/debug/frame.png", -1}}, 1, k_reads_only, true, false, false, mrc_result::png, MRC_NO_REFUSAL, 0,
     &has_slot<&mrc_backend::capture_frame_png>, &call_png<&mrc_backend::capture_frame_png>},
    {"player_capture_ui", "Capture window", "Capture the player application window UI as a PNG image.",
     {{"GET", "/api/v1/debug/ui.png", -1}}, 1, k_reads_only, true, false, false, mrc_result::png, MRC_NO_REFUSAL, 0,
     &has_slot<&mrc_backend::capture_ui_png>, &call_png<&mrc_backend::capture_ui_png>},
    {"player_get_logs", "Logs", "Fetch recent diagnostic logs from the player.", {{"GET", "/api/v1/logs", -1}}, 1,
     k_reads_only, true, false, false, mrc_result::json, nullptr, nullptr, {k_limit}, 1, &has_slot<&mrc_backend::get_logs_json>,
     [](mrc_op_call &c) { c.rc = c.b->get_logs_json(c.b->ctx, i32(c.v[0]), &c.json, &c.json_len); }},
    {"player_custom_action", "Custom action", "Invoke a platform-specific custom action on the player backend.",
     {{"POST", "/api/v1/action", -1}}, 1, k_changes_all, false, false, false, mrc_result::json, "Missing string field 'name'",
     "Missing string argument 'name'",
     {text_arg("name", "Custom action name", true), json_arg("args", "object", "Optional JSON arguments", "{}")}, 2,
     &has_slot<&mrc_backend::custom_action>,
     [](mrc_op_call &c) { c.rc = c.b->custom_action(c.b->ctx, c.v[0].text, c.v[1].text, &c.json, &c.json_len); }},
    {"player_stop", "Stop", "Stop playback: pause at position 0, keeping the current item.",
     {{"POST", "/api/v1/stop", -1}}, 1, k_changes_position, true, false, false, mrc_result::json, MRC_NO_REFUSAL, MRC_PLAIN(stop)},
    {"player_next", "Next item", "Skip to the next item of the play queue and play it from the start.",
     {{"POST", "/api/v1/next", -1}}, 1, k_changes_all, false, false, false, mrc_result::json, MRC_NO_REFUSAL, 0,
     &has_slot<&mrc_backend::step>, [](mrc_op_call &c) { c.rc = c.b->step(c.b->ctx, 1, &c.json, &c.json_len); }},
    {"player_previous", "Previous item", "Go back to the previous item of the play queue and play it from the start.",
     {{"POST", "/api/v1/previous", -1}}, 1, k_changes_all, false, false, false, mrc_result::json, MRC_NO_REFUSAL, 0,
     &has_slot<&mrc_backend::step>, [](mrc_op_call &c) { c.rc = c.b->step(c.b->ctx, -1, &c.json, &c.json_len); }},
    {"player_get_queue", "Play queue", "List the play queue: its items and the index of the current one.",
     {{"GET", "/api/v1/queue", -1}}, 1, k_reads_only, true, false, false, mrc_result::json, MRC_NO_REFUSAL,
     MRC_PLAIN(get_queue_json)},
    {"player_edit_queue", "Edit play queue",
     "Edit the play queue: add an item (at an index or at the end), remove, move, clear, or play an item.",
     {{"POST", "/api/v1/queue", -1}}, 1, k_changes_queue, false, true, false, mrc_result::json, k_queue_refusal, k_queue_refusal,
     {k_edit_op, shown("url", "Media URL or local path to add"), edit_index("at", "Where to add (default: the end)"),
      edit_index("index", "Item to remove or play"), edit_index("from", "Item to move"),
      edit_index("to", "Where the moved item goes"), k_edit},
     7, &has_slot<&mrc_backend::edit_queue>,
     [](mrc_op_call &c) { c.rc = c.b->edit_queue(c.b->ctx, c.v[6].text, &c.json, &c.json_len); }, &check_queue_edit},
};

#undef MRC_PLAIN
#undef MRC_NO_REFUSAL

const size_t k_op_count = sizeof k_ops / sizeof k_ops[0];

namespace {

// The registry holds the operations of the list one to one, in its order, each on its slot.
#define MRC_SLOT_HAS(id, slot) &has_slot<&mrc_backend::slot>,
// MRC_OPERATIONS applies the macro to each listed operation, giving one has_slot instance per
// entry. Two instances for the same slot are the same function, so comparing addresses tells
// whether an entry sits on the slot that the list names.
constexpr bool (*k_slot_has[])(const mrc_backend *) = {MRC_OPERATIONS(MRC_SLOT_HAS)};
#undef MRC_SLOT_HAS

// Evaluated by the compiler, so an operation that is missing, extra or set on another slot than
// the list gives stops the build. The same goes for an argument or route count above k_max_args or
// k_max_routes.
constexpr bool covers_slots() {
    if (sizeof k_slot_has / sizeof k_slot_has[0] != sizeof k_ops / sizeof k_ops[0]) return false;
    for (size_t i = 0; i < sizeof k_ops / sizeof k_ops[0]; i++) {
        if (k_ops[i].has != k_slot_has[i] || k_ops[i].arg_count > k_max_args || k_ops[i].rest_count > k_max_routes)
            return false;
    }
    return true;
}
static_assert(covers_slots(), "one registry entry per listed operation, in list order");

// `fronts` is a bit mask. 0 marks a property that is only listed, which no front end reads.
bool reads(const mrc_arg &a, mrc_front f) { return (a.fronts & f) != 0; }

// Reads text the way atoi does (leading blanks, optional sign, the digits up to the first other
// byte, 0 without digits), saturating at INT_MIN and INT_MAX instead of overflowing.
int atoi_sat(const char *t) {
    while (*t == ' ' || (*t >= '\t' && *t <= '\r')) t++;
    bool neg = false;
    if (*t == '+' || *t == '-') neg = *t++ == '-';
    // One more than INT32_MAX, that is 2147483648, so that the magnitude of INT32_MIN is still
    // told apart from INT32_MAX while the digits are gathered.
    constexpr long long cap = static_cast<long long>(INT32_MAX) + 1;
    long long v = 0;
    for (; *t >= '0' && *t <= '9'; t++) {
        // Cannot overflow: v is held at 2147483648 or less after each digit, so the largest value
        // formed here is 21474836489, well within a long long.
        v = v * 10 + (*t - '0');
        if (v > cap) v = cap;
    }
    // "-2147483648" and anything lower end at the cap and give INT32_MIN, "-5x" gives -5, and
    // "99999999999" is held at the cap and gives INT32_MAX.
    if (neg) return v >= cap ? INT32_MIN : static_cast<int>(-v);
    return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

// Keeps the pointer without copying the text, so `msg` has to outlive the call object; the
// registry's constants and refusal_text do. The fallback covers operations whose entry has no
// refusal text.
mrc_read refuse(mrc_op_call &c, const char *msg) {
    c.refusal = msg ? msg : "Invalid arguments";
    return mrc_read::refused;
}

// The one refusal that both front ends share: a text that would reach the backend cut short.
mrc_read refuse_nul(mrc_op_call &c, const char *name) {
    // The message is built inside the call object, so `refusal` points into `c` itself and is
    // valid only as long as `c` is.
    snprintf(c.refusal_text, sizeof c.refusal_text, "Argument '%s' must not contain a NUL character", name);
    c.refusal = c.refusal_text;
    return mrc_read::refused;
}

const char *refusal_of(const mrc_op &op, mrc_front f) { return f == MRC_FRONT_REST ? op.rest_refusal : op.mcp_refusal; }

// Whether the member has the type the kind reads (alternatives are tried when it has not).
bool of_kind(yyjson_val *v, mrc_arg_kind k) {
    // yyjson_is_int accepts signed and unsigned integers but no reals, so 3.0 is not an integer
    // argument, while a number argument takes integers too. For the remaining kinds any member
    // that is present will do.
    switch (k) {
    case mrc_arg_kind::text: return yyjson_is_str(v);
    case mrc_arg_kind::integer: return yyjson_is_int(v);
    case mrc_arg_kind::number: return yyjson_is_num(v);
    default: return v != nullptr;
    }
}

// The member for the argument: its name, else its alternative where this front end takes one.
yyjson_val *member(const mrc_arg &a, const mrc_arg_source &src) {
    yyjson_val *v = yyjson_obj_get(src.obj, a.name);
    // The main name wins when both are usable. With {"url":5,"path":"a.mp4"} the `url` has the
    // wrong type, so player_open takes `path`.
    if (of_kind(v, a.kind) || !a.alt || !(a.alt_fronts & src.front)) return v;
    yyjson_val *alt = yyjson_obj_get(src.obj, a.alt);
    // When neither fits, the main member is returned as it is, possibly null, and the kind's own
    // case in read_json then decides between a default and a refusal.
    return of_kind(alt, a.kind) ? alt : v;
}

// Leaves the value in c.v[i]. A text may point into the parsed document, the raw body, the entry's
// default or c.owned[i], so the source has to stay alive until the operation has been called.
mrc_read read_json(const mrc_op &op, const mrc_arg &a, const mrc_arg_source &src, mrc_op_call &c, int i) {
    mrc_arg_value &out = c.v[i];
    if (a.kind == mrc_arg_kind::whole) {
        // A checked argument is refused before any text is made of it. Both front ends then build
        // the text from the checked object, even where REST has a raw body, so what was checked is
        // what the backend gets.
        if (op.check) {
            if (const char *why = op.check(src.obj)) return refuse(c, why);
            return mrc_json_arg_text(src.obj, a.dflt_text, c.owned[i], &out.text) ? mrc_read::ok : mrc_read::nomem;
        }
        // Without a check, REST hands the body over byte for byte, and the default text stands in
        // when there is none.
        if (src.front == MRC_FRONT_REST) {
            out.text = src.raw ? src.raw : a.dflt_text;
            return mrc_read::ok;
        }
        return mrc_json_arg_text(src.obj, a.dflt_text, c.owned[i], &out.text) ? mrc_read::ok : mrc_read::nomem;
    }
    yyjson_val *v = member(a, src);
    switch (a.kind) {
    case mrc_arg_kind::text:
        // The backend gets a plain C string, which would end at the first NUL. A member that is
        // not a string is treated as missing: it takes the default text, and where that is null a
        // required argument is refused below the switch.
        if (yyjson_is_str(v) && has_nul(v)) return refuse_nul(c, a.name);
        out.text = yyjson_is_str(v) ? yyjson_get_str(v) : a.dflt_text;
        break;
    case mrc_arg_kind::integer:
        if (yyjson_is_int(v)) out.i = mrc_json_low32(v);
        else if (a.required) return refuse(c, refusal_of(op, src.front));
        else out.i = a.dflt;
        return mrc_read::ok;
    case mrc_arg_kind::number:
        // Refused whether or not the argument is marked required, as this kind has no default to
        // fall back on.
        if (!yyjson_is_num(v)) return refuse(c, refusal_of(op, src.front));
        out.num = yyjson_get_num(v);
        return mrc_read::ok;
    case mrc_arg_kind::level:
        // Any JSON number is taken, fractions included, and brought to an int by
        // mrc_saturating_int. Other types count as not given, which for the volume means -1.
        out.i = yyjson_is_num(v) ? mrc_saturating_int(yyjson_get_num(v)) : a.dflt;
        return mrc_read::ok;
    case mrc_arg_kind::flag:
        // Only true and false count. A 1 or "true" is treated as not given and yields the default.
        out.i = yyjson_is_bool(v) ? (yyjson_get_bool(v) ? 1 : 0) : a.dflt;
        return mrc_read::ok;
    case mrc_arg_kind::json:
        return mrc_json_arg_text(v, a.dflt_text, c.owned[i], &out.text) ? mrc_read::ok : mrc_read::nomem;
    case mrc_arg_kind::choice:
        out.i = a.dflt;
        // A missing or non-string value takes the default without complaint; only a string that
        // matches none of the choices is refused.
        if (!yyjson_is_str(v)) return mrc_read::ok;
        for (uint8_t k = 0; k < a.choice_count; k++)
            if (yyjson_equals_str(v, a.choices[k].name)) {
                out.i = a.choices[k].value;
                return mrc_read::ok;
            }
        return refuse(c, refusal_of(op, src.front));
    case mrc_arg_kind::count:
        // Clamped before narrowing, so a huge value asks for the most rather than wrapping around.
        out.i = a.dflt;
        // Compared while still unsigned: a value such as 18446744073709551615 would turn negative
        // if cast first and come out as the minimum rather than 2000. Reals and other types keep
        // the default.
        if (yyjson_is_uint(v))
            out.i = yyjson_get_uint(v) > static_cast<uint64_t>(a.max) ? a.max : static_cast<int64_t>(yyjson_get_uint(v));
        else if (yyjson_is_sint(v))
            out.i = yyjson_get_sint(v);
        // For `limit` this makes 0 and -3 into 1, and leaves 2000 as the ceiling.
        out.i = out.i < a.min ? a.min : out.i > a.max ? a.max : out.i;
        return mrc_read::ok;
    // Not reached, since the whole-object kind has returned before the switch.
    case mrc_arg_kind::whole:
        break;
    }
    // Only text arguments get this far. A null text means nothing usable was given and there is no
    // default; an empty JSON string is not null and so passes, unlike an empty query parameter.
    if (!out.text && a.required) return refuse(c, refusal_of(op, src.front));
    return mrc_read::ok;
}

// A query parameter. One that is missing, fails to percent-decode or does not fit counts as
// absent; one that holds an escaped NUL is refused where the argument is text.
mrc_read read_query(const mrc_op &op, const mrc_arg &a, const mrc_arg_source &src, mrc_op_call &c, int i) {
    // The decoded value is kept in the call object, so a text argument stays valid after the query
    // string itself is gone.
    char *q = c.query_text[i];
    // A capacity of 0, or one beyond the buffer, means the whole buffer. A `source` too long for
    // its 256 bytes counts as absent and, being required, is refused.
    size_t cap = a.cap && a.cap <= sizeof c.query_text[i] ? a.cap : sizeof c.query_text[i];
    int found = mrc_query_find(src.query, a.name, q, cap);
    // A negative result reports the escaped NUL. For the integer kinds it is not refused here but
    // falls through to the default below, as the result is not 1.
    if (found < 0 && a.kind == mrc_arg_kind::text) return refuse_nul(c, a.name);
    mrc_arg_value &out = c.v[i];
    switch (a.kind) {
    case mrc_arg_kind::text:
        // Overwrites whatever an unsuccessful lookup may have left in the buffer, with the default
        // or with an empty text.
        if (found != 1) mrc_copy_text(q, cap, a.dflt_text ? a.dflt_text : "");
        // A required text must not be empty: an empty parameter says nothing.
        if (a.required && !q[0]) return refuse(c, refusal_of(op, src.front));
        out.text = q;
        return mrc_read::ok;
    case mrc_arg_kind::integer:
        // Digits are read leniently: `page=2x` gives 2 and `page=abc` gives 0. The minimum then
        // turns `page=-3` into 0.
        out.i = found == 1 ? atoi_sat(q) : a.dflt;
        if (out.i < a.min) out.i = a.min;
        return mrc_read::ok;
    case mrc_arg_kind::count:
        out.i = found == 1 ? atoi_sat(q) : a.dflt;
        // Below the minimum the default applies, not the minimum: `limit=0` gives 100 and
        // `limit=abc` as well, while `limit=5000` gives 2000.
        out.i = out.i < a.min ? a.dflt : out.i > a.max ? a.max : out.i;
        return mrc_read::ok;
    // The other kinds have no query form and are refused even when optional, so an operation with
    // a GET route can read only text, integer and count arguments.
    default:
        return refuse(c, refusal_of(op, src.front));
    }
}

} // namespace

// v() zeroes the argument values, so an argument that is skipped on reading shows as 0 or a null
// text. The result pointers start null and the repair buffer is set up because the destructor
// handles them even if the operation never ran.
mrc_op_call::mrc_op_call(const mrc_backend *backend)
    : b(backend), v(), refusal(nullptr), rc(0), json(nullptr), json_len(0), png(nullptr), png_len(0), image(false),
      text(nullptr), text_len(0), bad_json(false) {
    mrc_buf_init(&repaired);
}

mrc_op_call::~mrc_op_call() {
    // The results go back through the backend they came from, not through free. `text` may point
    // into them or into the repair buffer, so it must not be used once the call object is gone,
    // and the backend has to outlive it.
    mrc_backend_free(b, json);
    mrc_backend_free(b, png);
    mrc_buf_free(&repaired);
}

// Runs an operation whose arguments have been read and whose slot is known to exist. False means
// only that the limit on simultaneous calls was reached and nothing was called; true says nothing
// of success, which is in c.rc. On return c.text holds the repaired JSON or message, or null.
bool mrc_op_run(mrc_server *s, const mrc_settings *cfg, const mrc_op &op, mrc_op_call &c, bool capped,
                bool known_json) {
    if (capped) {
        // Counted before the check, so two requests racing for the last place cannot both pass.
        int inside = __atomic_fetch_add(&s->backend_calls, 1, __ATOMIC_ACQ_REL);
        // The fetch returns the count before this call. With a limit of 4, the earlier values 0 to
        // 3 pass, and a fifth caller sees 4, takes its own count back and leaves.
        if (inside >= static_cast<int>(cfg->max_backend_calls)) {
            __atomic_fetch_sub(&s->backend_calls, 1, __ATOMIC_ACQ_REL);
            return false;
        }
    }
    // Runs on the calling thread, and the place counted above stays taken for as long as the
    // backend needs.
    op.call(c);
    // Tied to the same condition as the addition: an uncounted call that subtracted here would let
    // in more calls than the limit.
    if (capped) __atomic_fetch_sub(&s->backend_calls, 1, __ATOMIC_ACQ_REL);
    // A capture's bytes are its image on success; on failure they are its message, unless they
    // are (the start of) an image all the same, which says nothing: 0x89, the first byte of
    // every PNG, never starts a text.
    const char *raw = c.image ? (c.rc != MRC_OK ? reinterpret_cast<const char *>(c.png) : nullptr) : c.json;
    size_t raw_len = c.image ? c.png_len : c.json_len;
    if (c.image && raw && static_cast<uint8_t>(raw[0]) == 0x89) raw = nullptr;
    // A length of 0 beside a non-null pointer is taken to mean that the backend left the length
    // out, so the text must then be NUL-terminated.
    if (raw && raw_len == 0) raw_len = strlen(raw);
    // Players report what they are given (file names are bytes): ill-formed UTF-8 is repaired
    // here once for every front end rather than refused.
    if (raw && raw_len > 0) c.text = mrc_utf8_repaired(raw, raw_len, &c.repaired, &c.text_len);
    // Only a successful answer has to be JSON; a failure may carry a plain message. A successful
    // capture has no text and is not checked, and `known_json` spares the parse where the caller
    // vouches for the text.
    c.bad_json = c.rc == MRC_OK && c.text && !known_json && !mrc_json_backend_text_ok(c.text, c.text_len);
    return true;
}

// Fills c.v in the entry's order and stops at the first argument that is refused or runs out of
// memory. c.v[i] belongs to op.args[i] even when arguments in between are skipped, which the calls
// in k_ops rely on.
mrc_read mrc_op_read(const mrc_op &op, const mrc_arg_source &src, mrc_op_call &c) {
    for (int i = 0; i < op.arg_count; i++) {
        const mrc_arg &a = op.args[i];
        // Has to come before the test of the front end: k_action is not read by REST, so the pause
        // route's fixed value would otherwise be passed over and c.v[0] left at 0.
        if (i == 0 && src.fixed >= 0) {
            c.v[0].i = src.fixed;
            continue;
        }
        if (!reads(a, src.front)) continue;
        // The pointer alone chooses the reader, not the HTTP method: any non-null query, even an
        // empty one, means that the JSON object is not looked at.
        mrc_read r = src.query ? read_query(op, a, src, c, i) : read_json(op, a, src, c, i);
        if (r != mrc_read::ok) return r;
    }
    return mrc_read::ok;
}

// The name need not be NUL-terminated. Comparing the lengths first keeps memcmp within both
// strings and stops a mere prefix of a tool name from matching.
const mrc_op *mrc_op_by_tool(const char *name, size_t len) {
    for (const mrc_op &op : k_ops)
        if (strlen(op.tool) == len && memcmp(op.tool, name, len) == 0) return &op;
    return nullptr;
}

// The path must match exactly, without a query string. Path and method are both compared because
// /api/v1/queue serves two operations, GET to list and POST to edit. Null does not tell an unknown
// path from a known one with another method, and `route` is then left untouched.
const mrc_op *mrc_op_by_route(const char *method, const char *path, const mrc_rest_route **route) {
    for (const mrc_op &op : k_ops)
        for (uint8_t r = 0; r < op.rest_count; r++)
            if (strcmp(op.rest[r].path, path) == 0 && strcmp(op.rest[r].method, method) == 0) {
                if (route) *route = &op.rest[r];
                return &op;
            }
    return nullptr;
}

// Visits the operations in table order, first once per route and then once with a null route for
// the operation itself. player_play_pause, with three routes, thus gives four calls. With a null
// backend everything is reported as not implemented.
void mrc_ops_each(const mrc_backend *b,
                  void (*fn)(void *ctx, const mrc_op &op, const mrc_rest_route *route, bool implemented), void *ctx) {
    for (const mrc_op &op : k_ops) {
        bool has = b && op.has(b);
        for (uint8_t r = 0; r < op.rest_count; r++) fn(ctx, op, &op.rest[r], has);
        fn(ctx, op, nullptr, has);
    }
}

void mrc_op_changed(mrc_server *s, const mrc_op &op) {
    // Operations that only read have 0 here and raise no event.
    if (op.changes) mrc_events_changed(s, op.changes);
}

} // namespace mrc::internal
