// Stop, next, previous and the play queue: each new operation over REST and MCP with the
// simulated player, the library's check of queue edits (a table), read-only refusals, and a host
// table of the first layout (the new slots NULL) that answers 501 and lists no new tool.
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends a request in process and returns the whole response, status line and headers included. The
// content type is added only when there is a body.
std::string rest(mrc_server *s, const char *method, const char *path, const std::string &body = "") {
    return mrct::dispatch(s, mrct::request(method, path, body, body.empty() ? "" : "Content-Type: application/json\r\n"));
}

// args is the JSON text of the tool's arguments.
std::string tool(mrc_server *s, const char *name, const std::string &args) { return mrct::tool_call(s, name, args); }

// The simulated player's starting queue: three items, the first of them current. It is compared as
// a whole body, so member order and spacing count too.
constexpr char k_queue0[] =
    R"({"ok":true,"current":0,"items":[{"url":"file:///media/demo/sample_4k.mkv","title":"sample_4k.mkv"},)"
    R"({"url":"file:///media/demo/episode_02.mkv","title":"episode_02.mkv"},)"
    R"({"url":"file:///media/demo/episode_03.mkv","title":"episode_03.mkv"}]})";

// The steps build on each other on one server. The current index goes from 0 to 1 and 2 by next,
// stays at 2 through the refused next and the stop, and ends at 1 after previous.
TEST(Queue, SimulatedPlayerStepsStopsAndLists) {
    mrct::server_ptr s = mrct::fake_server(false);
    ASSERT_TRUE(s);
    EXPECT_EQ(mrct::body_of(rest(s.get(), "GET", "/api/v1/queue")), k_queue0);
    std::string r = rest(s.get(), "POST", "/api/v1/previous");
    EXPECT_EQ(mrct::status_of(r), 400);
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "error"), "No previous item");
    r = rest(s.get(), "POST", "/api/v1/next");
    EXPECT_EQ(mrct::status_of(r), 200);
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "title"), "episode_02.mkv");
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "playing"), "true");
    EXPECT_NE(tool(s.get(), "player_next", "{}").find("episode_03.mkv"), std::string::npos);
    // Over MCP the player's refusal is a tool result marked isError, not a protocol error.
    EXPECT_NE(tool(s.get(), "player_next", "{}").find(R"("text":"No next item"}],"isError":true)"), std::string::npos);
    r = rest(s.get(), "POST", "/api/v1/stop");
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "playing"), "false");
    // Stopping rewinds to 0.0 but keeps the current item, as the title below shows.
    EXPECT_NE(mrct::body_of(r).find("\"position_sec\":0.0"), std::string::npos);
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "title"), "episode_03.mkv");
    EXPECT_NE(tool(s.get(), "player_previous", "{}").find("episode_02.mkv"), std::string::npos);
    // The queue document travels as a string inside the tool result, so its quotes arrive escaped.
    EXPECT_NE(tool(s.get(), "player_get_queue", "{}").find(R"(\"current\":1)"), std::string::npos);
}

// One edit and its expected outcome, starting from the three items of k_queue0. answer is searched
// for as a substring, so a case names only the part that matters.
struct edit_case {
    const char *edit;
    int status;          // REST status
    const char *answer;  // in the REST body (the queue document or the refusal)
};

// Only the start of the message, shared by the malformed edits. It also tells the library's
// refusals from the player's in the MCP half of the test.
constexpr char k_refusal[] = "Invalid queue edit: expected";

