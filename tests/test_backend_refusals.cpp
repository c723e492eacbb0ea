// What the library refuses to pass on from a backend: a success text that is not well-formed
// JSON (clients are promised JSON) and capture bytes without the PNG signature, over REST and
// MCP alike; what is well-formed passes unchanged, and every handed-out block is released.
#include "support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

using mrct::body_of;
using mrct::dispatch;
using mrct::request;
using mrct::server_ptr;
using mrct::status_of;
using mrct::tool_call;

// Plays a backend whose answers each test chooses, and compares what REST and MCP clients receive.
// A test sets one of the two strings, ask() puts a server on top of it and sends one request each
// way, and the callbacks hand out malloc'd copies. The callbacks always report success, so a
// refusal can only come from the library's own look at the content. The two counters must match
// once the server is destroyed. The host therefore has to outlive its server, which keeps a
// pointer to it as ctx.
struct host {
    std::string text;  // what get_state_json hands out
    std::string bytes; // what capture_frame_png hands out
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
    return MRC_OK;
}

int capture(void *ctx, uint8_t **out_buf, size_t *out_len) {
    host *h = static_cast<host *>(ctx);
    *out_buf = static_cast<uint8_t *>(hand(h, h->bytes));
    *out_len = h->bytes.size();
    return MRC_OK;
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
    // The text must be one complete JSON value of any type, with blanks allowed around it. The
    // last case is quoted correctly and fails only because the byte FF cannot occur in UTF-8.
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
        {"not UTF-8", "\"\xFF\"", false},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto [rest, mcp] = ask(&host::text, c.text, "/api/v1/state", "player_get_state");
        if (c.passes) {
            EXPECT_EQ(status_of(rest), 200);
            // Compared with the original text, blanks included, so the library may check the JSON
            // but not reformat it.
            EXPECT_EQ(body_of(rest), c.text);
            EXPECT_EQ(mcp.find("isError"), std::string::npos) << mcp;
        } else {
            EXPECT_EQ(status_of(rest), 500);
            EXPECT_EQ(body_of(rest), "{\"ok\":false,\"code\":\"backend_error\",\"error\":\"Backend returned invalid JSON\"}");
            // MCP reports the failure as a tool result marked isError, not as a JSON-RPC error,
            // and with the same message as REST.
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

} // namespace
