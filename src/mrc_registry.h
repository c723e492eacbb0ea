// The operation registry: every player operation declared once, as data. Each entry names its
// backend slot, its REST routes, its MCP tool, its arguments (names, alternatives, kinds,
// defaults, ranges, what tools/list shows of them) and its result kind. The router, the MCP
// module and the simulated player derive their tables from it; both front ends make their
// backend calls through mrc_op_run. Depends on util, the server object (for the backend table
// type, the settings and the change announcement) and the JSON check. The table is constant;
// every function here is reentrant.
#ifndef MRC_REGISTRY_H
#define MRC_REGISTRY_H

#include "mrc_json_limit.h"
#include "mrc_server.h"
#include "mrc_slots.h"

namespace mrc::internal {

// The index of each operation in the registry: MRC_OP_<id>.
#define MRC_OP_ID(id, slot) MRC_OP_##id,
enum mrc_op_id : uint8_t { MRC_OPERATIONS(MRC_OP_ID) MRC_OP_COUNT };
#undef MRC_OP_ID

// The two front ends that read arguments.
enum mrc_front : uint8_t {
    MRC_FRONT_REST = 1,
    MRC_FRONT_MCP = 2,
    MRC_FRONT_BOTH = 3,
};

// How an argument is read. JSON sources are REST bodies and MCP arguments; query sources are
// REST query strings.
enum class mrc_arg_kind : uint8_t {
    text,    // a string without NUL (an escaped NUL is refused); from a query: percent-decoded
    integer, // a JSON integer's low 32 bits; from a query: atoi-like, saturating, raised to `min`
    number,  // any JSON number
    level,   // a JSON number truncated to a saturating int; `dflt` when absent
    flag,    // true 1, false 0, `dflt` for anything else
    json,    // any JSON value as compact text; `dflt_text` when absent or null
    choice,  // a string out of `choices`, its value; `dflt` when not a string; another is refused
    count,   // an integer within [min, max]; from JSON clamped, from a query below min: `dflt`
    whole,   // the whole argument object (MCP) or the raw body (REST) as JSON text; with the
             // operation's check, the checked object (REST: the body's) as compact text
};

struct mrc_choice {
    const char *name;
    int value;
};

// What tools/list shows of an argument to MCP clients of 2025-03-26 and later, beyond its type
// and description (choices show their names by themselves, a count its range).
struct mrc_arg_limits {
    const char *const *names; // the allowed strings, or null
    uint8_t name_count;
    bool ranged;              // minimum and maximum apply
    int64_t minimum, maximum;
    const char *simulated;    // added to the description while the simulated player is the backend:
                              // the range that only the backend checks
};

struct mrc_arg {
    const char *name;
    const char *alt;       // alternative name tried when `name` is absent or mistyped, or null
    uint8_t alt_fronts;    // the front ends that accept `alt`
    uint8_t fronts;        // the front ends that read the argument (0: shown in the schema only)
    mrc_arg_kind kind;
    bool required;         // refused (with the operation's message) when absent; listed as required
    const char *type;      // the JSON schema type tools/list shows, or null: not listed
    const char *desc;      // the schema description
    const char *dflt_text; // text and json: the value when absent
    int64_t dflt;          // integer, level, flag, choice, count: the value when absent
    int64_t min, max;      // count: the range; integer from a query: the floor (min)
    size_t cap;            // text from a query: longest value + 1 (longer counts as absent)
    const mrc_choice *choices;
    uint8_t choice_count;
    mrc_arg_limits limits = {}; // MCP's richer listing
};

enum class mrc_result : uint8_t { json, png };

// One REST route of an operation; `fixed` (>= 0) is the value of the first argument when the
// route itself says it (play, pause and toggle are one operation).
struct mrc_rest_route {
    const char *method;
    const char *path;
    int fixed;
};

constexpr int k_max_args = 7;
constexpr int k_max_routes = 3;

struct mrc_op_call;

struct mrc_op {
    const char *tool;        // MCP tool name
    const char *title;       // short human title
    const char *description; // tool description
    mrc_rest_route rest[k_max_routes];
    uint8_t rest_count;
    uint8_t changes;  // the documents it changes (MRC_CHANGED_* bits; 0: it only reads). Changing
                      // operations are refused by read-only servers and tokens
    bool idempotent;  // a repeat with the same arguments changes nothing more
    bool destructive; // discards something the user had (open replaces the media and its position)
    bool open_world;  // takes the player to a place the caller names (any URL or path to open)
    mrc_result result;
    const char *rest_refusal; // REST message of a refused argument
    const char *mcp_refusal;  // MCP message of a refused argument
    mrc_arg args[k_max_args];
    uint8_t arg_count;
    bool (*has)(const mrc_backend *b);  // whether the backend implements the slot
    void (*call)(mrc_op_call &c);       // the one backend call, from the read values
    // For an operation that takes one whole object: the library's check of it before the call
    // (null when it passes, else the refusal message). Null: no check.
    const char *(*check)(yyjson_val *obj) = nullptr;
};

// The registry, in tool order (tools/list shows this order).
extern const mrc_op k_ops[];
extern const size_t k_op_count;

// The operation with this tool name (exact, length included), or null.
const mrc_op *mrc_op_by_tool(const char *name, size_t len);
// The operation and route for a REST method and path, or null.
const mrc_op *mrc_op_by_route(const char *method, const char *path, const mrc_rest_route **route);
// Whether any operation has a route at this path (with another method).
bool mrc_op_path_known(const char *path);

// Calls fn for every operation route and tool, with whether the backend implements it (a null
// backend implements nothing). `route` is null for the tool call.
void mrc_ops_each(const mrc_backend *b,
                  void (*fn)(void *ctx, const mrc_op &op, const mrc_rest_route *route, bool implemented),
                  void *ctx);

// Where arguments come from: a JSON object (null: none given), or a query string.
struct mrc_arg_source {
    mrc_front front;
    yyjson_val *obj;
    const char *query;                 // REST query sources
    const char *raw;                   // REST body text for `whole` (null: none)
    int fixed;                         // the route's fixed first argument, or -1
};

// One read value.
struct mrc_arg_value {
    const char *text; // text and json kinds
    int64_t i;        // integer, level, flag, choice, count
    double num;       // number
};

enum class mrc_read { ok, refused, nomem };

// One operation call: the values read, the backend's outputs, released through the same table
// exactly once when the record goes away (after the answer has been written).
struct mrc_op_call {
    const mrc_backend *b;
    mrc_arg_value v[k_max_args];
    const char *refusal; // the message when reading refused the arguments
    int rc;
    char *json;
    size_t json_len;
    uint8_t *png;
    size_t png_len;
    bool image;
    // Set by mrc_op_run, what the answer passes on: the backend's text (a success document, or
    // the message of a failure, a capture's included) as well-formed UTF-8, null when it handed
    // out none or an empty one; and whether a success text is not JSON (then it is refused).
    const char *text;
    size_t text_len;
    bool bad_json;
    mrc_buf repaired; // holds `text` when the backend's had ill-formed UTF-8

