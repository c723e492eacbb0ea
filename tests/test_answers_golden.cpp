// Every REST operation and every MCP tool, with good, missing and wrong arguments, against the
// simulated player, no backend and a host table with most slots empty: the answers are compared
// byte for byte (status line, headers, body) with tests/golden/answers.txt, one section per
// case. The router, the tool catalogue and their argument readers are data-driven; this keeps
// every answer exactly as clients know it while that data is reorganised.
//
// After a deliberate change of an answer, rewrite the recording with
//   MRC_GOLDEN_UPDATE=1 ./test_answers_golden
// and review the diff of tests/golden/answers.txt before committing it.
#include "support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Chooses what answer() leaves installed on the server: `fake` keeps the simulated player that
// fake_server put there, `none` replaces it with a null backend, and `partial` replaces it with
// the table from partial_table().
enum class player { fake, none, partial };

// One request and the server it is sent to. The fields are pointers to string literals, so the
// whole table can be constexpr.
struct answer_case {
    // Key of the section in the recording. It has to be unique and free of line breaks: the reader
    // ends a name at the first newline, and two sections with one name collapse into a single map
    // entry, which makes the count check in the test fail.
    const char *name;
    const char *method;
    const char *target;
    const char *body; // "" for none
    player backend;
    // Goes into the configuration before any backend is swapped, so it applies with each of the
    // three players.
    bool read_only;
};

// Ignores its context and gives a fixed text, so a recorded answer that carries it shows that the
// host's own operation ran. The text is a fresh heap copy for each call, because hand_out
// allocates it.
int partial_state(void *, char **out_json, size_t *out_len) {
    return mrct::hand_out("{\"partial\":true}", out_json, out_len);
}

// A host that implements only two operations.
mrc_backend partial_table() {
    // Starting from the empty table sets the size and ABI version and leaves the remaining slots
    // zero. Rows such as partial-seek ask for an operation outside the two filled in here.
    mrc_backend b = mrct::empty_table();
    b.get_state_json = partial_state;
    // A lambda without captures converts to the plain function pointer the slot needs. The
    // requested play state is dropped and the same fixed state is handed out.
    b.set_playing = [](void *ctx, int, char **o, size_t *l) { return partial_state(ctx, o, l); };
    return b;
}

// Joins adjacent string literals at compile time, so both arguments must be literals.
// MCP_CALL("player_seek", R"({"seconds":1})") ends in
// "params":{"name":"player_seek","arguments":{"seconds":1}}}. Commas inside a raw literal do not
// split the macro's arguments. The JSON is pasted in unchecked, which lets mcp-args-array pass a
// list where an object is usual. An "arguments" member is always present, so mcp-sub-search-none,
// which needs a call without one, spells out its body.
#define MCP_CALL(tool, args) R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" tool R"(","arguments":)" args "}}"

