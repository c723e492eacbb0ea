// The operation registry: the wrapper in mrc.hpp covers every operation slot, every operation
// has its routes and its tool, and the NUL rule holds on both front ends: a text argument holding
// an escaped NUL is refused over REST (body or query) and over MCP, for every text argument of
// every operation, under its own name and under its alternative.
#include "support.h"

#include "mrc.hpp"
#include "mrc_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A host player that overrides every operation the wrapper offers.
struct every_op : mrc::backend {
    json get_state() override { return std::string("{}"); }
    json open_media(std::string_view, std::string_view) override { return std::string("{}"); }
    json set_playing(mrc_play_mode) override { return std::string("{}"); }
    json seek(double, bool) override { return std::string("{}"); }
    json set_rate(double) override { return std::string("{}"); }
    json set_volume(int, int) override { return std::string("{}"); }
    json get_tracks() override { return std::string("{}"); }
    json select_track(std::string_view, int) override { return std::string("{}"); }
    json get_chapters() override { return std::string("{}"); }
    json jump_chapter(int) override { return std::string("{}"); }
    json sub_search(std::string_view) override { return std::string("{}"); }
    json sub_load(std::string_view) override { return std::string("{}"); }
    json sub_set_delay(int) override { return std::string("{}"); }
    json get_home() override { return std::string("{}"); }
    json get_sources() override { return std::string("{}"); }
    json browse(std::string_view, std::string_view) override { return std::string("{}"); }
    json tpl_render(std::string_view, int) override { return std::string("{}"); }
    json tpl_click(std::string_view, std::string_view) override { return std::string("{}"); }
    json menu_invoke(std::string_view, std::string_view) override { return std::string("{}"); }
    // An overridden method counts as present whatever it returns, so the capture slots must be
    // filled even though these two report an error.
    png capture_frame() override { return mrc::error{MRC_ERR_NOT_IMPL, {}}; }
    png capture_ui() override { return mrc::error{MRC_ERR_NOT_IMPL, {}}; }
    json get_logs(int) override { return std::string("{}"); }
    json custom_action(std::string_view, std::string_view) override { return std::string("{}"); }
    json stop() override { return std::string("{}"); }
    json step(int) override { return std::string("{}"); }
    json get_queue() override { return std::string("{}"); }
    json edit_queue(std::string_view) override { return std::string("{}"); }
};

