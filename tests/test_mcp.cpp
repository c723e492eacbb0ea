// MCP endpoint: the JSON-RPC envelope and id echo, initialize and ping, the tool list under
// read-only mode and partial backends, and tools/call from validation through argument passing
// (checked with a recording backend) to the mapping of backend results.
#include "support.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <yyjson.h>

namespace {

// ---- a server and a way to hand one POST /mcp body to the endpoint ----

using mrct::server_ptr;

// A null name or version leaves the value that mrc_config_init set, which is how the initialize
// test reaches the built-in server name. The config is checked with EXPECT because gtest's ASSERT
// macros can only be used in functions that return void.
server_ptr make_server(int read_only = 0, const char *name = nullptr, const char *version = nullptr) {
    server_ptr s(mrc_create());
    mrc_config c;
    mrc_config_init(&c);
    // The endpoint is switched on here for each test that uses this helper.
    // ReadOnlyServerOrTokenThroughTheRouter builds its own config because it also needs
    // require_auth.
    c.enable_mcp = 1;
    c.read_only = read_only;
    if (name) c.server_name = name;
    if (version) c.product_version = version;
    EXPECT_EQ(mrc_set_config(s.get(), &c), 0);
    return s;
}

// The whole HTTP response of the endpoint for one request, bypassing the router so that the
// read-only flag can be set directly.
std::string handle(mrc_server *s, const std::string &body, int effective_ro = 0, const char *method = "POST") {
    std::unique_ptr<mrc_http_req> req(new mrc_http_req());
    // Fields not set below, headers and query included, reach the handler as zero bytes, so a test
    // that depends on another request field must fill it in here.
    memset(req.get(), 0, sizeof *req);
    mrc_copy_text(req->method, sizeof req->method, method);
    mrc_copy_text(req->path, sizeof req->path, "/mcp");
    std::string owned = body; // NUL-terminated like a parsed body
    // An empty body becomes a null pointer with length 0, so the "empty body" row exercises the
    // null case and not a pointer to an empty string. The bytes belong to `owned`, which has to
    // live until the handler returns.
    req->body = body.empty() ? nullptr : reinterpret_cast<uint8_t *>(&owned[0]);
    // The length leaves out the terminating NUL but counts NULs inside the body. The 25-byte row
    // in MessagesAndTheirAnswers relies on this to get its trailing NUL to the parser.
    req->body_len = body.size();
    req->is_loopback_peer = 1;
    mrc_buf out;
    mrc_buf_init(&out);
    // The temporary returned by mrc_settings_hold lives until the end of this full expression, so
    // the settings stay held for the whole call. Taking the raw pointer in an earlier statement
    // would drop the hold before the handler runs.
    mrc_handle_mcp(s, mrc_settings_hold(s).get(), req.get(), effective_ro, &out);
    // The response is copied by length before the buffer is freed, so a NUL inside it would not
    // cut it short. The empty literal stands in for a null data pointer, which std::string must
    // not be given.
    std::string r(out.data ? reinterpret_cast<char *>(out.data) : "", out.len);
    mrc_buf_free(&out);
    return r;
}

// Drops the status line and headers, for tests that compare the JSON answer alone. Tests that also
// check the status call handle() and take the response apart themselves.
std::string rpc(mrc_server *s, const std::string &body, int effective_ro = 0) {
    return mrct::body_of(handle(s, body, effective_ro));
}

// `params` is pasted in as raw JSON text, so callers can pass `null` or an array to test refusals
// as well as a proper object. Nothing is quoted or escaped here.
std::string call_body(const std::string &params, int id = 1) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":" + params + "}";
}

// Expected answers are compared as whole strings, so member order and spacing here must match the
// serializer exactly. `id` is raw JSON text: pass `null` or a number as it is, and a string with
// its quotes. `msg` is not escaped, so it must hold no double quote or backslash.
std::string err_doc(const std::string &id, int code, const std::string &msg) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" +
           msg + "\"}}";
}

// The tool's own JSON travels as a string inside the answer, so the caller passes it already
// escaped: {"ok":true} is given as {\"ok\":true}, with each backslash doubled again in the C++
// literal. A success has no isError member at all, which is why false adds nothing here.
std::string text_doc(const std::string &id, const std::string &escaped_text, bool is_error) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
           escaped_text + "\"}]" + (is_error ? ",\"isError\":true" : "") + "}}";
}

