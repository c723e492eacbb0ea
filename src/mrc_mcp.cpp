// MCP endpoint: one JSON-RPC 2.0 message per POST /mcp, the constant catalogue of player tools
// and their invocation through the backend table, and the player's resources. Nothing is kept
// between requests: no session is ever issued. Each request names its own protocol revision:
// the initialize era by the MCP-Protocol-Version header (none: 2024-11-05, the oldest clients'
// exact answers), the stateless era by the "_meta" envelope of its params.
#include "mrc_mcp.h"

#include "mrc_registry.h"
#include "mrc_events.h"

#include "mrc_json_limit.h"
#include "mrc_png.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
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
    bool rich_tools;        // tools carry every hint and schemas with enums and ranges
    bool resources_cap;     // initialize declares "resources" (nothing to subscribe to: stateless)
    bool structured_output; // a title on each tool; tools that answer a document declare and send it
                            // as structured content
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

// A request's id as its answers repeat it. `whole`: a string id is repeated whole, an escaped NUL
// included, as the revisions that negotiate have it; otherwise it ends at its first NUL, as the
// oldest clients have always been answered.
struct rpc_id {
    yyjson_val *val;
    bool whole;
    rpc_id(yyjson_val *v = nullptr, bool w = false) : val(v), whole(w) {}
};

// The longest string id the revisions that negotiate accept, in bytes: what a listen stream keeps
// and repeats in every message stays small.
constexpr size_t k_max_id_bytes = 256;

} // namespace

// ---------------------------------------------------------------------------------------------
// JSON-RPC response builders

// The request's id as every answer repeats it.
static yyjson_mut_val *jsonrpc_id_value(yyjson_mut_doc *doc, rpc_id id) {
    yyjson_val *v = id.val;
    if (!v || yyjson_is_null(v)) return yyjson_mut_null(doc);
    if (yyjson_is_str(v))
        return id.whole ? yyjson_mut_strncpy(doc, yyjson_get_str(v), yyjson_get_len(v))
                        : yyjson_mut_strcpy(doc, yyjson_get_str(v)); // ends at the first NUL
    if (yyjson_is_uint(v)) return yyjson_mut_uint(doc, yyjson_get_uint(v));
    if (yyjson_is_sint(v)) return yyjson_mut_sint(doc, yyjson_get_sint(v));
    return yyjson_mut_sint(doc, 0);
}

static void add_jsonrpc_id(yyjson_mut_doc *doc, yyjson_mut_val *root, rpc_id id) {
    yyjson_mut_obj_add_val(doc, root, "id", jsonrpc_id_value(doc, id));
}

// A new response document whose root already holds "jsonrpc" and "id"; null when out of memory.
static yyjson_mut_doc *new_response(rpc_id id_val, yyjson_mut_val **out_root) {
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
static void send_jsonrpc_error_with(mrc_buf *out_resp, int http_status, rpc_id id_val, int code,
                                    const char *message, Data add_data) {
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr doc(new_response(id_val, &root));
    if (!doc) return mrc_http_build_nomem(out_resp);
    yyjson_mut_val *err = yyjson_mut_obj_add_obj(doc.get(), root, "error");
    yyjson_mut_obj_add_int(doc.get(), err, "code", code);
    yyjson_mut_obj_add_str(doc.get(), err, "message", message ? message : "Error");
    add_data(doc.get(), err);
    send_jsonrpc_doc(out_resp, doc.get(), http_status);
}

static void send_jsonrpc_error(mrc_buf *out_resp, rpc_id id_val, int code, const char *message,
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
    rpc_id id;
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
    explicit result_doc(rpc_id id) : doc(new_response(id, &root)) {
        if (doc) result = yyjson_mut_obj_add_obj(doc.get(), root, "result");
    }
    yyjson_mut_doc *d() const { return doc.get(); }
};

} // namespace

