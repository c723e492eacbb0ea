// MCP endpoint: one JSON-RPC 2.0 message per POST /mcp, the constant catalogue of player tools
// and their invocation through the backend table, and the player's resources. Nothing is kept
// between requests: no session is ever issued. Each request names its own protocol revision:
// the initialize era by the MCP-Protocol-Version header (none: 2024-11-05, the oldest clients'
// exact answers), the stateless era by the "_meta" envelope of its params.
#include "mrc_mcp.h"
#include "mrc_events.h"

#include "mrc_json_limit.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <yyjson.h>

namespace mrc::internal {

namespace {

constexpr const char *k_ok_text = "{\"ok\":true}";
constexpr const char *k_instructions =
    "Remote control of a media player. Read the state (player_get_state or the resource player://state) "
    "before changing it; every changing tool answers the new state. Positions are in seconds, volume "
    "0 to 100, subtitle delays in milliseconds.";

constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;
constexpr int k_internal_error = -32603;
constexpr int k_read_only = -32003;
constexpr int k_header_mismatch = -32020;
constexpr int k_unsupported_version = -32022;

// Keys of the stateless era's per-request envelope and of its results.
constexpr const char *k_meta_version = "io.modelcontextprotocol/protocolVersion";
constexpr const char *k_meta_caps = "io.modelcontextprotocol/clientCapabilities";
constexpr const char *k_meta_client = "io.modelcontextprotocol/clientInfo";
constexpr const char *k_meta_server = "io.modelcontextprotocol/serverInfo";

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

// ---- protocol revisions ----

// What a revision changes in the answers; each later revision keeps the earlier ones' features.
struct mcp_revision {
    const char *name;
    bool rich_tools;        // tools carry titles, every hint, and schemas with enums and ranges
    bool resources_cap;     // initialize declares "resources" (nothing to subscribe to: stateless)
    bool structured_output; // tools that answer a document declare and send it as structured content
    bool refusal_results;   // a refused argument is a tool result the model can read, not an error
    bool stateless;         // no initialize; context in every request's envelope; results typed
};

constexpr mcp_revision k_revisions[] = {
    //               rich   res    struct refuse statel
    {"2024-11-05", false, false, false, false, false},
    {"2025-03-26", true, true, false, false, false},
    {"2025-06-18", true, true, true, false, false},
    {"2025-11-25", true, true, true, true, false},
    {"2026-07-28", true, true, true, true, true},
};
constexpr const mcp_revision &k_oldest = k_revisions[0];
constexpr const mcp_revision &k_latest_initialize = k_revisions[3];
constexpr const mcp_revision &k_stateless = k_revisions[4];
static_assert(!k_latest_initialize.stateless && k_stateless.stateless, "revision table out of order");

const mcp_revision *revision_named(const char *name, size_t len) {
    for (const mcp_revision &r : k_revisions)
        if (strlen(r.name) == len && memcmp(r.name, name, len) == 0) return &r;
    return nullptr;
}

// A version string of the stateless era or later (dates compare as text), known or not.
bool names_stateless_era(const char *v) {
    return strlen(v) == strlen(k_stateless.name) && strcmp(v, k_stateless.name) >= 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// JSON-RPC response builders

// The request's id as every answer repeats it.
static yyjson_mut_val *jsonrpc_id_value(yyjson_mut_doc *doc, yyjson_val *id_val) {
    if (!id_val || yyjson_is_null(id_val)) return yyjson_mut_null(doc);
    if (yyjson_is_str(id_val)) return yyjson_mut_strcpy(doc, yyjson_get_str(id_val)); // ends at the first NUL
    if (yyjson_is_uint(id_val)) return yyjson_mut_uint(doc, yyjson_get_uint(id_val));
    if (yyjson_is_sint(id_val)) return yyjson_mut_sint(doc, yyjson_get_sint(id_val));
    return yyjson_mut_sint(doc, 0);
}

static void add_jsonrpc_id(yyjson_mut_doc *doc, yyjson_mut_val *root, yyjson_val *id_val) {
    yyjson_mut_obj_add_val(doc, root, "id", jsonrpc_id_value(doc, id_val));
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

static void send_jsonrpc_doc(mrc_buf *out_resp, yyjson_mut_doc *doc, int http_status = 200) {
    size_t len = 0;
    text_ptr text(yyjson_mut_write(doc, 0, &len));
    if (!text) {
        mrc_http_build_json_err(out_resp, 500, "internal_error", "Failed to serialize JSON-RPC response", nullptr);
        return;
    }
    const char *reason = http_status == 400 ? "Bad Request" : http_status == 404 ? "Not Found" : "OK";
    mrc_http_build_response(out_resp, http_status, reason, MRC_JSON_CT, nullptr, text.get(), len);
}

// An error answer; `add_data` (optional) adds members to the error's "data" object. Errors that
// belong to the call travel with HTTP 200; the stateless era's transport refusals with 400 or 404.
template <typename Data>
static void send_jsonrpc_error_with(mrc_buf *out_resp, int http_status, yyjson_val *id_val, int code,
                                    const char *message, Data add_data) {
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return send_nomem(out_resp);
    yyjson_mut_val *err = yyjson_mut_obj_add_obj(doc.get(), root, "error");
    yyjson_mut_obj_add_int(doc.get(), err, "code", code);
    yyjson_mut_obj_add_str(doc.get(), err, "message", message ? message : "Error");
    add_data(doc.get(), err);
    send_jsonrpc_doc(out_resp, doc.get(), http_status);
}

static void send_jsonrpc_error(mrc_buf *out_resp, yyjson_val *id_val, int code, const char *message,
                               int http_status = 200) {
    send_jsonrpc_error_with(out_resp, http_status, id_val, code, message, [](yyjson_mut_doc *, yyjson_mut_val *) {});
}

// Name and version the server introduces itself with, from the request's settings.
static void add_server_info(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, const mrc_settings *s) {
    yyjson_mut_val *info = yyjson_mut_obj_add_obj(d, obj, key);
    yyjson_mut_obj_add_str(d, info, "name", s->server_name[0] ? s->server_name : k_product_name);
    yyjson_mut_obj_add_str(d, info, "version", s->product_version[0] ? s->product_version : k_default_version);
}

namespace {

// One request being answered: who asks, in which revision, and where the answer goes.
struct mcp_req {
    mrc_server *s;
    const mrc_settings *cfg;  // the settings the request started with
    const mrc_http_req *http; // the request (its socket and its token, for a listen stream)
    yyjson_val *id;
    yyjson_val *params; // the request's "params", or null
    int ro;             // the server or the token may only read
    const mcp_revision *rev;
    mrc_buf *out;
};

// How long a stateless-era client may reuse a result; ttl_ms < 0: not a cacheable result.
struct cache_hint {
    int ttl_ms;
    const char *scope;
};
constexpr cache_hint k_no_cache_hint = {-1, nullptr};
// Depends on the token (read-only tokens see fewer tools) and on the installed backend.
constexpr cache_hint k_listing_hint = {60000, "private"};
// The player's state changes at any time.
constexpr cache_hint k_live_hint = {0, "private"};

// A response under construction: the root with "jsonrpc" and "id", and its "result" object.
struct result_doc {
    yyjson_mut_val *root = nullptr; // before `doc`: set while `doc` is initialised
    yyjson_mut_val *result = nullptr;
    mut_doc_ptr doc;
    explicit result_doc(yyjson_val *id) : doc(new_response(id, &root)) {
        if (doc) result = yyjson_mut_obj_add_obj(doc.get(), root, "result");
    }
    yyjson_mut_doc *d() const { return doc.get(); }
};

} // namespace

// Writes a finished result; the stateless era types every result and names the server in it.
static void send_result(const mcp_req &r, result_doc &rd, cache_hint hint = k_no_cache_hint) {
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    if (r.rev->stateless) {
        yyjson_mut_obj_add_str(d, rd.result, "resultType", "complete");
        if (hint.ttl_ms >= 0) {
            yyjson_mut_obj_add_int(d, rd.result, "ttlMs", hint.ttl_ms);
            yyjson_mut_obj_add_str(d, rd.result, "cacheScope", hint.scope);
        }
        yyjson_mut_val *meta = yyjson_mut_obj_add_obj(d, rd.result, "_meta");
        add_server_info(d, meta, k_meta_server, r.cfg);
    }
    send_jsonrpc_doc(r.out, d);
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
    {TOOL_TEMPLATE_RENDER, "player_template_render", "Render a server-driven UI template (SettingsGroup) page.", 1, 2,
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

// The captures answer an image; every other tool answers a document.
static bool answers_image(const mrc_tool_spec &t) { return t.id == TOOL_CAPTURE_FRAME || t.id == TOOL_CAPTURE_UI; }

static yyjson_mut_val *build_tool(yyjson_mut_doc *doc, const mrc_tool_spec &t, const mcp_revision &rev) {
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
    if (rev.structured_output && !answers_image(t)) {
        // Whatever document a host returns conforms: an object, nothing required.
        yyjson_mut_val *out = yyjson_mut_obj_add_obj(doc, tool, "outputSchema");
        yyjson_mut_obj_add_str(doc, out, "type", "object");
    }
    yyjson_mut_val *ann = yyjson_mut_obj_add_obj(doc, tool, "annotations");
    yyjson_mut_obj_add_bool(doc, ann, "readOnlyHint", t.read_only != 0);
    return tool;
}

static void mcp_handle_tools_list(const mcp_req &r) {
    mrc_backend_hold hold(r.s);
    const mrc_backend *b = hold.get();
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_val *tools = yyjson_mut_obj_add_arr(rd.d(), rd.result, "tools");
    for (const mrc_tool_spec &t : g_tools) {
        if (r.ro && !t.read_only) continue;
        if (b && !backend_supports_tool(b, t.id)) continue;
        yyjson_mut_arr_append(tools, build_tool(rd.d(), t, *r.rev));
    }
    send_result(r, rd, k_listing_hint);
}

// ---------------------------------------------------------------------------------------------
// Tool invocation

// The document of a successful call as structured content: the text's object itself or, for a
// host whose text is not a JSON object, that text under "text", so that the result always
// matches the declared schema (an object without required members).
static void add_structured_content(yyjson_mut_doc *d, yyjson_mut_val *result, const char *text, size_t len) {
    doc_ptr parsed(yyjson_read(text, len, 0));
    yyjson_val *root = parsed ? yyjson_doc_get_root(parsed.get()) : nullptr;
    yyjson_mut_val *v;
    if (yyjson_is_obj(root)) {
        v = yyjson_val_mut_copy(d, root);
    } else {
        v = yyjson_mut_obj(d);
        yyjson_mut_obj_add_strn(d, v, "text", text, len);
    }
    yyjson_mut_obj_add_val(d, result, "structuredContent", v);
}

// A result with one text item; `structured`: the text is the call's document, sent as structured
// content as well where the revision has it.
static void send_tool_text_result(const mcp_req &r, const char *text, size_t text_len, int is_error,
                                  bool structured = false) {
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    if (!text) {
        text = "{}";
        text_len = 2;
    } else if (text_len == 0) {
        text_len = strlen(text);
    }
    yyjson_mut_val *content = yyjson_mut_obj_add_arr(d, rd.result, "content");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, content);
    yyjson_mut_obj_add_str(d, item, "type", "text");
    yyjson_mut_obj_add_strn(d, item, "text", text, text_len); // referenced: lives until written
    if (structured && !is_error && r.rev->structured_output) add_structured_content(d, rd.result, text, text_len);
    if (is_error) yyjson_mut_obj_add_bool(d, rd.result, "isError", true);
    send_result(r, rd);
}

static void send_tool_image_result(const mcp_req &r, const uint8_t *png, size_t png_len) {
    size_t b64_len = 0;
    text_ptr b64(mrc_base64_encode(png, png_len, &b64_len));
    if (!b64) return send_tool_text_result(r, "Out of memory encoding PNG", 0, 1);
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *content = yyjson_mut_obj_add_arr(d, rd.result, "content");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, content);
    yyjson_mut_obj_add_str(d, item, "type", "image");
    yyjson_mut_obj_add_str(d, item, "mimeType", "image/png");
    yyjson_mut_obj_add_strn(d, item, "data", b64.get(), b64_len);
    send_result(r, rd);
}

// The answer to a call that reached the backend.
static void send_call_result(const mcp_req &r, const tool_call &c) {
    if (c.image) {
        if (c.rc == 0 && c.png && c.png_len) return send_tool_image_result(r, c.png, c.png_len);
        return send_tool_text_result(r, mrc_strerror(c.rc ? c.rc : MRC_ERR_BACKEND), 0, 1);
    }
    size_t len = c.json && c.json_len == 0 ? strlen(c.json) : c.json_len;
    bool has_text = c.json && len > 0; // an empty text is a plain acknowledgement, as on REST
    if (c.rc != 0) {
        if (has_text) return send_tool_text_result(r, c.json, len, 1);
        return send_tool_text_result(r, mrc_strerror(c.rc), 0, 1);
    }
    if (has_text) return send_tool_text_result(r, c.json, len, 0, true);
    send_tool_text_result(r, k_ok_text, strlen(k_ok_text), 0, true);
}

static const mrc_tool_spec *tool_named(yyjson_val *name) {
    for (const mrc_tool_spec &t : g_tools)
        if (yyjson_equals_str(name, t.name)) return &t;
    return nullptr;
}

static void mcp_handle_tools_call(const mcp_req &r) {
    yyjson_val *params = r.params;
    if (!yyjson_is_obj(params)) return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Invalid params: expected object");
    yyjson_val *name = yyjson_obj_get(params, "name");
    if (!yyjson_is_str(name)) return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Missing 'name' in params");
    const mrc_tool_spec *tool = tool_named(name);
    if (!tool) {
        char msg[256];
        format_name_msg(msg, "Tool not found: ", yyjson_get_str(name));
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, msg);
    }
    if (r.ro && !tool->read_only)
        return send_jsonrpc_error(r.out, r.id, k_read_only, "Read-only mode: tool is not permitted");

    mrc_backend_hold hold(r.s);
    const mrc_backend *b = hold.get();
    if (!b || !backend_supports_tool(b, tool->id))
        return send_tool_text_result(r, "Backend does not implement this tool", 0, 1);
    yyjson_val *args = yyjson_obj_get(params, "arguments");
    if (args && !yyjson_is_obj(args))
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, "'arguments' must be an object");

    tool_call c(b, args);
    switch (tool->invoke(c)) {
    case call_status::refused:
        if (r.rev->refusal_results) return send_tool_text_result(r, c.refusal, 0, 1);
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, c.refusal);
    case call_status::nomem:
        return send_nomem(r.out);
    case call_status::called:
        break;
    }
    send_call_result(r, c);
    if (!tool->read_only && c.rc == MRC_OK) mrc_events_changed(r.s);
    // `c` releases the backend's outputs here, after the answer has been written.
}

// ---------------------------------------------------------------------------------------------
// Resources: the player's documents by URI, read through the same backend calls as the tools

namespace {

struct mcp_resource {
    const char *uri;
    const char *name;
    const char *title;
    const char *description;
    const char *mime_type;
    mrc_tool_id reader; // the tool whose call, without arguments, reads the resource
};

constexpr mcp_resource k_resources[] = {
    {"player://state", "state", "Playback state",
     "Media, playing or paused, position, duration, rate, volume and the active tracks.", "application/json",
     TOOL_GET_STATE},
    {"player://tracks", "tracks", "Tracks", "Video, audio and subtitle tracks of the current media.",
     "application/json", TOOL_GET_TRACKS},
    {"player://chapters", "chapters", "Chapters", "Chapters of the current media.", "application/json",
     TOOL_GET_CHAPTERS},
    {"player://frame.png", "frame.png", "Current frame",
     "The video frame on screen, subtitles included, as a PNG image.", "image/png", TOOL_CAPTURE_FRAME},
};

} // namespace

static const mcp_resource *resource_named(yyjson_val *uri) {
    for (const mcp_resource &res : k_resources)
        if (yyjson_equals_str(uri, res.uri)) return &res;
    return nullptr;
}

// Listed: the resources the installed backend can read (all of them while none is installed,
// as for the tools).
static void mcp_handle_resources_list(const mcp_req &r) {
    mrc_backend_hold hold(r.s);
    const mrc_backend *b = hold.get();
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *list = yyjson_mut_obj_add_arr(d, rd.result, "resources");
    for (const mcp_resource &res : k_resources) {
        if (b && !backend_supports_tool(b, res.reader)) continue;
        yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, list);
        yyjson_mut_obj_add_str(d, item, "uri", res.uri);
        yyjson_mut_obj_add_str(d, item, "name", res.name);
        yyjson_mut_obj_add_str(d, item, "title", res.title);
        yyjson_mut_obj_add_str(d, item, "description", res.description);
        yyjson_mut_obj_add_str(d, item, "mimeType", res.mime_type);
    }
    send_result(r, rd, k_listing_hint);
}