// Formats one recorded call. Text past 1023 bytes is cut by vsnprintf without notice, so rows that
// compare recorded calls must stay shorter than that.
std::string fmt(const char *f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// compare() clips the range to the length of `s`, so a string shorter than the prefix compares
// unequal and gives false without an out-of-range error. An empty prefix matches everything.
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Lets unique_ptr release a parsed document on each return path. The yyjson_val pointers taken
// from a document point into it, so they must not be used after the doc_ptr is gone.
struct doc_del {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_del>;

// Names of the listed tools, in order, and whether each carries readOnlyHint true.
struct listed {
    // Parallel to ro_hint: entry i of both vectors describes the same tool, in the order the
    // endpoint listed it.
    std::vector<std::string> names;
    std::vector<bool> ro_hint;
};

// An answer that does not parse, or has no /result/tools array, gives empty lists, because the
// yyjson accessors accept null and the loop then runs zero times. Such an answer therefore shows
// up as a mismatch in names and not as a crash.
listed tool_list(const std::string &answer) {
    listed l;
    doc_ptr d(yyjson_read(answer.data(), answer.size(), 0));
    yyjson_val *tools = yyjson_ptr_get(yyjson_doc_get_root(d.get()), "/result/tools");
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(tools, i, n, t) {
        l.names.push_back(yyjson_get_str(yyjson_obj_get(t, "name")));
        // A missing annotations object or hint reads as false, so a read-only tool listed without
        // its hint fails the comparisons made by the callers.
        l.ro_hint.push_back(yyjson_get_bool(yyjson_ptr_get(t, "/annotations/readOnlyHint")));
    }
    return l;
}

// The compact text of one listed tool.
std::string listed_tool(const std::string &answer, const std::string &name) {
    // The tool is found by name and written back as text, so tests can compare its description,
    // schema and annotations in one go, member order included.
    doc_ptr d(yyjson_read(answer.data(), answer.size(), 0));
    yyjson_val *tools = yyjson_ptr_get(yyjson_doc_get_root(d.get()), "/result/tools");
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(tools, i, n, t) {
        if (yyjson_equals_str(yyjson_obj_get(t, "name"), name.c_str())) {
            // Flags 0 give compact output without spaces, which is the form the expected literals
            // use. yyjson allocates the text with malloc by default, so it is copied into a
            // std::string and then released with free().
            char *txt = yyjson_val_write(t, 0, nullptr);
            std::string r(txt);
            free(txt);
            return r;
        }
    }
    // An unlisted tool gives an empty string, which fails both an exact comparison and a search
    // for a fragment.
    return "";
}

// The tools of the first table layout; a host built against it lists only these.
const std::vector<std::string> k_first_tools = {
    "player_get_state",      "player_open",          "player_play_pause",       "player_seek",
    "player_set_rate",       "player_set_volume",    "player_get_tracks",       "player_select_track",
    "player_get_chapters",   "player_jump_chapter",  "player_search_subtitles", "player_load_subtitle",
    "player_set_subtitle_delay", "player_get_home",  "player_get_sources",      "player_browse",
    "player_template_render", "player_template_click", "player_menu_invoke",    "player_capture_frame",
    "player_capture_ui",     "player_get_logs",      "player_custom_action"};

// The tools of k_first_tools that do not change the player, in the same relative order. Listings
// are compared in order, so a new entry has to go where its tool stands in the table;
// WhatIsListedFollowsReadOnlyAndBackendSlots also removes an entry by its index.
const std::vector<std::string> k_first_ro_tools = {
    "player_get_state",   "player_get_tracks",    "player_get_chapters",    "player_search_subtitles",
    "player_get_home",    "player_get_sources",   "player_browse",          "player_template_render",
    "player_capture_frame", "player_capture_ui",  "player_get_logs"};

// Every tool: the first layout's, then those of the slots that took reserved words.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    // `a` is taken by value, so appending changes the copy and leaves the first-layout list intact
    // for the tests that need it alone.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Built from k_first_tools during static initialization. Objects in one source file are
// initialized in order of definition, so this must stay below the list it copies. It ends up with
// 23 + 5 = 28 names.
const std::vector<std::string> k_all_tools =
    joined(k_first_tools, {"player_stop", "player_next", "player_previous", "player_get_queue", "player_edit_queue"});
// Of the five later tools, player_get_queue is the one that may run in read-only mode, which makes
// 11 + 1 = 12 names. ReadOnlyServerOrTokenThroughTheRouter relies on this size differing from that
// of k_all_tools.
const std::vector<std::string> k_ro_tools = joined(k_first_ro_tools, {"player_get_queue"});

// ---- a host backend that records what each operation received ----

struct recorder {
    // One formatted entry for each operation, in the order received. Tests that reuse a recorder
    // across rows clear it between requests.
    std::vector<std::string> calls;
    // Returned by each recorded operation, whatever it hands out, so a row can combine an error
    // code with text or an image.
    int rc = 0;
    // False leaves the output pointer null. True with an empty `text` hands out a real buffer
    // holding just a NUL, which is a different case for the server because that buffer still has
    // to be freed.
    bool give_text = false;
    std::string text;       // handed out when give_text
    size_t text_len = 0;    // reported length (0: let the server measure)
    bool give_png = false;
    std::vector<uint8_t> png;
    // Independent of png.size(), so a row can hand out a real buffer and report it as empty.
    size_t png_len = 0;     // reported length
    // Incremented by the free_buf slot, so it shows how many handed-out buffers the server gave
    // back. It stays 0 when a test removes that slot.
    int frees = 0;
};

// Each slot receives the table's ctx as a void pointer. recording_backend sets it to the recorder,
// so the cast is valid for tables built there.
recorder *rec(void *ctx) { return static_cast<recorder *>(ctx); }

// The shared end of all the text operations: it records the call, hands out the configured text
// and returns the configured code. The slots differ only in the string they format for `call`.
int answer(void *ctx, const std::string &call, char **out, size_t *len) {
    recorder *r = rec(ctx);
    r->calls.push_back(call);
    // The server has to pass the outputs in cleared. A backend that sets neither would otherwise
    // seem to have returned whatever the variables held before.
    EXPECT_EQ(*out, nullptr);
    EXPECT_EQ(*len, 0u);
    if (r->give_text) {
        *out = static_cast<char *>(malloc(r->text.size() + 1));
        // The terminating NUL is copied too. With a reported length of 0 the server measures the
        // text itself, which needs the terminator.
        memcpy(*out, r->text.c_str(), r->text.size() + 1);
        *len = r->text_len;
    }
    // The code is returned after the buffer has been handed out, so an error can arrive together
    // with memory that the server must still free.
    return r->rc;
}

// The image counterpart of answer(). It takes no arguments to format, and a reported length of 0
// means an empty image here, not one to be measured.
int capture(void *ctx, const char *name, uint8_t **out, size_t *len) {
    recorder *r = rec(ctx);
    r->calls.push_back(name);
    EXPECT_EQ(*out, nullptr);
    EXPECT_EQ(*len, 0u);
    if (r->give_png) {
        *out = static_cast<uint8_t *>(malloc(r->png.size() + 1));
        // memcpy must not be given a null pointer even for zero bytes, and an empty vector's
        // data() may be null. The extra byte in the allocation keeps an empty image from asking
        // malloc for 0 bytes, which may return null.
        if (!r->png.empty()) memcpy(*out, r->png.data(), r->png.size());
        *len = r->png_len;
    }
    return r->rc;
}

// The table keeps a pointer to `r`, so the recorder has to outlive each request that reaches the
// backend. Tests declare it before the server, which makes it destroyed after it. The lambdas
// capture nothing, as they must to convert to plain function pointers, so ctx is their sole way to
// the recorder. Slots not assigned here keep what empty_table() gave them.
mrc_backend recording_backend(recorder *r) {
    mrc_backend b = mrct::empty_table();
    b.ctx = r;
    // Pairs with the malloc calls in answer() and capture(). Counting before freeing lets a test
    // tell a missing release from a double one by number, even in a build without sanitizers.
    b.free_buf = [](void *ctx, void *p) {
        rec(ctx)->frees++;
        free(p);
    };
    b.get_state_json = [](void *c, char **o, size_t *l) { return answer(c, "get_state", o, l); };
    // Both strings are formatted with %s, so this slot expects non-null text. The rows of
    // ArgumentsReachTheBackend show absent options arriving as `{}`.
    b.open_media = [](void *c, const char *url, const char *opt, char **o, size_t *l) {
        return answer(c, fmt("open_media(%s,%s)", url, opt), o, l);
    };
    b.set_playing = [](void *c, int mode, char **o, size_t *l) { return answer(c, fmt("set_playing(%d)", mode), o, l); };
    // Seventeen significant digits are enough to tell any two doubles apart, so a value altered on
    // the way would show. Short values still print briefly: 12 as `12`, 1.5 as `1.5` and -2e1 as
    // `-20`.
    b.seek = [](void *c, double sec, int acc, char **o, size_t *l) { return answer(c, fmt("seek(%.17g,%d)", sec, acc), o, l); };
    b.set_rate = [](void *c, double rate, char **o, size_t *l) { return answer(c, fmt("set_rate(%.17g)", rate), o, l); };
    b.set_volume = [](void *c, int v, int m, char **o, size_t *l) { return answer(c, fmt("set_volume(%d,%d)", v, m), o, l); };
    b.get_tracks_json = [](void *c, char **o, size_t *l) { return answer(c, "get_tracks", o, l); };
    b.select_track = [](void *c, const char *k, int i, char **o, size_t *l) {
        return answer(c, fmt("select_track(%s,%d)", k, i), o, l);
    };
    b.get_chapters_json = [](void *c, char **o, size_t *l) { return answer(c, "get_chapters", o, l); };
    b.jump_chapter = [](void *c, int i, char **o, size_t *l) { return answer(c, fmt("jump_chapter(%d)", i), o, l); };
    b.sub_search = [](void *c, const char *q, char **o, size_t *l) { return answer(c, fmt("sub_search(%s)", q), o, l); };
    b.sub_load = [](void *c, const char *p, char **o, size_t *l) { return answer(c, fmt("sub_load(%s)", p), o, l); };
    b.sub_set_delay = [](void *c, int d, char **o, size_t *l) { return answer(c, fmt("sub_set_delay(%d)", d), o, l); };
    b.get_home_json = [](void *c, char **o, size_t *l) { return answer(c, "get_home", o, l); };
    b.get_sources_json = [](void *c, char **o, size_t *l) { return answer(c, "get_sources", o, l); };
    b.browse = [](void *c, const char *src, const char *p, char **o, size_t *l) {
        return answer(c, fmt("browse(%s,%s)", src, p), o, l);
    };
    b.tpl_render = [](void *c, const char *n, int page, char **o, size_t *l) {
        return answer(c, fmt("tpl_render(%s,%d)", n, page), o, l);
    };
    // `v` is JSON text and not a bare string: a click with the value "on" is recorded as
    // tpl_click(a/b,"on"), quotes included, which keeps it distinct from a literal such as true.
    b.tpl_click = [](void *c, const char *p, const char *v, char **o, size_t *l) {
        return answer(c, fmt("tpl_click(%s,%s)", p, v), o, l);
    };
    b.menu_invoke = [](void *c, const char *h, const char *a, char **o, size_t *l) {
        return answer(c, fmt("menu_invoke(%s,%s)", h, a), o, l);
    };
    // The two capture slots share one recorder function and differ by the recorded name, so a
    // mix-up between the frame and window tools would be noticed in ArgumentsReachTheBackend.
    b.capture_frame_png = [](void *c, uint8_t **o, size_t *l) { return capture(c, "capture_frame", o, l); };
    b.capture_ui_png = [](void *c, uint8_t **o, size_t *l) { return capture(c, "capture_ui", o, l); };
    b.get_logs_json = [](void *c, int lim, char **o, size_t *l) { return answer(c, fmt("get_logs(%d)", lim), o, l); };
    b.custom_action = [](void *c, const char *n, const char *a, char **o, size_t *l) {
        return answer(c, fmt("custom_action(%s,%s)", n, a), o, l);
    };
    return b;
}

// ---------------------------------------------------------------------------------------------

TEST(McpEnvelope, OnlyPostIsServedAndCounted) {
    // Calls the handler directly, so the 405 checked here is the endpoint's own answer and does
    // not depend on the router's method handling.
    server_ptr s = make_server();
    std::string r = handle(s.get(), "", 0, "GET");
    EXPECT_EQ(mrct::status_of(r), 405);
    EXPECT_EQ(mrct::header_of(r, "Allow"), "POST, OPTIONS");
    EXPECT_EQ(mrct::body_of(r),
              "{\"ok\":false,\"code\":\"method_not_allowed\",\"error\":\"Use POST /mcp for JSON-RPC 2.0 requests\"}");
    // The refused GET must leave the counter alone. The two POSTs below both count, although the
    // first has an empty body and ends in a parse error, so counting happens before the body is
    // looked at.
    EXPECT_EQ(s->mcp_total, 0u);
    handle(s.get(), "");
    handle(s.get(), "{\"id\":1,\"method\":\"ping\"}");
    EXPECT_EQ(s->mcp_total, 2u);
}

TEST(McpEnvelope, MessagesAndTheirAnswers) {
    // One message and its full answer. `answer` is the exact response body, empty for
    // notifications, which get 202 and no JSON.
    struct row {
        const char *what;
        std::string body;
        int status;
        std::string answer;
    };
    // Shared by the rows that are accepted despite an oddity: trailing whitespace, a missing or
    // different jsonrpc value, and repeated keys.
    const std::string ping_ok = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}";
    // Several rows fix an order of checks. `{"id":4,"method":5}` answers with id null, so a bad
    // method is reported before the id is taken over. A notification is recognized by the prefix
    // `notifications/` with its slash, and gets 202 even when it carries id 9. The NUL row passes
    // length 25, 24 characters of JSON plus the NUL, because a plain C string would stop before
    // it. With repeated keys the first one counts.
    const row rows[] = {
        {"empty body", "", 200, err_doc("null", -32700, "Parse error: empty body")},
        {"byte-order mark", "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}", 200,
         err_doc("null", -32700, "Parse error: invalid JSON")},
        {"two values", "{\"id\":1,\"method\":\"ping\"} {\"id\":2}", 200, err_doc("null", -32700, "Parse error: invalid JSON")},
        {"trailing comma", "{\"id\":1,\"method\":\"ping\",}", 200, err_doc("null", -32700, "Parse error: invalid JSON")},
        {"NUL after the value", std::string("{\"id\":1,\"method\":\"ping\"}\0", 25), 200,
         err_doc("null", -32700, "Parse error: invalid JSON")},
        {"invalid UTF-8 in a string", "{\"id\":1,\"method\":\"\xFF\"}", 200,
         err_doc("null", -32700, "Parse error: invalid JSON")},
        {"trailing whitespace", "{\"id\":1,\"method\":\"ping\"} \r\n\t", 200, ping_ok},
        {"batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", 200,
         err_doc("null", -32600, "Invalid Request: expected JSON object")},
        {"string root", "\"ping\"", 200, err_doc("null", -32600, "Invalid Request: expected JSON object")},
        {"empty object", "{}", 200, err_doc("null", -32600, "Invalid Request: missing method")},
        {"numeric method keeps id null", "{\"id\":4,\"method\":5}", 200,
         err_doc("null", -32600, "Invalid Request: missing method")},
        {"notification without id", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", 202, ""},
        {"notification with id", "{\"id\":9,\"method\":\"notifications/cancelled\"}", 202, ""},
        {"bare notifications prefix", "{\"method\":\"notifications/\"}", 202, ""},
        {"notifications without slash", "{\"id\":1,\"method\":\"notifications\"}", 200,
         err_doc("1", -32601, "Method not found: notifications")},
        {"empty method", "{\"id\":1,\"method\":\"\"}", 200, err_doc("1", -32601, "Method not found: ")},
        {"method case matters", "{\"id\":1,\"method\":\"PING\"}", 200, err_doc("1", -32601, "Method not found: PING")},
        {"NUL inside a method", "{\"id\":1,\"method\":\"ping\\u0000\"}", 200,
         err_doc("1", -32601, "Method not found: ping")},
        {"no jsonrpc member", "{\"id\":1,\"method\":\"ping\"}", 200, ping_ok},
        {"other jsonrpc value", "{\"jsonrpc\":\"1.0\",\"method\":\"ping\",\"id\":1}", 200, ping_ok},
        {"first of repeated keys", "{\"method\":\"ping\",\"method\":\"nope\",\"id\":1,\"id\":2}", 200, ping_ok},
    };
    server_ptr s = make_server();
    // One server handles all rows in turn, so a malformed message must not leave state behind that
    // changes the answer to the next one.
    for (const row &r : rows) {
        std::string resp = handle(s.get(), r.body);
        EXPECT_EQ(mrct::status_of(resp), r.status) << r.what;
        EXPECT_EQ(mrct::body_of(resp), r.answer) << r.what;
        EXPECT_EQ(mrct::header_of(resp, "Content-Type"), "application/json; charset=utf-8") << r.what;
        if (r.status == 202) {
            // A 202 has no body, but a client on a kept-open connection still needs an explicit
            // length of 0 to know where the response ends.
            EXPECT_EQ(mrct::header_of(resp, "Content-Length"), "0") << r.what;
            // `HTTP/1.1 ` takes 9 characters, so the status code and its reason phrase start at
            // offset 9, and `202 Accepted` is 12 long.
            EXPECT_EQ(resp.compare(9, 12, "202 Accepted"), 0) << r.what;
        }
    }
}

TEST(McpEnvelope, IdIsEchoedByType) {
    // `id` is pasted into the request as JSON text and `echo` is the JSON text expected back, so
    // strings carry their quotes in both.
    struct row {
        const char *id; // request id text, or null for no id
        const char *echo;
    };
    const row rows[] = {
        {"7", "7"},
        {"0", "0"},
        {"-3", "-3"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "0"},
        {"\"abc\"", "\"abc\""},
        {"\"ab\\u0000cd\"", "\"ab\""},
        {"\"\xC3\xA9t\xC3\xA9\"", "\"\xC3\xA9t\xC3\xA9\""},
        {"1.5", "0"},
        {"2.0", "0"},
        {"1e3", "0"},
        {"true", "0"},
        {"false", "0"},
        {"[1]", "0"},
        {"{}", "0"},
        {"null", "null"},
        {nullptr, "null"},
    };
    server_ptr s = make_server();
    for (const row &r : rows) {
        // An absent id still gets a normal answer with id null, since a message counts as a
        // notification by its method name and not by lacking an id.
        std::string body = r.id ? std::string("{\"jsonrpc\":\"2.0\",\"id\":") + r.id + ",\"method\":\"ping\"}"
                                : std::string("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}");
        EXPECT_EQ(rpc(s.get(), body), std::string("{\"jsonrpc\":\"2.0\",\"id\":") + r.echo + ",\"result\":{}}")
            << (r.id ? r.id : "absent");
        // Errors after the envelope checks echo the same way.
        std::string nf = r.id ? std::string("{\"id\":") + r.id + ",\"method\":\"x\"}" : std::string("{\"method\":\"x\"}");
        EXPECT_EQ(rpc(s.get(), nf), err_doc(r.echo, -32601, "Method not found: x")) << (r.id ? r.id : "absent");
    }
}

TEST(McpEnvelope, LongNamesAreCutToFitAtCharacterBoundaries) {
    // A row describes a name built from `unit` repeated `repeat` times, wrapped in a request, and
    // the number of whole units that must survive in the error message.
    struct row {
        const char *what;
        std::string body_prefix; // the name goes after this and before `"}...`
        std::string body_suffix;
        std::string prefix;      // message prefix
        std::string unit;        // repeated to build the name
        int repeat;
        size_t keep_units;       // units that fit in 255 bytes of message
        int code;
    };
    // The limit applies to the whole message, prefix included. `Method not found: ` is 18 bytes
    // and leaves 237: that is 237 one-byte letters, 118 two-byte characters (236 bytes, one left
    // unused) or 79 three-byte ones (exactly 237). `Tool not found: ` is 16 bytes and leaves 239,
    // so 59 four-byte characters fit in 236 bytes. Filling the spare bytes would split a character
    // and make the answer invalid UTF-8.
    const row rows[] = {
        {"300-byte ASCII method", "{\"id\":1,\"method\":\"", "\"}", "Method not found: ", "a", 300, 237, -32601},
        {"two-byte characters in a method", "{\"id\":1,\"method\":\"", "\"}", "Method not found: ", "\xC3\xA9", 150, 118,
         -32601},
        {"three-byte characters in a method", "{\"id\":1,\"method\":\"", "\"}", "Method not found: ", "\xE2\x82\xAC", 100,
         79, -32601},
        {"four-byte characters in a tool name",
         "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"", "\"}}", "Tool not found: ", "\xF0\x9F\x8E\xAC", 80,
         59, -32602},
        {"name that just fits", "{\"id\":1,\"method\":\"", "\"}", "Method not found: ", "b", 237, 237, -32601},
    };
    server_ptr s = make_server();
    for (const row &r : rows) {
        std::string name;
        for (int i = 0; i < r.repeat; i++) name += r.unit;
        std::string msg = r.prefix;
        for (size_t i = 0; i < r.keep_units; i++) msg += r.unit;
        // These two assertions check the table itself: the expected message fits in 255 bytes and
        // one more unit would not. A wrong keep_units is then reported as such and not as a server
        // failure.
        ASSERT_LE(msg.size(), 255u) << r.what;
        ASSERT_GT(msg.size() + r.unit.size(), 255u) << r.what;
        std::string resp = handle(s.get(), r.body_prefix + name + r.body_suffix);
        EXPECT_EQ(mrct::status_of(resp), 200) << r.what;
        EXPECT_EQ(mrct::body_of(resp), err_doc("1", r.code, msg)) << r.what;
    }
}

TEST(McpProtocol, InitializeAndPingAnswerExactly) {
    // `name` and `version` configure the server; null leaves the default in place.
    struct row {
        const char *name;
        const char *version;
        std::string body;
        std::string answer;
    };
    // An empty version string falls back to 1.0.0 just as an unset one does, while a set one is
    // reported unchanged. The protocol version is the same whether or not the request names one,
    // and ping ignores its params even when they are an array.
    const row rows[] = {
        {nullptr, nullptr, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{"
         "\"listChanged\":false}},\"serverInfo\":{\"name\":\"halden-player-2027\",\"version\":\"1.0.0\"}}}"},
        {"Den TV", "", "{\"id\":\"a\",\"method\":\"initialize\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{"
         "\"listChanged\":false}},\"serverInfo\":{\"name\":\"Den TV\",\"version\":\"1.0.0\"}}}"},
        {"Den TV", "2.5.1", "{\"id\":2,\"method\":\"initialize\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"tools\":{"
         "\"listChanged\":false}},\"serverInfo\":{\"name\":\"Den TV\",\"version\":\"2.5.1\"}}}"},
        {nullptr, nullptr, "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":[1]}",
         "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}"},
        {nullptr, nullptr, "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}"},
    };
    for (const row &r : rows) {
        // Each row needs its own server because the reported name and version come from the
        // configuration and not from the request.
        server_ptr s = make_server(0, r.name, r.version);
        std::string resp = handle(s.get(), r.body);
        EXPECT_EQ(mrct::status_of(resp), 200) << r.body;
        EXPECT_EQ(mrct::body_of(resp), r.answer) << r.body;
    }
}

// ---- tools/list ----

const std::string k_list = "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}";

// The simulated player fills the later slots too, so all 28 tools are expected here, against 23
// for the recording backend.
TEST(McpToolsList, SimulatedPlayerListsAllToolsInOrder) {
    server_ptr s = make_server();
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    std::string a = rpc(s.get(), k_list);
    // Asserted before the answer is taken apart, so a wrong envelope stops the test with the raw
    // text and does not surface as a series of empty lookups.
    ASSERT_TRUE(starts_with(a, "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"tools\":[")) << a;
    listed l = tool_list(a);
    EXPECT_EQ(l.names, k_all_tools);
    // The request carries a cursor, yet the whole list comes back in one answer, so no cursor for
    // a further page may be offered.
    EXPECT_EQ(a.find("nextCursor"), std::string::npos);
    // Three tools are compared in full: one without arguments, which still has empty `properties`
    // and `required` members, one with a required and an optional argument, and one whose single
    // argument is optional.
    EXPECT_EQ(listed_tool(a, "player_get_state"),
              "{\"name\":\"player_get_state\",\"description\":\"Get current playback state (media URL, playing, position, "
              "duration, rate, volume, tracks).\",\"inputSchema\":{\"type\":\"object\",\"properties\":{},\"required\":[]},"
              "\"annotations\":{\"readOnlyHint\":true}}");
    EXPECT_EQ(listed_tool(a, "player_seek"),
              "{\"name\":\"player_seek\",\"description\":\"Seek playback to a position in seconds.\",\"inputSchema\":{"
              "\"type\":\"object\",\"properties\":{\"seconds\":{\"type\":\"number\",\"description\":\"Target position in "
              "seconds\"},\"accurate\":{\"type\":\"boolean\",\"description\":\"Use frame-accurate seek when true\"}},"
              "\"required\":[\"seconds\"]},\"annotations\":{\"readOnlyHint\":false}}");
    EXPECT_EQ(listed_tool(a, "player_get_logs"),
              "{\"name\":\"player_get_logs\",\"description\":\"Fetch recent diagnostic logs from the player.\","
              "\"inputSchema\":{\"type\":\"object\",\"properties\":{\"limit\":{\"type\":\"integer\",\"description\":"
              "\"Maximum number of recent log entries (1..2000)\"}},\"required\":[]},\"annotations\":{\"readOnlyHint\":"
              "true}}");
    EXPECT_NE(listed_tool(a, "player_select_track").find("\"required\":[\"kind\",\"index\"]"), std::string::npos);
    EXPECT_NE(listed_tool(a, "player_search_subtitles")
                  .find("\"properties\":{\"query\":{\"type\":\"string\",\"description\":\"Title or filename query\"},"
                        "\"lang\":{\"type\":\"string\",\"description\":\"Language code (e.g. en, zh)\"},\"hash\":{\"type\":"
                        "\"string\",\"description\":\"Media hash (Shooter / OpenSubtitles)\"},\"imdb_id\":{\"type\":"
                        "\"string\",\"description\":\"IMDb identifier (e.g. tt0133093)\"}},\"required\":[]}"),
              std::string::npos);
    // Checks the hint in both directions: it must be true for the names in k_ro_tools and false
    // for the rest, so a changing tool wrongly marked read-only fails as well.
    for (size_t i = 0; i < l.names.size(); i++) {
        bool ro = false;
        for (const std::string &n : k_ro_tools) ro = ro || n == l.names[i];
        EXPECT_EQ(l.ro_hint[i], ro) << l.names[i];
    }
}

// A tool is listed if its backend slot is filled and, in read-only mode, if it changes nothing.
// Without any backend the slot condition does not apply and the full table is shown.
TEST(McpToolsList, WhatIsListedFollowsReadOnlyAndBackendSlots) {
    recorder r;
    mrc_backend full = recording_backend(&r);
    // A plain struct copy: clearing a slot here leaves `full` unchanged for the other rows.
    mrc_backend no_ui = full;
    no_ui.capture_ui_png = nullptr;
    mrc_backend state_only = mrct::empty_table();
    // One slot in an otherwise empty table. ctx and free_buf are not carried over, which is enough
    // because listing does not call into the backend.
    state_only.get_state_json = full.get_state_json;

    std::vector<std::string> all_but_ui = k_first_tools, ro_but_ui = k_first_ro_tools;
    // Index 20 is player_capture_ui, counting from 0 with player_get_state. On the next line it is
    // index 9 of the read-only list. Inserting a tool before either position means adjusting these
    // numbers.
    all_but_ui.erase(all_but_ui.begin() + 20);
    ro_but_ui.erase(ro_but_ui.begin() + 9);
    struct row {
        const char *what;
        const mrc_backend *backend; // null: none installed
        int effective_ro;
        std::vector<std::string> names;
    };
    const row rows[] = {
        {"no backend lists all", nullptr, 0, k_all_tools},
        {"no backend, read-only", nullptr, 1, k_ro_tools},
        {"full host backend of the first layout", &full, 0, k_first_tools},
        {"read-only request", &full, 1, k_first_ro_tools},
        {"capture_ui_png missing", &no_ui, 0, all_but_ui},
        {"capture_ui_png missing, read-only", &no_ui, 1, ro_but_ui},
        {"only get_state_json", &state_only, 0, {"player_get_state"}},
    };
    for (const row &c : rows) {
        server_ptr s = make_server();
        if (c.backend) {
            ASSERT_EQ(mrc_set_backend(s.get(), c.backend), 0);
        }
        std::string resp = handle(s.get(), k_list, c.effective_ro);
        EXPECT_EQ(mrct::status_of(resp), 200) << c.what;
        listed l = tool_list(mrct::body_of(resp));
        EXPECT_EQ(l.names, c.names) << c.what;
        // In a read-only listing each remaining tool must carry the hint. For other rows the
        // condition holds whatever the hint is, so nothing is checked there.
        for (bool hint : l.ro_hint) EXPECT_TRUE(hint || !c.effective_ro) << c.what;
    }
    // Listing may look at which slots are filled but must not invoke them. The recorder is shared
    // by all rows, so one check after the loop covers them together.
    EXPECT_TRUE(r.calls.empty());
}

// The router decides read-only from the server setting or the presented token.
TEST(McpToolsList, ReadOnlyServerOrTokenThroughTheRouter) {
    const std::string ro_token = "ro-token-0123456789", rw_token = "rw-token-0123456789";
    // `token` points at one of the two strings above, which outlive the table.
    struct row {
        const char *what;
        int server_ro;
        const std::string *token;
        std::vector<std::string> names;
    };
    const row rows[] = {
        {"read-only server", 1, &rw_token, k_ro_tools},
        {"read-only token", 0, &ro_token, k_ro_tools},
        {"full-access token", 0, &rw_token, k_all_tools},
    };
    for (const row &c : rows) {
        server_ptr s(mrc_create());
        mrc_config cfg;
        mrc_config_init(&cfg);
        cfg.enable_mcp = 1;
        // With authentication required, the presented token decides the access level. The first
        // row uses the full-access token on a read-only server to show that the server setting
        // overrides it.
        cfg.require_auth = 1;
        cfg.read_only = c.server_ro;
        ASSERT_EQ(mrc_set_config(s.get(), &cfg), 0);
        ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
        // The last argument is the token's read-only flag: 1 for this one and 0 for the
        // full-access token below.
        ASSERT_EQ(mrc_add_token(s.get(), ro_token.c_str(), "ro", 1), 0);
        ASSERT_EQ(mrc_add_token(s.get(), rw_token.c_str(), "rw", 0), 0);
        std::string resp = mrct::dispatch(s.get(), mrct::request("POST", "/mcp", k_list,
                                                                "Authorization: Bearer " + *c.token + "\r\n"));
        EXPECT_EQ(mrct::status_of(resp), 200) << c.what << resp;
        EXPECT_EQ(tool_list(mrct::body_of(resp)).names, c.names) << c.what;
        // A changing tool is refused for the read-only cases before any backend work.
        resp = mrct::dispatch(s.get(), mrct::request("POST", "/mcp", call_body("{\"name\":\"player_seek\",\"arguments\":{\"seconds\":1}}"),
                                                     "Authorization: Bearer " + *c.token + "\r\n"));
        // Compares the entire error document, so a refusal for another reason, such as bad
        // authentication, does not count as the read-only refusal.
        bool refused = mrct::body_of(resp) == err_doc("1", -32003, "Read-only mode: tool is not permitted");
        // The row's expected list doubles as the expectation here: 12 names mean the call must be
        // refused and 28 mean it must not. This works as long as the two lists differ in length.
        EXPECT_EQ(refused, c.names.size() == k_ro_tools.size()) << c.what << resp;
    }
}

// ---- tools/call ----

TEST(McpToolsCall, ValidationOrder) {
    // The checks run in this order: params is an object, name is a string, the tool exists,
    // read-only mode permits it, the backend has its slot, and arguments is an object. Clients see
    // the first failure, so changing the order changes their error codes.
    recorder r;
    mrc_backend full = recording_backend(&r);
    mrc_backend no_seek = full;
    no_seek.seek = nullptr;
    // A missing slot is reported as a tool result with isError set, not as a JSON-RPC error: the
    // request itself was valid and the tool is known.
    const std::string not_impl = text_doc("1", "Backend does not implement this tool", true);
    const std::string bad_params = err_doc("1", -32602, "Invalid params: expected object");
    struct row {
        const char *what;
        const mrc_backend *backend;
        int effective_ro;
        std::string body;
        std::string answer;
    };
    // Many rows contain two faults to show which one is found first. In read-only mode a misspelt
    // name gives "Tool not found" and not the refusal; player_seek with arguments 5 and no backend
    // gives the refusal; and player_seek with null arguments on a backend without seek gives the
    // missing-slot result. Explicit null arguments are an error, unlike arguments left out.
    const row rows[] = {
        {"no params", &full, 0, "{\"id\":1,\"method\":\"tools/call\"}", bad_params},
        {"params null", &full, 0, call_body("null"), bad_params},
        {"params array", &full, 0, call_body("[\"player_get_state\"]"), bad_params},
        {"no name", &full, 0, call_body("{\"arguments\":{}}"), err_doc("1", -32602, "Missing 'name' in params")},
        {"numeric name", &full, 0, call_body("{\"name\":3}"), err_doc("1", -32602, "Missing 'name' in params")},
        {"name differs in case", &full, 0, call_body("{\"name\":\"Player_Get_State\"}"),
         err_doc("1", -32602, "Tool not found: Player_Get_State")},
        {"read-only, misspelt name", nullptr, 1, call_body("{\"name\":\"player_seekk\"}"),
         err_doc("1", -32602, "Tool not found: player_seekk")},
        {"read-only, changing tool, no backend", nullptr, 1, call_body("{\"name\":\"player_seek\",\"arguments\":5}"),
         err_doc("1", -32003, "Read-only mode: tool is not permitted")},
        {"read-only tool, no backend, bad arguments", nullptr, 1,
         call_body("{\"name\":\"player_get_state\",\"arguments\":5}"), not_impl},
        {"missing slot before arguments check", &no_seek, 0, call_body("{\"name\":\"player_seek\",\"arguments\":null}"),
         not_impl},
        {"arguments null", &full, 0, call_body("{\"name\":\"player_get_state\",\"arguments\":null}"),
         err_doc("1", -32602, "'arguments' must be an object")},
        {"arguments array", &full, 0, call_body("{\"name\":\"player_get_state\",\"arguments\":[]}"),
         err_doc("1", -32602, "'arguments' must be an object")},
    };
    for (const row &c : rows) {
        server_ptr s = make_server();
        if (c.backend) {
            ASSERT_EQ(mrc_set_backend(s.get(), c.backend), 0);
        }
        std::string resp = handle(s.get(), c.body, c.effective_ro);
        EXPECT_EQ(mrct::status_of(resp), 200) << c.what;
        EXPECT_EQ(mrct::body_of(resp), c.answer) << c.what;
    }
    // None of the refusals above may have reached the recording backend, including those found
    // last, in the arguments check.
    EXPECT_TRUE(r.calls.empty());
    // Arguments left out behave as an empty object.
    server_ptr s = make_server();
    ASSERT_EQ(mrc_set_backend(s.get(), &full), 0);
    // The unknown params member `other` is ignored. The recorder returns success without text
    // here, for which the server supplies {"ok":true} itself.
    EXPECT_EQ(rpc(s.get(), call_body("{\"name\":\"player_get_state\",\"other\":1}", 4)),
              text_doc("4", "{\\\"ok\\\":true}", false));
    EXPECT_EQ(r.calls, std::vector<std::string>{"get_state"});
}

TEST(McpToolsCall, ArgumentsReachTheBackend) {
    // `params` is the params object of the call and `received` is the recorder's text for the
    // resulting backend operation.
    struct row {
        std::string params;
        std::string received;
    };
    // Where two names are accepted, the preferred one wins: url over path for player_open, path
    // over url for player_load_subtitle, handler over path for player_menu_invoke. Absent numbers
    // arrive as -1 for volume and mute, so 0 stays usable. Volume is cut towards zero (55.9 gives
    // 55, -0.7 gives 0) and clamped to int. A log limit is clamped to 1..2000 before it is
    // narrowed, so 4294967297 gives 2000; 50.5 is no integer and gives the default 100. An absent
    // browse path becomes `/`, but an empty one is passed on as it is.
    const row rows[] = {
        {"{\"name\":\"player_get_state\",\"arguments\":{\"x\":1}}", "get_state"},
        {"{\"name\":\"player_open\",\"arguments\":{\"path\":\"/m/a.mkv\"}}", "open_media(/m/a.mkv,{})"},
        {"{\"name\":\"player_open\",\"arguments\":{\"url\":5,\"path\":\"/b\",\"options\":null}}", "open_media(/b,{})"},
        {"{\"name\":\"player_open\",\"arguments\":{\"url\":\"http://h/v\",\"path\":\"/b\",\"options\":{\"start_sec\":3}}}",
         "open_media(http://h/v,{\"start_sec\":3})"},
        {"{\"name\":\"player_open\",\"arguments\":{\"url\":\"u\",\"options\":\"raw\"}}", "open_media(u,\"raw\")"},
        {"{\"name\":\"player_play_pause\"}", "set_playing(2)"},
        {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":\"play\"}}", "set_playing(1)"},
        {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":\"pause\"}}", "set_playing(0)"},
        {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":\"toggle\"}}", "set_playing(2)"},
        {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":7}}", "set_playing(2)"},
        {"{\"name\":\"player_seek\",\"arguments\":{\"seconds\":12}}", "seek(12,0)"},
        {"{\"name\":\"player_seek\",\"arguments\":{\"seconds\":1.5,\"accurate\":true}}", "seek(1.5,1)"},
        {"{\"name\":\"player_seek\",\"arguments\":{\"seconds\":-2e1,\"accurate\":\"yes\"}}", "seek(-20,0)"},
        {"{\"name\":\"player_set_rate\",\"arguments\":{\"rate\":0.25}}", "set_rate(0.25)"},
        {"{\"name\":\"player_set_volume\"}", "set_volume(-1,-1)"},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":55.9}}", "set_volume(55,-1)"},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":-0.7,\"muted\":true}}", "set_volume(0,1)"},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":\"50\",\"muted\":false}}", "set_volume(-1,0)"},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":80,\"muted\":1}}", "set_volume(80,-1)"},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":1e12}}", fmt("set_volume(%d,-1)", INT_MAX)},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":-3000000000}}", fmt("set_volume(%d,-1)", INT_MIN)},
        {"{\"name\":\"player_set_volume\",\"arguments\":{\"volume\":18446744073709551615}}",
         fmt("set_volume(%d,-1)", INT_MAX)},
        {"{\"name\":\"player_get_tracks\"}", "get_tracks"},
        {"{\"name\":\"player_select_track\",\"arguments\":{\"kind\":\"audio\",\"index\":1}}", "select_track(audio,1)"},
        {"{\"name\":\"player_select_track\",\"arguments\":{\"kind\":\"lyrics\",\"index\":-1}}", "select_track(lyrics,-1)"},
        {"{\"name\":\"player_get_chapters\"}", "get_chapters"},
        {"{\"name\":\"player_jump_chapter\",\"arguments\":{\"index\":2}}", "jump_chapter(2)"},
        {"{\"name\":\"player_jump_chapter\",\"arguments\":{\"index\":4294967297}}", "jump_chapter(1)"},
        {"{\"name\":\"player_search_subtitles\"}", "sub_search({})"},
        {"{\"name\":\"player_search_subtitles\",\"arguments\":{\"query\":\"Heat\",\"year\":1995,\"x\":[true]}}",
         "sub_search({\"query\":\"Heat\",\"year\":1995,\"x\":[true]})"},
        {"{\"name\":\"player_load_subtitle\",\"arguments\":{\"url\":\"http://h/s.srt\"}}", "sub_load(http://h/s.srt)"},
        {"{\"name\":\"player_load_subtitle\",\"arguments\":{\"path\":\"/s.ass\",\"url\":\"u\"}}", "sub_load(/s.ass)"},
        {"{\"name\":\"player_set_subtitle_delay\",\"arguments\":{\"delay_ms\":-250}}", "sub_set_delay(-250)"},
        {"{\"name\":\"player_get_home\"}", "get_home"},
        {"{\"name\":\"player_get_sources\"}", "get_sources"},
        {"{\"name\":\"player_browse\",\"arguments\":{\"source\":\"nas\"}}", "browse(nas,/)"},
        {"{\"name\":\"player_browse\",\"arguments\":{\"source\":\"nas\",\"path\":\"\"}}", "browse(nas,)"},
        {"{\"name\":\"player_browse\",\"arguments\":{\"source\":\"nas\",\"path\":\"/tv\"}}", "browse(nas,/tv)"},
        {"{\"name\":\"player_template_render\",\"arguments\":{\"name\":\"settings\"}}", "tpl_render(settings,0)"},
        {"{\"name\":\"player_template_render\",\"arguments\":{\"name\":\"s\",\"page\":3}}", "tpl_render(s,3)"},
        {"{\"name\":\"player_template_render\",\"arguments\":{\"name\":\"s\",\"page\":1.5}}", "tpl_render(s,0)"},
        {"{\"name\":\"player_template_click\",\"arguments\":{\"path\":\"a/b\",\"value\":\"on\"}}", "tpl_click(a/b,\"on\")"},
        {"{\"name\":\"player_template_click\",\"arguments\":{\"path\":\"a/b\",\"value\":true}}", "tpl_click(a/b,true)"},
        {"{\"name\":\"player_template_click\",\"arguments\":{\"path\":\"a/b\"}}", "tpl_click(a/b,null)"},
        {"{\"name\":\"player_template_click\",\"arguments\":{\"path\":\"a\",\"value\":null}}", "tpl_click(a,null)"},
        {"{\"name\":\"player_template_click\",\"arguments\":{\"path\":\"a\",\"value\":{\"k\":[1,2]}}}",
         "tpl_click(a,{\"k\":[1,2]})"},
        {"{\"name\":\"player_menu_invoke\",\"arguments\":{\"path\":\"/menu/x\"}}", "menu_invoke(/menu/x,{})"},
        {"{\"name\":\"player_menu_invoke\",\"arguments\":{\"handler\":\"h\",\"path\":\"p\",\"args\":{\"a\":1}}}",
         "menu_invoke(h,{\"a\":1})"},
        {"{\"name\":\"player_capture_frame\",\"arguments\":{}}", "capture_frame"},
        {"{\"name\":\"player_capture_ui\"}", "capture_ui"},
        {"{\"name\":\"player_get_logs\"}", "get_logs(100)"},
        {"{\"name\":\"player_get_logs\",\"arguments\":{\"limit\":0}}", "get_logs(1)"},
        {"{\"name\":\"player_get_logs\",\"arguments\":{\"limit\":-3}}", "get_logs(1)"},
        {"{\"name\":\"player_get_logs\",\"arguments\":{\"limit\":7}}", "get_logs(7)"},
        {"{\"name\":\"player_get_logs\",\"arguments\":{\"limit\":5000}}", "get_logs(2000)"},
        {"{\"name\":\"player_get_logs\",\"arguments\":{\"limit\":4294967297}}", "get_logs(2000)"},
        {"{\"name\":\"player_get_logs\",\"arguments\":{\"limit\":50.5}}", "get_logs(100)"},
        {"{\"name\":\"player_custom_action\",\"arguments\":{\"name\":\"reboot\"}}", "custom_action(reboot,{})"},
        {"{\"name\":\"player_custom_action\",\"arguments\":{\"name\":\"n\",\"args\":[1,\"x\"]}}",
         "custom_action(n,[1,\"x\"])"},
    };
    recorder r;
    mrc_backend b = recording_backend(&r);
    server_ptr s = make_server();
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    for (const row &c : rows) {
        // Cleared before each request so that the comparison below sees this row's calls alone.
        r.calls.clear();
        std::string resp = handle(s.get(), call_body(c.params));
        EXPECT_EQ(mrct::status_of(resp), 200) << c.params;
        // Comparing the whole vector also requires exactly one backend call per request; a second
        // or repeated call would fail as surely as wrong arguments.
        EXPECT_EQ(r.calls, std::vector<std::string>{c.received}) << c.params;
    }
}

