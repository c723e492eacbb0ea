// What differs between platforms: the public records keep the natural C layout of each one
// (64-bit and 32-bit alike, C and C++ alike, struct_size equal to its sizeof), and times,
// counters and lengths that can pass 2^31 or 2^32 stay exact where size_t, long and time_t are
// 32 bits wide.
#include "support.h"

#include "mrc_auth.h"
#include "mrc_server.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <type_traits>
#include <vector>

extern "C" {
// Defined in test_platform_c.c, so the values come from the C compiler. The extern matters because
// a const at namespace scope is otherwise private to its C++ file, and C linkage keeps the symbol
// names the same on both sides. The array bound is unknown here, which is why each array travels
// with its own length.
extern const size_t mrc_c_config_layout[];
extern const size_t mrc_c_config_layout_len;
extern const size_t mrc_c_backend_layout[];
extern const size_t mrc_c_backend_layout_len;
}

namespace {

// One field as the compiler placed it, and what it holds: `count` elements of `elem` bytes
// with the alignment of that type.
struct field {
    const char *name;
    // For an array member, size covers the whole array while elem and align describe one element:
    // reserved in mrc_config has size 32, elem 4 and align 4.
    size_t offset, size, elem, align;
};

// The null pointer is never followed, because sizeof does not evaluate its operand. The type
// argument supplies the expected element size and alignment, so it must match the real member in
// both. void * stands in for object pointers and fnptr for callbacks of any signature.
#define MRC_FIELD(rec, member, type, count)                                                          \
    field {                                                                                          \
        #member, offsetof(rec, member), sizeof(static_cast<rec *>(nullptr)->member), sizeof(type), \
            alignof(type)                                                                            \
    }
using fnptr = void (*)(void);

// The natural C layout: each field at the next multiple of its alignment, the record rounded
// up to its largest alignment. Checks every field against it and returns the expected size.
size_t check_natural_layout(const std::vector<field> &fields) {
    // Starting max_align at 1 keeps the final rounding valid even when the list is empty, which
    // gives a size of 0.
    size_t at = 0, max_align = 1;
    for (const field &f : fields) {
        SCOPED_TRACE(f.name);
        // Rounds up to the next multiple of the alignment. In mrc_config on a 64-bit host,
        // struct_size ends at 4 and bind_host has alignment 8, so (4 + 7) / 8 * 8 places it at 8,
        // after four bytes of padding.
        at = (at + f.align - 1) / f.align * f.align;
        EXPECT_EQ(f.offset, at);
        EXPECT_EQ(f.size % f.elem, 0u);
        // Continues from the real offset, not the expected one, so one misplaced field does not
        // make every later field fail as well.
        at = f.offset + f.size;
        if (f.align > max_align) max_align = f.align;
    }
    // Tail padding keeps the elements of an array of records aligned. mrc_config ends at 72 + 32 =
    // 104 on a 64-bit host, already a multiple of 8, so nothing is added there.
    return (at + max_align - 1) / max_align * max_align;
}

// The list must name every field in declaration order. A field left out shows up as an offset
// mismatch at its successor or as a wrong total size, and the order must also match
// mrc_c_config_layout, which is compared by position.
std::vector<field> config_fields() {
    return {MRC_FIELD(mrc_config, struct_size, uint32_t, 1), MRC_FIELD(mrc_config, bind_host, void *, 1),
            MRC_FIELD(mrc_config, port, int32_t, 1), MRC_FIELD(mrc_config, enable_mcp, int32_t, 1),
            MRC_FIELD(mrc_config, read_only, int32_t, 1), MRC_FIELD(mrc_config, require_auth, int32_t, 1),
            MRC_FIELD(mrc_config, allow_unauth_lan, int32_t, 1), MRC_FIELD(mrc_config, server_name, void *, 1),
            MRC_FIELD(mrc_config, product_version, void *, 1),
            MRC_FIELD(mrc_config, static_bearer_token, void *, 1),
            MRC_FIELD(mrc_config, max_body_bytes, uint32_t, 1), MRC_FIELD(mrc_config, io_timeout_ms, uint32_t, 1),
            MRC_FIELD(mrc_config, reserved, uint32_t, 8)};
}

// The same rules of order and completeness hold here, against mrc_c_backend_layout. With 8-byte
// pointers the sum is 8 for the two integers, 8 for ctx, 28 * 8 for the callbacks and 4 * 8 for
// reserved, 272 in all. With 4-byte pointers it is 8 + 4 + 112 + 16 = 140.
std::vector<field> backend_fields() {
    return {MRC_FIELD(mrc_backend, struct_size, uint32_t, 1), MRC_FIELD(mrc_backend, abi_version, uint32_t, 1),
            MRC_FIELD(mrc_backend, ctx, void *, 1), MRC_FIELD(mrc_backend, free_buf, fnptr, 1),
            MRC_FIELD(mrc_backend, get_state_json, fnptr, 1), MRC_FIELD(mrc_backend, open_media, fnptr, 1),
            MRC_FIELD(mrc_backend, set_playing, fnptr, 1), MRC_FIELD(mrc_backend, seek, fnptr, 1),
            MRC_FIELD(mrc_backend, set_rate, fnptr, 1), MRC_FIELD(mrc_backend, set_volume, fnptr, 1),
            MRC_FIELD(mrc_backend, get_tracks_json, fnptr, 1), MRC_FIELD(mrc_backend, select_track, fnptr, 1),
            MRC_FIELD(mrc_backend, get_chapters_json, fnptr, 1), MRC_FIELD(mrc_backend, jump_chapter, fnptr, 1),
            MRC_FIELD(mrc_backend, sub_search, fnptr, 1), MRC_FIELD(mrc_backend, sub_load, fnptr, 1),
            MRC_FIELD(mrc_backend, sub_set_delay, fnptr, 1), MRC_FIELD(mrc_backend, get_home_json, fnptr, 1),
            MRC_FIELD(mrc_backend, get_sources_json, fnptr, 1), MRC_FIELD(mrc_backend, browse, fnptr, 1),
            MRC_FIELD(mrc_backend, tpl_render, fnptr, 1), MRC_FIELD(mrc_backend, tpl_click, fnptr, 1),
            MRC_FIELD(mrc_backend, menu_invoke, fnptr, 1), MRC_FIELD(mrc_backend, capture_frame_png, fnptr, 1),
            MRC_FIELD(mrc_backend, capture_ui_png, fnptr, 1), MRC_FIELD(mrc_backend, get_logs_json, fnptr, 1),
            MRC_FIELD(mrc_backend, custom_action, fnptr, 1), MRC_FIELD(mrc_backend, stop, fnptr, 1),
            MRC_FIELD(mrc_backend, step, fnptr, 1), MRC_FIELD(mrc_backend, get_queue_json, fnptr, 1),
            MRC_FIELD(mrc_backend, edit_queue, fnptr, 1), MRC_FIELD(mrc_backend, reserved, void *, 4)};
}

// The C compiler's view: the size first, then the offsets in declaration order.
void expect_same_as_c(const std::vector<field> &fields, size_t size, const size_t *c, size_t c_len) {
    // The extra entry is the leading sizeof. A fatal check is needed because the loop below
    // indexes c by the number of fields and would read past its end if the C list were shorter. It
    // leaves only this helper, not the calling test.
    ASSERT_EQ(c_len, fields.size() + 1);
    EXPECT_EQ(c[0], size) << "sizeof differs between C and C++";
    for (size_t i = 0; i < fields.size(); i++) EXPECT_EQ(c[i + 1], fields[i].offset) << fields[i].name;
}

struct record_case {
    const char *name;
    std::vector<field> fields;
    size_t size;
    // Fixed numbers, unlike size, which follows the header. They catch a change that is consistent
    // in C and C++ but would break hosts already built.
    size_t lp64_size, ilp32_size; // what hosts built for those data models were compiled with
    const size_t *c_layout;
    size_t c_len;
};

} // namespace