static void mcp_handle_resource_templates_list(const mcp_req &r) {
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_obj_add_arr(rd.d(), rd.result, "resourceTemplates");
    send_result(r, rd, k_listing_hint);
}

static void send_resource_not_found(const mcp_req &r, yyjson_val *uri) {
    char msg[256];
    format_name_msg(msg, "Resource not found: ", yyjson_get_str(uri));
    send_jsonrpc_error_with(r.out, 200, r.id, k_invalid_params, msg, [uri](yyjson_mut_doc *d, yyjson_mut_val *err) {
        yyjson_mut_val *data = yyjson_mut_obj_add_obj(d, err, "data");
        yyjson_mut_obj_add_strn(d, data, "uri", yyjson_get_str(uri), yyjson_get_len(uri));
    });
}

static void mcp_handle_resources_read(const mcp_req &r) {
    yyjson_val *uri = yyjson_obj_get(r.params, "uri");
    if (!yyjson_is_str(uri)) return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Missing 'uri' in params");
    const mcp_resource *res = resource_named(uri);
    mrc_backend_hold hold(r.s);
    const mrc_backend *b = hold.get();
    if (!res || !b || !backend_supports_tool(b, res->reader)) return send_resource_not_found(r, uri);

    tool_call c(b, nullptr);
    if (g_tools[res->reader].invoke(c) != call_status::called) return send_nomem(r.out);
    size_t len = c.json && c.json_len == 0 ? strlen(c.json) : c.json_len;
    if (c.rc != 0 || (c.image ? !c.png || !c.png_len : !c.json || !len)) {
        const char *why = c.rc != 0 && c.json && len ? c.json : mrc_strerror(c.rc ? c.rc : MRC_ERR_BACKEND);
        return send_jsonrpc_error(r.out, r.id, k_internal_error, why);
    }
    size_t b64_len = 0;
    text_ptr b64(c.image ? mrc_base64_encode(c.png, c.png_len, &b64_len) : nullptr);
    if (c.image && !b64) return send_nomem(r.out);

    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *contents = yyjson_mut_obj_add_arr(d, rd.result, "contents");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, contents);
    yyjson_mut_obj_add_str(d, item, "uri", res->uri);
    yyjson_mut_obj_add_str(d, item, "mimeType", res->mime_type);
    if (c.image)
        yyjson_mut_obj_add_strn(d, item, "blob", b64.get(), b64_len);
    else
        yyjson_mut_obj_add_strn(d, item, "text", c.json, len);
    send_result(r, rd, k_live_hint);
}