// Optional and required arguments treat a wrong type differently. A numeric `action` counts as
// absent and toggles, as ArgumentsReachTheBackend shows, but an unknown string such as "PLAY" or
// "" is refused. For a required argument a wrong type gives the same error as a missing one.
TEST(McpToolsCall, ArgumentRefusals) {
    struct row {
        std::string params;
        const char *message;
    };
    // An integer argument must be written as a JSON integer: 1.0, 2.0 and 1e3 are parsed as
    // floating-point numbers and refused although their values are whole. When both alternatives
    // are unusable, the message names the preferred argument, as with url 1 and path 2.
    const row rows[] = {
        {"{\"name\":\"player_open\",\"arguments\":{\"url\":1,\"path\":2}}", "Missing required argument 'url'"},
        {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":\"PLAY\"}}", "Invalid action: expected play|pause|toggle"},
        {"{\"name\":\"player_play_pause\",\"arguments\":{\"action\":\"\"}}", "Invalid action: expected play|pause|toggle"},
        {"{\"name\":\"player_seek\",\"arguments\":{\"seconds\":\"10\"}}", "Missing numeric argument 'seconds'"},
        {"{\"name\":\"player_seek\"}", "Missing numeric argument 'seconds'"},
        {"{\"name\":\"player_set_rate\",\"arguments\":{\"rate\":null}}", "Missing numeric argument 'rate'"},
        {"{\"name\":\"player_select_track\",\"arguments\":{\"kind\":\"audio\"}}",
         "Required arguments: string 'kind', integer 'index'"},
        {"{\"name\":\"player_select_track\",\"arguments\":{\"kind\":\"audio\",\"index\":1.0}}",
         "Required arguments: string 'kind', integer 'index'"},
        {"{\"name\":\"player_select_track\",\"arguments\":{\"index\":1}}",
         "Required arguments: string 'kind', integer 'index'"},
        {"{\"name\":\"player_jump_chapter\",\"arguments\":{\"index\":2.0}}", "Missing integer argument 'index'"},
        {"{\"name\":\"player_jump_chapter\",\"arguments\":{\"index\":1e3}}", "Missing integer argument 'index'"},
        {"{\"name\":\"player_load_subtitle\",\"arguments\":{\"path\":1}}", "Missing string argument 'path'"},
        {"{\"name\":\"player_set_subtitle_delay\",\"arguments\":{\"delay_ms\":\"5\"}}",
         "Missing integer argument 'delay_ms'"},
        {"{\"name\":\"player_browse\",\"arguments\":{\"path\":\"/\"}}", "Missing string argument 'source'"},
        {"{\"name\":\"player_template_render\",\"arguments\":{\"page\":1}}", "Missing string argument 'name'"},
        {"{\"name\":\"player_template_click\",\"arguments\":{\"value\":1}}", "Missing string argument 'path'"},
        {"{\"name\":\"player_menu_invoke\",\"arguments\":{\"args\":{}}}", "Missing string argument 'handler'"},
        {"{\"name\":\"player_custom_action\",\"arguments\":{\"args\":{}}}", "Missing string argument 'name'"},
    };
    recorder r;
    mrc_backend b = recording_backend(&r);
    server_ptr s = make_server();
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    for (const row &c : rows) {
        // Refused arguments are JSON-RPC errors with code -32602 and the request's id, not tool
        // results with isError.
        EXPECT_EQ(rpc(s.get(), call_body(c.params, 8)), err_doc("8", -32602, c.message)) << c.params;
    }
    // Arguments are checked in full before the backend is called, so a refused request has no side
    // effect on the player.
    EXPECT_TRUE(r.calls.empty());
}

