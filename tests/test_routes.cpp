// The router's access policy walked in order: pre-flight, the browser-borne refusals while no
// token is required, health and pairing, the MCP switch, the authentication gate, read-only and
// method/path matching. Each row is one configuration, one request and the expected answer.
// Requests from foreign peers are parsed and routed directly with is_loopback_peer 0.
#include "support.h"

#include <gtest/gtest.h>

#include <yyjson.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using mrct::server_ptr;

using mrct::json_member;

// Fields are filled by position in the constants below, so reordering them silently changes what
// each constant means. make_server copies them into an mrc_config.
struct config {
    // Three values are in use: 0 turns the token requirement off, 1 turns it on, and -1 leaves the
    // choice to the bind address.
    int require_auth;
    const char *bind;
    int read_only;
    int mcp;
};
constexpr config k_open = {0, "127.0.0.1", 0, 1};      // no token needed
constexpr config k_auth = {1, "127.0.0.1", 0, 1};      // token always needed
constexpr config k_lan_auto = {-1, "0.0.0.0", 0, 1};   // automatic: needed beyond loopback
constexpr config k_lan_open = {0, "0.0.0.0", 0, 1};    // LAN without tokens
constexpr config k_ro_server = {1, "127.0.0.1", 1, 1}; // whole server read-only
constexpr config k_no_mcp = {1, "127.0.0.1", 0, 0};

// Selects the Authorization line of a request. The names pair with the credentials make_server
// sets up: valid and read_only go through mrc_add_token, static_tok through the configuration, and
// unknown is registered nowhere.
enum class tok { none, valid, read_only, static_tok, unknown };

// Returns a complete header line with its CRLF, or an empty string for no header at all. The
// result can therefore be joined to other header lines or inserted into a raw request without
// further separators.
const char *header_for(tok t) {
    switch (t) {
    case tok::valid: return "Authorization: Bearer valid-token\r\n";
    case tok::read_only: return "Authorization: Bearer ro-token\r\n";
    case tok::static_tok: return "Authorization: Bearer static-token\r\n";
    case tok::unknown: return "Authorization: Bearer unknown-token\r\n";
    // Listed instead of a default label, so compilers that warn about unhandled enumerators can
    // still point out a newly added one.
    case tok::none: break;
    }
    return "";
}

// Builds a fresh server with the same three accepted credentials, whatever the configuration. The
// checks are EXPECT and not ASSERT because a fatal gtest assertion returns without a value and so
// cannot be used in a function that returns one. A failed setup step is reported, but the test
// goes on.
server_ptr make_server(const config &c) {
    server_ptr s(mrc_create());
    mrc_config cfg;
    // Runs before the assignments, so that the fields not set here hold what the initialiser gives
    // them and not stack garbage.
    mrc_config_init(&cfg);
    cfg.require_auth = c.require_auth;
    cfg.bind_host = c.bind;
    cfg.read_only = c.read_only;
    cfg.enable_mcp = c.mcp;
    // This credential lives in the configuration, not in the token list, so the static_tok rows
    // exercise a second way through the gate. On a read-only server it gets the search served like
    // any other token.
    cfg.static_bearer_token = "static-token";
    EXPECT_EQ(mrc_set_config(s.get(), &cfg), 0);
    EXPECT_EQ(mrc_install_fake_backend(s.get()), 0);
    EXPECT_EQ(mrc_add_token(s.get(), "valid-token", "app", 0), 0);
    // The last argument is the read-only flag. It is what separates ro_token_play_403 from
    // valid_token_play: same server, same request, different token.
    EXPECT_EQ(mrc_add_token(s.get(), "ro-token", "viewer", 1), 0);
    return s;
}

// Routes raw bytes as if they came from a loopback peer (in-process dispatch) or from elsewhere.
std::string route(mrc_server *s, const std::string &raw, bool loopback) {
    if (loopback) return mrct::dispatch(s, raw);
    // make_unique value-initialises the request, so plain members start at zero before the parser
    // fills them in.
    auto req = std::make_unique<mrc_http_req>();
    int status = 0;
    const char *msg = nullptr;
    // A parse failure is turned into text in place of a response. Policy.Answer streams that text
    // when its status check fails, so the parser's reason shows up in the test output. The null
    // test on msg matters because building a std::string from a null pointer is undefined.
    if (mrc_http_parse(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), 1048576, req.get(), &status, &msg) != 0)
        return "parse refused: " + std::string(msg ? msg : "");
    // Set after parsing and before the handler runs, since the bytes alone cannot say where they
    // came from. The flag changes answers: a tokenless pair start gets 200 from loopback and 403
    // from here.
    req->is_loopback_peer = 0;
    mrc_buf out;
    mrc_buf_init(&out);
    mrc_handle_http_request(s, req.get(), &out);
    mrc_http_req_free(req.get());
    // Copies by explicit length, so zero bytes in a response do not cut it short, and falls back
    // to an empty literal when the buffer has no storage. The copy has to be taken before
    // mrc_buf_free on the next line.
    std::string r(out.data ? reinterpret_cast<char *>(out.data) : "", out.len);
    mrc_buf_free(&out);
    return r;
}

// One row of the table, filled by position. The null pointers at the end switch off the optional
// checks; when header is set, header_value must be set too, because the two are compared without a
// further test.
struct policy_case {
    // Doubles as the gtest parameter name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char *name;
    config cfg;
    tok token;
    // Where the peer sits, independent of the address in cfg.bind: lan_auto_loopback_peer_401 is a
    // loopback peer on a LAN listener, and still needs a token.
    bool loopback;
    const char *method;
    const char *target;
    const char *body;
    // Complete lines, each ending in CRLF, placed after the Authorization line. An empty string
    // adds nothing.
    const char *extra; // more header lines
    int status;
    const char *code;    // "code" of the error body; "" for success answers
    const char *message; // "error" of the error body; null: not checked
    const char *header;  // a response header to check, or null
    const char *header_value;
};

// The full challenge, quotes included, since it is compared for equality and not searched for.
constexpr const char k_www[] = "Bearer realm=\"halden-player-2027\"";
constexpr const char k_foreign_origin[] = "Origin: https://evil.example\r\n";
// A page on the same machine but on another port. With authentication off it may use ordinary
// routes (local_origin_auth_off gets 200), yet pairing start refuses it with or without a token.
constexpr const char k_local_origin[] = "Origin: http://localhost:5173\r\n";
// A POST route that read-only callers may still use, which makes it the counterpart to play and
// seek: the read-only rule cannot simply refuse POST as such.
constexpr const char k_search[] = "/api/v1/subtitles/search";