// ---------------------------------------------------------------------------------------------
// subscriptions/listen: a stateless-era client watches the player's resources on one long-lived
// answer, carried by the event thread like GET /api/v1/events (same limit of streams, ended by
// the client closing it, by mrc_stop and when its token stops being valid).

namespace {

constexpr char k_sse_message[] = "event: message\ndata: ";
constexpr char k_sse_end[] = "\n\n";
constexpr char k_stream_ct[] = "text/event-stream";
constexpr char k_stream_headers[] = "Cache-Control: no-store\r\n";

static_assert(sizeof k_resources / sizeof k_resources[0] <= 32, "a listen stream keeps one bit per resource");

// One listen stream: the resources it watches and the listen request's id as compact JSON, as
// the client sent it, repeated in every message.
struct listen_ctx {
    uint32_t watched; // bit i: k_resources[i]
    char *id_json;    // malloc'd
};

void listen_release(void *ctx) {
    listen_ctx *l = static_cast<listen_ctx *>(ctx);
    if (!l) return;
    free(l->id_json);
    free(l);
}

// Every change of the player's state may change each watched resource: all are announced.
int listen_format(void *ctx, const mrc_event_doc *doc, mrc_buf *out) {
    const listen_ctx *l = static_cast<const listen_ctx *>(ctx);
    if (doc->error) return 0; // a failed read changes nothing a client could fetch
    for (size_t i = 0; i < sizeof k_resources / sizeof k_resources[0]; i++) {
        if (!(l->watched & (1u << i))) continue;
        if (mrc_buf_appendf(out,
                            "%s{\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/updated\",\"params\":{"
                            "\"uri\":\"%s\",\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":%s}}}%s",
                            k_sse_message, k_resources[i].uri, l->id_json, k_sse_end) != 0)
            return -1;
    }
    return 0;
}