// Each row runs on a server of its own, so a seek or volume change in one cannot alter the answer
// of another. Row order decides the order of sections when recording, but comparison goes by name.
// Adding or removing a row makes the test fail until the recording has the same number of
// sections. Several values sit at the edges of number types: 99999999999 in logs-huge does not fit
// in 32 bits, and 18446744073709551615 in mcp-logs-huge is the largest unsigned 64-bit value.
// Others are a fraction where the row volume uses a whole number (10.7), or negative (-1, -5).
constexpr answer_case k_cases[] = {
    // REST, every route with its arguments right, missing and of the wrong type.
    {"health", "GET", "/api/v1/health", "", player::fake, false},
    {"state", "GET", "/api/v1/state", "", player::fake, false},
    {"tracks", "GET", "/api/v1/tracks", "", player::fake, false},
    {"chapters", "GET", "/api/v1/chapters", "", player::fake, false},
    {"home", "GET", "/api/v1/home", "", player::fake, false},
    {"sources", "GET", "/api/v1/sources", "", player::fake, false},
    {"browse", "GET", "/api/v1/browse?source=local&path=%2Fmovies", "", player::fake, false},
    {"browse-default-path", "GET", "/api/v1/browse?source=local", "", player::fake, false},
    {"browse-missing", "GET", "/api/v1/browse", "", player::fake, false},
    {"templates", "GET", "/api/v1/templates?name=settings&page=1", "", player::fake, false},
    {"templates-bad-page", "GET", "/api/v1/templates?name=settings&page=x", "", player::fake, false},
    {"templates-missing", "GET", "/api/v1/templates", "", player::fake, false},
    {"logs", "GET", "/api/v1/logs?limit=2", "", player::fake, false},
    {"logs-huge", "GET", "/api/v1/logs?limit=99999999999", "", player::fake, false},
    {"logs-zero", "GET", "/api/v1/logs?limit=0", "", player::fake, false},
    {"frame", "GET", "/api/v1/debug/frame.png", "", player::fake, false},
    {"ui", "GET", "/api/v1/debug/ui.png", "", player::fake, false},
    {"sub-search", "POST", "/api/v1/subtitles/search", R"({"query":"x","lang":"en"})", player::fake, false},
    {"sub-search-empty", "POST", "/api/v1/subtitles/search", "", player::fake, false},
    {"sub-search-bad", "POST", "/api/v1/subtitles/search", "{", player::fake, false},
    {"play", "POST", "/api/v1/play", "", player::fake, false},
    {"pause", "POST", "/api/v1/pause", "", player::fake, false},
    {"toggle", "POST", "/api/v1/toggle", "", player::fake, false},
    {"open", "POST", "/api/v1/open", R"({"url":"file:///m.mkv","options":{"start_sec":3}})", player::fake, false},
    {"open-path", "POST", "/api/v1/open", R"({"path":"/m.mkv"})", player::fake, false},
    {"open-missing", "POST", "/api/v1/open", R"({"url":7})", player::fake, false},
    {"open-no-body", "POST", "/api/v1/open", "", player::fake, false},
    {"open-not-object", "POST", "/api/v1/open", "[1]", player::fake, false},
    {"seek", "POST", "/api/v1/seek", R"({"seconds":12.5,"accurate":true})", player::fake, false},
    {"seek-alt", "POST", "/api/v1/seek", R"({"position_sec":12.5})", player::fake, false},
    {"seek-missing", "POST", "/api/v1/seek", R"({"seconds":"1"})", player::fake, false},
    {"rate", "POST", "/api/v1/rate", R"({"rate":1.5})", player::fake, false},
    {"rate-out", "POST", "/api/v1/rate", R"({"rate":9})", player::fake, false},
    {"rate-missing", "POST", "/api/v1/rate", R"({})", player::fake, false},
    {"volume", "POST", "/api/v1/volume", R"({"volume":30,"muted":true})", player::fake, false},
    {"volume-none", "POST", "/api/v1/volume", R"({})", player::fake, false},
    {"volume-out", "POST", "/api/v1/volume", R"({"volume":300})", player::fake, false},
    {"track", "POST", "/api/v1/track", R"({"kind":"audio","index":1})", player::fake, false},
    {"track-missing", "POST", "/api/v1/track", R"({"kind":"audio"})", player::fake, false},
    {"track-bad-kind", "POST", "/api/v1/track", R"({"kind":"smell","index":0})", player::fake, false},
    {"chapter", "POST", "/api/v1/chapter", R"({"index":1})", player::fake, false},
    {"chapter-missing", "POST", "/api/v1/chapter", R"({"index":1.5})", player::fake, false},
    {"sub-load", "POST", "/api/v1/subtitles/load", R"({"path":"/s.srt"})", player::fake, false},
    {"sub-load-url", "POST", "/api/v1/subtitles/load", R"({"url":"http://x/s.srt"})", player::fake, false},
    {"sub-load-missing", "POST", "/api/v1/subtitles/load", R"({})", player::fake, false},
    {"sub-delay", "POST", "/api/v1/subtitles/delay", R"({"delay_ms":-250})", player::fake, false},
    {"sub-delay-ms", "POST", "/api/v1/subtitles/delay", R"({"ms":100})", player::fake, false},
    {"sub-delay-missing", "POST", "/api/v1/subtitles/delay", R"({"delay_ms":"1"})", player::fake, false},
    {"tpl-click", "POST", "/api/v1/templates/click", R"({"path":"a/b","value":{"on":true}})", player::fake, false},
    {"tpl-click-missing", "POST", "/api/v1/templates/click", R"({"value":1})", player::fake, false},
    {"menu", "POST", "/api/v1/menu/invoke", R"({"handler":"h","args":{"x":1}})", player::fake, false},
    {"menu-path", "POST", "/api/v1/menu/invoke", R"({"path":"p"})", player::fake, false},
    {"menu-missing", "POST", "/api/v1/menu/invoke", R"({})", player::fake, false},
    {"action", "POST", "/api/v1/action", R"({"name":"n","args":[1]})", player::fake, false},
    {"action-missing", "POST", "/api/v1/action", R"({"args":{}})", player::fake, false},
    {"unknown", "GET", "/api/v1/nothing", "", player::fake, false},
    {"unknown-post", "POST", "/api/v1/nothing", "{}", player::fake, false},
    {"wrong-method", "PUT", "/api/v1/state", "", player::fake, false},
    {"get-on-post-route", "GET", "/api/v1/seek", "", player::fake, false},
    {"read-only-seek", "POST", "/api/v1/seek", R"({"seconds":1})", player::fake, true},
    {"read-only-state", "GET", "/api/v1/state", "", player::fake, true},
    {"read-only-unknown-post", "POST", "/api/v1/nothing", "{}", player::fake, true},
    {"none-state", "GET", "/api/v1/state", "", player::none, false},
    {"none-frame", "GET", "/api/v1/debug/frame.png", "", player::none, false},
    {"partial-state", "GET", "/api/v1/state", "", player::partial, false},
    {"partial-play", "POST", "/api/v1/play", "", player::partial, false},
    {"partial-seek", "POST", "/api/v1/seek", R"({"seconds":1})", player::partial, false},
    {"partial-seek-bad", "POST", "/api/v1/seek", "{", player::partial, false},
    {"partial-ui", "GET", "/api/v1/debug/ui.png", "", player::partial, false},
    {"options", "OPTIONS", "/api/v1/state", "", player::fake, false},

    // MCP: listings and every tool with its arguments right, missing and of the wrong type.
    {"mcp-list", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", player::fake, false},
    {"mcp-list-ro", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", player::fake, true},
    {"mcp-list-none", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", player::none, false},
    {"mcp-list-partial", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", player::partial, false},
    {"mcp-partial-seek", "POST", "/mcp", MCP_CALL("player_seek", R"({"seconds":1})"), player::partial, false},
    {"mcp-none-state", "POST", "/mcp", MCP_CALL("player_get_state", "{}"), player::none, false},
    {"mcp-state", "POST", "/mcp", MCP_CALL("player_get_state", "{}"), player::fake, false},
    {"mcp-open", "POST", "/mcp", MCP_CALL("player_open", R"({"url":"file:///m.mkv","options":{"a":1}})"), player::fake, false},
    {"mcp-open-path", "POST", "/mcp", MCP_CALL("player_open", R"({"path":"/m.mkv"})"), player::fake, false},
    {"mcp-open-missing", "POST", "/mcp", MCP_CALL("player_open", R"({"url":1})"), player::fake, false},
    {"mcp-play", "POST", "/mcp", MCP_CALL("player_play_pause", R"({"action":"play"})"), player::fake, false},
    {"mcp-toggle", "POST", "/mcp", MCP_CALL("player_play_pause", "{}"), player::fake, false},
    {"mcp-play-number", "POST", "/mcp", MCP_CALL("player_play_pause", R"({"action":3})"), player::fake, false},
    {"mcp-seek", "POST", "/mcp", MCP_CALL("player_seek", R"({"seconds":5,"accurate":true})"), player::fake, false},
    {"mcp-seek-alt", "POST", "/mcp", MCP_CALL("player_seek", R"({"position_sec":5})"), player::fake, false},
    {"mcp-rate", "POST", "/mcp", MCP_CALL("player_set_rate", R"({"rate":2})"), player::fake, false},
    {"mcp-rate-missing", "POST", "/mcp", MCP_CALL("player_set_rate", "{}"), player::fake, false},
    {"mcp-volume", "POST", "/mcp", MCP_CALL("player_set_volume", R"({"volume":10.7,"muted":false})"), player::fake, false},
    {"mcp-volume-none", "POST", "/mcp", MCP_CALL("player_set_volume", "{}"), player::fake, false},
    {"mcp-tracks", "POST", "/mcp", MCP_CALL("player_get_tracks", "{}"), player::fake, false},
    {"mcp-track", "POST", "/mcp", MCP_CALL("player_select_track", R"({"kind":"subtitle","index":-1})"), player::fake, false},
    {"mcp-track-missing", "POST", "/mcp", MCP_CALL("player_select_track", R"({"kind":"audio"})"), player::fake, false},
    {"mcp-chapters", "POST", "/mcp", MCP_CALL("player_get_chapters", "{}"), player::fake, false},
    {"mcp-chapter", "POST", "/mcp", MCP_CALL("player_jump_chapter", R"({"index":2})"), player::fake, false},
    {"mcp-chapter-missing", "POST", "/mcp", MCP_CALL("player_jump_chapter", R"({"index":"2"})"), player::fake, false},
    {"mcp-sub-search", "POST", "/mcp", MCP_CALL("player_search_subtitles", R"({"query":"q"})"), player::fake, false},
    {"mcp-sub-search-none", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"player_search_subtitles"}})", player::fake, false},
    {"mcp-sub-load", "POST", "/mcp", MCP_CALL("player_load_subtitle", R"({"path":"/s.srt"})"), player::fake, false},
    {"mcp-sub-load-url", "POST", "/mcp", MCP_CALL("player_load_subtitle", R"({"url":"http://x/s.srt"})"), player::fake, false},
    {"mcp-sub-load-missing", "POST", "/mcp", MCP_CALL("player_load_subtitle", "{}"), player::fake, false},
    {"mcp-sub-delay", "POST", "/mcp", MCP_CALL("player_set_subtitle_delay", R"({"delay_ms":40})"), player::fake, false},
    {"mcp-sub-delay-ms", "POST", "/mcp", MCP_CALL("player_set_subtitle_delay", R"({"ms":40})"), player::fake, false},
    {"mcp-home", "POST", "/mcp", MCP_CALL("player_get_home", "{}"), player::fake, false},
    {"mcp-sources", "POST", "/mcp", MCP_CALL("player_get_sources", "{}"), player::fake, false},
    {"mcp-browse", "POST", "/mcp", MCP_CALL("player_browse", R"({"source":"local","path":"/tv"})"), player::fake, false},
    {"mcp-browse-default", "POST", "/mcp", MCP_CALL("player_browse", R"({"source":"local"})"), player::fake, false},
    {"mcp-browse-missing", "POST", "/mcp", MCP_CALL("player_browse", "{}"), player::fake, false},
    {"mcp-tpl", "POST", "/mcp", MCP_CALL("player_template_render", R"({"name":"settings","page":1})"), player::fake, false},
    {"mcp-tpl-bad-page", "POST", "/mcp", MCP_CALL("player_template_render", R"({"name":"settings","page":"1"})"), player::fake, false},
    {"mcp-tpl-missing", "POST", "/mcp", MCP_CALL("player_template_render", "{}"), player::fake, false},
    {"mcp-click", "POST", "/mcp", MCP_CALL("player_template_click", R"({"path":"a","value":"v"})"), player::fake, false},
    {"mcp-click-missing", "POST", "/mcp", MCP_CALL("player_template_click", "{}"), player::fake, false},
    {"mcp-menu", "POST", "/mcp", MCP_CALL("player_menu_invoke", R"({"handler":"h","args":{"k":2}})"), player::fake, false},
    {"mcp-menu-path", "POST", "/mcp", MCP_CALL("player_menu_invoke", R"({"path":"p"})"), player::fake, false},
    {"mcp-menu-missing", "POST", "/mcp", MCP_CALL("player_menu_invoke", "{}"), player::fake, false},
    {"mcp-frame", "POST", "/mcp", MCP_CALL("player_capture_frame", "{}"), player::fake, false},
    {"mcp-ui", "POST", "/mcp", MCP_CALL("player_capture_ui", "{}"), player::fake, false},
    {"mcp-logs", "POST", "/mcp", MCP_CALL("player_get_logs", R"({"limit":1})"), player::fake, false},
    {"mcp-logs-huge", "POST", "/mcp", MCP_CALL("player_get_logs", R"({"limit":18446744073709551615})"), player::fake, false},
    {"mcp-logs-negative", "POST", "/mcp", MCP_CALL("player_get_logs", R"({"limit":-5})"), player::fake, false},
    {"mcp-action", "POST", "/mcp", MCP_CALL("player_custom_action", R"({"name":"n","args":{"z":0}})"), player::fake, false},
    {"mcp-action-missing", "POST", "/mcp", MCP_CALL("player_custom_action", "{}"), player::fake, false},
    {"mcp-ro-open", "POST", "/mcp", MCP_CALL("player_open", R"({"url":"u"})"), player::fake, true},
    {"mcp-args-array", "POST", "/mcp", MCP_CALL("player_open", "[1]"), player::fake, false},
};

#undef MCP_CALL

// Produces the complete answer for one row: creates a server with the simulated player, swaps the
// backend if the row asks for it, then dispatches the request in process without a socket. Both
// recording and comparing go through here, so the two modes cannot drift apart in how they send a
// request.
std::string answer(const answer_case &c) {
    mrct::server_ptr s = mrct::fake_server(c.read_only);
    EXPECT_TRUE(s);
    // EXPECT_TRUE records the failure but carries on, so this return is what keeps a null server
    // from being used below.
    if (!s) return "";
    // Declared outside the `if` so that the table still exists while the request is dispatched,
    // even if the server holds on to the pointer.
    mrc_backend partial = partial_table();
    if (c.backend != player::fake) {
        // The null pointer for `none` takes the simulated player away again; fake_server has
        // always installed it by this point.
        EXPECT_EQ(mrc_set_backend(s.get(), c.backend == player::partial ? &partial : nullptr), 0);
    }
    // Only a row with a body gets a Content-Type, just as request() adds Content-Length only then.
    // A POST such as open-no-body therefore carries neither header.
    return mrct::dispatch(s.get(), mrct::request(c.method, c.target, c.body,
                                                 *c.body ? "Content-Type: application/json\r\n" : ""));
}

// Lies under the directory that MRC_SOURCE_DIR names, so an updating run writes to that tree and
// not to the working directory.
const std::string k_path = std::string(MRC_SOURCE_DIR) + "/tests/golden/answers.txt";
// The newline is part of the mark, so "=== " counts only at the start of a line. No recorded
// answer may contain this sequence, or the reader would split it into two sections. The array's
// size includes the terminating NUL, hence the `sizeof k_mark - 1` below, which is 5.
constexpr const char k_mark[] = "\n=== ";

// The recording: case name -> answer bytes.
std::map<std::string, std::string> read_recording() {
    // Binary mode keeps the CRLF line ends and image bytes as they were written. A file that
    // cannot be opened yields no text and so an empty map, which the test reports through its
    // count check.
    std::ifstream in(k_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The first section begins at the very start of the file, with no newline before it; adding
    // one here lets the same mark find it.
    std::string all = "\n" + ss.str();
    std::map<std::string, std::string> out;
    size_t at = all.find(k_mark);
    while (at != std::string::npos) {
        size_t name_end = all.find('\n', at + sizeof k_mark - 1);
        // A heading without a line end has no answer after it, so reading stops and the section is
        // left out.
        if (name_end == std::string::npos) break;
        // For a text beginning "\n=== health\n", `at` is 0 and name_end is 11, so this takes 11 -
        // 0 - 5 = 6 characters from position 5: "health".
        std::string name = all.substr(at + sizeof k_mark - 1, name_end - at - (sizeof k_mark - 1));
        size_t next = all.find(k_mark, name_end);
        // The answer runs from after the heading's newline up to the next mark. The newline that
        // opens that mark is the separator added while recording and is not part of the answer.
        // The last answer runs to the end of the file, so a newline added there by an editor would
        // become part of it and cause a mismatch.
        out[name] = all.substr(name_end + 1, (next == std::string::npos ? all.size() : next) - name_end - 1);
        at = next;
    }
    return out;
}

// Has two modes: with the variable set it rewrites the recording and compares nothing, so a pass
// then says nothing about the answers; otherwise it checks each row against its section.
TEST(AnswersGolden, EveryOperationAnswersAsRecorded) {
    // Only the presence of the variable counts: an empty value or "0" starts a rewrite too.
    if (getenv("MRC_GOLDEN_UPDATE")) {
        std::ofstream out(k_path, std::ios::binary);
        // Comparing the address with the start of the array singles out the first row, which gets
        // no separator. The answer is streamed as a std::string, so NUL bytes inside it are
        // written as well.
        for (const answer_case &c : k_cases) out << (&c == k_cases ? "" : "\n") << "=== " << c.name << "\n" << answer(c);
        return;
    }
    std::map<std::string, std::string> want = read_recording();
    // Stops before any comparison when the recording is missing, has sections too few or too many,
    // or repeats a name.
    ASSERT_EQ(want.size(), sizeof k_cases / sizeof k_cases[0]) << "recording at " << k_path;
    // A renamed row passes the count check, but the lookup then inserts an empty string for the
    // unknown name and the row fails here. EXPECT_EQ does not stop the loop, so one run reports
    // each row that differs, by name.
    for (const answer_case &c : k_cases) EXPECT_EQ(answer(c), want[c.name]) << c.name;
}

} // namespace
