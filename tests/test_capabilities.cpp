// GET /api/v1/capabilities: the player routes and MCP tools that the installed backend
// implements, whether the request may only read, and whether browsers on other machines are
// refused changes, for the simulated player, hosts with a few slots or none, read-only servers and
// tokens, network listeners with and without tokens, and MCP switched off; the access rules are
// those of GET /api/v1/state.
#include "support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using namespace mrct;

// These stubs report success without writing their output parameters. The capability cases depend
// on which table slots are filled, not on what a slot returns, and ListedRoutesAreServed, which
// does call into the table, only tells 501 apart from other statuses.
int ok_json(void *, char **, size_t *) { return MRC_OK; }
int ok_mode(void *, int, char **, size_t *) { return MRC_OK; }
int ok_seek(void *, double, int, char **, size_t *) { return MRC_OK; }
int ok_volume(void *, int, int, char **, size_t *) { return MRC_OK; }
int ok_capture(void *, uint8_t **, size_t *) { return MRC_OK; }

// The name three_ops leaves out the state slot: make fills get_state_json for it too, so four
// slots are set in all. With none, no install call is made and the server stays as created.
enum class backend_kind { fake, three_ops, state_and_capture, none };

// Applies the configuration first, then installs the backend. The checks are EXPECT because ASSERT
// needs a function returning void; a failed step is therefore recorded and the server is still
// returned to the test.
server_ptr make(backend_kind kind, const char *config) {
    server_ptr s(mrc_create());
    EXPECT_EQ(mrc_set_config_json(s.get(), config), 0);
    if (kind == backend_kind::fake) {
        EXPECT_EQ(mrc_install_fake_backend(s.get()), 0);
    } else if (kind != backend_kind::none) {
        mrc_backend b = mrct::empty_table();
        b.get_state_json = ok_json;
        if (kind == backend_kind::three_ops) {
            // One slot can serve several routes: set_playing accounts for play, pause and toggle
            // in k_three_routes, but for the single tool player_play_pause in k_three_tools.
            b.set_playing = ok_mode;
            b.seek = ok_seek;
            b.set_volume = ok_volume;
        } else {
            b.capture_ui_png = ok_capture;
        }
        EXPECT_EQ(mrc_set_backend(s.get(), &b), 0);
    }
    return s;
}

// Builds a compact JSON array of strings: {"a","b"} gives ["a","b"] and an empty list gives [].
// Nothing is escaped, so items must not contain quotes or backslashes.
std::string list(const std::vector<const char *> &items) {
    std::string out = "[";
    // The text starts as "[" with size 1, so a size above 1 means an item is already there and a
    // comma is due.
    for (const char *i : items) out += std::string(out.size() > 1 ? "," : "") + "\"" + i + "\"";
    return out + "]";
}

// In the operations' order (that of tools/list), each operation's routes, then the library's own
// route that follows the backend (the event stream needs the state).
const std::vector<const char *> k_all_routes = {
    "GET /api/v1/state", "POST /api/v1/open", "POST /api/v1/play", "POST /api/v1/pause", "POST /api/v1/toggle",
    "POST /api/v1/seek", "POST /api/v1/rate", "POST /api/v1/volume", "GET /api/v1/tracks", "POST /api/v1/track",
    "GET /api/v1/chapters", "POST /api/v1/chapter", "POST /api/v1/subtitles/search", "POST /api/v1/subtitles/load",
    "POST /api/v1/subtitles/delay", "GET /api/v1/home", "GET /api/v1/sources", "GET /api/v1/browse",
    "GET /api/v1/templates", "POST /api/v1/templates/click", "POST /api/v1/menu/invoke", "GET /api/v1/debug/frame.png",
    "GET /api/v1/debug/ui.png", "GET /api/v1/logs", "POST /api/v1/action", "POST /api/v1/stop", "POST /api/v1/next",
    "POST /api/v1/previous", "GET /api/v1/queue", "POST /api/v1/queue", "GET /api/v1/events"};