constexpr mrc_stream_kind k_listen_kind = {listen_format, listen_release, false};

// Appends one JSON-RPC message of the stream (a notification or the closing result) as an event.
bool append_event(mrc_buf *out, yyjson_mut_doc *d) {
    size_t len = 0;
    text_ptr text(yyjson_mut_write(d, 0, &len));
    return text && mrc_buf_append_str(out, k_sse_message) == 0 && mrc_buf_append(out, text.get(), len) == 0 &&
           mrc_buf_append_str(out, k_sse_end) == 0;
}

// `_meta` naming the subscription, added to `obj`.
void add_subscription_meta(yyjson_mut_doc *d, yyjson_mut_val *obj, yyjson_val *id) {
    yyjson_mut_val *meta = yyjson_mut_obj_add_obj(d, obj, "_meta");
    yyjson_mut_obj_add_val(d, meta, "io.modelcontextprotocol/subscriptionId", jsonrpc_id_value(d, id));
}

} // namespace

static void mcp_handle_listen(const mcp_req &r) {
    yyjson_val *wanted = yyjson_obj_get(r.params, "notifications");
    if (!yyjson_is_obj(wanted))
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Invalid params: expected object 'notifications'");

    // The part honoured: resources of the player that the backend can read, as long as it can
    // read the state, by which the event thread sees changes. Lists never change.
    listen_ctx *l = static_cast<listen_ctx *>(calloc(1, sizeof *l));
    if (!l) return send_nomem(r.out);
    {
        mrc_backend_hold hold(r.s);
        const mrc_backend *b = hold.get();
        yyjson_val *uris = yyjson_obj_get(wanted, "resourceSubscriptions");
        size_t i, n;
        yyjson_val *u;
        yyjson_arr_foreach(uris, i, n, u) {
            const mcp_resource *res = resource_named(u);
            if (res && b && b->get_state_json && backend_supports_tool(b, res->reader))
                l->watched |= 1u << (res - k_resources);
        }
    }
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr ack(yyjson_mut_doc_new(nullptr));
    mut_doc_ptr id_doc(yyjson_mut_doc_new(nullptr));
    mrc_buf opening;
    mrc_buf_init(&opening);
    bool ok = ack && id_doc;
    if (ok) {
        // The id as it is echoed everywhere else, kept as JSON text for the event thread.
        l->id_json = yyjson_mut_val_write(jsonrpc_id_value(id_doc.get(), r.id), 0, nullptr);

        yyjson_mut_doc *d = ack.get();
        root = yyjson_mut_obj(d);
        yyjson_mut_doc_set_root(d, root);
        yyjson_mut_obj_add_str(d, root, "jsonrpc", "2.0");
        yyjson_mut_obj_add_str(d, root, "method", "notifications/subscriptions/acknowledged");
        yyjson_mut_val *params = yyjson_mut_obj_add_obj(d, root, "params");
        yyjson_mut_val *honoured = yyjson_mut_obj_add_obj(d, params, "notifications");
        if (l->watched) {
            yyjson_mut_val *list = yyjson_mut_obj_add_arr(d, honoured, "resourceSubscriptions");
            for (size_t i = 0; i < sizeof k_resources / sizeof k_resources[0]; i++)
                if (l->watched & (1u << i)) yyjson_mut_arr_add_str(d, list, k_resources[i].uri);
        }
        add_subscription_meta(d, params, r.id);
        ok = l->id_json && mrc_http_build_stream_head(&opening, k_stream_ct, k_stream_headers) == 0 &&
             append_event(&opening, d);
    }
    if (!ok) {
        listen_release(l);
        mrc_buf_free(&opening);
        return send_nomem(r.out);
    }

    mrc_stream_spec spec{&k_listen_kind, l, mrc_events_token_of(r.s, r.http), opening.data, opening.len};
    int rc = mrc_events_open(r.s, r.http->conn, spec);
    if (rc == MRC_OK) return mrc_buf_free(&opening); // the stream owns `l` now
    listen_release(l);
    mrc_buf_free(&opening);
    if (rc == MRC_ERR_BUSY_STREAMS) return mrc_events_send_busy(r.out);
    if (rc == MRC_ERR_NOMEM) return send_nomem(r.out);

    // No socket to keep (in-process dispatch) or stopping: one complete answer that acknowledges
    // and then ends the subscription gracefully with its result.
    mrc_buf body;
    mrc_buf_init(&body);
    result_doc end(r.id);
    if (end.doc) {
        yyjson_mut_obj_add_str(end.d(), end.result, "resultType", "complete");
        add_subscription_meta(end.d(), end.result, r.id);
    }
    ok = end.doc && append_event(&body, ack.get()) && append_event(&body, end.d());
    if (ok) mrc_http_build_response(r.out, 200, "OK", k_stream_ct, k_stream_headers, body.data, body.len);
    else send_nomem(r.out);
    mrc_buf_free(&body);
}

