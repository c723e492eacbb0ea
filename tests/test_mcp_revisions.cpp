// MCP protocol revisions on one endpoint: version negotiation in initialize, the revision of
// each request (MCP-Protocol-Version header, or the stateless era's "_meta" envelope), the
// stateless era's header checks and removed methods, typed and cacheable results, resources in
// both eras, and the CORS pre-flight that lets browsers send the new headers.
#include "mrc_registry.h"
#include "support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <yyjson.h>

namespace {

// Revisions are ISO dates, so comparing them as strings puts them in time order. Tests below rely
// on that: `rev >= "2025-06-18"` picks the later initialize-era revisions and also holds for this
// one.
constexpr const char *k_stateless = "2026-07-28";
// Loops over this list expect the same framing from each entry: HTTP 200 even for a JSON-RPC
// error. The stateless revision stays out because its requests need the envelope and the `Mcp-*`
// headers; a test that wants both eras copies the list and appends `k_stateless`.
const std::vector<std::string> k_initialize_era = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Builds the server that the tests use unless they bring their own backend table. The checks are
// EXPECT rather than ASSERT because GoogleTest's fatal assertions return without a value and
// cannot be used in a function that returns one, so a failed set-up is reported here and the test
// still goes on.
mrct::server_ptr make_server() {
    mrct::server_ptr s(mrc_create());
    mrc_config c;
    mrc_config_init(&c);
    c.enable_mcp = 1;
    EXPECT_EQ(mrc_set_config(s.get(), &c), 0);
    EXPECT_EQ(mrc_install_fake_backend(s.get()), 0);
    return s;
}

// A server with MCP on and the host table `b` as its backend (null when that failed).
mrct::server_ptr host_server(const mrc_backend &b) {
    mrct::server_ptr s(mrc_create());
    mrc_config c;
    mrc_config_init(&c);
    c.enable_mcp = 1;
    // The `||` stops at the first failure, so the backend is not set on a server that refused its
    // configuration. Callers test the pointer with `ASSERT_TRUE` before they post anything.
    if (mrc_set_config(s.get(), &c) != 0 || mrc_set_backend(s.get(), &b) != 0) s.reset();
    return s;
}

// The compact text of the value at a JSON pointer of `json`, "" when there is none.
std::string at(const std::string &json, const char *ptr) {
    // The document owns the memory `v` points into, so `d` has to live until the value has been
    // written out. Text that does not parse leaves `d` null and ends in the same "" as a missing
    // member, which is how the tests say "not there".
    mrc_doc_ptr d(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *v = d ? yyjson_ptr_get(yyjson_doc_get_root(d.get()), ptr) : nullptr;
    if (!v) return "";
    // The value is written as JSON, so a string keeps its quotes and escapes: the member
    // `"id":"s-1"` gives `"s-1"` with the quotes, a number gives `7`, and a JSON null gives
    // `null`, not "". Expectations against this helper must therefore include the quotes for
    // strings.
    mrc_text_ptr t(yyjson_val_write(v, 0, nullptr));
    return t ? t.get() : "";
}

// The string at a JSON pointer of `json`, unescaped; "" when there is none.
std::string text_at(const std::string &json, const char *ptr) {
    mrc_doc_ptr d(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *v = d ? yyjson_ptr_get(yyjson_doc_get_root(d.get()), ptr) : nullptr;
    // `yyjson_is_str` is false for a null pointer, so a missing value, a value of another type and
    // an empty string all give "". Building the result from pointer and length keeps a string with
    // a NUL inside whole.
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
}

// The envelope a stateless-era client puts into every request's params.
std::string envelope(const std::string &version = k_stateless) {
    // Returns one `"_meta"` member without outer braces or a trailing comma, so that it can stand
    // alone in `message` or follow other params after a comma. The version goes in unescaped and
    // must not hold a quote or backslash.
    return R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
           R"(","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}})";
}

// A request with `params` (the members inside the braces, without them).
std::string message(const std::string &method, const std::string &params, const std::string &id = "1") {
    // `id` is pasted in as raw JSON, not quoted: the default sends the number 1, a string id has
    // to bring its own quotes (`"\"s-1\""`), and the id tests can send `true`, `[1]` or a number
    // beyond 64 bits through the same helper. `params` is likewise raw text, and empty params give
    // `{}`.
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params + "}}";
}

// The headers a stateless-era client sends with a request.
std::string stateless_headers(const std::string &method, const std::string &name = "") {
    // Each header ends in CRLF, so the result can be extended with further header lines. An empty
    // `name` leaves `Mcp-Name` out altogether instead of sending it empty; the case of the missing
    // name header depends on this.
    std::string h = std::string("MCP-Protocol-Version: ") + k_stateless + "\r\nMcp-Method: " + method + "\r\n";
    if (!name.empty()) h += "Mcp-Name: " + name + "\r\n";
    return h;
}

// Sends one request through the dispatcher and returns the complete raw response, status line and
// headers included, for `status_of`, `header_of` and `body_of` to take apart. `headers` must be
// empty or made of whole lines that end in CRLF, since they follow the Content-Type line directly.
std::string post(mrc_server *s, const std::string &body, const std::string &headers) {
    return mrct::dispatch(s, mrct::request("POST", "/mcp", body, "Content-Type: application/json\r\n" + headers));
}

// ---- negotiation ----

TEST(McpRevisions, InitializeAnswersTheClientsVersionOrTheLatestOfItsEra) {
    struct row {
        const char *params;
        const char *answered;
    };
    // Three outcomes are covered. A version of the initialize era comes back as sent; another
    // string gets the newest of that era, 2025-11-25; a version that is missing or not a string
    // gets the oldest, 2024-11-05. The empty string still counts as a string, so it belongs to the
    // second group, not the third.
    const row rows[] = {
        {R"("protocolVersion":"2024-11-05")", "2024-11-05"},
        {R"("protocolVersion":"2025-03-26")", "2025-03-26"},
        {R"("protocolVersion":"2025-06-18")", "2025-06-18"},
        {R"("protocolVersion":"2025-11-25")", "2025-11-25"},
        {R"("protocolVersion":"2099-01-01")", "2025-11-25"},
        {R"("protocolVersion":"2026-07-28")", "2025-11-25"}, // not negotiated by initialize
        {R"("protocolVersion":"")", "2025-11-25"},
        {R"("protocolVersion":20241105)", "2024-11-05"}, // no version string: today's answer
        {"", "2024-11-05"},
    };
    // One server takes all rows in turn. Each `initialize` must be answered from its own params,
    // so a version kept from an earlier row would show up as a wrong answer in a later one.
    mrct::server_ptr s = make_server();
    for (const row &r : rows) {
        std::string resp = post(s.get(), message("initialize", r.params), "");
        ASSERT_EQ(mrct::status_of(resp), 200) << r.params;
        std::string body = mrct::body_of(resp);
        EXPECT_EQ(at(body, "/result/protocolVersion"), std::string("\"") + r.answered + "\"") << r.params;
        // Taken from the expected answer, not from what the client sent, because the capabilities
        // follow the negotiated revision. The rows with a numeric or absent version therefore also
        // expect no `resources` member, which `at` reports as "".
        bool oldest = std::string(r.answered) == "2024-11-05";
        // Resources are declared from 2025-03-26 on, never subscribable: nothing is remembered.
        EXPECT_EQ(at(body, "/result/capabilities/resources"), oldest ? "" : R"({"subscribe":false,"listChanged":false})")
            << r.params;
        EXPECT_EQ(at(body, "/result/capabilities/tools"), R"({"listChanged":false})") << r.params;
        EXPECT_EQ(mrct::header_of(resp, "Mcp-Session-Id"), "") << "no session is ever issued";
    }
}

// Every revision against every method: which are served, and how the answer is framed.
TEST(McpRevisions, MethodsPerRevision) {
    // One row gives a method's fate in both eras. `ttl` does double duty: its text is the expected
    // `ttlMs`, and whether it is empty decides if `cacheScope` may be present. "0" is a real hint,
    // as for `resources/read`, and differs from "", which means no hint at all.
    struct method_case {
        const char *method;
        const char *params; // inside the params braces
        const char *name;   // Mcp-Name in the stateless era
        bool initialize_era; // served in the initialize era
        bool stateless_era;  // served in the stateless era
        const char *ttl;     // the stateless era's ttlMs ("" for results without cache hints)
    };
    const method_case methods[] = {
        {"initialize", R"("protocolVersion":"2025-06-18","capabilities":{})", "", true, false, ""},
        {"ping", "", "", true, false, ""},
        {"tools/list", "", "", true, true, "60000"},
        {"tools/call", R"("name":"player_get_state")", "player_get_state", true, true, ""},
        {"resources/list", "", "", true, true, "60000"},
        {"resources/templates/list", "", "", true, true, "60000"},
        {"resources/read", R"("uri":"player://state")", "player://state", true, true, "0"},
        {"server/discover", "", "", false, true, "60000"},
        {"logging/setLevel", R"("level":"info")", "", false, false, ""},
        {"resources/subscribe", R"("uri":"player://state")", "", false, false, ""},
        {"resources/unsubscribe", R"("uri":"player://state")", "", false, false, ""},
        {"prompts/list", "", "", false, false, ""},
    };
    mrct::server_ptr s = make_server();
    for (const method_case &m : methods) {
        // Nothing in the expectations depends on `rev`, so a served method has to work in each of
        // the four revisions. That includes the resource methods under 2024-11-05, although
        // `initialize` does not declare the capability there.
        for (const std::string &rev : k_initialize_era) {
            // Absent header and each header value of the initialize era.
            for (bool with_header : {false, true}) {
                std::string h = with_header ? "MCP-Protocol-Version: " + rev + "\r\n" : "";
                std::string resp = post(s.get(), message(m.method, m.params), h);
                std::string what = std::string(m.method) + " in " + rev + (with_header ? " (header)" : " (no header)");
                ASSERT_EQ(mrct::status_of(resp), 200) << what;
                std::string body = mrct::body_of(resp);
                // In this era a method that is not served is still answered with HTTP 200, and the
                // refusal is the JSON-RPC error -32601 in the body. An expected "" means that the
                // answer has no error member.
                EXPECT_EQ(at(body, "/error/code"), m.initialize_era ? "" : "-32601") << what << body;
                // `resultType` and the result's `_meta` belong to the stateless framing. They must
                // not leak into answers of the initialize era, with or without a version header.
                EXPECT_EQ(at(body, "/result/resultType"), "") << what;
                EXPECT_EQ(at(body, "/result/_meta"), "") << what;
            }
        }
        // The comma goes in only when the method has params of its own. For `ping` a leading comma
        // would make the body invalid JSON, and the test would then measure the parser's refusal
        // instead of the method's.
        std::string params = *m.params ? std::string(m.params) + "," + envelope() : envelope();
        // A string id is used here so that its echo can be told from a default number. It is
        // checked before the era is looked at, because a method refused with 404 must still answer
        // under the caller's id.
        std::string resp = post(s.get(), message(m.method, params, "\"s-1\""), stateless_headers(m.method, m.name));
        std::string body = mrct::body_of(resp);
        std::string what = std::string(m.method) + " in 2026-07-28";
        EXPECT_EQ(at(body, "/id"), "\"s-1\"") << what;
        if (!m.stateless_era) {
            // Here the refusal shows in the HTTP status as well: 404 together with -32601, where
            // the initialize era answers 200 with the same code. The `continue` skips the checks
            // that need a result.
            EXPECT_EQ(mrct::status_of(resp), 404) << what;
            EXPECT_EQ(at(body, "/error/code"), "-32601") << what;
            continue;
        }
        ASSERT_EQ(mrct::status_of(resp), 200) << what << body;
        EXPECT_EQ(at(body, "/result/resultType"), "\"complete\"") << what;
        // `~1` is the JSON Pointer escape for a slash, so this reads the single key
        // `io.modelcontextprotocol/serverInfo`. Written with a plain slash, the pointer would look
        // for two nested objects and find nothing.
        EXPECT_EQ(at(body, "/result/_meta/io.modelcontextprotocol~1serverInfo"),
                  R"({"name":"halden-player-2027","version":"1.0.0"})")
            << what;
        EXPECT_EQ(at(body, "/result/ttlMs"), m.ttl) << what;
        // Both sides are booleans: `cacheScope` must be absent exactly when the row has no ttl.
        // `tools/call` has neither hint, while `resources/read` has a scope even though its ttl is
        // 0.
        EXPECT_EQ(at(body, "/result/cacheScope").empty(), !*m.ttl) << what;
    }
}

// `server/discover` offers only the stateless revision; the initialize-era versions are not in its
// list, as they are reached through `initialize`. The array is compared as text, so an additional
// version or another order would fail the test.
TEST(McpRevisions, DiscoverAdvertisesTheStatelessRevision) {
    mrct::server_ptr s = make_server();
    std::string body = mrct::body_of(post(s.get(), message("server/discover", envelope()), stateless_headers("server/discover")));
    EXPECT_EQ(at(body, "/result/supportedVersions"), R"(["2026-07-28"])");
    EXPECT_EQ(at(body, "/result/capabilities/tools"), R"({"listChanged":false})");
    EXPECT_EQ(at(body, "/result/capabilities/resources/listChanged"), "false");
    EXPECT_EQ(at(body, "/result/cacheScope"), "\"public\"");
    EXPECT_NE(at(body, "/result/instructions"), "");
}

// ---- refusals of the request as a whole ----

TEST(McpRevisions, HeaderChecksAndEnvelopes) {
    const std::string call = R"("name":"player_get_state",)" + envelope();
    // The version header alone, for the row that needs the right version but no `Mcp-Method`.
    // `stateless_headers` cannot build that case because it writes both lines.
    const std::string pv = std::string("MCP-Protocol-Version: ") + k_stateless + "\r\n";
    struct row {
        const char *what;
        std::string body;
        std::string headers;
        int status;
        const char *code; // "" for a result
    };
    // The codes tell the kinds of refusal apart: -32020 for headers that are missing or contradict
    // the body, -32022 for an unsupported version, -32602 for a bad or absent envelope and -32601
    // for an unserved method. A row should break one rule only. The unsupported 2027-01-01, for
    // instance, stands in both header and envelope, so the two agree and the answer is -32022
    // rather than -32020.
    const row rows[] = {
        {"all headers agree", message("tools/call", call), stateless_headers("tools/call", "player_get_state"), 200, ""},
        {"name header in Base64 form", message("tools/call", call),
         stateless_headers("tools/call", "=?base64?cGxheWVyX2dldF9zdGF0ZQ==?="), 200, ""},
        {"headers are case-insensitive, values trimmed", message("tools/call", call),
         "mcp-protocol-version:  2026-07-28 \r\nmcp-method: tools/call\r\nmcp-name: player_get_state\r\n", 200, ""},
        {"version header missing", message("tools/call", call), "Mcp-Method: tools/call\r\nMcp-Name: player_get_state\r\n",
         400, "-32020"},
        {"version header disagrees with the envelope", message("tools/call", call),
         "MCP-Protocol-Version: 2025-11-25\r\nMcp-Method: tools/call\r\nMcp-Name: player_get_state\r\n", 400, "-32020"},
        {"method header missing", message("tools/call", call), pv + "Mcp-Name: player_get_state\r\n", 400, "-32020"},
        {"method header names another method", message("tools/call", call),
         stateless_headers("tools/list", "player_get_state"), 400, "-32020"},
        {"name header missing", message("tools/call", call), stateless_headers("tools/call"), 400, "-32020"},
        {"name header names another tool", message("tools/call", call), stateless_headers("tools/call", "player_seek"),
         400, "-32020"},
        {"name header with broken Base64", message("tools/call", call), stateless_headers("tools/call", "=?base64?***?="),
         400, "-32020"},
        {"resource URI in the name header", message("resources/read", R"("uri":"player://tracks",)" + envelope()),
         stateless_headers("resources/read", "player://state"), 400, "-32020"},
        {"unsupported version in the envelope",
         message("tools/list", envelope("2027-01-01")),
         "MCP-Protocol-Version: 2027-01-01\r\nMcp-Method: tools/list\r\n", 400, "-32022"},
        {"an initialize-era version in the envelope", message("tools/list", envelope("2025-06-18")),
         "MCP-Protocol-Version: 2025-06-18\r\nMcp-Method: tools/list\r\n", 400, "-32022"},
        {"envelope without client capabilities",
         message("tools/list", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
         stateless_headers("tools/list"), 400, "-32602"},
        {"envelope with a numeric version",
         message("tools/list",
                 R"("_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}})"),
         stateless_headers("tools/list"), 400, "-32602"},
        {"envelope with a malformed client identity",
         message("tools/list",
                 R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":"me"})"),
         stateless_headers("tools/list"), 400, "-32602"},
        {"stateless header without an envelope", message("tools/list", ""), stateless_headers("tools/list"), 400,
         "-32602"},
        {"stateless header on an initialize without an envelope",
         message("initialize", R"("protocolVersion":"2025-11-25","capabilities":{})"), stateless_headers("initialize"),
         400, "-32020"},
        {"initialize with a valid envelope", message("initialize", envelope()), stateless_headers("initialize"), 404,
         "-32601"},
        {"unknown header version in the initialize era", message("tools/list", ""), "MCP-Protocol-Version: 1999-01-01\r\n",
         400, "-32022"},
        {"empty header version", message("tools/list", ""), "MCP-Protocol-Version: \r\n", 400, "-32022"},
        {"unknown tool stays in band", message("tools/call", R"("name":"player_fly",)" + envelope()),
         stateless_headers("tools/call", "player_fly"), 200, "-32602"},
        {"enveloped notification needs no headers",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"listen:1",)" + envelope() + "}}",
         "", 202, ""},
    };
    mrct::server_ptr s = make_server();
    for (const row &r : rows) {
        std::string resp = post(s.get(), r.body, r.headers);
        EXPECT_EQ(mrct::status_of(resp), r.status) << r.what;
        std::string body = mrct::body_of(resp);
        // A notification has no id and gets no JSON-RPC answer, so its row ends after the check
        // for an empty body; there is nothing for the error checks to read.
        if (r.status == 202) {
            EXPECT_EQ(body, "") << r.what;
            continue;
        }
        EXPECT_EQ(at(body, "/error/code"), r.code) << r.what << ": " << body;
        // These refusals come after the body has been read, so they must carry the request's id,
        // the 1 that `message` puts in by default. A row with an expected code therefore has to
        // keep that default id.
        if (*r.code) {
            EXPECT_EQ(at(body, "/id"), "1") << r.what;
        }
    }
}

// The `supported` list depends on how the version was sent. A version in the envelope is answered
// with the stateless revision alone, and one that comes only in the header, without an envelope,
// with the four of the initialize era. A client can then retry in the era it is already speaking.
TEST(McpRevisions, UnsupportedVersionNamesWhatIsSupported) {
    mrct::server_ptr s = make_server();
    std::string body = mrct::body_of(post(s.get(), message("tools/list", envelope("2027-01-01")),
                                          "MCP-Protocol-Version: 2027-01-01\r\nMcp-Method: tools/list\r\n"));
    EXPECT_EQ(at(body, "/error/data"), R"({"supported":["2026-07-28"],"requested":"2027-01-01"})");
    // 2024-13-01 has the shape of a date but is no known revision. It must be refused and quoted
    // back unchanged, not rounded to a neighbouring version.
    body = mrct::body_of(post(s.get(), message("ping", ""), "MCP-Protocol-Version: 2024-13-01\r\n"));
    EXPECT_EQ(at(body, "/error/data"),
              R"({"supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"],"requested":"2024-13-01"})");
}

// A header value that is not UTF-8 is quoted in the refusal with its odd bytes as \xHH: the
// answer is the one the same value in ASCII gets, never a failure to write it.
TEST(McpRevisions, HeaderValuesThatAreNotUtf8) {
    const std::string call = R"("name":"player_get_state",)" + envelope();
    // `message` is compared in full, so it fixes which value is quoted and how. `requested` is set
    // only for the unsupported-version rows; null stands for an error that carries no such member,
    // which `text_at` reports as "".
    struct row {
        const char *what;
        std::string body;
        std::string headers;
        const char *code;
        const char *message;
        const char *requested; // the error's data.requested, or null
    };
    // The doubled backslashes are literal: the byte 0xFF must arrive as the four characters
    // `\xFF`. In the sent headers the single backslash makes a real byte, and a C++ hex escape
    // takes in all hex digits that follow it, so a letter from a to f or a digit placed right
    // after one would change the byte.
    const row rows[] = {
        {"version of the initialize era", message("tools/list", ""), "MCP-Protocol-Version: 2025-\xff\xfe\r\n", "-32022",
         "Unsupported protocol version: 2025-\\xFF\\xFE", "2025-\\xFF\\xFE"},
        {"a lone continuation byte and a cut sequence", message("ping", ""), "MCP-Protocol-Version: \x80x\xe2\x82\r\n",
         "-32022", "Unsupported protocol version: \\x80x\\xE2\\x82", "\\x80x\\xE2\\x82"},
        {"an overlong form and a surrogate", message("ping", ""), "MCP-Protocol-Version: \xc0\xaf\xed\xa0\x80\r\n",
         "-32022", "Unsupported protocol version: \\xC0\\xAF\\xED\\xA0\\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        {"valid UTF-8 is quoted as it is", message("ping", ""), "MCP-Protocol-Version: 2025-\xc3\xa9\r\n", "-32022",
         "Unsupported protocol version: 2025-\xc3\xa9", "2025-\xc3\xa9"},
        {"a stateless-era version without an envelope", message("tools/list", ""),
         "MCP-Protocol-Version: \xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\r\n", "-32602",
         "Invalid params: MCP-Protocol-Version names \\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF but the request "
         "has no _meta envelope (io.modelcontextprotocol/protocolVersion)",
         nullptr},
        {"version header that disagrees with the envelope", message("tools/call", call),
         "MCP-Protocol-Version: 2026-07-2\xf8\r\nMcp-Method: tools/call\r\nMcp-Name: player_get_state\r\n", "-32020",
         "Header mismatch: MCP-Protocol-Version names 2026-07-2\\xF8 but the request's _meta names 2026-07-28", nullptr},
        {"method header", message("tools/call", call),
         "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/\xfe\r\nMcp-Name: player_get_state\r\n", "-32020",
         "Header mismatch: Mcp-Method names tools/\\xFE but the request's method is tools/call", nullptr},
    };
    mrct::server_ptr s = make_server();
    for (const row &r : rows) {
        std::string resp = post(s.get(), r.body, r.headers);
        // The status is fatal when it differs, and the whole response is printed, because the
        // checks that follow only make sense on a 400 with a JSON body.
        ASSERT_EQ(mrct::status_of(resp), 400) << r.what << ": " << resp;
        std::string body = mrct::body_of(resp);
        EXPECT_EQ(at(body, "/error/code"), r.code) << r.what;
        // `text_at` is needed here rather than `at`: in the JSON text each backslash of the quoted
        // bytes is itself escaped, and the expected strings are written as a client sees them
        // after parsing.
        EXPECT_EQ(text_at(body, "/error/message"), r.message) << r.what;
        EXPECT_EQ(text_at(body, "/error/data/requested"), r.requested ? r.requested : "") << r.what;
        EXPECT_EQ(at(body, "/id"), "1") << r.what;
    }
}

// ---- ids ----

// In a revision that negotiates (an MCP-Protocol-Version header other than 2024-11-05, or the
// stateless envelope) the request is read as JSON-RPC has it: an id that is not a string of at most
// 256 bytes, an integer or null, and a repeated method, id or params, are refused with -32600 and
// id null; a string id comes back whole. Without the header every id is echoed as it always was.
TEST(McpRevisions, IdsInTheRevisionsThatNegotiate) {
    // The order matters, as the first three values index the `headers` array further down. The
    // fourth has an entry there only as a filler, since the stateless case builds its headers
    // separately.
    enum sending { plain, oldest_header, initialize_header, stateless };
    // The limit counts the bytes between the quotes, not the quotes themselves. 256 is the longest
    // id accepted and 257 the first refused; the third string has 256 characters but ends in a
    // two-byte one, 255 + 2 = 257, so it fails if characters are counted instead of bytes.
    const std::string long_ok = "\"" + std::string(256, 'i') + "\"";
    const std::string too_long = "\"" + std::string(257, 'i') + "\"";
    const std::string too_long_utf8 = "\"" + std::string(255, 'i') + "\xc3\xa9\""; // 256 characters, 257 bytes
    const char *k_bad_id = "Invalid Request: id must be a string, an integer or null";
    // An empty `strict` goes together with a `refusal`, and a null `refusal` means that the id is
    // accepted in all four ways of sending. `legacy` is filled in for each row, because without
    // negotiation no id is refused.
    struct row {
        std::string id;     // as sent
        std::string legacy; // echoed without negotiation
        std::string strict; // echoed when negotiating; "" when refused
        const char *refusal;
    };
    const row rows[] = {
        {"7", "7", "7", nullptr},
        {"-3", "-3", "-3", nullptr},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615", nullptr},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808", nullptr},
        {"null", "null", "null", nullptr},
        {R"("listen:1")", R"("listen:1")", R"("listen:1")", nullptr},
        {R"("a\u0000b")", R"("a")", R"("a\u0000b")", nullptr},
        {long_ok, long_ok, long_ok, nullptr},
        {"1.5", "0", "", k_bad_id},
        {"2.0", "0", "", k_bad_id},
        {"1e3", "0", "", k_bad_id},
        {"18446744073709551616", "0", "", k_bad_id},
        {"-9223372036854775809", "0", "", k_bad_id},
        {"true", "0", "", k_bad_id},
        {"false", "0", "", k_bad_id},
        {"[1]", "0", "", k_bad_id},
        {"{}", "0", "", k_bad_id},
        {too_long, too_long, "", "Invalid Request: id longer than 256 bytes"},
        {too_long_utf8, too_long_utf8, "", "Invalid Request: id longer than 256 bytes"},
    };
    mrct::server_ptr s = make_server();
    for (sending how : {plain, oldest_header, initialize_header, stateless}) {
        for (const row &r : rows) {
            // The stateless era has no `ping`, so that case sends `tools/list`, which needs no
            // params beyond the envelope. Both methods succeed with a plain id, which leaves the
            // id as the only possible cause of a refusal.
            std::string body = how == stateless ? message("tools/list", envelope(), r.id) : message("ping", "", r.id);
            const char *headers[] = {"", "MCP-Protocol-Version: 2024-11-05\r\n", "MCP-Protocol-Version: 2025-03-26\r\n", ""};
            std::string h = how == stateless ? stateless_headers("tools/list") : headers[how];
            std::string resp = post(s.get(), body, h);
            std::string answer = mrct::body_of(resp);
            // The id is cut to 40 characters for the failure text, so that the ids of 256 bytes
            // and more do not flood the output.
            std::string what = r.id.substr(0, 40) + " sent " + std::to_string(how);
            ASSERT_EQ(mrct::status_of(resp), 200) << what << ": " << answer;
            // The header 2024-11-05 does not count as negotiating: it has to behave exactly like
            // no header at all, which is why `oldest_header` is left out here.
            bool negotiated = how == initialize_header || how == stateless;
            if (negotiated && r.refusal) {
                // The whole body is compared, which also fixes the order of the members and the id
                // null. The refused id must not be echoed in any form, not even as the 0 of the
                // older behaviour.
                EXPECT_EQ(answer, std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")") + r.refusal + "\"}}")
                    << what;
                continue;
            }
            EXPECT_EQ(at(answer, "/id"), negotiated ? r.strict : r.legacy) << what << ": " << answer;
            EXPECT_NE(at(answer, "/result"), "") << what << ": " << answer;
        }
    }
    // Every revision that negotiates.
    for (const char *v : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
        // The table above sends just 2025-03-26 for the initialize era. This repeats one refused
        // id, `true`, under each later revision as well, to show that the strict reading does not
        // stop at the first one.
        std::string answer = mrct::body_of(post(s.get(), message("ping", "", "true"), std::string("MCP-Protocol-Version: ") + v + "\r\n"));
        EXPECT_EQ(at(answer, "/error/code"), "-32600") << v;
    }
}

// Sends each body twice, without a version header and then with 2025-06-18. The first answer must
// be a result under the first copy of the member, the second a refusal with id null, because with
// a repeated `id` there is no single id to answer to.
TEST(McpRevisions, RepeatedMembersInTheRevisionsThatNegotiate) {
    struct row {
        const char *what;
        std::string body;
        std::string legacy_id; // what the oldest revision answers: the first copy counts
        const char *refusal;
    };
    // The copies differ in ways that show which one counted. In the last row the first `method` is
    // a request and the second a notification: taking the first gives a result under id 5, whereas
    // taking the second would give no result.
    const row rows[] = {
        {"id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", "1", "Invalid Request: duplicate member 'id'"},
        {"method", R"({"jsonrpc":"2.0","id":3,"method":"ping","method":"tools/call"})", "3",
         "Invalid Request: duplicate member 'method'"},
        {"params", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{},"params":{}})", "4",
         "Invalid Request: duplicate member 'params'"},
        {"a method that makes a notification of it",
         R"({"jsonrpc":"2.0","id":5,"method":"tools/list","method":"notifications/x"})", "5",
         "Invalid Request: duplicate member 'method'"},
    };
    mrct::server_ptr s = make_server();
    for (const row &r : rows) {
        std::string legacy = mrct::body_of(post(s.get(), r.body, ""));
        EXPECT_EQ(at(legacy, "/id"), r.legacy_id) << r.what;
        EXPECT_NE(at(legacy, "/result"), "") << r.what << ": " << legacy;
        std::string strict = mrct::body_of(post(s.get(), r.body, "MCP-Protocol-Version: 2025-06-18\r\n"));
        EXPECT_EQ(strict, std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")") + r.refusal + "\"}}")
            << r.what;
    }
    // Members other than these three may repeat; the stateless envelope is refused the same way.
    std::string twice = R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":6,"method":"ping","x":1,"x":2})";
    // `jsonrpc` and the unknown member `x` both repeat here, and the request is still answered
    // under its id 6, so the strict check is not a general ban on repeated keys.
    EXPECT_EQ(at(mrct::body_of(post(s.get(), twice, "MCP-Protocol-Version: 2025-06-18\r\n")), "/id"), "6");
    std::string enveloped = R"({"jsonrpc":"2.0","id":7,"id":8,"method":"tools/list","params":{)" + envelope() + "}}";
    std::string answer = mrct::body_of(post(s.get(), enveloped, stateless_headers("tools/list")));
    EXPECT_EQ(at(answer, "/error/message"), "\"Invalid Request: duplicate member 'id'\"") << answer;
}