// Neighbouring rows pin the order of the checks by changing one thing at a time. PUT on the state
// route gives 405 with a token and 401 without, so the gate comes before the method check. POST on
// the same route gives 404 with a full token and 403 with a read-only one, so the read-only rule
// comes before route matching. A GET on pair start with a foreign Origin gives 405, so there the
// method is checked before the Origin. When moving a check in the router, look for the pair of
// rows that fixes its place.
const policy_case k_policy[] = {
    // pre-flight
    {"options_unknown_path_auth_on", k_auth, tok::none, true, "OPTIONS", "/nowhere", "", "", 204, "", nullptr, nullptr, nullptr},
    {"options_foreign_origin_auth_off", k_open, tok::none, true, "OPTIONS", "/api/v1/play", "", k_foreign_origin, 204, "", nullptr, nullptr, nullptr},
    // health
    {"health_without_token_auth_on", k_auth, tok::none, true, "GET", "/api/v1/health", "", "", 200, "", nullptr, nullptr, nullptr},
    {"health_from_foreign_peer", k_lan_auto, tok::none, false, "GET", "/api/v1/health", "", "", 200, "", nullptr, nullptr, nullptr},
    {"health_post", k_auth, tok::valid, true, "POST", "/api/v1/health", "", "", 405, "method_not_allowed", "Use GET", "Allow", "GET, OPTIONS"},
    // pairing methods
    {"pair_verify_get", k_open, tok::none, true, "GET", "/api/v1/pair/verify", "", "", 405, "method_not_allowed", "Use POST", "Allow", "POST, OPTIONS"},
    {"pair_start_get", k_auth, tok::none, true, "GET", "/api/v1/pair/start", "", "", 405, "method_not_allowed", "Use POST", "Allow", "POST, OPTIONS"},
    // MCP switch comes before the gate
    {"mcp_disabled_before_401", k_no_mcp, tok::none, true, "POST", "/mcp", "{}", "", 404, "mcp_disabled", "MCP server is disabled", nullptr, nullptr},
    {"mcp_enabled_needs_token", k_auth, tok::none, true, "POST", "/mcp", "{}", "", 401, "unauthorized", "Missing or invalid Bearer token", "WWW-Authenticate", k_www},
    {"mcp_get_reaches_endpoint", k_auth, tok::valid, true, "GET", "/mcp", "", "", 405, "method_not_allowed", nullptr, nullptr, nullptr},
    // authentication gate
    {"lan_auto_foreign_peer_401", k_lan_auto, tok::none, false, "GET", "/api/v1/state", "", "", 401, "unauthorized", "Missing or invalid Bearer token", "WWW-Authenticate", k_www},
    {"lan_auto_loopback_peer_401", k_lan_auto, tok::none, true, "GET", "/api/v1/state", "", "", 401, "unauthorized", nullptr, "WWW-Authenticate", k_www},
    {"lan_auto_valid_token", k_lan_auto, tok::valid, false, "GET", "/api/v1/state", "", "", 200, "", nullptr, nullptr, nullptr},
    {"auth_on_unknown_token_401", k_auth, tok::unknown, true, "GET", "/api/v1/state", "", "", 401, "unauthorized", nullptr, nullptr, nullptr},
    {"auth_on_static_token", k_auth, tok::static_tok, true, "GET", "/api/v1/state", "", "", 200, "", nullptr, nullptr, nullptr},
    {"auth_off_unknown_token_ignored", k_open, tok::unknown, true, "GET", "/api/v1/state", "", "", 200, "", nullptr, nullptr, nullptr},
    {"auth_off_no_token", k_open, tok::none, true, "GET", "/api/v1/state", "", "", 200, "", nullptr, nullptr, nullptr},
    // read-only rules
    {"ro_token_play_403", k_auth, tok::read_only, true, "POST", "/api/v1/play", "", "", 403, "read_only", "Server or token is in read-only mode", nullptr, nullptr},
    {"ro_token_search_served", k_auth, tok::read_only, true, "POST", k_search, "", "", 200, "", nullptr, nullptr, nullptr},
    {"ro_token_unknown_post_403", k_auth, tok::read_only, true, "POST", "/api/v1/nothing", "", "", 403, "read_only", nullptr, nullptr, nullptr},
    {"ro_token_get_state_served", k_auth, tok::read_only, true, "GET", "/api/v1/state", "", "", 200, "", nullptr, nullptr, nullptr},
    {"ro_token_unknown_get_404", k_auth, tok::read_only, true, "GET", "/api/v1/nothing", "", "", 404, "not_found", "Unknown endpoint", nullptr, nullptr},
    {"ro_token_post_to_get_route_403", k_auth, tok::read_only, true, "POST", "/api/v1/state", "", "", 403, "read_only", nullptr, nullptr, nullptr},
    {"ro_server_valid_token_403", k_ro_server, tok::valid, true, "POST", "/api/v1/seek", "{\"seconds\":1}", "", 403, "read_only", nullptr, nullptr, nullptr},
    {"ro_server_static_search", k_ro_server, tok::static_tok, true, "POST", k_search, "[1]", "", 200, "", nullptr, nullptr, nullptr},
    {"valid_token_play", k_auth, tok::valid, true, "POST", "/api/v1/play", "", "", 200, "", nullptr, nullptr, nullptr},
    // methods and paths
    {"put_with_token_405", k_auth, tok::valid, true, "PUT", "/api/v1/state", "", "", 405, "method_not_allowed", "Method not allowed", "Allow", "GET, POST, OPTIONS"},
    {"put_without_token_401", k_auth, tok::none, true, "PUT", "/api/v1/state", "", "", 401, "unauthorized", nullptr, nullptr, nullptr},
    {"post_to_get_route_404", k_auth, tok::valid, true, "POST", "/api/v1/state", "", "", 404, "not_found", "Unknown endpoint", nullptr, nullptr},
    {"get_to_post_route_404", k_auth, tok::valid, true, "GET", "/api/v1/play", "", "", 404, "not_found", "Unknown endpoint", nullptr, nullptr},
    {"trailing_slash_variant_is_the_route", k_auth, tok::valid, true, "GET", "/api/v1/state/", "", "", 200, "", nullptr, nullptr, nullptr},
    {"prefix_is_not_a_route", k_auth, tok::valid, true, "GET", "/api/v1/state/x", "", "", 404, "not_found", nullptr, nullptr, nullptr},
    // pair start's own rule
    {"pair_start_loopback_no_token_auth_on", k_auth, tok::none, true, "POST", "/api/v1/pair/start", "", "", 200, "", nullptr, nullptr, nullptr},
    {"pair_start_foreign_no_token_auth_off", k_lan_open, tok::none, false, "POST", "/api/v1/pair/start", "", "", 403, "forbidden", "Pairing start requires loopback peer or existing Bearer auth", nullptr, nullptr},
    {"pair_start_foreign_no_token_auth_on", k_lan_auto, tok::none, false, "POST", "/api/v1/pair/start", "", "", 403, "forbidden", nullptr, nullptr, nullptr},
    {"pair_start_foreign_unknown_token", k_lan_open, tok::unknown, false, "POST", "/api/v1/pair/start", "", "", 403, "forbidden", nullptr, nullptr, nullptr},
    {"pair_start_foreign_valid_token", k_lan_auto, tok::valid, false, "POST", "/api/v1/pair/start", "", "", 200, "", nullptr, nullptr, nullptr},
    // a read-only token never mints a read-write one, from any peer
    {"pair_start_foreign_ro_token", k_lan_auto, tok::read_only, false, "POST", "/api/v1/pair/start", "", "", 403, "read_only", "Server or token is in read-only mode", nullptr, nullptr},
    {"pair_start_loopback_ro_token", k_auth, tok::read_only, true, "POST", "/api/v1/pair/start", "", "", 403, "read_only", "Server or token is in read-only mode", nullptr, nullptr},
    {"pair_start_loopback_ro_token_auth_off", k_open, tok::read_only, true, "POST", "/api/v1/pair/start", "{\"ttl_seconds\":60}", "", 403, "read_only", nullptr, nullptr, nullptr},
    {"pair_start_foreign_static_token", k_lan_auto, tok::static_tok, false, "POST", "/api/v1/pair/start", "", "", 200, "", nullptr, nullptr, nullptr},
    {"pair_start_ro_server_valid_token", k_ro_server, tok::valid, false, "POST", "/api/v1/pair/start", "", "", 200, "", nullptr, nullptr, nullptr},
    // the loopback exemption does not hold under a name a rebinding page could carry
    {"pair_start_loopback_rebinding_host", k_auth, tok::none, true, "POST", "/api/v1/pair/start", "", "Host: evil.example\r\n", 403, "forbidden", nullptr, nullptr, nullptr},
    {"pair_start_loopback_rebinding_host_with_token", k_auth, tok::valid, true, "POST", "/api/v1/pair/start", "", "Host: evil.example\r\n", 200, "", nullptr, nullptr, nullptr},
    // only the player's own page may start pairing: a page elsewhere, on this machine too, would
    // read the code and trade it for a token
    {"pair_start_loopback_foreign_origin_auth_on", k_auth, tok::none, true, "POST", "/api/v1/pair/start", "", k_foreign_origin, 403, "forbidden_origin", "Foreign Origin refused for pairing start", nullptr, nullptr},
    {"pair_start_loopback_foreign_origin_with_token", k_auth, tok::valid, true, "POST", "/api/v1/pair/start", "", k_foreign_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"pair_start_loopback_local_origin", k_auth, tok::none, true, "POST", "/api/v1/pair/start", "", k_local_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"pair_start_local_origin_auth_off", k_open, tok::none, true, "POST", "/api/v1/pair/start", "", k_local_origin, 403, "forbidden_origin", "Foreign Origin refused for pairing start", nullptr, nullptr},
    {"pair_start_local_origin_with_token", k_auth, tok::valid, true, "POST", "/api/v1/pair/start", "", k_local_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"pair_start_foreign_peer_foreign_origin_with_token", k_lan_auto, tok::valid, false, "POST", "/api/v1/pair/start", "", k_foreign_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"pair_start_own_origin", k_auth, tok::none, true, "POST", "/api/v1/pair/start", "", "Origin: http://127.0.0.1\r\n", 200, "", nullptr, nullptr, nullptr},
    {"pair_start_own_origin_auth_off", k_open, tok::none, true, "POST", "/api/v1/pair/start", "", "Origin: http://127.0.0.1:80\r\n", 200, "", nullptr, nullptr, nullptr},
    {"pair_start_bad_method_before_origin", k_auth, tok::none, true, "GET", "/api/v1/pair/start", "", k_local_origin, 405, "method_not_allowed", nullptr, nullptr, nullptr},
    {"pair_verify_keeps_cors", k_auth, tok::none, true, "POST", "/api/v1/pair/verify", "{\"code\":\"1\"}", k_local_origin, 401, "invalid_pairing_code", nullptr, "Access-Control-Allow-Origin", "*"},
    // pair verify refusals
    {"pair_verify_no_body", k_open, tok::none, true, "POST", "/api/v1/pair/verify", "", "", 400, "bad_request", "Expected JSON body with 'code'", nullptr, nullptr},
    {"pair_verify_not_json", k_open, tok::none, true, "POST", "/api/v1/pair/verify", "{code:1}", "", 400, "bad_request", "Invalid JSON body", nullptr, nullptr},
    {"pair_verify_code_number", k_open, tok::none, true, "POST", "/api/v1/pair/verify", "{\"code\":123456}", "", 400, "bad_request", "Missing string field 'code'", nullptr, nullptr},
    {"pair_verify_root_array", k_open, tok::none, true, "POST", "/api/v1/pair/verify", "[\"123456\"]", "", 400, "bad_request", "Missing string field 'code'", nullptr, nullptr},
    {"pair_verify_no_code_outstanding", k_auth, tok::none, false, "POST", "/api/v1/pair/verify", "{\"code\":\"123456\"}", "", 401, "invalid_pairing_code", "Invalid or expired pairing code", "WWW-Authenticate", ""},
    // browser-borne requests while no token is required
    {"foreign_origin_auth_off_403", k_open, tok::none, true, "GET", "/api/v1/state", "", k_foreign_origin, 403, "forbidden_origin", "Foreign Origin or Host refused while authentication is off", nullptr, nullptr},
    {"foreign_origin_before_health", k_open, tok::none, true, "GET", "/api/v1/health", "", k_foreign_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"foreign_origin_before_pair_verify", k_open, tok::none, true, "POST", "/api/v1/pair/verify", "{\"code\":\"1\"}", k_foreign_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"foreign_origin_lan_open_403", k_lan_open, tok::none, false, "GET", "/api/v1/state", "", k_foreign_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"foreign_origin_valid_token_still_403", k_open, tok::valid, true, "GET", "/api/v1/state", "", k_foreign_origin, 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"foreign_origin_auth_on_gate_decides", k_auth, tok::valid, true, "GET", "/api/v1/state", "", k_foreign_origin, 200, "", nullptr, nullptr, nullptr},
    {"local_origin_auth_off", k_open, tok::none, true, "POST", "/api/v1/play", "", k_local_origin, 200, "", nullptr, nullptr, nullptr},
    {"foreign_host_ignored_on_lan_bind", k_lan_open, tok::none, false, "GET", "/api/v1/state", "", "Host: 192.168.1.20:8080\r\n", 200, "", nullptr, nullptr, nullptr},
    {"rebinding_host_refused_on_lan_bind", k_lan_open, tok::none, false, "GET", "/api/v1/state", "", "Host: rebind.evil.example:8080\r\n", 403, "forbidden_origin", "Foreign Origin or Host refused while authentication is off", nullptr, nullptr},
    {"rebinding_host_before_pair_verify_on_lan_bind", k_lan_open, tok::none, false, "POST", "/api/v1/pair/verify", "{\"code\":\"1\"}", "Host: evil.example\r\n", 403, "forbidden_origin", nullptr, nullptr, nullptr},
    {"rebinding_host_lan_auto_gate_decides", k_lan_auto, tok::valid, false, "GET", "/api/v1/state", "", "Host: evil.example\r\n", 200, "", nullptr, nullptr, nullptr},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of policy_case.
// Without it a failing row would be printed as a dump of the struct's bytes.
void PrintTo(const policy_case &c, std::ostream *os) { *os << c.name; }

// Holds no state: each row builds its own server in the test body, so request counts, pairing
// codes and failure windows cannot leak from one row to the next.
class Policy : public ::testing::TestWithParam<policy_case> {};

TEST_P(Policy, Answer) {
    const policy_case &c = GetParam();
    server_ptr s = make_server(c.cfg);
    // One operand is wrapped in std::string because header_for and extra are both plain pointers,
    // which cannot be added to each other.
    std::string raw = mrct::request(c.method, c.target, c.body, std::string(header_for(c.token)) + c.extra);
    std::string resp = route(s.get(), raw, c.loopback);
    // Fatal, because with the wrong status the checks below would be reading a different kind of
    // answer. The whole response is printed to show which rule answered instead.
    ASSERT_EQ(mrct::status_of(resp), c.status) << resp;
    std::string body = mrct::body_of(resp);
    // HTTP allows no content in a 204 answer, so a pre-flight must end with its head.
    if (c.status == 204) {
        EXPECT_EQ(body, "");
    }
    if (c.status >= 400) {
        // json_member yields text, hence the comparison with the word false and not with a
        // boolean.
        EXPECT_EQ(json_member(body, "ok"), "false") << body;
        EXPECT_EQ(json_member(body, "code"), c.code) << body;
    }
    // Left null in rows where the code alone tells which rule refused, so rewording an error text
    // touches few rows.
    if (c.message) {
        EXPECT_EQ(json_member(body, "error"), c.message);
    }
    // An empty header_value expects header_of to return an empty string.
    // pair_verify_no_code_outstanding uses this to keep its 401 apart from the gate's 401, which
    // carries a challenge.
    if (c.header) {
        EXPECT_EQ(mrct::header_of(resp, c.header), c.header_value);
    }
}

// The lambda names each instance after its row, giving for example
// Router/Policy.Answer/health_post, which can be used as a filter to run that row alone.
INSTANTIATE_TEST_SUITE_P(Router, Policy, ::testing::ValuesIn(k_policy),
                         [](const ::testing::TestParamInfo<policy_case> &i) { return std::string(i.param.name); });

// ---- counting and health ----

TEST(Router, PreflightAndRefusalsAreCounted) {
    // Walks three different exits of the router on one server: a pre-flight, a refusal at the gate
    // and a served health request. The counter must read 1 after the first and 3 after the last,
    // so an early return may not skip the counting.
    server_ptr s = make_server(k_auth);
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("OPTIONS", "/x"))), 204);
    EXPECT_EQ(s->req_total, 1u);
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state"))), 401);
    // The foreign Origin does no harm here because this server requires a token. With
    // authentication off the same request is refused, as foreign_origin_before_health shows.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/health", "", k_foreign_origin))), 200);
    EXPECT_EQ(s->req_total, 3u);
}