// ---------------------------------------------------------------------------------------------
// Envelope and protocol methods

// The revision an initialize answers: the client's when this server speaks it in the initialize
// era, else the latest of that era; today's 2024-11-05 answer when the client names none.
static const mcp_revision &negotiated_revision(yyjson_val *params) {
    yyjson_val *v = yyjson_obj_get(params, "protocolVersion");
    if (!yyjson_is_str(v)) return k_oldest;
    const mcp_revision *r = revision_named(yyjson_get_str(v), yyjson_get_len(v));
    return r && !r->stateless ? *r : k_latest_initialize;
}

static void mcp_handle_initialize(const mcp_req &r) {
    const mcp_revision &rev = negotiated_revision(r.params);
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_obj_add_str(d, rd.result, "protocolVersion", rev.name);
    yyjson_mut_val *caps = yyjson_mut_obj_add_obj(d, rd.result, "capabilities");
    yyjson_mut_val *tools = yyjson_mut_obj_add_obj(d, caps, "tools");
    yyjson_mut_obj_add_bool(d, tools, "listChanged", false);
    if (rev.resources_cap) {
        // Nothing is remembered between requests, so there is nothing to subscribe to here.
        yyjson_mut_val *res = yyjson_mut_obj_add_obj(d, caps, "resources");
        yyjson_mut_obj_add_bool(d, res, "subscribe", false);
        yyjson_mut_obj_add_bool(d, res, "listChanged", false);
    }
    add_server_info(d, rd.result, "serverInfo", r.cfg);
    if (rev.resources_cap) yyjson_mut_obj_add_str(d, rd.result, "instructions", k_instructions);
    send_jsonrpc_doc(r.out, d);
}