TEST(Registry, WrapperFillsEveryOperationSlot) {
    every_op p;
    mrc_backend t = mrc::backend::table_for(p);
    // Collects the names of all empty slots before judging. The message below reads front() only
    // when the check has failed, and then the list has at least one entry.
    std::vector<std::string> missing;
// MRC_OPERATIONS expands this once for each operation, so an operation added to that list is
// checked here without any change to the test. #slot turns the member name into the text to
// report.
#define MRC_CHECK_SLOT(id, slot) \
    if (!t.slot) missing.push_back(#slot);
    MRC_OPERATIONS(MRC_CHECK_SLOT)
#undef MRC_CHECK_SLOT
    EXPECT_TRUE(missing.empty()) << missing.front();
}

// A capture that fails with a text (or throws) has that text as the answer's message.
struct failing_capture : mrc::backend {
    png capture_frame() override { return mrc::error{MRC_ERR_STATE, "No video output to capture"}; }
    png capture_ui() override { throw std::runtime_error("Window is gone"); }
};

TEST(Registry, WrapperCaptureFailuresCarryTheirMessage) {
    failing_capture p;
    mrc_backend t = mrc::backend::table_for(p);
    mrct::server_ptr s(mrc_create());
    ASSERT_EQ(mrc_set_backend(s.get(), &t), 0);
    std::string r = mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/debug/frame.png"));
    EXPECT_EQ(mrct::status_of(r), 500);
    EXPECT_EQ(mrct::body_of(r), "{\"ok\":false,\"code\":\"capture_failed\",\"error\":\"No video output to capture\"}");
    r = mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/debug/ui.png"));
    EXPECT_EQ(mrct::body_of(r), "{\"ok\":false,\"code\":\"capture_failed\",\"error\":\"Window is gone\"}");
}

TEST(Registry, EveryOperationHasDistinctRoutesAndTool) {
    // insert returns false in its second value for a duplicate, which is how a repeated name is
    // found. Routes are keyed by method and path together, because one path may serve two
    // operations, as GET and POST do on /api/v1/queue.
    std::set<std::string> routes, tools;
    ASSERT_EQ(k_op_count, size_t(MRC_OP_COUNT));
    for (size_t i = 0; i < k_op_count; i++) {
        // Has to be a reference: the lookups below must return the address of this very table
        // entry, and a copy would never compare equal.
        const mrc_op &op = k_ops[i];
        EXPECT_TRUE(tools.insert(op.tool).second) << op.tool;
        EXPECT_GE(op.rest_count, 1) << op.tool;
        for (uint8_t r = 0; r < op.rest_count; r++)
            EXPECT_TRUE(routes.insert(std::string(op.rest[r].method) + " " + op.rest[r].path).second) << op.tool;
        EXPECT_TRUE(op.title && *op.title) << op.tool;
        const mrc_rest_route *found = nullptr;
        EXPECT_EQ(mrc_op_by_route(op.rest[0].method, op.rest[0].path, &found), &op);
        EXPECT_EQ(mrc_op_by_tool(op.tool, strlen(op.tool)), &op);
    }
}

// A value of the argument's kind that the reader accepts.
std::string sample(const mrc_arg &a, bool query) {
    switch (a.kind) {
    case mrc_arg_kind::text: return query ? "x" : "\"x\"";
    case mrc_arg_kind::choice: return query ? a.choices[0].name : std::string("\"") + a.choices[0].name + "\"";
    case mrc_arg_kind::flag: return "true";
    case mrc_arg_kind::json: return "{}";
    default: return "1";
    }
}

struct nul_case {
    const mrc_op *op;
    std::string name; // the member or parameter carrying the NUL
    // Differs from name when the alternative name carries the NUL. The refusal is expected to use
    // this one in either case.
    std::string arg;  // the argument it stands for
};

std::vector<nul_case> nul_cases(mrc_front front) {
    std::vector<nul_case> out;
    for (size_t i = 0; i < k_op_count; i++)
        for (uint8_t k = 0; k < k_ops[i].arg_count; k++) {
            const mrc_arg &a = k_ops[i].args[k];
            // fronts is a bit mask, so an argument offered on one front end only gives no case for
            // the other. The alternative name has a mask of its own and is tested separately
            // below.
            if (a.kind != mrc_arg_kind::text || !(a.fronts & front)) continue;
            out.push_back({&k_ops[i], a.name, a.name});
            if (a.alt && (a.alt_fronts & front)) out.push_back({&k_ops[i], a.alt, a.name});
        }
    return out;
}

// The arguments of the operation with every other argument valid and `c.name` holding a NUL.
std::string arguments(const nul_case &c, mrc_front front, bool query) {
    std::string s;
    for (uint8_t k = 0; k < c.op->arg_count; k++) {
        const mrc_arg &a = c.op->args[k];
        // A whole argument is left out because it has no member of its own to write.
        if (!(a.fronts & front) || a.kind == mrc_arg_kind::whole) continue;
        if (a.name == c.arg) {
            // Both forms are escapes made of printable characters, so no real NUL byte is in the
            // request. It appears only once the server decodes the value.
            std::string v = query ? "a%00b" : "\"a\\u0000b\"";
            // Writes c.name, not a.name, so an alternative replaces the main name and the argument
            // is still given just once.
            s += (s.empty() ? "" : query ? "&" : ",") + (query ? c.name + "=" + v : "\"" + c.name + "\":" + v);
        } else {
            std::string v = sample(a, query);
            s += (s.empty() ? "" : query ? "&" : ",") + (query ? std::string(a.name) + "=" + v
                                                               : "\"" + std::string(a.name) + "\":" + v);
        }
    }
    return query ? s : "{" + s + "}";
}

std::string refusal(const nul_case &c) { return "Argument '" + c.arg + "' must not contain a NUL character"; }

TEST(Registry, NulInAnyTextArgumentIsRefusedOverRest) {
    std::vector<nul_case> cases = nul_cases(MRC_FRONT_REST);
    // Guards against passing without testing anything: if the filter in nul_cases matched nothing,
    // the loop would be empty and the test would succeed.
    ASSERT_GE(cases.size(), 10u);
    for (const nul_case &c : cases) {
        // Not read-only, so operations that change something reach the argument check and are not
        // turned away with 403 first.
        mrct::server_ptr s = mrct::fake_server(false);
        ASSERT_TRUE(s);
        const mrc_rest_route &r = c.op->rest[0];
        // The method of the first route decides the form: GET carries the arguments in the URL,
        // other routes in a JSON body.
        bool query = std::string(r.method) == "GET";
        std::string args = arguments(c, MRC_FRONT_REST, query);
        std::string resp = query ? mrct::dispatch(s.get(), mrct::request("GET", std::string(r.path) + "?" + args))
                                 : mrct::dispatch(s.get(), mrct::request("POST", r.path, args,
                                                                         "Content-Type: application/json\r\n"));
        EXPECT_EQ(mrct::status_of(resp), 400) << r.path << " " << args << "\n" << resp;
        EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "error"), refusal(c)) << r.path << " " << args;
    }
}

TEST(Registry, NulInAnyTextArgumentIsRefusedOverMcp) {
    std::vector<nul_case> cases = nul_cases(MRC_FRONT_MCP);
    ASSERT_GE(cases.size(), 10u);
    for (const nul_case &c : cases) {
        mrct::server_ptr s = mrct::fake_server(false);
        ASSERT_TRUE(s);
        // Always the JSON form, because tool arguments are an object whatever method the REST
        // route has.
        std::string body = mrct::tool_call_body(c.op->tool, arguments(c, MRC_FRONT_MCP, false));
        std::string resp = mrct::dispatch(s.get(), mrct::request("POST", "/mcp", body, "Content-Type: application/json\r\n"));
        // Code and message are matched as one piece, so the right code with another argument's
        // name would still fail.
        std::string want = R"({"code":-32602,"message":")" + refusal(c) + "\"}";
        EXPECT_NE(mrct::body_of(resp).find(want), std::string::npos) << body << "\n" << resp;
    }
}

} // namespace

namespace {

// The wrapper announces which documents changed as the C interface does.
static_assert(std::is_same_v<decltype(&mrc::server::notify), void (mrc::server::*)(unsigned) noexcept>,
              "mrc::server::notify(unsigned)");

// An operation that changes the player reports the documents it changes: always the state (its
// answer is the state, or an acknowledgement of it), and nothing beyond the four documents; an
// operation that only reads reports nothing.
TEST(Registry, ChangingOperationsReportTheirDocuments) {
    constexpr unsigned all = MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE;
    for (size_t i = 0; i < mrc::internal::k_op_count; i++) {
        const mrc::internal::mrc_op &op = mrc::internal::k_ops[i];
        SCOPED_TRACE(op.tool);
        EXPECT_EQ(op.changes & ~all, 0u);
        if (op.changes) {
            EXPECT_TRUE(op.changes & MRC_CHANGED_STATE);
        }
    }
}

} // namespace
