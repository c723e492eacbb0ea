// Host calls under concurrency: while socket clients and in-process dispatches are served, other
// host threads read the status report, add and revoke tokens, begin pairings, replace the
// backend (simulated player, a host table, none) and make failing calls that record last
// errors. Every answer must be one of the exact answers the state of the moment allows (never
// a half-replaced backend), the counters must add up, and the last error must be complete.
#include "../tools/mrc-load.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <yyjson.h>

namespace {

constexpr char k_static[] = "host-static-token-0123456789";
constexpr char k_dynamic[] = "host-dynamic-token-0123456789";
constexpr char k_host_doc[] = "{\"ok\":true,\"from\":\"host-table\"}";
// The fixed answers are compared byte for byte, so a change in key order or wording on the server
// side has to be repeated here.
constexpr char k_busy[] = "{\"ok\":false,\"code\":\"server_busy\",\"error\":\"Too many concurrent connections\"}";
constexpr char k_not_impl[] = "{\"ok\":false,\"code\":\"not_implemented\",\"error\":\"Not implemented by backend\"}";
constexpr char k_unauthorized[] = "{\"ok\":false,\"code\":\"unauthorized\",\"error\":\"Missing or invalid Bearer token\"}";

// A host backend with one operation.
int host_get_state(void *, char **out_json, size_t *out_len) { return mrct::hand_out(k_host_doc, out_json, out_len); }
void host_free(void *, void *p) { free(p); }

mrc_backend host_table() {
    mrc_backend b = mrct::empty_table();
    b.free_buf = host_free;
    b.get_state_json = host_get_state;
    return b;
}

std::string state_request(const char *token) {
    return mrct::request("GET", "/api/v1/state", "", std::string("Authorization: Bearer ") + token + "\r\n");
}

// The id goes into the JSON-RPC body so that judge_tool can tell this request's answer from one
// meant for another client.
std::string tool_request(const char *token, uint64_t id) {
    return mrct::request("POST", "/mcp", mrct::tool_call_body("player_get_state", "", id),
                         std::string("Authorization: Bearer ") + token + "\r\n");
}

// What a state request may get: the simulated player's document, the host table's, or 501.
std::string judge_state(int status, const std::string &body) {
    // rfind with position 0 is a prefix test. The simulated player's document is recognised by its
    // start alone, while the host's is constant and compared whole.
    if (status == 200 && (body.rfind("{\"ok\":true,\"url\":", 0) == 0 || body == k_host_doc)) return "";
    if (status == 501 && body == k_not_impl) return "";
    return "state answer " + std::to_string(status) + " " + body;
}

// The same for the state tool, whose answer must also carry the request's own id.
std::string judge_tool(int status, const std::string &body, uint64_t id) {
    std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
    if (status == 200 && body.rfind(head, 0) == 0) {
        std::string rest = body.substr(head.size());
        // The tool result carries the document as a JSON string, so its quotes appear escaped in
        // the raw body.
        if (rest.rfind("\"{\\\"ok\\\":true,\\\"url\\\":", 0) == 0) return "";
        if (rest == "\"{\\\"ok\\\":true,\\\"from\\\":\\\"host-table\\\"}\"}]}}") return "";
        // Without a backend the tool call still answers HTTP 200 and reports the failure through
        // isError, unlike the 501 of the state route.
        if (rest == "\"Backend does not implement this tool\"}],\"isError\":true}}") return "";
    }
    return "tool answer " + std::to_string(status) + " " + body;
}

// State shared by the threads of the test. The counters predict what the server must report at the
// end, so each client has to raise them by the same rules the server counts by.
struct shared {
    mrc_server *s = nullptr;
    int port = 0;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> routed{0}, mcp_routed{0}, answers{0};
    std::mutex mu; // guards `problems` and serialises mrc_status_json with the copy of its text
    std::vector<std::string> problems;