// Writes a finished result; the stateless era types every result and names the server in it.
static void send_result(const mcp_req &r, result_doc &rd, cache_hint hint = k_no_cache_hint) {
    if (!rd.doc) return mrc_http_build_nomem(r.out);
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

// The tools are the operations of the registry (mrc_registry.h), in its order.

using tool_call = mrc_op_call;

// Whether the backend implements the operation. Takes the table the caller holds (one snapshot
// per request), so a call never mixes two installed backends.
static bool backend_supports(const mrc_backend *b, const mrc_op &op) { return op.has(b); }

// The description of an argument in the richer listing: its own text and, while the simulated
// player is the backend, the range that only the backend checks.
static yyjson_mut_val *arg_description(yyjson_mut_doc *doc, const mrc_arg &a, bool simulated) {
    if (!simulated || !a.limits.simulated) return yyjson_mut_str(doc, a.desc);
    std::string text = std::string(a.desc) + ". " + a.limits.simulated;
    return yyjson_mut_strncpy(doc, text.data(), text.size());
}

// What the library checks of an argument, for clients that read more than types: the allowed
// strings and the range.
static void add_arg_limits(yyjson_mut_doc *doc, yyjson_mut_val *prop, const mrc_arg &a) {
    if (a.choices || a.limits.names) {
        yyjson_mut_val *names = yyjson_mut_obj_add_arr(doc, prop, "enum");
        for (uint8_t k = 0; k < a.choice_count; k++) yyjson_mut_arr_add_str(doc, names, a.choices[k].name);
        for (uint8_t k = 0; k < a.limits.name_count; k++) yyjson_mut_arr_add_str(doc, names, a.limits.names[k]);
    }
    bool counted = a.kind == mrc_arg_kind::count;
    if (counted || a.limits.ranged) {
        yyjson_mut_obj_add_int(doc, prop, "minimum", counted ? a.min : a.limits.minimum);
        yyjson_mut_obj_add_int(doc, prop, "maximum", counted ? a.max : a.limits.maximum);
    }
}

// One tool as tools/list shows it in `rev`; 2024-11-05 clients get the original listing, later
// ones titles, every hint and the limits of the arguments.
static yyjson_mut_val *build_tool(yyjson_mut_doc *doc, const mrc_op &t, const mcp_revision &rev, bool simulated) {
    yyjson_mut_val *tool = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_str(doc, tool, "name", t.tool);
    if (rev.structured_output) yyjson_mut_obj_add_str(doc, tool, "title", t.title);
    yyjson_mut_obj_add_str(doc, tool, "description", t.description);
    yyjson_mut_val *schema = yyjson_mut_obj_add_obj(doc, tool, "inputSchema");
    yyjson_mut_obj_add_str(doc, schema, "type", "object");
    yyjson_mut_val *props = yyjson_mut_obj_add_obj(doc, schema, "properties");
    yyjson_mut_val *required = yyjson_mut_obj_add_arr(doc, schema, "required");
    for (uint8_t i = 0; i < t.arg_count; i++) {
        const mrc_arg &p = t.args[i];
        if (!p.type) continue;
        yyjson_mut_val *prop = yyjson_mut_obj_add_obj(doc, props, p.name);
        yyjson_mut_obj_add_str(doc, prop, "type", p.type);
        if (p.desc) {
            yyjson_mut_obj_add_val(doc, prop, "description",
                                   rev.rich_tools ? arg_description(doc, p, simulated) : yyjson_mut_str(doc, p.desc));
        }
        if (rev.rich_tools) add_arg_limits(doc, prop, p);
        if (p.required) yyjson_mut_arr_add_str(doc, required, p.name);
    }
    if (rev.structured_output && t.result != mrc_result::png) {
        // Whatever document a host returns conforms: an object, nothing required.
        yyjson_mut_val *out = yyjson_mut_obj_add_obj(doc, tool, "outputSchema");
        yyjson_mut_obj_add_str(doc, out, "type", "object");
    }
    yyjson_mut_val *ann = yyjson_mut_obj_add_obj(doc, tool, "annotations");
    if (rev.rich_tools) yyjson_mut_obj_add_str(doc, ann, "title", t.title);
    yyjson_mut_obj_add_bool(doc, ann, "readOnlyHint", !t.changes);
    if (rev.rich_tools) {
        // Stated even where they equal the defaults, which assume the worst for an absent hint.
        yyjson_mut_obj_add_bool(doc, ann, "destructiveHint", t.changes && t.destructive);
        yyjson_mut_obj_add_bool(doc, ann, "idempotentHint", t.idempotent);
        yyjson_mut_obj_add_bool(doc, ann, "openWorldHint", t.open_world);
    }
    return tool;
}

static void mcp_handle_tools_list(const mcp_req &r) {
    mrc_backend_hold hold(r.s);
    const mrc_backend *b = hold.get();
    result_doc rd(r.id);
    if (!rd.doc) return mrc_http_build_nomem(r.out);
    yyjson_mut_val *tools = yyjson_mut_obj_add_arr(rd.d(), rd.result, "tools");
    const bool simulated = hold.simulated();
    for (size_t i = 0; i < k_op_count; i++) {
        const mrc_op &t = k_ops[i];
        if (r.ro && t.changes) continue;
        if (b && !backend_supports(b, t)) continue;
        yyjson_mut_arr_append(tools, build_tool(rd.d(), t, *r.rev, simulated));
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
    if (!rd.doc) return mrc_http_build_nomem(r.out);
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
    if (!rd.doc) return mrc_http_build_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *content = yyjson_mut_obj_add_arr(d, rd.result, "content");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, content);
    yyjson_mut_obj_add_str(d, item, "type", "image");
    yyjson_mut_obj_add_str(d, item, "mimeType", "image/png");
    yyjson_mut_obj_add_strn(d, item, "data", b64.get(), b64_len);
    send_result(r, rd);
}

// The answer to a call that reached the backend: the image, the document, or a tool error with
// the host's message (the code's own text when it gave none).
static void send_call_result(const mcp_req &r, const tool_call &c) {
    if (c.rc != 0) return send_tool_text_result(r, c.text ? c.text : mrc_strerror(c.rc), c.text_len, 1);
    if (c.image) {
        if (c.png && c.png_len && !mrc_is_png(c.png, c.png_len)) return send_tool_text_result(r, k_backend_not_png, 0, 1);
        if (c.png && c.png_len) return send_tool_image_result(r, c.png, c.png_len);
        return send_tool_text_result(r, mrc_strerror(MRC_ERR_BACKEND), 0, 1);
    }
    if (c.bad_json) return send_tool_text_result(r, k_backend_invalid_json, 0, 1);
    // No text, or an empty one, is a plain acknowledgement, as on REST.
    if (c.text) return send_tool_text_result(r, c.text, c.text_len, 0, true);
    send_tool_text_result(r, k_ok_text, strlen(k_ok_text), 0, true);
}

static void mcp_handle_tools_call(const mcp_req &r) {
    yyjson_val *params = r.params;
    if (!yyjson_is_obj(params)) return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Invalid params: expected object");
    yyjson_val *name = yyjson_obj_get(params, "name");
    if (!yyjson_is_str(name)) return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Missing 'name' in params");
    const mrc_op *tool = mrc_op_by_tool(yyjson_get_str(name), yyjson_get_len(name));
    if (!tool) {
        char msg[256];
        format_name_msg(msg, "Tool not found: ", yyjson_get_str(name));
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, msg);
    }
    if (r.ro && tool->changes)
        return send_jsonrpc_error(r.out, r.id, k_read_only, "Read-only mode: tool is not permitted");

    mrc_backend_hold hold(r.s);
    const mrc_backend *b = hold.get();
    if (!b || !backend_supports(b, *tool))
        return send_tool_text_result(r, "Backend does not implement this tool", 0, 1);
    yyjson_val *args = yyjson_obj_get(params, "arguments");
    if (args && !yyjson_is_obj(args))
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, "'arguments' must be an object");

    tool_call c(b);
    switch (mrc_op_read(*tool, mrc_arg_source{MRC_FRONT_MCP, args, nullptr, nullptr, -1}, c)) {
    case mrc_read::refused:
        if (r.rev->refusal_results) return send_tool_text_result(r, c.refusal, 0, 1);
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, c.refusal);
    case mrc_read::nomem:
        return mrc_http_build_nomem(r.out);
    case mrc_read::ok:
        break;
    }
    if (!mrc_op_run(r.s, r.cfg, *tool, c, r.http->conn != nullptr, hold.simulated()))
        return send_tool_text_result(r, k_backend_busy, 0, 1);
    send_call_result(r, c);
    if (c.rc == MRC_OK) mrc_op_changed(r.s, *tool);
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
    const char *reader; // the tool whose call, without arguments, reads the resource
    unsigned document;  // the player's document whose change announces it (MRC_CHANGED_* bit)
};