    explicit mrc_op_call(const mrc_backend *backend);
    ~mrc_op_call();
    mrc_op_call(const mrc_op_call &) = delete;
    mrc_op_call &operator=(const mrc_op_call &) = delete;

    mrc_text_ptr owned[k_max_args]; // texts the reader produced
    char query_text[k_max_args][512];
    char refusal_text[160];
};

// Reads the operation's arguments from `src` (one reader for bodies, queries and MCP
// arguments). refused: c.refusal holds the message; nomem: a value could not be written.
mrc_read mrc_op_read(const mrc_op &op, const mrc_arg_source &src, mrc_op_call &c);

// Makes the operation's one backend call from the values read. A call for a connection of the
// listener (`capped`) is not made while the settings' max_backend_calls such calls are inside
// the backend already: false, and the answer is 503 backend_busy (k_backend_busy), so the other
// worker slots stay free for requests that need no player. Otherwise true, with c.rc, c.text and
// c.bad_json set; `known_json`: the backend's texts come from a JSON writer (the simulated
// player) and are not read again.
bool mrc_op_run(mrc_server *s, const mrc_settings *cfg, const mrc_op &op, mrc_op_call &c, bool capped,
                bool known_json);

// The message of a call refused by mrc_op_run, REST and MCP alike.
inline constexpr char k_backend_busy[] = "The player is busy; retry shortly";

// Reports a change that went through (a changing operation answered MRC_OK), once per call,
// from both front ends: the event streams hear of it here.
void mrc_op_changed(mrc_server *s, const mrc_op &op);

} // namespace mrc::internal

#endif // MRC_REGISTRY_H