// Each record passes three independent comparisons: computed layout against sizeof, sizeof against
// the fixed number for this pointer width, and the C++ offsets against the C ones.
TEST(Layout, PublicRecordsHaveTheNaturalLayoutOfThePlatform) {
    ASSERT_TRUE(sizeof(void *) == 8 || sizeof(void *) == 4);
    const bool lp64 = sizeof(void *) == 8;
    const record_case cases[] = {
        {"mrc_config", config_fields(), sizeof(mrc_config), 104, 80, mrc_c_config_layout, mrc_c_config_layout_len},
        {"mrc_backend", backend_fields(), sizeof(mrc_backend), 272, 140, mrc_c_backend_layout,
         mrc_c_backend_layout_len},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_natural_layout(c.fields), c.size);
        EXPECT_EQ(c.size, lp64 ? c.lp64_size : c.ilp32_size);
        expect_same_as_c(c.fields, c.size, c.c_layout, c.c_len);
    }
    printf("%s: sizeof(mrc_config) %zu, sizeof(mrc_backend) %zu\n", lp64 ? "LP64" : "ILP32", sizeof(mrc_config),
           sizeof(mrc_backend));
}

TEST(Layout, StructSizeIsThePlatformsSizeof) {
    mrc_config cfg;
    mrc_config_init(&cfg);
    EXPECT_EQ(cfg.struct_size, sizeof(mrc_config));
    mrct::server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    EXPECT_EQ(mrc_set_config(s.get(), &cfg), MRC_OK);
    // A record of the other data model is refused, whichever platform this is.
    cfg.struct_size = sizeof(void *) == 8 ? 80 : 104;
    EXPECT_EQ(mrc_set_config(s.get(), &cfg), MRC_ERR_INVALID);

    // Zero initialization leaves every callback null, and the table is still expected to be
    // accepted once its size and ABI version are right.
    mrc_backend b = {};
    b.struct_size = sizeof(mrc_backend);
    b.abi_version = static_cast<uint32_t>(mrc_abi_version());
    EXPECT_EQ(mrc_set_backend(s.get(), &b), MRC_OK);
    b.struct_size = sizeof(void *) == 8 ? 140 : 272;
    EXPECT_EQ(mrc_set_backend(s.get(), &b), MRC_ERR_INVALID);
}