// A resource whose reading tool the registry lacks is neither listed nor read.
constexpr mcp_resource k_resources[] = {
    {"player://state", "state", "Playback state",
     "Media, playing or paused, position, duration, rate, volume and the active tracks.", "application/json",
     "player_get_state", MRC_CHANGED_STATE},
    {"player://tracks", "tracks", "Tracks", "Video, audio and subtitle tracks of the current media.",
     "application/json", "player_get_tracks", MRC_CHANGED_TRACKS},
    {"player://chapters", "chapters", "Chapters", "Chapters of the current media.", "application/json",
     "player_get_chapters", MRC_CHANGED_CHAPTERS},
    {"player://queue", "queue", "Play queue", "The items queued for playing and which one is current.",
     "application/json", "player_get_queue", MRC_CHANGED_QUEUE},
    {"player://frame.png", "frame.png", "Current frame",
     "The video frame on screen, subtitles included, as a PNG image.", "image/png", "player_capture_frame",
     MRC_CHANGED_STATE}, // the frame moves with the position
};

} // namespace

// The operation that reads the resource, when the backend implements it (any known one while no
// backend is installed, as for the tools); null otherwise.
static const mrc_op *resource_reader(const mcp_resource &res, const mrc_backend *b, bool none_is_any) {
    const mrc_op *op = mrc_op_by_tool(res.reader, strlen(res.reader));
    if (!op) return nullptr;
    if (!b) return none_is_any ? op : nullptr;
    return backend_supports(b, *op) ? op : nullptr;
}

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
    if (!rd.doc) return mrc_http_build_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *list = yyjson_mut_obj_add_arr(d, rd.result, "resources");
    for (const mcp_resource &res : k_resources) {
        if (!resource_reader(res, b, true)) continue;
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
    if (!rd.doc) return mrc_http_build_nomem(r.out);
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
    const mrc_op *op = res ? resource_reader(*res, b, false) : nullptr;
    if (!op) return send_resource_not_found(r, uri);

    tool_call c(b);
    if (!mrc_op_run(r.s, r.cfg, *op, c, r.http->conn != nullptr, hold.simulated()))
        return send_jsonrpc_error(r.out, r.id, k_internal_error, k_backend_busy);
    if (c.rc != 0 || (c.image ? !c.png || !c.png_len : !c.text)) {
        // The host's message is its given length, which need not end at a NUL.
        text_ptr msg(c.rc != 0 && c.text ? mrc_strndup(c.text, c.text_len) : nullptr);
        const char *why = msg && msg.get()[0] ? msg.get() : mrc_strerror(c.rc ? c.rc : MRC_ERR_BACKEND);
        return send_jsonrpc_error(r.out, r.id, k_internal_error, why);
    }
    if (c.bad_json) return send_jsonrpc_error(r.out, r.id, k_internal_error, k_backend_invalid_json);
    if (c.image && !mrc_is_png(c.png, c.png_len)) return send_jsonrpc_error(r.out, r.id, k_internal_error, k_backend_not_png);
    size_t b64_len = 0;
    text_ptr b64(c.image ? mrc_base64_encode(c.png, c.png_len, &b64_len) : nullptr);
    if (c.image && !b64) return mrc_http_build_nomem(r.out);

    result_doc rd(r.id);
    if (!rd.doc) return mrc_http_build_nomem(r.out);
    yyjson_mut_doc *d = rd.d();
    yyjson_mut_val *contents = yyjson_mut_obj_add_arr(d, rd.result, "contents");
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(d, contents);
    yyjson_mut_obj_add_str(d, item, "uri", res->uri);
    yyjson_mut_obj_add_str(d, item, "mimeType", res->mime_type);
    if (c.image)
        yyjson_mut_obj_add_strn(d, item, "blob", b64.get(), b64_len);
    else
        yyjson_mut_obj_add_strn(d, item, "text", c.text, c.text_len);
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

// The longest JSON text of an accepted id: a string of k_max_id_bytes bytes, each written as a
// \u00XX escape at worst, in its quotes (integers are far shorter).
constexpr size_t k_max_id_json = 6 * k_max_id_bytes + 2;

// One listen stream: the resources it watches and the listen request's id, written once as
// compact JSON, as the client sent it, and repeated in every message. Its size is fixed: a stream
// costs the same whatever its id.
struct listen_ctx {
    uint32_t watched; // bit i: k_resources[i]
    char id_json[k_max_id_json + 1];
};

void listen_release(void *ctx) { free(ctx); }

// Writes the id's JSON text into the stream's own field; false when it cannot be written or is
// longer than any accepted id's.
bool keep_listen_id(listen_ctx *l, rpc_id id) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    size_t len = 0;
    text_ptr text(doc ? yyjson_mut_val_write(jsonrpc_id_value(doc.get(), id), 0, &len) : nullptr);
    if (!text || len > k_max_id_json) return false;
    memcpy(l->id_json, text.get(), len);
    l->id_json[len] = '\0';
    return true;
}