    void problem(const std::string &p) {
        std::lock_guard<std::mutex> g(mu);
        // The cap keeps a systematic failure from flooding the report; the first 20 problems are
        // kept.
        if (problems.size() < 20) problems.push_back(p);
    }
};

void socket_client(shared &sh, int index, int rounds) {
    for (int i = 0; i < rounds; i++) {
        // Client 2 in round 5 uses id 200005. Ids stay unique as long as a client runs fewer than
        // 100000 rounds.
        uint64_t id = static_cast<uint64_t>(index) * 100000u + static_cast<uint64_t>(i);
        bool tool = i % 2 == 1;
        std::string raw = tool ? tool_request(k_static, id) : state_request(k_static);
        mrcload::detail::socket_conn c;
        if (!c.open("127.0.0.1", sh.port)) {
            sh.problem("connect failed");
            // Leaving before `answers` is raised means a lost connection also shows in the final
            // total.
            continue;
        }
        c.send_bytes(raw.data(), raw.size());
        mrcload::detail::response r = mrcload::detail::parse_response(c.read_all(20000));
        if (!r.complete) {
            sh.problem("incomplete answer: " + r.problem);
            continue;
        }
        sh.answers++;
        // A busy refusal is a valid answer but never reaches the router, so it is left out of
        // `routed` and `mcp_routed`.
        if (r.status == 503 && r.body == k_busy) continue;
        std::string p = tool ? judge_tool(r.status, r.body, id) : judge_state(r.status, r.body);
        if (!p.empty()) sh.problem(p);
        sh.routed++;
        if (tool) sh.mcp_routed++;
    }
}

void dispatch_client(shared &sh, int index, int rounds) {
    for (int i = 0; i < rounds; i++) {
        // The high base keeps these ids apart from those of the socket clients, which end at
        // 500059 with the counts used below.
        uint64_t id = 900000000u + static_cast<uint64_t>(index) * 100000u + static_cast<uint64_t>(i);
        bool tool = i % 2 == 1;
        std::string resp = mrct::dispatch(sh.s, tool ? tool_request(k_dynamic, id) : state_request(k_dynamic));
        mrcload::detail::response r = mrcload::detail::parse_response(resp);
        sh.answers++;
        // A dispatch enters in process, with no connection that could be refused as busy, so each
        // one counts as routed.
        sh.routed++;
        if (!r.complete) {
            sh.problem("incomplete dispatched answer: " + r.problem);
            continue;
        }
        // Skipping here leaves `mcp_routed` alone, because a tool call refused for its token does
        // not reach the MCP endpoint.
        if (r.status == 401 && r.body == k_unauthorized) continue; // the token was revoked just now
        if (tool) sh.mcp_routed++;
        std::string p = tool ? judge_tool(r.status, r.body, id) : judge_state(r.status, r.body);
        if (!p.empty()) sh.problem("dispatch: " + p);
    }
}

void status_reader(shared &sh) {
    while (!sh.done) {
        std::string text;
        {
            // The lock covers just the call and the copy. It must be released before problem()
            // below, which takes the same mutex.
            std::lock_guard<std::mutex> g(sh.mu);
            text = mrc_status_json(sh.s);
        }
        yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
        // A text that fails to parse gives a null root, every lookup then reads as 0 or false, and
        // `ok` ends up false.
        yyjson_val *root = yyjson_doc_get_root(d);
        int64_t tokens = yyjson_get_sint(yyjson_obj_get(root, "active_tokens"));
        bool ok = yyjson_is_true(yyjson_obj_get(root, "ok")) && yyjson_is_true(yyjson_obj_get(root, "running")) &&
                  yyjson_is_true(yyjson_obj_get(root, "auth_required")) &&
                  yyjson_is_bool(yyjson_obj_get(root, "has_backend")) && tokens >= 1 && tokens <= 33;
        yyjson_doc_free(d);
        if (!ok) sh.problem("status report " + text);
    }
}

// Adds the dynamic token again in every round, so dispatch clients are locked out only briefly
// after a revoke. The revokes at i = 15, 31 and so on leave at most 17 tokens in between, the
// dynamic one and 16 numbered ones.
void token_keeper(shared &sh) {
    for (int i = 0; !sh.done; i++) {
        char label[32];
        snprintf(label, sizeof label, "t%d", i);
        std::string tok = "host-added-token-" + std::to_string(i);
        char code[16];
        if (mrc_add_token(sh.s, k_dynamic, "dynamic", 0) != 0 || mrc_add_token(sh.s, tok.c_str(), label, i % 2) != 0 ||
            mrc_pair_begin(sh.s, code, sizeof code, 60) != 0 || strlen(code) != 6)
            sh.problem("token or pairing call failed");
        if (i % 16 == 15 && mrc_revoke_tokens(sh.s) != 0) sh.problem("revoke failed");
    }
}

void backend_swapper(shared &sh) {
    const mrc_backend host = host_table();
    // Cycles through simulated player, host table and no backend, so requests meet each kind of
    // change between them.
    for (int i = 0; !sh.done; i++) {
        int rc = i % 3 == 0 ? mrc_install_fake_backend(sh.s) : i % 3 == 1 ? mrc_set_backend(sh.s, &host)
                                                                          : mrc_set_backend(sh.s, nullptr);
        if (rc != 0) sh.problem("backend replacement failed");
        std::this_thread::yield();
    }
    // Whatever the last round installed, the test ends with the simulated player in place.
    mrc_install_fake_backend(sh.s);
}

// Failing calls, each with its exact code and text; the texts that may be left as last error.
struct failing_call {
    int (*call)(mrc_server *);
    int code;
    const char *text;
};

// Three entries fail only because the server is running: the default config, the port JSON and the
// second start. The threads using this table must therefore be joined before mrc_stop, or those
// calls could succeed and change the server.
const failing_call k_failing[] = {
    {[](mrc_server *s) {
         mrc_config c;
         mrc_config_init(&c);
         return mrc_set_config(s, &c);
     },
     MRC_ERR_STATE, "Cannot reconfigure while server is running"},
    {[](mrc_server *s) { return mrc_set_config_json(s, "{\"port\":1}"); }, MRC_ERR_STATE,
     "Cannot reconfigure while server is running"},
    {[](mrc_server *s) { return mrc_set_config_json(s, "[1]"); }, MRC_ERR_BAD_REQUEST,
     "mrc_set_config_json: invalid JSON object"},
    {[](mrc_server *s) { return mrc_start(s); }, MRC_ERR_STATE, "Server is already running"},
    {[](mrc_server *s) {
         mrc_backend b = host_table();
         // The version is the only thing wrong with this table, so the refusal must come from it
         // and the installed backend stays.
         b.abi_version = 2;
         return mrc_set_backend(s, &b);
     },
     MRC_ERR_INVALID, "mrc_set_backend: unsupported abi_version 2"},
    {[](mrc_server *s) {
         // A code has six characters and a terminator, so 3 bytes are too few.
         char small[3];
         return mrc_pair_begin(s, small, sizeof small, 60);
     },
     MRC_ERR_INVALID, "mrc_pair_begin: invalid buffer (need >= 7 bytes)"},
    {[](mrc_server *s) {
         mrc_config c;
         mrc_config_init(&c);
         // The server is running here as well, yet the expected code is the one for a bad port:
         // the value check has to come before the state check.
         c.port = 70000;
         return mrc_set_config(s, &c);
     },
     MRC_ERR_INVALID, "mrc_set_config: invalid port 70000"},
};

// `offset` shifts the starting entry, so two threads begin with different failures and compete for
// the last-error record with different texts.
void failer(shared &sh, int offset) {
    for (int i = offset; !sh.done; i++) {
        const failing_call &f = k_failing[static_cast<size_t>(i) % (sizeof k_failing / sizeof k_failing[0])];
        if (f.call(sh.s) != f.code) sh.problem(std::string("failing call did not return its code: ") + f.text);
    }
}

} // namespace