// There are 28 tools for 31 routes: play, pause and toggle share one tool, and the event stream
// has none. A new operation needs its entries in both lists, at the matching position.
const std::vector<const char *> k_all_tools = {
    "player_get_state", "player_open", "player_play_pause", "player_seek", "player_set_rate", "player_set_volume",
    "player_get_tracks", "player_select_track", "player_get_chapters", "player_jump_chapter",
    "player_search_subtitles", "player_load_subtitle", "player_set_subtitle_delay", "player_get_home",
    "player_get_sources", "player_browse", "player_template_render", "player_template_click", "player_menu_invoke",
    "player_capture_frame", "player_capture_ui", "player_get_logs", "player_custom_action", "player_stop",
    "player_next", "player_previous", "player_get_queue", "player_edit_queue"};
// The order counts in WhatTheBackendImplements, which compares the whole text, while
// ListedRoutesAreServed only looks entries up.
const std::vector<const char *> k_three_routes = {"GET /api/v1/state",   "POST /api/v1/play",   "POST /api/v1/pause",
                                                  "POST /api/v1/toggle", "POST /api/v1/seek",   "POST /api/v1/volume",
                                                  "GET /api/v1/events"};
const std::vector<const char *> k_three_tools = {"player_get_state", "player_play_pause", "player_seek",
                                                 "player_set_volume"};

// One row: the server setup, the token sent, and the document expected back.
struct cap_case {
    const char *what;
    backend_kind kind;
    const char *config;
    const char *token; // sent as the bearer token (null: none)
    std::vector<const char *> routes, tools;
    bool read_only;
    // Last and defaulted so that rows may omit it; only the row for a network listener used
    // without a token sets it.
    bool lan_changes_refused = false;
};

TEST(Capabilities, WhatTheBackendImplements) {
    const cap_case cases[] = {
        {"simulated player", backend_kind::fake, "{\"enable_mcp\":true}", nullptr, k_all_routes, k_all_tools, false},
        {"state, play/pause, seek and volume", backend_kind::three_ops, "{\"enable_mcp\":true}", nullptr, k_three_routes,
         k_three_tools, false},
        {"a capture of the interface", backend_kind::state_and_capture, "{\"enable_mcp\":true}", nullptr,
         {"GET /api/v1/state", "GET /api/v1/debug/ui.png", "GET /api/v1/events"}, {"player_get_state", "player_capture_ui"}, false},
        {"no backend", backend_kind::none, "{\"enable_mcp\":true}", nullptr, {}, {}, false},
        {"MCP switched off", backend_kind::three_ops, "{\"enable_mcp\":false}", nullptr, k_three_routes, {}, false},
        {"read-only server", backend_kind::three_ops, "{\"enable_mcp\":true,\"read_only\":true}", nullptr,
         k_three_routes, k_three_tools, true},
        {"read-only token", backend_kind::three_ops, "{\"enable_mcp\":true,\"require_auth\":1}", "ro-token",
         k_three_routes, k_three_tools, true},
        {"full token", backend_kind::three_ops, "{\"enable_mcp\":true,\"require_auth\":1}", "rw-token",
         k_three_routes, k_three_tools, false},
        {"no token on a network listener", backend_kind::three_ops,
         "{\"enable_mcp\":true,\"bind_host\":\"0.0.0.0\",\"require_auth\":0,\"allow_unauth_lan\":1}", nullptr,
         k_three_routes, k_three_tools, false, true},
        {"token on a network listener", backend_kind::three_ops,
         "{\"enable_mcp\":true,\"bind_host\":\"0.0.0.0\",\"require_auth\":1}", "rw-token", k_three_routes,
         k_three_tools, false},
        {"no token on another loopback address", backend_kind::three_ops,
         "{\"enable_mcp\":true,\"bind_host\":\"127.0.0.2\",\"require_auth\":0}", nullptr, k_three_routes,
         k_three_tools, false},
    };
    for (const cap_case &c : cases) {
        SCOPED_TRACE(c.what);
        server_ptr s = make(c.kind, c.config);
        // Both tokens exist in every row, including those that send none, so only the header sent
        // makes the difference. The last argument, 1, makes a token read-only.
        ASSERT_EQ(mrc_add_token(s.get(), "ro-token", "ro", 1), 0);
        ASSERT_EQ(mrc_add_token(s.get(), "rw-token", "rw", 0), 0);
        // The header line must carry its own line ending, as in "Authorization: Bearer
        // ro-token\r\n"; a null token adds nothing to the request.
        std::string auth = c.token ? std::string("Authorization: Bearer ") + c.token + "\r\n" : "";
        std::string r = dispatch(s.get(), request("GET", "/api/v1/capabilities", "", auth));
        ASSERT_EQ(status_of(r), 200) << r;
        EXPECT_EQ(mrct::header_of(r, "Content-Type"), "application/json; charset=utf-8");
        // Compares the exact text, so member order, entry order and the absence of spaces all
        // matter. Without a backend the body is
        // {"ok":true,"routes":[],"tools":[],"read_only":false,"lan_changes_refused":false}.
        EXPECT_EQ(body_of(r), "{\"ok\":true,\"routes\":" + list(c.routes) + ",\"tools\":" + list(c.tools) +
                                  ",\"read_only\":" + (c.read_only ? "true" : "false") +
                                  ",\"lan_changes_refused\":" + (c.lan_changes_refused ? "true" : "false") + "}");
    }
}