// ---- the tool listing ----

// From 2025-03-26 on each tool carries a title and every hint, and its schema the limits the
// library checks; from 2025-06-18 on the title also sits on the tool itself.
TEST(McpRevisions, RicherToolListingPerRevision) {
    // Hints are given by position: a dash means false and any other character true, the letters
    // being there for the reader. `prop` names one argument whose schema is compared as complete
    // text, so its description, its limits and the order of its keys are all fixed by `shown`.
    struct tool_case {
        const char *tool;
        const char *hints; // readOnly, destructive, idempotent, openWorld as "rdio" letters or '-'
        const char *prop;  // an argument and what the richer listing shows of it ("" for none)
        const char *shown;
    };
    // The raw strings use the delimiter `x` because several descriptions end in a bracket followed
    // by a quote, as in `(1..2000)"`, which would close a plain raw string early. The rows need
    // not follow the order of the listing, as each tool is looked up by name.
    const tool_case tools[] = {
        {"player_get_state", "r-i-", "", ""},
        {"player_open", "-d-o", "", ""},
        {"player_play_pause", "----", "action", R"x({"type":"string","description":"One of 'play', 'pause', or 'toggle' (default: 'toggle')","enum":["play","pause","toggle"]})x"},
        {"player_seek", "--i-", "", ""},
        {"player_set_rate", "--i-", "rate", R"x({"type":"number","description":"Playback rate multiplier. The simulated player accepts 0.25 to 4."})x"},
        {"player_set_volume", "--i-", "volume", R"x({"type":"integer","description":"Volume percentage 0..100","minimum":0,"maximum":100})x"},
        {"player_select_track", "--i-", "kind", R"x({"type":"string","description":"Track kind: 'audio', 'subtitle', or 'video'","enum":["audio","subtitle","video"]})x"},
        {"player_jump_chapter", "--i-", "index", R"x({"type":"integer","description":"Zero-based chapter index","minimum":0,"maximum":2147483647})x"},
        {"player_search_subtitles", "r-i-", "", ""},
        {"player_load_subtitle", "----", "", ""},
        {"player_set_subtitle_delay", "--i-", "delay_ms", R"x({"type":"integer","description":"Subtitle delay offset in milliseconds","minimum":-2147483648,"maximum":2147483647})x"},
        {"player_browse", "r-i-", "", ""},
        {"player_template_render", "r-i-", "page", R"x({"type":"integer","description":"Page index (default 0)","minimum":0,"maximum":2147483647})x"},
        {"player_template_click", "----", "", ""},
        {"player_menu_invoke", "----", "", ""},
        {"player_capture_frame", "r-i-", "", ""},
        {"player_get_logs", "r-i-", "limit", R"x({"type":"integer","description":"Maximum number of recent log entries (1..2000)","minimum":1,"maximum":2000})x"},
        {"player_custom_action", "----", "", ""},
        {"player_get_queue", "r-i-", "", ""},
        {"player_edit_queue", "-d--", "", ""},
    };
    mrct::server_ptr s = make_server();
    for (const std::string &rev : {std::string("2025-03-26"), std::string("2025-06-18"), std::string("2025-11-25")}) {
        std::string list = mrct::body_of(post(s.get(), message("tools/list", ""), "MCP-Protocol-Version: " + rev + "\r\n"));
        mrc_doc_ptr d(yyjson_read(list.data(), list.size(), 0));
        yyjson_val *arr = yyjson_ptr_get(yyjson_doc_get_root(d.get()), "/result/tools");
        // The size comes from the registry's own count, so each registered operation must be
        // listed with the simulated player behind the server. The loop below checks only the tools
        // named in the table; a new tool needs a row of its own to have its title and hints
        // checked.
        ASSERT_EQ(yyjson_arr_size(arr), mrc::internal::k_op_count) << rev;
        for (const tool_case &t : tools) {
            yyjson_val *found = nullptr;
            size_t i, n;
            yyjson_val *v;
            yyjson_arr_foreach(arr, i, n, v) if (yyjson_equals_str(yyjson_obj_get(v, "name"), t.tool)) found = v;
            ASSERT_TRUE(found) << t.tool;
            // The tool is written out as a document of its own so that `at` can take pointers
            // relative to it, such as `/annotations/title`, without knowing its index in the
            // listing.
            mrc_text_ptr text(yyjson_val_write(found, 0, nullptr));
            std::string tool = text.get();
            std::string what = rev + " " + t.tool;
            std::string title = at(tool, "/annotations/title");
            EXPECT_NE(title, "") << what;
            // The title on the tool itself must equal the one in the annotations where it exists,
            // and be absent for 2025-03-26. The comparison of strings works because both are ISO
            // dates.
            EXPECT_EQ(at(tool, "/title"), rev >= "2025-06-18" ? title : "") << what;
            // The four values are joined without a separator: `r-i-` must give
            // `truefalsetruefalse`. A hint that is missing adds nothing and makes the text too
            // short, so this also proves that all four are sent.
            std::string hints = at(tool, "/annotations/readOnlyHint") + at(tool, "/annotations/destructiveHint") +
                                at(tool, "/annotations/idempotentHint") + at(tool, "/annotations/openWorldHint");
            std::string want;
            for (char c : std::string(t.hints)) want += c == '-' ? "false" : "true";
            EXPECT_EQ(hints, want) << what;
            if (*t.prop) {
                EXPECT_EQ(at(tool, (std::string("/inputSchema/properties/") + t.prop).c_str()), t.shown) << what;
            }
        }
    }
}