TEST(ConcurrencyHost, HostCallsWhileRequestsAreServed) {
    mrct::server_ptr srv(mrc_create());
    mrc_server *s = srv.get();
    ASSERT_NE(s, nullptr);
    mrc_config c;
    mrc_config_init(&c);
    c.enable_mcp = 1;
    c.require_auth = 1;
    // The static token is part of the configuration, not of the token store, so socket clients
    // keep their access when token_keeper revokes.
    c.static_bearer_token = k_static;
    c.io_timeout_ms = 5000;
    ASSERT_EQ(mrc_set_config(s, &c), 0);
    ASSERT_EQ(mrc_install_fake_backend(s), 0);
    ASSERT_EQ(mrc_start(s), 0);

    shared sh;
    sh.s = s;
    sh.port = mrc_bound_port(s);
    std::vector<std::thread> host, clients;
    // std::thread copies its arguments, and `shared` cannot be copied because of its mutex and
    // atomics, hence std::ref.
    host.emplace_back(status_reader, std::ref(sh));
    host.emplace_back(token_keeper, std::ref(sh));
    host.emplace_back(backend_swapper, std::ref(sh));
    for (int i = 0; i < 2; i++) host.emplace_back(failer, std::ref(sh), i * 3);
    for (int i = 0; i < 6; i++) clients.emplace_back(socket_client, std::ref(sh), i, 60);
    for (int i = 0; i < 3; i++) clients.emplace_back(dispatch_client, std::ref(sh), i, 200);
    // Clients run a fixed number of rounds, while host threads loop until `done`. Joining the
    // clients first keeps the host calls going for as long as requests are served.
    for (std::thread &t : clients) t.join();
    sh.done = true;
    for (std::thread &t : host) t.join();

    {
        std::lock_guard<std::mutex> g(sh.mu);
        std::string all;
        for (const std::string &p : sh.problems) all += p + "\n";
        EXPECT_TRUE(sh.problems.empty()) << all;
    }
    // 360 socket answers and 600 dispatched ones, 960 in all; busy and unauthorized answers are
    // included.
    EXPECT_EQ(sh.answers.load(), 6u * 60u + 3u * 200u);

    // Every request that was not refused as busy reached the router; the tool calls that passed
    // authentication reached the MCP endpoint.
    std::string status = mrc_status_json(s);
    // The comma ends the number, so an expected 960 does not match a reported 9601.
    EXPECT_NE(status.find("\"requests_total\":" + std::to_string(sh.routed.load()) + ","), std::string::npos) << status;
    EXPECT_NE(status.find("\"mcp_requests_total\":" + std::to_string(sh.mcp_routed.load()) + ","), std::string::npos)
        << status;

    // The last error is one complete text of the failing calls, with its own code.
    std::string last = mrc_last_error(s);
    int code = mrc_last_error_code(s);
    bool known = false;
    // Text and code must match within the same entry; a text from one failure with the code of
    // another is not accepted.
    for (const failing_call &f : k_failing) known = known || (last == f.text && code == f.code);
    EXPECT_TRUE(known) << code << " " << last;
    EXPECT_EQ(mrc_stop(s), 0);
}
