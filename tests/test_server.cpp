// The server object: defaults, configuration from the record and from JSON with every check,
// backend installation, null arguments, and the status report.
#include "support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

namespace {

using mrct::server_ptr;

// Hands out a new server at its defaults, so a test row that changes settings can't affect the
// next one. The caller keeps the returned pointer for as long as it uses the raw one from get().
server_ptr make() { return server_ptr(mrc_create()); }

// The settings that configuration can change, as one comparable text.
std::string settings(const mrc_server *s) {
    // The field order here is the contract for k_defaults and for the expected texts in the tables
    // below: a field added or moved here must be added or moved there too. The bearer token is
    // read from s->auth, since it is kept apart from the other settings.
    const mrc_settings *c = mrct::settings_of(s);
    char b[1024];
    snprintf(b, sizeof b, "%s|%d|%d|%d|%d|%d|%s|%s|%s|%u|%u", c->bind_host, c->port, c->enable_mcp, c->read_only,
             c->require_auth, c->allow_unauth_lan, c->server_name, c->product_version, s->auth.static_bearer_token,
             c->max_body_bytes, c->io_timeout_ms);
    return b;
}

// The fifth field, -1, is require_auth left to be decided from the bind address. The two bars with
// nothing between them are an empty bearer token. The last two are the body limit of 1048576 bytes
// (1 MiB) and the timeout of 10000 ms.
const char *k_defaults = "127.0.0.1|0|0|0|-1|0|halden-player-2027|1.0.0||1048576|10000";

} // namespace

TEST(Server, DefaultsOfObjectAndRecordAgree) {
    auto s = make();
    ASSERT_TRUE(s);
    EXPECT_EQ(settings(s.get()), k_defaults);
    // Unopened descriptors must be -1, because 0 is a valid descriptor number.
    EXPECT_EQ(s->net.listen_fd, -1);
    EXPECT_EQ(s->net.wake_pipe[0], -1);
    EXPECT_EQ(s->net.wake_pipe[1], -1);
    EXPECT_EQ(s->backend_cur, nullptr);

    mrc_config c;
    // Filling the record with a non-zero pattern first makes a field that mrc_config_init leaves
    // unset show up, where zeroed memory could pass for a default.
    memset(&c, 0x5a, sizeof c);
    mrc_config_init(&c);
    EXPECT_EQ(c.struct_size, sizeof(mrc_config));
    EXPECT_EQ(c.reserved[7], 0u);
    // Applying an untouched record to a new server must change nothing, which ties the defaults of
    // the record to those of the object.
    ASSERT_EQ(mrc_set_config(s.get(), &c), 0);
    EXPECT_EQ(settings(s.get()), k_defaults);
    mrc_config_init(nullptr);
    EXPECT_STREQ(mrc_version(), "1.0.0");
    EXPECT_EQ(mrc_abi_version(), 1);
}