// The range that only the backend checks is told for the simulated player alone.
TEST(McpRevisions, BackendRangesAreToldForTheSimulatedPlayerOnly) {
    mrc_backend b = mrct::empty_table();
    // Filling this one slot is enough to have `player_set_rate` listed, and as the table is
    // otherwise empty it comes first, at index 0. The lambda captures nothing, which is what lets
    // it convert to the plain function pointer of the table.
    b.set_rate = [](void *, double, char **, size_t *) { return 0; };
    mrct::server_ptr s = host_server(b);
    ASSERT_TRUE(s);
    std::string list = mrct::body_of(post(s.get(), message("tools/list", ""), "MCP-Protocol-Version: 2025-11-25\r\n"));
    EXPECT_EQ(at(list, "/result/tools/0/name"), "\"player_set_rate\"");
    // The simulated player's listing adds "The simulated player accepts 0.25 to 4." to this text.
    // A host's backend may accept another range, so its listing must stop after the general
    // description.
    EXPECT_EQ(at(list, "/result/tools/0/inputSchema/properties/rate/description"), "\"Playback rate multiplier\"");
}

// ---- tool calls ----

// From 2025-11-25 on a refused argument is a tool result that the model reads; a malformed call
// or an unknown tool stays a JSON-RPC error in every revision.
TEST(McpRevisions, ArgumentRefusalsPerRevision) {
    struct call_case {
        const char *params;
        const char *refusal; // the message
        bool malformed;      // stays a JSON-RPC error
    };
    // The first two rows are sound calls with an argument that the tool rejects; the other three
    // are wrong before any tool can judge them: `arguments` that is no object, an unknown name and
    // no name at all. Only the first kind changes its form between revisions.
    const call_case calls[] = {
        {R"("name":"player_seek","arguments":{"seconds":"ten"})", "Missing numeric argument 'seconds'", false},
        {R"("name":"player_play_pause","arguments":{"action":"PLAY"})", "Invalid action: expected play|pause|toggle",
         false},
        {R"("name":"player_seek","arguments":null)", "'arguments' must be an object", true},
        {R"("name":"player_fly")", "Tool not found: player_fly", true},
        {R"("arguments":{})", "Missing 'name' in params", true},
    };
    std::vector<std::string> revisions = k_initialize_era;
    revisions.push_back(k_stateless);
    mrct::server_ptr s = make_server();
    for (const std::string &rev : revisions) {
        bool stateless = rev == k_stateless;
        // True for 2025-11-25 and, as its date sorts later, for the stateless revision. The three
        // older ones report a refused argument as the error -32602.
        bool as_result = rev >= "2025-11-25";
        for (const call_case &c : calls) {
            std::string params = stateless ? std::string(c.params) + "," + envelope() : c.params;
            std::string headers = stateless ? stateless_headers("tools/call") : "MCP-Protocol-Version: " + rev + "\r\n";
            if (stateless) {
                // The name is searched in the row's own params, not in `params`, which by now also
                // holds the envelope with the client's `"name":"t"`. For the row without a tool
                // name that search would find the client's name and send it as `Mcp-Name`.
                std::string p = c.params;
                size_t at_name = p.find("\"name\":\"");
                if (at_name != std::string::npos) {
                    // 8 is the length of the searched text `"name":"`, so `from` is the first
                    // character of the value and the next quote ends it: `"name":"player_seek"`
                    // gives `player_seek`. A row without a name sends no `Mcp-Name` and must still
                    // get the message about the params, not a header mismatch.
                    size_t from = at_name + 8;
                    headers += "Mcp-Name: " + p.substr(from, p.find('"', from) - from) + "\r\n";
                }
            }
            std::string resp = post(s.get(), message("tools/call", params), headers);
            std::string what = rev + ": " + c.params;
            // All of these refusals travel with HTTP 200, in the stateless era too. A 400 there
            // would mean that the header checks had stopped the request before the call itself was
            // looked at.
            ASSERT_EQ(mrct::status_of(resp), 200) << what;
            std::string body = mrct::body_of(resp);
            if (as_result && !c.malformed) {
                EXPECT_EQ(at(body, "/result/isError"), "true") << what;
                EXPECT_EQ(at(body, "/result/content/0/text"), std::string("\"") + c.refusal + "\"") << what;
            } else {
                EXPECT_EQ(at(body, "/error/code"), "-32602") << what;
                EXPECT_EQ(at(body, "/error/message"), std::string("\"") + c.refusal + "\"") << what;
            }
        }
    }
}