TEST(McpToolsCall, BackendResultsBecomeToolResults) {
    // The first group of members sets up the recorder and the rest is the expected response.
    struct row {
        const char *what;
        int rc;
        bool give_text;
        std::string text;
        size_t text_len;
        int status;
        std::string answer;
    };
    // Text returned with success must be one valid JSON value; plain words, two values or bad
    // UTF-8 turn the result into an error. Text returned with an error code is passed on without
    // that check, with broken UTF-8 replaced: the lone byte C3 becomes EF BF BD, the replacement
    // character. Missing or empty text falls back to {"ok":true} or to the message for the code. A
    // given length of 7 takes just {"a":1} and leaves out `tail`; length 0 has the text measured.
    const row rows[] = {
        {"ok without text", 0, false, "", 0, 200, text_doc("1", "{\\\"ok\\\":true}", false)},
        {"ok with empty text", 0, true, "", 0, 200, text_doc("1", "{\\\"ok\\\":true}", false)},
        {"ok with text, measured", 0, true, "[1,\"\xC3\xA9\"]", 0, 200, text_doc("1", "[1,\\\"\xC3\xA9\\\"]", false)},
        {"ok with text, given length", 0, true, "{\"a\":1}tail", 7, 200, text_doc("1", "{\\\"a\\\":1}", false)},
        {"not found without text", MRC_ERR_NOT_FOUND, false, "", 0, 200, text_doc("1", "not found", true)},
        {"error with text", MRC_ERR_BACKEND, true, "{\"detail\":\"jammed\"}", 0, 200,
         text_doc("1", "{\\\"detail\\\":\\\"jammed\\\"}", true)},
        {"error with empty text", MRC_ERR_INVALID, true, "", 0, 200, text_doc("1", mrc_strerror(MRC_ERR_INVALID), true)},
        {"positive code", 7, false, "", 0, 200, text_doc("1", mrc_strerror(7), true)},
        {"text not valid UTF-8", 0, true, "\xFF\xFE", 0, 200, text_doc("1", "Backend returned invalid JSON", true)},
        {"text not JSON", 0, true, "plain words", 0, 200, text_doc("1", "Backend returned invalid JSON", true)},
        {"two JSON texts", 0, true, "{}{}", 0, 200, text_doc("1", "Backend returned invalid JSON", true)},
        {"error text not valid UTF-8", MRC_ERR_BACKEND, true, "bad \xC3", 0, 200, text_doc("1", "bad \xEF\xBF\xBD", true)},
    };
    for (const row &c : rows) {
        // A new recorder and server for each row keep the free count at this row's buffers alone.
        recorder r;
        r.rc = c.rc;
        r.give_text = c.give_text;
        r.text = c.text;
        r.text_len = c.text_len;
        mrc_backend b = recording_backend(&r);
        server_ptr s = make_server();
        ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
        std::string resp = handle(s.get(), call_body("{\"name\":\"player_get_tracks\"}"));
        EXPECT_EQ(mrct::status_of(resp), c.status) << c.what;
        std::string expected = c.status == 500 ? "{\"ok\":false,\"code\":\"internal_error\",\"error\":\"Failed to "
                                                 "serialize JSON-RPC response\"}"
                                               : c.answer;
        EXPECT_EQ(mrct::body_of(resp), expected) << c.what;
        // A handed-out buffer is released exactly once on each path, also when its text is empty,
        // invalid or accompanied by an error. Without a buffer, free_buf must not be called at
        // all.
        EXPECT_EQ(r.frees, c.give_text ? 1 : 0) << c.what;
    }
}