// A null msg skips the text check in the loop: the size message contains sizeof(mrc_config), so it
// is built and compared after the loop. The row with both a bad port and a bad require_auth
// expects the port message, which fixes the order of those two checks.
TEST(Server, SetConfigChecksInOrderAndChangesNothingWhenRefused) {
    struct {
        const char *name;
        void (*edit)(mrc_config &);
        int rc;
        const char *msg;
    } cases[] = {
        {"size one less", [](mrc_config &c) { c.struct_size -= 1; }, MRC_ERR_INVALID, nullptr},
        {"port 65536", [](mrc_config &c) { c.port = 65536; }, MRC_ERR_INVALID, "mrc_set_config: invalid port 65536"},
        {"port -1", [](mrc_config &c) { c.port = -1; }, MRC_ERR_INVALID, "mrc_set_config: invalid port -1"},
        {"port before auth", [](mrc_config &c) { c.port = -1; c.require_auth = 2; }, MRC_ERR_INVALID,
         "mrc_set_config: invalid port -1"},
        {"require_auth 2", [](mrc_config &c) { c.require_auth = 2; }, MRC_ERR_INVALID,
         "mrc_set_config: require_auth must be -1, 0, or 1"},
    };
    for (auto &k : cases) {
        auto s = make();
        mrc_config c;
        mrc_config_init(&c);
        c.bind_host = "10.0.0.1";
        k.edit(c);
        EXPECT_EQ(mrc_set_config(s.get(), &c), k.rc) << k.name;
        if (k.msg) {
            EXPECT_STREQ(mrc_last_error(s.get()), k.msg) << k.name;
        }
        EXPECT_EQ(mrc_last_error_code(s.get()), k.rc);
        EXPECT_EQ(settings(s.get()), k_defaults) << k.name;
    }
    auto s = make();
    mrc_config c;
    mrc_config_init(&c);
    c.struct_size -= 1;
    mrc_set_config(s.get(), &c);
    char want[128];
    snprintf(want, sizeof want, "mrc_set_config: struct_size mismatch (%u != %u)", unsigned(sizeof c - 1),
             unsigned(sizeof c));
    EXPECT_STREQ(mrc_last_error(s.get()), want);
    EXPECT_EQ(mrc_set_config(s.get(), nullptr), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(s.get()), "mrc_set_config: NULL argument");
    // With no server to hold the error, it goes to the process-wide record, which is read by
    // passing null to mrc_last_error.
    EXPECT_EQ(mrc_set_config(nullptr, &c), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_set_config: NULL argument");
}

// Zero limits and empty or null texts fall back to the defaults. A body limit of 16777216 is kept,
// while 16777217 is lowered to it. Flags become 0 or 1, so 7, -3 and 2 all read back as 1, but
// require_auth keeps its own value. The timeout of 4000000000 is above the signed 32-bit range and
// must survive unchanged.
TEST(Server, SetConfigDefaultingAndClamping) {
    struct {
        void (*edit)(mrc_config &);
        const char *want;
    } cases[] = {
        {[](mrc_config &c) { c.port = 65535; c.require_auth = 1; }, "127.0.0.1|65535|0|0|1|0|halden-player-2027|1.0.0||1048576|10000"},
        {[](mrc_config &c) { c.max_body_bytes = 0; c.io_timeout_ms = 0; }, k_defaults},
        {[](mrc_config &c) { c.max_body_bytes = 16777216; c.io_timeout_ms = 4000000000u; },
         "127.0.0.1|0|0|0|-1|0|halden-player-2027|1.0.0||16777216|4000000000"},
        {[](mrc_config &c) { c.max_body_bytes = 16777217; }, "127.0.0.1|0|0|0|-1|0|halden-player-2027|1.0.0||16777216|10000"},
        {[](mrc_config &c) { c.bind_host = ""; c.server_name = ""; c.product_version = nullptr; c.static_bearer_token = ""; },
         k_defaults},
        {[](mrc_config &c) { c.enable_mcp = 7; c.read_only = -3; c.allow_unauth_lan = 2; c.require_auth = 0; c.static_bearer_token = "tok"; },
         "127.0.0.1|0|1|1|0|1|halden-player-2027|1.0.0|tok|1048576|10000"},
    };
    for (auto &k : cases) {
        auto s = make();
        mrc_config c;
        mrc_config_init(&c);
        k.edit(c);
        ASSERT_EQ(mrc_set_config(s.get(), &c), 0);
        EXPECT_EQ(settings(s.get()), k.want);
    }
    // Texts longer than their field are cut to fit.
    auto s = make();
    mrc_config c;
    mrc_config_init(&c);
    // Both lengths exceed the 127 characters that are kept. The strings must outlive the
    // mrc_set_config call, because the record holds just their pointers.
    std::string name(300, 'n'), tok(200, 't');
    c.server_name = name.c_str();
    c.static_bearer_token = tok.c_str();
    ASSERT_EQ(mrc_set_config(s.get(), &c), 0);
    EXPECT_EQ(strlen(mrct::settings_of(&*s)->server_name), 127u);
    EXPECT_EQ(strlen(s->auth.static_bearer_token), 127u);
}

// A port of the wrong type, such as "80" or 80.0, is ignored and the call still succeeds, whereas
// an integer out of range is refused. Integers are cut to 32 bits before the range check:
// 4294967297 is 2^32 + 1, so it becomes port 1. With a repeated key the first value counts.
// Malformed text, or JSON that isn't an object, is a bad request.
TEST(Server, ConfigJsonPartialUpdates) {
    struct {
        const char *json;
        int rc;
        const char *want; // settings afterwards
    } cases[] = {
        {R"({"port":8080})", 0, "127.0.0.1|8080|0|0|-1|0|halden-player-2027|1.0.0||1048576|10000"},
        {R"({"require_auth":true})", 0, "127.0.0.1|0|0|0|1|0|halden-player-2027|1.0.0||1048576|10000"},
        {R"({"require_auth":-1,"read_only":false})", 0, k_defaults},
        {R"({"max_body_bytes":-5})", 0, k_defaults},
        {R"({"enable_mcp":7})", 0, "127.0.0.1|0|1|0|-1|0|halden-player-2027|1.0.0||1048576|10000"},
        {R"({"port":"80"})", 0, k_defaults},
        {R"({"port":80.0})", 0, k_defaults},
        {R"({"port":-3})", MRC_ERR_INVALID, k_defaults},
        {R"({"require_auth":4294967295})", 0, k_defaults}, // low 32 bits: -1
        {R"({"port":4294967297})", 0, "127.0.0.1|1|0|0|-1|0|halden-player-2027|1.0.0||1048576|10000"},
        {R"({"bind_host":"0.0.0.0","server_name":"Den","static_bearer_token":"abc","io_timeout_ms":250,"max_body_bytes":0,"unknown":1})",
         0, "0.0.0.0|0|0|0|-1|0|Den|1.0.0|abc|1048576|250"},
        {R"({"port":1,"port":2})", 0, "127.0.0.1|1|0|0|-1|0|halden-player-2027|1.0.0||1048576|10000"},
        {"[1,2]", MRC_ERR_BAD_REQUEST, k_defaults},
        {"not json", MRC_ERR_BAD_REQUEST, k_defaults},
        {R"({"port":1,})", MRC_ERR_BAD_REQUEST, k_defaults},
        {"", MRC_ERR_BAD_REQUEST, k_defaults},
    };
    for (auto &k : cases) {
        // A new server per row means the fields a row doesn't name are expected at their defaults.
        auto s = make();
        EXPECT_EQ(mrc_set_config_json(s.get(), k.json), k.rc) << k.json;
        EXPECT_EQ(settings(s.get()), k.want) << k.json;
    }
    auto s = make();
    EXPECT_EQ(mrc_set_config_json(s.get(), "[]"), MRC_ERR_BAD_REQUEST);
    EXPECT_STREQ(mrc_last_error(s.get()), "mrc_set_config_json: invalid JSON object");
    EXPECT_EQ(mrc_set_config_json(s.get(), R"({"port":-3})"), MRC_ERR_INVALID);
    // The message carries the mrc_set_config prefix: values that parse go through the same checks
    // as a record, while parse errors are reported under the JSON function's own name.
    EXPECT_STREQ(mrc_last_error(s.get()), "mrc_set_config: invalid port -3");
    EXPECT_EQ(mrc_set_config_json(s.get(), nullptr), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(s.get()), "mrc_set_config_json: NULL argument");
}

TEST(Server, ConfigJsonKeepsAndRemovesTexts) {
    auto s = make();
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":"secret","server_name":"Lounge","product_version":"2.1"})"), 0);
    // Unrelated update: the texts are carried over, not dropped or aliased.
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"port":9})"), 0);
    EXPECT_STREQ(s->auth.static_bearer_token, "secret");
    EXPECT_STREQ(mrct::settings_of(&*s)->server_name, "Lounge");
    EXPECT_STREQ(mrct::settings_of(&*s)->product_version, "2.1");
    // A JSON null counts as an absent key and keeps the token. An empty string is an explicit
    // value and clears it.
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":null})"), 0);
    EXPECT_STREQ(s->auth.static_bearer_token, "secret");
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":""})"), 0);
    EXPECT_STREQ(s->auth.static_bearer_token, "");
    // The server name has a default, so emptying it brings the default back instead of leaving it
    // blank.
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"server_name":""})"), 0);
    EXPECT_STREQ(mrct::settings_of(&*s)->server_name, "halden-player-2027");
}