// From 2025-06-18 on the tools that answer a document declare an output schema and send the
// document as structured content beside its text.
TEST(McpRevisions, StructuredContentPerRevision) {
    mrct::server_ptr s = make_server();
    for (const std::string &rev : k_initialize_era) {
        bool structured = rev >= "2025-06-18";
        std::string h = "MCP-Protocol-Version: " + rev + "\r\n";
        std::string list = mrct::body_of(post(s.get(), message("tools/list", ""), h));
        EXPECT_EQ(at(list, "/result/tools/0/outputSchema"), structured ? R"({"type":"object"})" : "") << rev;
        // The name is checked first so that the empty `outputSchema` on the next line is known to
        // belong to the tool that answers an image. If the listing order changes, this fails
        // instead of the index quietly pointing at another tool.
        EXPECT_EQ(at(list, "/result/tools/19/name"), "\"player_capture_frame\"");
        EXPECT_EQ(at(list, "/result/tools/19/outputSchema"), "") << rev;

        std::string state = mrct::body_of(post(s.get(), message("tools/call", R"("name":"player_get_state")"), h));
        std::string text = at(state, "/result/content/0/text");
        std::string sc = at(state, "/result/structuredContent");
        if (structured) {
            // The same document twice: as text and as the object itself.
            mrc_doc_ptr d(yyjson_read(text.data(), text.size(), 0));
            std::string unquoted = yyjson_get_str(yyjson_doc_get_root(d.get()));
            // `text` was still a quoted JSON string, so it was parsed once more to get the
            // document inside. The structured content is written compactly by `at`, so the two
            // match only if the text is compact too and keeps the same order of members.
            EXPECT_EQ(sc, unquoted) << rev;
        } else {
            EXPECT_EQ(sc, "") << rev;
        }
        // No structured content on a failure.
        std::string bad = mrct::body_of(
            post(s.get(), message("tools/call", R"("name":"player_set_rate","arguments":{"rate":10})"), h));
        // Unlike a refused argument, this failure is a tool result in each revision: 10 is a valid
        // number for the call but outside the simulated player's 0.25 to 4. It must not carry
        // structured content even where the revision supports it.
        EXPECT_EQ(at(bad, "/result/isError"), "true") << rev;
        EXPECT_EQ(at(bad, "/result/structuredContent"), "") << rev;
    }
}