// Compares the body as one string, so member order and the lack of whitespace are fixed along with
// the values. The read-only configuration is used so that all three flags, mcp_enabled, read_only
// and auth_required, come out true. No token is sent although the server requires one elsewhere.
TEST(Router, HealthDocument) {
    server_ptr s = make_server(k_ro_server);
    std::string resp = mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/health"));
    EXPECT_EQ(mrct::header_of(resp, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(mrct::body_of(resp), "{\"ok\":true,\"product\":\"halden-player-2027\",\"server_name\":\"halden-player-2027\","
                                   "\"version\":\"1.0.0\",\"abi_version\":1,\"mcp_enabled\":true,\"read_only\":true,"
                                   "\"auth_required\":true}");
}

// ---- pair start lifetimes ----

struct ttl_case {
    // Sent as it stands, including an empty body and text that is not JSON.
    const char *body;
    // Seconds, as reported back in expires_in.
    int expires_in;
};

// Integers from 1 to 3600 are kept, larger ones become 3600, and zero or negative ones become the
// default of 300. A fraction, a string, a root that is not an object, a missing body and broken
// JSON also give 300: a bad lifetime never makes pairing start fail. Of two members with the same
// name the first counts, so 60 followed by 10 yields 60.
TEST(PairStart, LifetimeClamps) {
    // The large values are picked to expose a narrowing conversion. 4294967297 is 2^32 + 1 and
    // 4294967356 is 2^32 + 60, so truncation to 32 bits would give 1 and 60 instead of 3600.
    // -4294967295 and -4294967236 have the same low halves, and would turn from negative into
    // valid lifetimes. 18446744073709551615 is 2^64 - 1, which read as a signed 64-bit number is
    // -1 and would give 300.
    const ttl_case cases[] = {
        {"{\"ttl_seconds\":5000}", 3600}, {"{\"ttl_seconds\":3600}", 3600}, {"{\"ttl_seconds\":45}", 45},
        {"{\"ttl_seconds\":0}", 300},     {"{\"ttl_seconds\":-5}", 300},    {"{\"ttl_seconds\":12.5}", 300},
        {"{\"ttl_seconds\":\"60\"}", 300}, {"", 300},                       {"not json", 300},
        {"[60]", 300},                     {"{\"ttl_seconds\":60,\"ttl_seconds\":10}", 60},
        // the whole integer is clamped, never its low 32 bits
        {"{\"ttl_seconds\":4294967297}", 3600}, {"{\"ttl_seconds\":4294967356}", 3600},
        {"{\"ttl_seconds\":-4294967295}", 300}, {"{\"ttl_seconds\":-4294967236}", 300},
        {"{\"ttl_seconds\":18446744073709551615}", 3600}, {"{\"ttl_seconds\":9223372036854775808}", 3600},
        {"{\"ttl_seconds\":-9223372036854775808}", 300}, {"{\"ttl_seconds\":1}", 1},
    };
    // One server serves all cases, so each start after the first also replaces a code that is
    // still outstanding. The comparison with pair_code at the end of the loop proves that the
    // newest one took its place.
    server_ptr s = make_server(k_auth);
    for (const ttl_case &c : cases) {
        std::string resp = mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/start", c.body));
        ASSERT_EQ(mrct::status_of(resp), 200) << c.body;
        std::string body = mrct::body_of(resp);
        EXPECT_EQ(json_member(body, "expires_in"), std::to_string(c.expires_in)) << c.body;
        std::string code = json_member(body, "code");
        // The code is handled as text of fixed length, so leading zeros count: a value below
        // 100000 must still show six digits.
        EXPECT_EQ(code.size(), 6u);
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
        // Reads the server's own record, which is what the player would show, and not just the
        // answer sent to the client.
        EXPECT_EQ(code, s->auth.pair_code);
    }
}

// ---- pair verify ----

class PairVerify : public ::testing::Test {
protected:
    // Token-requiring server with a clock the test moves by hand. Time stands still unless clk.now
    // is changed, which lets the tests count failures within a window exactly.
    void SetUp() override {
        s = make_server(k_auth);
        clk.install(s.get());
    }
    // Starts pairing without a token, which works on this server because dispatch counts as a
    // loopback peer and no Origin is sent. Calling it again issues another code.
    std::string start() {
        return json_member(mrct::body_of(mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/start"))), "code");
    }
    // Pastes the code into the JSON unescaped, so pass plain digits. The client name is fixed to
    // tv, which the label check relies on. The extra argument takes complete header lines, and the
    // Origin given there decides which failure window a wrong code counts in.
    std::string verify(const std::string &code, bool loopback = true, const std::string &extra = "") {
        return route(s.get(),
                     mrct::request("POST", "/api/v1/pair/verify", "{\"code\":\"" + code + "\",\"client\":\"tv\"}", extra),
                     loopback);
    }
    server_ptr s;
    mrct::clock clk;
};

TEST_F(PairVerify, IssuesABearerTokenOnce) {
    std::string code = start();
    std::string resp = verify(code, false); // open to every peer
    ASSERT_EQ(mrct::status_of(resp), 200) << resp;
    std::string body = mrct::body_of(resp);
    std::string token = json_member(body, "token");
    // 64 lower-case hex digits, which is 256 bits written out.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(json_member(body, "token_type"), "Bearer");
    EXPECT_EQ(json_member(body, "read_only"), "false");
    // Position 1 is right behind the opening brace, so this fixes ok and token as the first two
    // members, in that order.
    EXPECT_EQ(body.find("\"ok\":true,\"token\":"), 1u);

    // The state route is behind the gate on this server, so a 200 shows that the new token is
    // registered and usable at once.
    std::string state = mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state", "", "Authorization: Bearer " + token + "\r\n"));
    EXPECT_EQ(mrct::status_of(state), 200);
    bool labelled = false;
    // Both conditions must hold for the same slot. The slots filled by make_server carry other
    // tokens, so a matching label on one of them would not count. holds_token does the comparison,
    // so the test does not depend on how a slot stores its token.
    for (const mrc_token_slot &t : s->auth.tokens) labelled |= mrct::holds_token(t, token) && std::string(t.label) == "tv";
    EXPECT_TRUE(labelled);

    // A code is spent by its first success. The repeat comes from loopback with the same body and
    // is still refused.
    EXPECT_EQ(mrct::status_of(verify(code)), 401);
}

TEST_F(PairVerify, ReadOnlyServerSaysSo) {
    // Replaces the server from SetUp, whose destruction the smart pointer takes care of. The clock
    // was installed on the old one, which does not matter here as this test never moves time.
    s = make_server(k_ro_server);
    // Pairing stays possible on a read-only server; the answer just tells the client that what it
    // received cannot change anything.
    std::string resp = verify(start());
    EXPECT_EQ(json_member(mrct::body_of(resp), "read_only"), "true");
}

TEST_F(PairVerify, UnnamedClientIsLabelledRemote) {
    std::string code = start();
    // Written out by hand because verify() always names the client tv. A client that is a number
    // is treated like a missing one: pairing succeeds and the label falls back to remote.
    std::string resp = mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/verify", "{\"code\":\"" + code + "\",\"client\":7}"));
    std::string token = json_member(mrct::body_of(resp), "token");
    bool labelled = false;
    for (const mrc_token_slot &t : s->auth.tokens) labelled |= mrct::holds_token(t, token) && std::string(t.label) == "remote";
    EXPECT_TRUE(labelled);
}

TEST_F(PairVerify, FiveWrongCodesThenRateLimited) {
    std::string code = start();
    // Picks a wrong code that cannot collide with the random one: if the code happens to be
    // 000000, 000001 is used.
    std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; i++) {
        // The clock counts milliseconds. With T as the start time, the failures fall at T+1000 to
        // T+5000, all well within one 60-second window.
        clk.now += 1000;
        std::string resp = verify(wrong);
        ASSERT_EQ(mrct::status_of(resp), 401) << i;
        EXPECT_EQ(json_member(mrct::body_of(resp), "code"), "invalid_pairing_code");
        // A wrong pairing code is a 401 without a challenge: a Bearer token is not what the client
        // got wrong.
        EXPECT_EQ(mrct::header_of(resp, "WWW-Authenticate"), "");
    }
    clk.now += 5000;
    // At T+10000 all five failures still count. The limit is checked before the code is compared,
    // and the refusal must not use the code up, since the last step still needs it.
    std::string resp = verify(code); // even the right code
    ASSERT_EQ(mrct::status_of(resp), 429);
    // A fixed hint and not the time left: the oldest failure, from T+1000, leaves the window after
    // another 51 seconds, yet the answer says 60.
    EXPECT_EQ(mrct::header_of(resp, "Retry-After"), "60");
    EXPECT_EQ(json_member(mrct::body_of(resp), "code"), "rate_limited");
    EXPECT_EQ(json_member(mrct::body_of(resp), "error"), "Too many failed pairing attempts; retry after 60s");

    // Now T+70000. The youngest failure is 65 seconds old, and the code is 70 seconds into its
    // default lifetime of 300.
    clk.now += 60000; // the whole window has aged out; the code is still alive
    EXPECT_EQ(mrct::status_of(verify(code)), 200);
}

// A page of another origin may pair, but its wrong codes count in a window of their own, with the
// same limit: it can neither guess faster nor lock out the player's own page or other clients.
TEST_F(PairVerify, ForeignPagesFailInAWindowOfTheirOwn) {
    // Names the host and port that the built request is addressed to, with port 80 left implicit,
    // and so counts as the player's own page.
    const std::string own = "Origin: http://127.0.0.1\r\n";
    std::string code = start();
    std::string wrong = code == "000000" ? "000001" : "000000";
    // Fills the foreign window with five failures spread over one second. The sixth attempt below
    // is refused even though it carries the right code.
    for (int i = 0; i < 5; i++) {
        clk.now += 200;
        ASSERT_EQ(mrct::status_of(verify(wrong, true, k_local_origin)), 401) << i;
    }
    EXPECT_EQ(mrct::status_of(verify(code, true, k_local_origin)), 429);
    EXPECT_EQ(mrct::status_of(verify(code, false, k_foreign_origin)), 429); // every foreign page shares it
    // This failure lands in the usual window and is the first one there. The right code then
    // succeeds from the own page while the foreign window is still full.
    EXPECT_EQ(mrct::status_of(verify(wrong, true, own)), 401);              // the own page is not locked out
    ASSERT_EQ(mrct::status_of(verify(code, true, own)), 200);

    // Failures without an Origin or from the own page fill the usual window; foreign pages keep theirs.
    code = start();
    wrong = code == "000000" ? "000001" : "000000";
    // The first two attempts carry no Origin and the last two carry the own one, while the peer
    // alternates between loopback and elsewhere. All four add up in one window, so the Origin
    // picks the window and the peer address does not.
    for (int i = 0; i < 4; i++) ASSERT_EQ(mrct::status_of(verify(wrong, i % 2 == 0, i < 2 ? "" : own)), 401) << i;
    // The clock has not moved since the foreign window was full, so a 401 instead of a 429 shows
    // that the successful pairing and the new start emptied the windows.
    EXPECT_EQ(mrct::status_of(verify(wrong, false, k_foreign_origin)), 401);
    // The fifth failure of the usual window, still answered with 401. Had the foreign failure just
    // before been counted here, this would be the sixth attempt and get 429.
    EXPECT_EQ(mrct::status_of(verify(wrong, true, own)), 401);
    EXPECT_EQ(mrct::status_of(verify(code)), 429);
    EXPECT_EQ(mrct::status_of(verify(code, true, own)), 429);
    // The failures of this round are now exactly 60000 ms old, so the test also fixes the edge: at
    // that age a failure no longer counts.
    clk.now += 60000;
    EXPECT_EQ(mrct::status_of(verify(code)), 200);
}

// While no token is required, a foreign page on this machine reaches pair verify too (its origin is
// a loopback one): a stream of wrong codes from it never refuses the right code of the user.
TEST(PairVerifyOpen, LoopbackPageCannotLockOutPairing) {
    mrct::clock clk;
    server_ptr s = make_server(k_open);
    clk.install(s.get());
    // Started without an Origin, as pairing start refuses the page used below even while
    // authentication is off.
    std::string code = json_member(mrct::body_of(mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/start"))), "code");
    std::string wrong = code == "000000" ? "000001" : "000000";
    const std::string body_wrong = "{\"code\":\"" + wrong + "\"}";
    for (int i = 0; i < 10; i++) {
        clk.now += 200;
        // Ten attempts within two seconds: the first five are judged as wrong codes, the rest meet
        // the limit of the foreign window.
        int status = mrct::status_of(mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/verify", body_wrong, k_local_origin)));
        EXPECT_EQ(status, i < 5 ? 401 : 429) << i;
    }
    // Sent without an Origin and thus counted in the usual window, which is still empty, so the
    // right code passes without any waiting.
    std::string resp = mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/verify", "{\"code\":\"" + code + "\"}"));
    EXPECT_EQ(mrct::status_of(resp), 200) << resp;
}

// ---- browser-borne requests while no token is required ----

struct header_case {
    // Put behind the header name unchanged. An empty value still sends the header, which is not
    // the same as leaving it out.
    const char *value;
    // True expects the route to be served with 200, false expects 403.
    bool accepted;
};

const header_case k_origins[] = {
    {"http://localhost", true},
    {"http://LOCALHOST:8080", true},
    {"https://LocalHost", true},
    {"http://127.0.0.1", true},
    {"https://127.0.0.1:443", true},
    {"http://127.255.0.9:65535", true},
    {"http://127.0.0.0", true},
    {"http://[::1]", true},
    {"http://[::1]:3000", true},
    {"null", false},
    {"", false},
    {"localhost", false},
    {"http://", false},
    {"http://evil.example", false},
    {"http://localhost.evil.com", false},
    {"http://evil.localhost", false},
    {"http://127.0.0.1.evil", false},
    {"http://127.0.0.1.", false},
    {"http://user@localhost", false},
    {"http://localhost@evil.com", false},
    {"http://localhost:80@evil.com", false},
    {"http://localhost:", false},
    {"http://localhost:65536", false},
    {"http://localhost:8a", false},
    {"http://localhost:+80", false},
    {"http://localhost:123456", false},
    {"http://localhost/", false},
    {"http://localhost/path", false},
    {"http://127.0.0.256", false},
    {"http://127.0.0", false},
    {"http://127.0.0.1.1", false},
    {"http://127.0.0.01", false},
    {"http://127..0.1", false},
    {"http://0x7f.0.0.1", false},
    {"http://2130706433", false},
    {"http://128.0.0.1", false},
    {"http://0.0.0.0", false},
    {"http://[::1", false},
    {"http://[::2]", false},
    {"http://[0:0:0:0:0:0:0:1]", false},
    {"http://[::1]x", false},
    {"ftp://localhost", false},
    {"file://", false},
    {"HTTP://localhost", false}, // browsers serialise the scheme in lower case
    {"http:/localhost", false},
};

const header_case k_hosts[] = {
    {"localhost", true},
    {"LOCALHOST:8080", true},
    {"127.0.0.1", true},
    {"127.1.2.3:80", true},
    {"[::1]", true},
    {"[::1]:9000", true},
    {"", false},
    {"evil.example", false},
    {"localhost.evil.com", false},
    {"127.0.0.1.evil", false},
    {"192.168.1.2", false},
    {"0.0.0.0:80", false},
    {"[::1]x", false},
    {"localhost:", false},
    {"localhost:99999", false},
    {"user@localhost", false},
    {"localhost:80@evil", false},
    {"127.0.0.300", false},
    {"127.255.255.255:1", true},
    {"127.0.0.0", true},
    {"127.0.0.1234", false},
    {"127.00.0.1", false},
    {"0127.0.0.1", false},
    {"127.0.0.", false},
    {"127.0.0.1:", false},
    {"127.0.0.-1", false},
};

// Hosts on a listener beyond loopback while no token is required: only names under which no page
// from elsewhere can be served pass.
const header_case k_lan_hosts[] = {
    {"192.168.1.20:8080", true},
    {"10.0.0.1", true},
    {"127.0.0.1", true},
    {"[fe80::1]:8080", true},
    {"[::1]", true},
    {"localhost", true},
    {"LOCALHOST:8787", true},
    {"media-box", true},
    {"media-box:8080", true},
    {"2130706433", true},
    {"player.local", true},
    {"Player.LOCAL:8787", true},
    {"tv.living-room.local", true},
    {"evil.example", false},
    {"evil.example:8080", false},
    {"localhost.evil.com", false},
    {"evil.localhost", false},
    {"127.0.0.1.evil", false},
    {"192.168.1.20.nip.io", false},
    {"local.evil", false},
    {"evil.local.example", false},
    {".local", false},
    {"player.local.", false},
    {"evil.example.", false},
    {"1.2.3", false},
    {"127.0.0.300", false},
    {"0x7f.0.0.1", false},
    {"media-box:99999", false},
    {"media-box:", false},
    {"[::1", false},
    {"[]", false},
    {"[::1]x", false},
};

// Writes the request by hand so that it holds exactly one Host line, even for an empty value.
std::string raw_with_host(const char *host) {
    return std::string("GET /api/v1/state HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
}

// No token is required, so the Origin alone decides. The requests send no credentials and come
// from a loopback peer, which does not help a foreign page: a browser on this machine is a
// loopback peer as well.
TEST(BrowserRule, Origins) {
    server_ptr s = make_server(k_open);
    for (const header_case &c : k_origins) {
        std::string resp = mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state", "", std::string("Origin: ") + c.value + "\r\n"));
        EXPECT_EQ(mrct::status_of(resp), c.accepted ? 200 : 403) << "Origin: " << c.value;
        if (!c.accepted) {
            EXPECT_EQ(json_member(mrct::body_of(resp), "code"), "forbidden_origin") << c.value;
        }
    }
}

// Pairing start from a browser: the Origin must name the player at the host and port the request
// reached (every Host header), as the page the player serves does.
struct own_origin_case {
    // May hold no line, one or several, each with its own CRLF.
    const char *hosts; // Host header lines
    const char *origin;
    bool accepted;
};

const own_origin_case k_own_origins[] = {
    {"Host: 127.0.0.1:8787\r\n", "http://127.0.0.1:8787", true},
    {"Host: localhost:8787\r\n", "http://LocalHost:8787", true},
    {"Host: LOCALHOST:8787\r\n", "http://localhost:8787", true},
    {"Host: 127.0.0.1\r\n", "http://127.0.0.1", true},
    {"Host: 127.0.0.1:80\r\n", "http://127.0.0.1", true},
    {"Host: 127.0.0.1\r\n", "http://127.0.0.1:80", true},
    {"Host: [::1]:9000\r\n", "http://[::1]:9000", true},
    {"Host: 127.0.0.2:8787\r\n", "http://127.0.0.2:8787", true},
    {"Host: 127.0.0.1:8787\r\n", "http://127.0.0.1:3000", false},
    {"Host: 127.0.0.1:8787\r\n", "http://127.0.0.1", false},
    {"Host: 127.0.0.1:8787\r\n", "http://localhost:8787", false},
    {"Host: 127.0.0.1:8787\r\n", "https://127.0.0.1:8787", false},
    {"Host: 127.0.0.1:8787\r\n", "http://127.0.0.1:8787/", false},
    {"Host: 127.0.0.1:8787\r\n", "http://127.0.0.1:08787", true}, // the same port number
    {"Host: 127.0.0.1:8787\r\n", "http://127.0.0.1:", false},
    {"Host: 127.0.0.1:8787\r\n", "http://user@127.0.0.1:8787", false},
    {"Host: 127.0.0.1:8787\r\n", "null", false},
    {"Host: 127.0.0.1:8787\r\n", "", false},
    {"Host: 127.0.0.1:8787\r\n", "HTTP://127.0.0.1:8787", false},
    {"", "http://127.0.0.1", false}, // no Host: nothing it could name
    {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "http://127.0.0.1", true},
    {"Host: 127.0.0.1\r\nHost: 127.0.0.2\r\n", "http://127.0.0.1", false},
};

TEST(BrowserRule, PairStartOnlyFromThePlayersOwnOrigin) {
    server_ptr s = make_server(k_auth);
    for (const own_origin_case &c : k_own_origins) {
        // Each row runs with and without a valid token and expects the same answer, so a token
        // neither rescues a foreign page nor is needed by the own one.
        for (bool with_token : {false, true}) {
            // Built by hand because the rows control the Host lines themselves, including the row
            // that has none.
            std::string raw = std::string("POST /api/v1/pair/start HTTP/1.1\r\n") + c.hosts + "Origin: " + c.origin + "\r\n" +
                              (with_token ? header_for(tok::valid) : "") + "\r\n";
            std::string resp = mrct::dispatch(s.get(), raw);
            std::string what = std::string(c.hosts) + "Origin: " + c.origin + (with_token ? " (token)" : "");
            if (c.accepted) {
                EXPECT_EQ(mrct::status_of(resp), 200) << what;
                continue;
            }
            EXPECT_EQ(mrct::status_of(resp), 403) << what;
            EXPECT_EQ(json_member(mrct::body_of(resp), "code"), "forbidden_origin") << what;
        }
    }
    // Every copy of a repeated Origin must name the player.
    std::string two = "POST /api/v1/pair/start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
                      "Origin: http://localhost:3000\r\n\r\n";
    // The first Origin alone would pass, so this fails if just one copy is looked at.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), two)), 403);
}

// A refused start leaves the code the player shows alone.
TEST(BrowserRule, RefusedPairStartKeepsTheCurrentCode) {
    // If a refused request replaced the code, any page could keep spoiling the code a user is
    // about to type in.
    server_ptr s = make_server(k_auth);
    std::string code = json_member(mrct::body_of(mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/start"))), "code");
    // Fatal, because an empty code could equal an empty pair_code and let the last check pass
    // without showing anything.
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("POST", "/api/v1/pair/start", "", k_local_origin))), 403);
    EXPECT_EQ(code, s->auth.pair_code);
}

// No page of another origin may read what pairing start answers, nor be granted its pre-flight;
// the other routes keep their CORS headers.
TEST(BrowserRule, PairStartAnswersCarryNoCorsHeaders) {
    struct cors_case {
        // Printed with a failure to tell the cases apart.
        const char *what;
        std::string raw;
        int status;
        // Whether the head may hold an Access-Control- header at all.
        bool cors;
    };
    const std::string own = "Origin: http://127.0.0.1\r\n";
    // The start rows cover success, each kind of refusal and the pre-flight, because the headers
    // must be missing on every way out. The verify and health rows guard the other side: their
    // headers have to stay, on a 401 too.
    const cors_case cases[] = {
        {"start", mrct::request("POST", "/api/v1/pair/start"), 200, false},
        {"start from the own page", mrct::request("POST", "/api/v1/pair/start", "", own), 200, false},
        {"start refused", mrct::request("POST", "/api/v1/pair/start", "", k_local_origin), 403, false},
        {"start with a bad method", mrct::request("GET", "/api/v1/pair/start"), 405, false},
        {"start read-only", mrct::request("POST", "/api/v1/pair/start", "", header_for(tok::read_only)), 403, false},
        {"start pre-flight", mrct::request("OPTIONS", "/api/v1/pair/start", "", k_local_origin), 204, false},
        {"verify", mrct::request("POST", "/api/v1/pair/verify", "{\"code\":\"x\"}", k_local_origin), 401, true},
        {"verify pre-flight", mrct::request("OPTIONS", "/api/v1/pair/verify", "", k_local_origin), 204, true},
        {"health", mrct::request("GET", "/api/v1/health"), 200, true},
    };
    server_ptr s = make_server(k_auth);
    for (const cors_case &c : cases) {
        std::string resp = mrct::dispatch(s.get(), c.raw);
        ASSERT_EQ(mrct::status_of(resp), c.status) << c.what << "\n" << resp;
        // Looks for the common prefix and not for one header name, so a single leftover header of
        // the family is enough to fail a start row.
        EXPECT_EQ(resp.find("Access-Control-") != std::string::npos, c.cors) << c.what << "\n" << resp;
        // The rest of the head is intact.
        EXPECT_NE(resp.find("\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"), std::string::npos) << c.what;
        // A 204 answer carries no Content-Length under HTTP. For the others the length must match
        // the body, which would show if leaving headers out had disturbed the rest of the answer.
        if (c.status != 204) {
            EXPECT_EQ(mrct::header_of(resp, "Content-Length"), std::to_string(mrct::body_of(resp).size())) << c.what;
        }
    }
}

TEST(BrowserRule, HostsOnLoopbackBind) {
    server_ptr s = make_server(k_open);
    for (const header_case &c : k_hosts) {
        std::string resp = mrct::dispatch(s.get(), raw_with_host(c.value));
        EXPECT_EQ(mrct::status_of(resp), c.accepted ? 200 : 403) << "Host: " << c.value;
    }
}

// With a token required, the Host no longer matters: accepted and refused names from both tables,
// malformed ones included, get 200. A page under a rebound name has no token to send, so the gate
// already covers that case.
TEST(BrowserRule, HostsIgnoredWhenAuthOn) {
    server_ptr s = make_server(k_auth);
    std::vector<header_case> all(std::begin(k_hosts), std::end(k_hosts));
    all.insert(all.end(), std::begin(k_lan_hosts), std::end(k_lan_hosts));
    for (const header_case &c : all) {
        std::string raw = raw_with_host(c.value);
        // The request ends in two CRLFs. Inserting two bytes before the end puts the Authorization
        // line after the Host line and leaves the final CRLF as the blank line that closes the
        // head.
        raw.insert(raw.size() - 2, header_for(tok::valid));
        EXPECT_EQ(mrct::status_of(route(s.get(), raw, false)), 200) << "Host: " << c.value;
    }
}

TEST(BrowserRule, HostsOnLanBindAndForPairStartFromLoopback) {
    server_ptr lan = make_server(k_lan_open);
    server_ptr auth = make_server(k_auth); // pair start's loopback exemption applies the same rule
    for (const header_case &c : k_lan_hosts) {
        std::string resp = route(lan.get(), raw_with_host(c.value), false);
        EXPECT_EQ(mrct::status_of(resp), c.accepted ? 200 : 403) << "Host: " << c.value;
        if (!c.accepted) {
            EXPECT_EQ(json_member(mrct::body_of(resp), "code"), "forbidden_origin") << c.value;
        }
        std::string start = std::string("POST /api/v1/pair/start HTTP/1.1\r\nHost: ") + c.value + "\r\n\r\n";
        // Checks just the status, since this refusal carries the code forbidden and not
        // forbidden_origin, as the pair_start_loopback_rebinding_host row shows.
        EXPECT_EQ(mrct::status_of(mrct::dispatch(auth.get(), start)), c.accepted ? 200 : 403) << "Host: " << c.value;
    }
}

TEST(BrowserRule, HeaderlessAndRepeatedHeaders) {
    server_ptr s = make_server(k_open);
    // HTTP/1.0 does not require a Host. A request with neither Host nor Origin names nothing
    // foreign and is served.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), "GET /api/v1/state HTTP/1.0\r\n\r\n")), 200);
    // Every copy of a repeated header must be loopback.
    std::string two_origins = mrct::request("GET", "/api/v1/state", "", std::string(k_local_origin) + k_foreign_origin);
    // The acceptable copy comes first in both pairs, so a check that stops at the first match of
    // the header name would let them through.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), two_origins)), 403);
    std::string two_hosts = "GET /api/v1/state HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n";
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), two_hosts)), 403);
    // Header names match in any letter case.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state", "", "oRiGiN: http://evil\r\n"))), 403);
}

TEST(BrowserRule, LoopbackBindAddressesOfTheWholeNetwork) {
    server_ptr s = make_server({0, "127.0.0.2", 0, 1});
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), raw_with_host("evil.example"))), 403);
}

} // namespace
