// The answers that clients of MCP revision 2024-11-05 (no MCP-Protocol-Version header) receive,
// compared byte for byte, status line and headers included, with the recorded answers under
// tests/golden/mcp-2024-11-05/. Newer revisions are served on the same endpoint; this test keeps
// them from leaking into what the oldest clients see.
//
// After a deliberate change of such an answer, rewrite the recordings with
//   MRC_GOLDEN_UPDATE=1 ./test_mcp_golden
// and review the diff of tests/golden/ before committing it.
#include "support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

// Sends each request of a fixed table to a server made for that row and compares the raw answer
// with a file on disk. A row travels from k_cases through GetParam() to answer(), which builds and
// dispatches the request, while golden_path() ties the same row to its recording. Depending on the
// environment the recording is then rewritten or read back and compared. The `file` string names
// the recording, the generated test and the failure output, so it must be unique within the table.
struct golden_case {
    const char *file;   // recording under tests/golden/mcp-2024-11-05/
    const char *method; // HTTP method
    // An empty body also drops the Content-Type header, see answer().
    const char *body;   // request body ("" for none)
    bool read_only;     // server in read-only mode
};

// Bodies are sent exactly as written, including the truncated JSON of "parse-error" and the string
// id of "ping". A new row fails with "no recording" until an update run has written its file.
constexpr golden_case k_cases[] = {
    {"initialize-empty", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", false},
    {"initialize-no-params", "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", false},
    {"initialize-2024-11-05", "POST",
     R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
     false},
    {"initialized", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
    {"ping", "POST", R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})", false},
    {"tools-list", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", false},
    {"tools-list-read-only", "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", true},
    {"call-get-state", "POST",
     R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"player_get_state","arguments":{}}})", false},
    {"call-seek", "POST",
     R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"player_seek","arguments":{"seconds":120}}})",
     false},
    {"call-seek-refused", "POST",
     R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"player_seek","arguments":{"seconds":"ten"}}})",
     false},
    {"call-play-pause-refused", "POST",
     R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"player_play_pause","arguments":{"action":"PLAY"}}})",
     false},
    {"call-rate-out-of-range", "POST",
     R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"player_set_rate","arguments":{"rate":10}}})",
     false},
    {"call-capture-frame", "POST",
     R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"player_capture_frame","arguments":{}}})",
     false},
    {"call-get-tracks", "POST",
     R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"player_get_tracks"}})", false},
    {"call-unknown-tool", "POST",
     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"player_fly","arguments":{}}})", false},
    {"call-read-only", "POST",
     R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"player_seek","arguments":{"seconds":1}}})",
     true},
    {"call-arguments-null", "POST",
     R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"player_seek","arguments":null}})", false},
    {"unknown-method", "POST", R"({"jsonrpc":"2.0","id":12,"method":"prompts/list"})", false},
    {"parse-error", "POST", R"({"jsonrpc":"2.0",)", false},
    {"batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false},
    {"get", "GET", "", false},
    {"delete", "DELETE", "", false},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// golden_case. Without it a failing parameter is printed as raw bytes, pointers included.
void PrintTo(const golden_case &c, std::ostream *os) { *os << c.file; }

// For "ping" the path ends in /tests/golden/mcp-2024-11-05/ping.http.
std::string golden_path(const char *file) {
    return std::string(MRC_SOURCE_DIR) + "/tests/golden/mcp-2024-11-05/" + file + ".http";
}

// A file that cannot be opened yields "", the same as an empty one; the caller takes both for a
// missing recording.
std::string read_file(const std::string &path) {
    // Binary mode keeps the "\r\n" of the HTTP header lines intact on platforms that translate
    // line ends.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string answer(const golden_case &c) {
    mrct::server_ptr s = mrct::fake_server(c.read_only);
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded here and "" then makes the caller stop.
    EXPECT_TRUE(s);
    if (!s) return "";
    return mrct::dispatch(s.get(), mrct::request(c.method, "/mcp", c.body,
                                                 *c.body ? "Content-Type: application/json\r\n" : ""));
}

class golden : public ::testing::TestWithParam<golden_case> {};

TEST_P(golden, answer_unchanged_byte_for_byte) {
    const golden_case &c = GetParam();
    std::string got = answer(c);
    // This comes before the update branch so that an answer that failed to arrive never overwrites
    // a good recording.
    ASSERT_FALSE(got.empty());
    std::string path = golden_path(c.file);
    // Only the presence of the variable counts: setting it to "0" also rewrites the files. An
    // update run compares nothing.
    if (getenv("MRC_GOLDEN_UPDATE")) {
        // The temporary stream truncates the old file and is closed at the end of this statement.
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    std::string want = read_file(path);
    ASSERT_FALSE(want.empty()) << "no recording at " << path;
    EXPECT_EQ(got, want) << c.file;
}

INSTANTIATE_TEST_SUITE_P(mcp_2024_11_05, golden, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<golden_case> &i) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "call-seek" becomes "call_seek". Two files that differ
                             // only in '-' and '_' would collide.
                             std::string n = i.param.file;
                             for (char &ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

} // namespace
