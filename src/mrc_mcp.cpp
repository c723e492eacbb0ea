// MCP endpoint: one JSON-RPC 2.0 message per POST /mcp, the constant catalogue of player tools
// and their invocation through the backend table. Nothing is kept between requests: no session,
// no streaming; every request parses its own document and builds its own answer.
#include "mrc_mcp.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <yyjson.h>

namespace mrc::internal {

namespace {

constexpr const char *k_protocol_version = "2024-11-05";
constexpr const char *k_ok_text = "{\"ok\":true}";

constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;
constexpr int k_read_only = -32003;

using doc_ptr = mrc_doc_ptr;
using mut_doc_ptr = mrc_mut_doc_ptr;

using text_ptr = mrc_text_ptr;

void send_nomem(mrc_buf *out_resp) { mrc_http_build_json_err(out_resp, 500, "nomem", "Out of memory", nullptr); }

// "<prefix><name>" in at most 255 bytes. A cut falls on a UTF-8 character boundary, so the
// message stays valid UTF-8 and the error can always be serialised; `name` is valid UTF-8
// because it comes from a strictly parsed document.
void format_name_msg(char (&out)[256], const char *prefix, const char *name) {
    int n = snprintf(out, sizeof out, "%s%s", prefix, name);
    if (n < 0) {
        mrc_copy_text(out, sizeof out, prefix);
        return;
    }
    size_t plen = strlen(prefix);
    size_t cut = sizeof out - 1;
    if (static_cast<size_t>(n) <= cut || plen >= cut) return;
    // out[cut] would be the first dropped byte; step back while it continues a character.
    const unsigned char *rest = reinterpret_cast<const unsigned char *>(name);
    while (cut > plen && (rest[cut - plen] & 0xC0) == 0x80) cut--;
    out[cut] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------------------------
// JSON-RPC response builders

static void add_jsonrpc_id(yyjson_mut_doc *doc, yyjson_mut_val *root, yyjson_val *id_val) {
    yyjson_mut_val *v;
    if (!id_val || yyjson_is_null(id_val))
        v = yyjson_mut_null(doc);
    else if (yyjson_is_str(id_val))
        v = yyjson_mut_strcpy(doc, yyjson_get_str(id_val)); // ends at the first NUL
    else if (yyjson_is_uint(id_val))
        v = yyjson_mut_uint(doc, yyjson_get_uint(id_val));
    else if (yyjson_is_sint(id_val))
        v = yyjson_mut_sint(doc, yyjson_get_sint(id_val));
    else
        v = yyjson_mut_sint(doc, 0);
    yyjson_mut_obj_add_val(doc, root, "id", v);
}

// A new response document whose root already holds "jsonrpc" and "id"; null when out of memory.
static yyjson_mut_doc *new_response(yyjson_val *id_val, yyjson_mut_val **out_root) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_str(doc, root, "jsonrpc", "2.0");
    add_jsonrpc_id(doc, root, id_val);
    *out_root = root;
    return doc;
}

static void send_jsonrpc_doc(mrc_buf *out_resp, yyjson_mut_doc *doc) {
    size_t len = 0;
    text_ptr text(yyjson_mut_write(doc, 0, &len));
    if (!text) {
        mrc_http_build_json_err(out_resp, 500, "internal_error", "Failed to serialize JSON-RPC response", nullptr);
        return;
    }
    mrc_http_build_response(out_resp, 200, "OK", MRC_JSON_CT, nullptr, text.get(), len);
}

static void send_jsonrpc_error(mrc_buf *out_resp, yyjson_val *id_val, int code, const char *message) {
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_val *err = yyjson_mut_obj_add_obj(doc.get(), root, "error");
    yyjson_mut_obj_add_int(doc.get(), err, "code", code);
    yyjson_mut_obj_add_str(doc.get(), err, "message", message ? message : "Error");
    send_jsonrpc_doc(out_resp, doc.get());
}

// ---------------------------------------------------------------------------------------------
// Tool catalogue

namespace {

enum mrc_tool_id : int {
    TOOL_GET_STATE,
    TOOL_OPEN,
    TOOL_PLAY_PAUSE,
    TOOL_SEEK,
    TOOL_SET_RATE,
    TOOL_SET_VOLUME,
    TOOL_GET_TRACKS,
    TOOL_SELECT_TRACK,
    TOOL_GET_CHAPTERS,
    TOOL_JUMP_CHAPTER,
    TOOL_SEARCH_SUBTITLES,
    TOOL_LOAD_SUBTITLE,
    TOOL_SET_SUBTITLE_DELAY,
    TOOL_GET_HOME,
    TOOL_GET_SOURCES,
    TOOL_BROWSE,
    TOOL_TEMPLATE_RENDER,
    TOOL_TEMPLATE_CLICK,
    TOOL_MENU_INVOKE,
    TOOL_CAPTURE_FRAME,
    TOOL_CAPTURE_UI,
    TOOL_GET_LOGS,
    TOOL_CUSTOM_ACTION,
    TOOL_COUNT
};

struct mrc_tool_param {
    const char *name;
    const char *type;
    const char *desc;
    int required;
};

// One tool call in progress: the arguments going in, the backend's outputs coming back. The
// outputs are released through the same table exactly once, when the call record goes away,
// which is after the answer has been written.
struct tool_call {
    const mrc_backend *b;
    yyjson_val *args;      // the "arguments" object; null when absent (same as empty)
    const char *refusal;   // argument message when the call was refused
    int rc;
    char *json;
    size_t json_len;
    uint8_t *png;
    size_t png_len;
    bool image;