// All the checks happen at compile time, so a narrowed type stops the build. decltype does not
// call the clock functions and can name a member without an object.
TEST(WideValues, TimesAndCountersAre64Bit) {
    static_assert(std::is_same<decltype(mrc_monotonic_ms()), int64_t>::value, "clock");
    static_assert(std::is_same<std::invoke_result_t<mrc_clock_fn, void *>, int64_t>::value, "host clock");
    static_assert(std::is_same<decltype(mrc_auth::pair_expires_ms), int64_t>::value, "expiry");
    // Checked by size because decltype of an indexed element is a reference type, which would not
    // compare equal to int64_t.
    static_assert(sizeof(mrc_auth::pair_fail_times[0]) == 8, "failure window");
    static_assert(std::is_same<decltype(mrc_token_slot::created_ms), int64_t>::value, "token age");
    static_assert(std::is_same<decltype(mrc_server::req_total), uint64_t>::value, "request counter");
    static_assert(std::is_same<decltype(mrc_server::mcp_total), uint64_t>::value, "MCP counter");
    SUCCEED();
}

// A host clock far past 2^31 and 2^32 ms (about 25 and 50 days of uptime): a pairing code
// still lives exactly its time and no longer.
TEST(WideValues, PairingCodesExpireOnTimeWithLargeClockValues) {
    // The first base lies 648 ms below 2^31 and the second 296 ms below 2^32, so a code begun
    // there is verified after the boundary has been crossed. The last leaves ample room below the
    // int64_t limit for the added minute.
    const int64_t bases[] = {INT64_C(2147483000), INT64_C(4294967000), INT64_C(1) << 40, INT64_C(1) << 62};
    for (int64_t base : bases) {
        SCOPED_TRACE(base);
        // The lifetime of 60 seconds is inclusive: verification at exactly 60000 ms succeeds and
        // one millisecond later it fails. Each time gets its own server and code, so one attempt
        // cannot affect the other.
        for (int64_t after_ms : {INT64_C(60000), INT64_C(60001)}) {
            mrct::server_ptr s(mrc_create());
            ASSERT_TRUE(s);
            mrct::clock clk;
            clk.now = base;
            clk.install(s.get());
            char code[16], token[80];
            ASSERT_EQ(mrc_pair_begin(s.get(), code, sizeof code, 60), MRC_OK);
            clk.now = base + after_ms;
            int want = after_ms <= 60000 ? MRC_OK : MRC_ERR_AUTH;
            EXPECT_EQ(mrc_pair_verify(s.get(), code, "wide", token, sizeof token), want) << after_ms;
        }
    }
}

TEST(WideValues, RequestCountersCountPast32Bits) {
    mrct::server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"enable_mcp\":true}"), MRC_OK);
    // Both counters start at 4294967295. The health request and the ping each raise req_total,
    // giving 4294967297, while only the ping raises mcp_total, giving 4294967296. Counters of 32
    // bits would show 1 and 0.
    s->req_total = UINT32_MAX;
    s->mcp_total = UINT32_MAX;
    ASSERT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/health"))), 200);
    ASSERT_EQ(mrct::status_of(mrct::dispatch(
                  s.get(), mrct::request("POST", "/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}"))),
              200);
    const std::string status = mrc_status_json(s.get());
    EXPECT_EQ(mrct::json_member(status, "requests_total"), "4294967297") << status;
    EXPECT_EQ(mrct::json_member(status, "mcp_requests_total"), "4294967296") << status;
}

// Declared lengths past 2^32 are refused as too large, never cut to their low 32 bits (which
// would make them small enough to accept).
TEST(WideValues, BodyLengthsPast32BitsAreRefusedWhole) {
    mrct::server_ptr s(mrc_create());
    ASSERT_TRUE(s);
    ASSERT_EQ(mrc_install_fake_backend(s.get()), MRC_OK);
    const struct {
        const char *name;
        // The full request text, since the declared length has to disagree with the bytes that
        // follow. Cut to 32 bits, 4294967297 would become 1, exactly the single body byte sent.
        // The hexadecimal chunk size 100000001 is the same number and would match its one-byte
        // chunk.
        std::string raw;
    } cases[] = {
        {"Content-Length 2^32 + 1",
         "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4294967297\r\n\r\n{"},
        {"Content-Length 2^32 + 17",
         "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4294967313\r\n\r\n{\"seconds\":1}"},
        {"chunk of 2^32 + 1 bytes",
         "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n100000001\r\nx\r\n0\r\n\r\n"},
        {"chunk of 2^32 + 12 bytes",
         "POST /api/v1/seek HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "10000000c\r\n{\"seconds\":1}\r\n0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), c.raw)), 413);
    }
}