TEST(McpToolsCall, CaptureResults) {
    size_t png_len = 0;
    uint8_t *png = mrc_make_solid_png_4x4(10, 20, 30, 255, &png_len);
    // A PNG file starts with an 8-byte signature, so anything not longer than that holds no image.
    // The assertion also guards the copy below against a null pointer.
    ASSERT_TRUE(png && png_len > 8);
    // The bytes move into a vector so the malloc'd image can be freed at once and each row can
    // reuse them.
    std::vector<uint8_t> bytes(png, png + png_len);
    free(png);
    size_t b64_len = 0;
    // The expected answer is encoded from the same bytes the recorder hands out, so the test
    // checks that the image passes through unaltered and does not depend on what it shows.
    char *b64 = mrc_base64_encode(bytes.data(), bytes.size(), &b64_len);
    const std::string image = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"image\",\"mimeType\":"
                              "\"image/png\",\"data\":\"" + std::string(b64, b64_len) + "\"}]}}";
    free(b64);
    struct row {
        const char *what;
        const char *tool;
        int rc;
        bool give_png;
        size_t len;
        std::string answer;
    };
    // Success without usable image data is reported as "backend error", whether the pointer is
    // null or the length is 0; an image of length 0 is not measured, unlike text. On an error code
    // the message for that code is sent and an image handed out with it is dropped.
    const row rows[] = {
        {"frame", "player_capture_frame", 0, true, bytes.size(), image},
        {"window", "player_capture_ui", 0, true, bytes.size(), image},
        {"success without image", "player_capture_frame", 0, false, 0, text_doc("7", "backend error", true)},
        {"success with empty image", "player_capture_ui", 0, true, 0, text_doc("7", "backend error", true)},
        {"not implemented", "player_capture_frame", MRC_ERR_NOT_IMPL, false, 0,
         text_doc("7", mrc_strerror(MRC_ERR_NOT_IMPL), true)},
        {"failure with a buffer", "player_capture_frame", MRC_ERR_STATE, true, bytes.size(),
         text_doc("7", mrc_strerror(MRC_ERR_STATE), true)},
    };
    for (const row &c : rows) {
        recorder r;
        r.rc = c.rc;
        r.give_png = c.give_png;
        // The recorder holds the full image in each row; give_png and png_len decide what the
        // server gets to see.
        r.png = bytes;
        r.png_len = c.len;
        mrc_backend b = recording_backend(&r);
        server_ptr s = make_server();
        ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
        std::string resp = handle(s.get(), call_body(std::string("{\"name\":\"") + c.tool + "\",\"arguments\":{}}", 7));
        EXPECT_EQ(mrct::status_of(resp), 200) << c.what;
        EXPECT_EQ(mrct::body_of(resp), c.answer) << c.what;
        // The buffer has to be released even when its content is not used, as in the rows with an
        // empty image and with a failure code.
        EXPECT_EQ(r.frees, c.give_png ? 1 : 0) << c.what;
    }
}