// A document that changed announces each watched resource it stands for.
int listen_format(void *ctx, const mrc_event_doc *doc, mrc_buf *out) {
    const listen_ctx *l = static_cast<const listen_ctx *>(ctx);
    if (doc->error) return 0; // a failed read changes nothing a client could fetch
    for (size_t i = 0; i < sizeof k_resources / sizeof k_resources[0]; i++) {
        if (!(l->watched & (1u << i)) || !(k_resources[i].document & doc->what)) continue;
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
void add_subscription_meta(yyjson_mut_doc *d, yyjson_mut_val *obj, rpc_id id) {
    yyjson_mut_val *meta = yyjson_mut_obj_add_obj(d, obj, "_meta");
    yyjson_mut_obj_add_val(d, meta, "io.modelcontextprotocol/subscriptionId", jsonrpc_id_value(d, id));
}

} // namespace

static void mcp_handle_listen(const mcp_req &r) {
    yyjson_val *wanted = yyjson_obj_get(r.params, "notifications");
    if (!yyjson_is_obj(wanted))
        return send_jsonrpc_error(r.out, r.id, k_invalid_params, "Invalid params: expected object 'notifications'");

    // The part honoured: resources of the player that the backend can read, as long as it can
    // read the document by whose changes the event thread sees theirs. Lists never change.
    listen_ctx *l = static_cast<listen_ctx *>(calloc(1, sizeof *l));
    if (!l) return mrc_http_build_nomem(r.out);
    {
        mrc_backend_hold hold(r.s);
        const mrc_backend *b = hold.get();
        yyjson_val *uris = yyjson_obj_get(wanted, "resourceSubscriptions");
        size_t i, n;
        yyjson_val *u;
        yyjson_arr_foreach(uris, i, n, u) {
            const mcp_resource *res = resource_named(u);
            if (res && mrc_events_can_read(b, res->document) && resource_reader(*res, b, false))
                l->watched |= 1u << (res - k_resources);
        }
    }
    yyjson_mut_val *root = nullptr;
    mut_doc_ptr ack(yyjson_mut_doc_new(nullptr));
    mrc_buf opening;
    mrc_buf_init(&opening);
    // The id as it is echoed everywhere else, kept as JSON text for the event thread.
    bool ok = ack && keep_listen_id(l, r.id);
    if (ok) {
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
        ok = mrc_http_build_stream_head(&opening, k_stream_ct, k_stream_headers) == 0 &&
             append_event(&opening, d);
    }
    if (!ok) {
        listen_release(l);
        mrc_buf_free(&opening);
        return mrc_http_build_nomem(r.out);
    }

    mrc_stream_setup setup{&k_listen_kind, l, mrc_events_token_of(r.cfg, r.http), opening.data, opening.len};
    int rc = mrc_events_open(r.s, r.http->conn, setup);
    if (rc == MRC_OK) return mrc_buf_free(&opening); // the stream owns `l` now
    listen_release(l);
    mrc_buf_free(&opening);
    if (rc == MRC_ERR_BUSY_STREAMS) return mrc_events_send_busy(r.out);
    if (rc == MRC_ERR_NOMEM) return mrc_http_build_nomem(r.out);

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
    else mrc_http_build_nomem(r.out);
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
    if (!rd.doc) return mrc_http_build_nomem(r.out);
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
    if (!rd.doc) return mrc_http_build_nomem(r.out);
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

// A header's value as a message quotes it: bytes that are not UTF-8 written as \xHH, so that the
// answer can always be written as JSON. Valid text is quoted as it is.
std::string quoted_header(const std::string &v) {
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(v.data());
    for (size_t i = 0; i < v.size();) {
        if (size_t n = mrc_utf8_seq_len(p + i)) { // header values hold no NUL: it stops at the end
            out.append(v, i, n);
            i += n;
            continue;
        }
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(p[i++]));
        out += hex;
    }
    return out;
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
                "Header mismatch: MCP-Protocol-Version names " + quoted_header(trimmed(header)) + " but the request's _meta names " +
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
                mh ? "Header mismatch: Mcp-Method names " + quoted_header(trimmed(mh)) + " but the request's method is " + method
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
    const std::string shown = quoted_header(v);
    if (names_stateless_era(v.c_str())) {
        if (strcmp(method, "initialize") == 0)
            *why = {400, k_header_mismatch,
                    "Header mismatch: initialize belongs to the initialize era, but MCP-Protocol-Version names " + shown,
                    nullptr};
        else
            *why = {400, k_invalid_params,
                    "Invalid params: MCP-Protocol-Version names " + shown + " but the request has no _meta envelope (" +
                        k_meta_version + ")",
                    nullptr};
        return nullptr;
    }
    const mcp_revision *rev = revision_named(v.data(), v.size());
    if (!rev) {
        *why = {400, k_unsupported_version, "Unsupported protocol version: " + shown, header};
        return nullptr;
    }
    return rev;
}

void send_refusal(mrc_buf *out, rpc_id id, const refusal &why, bool stateless) {
    send_jsonrpc_error_with(out, why.http_status, id, why.code, why.message.c_str(),
                            [&why, stateless](yyjson_mut_doc *d, yyjson_mut_val *err) {
                                if (!why.requested) return;
                                yyjson_mut_val *data = yyjson_mut_obj_add_obj(d, err, "data");
                                yyjson_mut_val *list = yyjson_mut_obj_add_arr(d, data, "supported");
                                for (const mcp_revision &rev : k_revisions)
                                    if (rev.stateless == stateless) yyjson_mut_arr_add_str(d, list, rev.name);
                                yyjson_mut_obj_add_strcpy(d, data, "requested", quoted_header(why.requested).c_str());
                            });
}

// The envelope's "_meta" when the request claims the stateless era, else null.
yyjson_val *stateless_envelope(yyjson_val *params) {
    yyjson_val *meta = yyjson_obj_get(params, "_meta");
    return yyjson_is_obj(meta) && yyjson_obj_get(meta, k_meta_version) ? meta : nullptr;
}

// Whether the request speaks a revision that negotiates: the stateless envelope, or an
// MCP-Protocol-Version header naming anything but 2024-11-05. Such requests follow JSON-RPC's
// rules strictly; the others are answered exactly as the oldest clients always were.
bool negotiates(const mrc_http_req *req, yyjson_val *params) {
    if (stateless_envelope(params)) return true;
    const char *header = mrc_http_header(req, "MCP-Protocol-Version");
    return header && trimmed(header) != k_oldest.name;
}

// What JSON-RPC refuses in a request of a revision that negotiates, or null: a member that the
// message's meaning rests on given twice (readers that take the last copy would see another
// request), or an id that is not a string (of at most k_max_id_bytes), an integer or null.
const char *strict_problem(yyjson_val *root, yyjson_val *id) {
    static constexpr const char *k_single[] = {"method", "id", "params"};
    static constexpr const char *k_twice[] = {"Invalid Request: duplicate member 'method'",
                                              "Invalid Request: duplicate member 'id'",
                                              "Invalid Request: duplicate member 'params'"};
    static_assert(std::size(k_single) == std::size(k_twice), "one message per member");
    int seen[std::size(k_single)] = {};
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root, i, n, key, val) {
        for (size_t k = 0; k < std::size(k_single); k++)
            if (yyjson_equals_str(key, k_single[k]) && ++seen[k] > 1) return k_twice[k];
    }
    if (id && !yyjson_is_null(id) && !yyjson_is_str(id) && !yyjson_is_int(id))
        return "Invalid Request: id must be a string, an integer or null";
    if (yyjson_is_str(id) && yyjson_get_len(id) > k_max_id_bytes) return "Invalid Request: id longer than 256 bytes";
    return nullptr;
}

} // namespace