    tool_call(const mrc_backend *backend, yyjson_val *arguments)
        : b(backend), args(arguments), refusal(nullptr), rc(0), json(nullptr), json_len(0), png(nullptr),
          png_len(0), image(false) {}
    ~tool_call() {
        mrc_backend_free(b, json);
        mrc_backend_free(b, png);
    }
    tool_call(const tool_call &) = delete;
    tool_call &operator=(const tool_call &) = delete;
};

enum class call_status { called, refused, nomem };

using tool_invoke_fn = call_status (*)(tool_call &);
using tool_slot_fn = bool (*)(const mrc_backend *);

struct mrc_tool_spec {
    mrc_tool_id id;
    const char *name;
    const char *description;
    int read_only;
    int param_count;
    mrc_tool_param params[4];
    tool_slot_fn has_slot; // whether the backend slot this tool needs is set
    tool_invoke_fn invoke; // reads the arguments and makes the one backend call
};

template <auto Slot> bool has_slot(const mrc_backend *b) { return b && b->*Slot != nullptr; }

// ---- argument readers: exact key, first occurrence, each kind as the tools accept it ----

yyjson_val *arg(const tool_call &c, const char *key) { return yyjson_obj_get(c.args, key); }

const char *arg_str(const tool_call &c, const char *key) {
    yyjson_val *v = arg(c, key);
    return yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
}

// The first key when it is a string, else the second.
const char *arg_str_either(const tool_call &c, const char *first, const char *second) {
    const char *v = arg_str(c, first);
    return v ? v : arg_str(c, second);
}

// A JSON integer (no fraction or exponent, within 64 bits), narrowed to its low 32 bits.
bool arg_int(const tool_call &c, const char *key, int *out) {
    yyjson_val *v = arg(c, key);
    if (!yyjson_is_int(v)) return false;
    *out = mrc_json_low32(v);
    return true;
}

bool arg_num(const tool_call &c, const char *key, double *out) {
    yyjson_val *v = arg(c, key);
    if (!yyjson_is_num(v)) return false;
    *out = yyjson_get_num(v);
    return true;
}

// 1 for true, 0 for false, `other` for anything else or absent.
int arg_flag(const tool_call &c, const char *key, int other) {
    yyjson_val *v = arg(c, key);
    return yyjson_is_bool(v) ? (yyjson_get_bool(v) ? 1 : 0) : other;
}

} // namespace

namespace {

call_status refuse(tool_call &c, const char *msg) {
    c.refusal = msg;
    return call_status::refused;
}

// ---- the tools ----

template <auto Slot> call_status t_get(tool_call &c) {
    c.rc = (c.b->*Slot)(c.b->ctx, &c.json, &c.json_len);
    return call_status::called;
}

template <auto Slot> call_status t_capture(tool_call &c) {
    c.image = true;
    c.rc = (c.b->*Slot)(c.b->ctx, &c.png, &c.png_len);
    return call_status::called;
}

call_status t_open(tool_call &c) {
    const char *url = arg_str_either(c, "url", "path");
    if (!url) return refuse(c, "Missing required argument 'url'");
    text_ptr owned;
    const char *options;
    if (!mrc_json_arg_text(arg(c, "options"), "{}", owned, &options)) return call_status::nomem;
    c.rc = c.b->open_media(c.b->ctx, url, options, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_play_pause(tool_call &c) {
    struct action {
        const char *name;
        int mode;
    };
    static constexpr action actions[] = {{"play", MRC_PLAY_RESUME}, {"pause", MRC_PLAY_PAUSE}, {"toggle", MRC_PLAY_TOGGLE}};
    int mode = MRC_PLAY_TOGGLE;
    yyjson_val *v = arg(c, "action");
    if (yyjson_is_str(v)) {
        const action *hit = nullptr;
        for (const action &a : actions)
            if (yyjson_equals_str(v, a.name)) hit = &a;
        if (!hit) return refuse(c, "Invalid action: expected play|pause|toggle");
        mode = hit->mode;
    }
    c.rc = c.b->set_playing(c.b->ctx, mode, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_seek(tool_call &c) {
    double seconds;
    if (!arg_num(c, "seconds", &seconds)) return refuse(c, "Missing numeric argument 'seconds'");
    c.rc = c.b->seek(c.b->ctx, seconds, arg_flag(c, "accurate", 0), &c.json, &c.json_len);
    return call_status::called;
}

call_status t_set_rate(tool_call &c) {
    double rate;
    if (!arg_num(c, "rate", &rate)) return refuse(c, "Missing numeric argument 'rate'");
    c.rc = c.b->set_rate(c.b->ctx, rate, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_set_volume(tool_call &c) {
    double vol;
    int level = arg_num(c, "volume", &vol) ? mrc_saturating_int(vol) : -1;
    c.rc = c.b->set_volume(c.b->ctx, level, arg_flag(c, "muted", -1), &c.json, &c.json_len);
    return call_status::called;
}

call_status t_select_track(tool_call &c) {
    const char *kind = arg_str(c, "kind");
    int index;
    if (!kind || !arg_int(c, "index", &index)) return refuse(c, "Required arguments: string 'kind', integer 'index'");
    c.rc = c.b->select_track(c.b->ctx, kind, index, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_jump_chapter(tool_call &c) {
    int index;
    if (!arg_int(c, "index", &index)) return refuse(c, "Missing integer argument 'index'");
    c.rc = c.b->jump_chapter(c.b->ctx, index, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_search_subtitles(tool_call &c) {
    text_ptr owned;
    const char *query;
    if (!mrc_json_arg_text(c.args, "{}", owned, &query)) return call_status::nomem;
    c.rc = c.b->sub_search(c.b->ctx, query, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_load_subtitle(tool_call &c) {
    const char *path = arg_str_either(c, "path", "url");
    if (!path) return refuse(c, "Missing string argument 'path'");
    c.rc = c.b->sub_load(c.b->ctx, path, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_set_subtitle_delay(tool_call &c) {
    int delay;
    if (!arg_int(c, "delay_ms", &delay)) return refuse(c, "Missing integer argument 'delay_ms'");
    c.rc = c.b->sub_set_delay(c.b->ctx, delay, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_browse(tool_call &c) {
    const char *source = arg_str(c, "source");
    if (!source) return refuse(c, "Missing string argument 'source'");
    const char *path = arg_str(c, "path");
    c.rc = c.b->browse(c.b->ctx, source, path ? path : "/", &c.json, &c.json_len);
    return call_status::called;
}

call_status t_template_render(tool_call &c) {
    const char *name = arg_str(c, "name");
    if (!name) return refuse(c, "Missing string argument 'name'");
    int page = 0;
    if (!arg_int(c, "page", &page)) page = 0;
    c.rc = c.b->tpl_render(c.b->ctx, name, page, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_template_click(tool_call &c) {
    const char *path = arg_str(c, "path");
    if (!path) return refuse(c, "Missing string argument 'path'");
    text_ptr owned;
    const char *value;
    if (!mrc_json_arg_text(arg(c, "value"), "null", owned, &value)) return call_status::nomem;
    c.rc = c.b->tpl_click(c.b->ctx, path, value, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_menu_invoke(tool_call &c) {
    const char *handler = arg_str_either(c, "handler", "path");
    if (!handler) return refuse(c, "Missing string argument 'handler'");
    text_ptr owned;
    const char *args;
    if (!mrc_json_arg_text(arg(c, "args"), "{}", owned, &args)) return call_status::nomem;
    c.rc = c.b->menu_invoke(c.b->ctx, handler, args, &c.json, &c.json_len);
    return call_status::called;
}

call_status t_get_logs(tool_call &c) {
    // Clamped before narrowing, so a huge limit asks for the most rather than wrapping around.
    int64_t limit = 100;
    yyjson_val *v = arg(c, "limit");
    if (yyjson_is_uint(v))
        limit = yyjson_get_uint(v) > 2000 ? 2000 : static_cast<int64_t>(yyjson_get_uint(v));
    else if (yyjson_is_sint(v))
        limit = yyjson_get_sint(v);
    if (limit < 1) limit = 1;
    if (limit > 2000) limit = 2000;
    c.rc = c.b->get_logs_json(c.b->ctx, static_cast<int>(limit), &c.json, &c.json_len);
    return call_status::called;
}

call_status t_custom_action(tool_call &c) {
    const char *name = arg_str(c, "name");
    if (!name) return refuse(c, "Missing string argument 'name'");
    text_ptr owned;
    const char *args;
    if (!mrc_json_arg_text(arg(c, "args"), "{}", owned, &args)) return call_status::nomem;
    c.rc = c.b->custom_action(c.b->ctx, name, args, &c.json, &c.json_len);
    return call_status::called;
}

constexpr mrc_tool_param k_no_param = {nullptr, nullptr, nullptr, 0};

#define MRC_NO_PARAMS {k_no_param, k_no_param, k_no_param, k_no_param}

constexpr mrc_tool_spec g_tools[TOOL_COUNT] = {
    {TOOL_GET_STATE, "player_get_state",
     "Get current playback state (media URL, playing, position, duration, rate, volume, tracks).", 1, 0,
     MRC_NO_PARAMS, &has_slot<&mrc_backend::get_state_json>, &t_get<&mrc_backend::get_state_json>},
    {TOOL_OPEN, "player_open", "Open a media file or URL in the player.", 0, 2,
     {{"url", "string", "Media URL or local path to open", 1},
      {"options", "object", "Optional open options (headers, start_sec, etc.)", 0}, k_no_param, k_no_param},
     &has_slot<&mrc_backend::open_media>, &t_open},
    {TOOL_PLAY_PAUSE, "player_play_pause", "Control play/pause state of the player.", 0, 1,
     {{"action", "string", "One of 'play', 'pause', or 'toggle' (default: 'toggle')", 0}, k_no_param, k_no_param,
      k_no_param},
     &has_slot<&mrc_backend::set_playing>, &t_play_pause},
    {TOOL_SEEK, "player_seek", "Seek playback to a position in seconds.", 0, 2,
     {{"seconds", "number", "Target position in seconds", 1},
      {"accurate", "boolean", "Use frame-accurate seek when true", 0}, k_no_param, k_no_param},
     &has_slot<&mrc_backend::seek>, &t_seek},
    {TOOL_SET_RATE, "player_set_rate", "Set playback speed multiplier (e.g. 1.0, 1.5, 2.0).", 0, 1,
     {{"rate", "number", "Playback rate multiplier", 1}, k_no_param, k_no_param, k_no_param},
     &has_slot<&mrc_backend::set_rate>, &t_set_rate},
    {TOOL_SET_VOLUME, "player_set_volume", "Set audio volume (0-100) and/or mute flag.", 0, 2,
     {{"volume", "integer", "Volume percentage 0..100", 0}, {"muted", "boolean", "Mute state", 0}, k_no_param,
      k_no_param},
     &has_slot<&mrc_backend::set_volume>, &t_set_volume},
    {TOOL_GET_TRACKS, "player_get_tracks", "List available video, audio, and subtitle tracks.", 1, 0, MRC_NO_PARAMS,
     &has_slot<&mrc_backend::get_tracks_json>, &t_get<&mrc_backend::get_tracks_json>},
    {TOOL_SELECT_TRACK, "player_select_track",
     "Select an active audio, subtitle, or video track by index (-1 disables subtitle).", 0, 2,
     {{"kind", "string", "Track kind: 'audio', 'subtitle', or 'video'", 1},
      {"index", "integer", "Track index (-1 to disable)", 1}, k_no_param, k_no_param},
     &has_slot<&mrc_backend::select_track>, &t_select_track},
    {TOOL_GET_CHAPTERS, "player_get_chapters", "List chapters of the current media.", 1, 0, MRC_NO_PARAMS,
     &has_slot<&mrc_backend::get_chapters_json>, &t_get<&mrc_backend::get_chapters_json>},
    {TOOL_JUMP_CHAPTER, "player_jump_chapter", "Jump playback to a chapter index.", 0, 1,
     {{"index", "integer", "Zero-based chapter index", 1}, k_no_param, k_no_param, k_no_param},
     &has_slot<&mrc_backend::jump_chapter>, &t_jump_chapter},
    {TOOL_SEARCH_SUBTITLES, "player_search_subtitles", "Search online/local subtitles via subtitle finder.", 1, 4,
     {{"query", "string", "Title or filename query", 0},
      {"lang", "string", "Language code (e.g. en, zh)", 0},
      {"hash", "string", "Media hash (Shooter / OpenSubtitles)", 0},
      {"imdb_id", "string", "IMDb identifier (e.g. tt0133093)", 0}},
     &has_slot<&mrc_backend::sub_search>, &t_search_subtitles},
    {TOOL_LOAD_SUBTITLE, "player_load_subtitle", "Load an external subtitle file or URL.", 0, 1,
     {{"path", "string", "Subtitle file path or URL", 1}, k_no_param, k_no_param, k_no_param},
     &has_slot<&mrc_backend::sub_load>, &t_load_subtitle},
    {TOOL_SET_SUBTITLE_DELAY, "player_set_subtitle_delay", "Adjust subtitle synchronization delay in milliseconds.",
     0, 1, {{"delay_ms", "integer", "Subtitle delay offset in milliseconds", 1}, k_no_param, k_no_param, k_no_param},
     &has_slot<&mrc_backend::sub_set_delay>, &t_set_subtitle_delay},
    {TOOL_GET_HOME, "player_get_home", "Get player home screen rows and continue-watching items.", 1, 0,
     MRC_NO_PARAMS, &has_slot<&mrc_backend::get_home_json>, &t_get<&mrc_backend::get_home_json>},
    {TOOL_GET_SOURCES, "player_get_sources",
     "List configured media sources (SMB, WebDAV, DLNA, Jellyfin, local, etc.).", 1, 0, MRC_NO_PARAMS,
     &has_slot<&mrc_backend::get_sources_json>, &t_get<&mrc_backend::get_sources_json>},
    {TOOL_BROWSE, "player_browse", "Browse items in a configured media source path.", 1, 2,
     {{"source", "string", "Source identifier or name", 1},
      {"path", "string", "Directory path inside the source", 0}, k_no_param, k_no_param},
     &has_slot<&mrc_backend::browse>, &t_browse},
    {TOOL_TEMPLATE_RENDER, "player_template_render", "Render a server-driven UI template (SetttingsGroup) page.", 1, 2,
     {{"name", "string", "Template name (e.g. 'settings', 'home')", 1},
      {"page", "integer", "Page index (default 0)", 0}, k_no_param, k_no_param},
     &has_slot<&mrc_backend::tpl_render>, &t_template_render},
    {TOOL_TEMPLATE_CLICK, "player_template_click", "Invoke a click or value change on a rendered template node.", 0,
     2,
     {{"path", "string", "Template node path", 1}, {"value", "string", "Optional JSON or string value", 0},
      k_no_param, k_no_param},
     &has_slot<&mrc_backend::tpl_click>, &t_template_click},
    {TOOL_MENU_INVOKE, "player_menu_invoke", "Invoke a dynamic menu native handler or path.", 0, 2,
     {{"handler", "string", "Handler name or menu path", 1}, {"args", "object", "Optional JSON arguments", 0},
      k_no_param, k_no_param},
     &has_slot<&mrc_backend::menu_invoke>, &t_menu_invoke},
    {TOOL_CAPTURE_FRAME, "player_capture_frame",
     "Capture the currently presented decoded video frame (with subtitles) as a PNG image.", 1, 0, MRC_NO_PARAMS,
     &has_slot<&mrc_backend::capture_frame_png>, &t_capture<&mrc_backend::capture_frame_png>},
    {TOOL_CAPTURE_UI, "player_capture_ui", "Capture the player application window UI as a PNG image.", 1, 0,
     MRC_NO_PARAMS, &has_slot<&mrc_backend::capture_ui_png>, &t_capture<&mrc_backend::capture_ui_png>},
    {TOOL_GET_LOGS, "player_get_logs", "Fetch recent diagnostic logs from the player.", 1, 1,
     {{"limit", "integer", "Maximum number of recent log entries (1..2000)", 0}, k_no_param, k_no_param,
      k_no_param},
     &has_slot<&mrc_backend::get_logs_json>, &t_get_logs},
    {TOOL_CUSTOM_ACTION, "player_custom_action", "Invoke a platform-specific custom action on the player backend.", 0,
     2,
     {{"name", "string", "Custom action name", 1}, {"args", "object", "Optional JSON arguments", 0}, k_no_param,
      k_no_param},
     &has_slot<&mrc_backend::custom_action>, &t_custom_action},
};

#undef MRC_NO_PARAMS

constexpr bool ids_in_order() {
    for (int i = 0; i < TOOL_COUNT; i++)
        if (g_tools[i].id != i || g_tools[i].param_count < 0 || g_tools[i].param_count > 4) return false;
    return true;
}
static_assert(ids_in_order(), "g_tools must be in mrc_tool_id order");

} // namespace

// Non-zero when the backend slot the tool needs is set. Takes the table the caller holds (one
// snapshot per request), so a call never mixes two installed backends.
static int backend_supports_tool(const mrc_backend *b, mrc_tool_id id) {
    if (id < 0 || id >= TOOL_COUNT) return 0;
    return g_tools[id].has_slot(b) ? 1 : 0;
}

static yyjson_mut_val *build_tool(yyjson_mut_doc *doc, const mrc_tool_spec &t) {
    yyjson_mut_val *tool = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_str(doc, tool, "name", t.name);
    yyjson_mut_obj_add_str(doc, tool, "description", t.description);
    yyjson_mut_val *schema = yyjson_mut_obj_add_obj(doc, tool, "inputSchema");
    yyjson_mut_obj_add_str(doc, schema, "type", "object");
    yyjson_mut_val *props = yyjson_mut_obj_add_obj(doc, schema, "properties");
    yyjson_mut_val *required = yyjson_mut_obj_add_arr(doc, schema, "required");
    for (int i = 0; i < t.param_count; i++) {
        const mrc_tool_param &p = t.params[i];
        if (!p.name) continue;
        yyjson_mut_val *prop = yyjson_mut_obj_add_obj(doc, props, p.name);
        if (p.type) yyjson_mut_obj_add_str(doc, prop, "type", p.type);
        if (p.desc) yyjson_mut_obj_add_str(doc, prop, "description", p.desc);
        if (p.required) yyjson_mut_arr_add_str(doc, required, p.name);
    }
    yyjson_mut_val *ann = yyjson_mut_obj_add_obj(doc, tool, "annotations");
    yyjson_mut_obj_add_bool(doc, ann, "readOnlyHint", t.read_only != 0);
    return tool;
}

static void mcp_handle_tools_list(mrc_server *s, yyjson_val *id_val, int effective_ro, mrc_buf *out_resp) {
    mrc_backend_hold hold(s);
    const mrc_backend *b = hold.get();
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_val *result = yyjson_mut_obj_add_obj(doc.get(), root, "result");
    yyjson_mut_val *tools = yyjson_mut_obj_add_arr(doc.get(), result, "tools");
    for (const mrc_tool_spec &t : g_tools) {
        if (effective_ro && !t.read_only) continue;
        if (b && !backend_supports_tool(b, t.id)) continue;
        yyjson_mut_arr_append(tools, build_tool(doc.get(), t));
    }
    send_jsonrpc_doc(out_resp, doc.get());
}

// ---------------------------------------------------------------------------------------------
// Tool invocation

static void send_tool_text_result(mrc_buf *out_resp, yyjson_val *id_val, const char *text, size_t text_len,
                                  int is_error) {
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_doc *d = doc.get();
    if (!text) {
        text = "{}";
        text_len = 2;
    } else if (text_len == 0) {
        text_len = strlen(text);
    }
    yyjson_mut_val *result = yyjson_mut_obj_add_obj(d, root, "result");
    yyjson_mut_val *content = yyjson_mut_obj_add_arr(d, result, "content");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, content);
    yyjson_mut_obj_add_str(d, item, "type", "text");
    yyjson_mut_obj_add_strn(d, item, "text", text, text_len); // referenced: lives until written
    if (is_error) yyjson_mut_obj_add_bool(d, result, "isError", true);
    send_jsonrpc_doc(out_resp, d);
}

static void send_tool_image_result(mrc_buf *out_resp, yyjson_val *id_val, const uint8_t *png, size_t png_len) {
    size_t b64_len = 0;
    text_ptr b64(mrc_base64_encode(png, png_len, &b64_len));
    if (!b64) return send_tool_text_result(out_resp, id_val, "Out of memory encoding PNG", 0, 1);
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *result = yyjson_mut_obj_add_obj(d, root, "result");
    yyjson_mut_val *content = yyjson_mut_obj_add_arr(d, result, "content");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, content);
    yyjson_mut_obj_add_str(d, item, "type", "image");
    yyjson_mut_obj_add_str(d, item, "mimeType", "image/png");
    yyjson_mut_obj_add_strn(d, item, "data", b64.get(), b64_len);
    send_jsonrpc_doc(out_resp, d);
}

// The answer to a call that reached the backend.
static void send_call_result(mrc_buf *out_resp, yyjson_val *id_val, const tool_call &c) {
    if (c.image) {
        if (c.rc == 0 && c.png && c.png_len) return send_tool_image_result(out_resp, id_val, c.png, c.png_len);
        return send_tool_text_result(out_resp, id_val, mrc_strerror(c.rc ? c.rc : MRC_ERR_BACKEND), 0, 1);
    }
    size_t len = c.json && c.json_len == 0 ? strlen(c.json) : c.json_len;
    bool has_text = c.json && len > 0; // an empty text is a plain acknowledgement, as on REST
    if (c.rc != 0) {
        if (has_text) return send_tool_text_result(out_resp, id_val, c.json, len, 1);
        return send_tool_text_result(out_resp, id_val, mrc_strerror(c.rc), 0, 1);
    }
    if (has_text) return send_tool_text_result(out_resp, id_val, c.json, len, 0);
    send_tool_text_result(out_resp, id_val, k_ok_text, strlen(k_ok_text), 0);
}

static void mcp_handle_tools_call(mrc_server *s, yyjson_val *id_val, yyjson_val *params, int effective_ro,
                                  mrc_buf *out_resp) {
    if (!yyjson_is_obj(params)) return send_jsonrpc_error(out_resp, id_val, k_invalid_params, "Invalid params: expected object");
    yyjson_val *name = yyjson_obj_get(params, "name");
    if (!yyjson_is_str(name)) return send_jsonrpc_error(out_resp, id_val, k_invalid_params, "Missing 'name' in params");
    const mrc_tool_spec *tool = nullptr;
    for (const mrc_tool_spec &t : g_tools) {
        if (yyjson_equals_str(name, t.name)) {
            tool = &t;
            break;
        }
    }
    if (!tool) {
        char msg[256];
        format_name_msg(msg, "Tool not found: ", yyjson_get_str(name));
        return send_jsonrpc_error(out_resp, id_val, k_invalid_params, msg);
    }
    if (effective_ro && !tool->read_only)
        return send_jsonrpc_error(out_resp, id_val, k_read_only, "Read-only mode: tool is not permitted");

    mrc_backend_hold hold(s);
    const mrc_backend *b = hold.get();
    if (!b || !backend_supports_tool(b, tool->id))
        return send_tool_text_result(out_resp, id_val, "Backend does not implement this tool", 0, 1);
    yyjson_val *args = yyjson_obj_get(params, "arguments");
    if (args && !yyjson_is_obj(args))
        return send_jsonrpc_error(out_resp, id_val, k_invalid_params, "'arguments' must be an object");

    tool_call c(b, args);
    switch (tool->invoke(c)) {
    case call_status::refused:
        return send_jsonrpc_error(out_resp, id_val, k_invalid_params, c.refusal);
    case call_status::nomem:
        return send_nomem(out_resp);
    case call_status::called:
        break;
    }
    send_call_result(out_resp, id_val, c);
    // `c` releases the backend's outputs here, after the answer has been written.
}

// ---------------------------------------------------------------------------------------------
// Envelope and protocol methods

static void mcp_handle_initialize(mrc_server *s, yyjson_val *id_val, mrc_buf *out_resp) {
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *result = yyjson_mut_obj_add_obj(d, root, "result");
    yyjson_mut_obj_add_str(d, result, "protocolVersion", k_protocol_version);
    yyjson_mut_val *caps = yyjson_mut_obj_add_obj(d, result, "capabilities");
    yyjson_mut_val *tools = yyjson_mut_obj_add_obj(d, caps, "tools");
    yyjson_mut_obj_add_bool(d, tools, "listChanged", false);
    yyjson_mut_val *info = yyjson_mut_obj_add_obj(d, result, "serverInfo");
    // Settings do not change while the server runs; read without a lock.
    yyjson_mut_obj_add_str(d, info, "name", s->server_name[0] ? s->server_name : k_product_name);
    yyjson_mut_obj_add_str(d, info, "version", s->product_version[0] ? s->product_version : k_default_version);
    send_jsonrpc_doc(out_resp, d);
}

static void mcp_handle_ping(yyjson_val *id_val, mrc_buf *out_resp) {
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_obj_add_obj(doc.get(), root, "result");
    send_jsonrpc_doc(out_resp, doc.get());
}

namespace {

struct mcp_method {
    const char *name;
    void (*handle)(mrc_server *s, yyjson_val *id_val, yyjson_val *params, int effective_ro, mrc_buf *out_resp);
};

constexpr mcp_method k_methods[] = {
    {"initialize", [](mrc_server *s, yyjson_val *id, yyjson_val *, int, mrc_buf *out) { mcp_handle_initialize(s, id, out); }},
    {"ping", [](mrc_server *, yyjson_val *id, yyjson_val *, int, mrc_buf *out) { mcp_handle_ping(id, out); }},
    {"tools/list", [](mrc_server *s, yyjson_val *id, yyjson_val *, int ro, mrc_buf *out) { mcp_handle_tools_list(s, id, ro, out); }},
    {"tools/call", &mcp_handle_tools_call},
};

} // namespace

void mrc_handle_mcp(mrc_server *s, const mrc_http_req *req, int effective_ro, mrc_buf *out_resp) {
    if (strcmp(req->method, "POST") != 0) {
        mrc_http_build_json_err(out_resp, 405, "method_not_allowed", "Use POST /mcp for JSON-RPC 2.0 requests",
                                "Allow: POST, OPTIONS\r\n");
        return;
    }
    {
        mrc_lock g(&s->mu);
        s->mcp_total++;
    }
    if (!req->body || req->body_len == 0)
        return send_jsonrpc_error(out_resp, nullptr, k_parse_error, "Parse error: empty body");
    // Flag 0 is strict: no BOM, comments, trailing commas, NaN, trailing content or bad UTF-8.
    doc_ptr doc(yyjson_read(reinterpret_cast<const char *>(req->body), req->body_len, 0));
    if (!doc) return send_jsonrpc_error(out_resp, nullptr, k_parse_error, "Parse error: invalid JSON");
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root))
        return send_jsonrpc_error(out_resp, nullptr, k_invalid_request, "Invalid Request: expected JSON object");
    yyjson_val *method = yyjson_obj_get(root, "method");
    yyjson_val *id_val = yyjson_obj_get(root, "id");
    yyjson_val *params = yyjson_obj_get(root, "params");
    if (!yyjson_is_str(method))
        return send_jsonrpc_error(out_resp, nullptr, k_invalid_request, "Invalid Request: missing method");

    const char *m = yyjson_get_str(method);
    size_t mlen = yyjson_get_len(method);
    static constexpr char k_notify[] = "notifications/";
    if (mlen >= sizeof k_notify - 1 && memcmp(m, k_notify, sizeof k_notify - 1) == 0) {
        mrc_http_build_response(out_resp, 202, "Accepted", MRC_JSON_CT, nullptr, nullptr, 0);
        return;
    }
    for (const mcp_method &entry : k_methods)
        if (yyjson_equals_str(method, entry.name)) return entry.handle(s, id_val, params, effective_ro, out_resp);
    char msg[256];
    format_name_msg(msg, "Method not found: ", m);
    send_jsonrpc_error(out_resp, id_val, k_method_not_found, msg);
}

} // namespace mrc::internal
