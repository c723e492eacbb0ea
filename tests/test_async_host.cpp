// An asynchronous player answers every change with a plain acknowledgement at once (no text)
// and announces the new state with mrc_notify once it has done it: REST answers {"ok":true}, MCP
// a tool result with the text {"ok":true} (and that object as structured content), for every
// operation that changes the player.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <yyjson.h>

namespace {

using namespace mrct;

std::atomic<int> g_calls{0};

// Every change: taken in, nothing handed out.
template <class... A> int ack(void *, A..., char **out_json, size_t *out_len) {
    g_calls++;
    *out_json = nullptr;
    *out_len = 0;
    return MRC_OK;
}

mrc_backend async_table() {
    mrc_backend b = mrct::empty_table();
    b.open_media = ack<const char *, const char *>;
    b.set_playing = ack<int>;
    b.seek = ack<double, int>;
    b.set_rate = ack<double>;
    b.set_volume = ack<int, int>;
    b.select_track = ack<const char *, int>;
    b.jump_chapter = ack<int>;
    b.sub_set_delay = ack<int>;
    b.stop = ack<>;
    b.step = ack<int>;
    b.edit_queue = ack<const char *>;
    return b;
}

struct change {
    const char *path, *body; // REST
    const char *tool, *args; // MCP
};
const change k_changes[] = {
    {"/api/v1/open", R"({"url":"file:///media/a.mkv"})", "player_open", R"({"url":"file:///media/a.mkv"})"},
    {"/api/v1/play", "", "player_play_pause", R"({"action":"play"})"},
    {"/api/v1/pause", "", "player_play_pause", R"({"action":"pause"})"},
    {"/api/v1/toggle", "", "player_play_pause", "{}"},
    {"/api/v1/seek", R"({"seconds":42.5})", "player_seek", R"({"seconds":42.5})"},
    {"/api/v1/rate", R"({"rate":1.5})", "player_set_rate", R"({"rate":1.5})"},
    {"/api/v1/volume", R"({"volume":40})", "player_set_volume", R"({"volume":40})"},
    {"/api/v1/track", R"({"kind":"audio","index":1})", "player_select_track", R"({"kind":"audio","index":1})"},
    {"/api/v1/chapter", R"({"index":2})", "player_jump_chapter", R"({"index":2})"},
    {"/api/v1/subtitles/delay", R"({"delay_ms":-250})", "player_set_subtitle_delay", R"({"delay_ms":-250})"},
    {"/api/v1/stop", "", "player_stop", "{}"},
    {"/api/v1/next", "", "player_next", "{}"},
    {"/api/v1/previous", "", "player_previous", "{}"},
    {"/api/v1/queue", R"({"op":"clear"})", "player_edit_queue", R"({"op":"clear"})"},
};

// The text of the first content item, and the structured content, of a tools/call answer.
struct tool_answer {
    std::string text, structured;
    bool error = true;
};
tool_answer read_tool_answer(const std::string &body) {
    tool_answer a;
    mrc_doc_ptr d(yyjson_read(body.data(), body.size(), 0));
    yyjson_val *res = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), "result") : nullptr;
    yyjson_val *text = yyjson_ptr_get(res, "/content/0/text");
    if (yyjson_is_str(text)) a.text = yyjson_get_str(text);
    if (yyjson_val *sc = yyjson_obj_get(res, "structuredContent")) {
        mrc_text_ptr t(yyjson_val_write(sc, 0, nullptr));
        a.structured = t ? t.get() : "";
    }
    a.error = yyjson_get_bool(yyjson_obj_get(res, "isError"));
    return a;
}

TEST(AsyncHost, EveryChangeMayBeAnsweredWithAPlainAcknowledgement) {
    server_ptr s(mrc_create());
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"enable_mcp\":true}"), 0);
    mrc_backend b = async_table();
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    for (const change &c : k_changes) {
        SCOPED_TRACE(c.path);
        int before = g_calls;
        std::string extra = *c.body ? "Content-Type: application/json\r\n" : "";
        std::string rest = dispatch(s.get(), request("POST", c.path, c.body, extra));
        EXPECT_EQ(status_of(rest), 200);
        EXPECT_EQ(body_of(rest), "{\"ok\":true}");
        // Both revisions: the original text result, and structured content where it exists.
        for (const char *version : {"2024-11-05", "2025-06-18"}) {
            SCOPED_TRACE(version);
            std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                               std::string(c.tool) + R"(","arguments":)" + c.args + "}}";
            std::string mcp = body_of(dispatch(s.get(), request("POST", "/mcp", call,
                                                                std::string("Content-Type: application/json\r\n"
                                                                            "MCP-Protocol-Version: ") + version + "\r\n")));
            tool_answer a = read_tool_answer(mcp);
            EXPECT_FALSE(a.error) << mcp;
            EXPECT_EQ(a.text, "{\"ok\":true}") << mcp;
            EXPECT_EQ(a.structured, std::string(version) == "2024-11-05" ? "" : "{\"ok\":true}") << mcp;
        }
        EXPECT_EQ(g_calls - before, 3) << "each answer reached the player once";
    }
}

} // namespace