// The current index follows its item: adding at 0 shifts it from 0 to 1, moving item 0 to 2 takes
// it to 2, and moving item 2 to 0 pushes it to 1. Removing the current item leaves -1. The library
// refuses a wrong shape, such as index -1, 1.5 or 2147483648 (one past the largest 32-bit int),
// while the player refuses a well-formed index its queue does not have, such as 3.
const edit_case k_edits[] = {
    {R"({"op":"clear"})", 200, R"({"ok":true,"current":-1,"items":[]})"},
    {R"({"op":"add","url":"file:///x/new.mkv"})", 200, R"("url":"file:///x/new.mkv","title":"new.mkv"}]})"},
    {R"({"op":"add","url":"u","at":0})", 200, R"("current":1,"items":[{"url":"u","title":"u"})"},
    {R"({"op":"add","url":"u","at":4})", 400, "Index out of range"},
    {R"({"op":"remove","index":0})", 200, R"("current":-1,"items":[{"url":"file:///media/demo/episode_02.mkv")"},
    {R"({"op":"remove","index":2})", 200, R"("current":0,)"},
    {R"({"op":"remove","index":3})", 400, "Index out of range"},
    {R"({"op":"move","from":0,"to":2})", 200, R"("current":2,"items":[{"url":"file:///media/demo/episode_02.mkv")"},
    {R"({"op":"move","from":2,"to":0})", 200, R"("current":1,"items":[{"url":"file:///media/demo/episode_03.mkv")"},
    {R"({"op":"move","from":0,"to":3})", 400, "Index out of range"},
    {R"({"op":"play","index":2})", 200, R"("current":2,)"},
    {R"({"op":"play","index":9})", 400, "Index out of range"},
    // Refused by the library before the call.
    {R"({"op":"shuffle"})", 400, k_refusal},
    {R"({"op":"add"})", 400, k_refusal},
    {R"({"op":"add","url":""})", 400, k_refusal},
    {R"({"op":"add","url":"u","at":-1})", 400, k_refusal},
    {R"({"op":"add","url":"a\u0000b"})", 400, "Argument 'url' must not contain a NUL character"},
    {R"({"op":"remove","index":-1})", 400, k_refusal},
    {R"({"op":"remove","index":1.5})", 400, k_refusal},
    {R"({"op":"remove","index":2147483648})", 400, k_refusal},
    {R"({"op":"remove"})", 400, k_refusal},
    {R"({"op":"move","from":1})", 400, k_refusal},
    {R"({"op":"clear","index":1})", 400, k_refusal},
    {R"({"op":"play","index":0,"index":0})", 400, k_refusal},
    {R"({"index":0})", 400, k_refusal},
    {R"([1])", 400, "Invalid JSON object body"},
};

TEST(Queue, EditsOverRestAndMcp) {
    for (const edit_case &c : k_edits) {
        // A new player for each case, since an edit changes the queue the next case would start
        // from.
        mrct::server_ptr s = mrct::fake_server(false);
        ASSERT_TRUE(s);
        std::string r = rest(s.get(), "POST", "/api/v1/queue", c.edit);
        EXPECT_EQ(mrct::status_of(r), c.status) << c.edit << "\n" << r;
        EXPECT_NE(mrct::body_of(r).find(c.answer), std::string::npos) << c.edit << "\n" << r;
        // The array case is for REST only, because a tool's arguments must be an object.
        if (std::string(c.edit)[0] != '{') continue;
        // MCP: the same edit as the tool's arguments; refusals by the library are -32602, the
        // player's own are error results.
        mrct::server_ptr m = mrct::fake_server(false);
        // A second player receives the edit, so it is not applied twice to one queue: removing
        // index 2 again would be out of range with two items left.
        std::string t = tool(m.get(), "player_edit_queue", c.edit);
        // Two texts mark a refusal by the library: the common one and the one for a NUL character
        // in the url. Any other 400 that gets here comes from the player.
        bool library = strstr(c.answer, k_refusal) || strstr(c.answer, "NUL");
        if (c.status == 200)
            EXPECT_EQ(t.find("isError"), std::string::npos) << c.edit << "\n" << t;
        else if (library)
            EXPECT_NE(t.find("\"code\":-32602"), std::string::npos) << c.edit << "\n" << t;
        else
            EXPECT_NE(t.find("\"isError\":true"), std::string::npos) << c.edit << "\n" << t;
    }
}

// The play queue's contract around playback: opening leaves the items and the current index,
// the edits that do not play leave what plays, and next with no current item opens the first.
TEST(Queue, OpenAndEditsLeavePlaybackAndTheQueueAsTheContractSays) {
    mrct::server_ptr s = mrct::fake_server(false);
    ASSERT_TRUE(s);
    // Moves the current index to 1 first, so that an open which reset it to 0 or -1 would be
    // noticed.
    std::string r = rest(s.get(), "POST", "/api/v1/next");
    ASSERT_EQ(mrct::json_member(mrct::body_of(r), "title"), "episode_02.mkv");
    r = rest(s.get(), "POST", "/api/v1/open", R"({"url":"file:///elsewhere/film.mkv"})");
    ASSERT_EQ(mrct::status_of(r), 200) << r;
    const std::string opened_url = mrct::json_member(mrct::body_of(r), "url");
    ASSERT_EQ(opened_url, "file:///elsewhere/film.mkv");
    EXPECT_NE(mrct::body_of(rest(s.get(), "GET", "/api/v1/queue")).find(R"("current":1,)"), std::string::npos)
        << "opening leaves the current index";
    EXPECT_EQ(mrct::body_of(rest(s.get(), "GET", "/api/v1/queue")).find("elsewhere"), std::string::npos)
        << "opening adds no item";
    // The edits run in turn on the same queue. Clear comes last because it leaves the queue empty
    // with no current item, which the next step needs; before it, every index used still exists.
    for (const char *edit : {R"({"op":"add","url":"u","at":0})", R"({"op":"move","from":0,"to":2})",
                             R"({"op":"remove","index":0})", R"({"op":"clear"})"}) {
        SCOPED_TRACE(edit);
        ASSERT_EQ(mrct::status_of(rest(s.get(), "POST", "/api/v1/queue", edit)), 200);
        // The state is read after each edit, so a failure names the edit that changed what plays.
        EXPECT_EQ(mrct::json_member(mrct::body_of(rest(s.get(), "GET", "/api/v1/state")), "url"), opened_url)
            << "an edit that does not play leaves what plays";
    }
    // Adding to the emptied queue makes no item current, so the next below has to start at the
    // first one.
    ASSERT_EQ(mrct::status_of(rest(s.get(), "POST", "/api/v1/queue", R"({"op":"add","url":"file:///x/a.mkv"})")), 200);
    r = rest(s.get(), "POST", "/api/v1/next");
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "title"), "a.mkv") << "next with no current item opens the first";
}

TEST(Queue, HoldsAtMost256Items) {
    mrct::server_ptr s = mrct::fake_server(false);
    ASSERT_TRUE(s);
    // The queue starts with three items, so counting from 3 adds 253 and fills it to exactly 256.
    // The add after the loop would be the 257th.
    for (int i = 3; i < 256; i++)
        ASSERT_EQ(mrct::status_of(rest(s.get(), "POST", "/api/v1/queue", R"({"op":"add","url":"u"})")), 200) << i;
    std::string r = rest(s.get(), "POST", "/api/v1/queue", R"({"op":"add","url":"u"})");
    EXPECT_EQ(mrct::status_of(r), 400);
    EXPECT_EQ(mrct::json_member(mrct::body_of(r), "error"), "Queue is full (256 items)");
}

// Reading the queue stays allowed while every change is refused, with 403 over REST and error
// -32003 over MCP.
TEST(Queue, ChangesAreRefusedWhileReadOnly) {
    mrct::server_ptr s = mrct::fake_server(true);
    ASSERT_TRUE(s);
    // The body is a valid edit, so the refusal of the queue route cannot come from a malformed
    // request.
    for (const char *path : {"/api/v1/stop", "/api/v1/next", "/api/v1/previous", "/api/v1/queue"})
        EXPECT_EQ(mrct::status_of(rest(s.get(), "POST", path, "{\"op\":\"clear\"}")), 403) << path;
    EXPECT_EQ(mrct::status_of(rest(s.get(), "GET", "/api/v1/queue")), 200);
    for (const char *name : {"player_stop", "player_next", "player_previous", "player_edit_queue"})
        EXPECT_NE(tool(s.get(), name, R"({"op":"clear"})").find("\"code\":-32003"), std::string::npos) << name;
}

TEST(Queue, FirstLayoutHostAnswers501AndListsNoNewTool) {
    mrct::server_ptr s = mrct::fake_server(false);
    ASSERT_TRUE(s);
    // Replaces the simulated player's table with one that has only get_state_json filled in.
    mrc_backend old = mrct::empty_table(); // the four slots sit where the reserved words were: NULL
    // A lambda without captures converts to the plain function pointer the C table needs.
    old.get_state_json = [](void *, char **o, size_t *n) { return mrct::hand_out("{}", o, n); };
    ASSERT_EQ(mrc_set_backend(s.get(), &old), 0);
    struct { const char *method, *path; } routes[] = {
        {"POST", "/api/v1/stop"}, {"POST", "/api/v1/next"}, {"POST", "/api/v1/previous"},
        {"GET", "/api/v1/queue"}, {"POST", "/api/v1/queue"}};
    // The missing slot decides the answer, even for the queue POST, whose body is a valid edit.
    for (auto &r : routes) {
        std::string a = rest(s.get(), r.method, r.path, "{\"op\":\"clear\"}");
        EXPECT_EQ(mrct::status_of(a), 501) << r.path;
        EXPECT_EQ(mrct::json_member(mrct::body_of(a), "code"), "not_implemented") << r.path;
    }
    std::string list = mrct::body_of(mrct::dispatch(
        s.get(), mrct::request("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                               "Content-Type: application/json\r\n")));
    // Finding the one supported tool first proves that the list was really answered; without it
    // the checks for absent names would also pass on an error reply.
    EXPECT_NE(list.find("player_get_state"), std::string::npos);
    for (const char *name : {"player_stop", "player_next", "player_previous", "player_get_queue", "player_edit_queue"})
        EXPECT_EQ(list.find(name), std::string::npos) << name;
}

} // namespace