// Without free_buf the server releases handed-out memory with free(); the sanitizer build
// would report a leak or a mismatch.
TEST(McpToolsCall, BackendWithoutFreeBufIsReleasedWithFree) {
    // The text still comes from malloc in answer(), which is what makes a plain free() the right
    // release once the slot is gone.
    recorder r;
    r.give_text = true;
    r.text = "{\"v\":1}";
    mrc_backend b = recording_backend(&r);
    b.free_buf = nullptr;
    server_ptr s = make_server();
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    EXPECT_EQ(rpc(s.get(), call_body("{\"name\":\"player_get_home\"}")), text_doc("1", "{\\\"v\\\":1}", false));
    // The counter is kept by the removed slot, so 0 shows that the server did not use it. The
    // release itself is left to the sanitizer build to observe.
    EXPECT_EQ(r.frees, 0);
}

// Sends requests through the router with a working backend, so it covers the path from HTTP text
// to tool result that handle() skips in the other tools/call tests.
TEST(McpToolsCall, SimulatedPlayerThroughTheRouter) {
    server_ptr s = make_server();
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    auto post = [&](const std::string &body) { return mrct::dispatch(s.get(), mrct::request("POST", "/mcp", body)); };
    std::string r = post(call_body("{\"name\":\"player_seek\",\"arguments\":{\"seconds\":12}}", 2));
    EXPECT_EQ(mrct::status_of(r), 200);
    // The check stops at the opening brace of the tool's text, so the test does not depend on
    // which members the simulated player reports after a seek.
    EXPECT_TRUE(starts_with(mrct::body_of(r),
                            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{"))
        << r;
    // Success is shown by the absence of isError, so the member's name must not occur anywhere in
    // the body.
    EXPECT_EQ(mrct::body_of(r).find("isError"), std::string::npos) << r;
    r = post(call_body("{\"name\":\"player_capture_frame\",\"arguments\":{}}", 7));
    EXPECT_NE(r.find("\"type\":\"image\""), std::string::npos);
    EXPECT_NE(r.find("\"mimeType\":\"image/png\""), std::string::npos);
    EXPECT_NE(r.find("\"data\":\"iVBORw0KGgo"), std::string::npos); // Base64 of the PNG signature
    r = mrct::dispatch(s.get(), mrct::request("GET", "/mcp"));
    EXPECT_EQ(mrct::status_of(r), 405);
    EXPECT_EQ(mrct::header_of(r, "Allow"), "POST, OPTIONS");
    // The two POSTs are counted and the GET is not, the same rule as for direct calls in
    // OnlyPostIsServedAndCounted.
    EXPECT_EQ(s->mcp_total, 2u);
}

} // namespace
