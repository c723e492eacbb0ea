// What the library refuses to pass on from a backend: a success text that is not well-formed
// JSON (clients are promised JSON) and capture bytes without the PNG signature, over REST and
// MCP alike; what is well-formed passes unchanged, and every handed-out block is released. Texts
// in ill-formed UTF-8 are repaired instead, in every answer that carries them. The status each
// result code gets is the one the host guide's table gives.
#include "support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <yyjson.h>

namespace {

using namespace mrct;

struct host {
    std::string text;  // what get_state_json hands out
    std::string bytes; // what capture_frame_png hands out
    int rc = MRC_OK;   // what both return
    size_t cut = 0;    // non-zero: the length handed out with `bytes`
    int handed = 0, released = 0;
};

void *hand(host *h, const std::string &v) {
    // The extra byte holds a terminator that is not part of the reported length. The copy goes by
    // size, so binary content passes whole.
    char *p = static_cast<char *>(malloc(v.size() + 1));
    memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    h->handed++;
    return p;
}

int get_state(void *ctx, char **out_json, size_t *out_len) {
    host *h = static_cast<host *>(ctx);
    *out_json = static_cast<char *>(hand(h, h->text));
    *out_len = h->text.size();
    return h->rc;
}

int capture(void *ctx, uint8_t **out_buf, size_t *out_len) {
    host *h = static_cast<host *>(ctx);
    *out_buf = static_cast<uint8_t *>(hand(h, h->bytes));
    *out_len = h->cut ? h->cut : h->bytes.size();
    return h->rc;
}

// Frees what hand() allocated with malloc, and counts it so that a leaked block shows up as a
// difference between the counters.
void release(void *ctx, void *p) {
    static_cast<host *>(ctx)->released++;
    free(p);
}

server_ptr serve(host *h) {
    server_ptr s(mrc_create());
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.enable_mcp = 1;
    EXPECT_EQ(mrc_set_config(s.get(), &cfg), 0);
    // Starts from an empty table, so state and frame capture are the only operations this backend
    // offers.
    mrc_backend b = mrct::empty_table();
    b.ctx = h;
    b.free_buf = release;
    b.get_state_json = get_state;
    b.capture_frame_png = capture;
    EXPECT_EQ(mrc_set_backend(s.get(), &b), 0);
    return s;
}

struct answers {
    std::string rest, mcp;
};

// The REST and MCP answers of a host whose `field` hands out `value`; every handed-out block is
// released by the time the server is gone.
answers ask(std::string host::*field, const std::string &value, const char *path, const char *tool) {
    // Declared outside the inner block so that it is still alive when the server goes, and any
    // release made during the server's destruction is counted too.
    host h;
    // The member pointer picks which string is filled; the other one stays empty and is not asked
    // for.
    h.*field = value;
    answers a;
    {
        server_ptr s = serve(&h);
        a.rest = dispatch(s.get(), request("GET", path));
        a.mcp = tool_call(s.get(), tool);
    }
    EXPECT_EQ(h.released, h.handed);
    return a;
}

struct text_case {
    const char *what;
    std::string text;
    bool passes;
};

TEST(BackendRefusals, SuccessTextMustBeJson) {
    const text_case cases[] = {
        {"an object", "{\"ok\":true,\"playing\":false}", true},
        {"an array", "[1,2]", true},
        {"a bare number", "42", true},
        {"surrounding blanks", " {\"a\":1}\n", true},
        {"plain words", "playing", false},
        {"cut short", "{\"ok\":true", false},
        {"two texts", "{}{}", false},
        {"a trailing comma", "[1,]", false},
        {"NaN", "{\"position\":NaN}", false},
        {"a byte that is not UTF-8, outside any string", "\xFF", false},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto [rest, mcp] = ask(&host::text, c.text, "/api/v1/state", "player_get_state");
        if (c.passes) {
            EXPECT_EQ(status_of(rest), 200);
            EXPECT_EQ(body_of(rest), c.text);
            EXPECT_EQ(mcp.find("isError"), std::string::npos) << mcp;
        } else {
            EXPECT_EQ(status_of(rest), 500);
            EXPECT_EQ(body_of(rest), "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"Backend returned invalid JSON\"}");
            EXPECT_EQ(mcp, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
                           "\"Backend returned invalid JSON\"}],\"isError\":true}}");
        }
    }
}

TEST(BackendRefusals, CaptureMustBePng) {
    // The length is given explicitly, so the string holds exactly the eight signature bytes.
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    // Only the signature is checked: eight bytes with no image behind them pass, while seven of
    // them do not.
    const text_case cases[] = {
        {"the signature and more", sig + "IHDR....", true},
        {"the signature alone", sig, true},
        {"seven bytes of it", sig.substr(0, 7), false},
        {"a JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF", false},
        {"text", "not an image", false},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto [rest, mcp] = ask(&host::bytes, c.text, "/api/v1/debug/frame.png", "player_capture_frame");
        if (c.passes) {
            EXPECT_EQ(status_of(rest), 200);
            EXPECT_EQ(mrct::header_of(rest, "Content-Type"), "image/png");
            EXPECT_EQ(body_of(rest), c.text);
            // REST sends the raw bytes, while MCP wraps the capture in an image content item.
            EXPECT_NE(mcp.find("\"type\":\"image\""), std::string::npos) << mcp;
        } else {
            EXPECT_EQ(status_of(rest), 500);
            EXPECT_EQ(body_of(rest), "{\"ok\":false,\"code\":\"capture_failed\",\"error\":"
                                     "\"Backend returned bytes that are not a PNG image\"}");
            EXPECT_NE(mcp.find("\"text\":\"Backend returned bytes that are not a PNG image\"}],\"isError\":true"),
                      std::string::npos)
                << mcp;
        }
    }
}

// The text of the string at a JSON pointer of `json` ("<none>" when there is none).
std::string str_at(const std::string &json, const char *ptr) {
    mrc_doc_ptr d(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *v = d ? yyjson_ptr_get(yyjson_doc_get_root(d.get()), ptr) : nullptr;
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<none>";
}

std::string mcp(mrc_server *s, const std::string &method, const std::string &params) {
    return body_of(dispatch(s, request("POST", "/mcp",
                                       R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}",
                                       "Content-Type: application/json\r\nMCP-Protocol-Version: 2025-06-18\r\n")));
}

struct untidy_case {
    const char *what;
    std::string bad, repaired;
};
const std::string k_fffd = "\xEF\xBF\xBD";
const untidy_case k_untidy[] = {
    {"Latin-1 bytes", "Caf\xE9 \xE0 la cr\xE8me", "Caf" + k_fffd + " " + k_fffd + " la cr" + k_fffd + "me"},
    {"a lone continuation byte", std::string("clip\x80") + "1", "clip" + k_fffd + "1"},
    {"an overlong form", "a\xC0\xAF" "b", "a" + k_fffd + k_fffd + "b"},
    {"a surrogate encoded in UTF-8", "\xED\xA0\xBD", k_fffd + k_fffd + k_fffd},
    {"a truncated sequence at the end of a string", "Tr\xC3\xA4ume \xE2\x82", "Tr\xC3\xA4ume " + k_fffd},
};

// A player reports a file name that is not UTF-8: every answer carries it repaired, each
// maximal ill-formed subsequence one U+FFFD; nothing else of the document changes.
TEST(BackendText, IllFormedUtf8IsRepairedInEveryAnswer) {
    for (const untidy_case &c : k_untidy) {
        SCOPED_TRACE(c.what);
        host h;
        h.text = "{\"ok\":true, \"title\":\"" + c.bad + "\",\"position_sec\":1.50}";
        const std::string want = "{\"ok\":true, \"title\":\"" + c.repaired + "\",\"position_sec\":1.50}";
        {
            server_ptr s = serve(&h);
            std::string rest = dispatch(s.get(), request("GET", "/api/v1/state"));
            EXPECT_EQ(status_of(rest), 200);
            EXPECT_EQ(body_of(rest), want);
            std::string tool = mcp(s.get(), "tools/call", R"({"name":"player_get_state","arguments":{}})");
            EXPECT_EQ(str_at(tool, "/result/content/0/text"), want) << tool;
            EXPECT_EQ(str_at(tool, "/result/structuredContent/title"), c.repaired) << tool;
            std::string res = mcp(s.get(), "resources/read", R"({"uri":"player://state"})");
            EXPECT_EQ(str_at(res, "/result/contents/0/text"), want) << res;
            // In-process, the event stream answers its opening and the current state at once.
            std::string events = body_of(dispatch(s.get(), request("GET", "/api/v1/events")));
            EXPECT_NE(events.find("event: state\ndata: {\"ok\":true,\"title\":\"" + c.repaired + "\""), std::string::npos)
                << events;
        }
        EXPECT_EQ(h.released, h.handed);
    }
}

TEST(BackendText, IllFormedUtf8InFailureMessagesIsRepaired) {
    for (const untidy_case &c : k_untidy) {
        SCOPED_TRACE(c.what);
        host h;
        h.rc = MRC_ERR_NOT_FOUND;
        h.text = "No such file: " + c.bad;
        h.bytes = "No frame of " + c.bad;
        const std::string want = "No such file: " + c.repaired, want_capture = "No frame of " + c.repaired;
        {
            server_ptr s = serve(&h);
            std::string rest = dispatch(s.get(), request("GET", "/api/v1/state"));
            EXPECT_EQ(status_of(rest), 404);
            EXPECT_EQ(str_at(body_of(rest), "/error"), want);
            std::string tool = mcp(s.get(), "tools/call", R"({"name":"player_get_state","arguments":{}})");
            EXPECT_EQ(str_at(tool, "/result/content/0/text"), want) << tool;
            std::string res = mcp(s.get(), "resources/read", R"({"uri":"player://state"})");
            EXPECT_EQ(str_at(res, "/error/message"), want) << res;
            rest = dispatch(s.get(), request("GET", "/api/v1/debug/frame.png"));
            EXPECT_EQ(status_of(rest), 500);
            EXPECT_EQ(str_at(body_of(rest), "/error"), want_capture);
            tool = mcp(s.get(), "tools/call", R"({"name":"player_capture_frame","arguments":{}})");
            EXPECT_EQ(str_at(tool, "/result/content/0/text"), want_capture) << tool;
            // The event stream's error event carries the message too.
            std::string events = body_of(dispatch(s.get(), request("GET", "/api/v1/events")));
            EXPECT_NE(events.find("event: error\ndata: {\"ok\":false,\"code\":\"backend_error\",\"error\":\"" + want +
                                  "\"}\n\n"),
                      std::string::npos)
                << events;
        }
        EXPECT_EQ(h.released, h.handed);
    }
}

// A text that is no JSON stays refused after the repair; one that becomes JSON only through it
// cannot exist, since bytes outside strings are never taken into a replacement.
TEST(BackendText, RepairedTextThatIsNoJsonIsStillRefused) {
    for (const char *text : {"\xE9t\xE9", "{\"a\":\xFF}", "[\"\xC3\"", "\"\xC3\\\""}) {
        SCOPED_TRACE(text);
        auto [rest, tool] = ask(&host::text, text, "/api/v1/state", "player_get_state");
        EXPECT_EQ(status_of(rest), 500);
        EXPECT_EQ(body_of(rest), "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"Backend returned invalid JSON\"}");
        EXPECT_NE(tool.find("\"text\":\"Backend returned invalid JSON\"}],\"isError\":true"), std::string::npos) << tool;
    }
}

// The frame read as a resource is refused as its tool and route refuse it.
TEST(BackendRefusals, FrameResourceMustBePng) {
    const std::string sig("\x89PNG\r\n\x1a\n", 8);
    const text_case cases[] = {
        {"the signature and more", sig + "IHDR....", true},
        {"seven bytes of it", sig.substr(0, 7), false},
        {"a JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF", false},
        {"text", "not an image", false},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        host h;
        h.bytes = c.text;
        {
            server_ptr s = serve(&h);
            std::string res = mcp(s.get(), "resources/read", R"({"uri":"player://frame.png"})");
            if (c.passes)
                EXPECT_EQ(str_at(res, "/result/contents/0/mimeType"), "image/png") << res;
            else
                EXPECT_EQ(str_at(res, "/error/message"), "Backend returned bytes that are not a PNG image") << res;
        }
        EXPECT_EQ(h.released, h.handed);
    }
}

// A capture's message is as long as the length handed out with it, over every front end.
TEST(BackendText, ACaptureMessageEndsAtItsGivenLength) {
    host h;
    h.rc = MRC_ERR_BACKEND;
    h.bytes = "No frame yet; and what follows is not part of it";
    h.cut = 12;
    {
        server_ptr s = serve(&h);
        std::string rest = dispatch(s.get(), request("GET", "/api/v1/debug/frame.png"));
        EXPECT_EQ(str_at(body_of(rest), "/error"), "No frame yet");
        std::string tool = mcp(s.get(), "tools/call", R"({"name":"player_capture_frame","arguments":{}})");
        EXPECT_EQ(str_at(tool, "/result/content/0/text"), "No frame yet") << tool;
        std::string res = mcp(s.get(), "resources/read", R"({"uri":"player://frame.png"})");
        EXPECT_EQ(str_at(res, "/error/message"), "No frame yet") << res;
    }
    EXPECT_EQ(h.released, h.handed);
}

} // namespace

namespace {

// The host guide's table of results, as a host author reads it: each row's codes and the REST
// status and error code of a JSON operation and of a capture. Every row must hold.
struct result_row {
    std::vector<int> codes;
    int json_status, capture_status;
    std::string json_code, capture_code; // empty in the success row
};

std::vector<result_row> guide_results() {
    static const struct { const char *name; int rc; } k_names[] = {
        {"MRC_OK", MRC_OK},
        {"MRC_ERR_INVALID", MRC_ERR_INVALID},
        {"MRC_ERR_BAD_REQUEST", MRC_ERR_BAD_REQUEST},
        {"MRC_ERR_NOT_FOUND", MRC_ERR_NOT_FOUND},
        {"MRC_ERR_NOT_IMPL", MRC_ERR_NOT_IMPL},
    };
    std::ifstream in(MRC_SOURCE_DIR "/docs/host-guide.md");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<result_row> rows;
    size_t at = text.find("| Result | JSON operations (REST) | Captures (REST) |");
    if (at == std::string::npos) return rows;
    at = text.find('\n', text.find('\n', at) + 1) + 1; // past the header and its rule
    for (;;) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        size_t bar = line.find('|');
        if (bar == std::string::npos || line.find_first_not_of(' ') != bar) break;
        std::vector<std::string> cells;
        for (size_t p = bar + 1, q; (q = line.find('|', p)) != std::string::npos; p = q + 1)
            cells.push_back(line.substr(p, q - p));
        if (cells.size() != 3) break;
        result_row r;
        if (cells[0].find("any other value") != std::string::npos) r.codes = {MRC_ERR_BACKEND, MRC_ERR_INTERNAL, 7};
        for (const auto &n : k_names)
            if (cells[0].find(std::string("`") + n.name + "`") != std::string::npos) r.codes.push_back(n.rc);
        auto status = [](const std::string &c) { return atoi(c.c_str() + c.find_first_of("0123456789")); };
        auto code = [](const std::string &c) {
            size_t q = c.find("`\"");
            return q == std::string::npos ? std::string() : c.substr(q + 2, c.find("\"`", q + 2) - q - 2);
        };
        r.json_status = status(cells[1]);
        r.capture_status = status(cells[2]);
        r.json_code = code(cells[1]);
        r.capture_code = code(cells[2]);
        rows.push_back(r);
        at = end + 1;
    }
    return rows;
}

TEST(BackendResults, TheHostGuidesTableOfResultsHolds) {
    const std::vector<result_row> rows = guide_results();
    ASSERT_EQ(rows.size(), 5u) << "the host guide's table of results is missing or changed shape";
    for (const result_row &r : rows) {
        ASSERT_FALSE(r.codes.empty());
        for (int rc : r.codes) {
            SCOPED_TRACE(rc);
            host h;
            h.rc = rc;
            h.text = "{\"ok\":true}";
            h.bytes = std::string("\x89PNG\r\n\x1a\n", 8);
            server_ptr s = serve(&h);
            std::string rest = dispatch(s.get(), request("GET", "/api/v1/state"));
            EXPECT_EQ(status_of(rest), r.json_status) << rest;
            if (!r.json_code.empty()) {
                EXPECT_EQ(str_at(body_of(rest), "/code"), r.json_code) << rest;
            }
            rest = dispatch(s.get(), request("GET", "/api/v1/debug/frame.png"));
            EXPECT_EQ(status_of(rest), r.capture_status) << rest;
            if (!r.capture_code.empty()) {
                EXPECT_EQ(str_at(body_of(rest), "/code"), r.capture_code) << rest;
            }
        }
    }
}

} // namespace