static void mcp_handle_ping(const mcp_req &r) {
    result_doc rd(r.id);
    send_result(r, rd);
}

static void mcp_handle_discover(const mcp_req &r) {
    result_doc rd(r.id);
    if (!rd.doc) return send_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *versions = yyjson_mut_obj_add_arr(d, rd.result, "supportedVersions");
    yyjson_mut_arr_add_str(d, versions, k_stateless.name);
    yyjson_mut_val *caps = yyjson_mut_obj_add_obj(d, rd.result, "capabilities");
    yyjson_mut_val *tools = yyjson_mut_obj_add_obj(d, caps, "tools");
    yyjson_mut_obj_add_bool(d, tools, "listChanged", false);
    yyjson_mut_val *res = yyjson_mut_obj_add_obj(d, caps, "resources");
    yyjson_mut_obj_add_bool(d, res, "subscribe", true); // through subscriptions/listen
    yyjson_mut_obj_add_bool(d, res, "listChanged", false);
    yyjson_mut_obj_add_str(d, rd.result, "instructions", k_instructions);
    // The same for every client and token.
    send_result(r, rd, cache_hint{60000, "public"});
}

namespace {

enum era_mask : uint8_t { in_initialize_era = 1, in_stateless_era = 2, in_both = 3 };

struct mcp_method {
    const char *name;
    void (*handle)(const mcp_req &r);
    uint8_t eras;
};

// The stateless era drops initialize and ping (and everything it does not list): 404 there.
constexpr mcp_method k_methods[] = {
    {"initialize", &mcp_handle_initialize, in_initialize_era},
    {"ping", &mcp_handle_ping, in_initialize_era},
    {"tools/list", &mcp_handle_tools_list, in_both},
    {"tools/call", &mcp_handle_tools_call, in_both},
    {"resources/list", &mcp_handle_resources_list, in_both},
    {"resources/templates/list", &mcp_handle_resource_templates_list, in_both},
    {"resources/read", &mcp_handle_resources_read, in_both},
    {"server/discover", &mcp_handle_discover, in_stateless_era},
    {"subscriptions/listen", &mcp_handle_listen, in_stateless_era},
};

// The parameter that the Mcp-Name header repeats, per method.
struct name_source {
    const char *method;
    const char *param;
};
constexpr name_source k_name_sources[] = {
    {"tools/call", "name"},
    {"resources/read", "uri"},
    {"prompts/get", "name"},
};

// A refusal of the request as a whole, before any method runs.
struct refusal {
    int http_status;
    int code;
    std::string message;
    const char *requested; // for an unsupported version: the version asked for
};

std::string trimmed(const char *v) {
    std::string s(v ? v : "");
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Header values that are not plain ASCII arrive as "=?base64?<standard Base64>?=".
bool decode_header_value(const std::string &v, std::string *out) {
    static constexpr char k_open[] = "=?base64?", k_close[] = "?=";
    const size_t open = sizeof k_open - 1, close = sizeof k_close - 1;
    if (v.size() < open + close || v.compare(0, open, k_open) != 0 || v.compare(v.size() - close, close, k_close) != 0) {
        *out = v;
        return true;
    }
    std::string in = v.substr(open, v.size() - open - close);
    if (in.size() % 4) return false;
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < in.size(); i++) {
        char ch = in[i];
        int val;
        if (ch >= 'A' && ch <= 'Z') val = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') val = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') val = ch - '0' + 52;
        else if (ch == '+') val = 62;
        else if (ch == '/') val = 63;
        else if (ch == '=' && i + 2 >= in.size()) { pad++; continue; }
        else return false;
        if (pad) return false; // data after padding
        acc = (acc << 6) | static_cast<uint32_t>(val);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// The envelope of a stateless-era request is complete: a version string and the client's
// capabilities, and the client's identity when it names one. Empty when it is.
std::string envelope_problem(yyjson_val *meta) {
    if (!yyjson_is_str(yyjson_obj_get(meta, k_meta_version)))
        return std::string(k_meta_version) + ": expected a protocol version string";
    yyjson_val *caps = yyjson_obj_get(meta, k_meta_caps);
    if (!caps) return std::string(k_meta_caps) + ": missing";
    if (!yyjson_is_obj(caps)) return std::string(k_meta_caps) + ": expected an object";
    yyjson_val *client = yyjson_obj_get(meta, k_meta_client);
    if (client && !(yyjson_is_obj(client) && yyjson_is_str(yyjson_obj_get(client, "name")) &&
                    yyjson_is_str(yyjson_obj_get(client, "version"))))
        return std::string(k_meta_client) + ": expected an object with string name and version";
    return std::string();
}

// Checks a stateless-era request's envelope and headers against each other and its body, in the
// order clients of that era expect: envelope, version header, version, method header, name header.
bool check_stateless_request(const mrc_http_req *req, yyjson_val *meta, const char *method, yyjson_val *params,
                             refusal *why) {
    std::string problem = envelope_problem(meta);
    if (!problem.empty()) {
        *why = {400, k_invalid_params, "Invalid _meta envelope: " + problem, nullptr};
        return false;
    }
    const char *version = yyjson_get_str(yyjson_obj_get(meta, k_meta_version));
    const char *header = mrc_http_header(req, "MCP-Protocol-Version");
    if (!header) {
        *why = {400, k_header_mismatch, "Header mismatch: the MCP-Protocol-Version header is missing", nullptr};
        return false;
    }
    if (trimmed(header) != version) {
        *why = {400, k_header_mismatch,
                "Header mismatch: MCP-Protocol-Version names " + trimmed(header) + " but the request's _meta names " +
                    version,
                nullptr};
        return false;
    }
    if (strcmp(version, k_stateless.name) != 0) {
        *why = {400, k_unsupported_version, std::string("Unsupported protocol version: ") + version, version};
        return false;
    }
    const char *mh = mrc_http_header(req, "Mcp-Method");
    if (!mh || trimmed(mh) != method) {
        *why = {400, k_header_mismatch,
                mh ? "Header mismatch: Mcp-Method names " + trimmed(mh) + " but the request's method is " + method
                   : std::string("Header mismatch: the Mcp-Method header is missing"),
                nullptr};
        return false;
    }
    for (const name_source &ns : k_name_sources) {
        if (strcmp(ns.method, method) != 0) continue;
        yyjson_val *v = yyjson_obj_get(params, ns.param);
        if (!yyjson_is_str(v)) break; // the method itself refuses the missing parameter
        const char *nh = mrc_http_header(req, "Mcp-Name");
        std::string decoded;
        if (!nh) {
            *why = {400, k_header_mismatch, "Header mismatch: the Mcp-Name header is missing", nullptr};
            return false;
        }
        if (!decode_header_value(trimmed(nh), &decoded)) {
            *why = {400, k_header_mismatch, "Header mismatch: the Mcp-Name header is not valid Base64", nullptr};
            return false;
        }
        if (decoded != std::string(yyjson_get_str(v), yyjson_get_len(v))) {
            *why = {400, k_header_mismatch,
                    std::string("Header mismatch: Mcp-Name does not repeat the request's ") + ns.param, nullptr};
            return false;
        }
        break;
    }
    return true;
}

// The revision of an initialize-era request, from its MCP-Protocol-Version header; none is
// 2024-11-05, as before versions were negotiated.
const mcp_revision *initialize_era_revision(const mrc_http_req *req, const char *method, refusal *why) {
    const char *header = mrc_http_header(req, "MCP-Protocol-Version");
    if (!header) return &k_oldest;
    std::string v = trimmed(header);
    if (names_stateless_era(v.c_str())) {
        if (strcmp(method, "initialize") == 0)
            *why = {400, k_header_mismatch,
                    "Header mismatch: initialize belongs to the initialize era, but MCP-Protocol-Version names " + v,
                    nullptr};
        else
            *why = {400, k_invalid_params,
                    "Invalid params: MCP-Protocol-Version names " + v + " but the request has no _meta envelope (" +
                        k_meta_version + ")",
                    nullptr};
        return nullptr;
    }
    const mcp_revision *rev = revision_named(v.data(), v.size());
    if (!rev) {
        *why = {400, k_unsupported_version, "Unsupported protocol version: " + v, header};
        return nullptr;
    }
    return rev;
}

void send_refusal(mrc_buf *out, yyjson_val *id, const refusal &why, bool stateless) {
    send_jsonrpc_error_with(out, why.http_status, id, why.code, why.message.c_str(),
                            [&why, stateless](yyjson_mut_doc *d, yyjson_mut_val *err) {
                                if (!why.requested) return;
                                yyjson_mut_val *data = yyjson_mut_obj_add_obj(d, err, "data");
                                yyjson_mut_val *list = yyjson_mut_obj_add_arr(d, data, "supported");
                                for (const mcp_revision &rev : k_revisions)
                                    if (rev.stateless == stateless) yyjson_mut_arr_add_str(d, list, rev.name);
                                yyjson_mut_obj_add_strcpy(d, data, "requested", why.requested);
                            });
}

// The envelope's "_meta" when the request claims the stateless era, else null.
yyjson_val *stateless_envelope(yyjson_val *params) {
    yyjson_val *meta = yyjson_obj_get(params, "_meta");
    return yyjson_is_obj(meta) && yyjson_obj_get(meta, k_meta_version) ? meta : nullptr;
}

} // namespace

void mrc_handle_mcp(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, int effective_ro,
                    mrc_buf *out_resp) {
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
    // Read strictly (no BOM, comments, trailing commas, NaN, trailing content or bad UTF-8) within
    // the body's memory bound; a body over it is refused by HTTP status, before JSON-RPC.
    doc_ptr doc;
    if (mrc_json_read_body(req, &doc) == mrc_json_read::too_big) return mrc_json_send_too_big(out_resp);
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
    // Notifications of either era are accepted as they are; there is no state for them to change.
    static constexpr char k_notify[] = "notifications/";
    if (mlen >= sizeof k_notify - 1 && memcmp(m, k_notify, sizeof k_notify - 1) == 0) {
        mrc_http_build_response(out_resp, 202, "Accepted", MRC_JSON_CT, nullptr, nullptr, 0);
        return;
    }

    refusal why{};
    const mcp_revision *rev;
    if (yyjson_val *meta = stateless_envelope(params)) {
        if (!check_stateless_request(req, meta, m, params, &why)) return send_refusal(out_resp, id_val, why, true);
        rev = &k_stateless;
    } else {
        rev = initialize_era_revision(req, m, &why);
        if (!rev) return send_refusal(out_resp, id_val, why, false);
    }

    mcp_req r{s, cfg, req, id_val, params, effective_ro, rev, out_resp};
    uint8_t era = rev->stateless ? in_stateless_era : in_initialize_era;
    for (const mcp_method &entry : k_methods)
        if ((entry.eras & era) && yyjson_equals_str(method, entry.name)) return entry.handle(r);
    char msg[256];
    format_name_msg(msg, "Method not found: ", m);
    send_jsonrpc_error(out_resp, id_val, k_method_not_found, msg, rev->stateless ? 404 : 200);
}

} // namespace mrc::internal