// Structured content has to be an object. A backend whose document is something else, here the
// array `[1,2]`, gets its text wrapped as a string under `text`, so the client still receives it
// and the declared output schema still holds.
TEST(McpRevisions, StructuredContentOfATextThatIsNoObject) {
    mrc_backend b = mrct::empty_table();
    // The slot hands over a heap string and leaves the length at 0. The complete text is expected
    // in the answer, so a length of 0 beside a non-null string must not be taken for an empty
    // document.
    b.get_state_json = [](void *, char **out, size_t *len) {
        *out = strdup("[1,2]");
        *len = 0;
        return 0;
    };
    mrct::server_ptr s = host_server(b);
    ASSERT_TRUE(s);
    std::string r = mrct::body_of(post(s.get(), message("tools/call", R"("name":"player_get_state")"),
                                       "MCP-Protocol-Version: 2025-06-18\r\n"));
    EXPECT_EQ(at(r, "/result/structuredContent"), R"({"text":"[1,2]"})");
}

// ---- resources ----

TEST(McpRevisions, ResourcesInBothEras) {
    mrct::server_ptr s = make_server();
    // The first pass sends neither envelope nor header, the second sends both. The same
    // expectations apply to the two, so the eras may differ in framing but not in which resources
    // they offer.
    for (bool stateless : {false, true}) {
        std::string era = stateless ? "stateless" : "initialize era";
        std::string list_params = stateless ? envelope() : "";
        std::string list = mrct::body_of(post(s.get(), message("resources/list", list_params),
                                              stateless ? stateless_headers("resources/list") : ""));
        // The queue is a resource exactly when the registry has its reading tool.
        bool queue = mrc::internal::mrc_op_by_tool("player_get_queue", 16) != nullptr;
        // The list is compared by index, so its order is part of the test: the optional queue goes
        // before the frame and moves it from index 3 to 4.
        std::vector<std::string> want = {"player://state", "player://tracks", "player://chapters"};
        if (queue) want.push_back("player://queue");
        want.push_back("player://frame.png");
        for (size_t i = 0; i < want.size(); i++) {
            std::string ptr = "/result/resources/" + std::to_string(i);
            EXPECT_EQ(at(list, (ptr + "/uri").c_str()), "\"" + want[i] + "\"") << era;
            EXPECT_EQ(at(list, (ptr + "/mimeType").c_str()),
                      want[i] == "player://frame.png" ? "\"image/png\"" : "\"application/json\"")
                << era;
        }
        // One past the last expected entry must be missing. Without this, additional resources at
        // the end of the list would go unnoticed.
        EXPECT_EQ(at(list, ("/result/resources/" + std::to_string(want.size())).c_str()), "") << era;

        // The same `uri` goes into the params and, in the stateless era, into `Mcp-Name`, because
        // a difference between the two is refused with -32020 before anything is read. The lambda
        // follows `stateless` by reference and so builds the request for the current pass.
        auto read = [&](const std::string &uri) {
            std::string p = R"("uri":")" + uri + "\"" + (stateless ? "," + envelope() : "");
            return mrct::body_of(post(s.get(), message("resources/read", p),
                                      stateless ? stateless_headers("resources/read", uri) : ""));
        };
        std::string state = read("player://state");
        EXPECT_EQ(at(state, "/result/contents/0/uri"), "\"player://state\"") << era;
        std::string text = at(state, "/result/contents/0/text");
        // `text` is the document as an escaped JSON string, so its inner quotes carry backslashes.
        // Searching for the bare member name avoids having to write them.
        EXPECT_NE(text.find("position_sec"), std::string::npos) << era << state;

        std::string frame = read("player://frame.png");
        EXPECT_EQ(at(frame, "/result/contents/0/mimeType"), "\"image/png\"") << era;
        // A PNG in Base64 begins with the Base64 of its signature.
        EXPECT_EQ(at(frame, "/result/contents/0/blob").substr(0, 9), "\"iVBORw0K") << era;

        // With the queue registered the URI is read from the contents, otherwise from the error's
        // data. Both places must name the same URI, so a single expectation covers either build of
        // the registry.
        EXPECT_EQ(at(read("player://queue"), queue ? "/result/contents/0/uri" : "/error/data/uri"), "\"player://queue\"")
            << era;

        std::string missing = read("player://nowhere");
        EXPECT_EQ(at(missing, "/error/code"), "-32602") << era;
        // An unknown resource is refused as invalid params, and the data repeats the URI that was
        // asked for, so a client can tell which read failed.
        EXPECT_EQ(at(missing, "/error/data"), R"({"uri":"player://nowhere"})") << era;
    }
}