// Every listed route answers something other than 501 and every unlisted player route 501:
// the document and the router agree.
TEST(Capabilities, ListedRoutesAreServed) {
    // The loop walks the full route list against the small backend, so both served and unserved
    // routes are exercised on one server.
    server_ptr s = make(backend_kind::three_ops, "{}");
    for (const char *route : k_all_routes) {
        std::string r(route);
        // Splits an entry at its only space: "GET /api/v1/state" has it at index 3, giving the
        // method "GET" and the path from index 4.
        size_t sp = r.find(' ');
        // POST is the only method in the list that starts with P, and it gets an empty JSON
        // object. A route may reject that for absent fields; any status but 501 still counts as
        // served.
        std::string resp = dispatch(s.get(), request(r.substr(0, sp), r.substr(sp + 1), r[0] == 'P' ? "{}" : ""));
        bool listed = false;
        for (const char *l : k_three_routes) listed = listed || r == l;
        // Comparing the two booleans checks both directions: a listed route answering 501 fails,
        // and so does an unlisted one answering anything else.
        EXPECT_EQ(status_of(resp) == 501, !listed) << route << ": " << resp.substr(0, 120);
    }
}

struct access_case {
    const char *what;
    const char *config;
    const char *method;
    // Raw header lines added to the request, each ending in \r\n; empty for none.
    std::string extra;
    int status;
    const char *code;
};

// A missing and an unknown token give the same 401, and a foreign Origin is refused even with
// authentication off. Wrong methods differ: POST is answered 404, PUT 405.
TEST(Capabilities, AccessRulesOfTheState) {
    const access_case cases[] = {
        {"no token while one is required", "{\"require_auth\":1}", "GET", "", 401, "unauthorized"},
        {"unknown token", "{\"require_auth\":1}", "GET", "Authorization: Bearer nope\r\n", 401, "unauthorized"},
        {"foreign page while authentication is off", "{\"require_auth\":0}", "GET", "Origin: http://evil.example\r\n",
         403, "forbidden_origin"},
        {"POST", "{\"require_auth\":0}", "POST", "", 404, "not_found"},
        {"PUT", "{\"require_auth\":0}", "PUT", "", 405, "method_not_allowed"},
    };
    for (const access_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A full backend is installed so that a refusal cannot come from an absent player
        // operation.
        server_ptr s = make(backend_kind::fake, c.config);
        std::string r = dispatch(s.get(), request(c.method, "/api/v1/capabilities", "", c.extra));
        EXPECT_EQ(status_of(r), c.status) << r;
        // The status alone does not pin down the reason, so the code in the error body is checked
        // as well.
        EXPECT_EQ(mrct::json_member(body_of(r), "code"), c.code);
    }
}

} // namespace