void mrc_handle_mcp(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, int effective_ro,
                    mrc_buf *out_resp) {
    if (strcmp(req->method, "POST") != 0) {
        mrc_http_build_json_err(out_resp, 405, "method_not_allowed", "Use POST /mcp for JSON-RPC 2.0 requests",
                                "Allow: POST, OPTIONS\r\n");
        return;
    }
    mrc_count_add(&s->mcp_total);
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
    const bool strict = negotiates(req, params);
    if (const char *problem = strict ? strict_problem(root, id_val) : nullptr)
        return send_jsonrpc_error(out_resp, nullptr, k_invalid_request, problem);
    if (!yyjson_is_str(method))
        return send_jsonrpc_error(out_resp, nullptr, k_invalid_request, "Invalid Request: missing method");
    const rpc_id id{id_val, strict};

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
        if (!check_stateless_request(req, meta, m, params, &why)) return send_refusal(out_resp, id, why, true);
        rev = &k_stateless;
    } else {
        rev = initialize_era_revision(req, m, &why);
        if (!rev) return send_refusal(out_resp, id, why, false);
    }

    mcp_req r{s, cfg, req, id, params, effective_ro, rev, out_resp};
    uint8_t era = rev->stateless ? in_stateless_era : in_initialize_era;
    for (const mcp_method &entry : k_methods)
        if ((entry.eras & era) && yyjson_equals_str(method, entry.name)) return entry.handle(r);
    char msg[256];
    format_name_msg(msg, "Method not found: ", m);
    send_jsonrpc_error(out_resp, id, k_method_not_found, msg, rev->stateless ? 404 : 200);
}

} // namespace mrc::internal
