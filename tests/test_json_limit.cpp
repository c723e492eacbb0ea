// Bounded parsing of request bodies: the memory bound of one parse, the outcomes of the bounded
// reader for bodies of several shapes, and the answers of the routes that parse bodies: 413 for a
// body whose tree would pass the bound, and for a pairing body over 4 KiB before it is parsed.
#include "mrc_json_limit.h"
#include "support.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

namespace {

using mrct::json_member;
using mrct::server_ptr;

// "[0,0,...,0]" of exactly n bytes (n odd, at least 3): one value per two bytes, the densest tree.
std::string zeros(size_t n) {
    std::string s = "[0";
    while (s.size() + 3 <= n) s += ",0";
    return s + "]";
}

// A JSON string of exactly n bytes, quotes included.
std::string text_of(size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// `open` in front: an object of exactly n bytes whose last member carries `value` padded with a
// string so that the total is n.
std::string object_of(const char *first, size_t n) {
    std::string head = std::string("{") + first + ",\"pad\":";
    return head + text_of(n - head.size() - 1) + "}";
}

TEST(JsonLimit, BoundIsAQuarterMiBPlusFourPerByte) {
    EXPECT_EQ(mrc_json_memory_limit(0), 262144u);
    EXPECT_EQ(mrc_json_memory_limit(1), 262148u);
    EXPECT_EQ(mrc_json_memory_limit(1048576), 262144u + 4194304u);
    EXPECT_EQ(mrc_json_memory_limit(SIZE_MAX / 4), SIZE_MAX);
    EXPECT_EQ(mrc_json_memory_limit(SIZE_MAX), SIZE_MAX);
}

struct read_case {
    const char *name;
    std::string text;
    mrc_json_read want;
};

TEST(JsonLimit, OutcomesByShape) {
    const read_case cases[] = {
        {"small_dense_array", zeros(2049), mrc_json_read::ok},
        {"dense_array_256k", zeros(262145), mrc_json_read::too_big},
        {"dense_array_1m", zeros(1048577), mrc_json_read::too_big},
        {"long_string_1m", text_of(1048576), mrc_json_read::ok},
        {"object_with_long_string_512k", object_of("\"url\":\"file:///a.mkv\"", 524288), mrc_json_read::ok},
        {"unclosed_brackets_512k", std::string(524288, '['), mrc_json_read::too_big},
        {"unclosed_brackets_small", std::string(100, '['), mrc_json_read::invalid},
        {"not_json", "{code:1}", mrc_json_read::invalid},
        {"trailing_content", "{} x", mrc_json_read::invalid},
        {"empty", "", mrc_json_read::invalid},
    };
    for (const read_case &c : cases) {
        mrc_doc_ptr doc;
        mrc_json_read got = mrc_json_read_limited(c.text.data(), c.text.size(), mrc_json_memory_limit(c.text.size()), &doc);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
        EXPECT_EQ(doc != nullptr, c.want == mrc_json_read::ok) << c.name;
    }
}

// The limit is what decides: the densest megabyte parses with room for its tree (about ten times
// its text, growth included) and not with less.
TEST(JsonLimit, LimitDecidesTheDenseMegabyte) {
    const std::string t = zeros(1048577);
    mrc_doc_ptr doc;
    ASSERT_EQ(static_cast<int>(mrc_json_read_limited(t.data(), t.size(), 24u << 20, &doc)), static_cast<int>(mrc_json_read::ok));
    EXPECT_EQ(yyjson_arr_size(yyjson_doc_get_root(doc.get())), 524288u);
    EXPECT_EQ(static_cast<int>(mrc_json_read_limited(t.data(), t.size(), 8u << 20, &doc)), static_cast<int>(mrc_json_read::too_big));
    EXPECT_EQ(doc, nullptr);
}

// ---- routes ----

struct route_case {
    const char *name;
    const char *target;
    std::string body;
    int status;
    const char *code;
    const char *message; // null: not checked
};

constexpr const char k_too_big[] = "JSON body needs more memory to parse than allowed";
constexpr const char k_pair_too_big[] = "Request body too large for this endpoint";

TEST(JsonLimit, RoutesAnswer413) {
    const std::string dense = zeros(262145);
    const route_case cases[] = {
        {"open_dense_options", "/api/v1/open", "{\"url\":\"a.mkv\",\"options\":" + dense + "}", 413, "http_error", k_too_big},
        {"open_long_url", "/api/v1/open", object_of("\"url\":\"file:///a.mkv\"", 524288), 200, "", nullptr},
        {"seek_dense", "/api/v1/seek", "{\"seconds\":1,\"x\":" + dense + "}", 413, "http_error", k_too_big},
        {"search_dense", "/api/v1/subtitles/search", dense, 413, "http_error", k_too_big},
        {"mcp_dense", "/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":" + dense + "}", 413, "http_error", k_too_big},
        {"mcp_small_dense_served", "/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"a\":" + zeros(1025) + "}}", 200, "", nullptr},
        {"pair_verify_4097", "/api/v1/pair/verify", object_of("\"code\":\"123456\"", 4097), 413, "http_error", k_pair_too_big},
        {"pair_verify_4096", "/api/v1/pair/verify", object_of("\"code\":\"123456\"", 4096), 401, "invalid_pairing_code", nullptr},
        {"pair_verify_dense_1m", "/api/v1/pair/verify", zeros(1048575), 413, "http_error", k_pair_too_big},
        {"pair_start_4097", "/api/v1/pair/start", object_of("\"ttl_seconds\":60", 4097), 413, "http_error", k_pair_too_big},
        {"pair_start_4096", "/api/v1/pair/start", object_of("\"ttl_seconds\":60", 4096), 200, "", nullptr},
    };
    server_ptr s(mrc_create());
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.enable_mcp = 1;
    ASSERT_EQ(mrc_set_config(s.get(), &cfg), 0);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    for (const route_case &c : cases) {
        std::string resp = mrct::dispatch(s.get(), mrct::request("POST", c.target, c.body));
        ASSERT_EQ(mrct::status_of(resp), c.status) << c.name << ": " << resp.substr(0, 300);
        std::string body = mrct::body_of(resp);
        if (c.status >= 400) {
            EXPECT_EQ(json_member(body, "code"), c.code) << c.name;
        }
        if (c.message) {
            EXPECT_EQ(json_member(body, "error"), c.message) << c.name;
        }
    }
}

} // namespace