TEST(Server, BackendChecksKeepTheInstalledTable) {
    auto s = make();
    mrc_backend b = mrct::empty_table();
    // The address of b serves as a marker, so the checks below can tell which table is installed.
    b.ctx = &b;
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    ASSERT_NE(s->backend_cur, nullptr);
    EXPECT_EQ(s->backend_cur->table.ctx, &b);

    struct { uint32_t size, abi; const char *fmt; } bad[] = {
        {sizeof(mrc_backend) - 1, 1, "mrc_set_backend: struct_size mismatch (%u != %u)"},
        {sizeof(mrc_backend) + 1, 1, "mrc_set_backend: struct_size mismatch (%u != %u)"},
        {sizeof(mrc_backend), 0, "mrc_set_backend: unsupported abi_version %u"},
        {sizeof(mrc_backend), 2, "mrc_set_backend: unsupported abi_version %u"},
    };
    for (auto &k : bad) {
        mrc_backend x = b;
        x.struct_size = k.size;
        x.abi_version = k.abi;
        // A different ctx from the installed table's makes a wrongly accepted table visible in the
        // last check of the loop.
        x.ctx = nullptr;
        EXPECT_EQ(mrc_set_backend(s.get(), &x), MRC_ERR_INVALID);
        char want[128];
        // Rows with abi 1 differ in size, and their message takes two numbers. The others have the
        // right size, and their message takes just the abi version.
        if (k.abi == 1)
            snprintf(want, sizeof want, k.fmt, k.size, unsigned(sizeof(mrc_backend)));
        else
            snprintf(want, sizeof want, k.fmt, k.abi);
        EXPECT_STREQ(mrc_last_error(s.get()), want);
        EXPECT_EQ(s->backend_cur->table.ctx, &b) << "refused table leaves the installed one";
    }
    // A null table is a valid request that removes the backend, unlike a null server, which is
    // refused.
    ASSERT_EQ(mrc_set_backend(s.get(), nullptr), 0);
    EXPECT_EQ(s->backend_cur, nullptr);
    EXPECT_EQ(mrc_set_backend(nullptr, &b), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_set_backend: NULL server");
}

// These calls share the process-wide error record, so a message has to be compared before the next
// failing call replaces it.
TEST(Server, NullServerEverywhere) {
    EXPECT_EQ(mrc_install_fake_backend(nullptr), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_install_fake_backend: NULL server");
    EXPECT_EQ(mrc_start(nullptr), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_start: NULL server");
    EXPECT_EQ(mrc_stop(nullptr), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_stop: NULL server");
    EXPECT_EQ(mrc_set_config_json(nullptr, "{}"), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_is_running(nullptr), 0);
    EXPECT_EQ(mrc_bound_port(nullptr), 0);
    EXPECT_EQ(mrc_active_token_count(nullptr), 0);
    EXPECT_EQ(mrc_add_token(nullptr, "t", nullptr, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_revoke_tokens(nullptr), MRC_ERR_INVALID);
    char buf[128];
    EXPECT_EQ(mrc_pair_begin(nullptr, buf, sizeof buf, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_pair_verify(nullptr, "1", nullptr, buf, sizeof buf), MRC_ERR_INVALID);
    uint8_t *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(mrc_dispatch_http(nullptr, nullptr, 0, &out, &len), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_dispatch_http: NULL argument");
    EXPECT_STREQ(mrc_status_json(nullptr), "{\"ok\":false,\"error\":\"null server\"}");
    // These three return nothing to compare; the check is that they come back without crashing.
    mrc_set_clock(nullptr, nullptr, nullptr);
    mrc_destroy(nullptr);
    mrc_free(nullptr);
    // The temporary server lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_EQ(mrc_stop(make().get()), 0) << "stopping a stopped server succeeds";

    auto s = make();
    // Here the server exists and an output pointer is null, so the error is recorded on the server
    // and not process-wide.
    EXPECT_EQ(mrc_dispatch_http(s.get(), nullptr, 0, nullptr, &len), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(s.get()), "mrc_dispatch_http: NULL argument");
}

TEST(Server, StatusReportOfANewObjectAndItsCache) {
    auto s = make();
    const char *first = mrc_status_json(s.get());
    EXPECT_STREQ(first,
                 "{\"ok\":true,\"version\":\"1.0.0\",\"abi_version\":1,\"running\":false,\"bind_host\":\"127.0.0.1\","
                 "\"bound_port\":0,\"mcp_enabled\":false,\"read_only\":false,\"auth_required\":false,"
                 "\"has_backend\":false,\"requests_total\":0,\"mcp_requests_total\":0,\"active_tokens\":0}");
    // The text is copied before the second call, so the comparison doesn't depend on what that
    // call does to the first buffer.
    std::string copy = first;
    const char *second = mrc_status_json(s.get());
    EXPECT_NE(first, second) << "each call returns a new text";
    EXPECT_EQ(copy, second);
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"bind_host":"0.0.0.0"})"), 0);
    EXPECT_NE(std::string(mrc_status_json(s.get())).find("\"auth_required\":true"), std::string::npos);
}