// With a backend that fills only the tracks slot, the listing must shrink to that one resource.
// Reading another known URI is then refused in the same way as an unknown one, with the URI in the
// error's data, so listing and reading agree on what exists.
TEST(McpRevisions, ResourcesFollowTheBackendsSlots) {
    mrc_backend b = mrct::empty_table();
    b.get_tracks_json = [](void *, char **out, size_t *len) {
        *out = strdup("{\"ok\":true}");
        *len = 0;
        return 0;
    };
    mrct::server_ptr s = host_server(b);
    ASSERT_TRUE(s);
    std::string list = mrct::body_of(post(s.get(), message("resources/list", ""), ""));
    EXPECT_EQ(at(list, "/result/resources/0/uri"), "\"player://tracks\"");
    EXPECT_EQ(at(list, "/result/resources/1"), "");
    std::string state = mrct::body_of(post(s.get(), message("resources/read", R"("uri":"player://state")"), ""));
    EXPECT_EQ(at(state, "/error/data/uri"), "\"player://state\"");
    std::string tracks = mrct::body_of(post(s.get(), message("resources/read", R"("uri":"player://tracks")"), ""));
    // `at` returns the text in its JSON form, and the raw literal contains the backslashes as they
    // are sent. The backend's document is passed on unchanged as a string, not embedded as an
    // object.
    EXPECT_EQ(at(tracks, "/result/contents/0/text"), R"("{\"ok\":true}")");
}

// ---- transport ----

TEST(McpRevisions, PreflightAllowsTheNewRequestHeaders) {
    mrct::server_ptr s = make_server();
    // This calls the dispatcher directly because `post` is fixed to the POST method and adds a
    // Content-Type, neither of which a browser's pre-flight has.
    std::string resp = mrct::dispatch(s.get(), mrct::request("OPTIONS", "/mcp", "",
                                                             "Origin: http://127.0.0.1:9000\r\n"
                                                             "Access-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(mrct::status_of(resp), 204);
    // Both lists of allowed headers; a browser joins them.
    EXPECT_NE(resp.find("Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"),
              std::string::npos);
    // The search runs from the header's name to its CRLF, so the line must hold exactly these
    // names in this order. The older list is searched as a line of its own, so merging the two
    // into one header would fail both checks.
    EXPECT_NE(resp.find("Access-Control-Allow-Headers: MCP-Protocol-Version, Mcp-Method, Mcp-Name\r\n"),
              std::string::npos);
    // Other answers keep their headers.
    std::string post_resp = post(s.get(), message("ping", ""), "");
    // The plain `ping` sends no version header, so the new header names could appear only if the
    // server had added the list to an ordinary answer. It belongs to the pre-flight alone.
    EXPECT_EQ(post_resp.find("MCP-Protocol-Version, Mcp-Method"), std::string::npos);
}

} // namespace
