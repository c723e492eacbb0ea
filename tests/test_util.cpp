// Foundation helpers: result texts, error records, the byte buffer's growth rule, text
// comparison, loopback and authentication rules, encoders, query lookup and the 4x4 PNG.
#include "support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <string>
#include <vector>

// The codes run downward from 0: -12 still has a text while -13 and the positive 1 fall back to
// "unknown error", so a code added below -12 changes what this test must expect.
TEST(Strerror, KnownAndUnknownCodes) {
    EXPECT_STREQ(mrc_strerror(0), "ok");
    EXPECT_STREQ(mrc_strerror(MRC_ERR_INVALID), "invalid argument");
    EXPECT_STREQ(mrc_strerror(MRC_ERR_NOT_IMPL), "not implemented");
    EXPECT_STREQ(mrc_strerror(-12), "bad request");
    EXPECT_STREQ(mrc_strerror(-13), "unknown error");
    EXPECT_STREQ(mrc_strerror(1), "unknown error");
}

TEST(ErrorRecords, FormatCutAndNullFormat) {
    std::string longer(600, 'x');
    // A null server selects the global record. The 600 characters are cut to 511, which leaves
    // room for the terminator in 512 bytes.
    mrc_set_err(nullptr, MRC_ERR_STATE, "%s", longer.c_str());
    EXPECT_EQ(mrc_last_error_code(nullptr), MRC_ERR_STATE);
    EXPECT_EQ(strlen(mrc_last_error(nullptr)), 511u);
    // A null format still stores the code but empties the text. The check after the per-object
    // failures further down relies on this empty global text.
    mrc_set_global_err(-7, nullptr);
    EXPECT_EQ(mrc_get_global_err_code(), -7);
    EXPECT_STREQ(mrc_get_global_err(), "");

    mrc_server *s = mrc_create();
    ASSERT_NE(s, nullptr);
    mrc_set_err(s, MRC_ERR_BIND, "bind(%s:%d) failed", "h", 1);
    EXPECT_STREQ(mrc_last_error(s), "bind(h:1) failed");
    // An argument may point into the record being written.
    mrc_set_err(s, MRC_ERR_BIND, "again: %s", mrc_last_error(s));
    EXPECT_STREQ(mrc_last_error(s), "again: bind(h:1) failed");
    EXPECT_STREQ(mrc_get_global_err(), "") << "per-object failures stay on the object";
    mrc_destroy(s);
}

// Capacity covers the text plus a terminator that is not counted in len. One byte gives the first
// step of 256; 1 + 300 bytes plus the terminator need 302, so the capacity moves to 512.
TEST(Buffer, GrowthRule) {
    mrc_buf b;
    mrc_buf_init(&b);
    ASSERT_EQ(mrc_buf_append(&b, "x", 1), 0);
    EXPECT_EQ(b.cap, 256u);
    std::string more(300, 'y');
    ASSERT_EQ(mrc_buf_append(&b, more.data(), more.size()), 0);
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.len, 301u);
    EXPECT_EQ(b.data[b.len], 0);
    // The length plus this request is exactly SIZE_MAX, so adding the terminator would wrap to 0.
    // The refusal leaves the capacity as it was.
    EXPECT_EQ(mrc_buf_reserve(&b, SIZE_MAX - b.len), -1) << "overflowing request refused";
    EXPECT_EQ(b.cap, 512u);
    mrc_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.cap, 0u);

    // The freed buffer is used again without another mrc_buf_init. Appending nothing still
    // allocates, so data becomes a valid empty string rather than staying null.
    ASSERT_EQ(mrc_buf_append(&b, nullptr, 0), 0);
    EXPECT_NE(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.data[0], 0);
    EXPECT_EQ(mrc_buf_append_str(&b, nullptr), 0);
    mrc_buf_free(&b);
}

TEST(Buffer, AppendfStackAndHeapPathsAgree) {
    // With the terminator, 511 characters fill exactly 512 bytes and 512 characters need one more,
    // so the first two sizes sit on either side of that limit; 5000 lies far beyond it.
    for (size_t n : {511u, 512u, 5000u}) {
        std::string text(n, 'q');
        mrc_buf b;
        mrc_buf_init(&b);
        ASSERT_EQ(mrc_buf_appendf(&b, "%s", text.c_str()), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.len), text) << n;
        mrc_buf_free(&b);
    }
}

TEST(Text, CaseInsensitiveAndConstantTimeComparison) {
    EXPECT_EQ(mrc_strcasecmp("Content-Length", "content-length"), 0);
    // Both sides are folded before ordering: as raw bytes 'a' (97) would sort after 'B' (66).
    EXPECT_LT(mrc_strcasecmp("a", "B"), 0);
    // These are the UTF-8 bytes of an upper and a lower case accented letter. Folding covers ASCII
    // only, so they stay different.
    EXPECT_NE(mrc_strcasecmp("\xC3\x89", "\xC3\xA9"), 0);
    // Null equals null and sorts before any text.
    EXPECT_EQ(mrc_strcasecmp(nullptr, nullptr), 0);
    EXPECT_LT(mrc_strcasecmp(nullptr, "a"), 0);
    EXPECT_GT(mrc_strcasecmp("a", nullptr), 0);
    // Seven characters cover "bearer " with its space, so the differing x and y are not reached.
    // In the next check the comparison ends at the terminator, before the limit of 10.
    EXPECT_EQ(mrc_strncasecmp("BeArEr x", "bearer y", 7), 0);
    EXPECT_EQ(mrc_strncasecmp("ab", "ab", 10), 0);
    EXPECT_EQ(mrc_strncasecmp("a", "b", 0), 0);

    EXPECT_EQ(mrc_ct_equal("abc", "abcd"), 0);
    EXPECT_EQ(mrc_ct_equal("", ""), 1);
    EXPECT_EQ(mrc_ct_equal("abc", "abc"), 1);
    EXPECT_EQ(mrc_ct_equal("abc", "abd"), 0);
    EXPECT_EQ(mrc_ct_equal(nullptr, "a"), 0);

    char *d = mrc_strndup("hello", 3);
    EXPECT_STREQ(d, "hel");
    free(d);
    EXPECT_EQ(mrc_strdup(nullptr), nullptr);
    char small[4];
    mrc_copy_text(small, sizeof small, "abcdef");
    EXPECT_STREQ(small, "abc");
}

// Ill-formed UTF-8 as WHATWG's TextDecoder reads it: each maximal subpart of a sequence (the
// bytes that could still have begun a well-formed one) is one U+FFFD; a byte that breaks a
// sequence off is read again on its own.
TEST(Text, Utf8RepairReplacesEachMaximalIllFormedSubsequence) {
    const std::string R = "\xEF\xBF\xBD";
    struct row {
        const char *what;
        std::string in, out;
    };
    const row rows[] = {
        {"ASCII", "plain \"text\"\\", "plain \"text\"\\"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"the last code points before a surrogate and U+10FFFF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF"},
        {"Latin-1 before a quote", "caf\xE9\"", "caf" + R + "\""},
        {"Latin-1 before a letter", "Ren\xE9" "e", "Ren" + R + "e"},
        {"Latin-1 at the end", "na\xEF" "ve\xA0", "na" + R + "ve" + R},
        {"a lone continuation byte", "a\x80" "b", "a" + R + "b"},
        {"two continuation bytes", "\x80\xBF", R + R},
        {"an overlong slash (C0 AF)", "\xC0\xAF", R + R},
        {"an overlong three-byte form", "\xE0\x80\xAF", R + R + R},
        {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", R + R + R + R},
        {"a surrogate encoded in UTF-8", "\xED\xA0\x80x", R + R + R + "x"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"bytes never in UTF-8", "\xF5\xFE\xFF", R + R + R},
        {"a truncated sequence at the end", "\xE2\x82", R},
        {"a truncated sequence before a quote", "\"\xF0\x9F\x98\"", "\"" + R + "\""},
        {"a lead byte cut short by another lead", "\xE2\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        mrc_buf spare;
        mrc_buf_init(&spare);
        size_t len = 0;
        const char *got = mrc_utf8_repaired(c.in.data(), c.in.size(), &spare, &len);
        EXPECT_EQ(std::string(got, len), c.out);
        if (c.in == c.out) {
            EXPECT_EQ(got, c.in.data()) << "well-formed text is passed on as it is, not copied";
        } else {
            EXPECT_EQ(got[len], '\0');
        }
        mrc_buf_free(&spare);
    }
}

TEST(Policy, LoopbackAndAuthenticationRules) {
    struct { const char *host; int loopback; } hosts[] = {
        {"LocalHost", 1}, {"", 1}, {nullptr, 1}, {"127.0.0.1", 1}, {"::1", 1},
        {"127.0.0.2", 0}, {"0.0.0.0", 0}, {"192.168.1.5", 0},
    };
    for (auto &h : hosts) EXPECT_EQ(mrc_is_loopback_host(h.host), h.loopback) << (h.host ? h.host : "null");

    mrc_server *s = mrc_create();
    EXPECT_EQ(mrc_auth_is_active(mrct::settings_of(s)), 0);
    // A require value of -1 lets the host decide: off for loopback, on elsewhere. The values 0 and
    // 1 override the host in either direction, as the last two rows show.
    struct { const char *host; int require; int active; } modes[] = {
        {"127.0.0.1", -1, 0}, {"localhost", -1, 0}, {"0.0.0.0", -1, 1}, {"192.168.1.5", -1, 1},
        {"0.0.0.0", 0, 0}, {"127.0.0.1", 1, 1},
    };
    for (auto &m : modes) {
        // The configuration is initialised afresh for each row, so nothing carries over from the
        // one before.
        mrc_config c;
        mrc_config_init(&c);
        c.bind_host = m.host;
        c.require_auth = m.require;
        ASSERT_EQ(mrc_set_config(s, &c), 0);
        EXPECT_EQ(mrc_auth_is_active(mrct::settings_of(s)), m.active) << m.host << " " << m.require;
    }
    EXPECT_EQ(mrc_auth_is_active(nullptr), 0);
    mrc_destroy(s);
}

TEST(Clock, HostClockAndMonotonicFallback) {
    mrc_server *s = mrc_create();
    mrct::clock c;
    c.now = 123456789;
    c.install(s);
    EXPECT_EQ(mrc_auth_now_ms(&s->auth), 123456789);
    // Removing the callback returns the server to the built-in clock, the same one a null auth
    // state reads. That makes the two readings comparable; they may be equal within one
    // millisecond.
    mrc_set_clock(s, nullptr, nullptr);
    int64_t a = mrc_auth_now_ms(&s->auth), b = mrc_auth_now_ms(nullptr);
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    mrc_destroy(s);
}

TEST(Random, FillsAndAcceptsEmpty) {
    uint8_t a[32] = {0}, b[32] = {0};
    EXPECT_EQ(mrc_random_bytes(a, sizeof a), 0);
    EXPECT_EQ(mrc_random_bytes(b, sizeof b), 0);
    // Two 32-byte draws practically cannot coincide, and a call that reported success without
    // writing would leave both arrays zero and fail here.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(mrc_random_bytes(nullptr, 5), 0);
}

TEST(Encoding, HexAndBase64) {
    const uint8_t bytes[] = {0x00, 0xAB};
    char hex[5];
    mrc_hex_encode(bytes, 2, hex);
    EXPECT_STREQ(hex, "00ab");

    struct { const char *in; const char *out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto &c : cases) {
        // The starting value 99 shows that the length is written even for empty input, where it
        // must become 0.
        size_t n = 99;
        char *e = mrc_base64_encode(reinterpret_cast<const uint8_t *>(c.in), strlen(c.in), &n);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.out);
        EXPECT_EQ(n, strlen(c.out));
        free(e);
    }
    EXPECT_EQ(mrc_base64_encode(nullptr, 3, nullptr), nullptr);
}

// The example messages of FIPS 180-4 (one block, two blocks, a million bytes), the empty text,
// and tails that put the padding's length field just within and just beyond one block.
TEST(Encoding, Sha256StandardVectors) {
    struct { std::string in; const char *out; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto &c : cases) EXPECT_EQ(mrct::sha256_hex(c.in), c.out) << c.in.size() << " bytes";
}

// Random inputs of every length around the block and padding boundaries, checked against
// Python's hashlib.
TEST(Encoding, Sha256AgreesWithPythonHashlib) {
    if (system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
    uint32_t seed = 0x2545F491u;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<std::string> inputs;
    for (size_t len = 0; len <= 200; len++) {
        std::string in(len, '\0');
        for (char &c : in) c = static_cast<char>(next() >> 24);
        inputs.push_back(in);
    }
    for (int i = 0; i < 20; i++) {
        std::string in(1000 + next() % 5000, '\0');
        for (char &c : in) c = static_cast<char>(next() >> 24);
        inputs.push_back(in);
    }
    std::string path = testing::TempDir() + "sha256_inputs.hex";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string &in : inputs) {
        std::vector<char> hex(2 * in.size() + 1);
        mrc_hex_encode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), hex.data());
        fprintf(f, "%s\n", hex.data());
    }
    fclose(f);
    std::string cmd = "python3 -c 'import hashlib,sys\nfor l in open(sys.argv[1]): "
                      "print(hashlib.sha256(bytes.fromhex(l.strip())).hexdigest())' " + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128];
    size_t i = 0;
    while (fgets(line, sizeof line, p) && i < inputs.size()) {
        line[strcspn(line, "\n")] = '\0';
        EXPECT_EQ(mrct::sha256_hex(inputs[i]), line) << inputs[i].size() << " bytes";
        i++;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(i, inputs.size());
    remove(path.c_str());
}

TEST(Text, ConstantTimeByteComparison) {
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
    EXPECT_EQ(mrc_ct_equal_bytes(a, a, 4), 1);
    EXPECT_EQ(mrc_ct_equal_bytes(a, b, 4), 0);
    EXPECT_EQ(mrc_ct_equal_bytes(a, b, 3), 1);
    EXPECT_EQ(mrc_ct_equal_bytes(a, b, 0), 1);
}

TEST(Encoding, PercentDecode) {
    // rc is the decoded length without the terminator, or -1. The capacity includes the
    // terminator, so "abc" fits in 4 bytes and "abcd" does not. An encoded NUL is refused, since
    // it would end the C string early, and '+' becomes a space only when plus is set.
    struct { const char *in; int plus; size_t cap; int rc; const char *out; } cases[] = {
        {"a%2Fb", 0, 64, 3, "a/b"}, {"%4", 0, 64, -1, nullptr},   {"ab%4", 0, 64, -1, nullptr},
        {"%zz", 0, 64, -1, nullptr}, {"%00", 0, 64, -1, nullptr}, {"a+b", 1, 64, 3, "a b"},
        {"a+b", 0, 64, 3, "a+b"},   {"abc", 0, 4, 3, "abc"},     {"abcd", 0, 4, -1, nullptr},
        {"", 0, 1, 0, ""},          {"%C3%A9", 0, 64, 2, "\xC3\xA9"},
    };
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(mrc_percent_decode(c.in, strlen(c.in), out, c.cap, c.plus), c.rc) << c.in;
        if (c.out) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
    char out[4];
    EXPECT_EQ(mrc_percent_decode("a", 1, nullptr, 4, 0), -1);
    EXPECT_EQ(mrc_percent_decode("a", 1, out, 0, 0), -1);
    // Never reads past in_len even when the escape runs to the end of a longer buffer.
    EXPECT_EQ(mrc_percent_decode("%41", 2, out, sizeof out, 0), -1);
}

TEST(Encoding, QueryLookup) {
    // Keys are decoded before they are compared, so a%62c matches abc. The first matching key
    // wins, and a key without '=' is found with an empty value. A value that does not fit its
    // capacity counts as not found.
    struct { const char *query; const char *key; size_t cap; int found; const char *value; } cases[] = {
        {"x=1&q=hello+world&q=2", "q", 64, 1, "hello world"},
        {"x=1&q=hello+world&q=2", "x", 64, 1, "1"},
        {"flag&x=1", "flag", 64, 1, ""},
        {"x=1&q=2", "y", 64, 0, nullptr},
        {"a%62c=%41", "abc", 64, 1, "A"},
        {"q=%zz&q=ok", "q", 64, 0, nullptr}, // the first match that fails to decode ends the search
        {"q=toolong", "q", 4, 0, nullptr},
        {"x=1&", "y", 64, 0, nullptr},
        {"", "x", 64, 0, nullptr},
        {"&&x=5", "x", 64, 1, "5"},
    };
    for (auto &c : cases) {
        // The prefilled text makes the empty-value row meaningful: the lookup has to overwrite it
        // with an empty string.
        char out[64] = "unchanged";
        EXPECT_EQ(mrc_query_get(c.query, c.key, out, c.cap), c.found) << c.query << " " << c.key;
        if (c.value) {
            EXPECT_STREQ(out, c.value);
        }
    }
    char out[8];
    EXPECT_EQ(mrc_query_get("x=1", "x", out, 0), 0);
    EXPECT_EQ(mrc_query_get(nullptr, "x", out, 8), 0);
}

namespace {

// PNG stores integers with the high byte first. The casts come before the shifts because a byte
// promoted to int could overflow when shifted by 24.
uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Inflates the IDAT stream of a generated PNG with zlib and returns the raw scanlines.
std::vector<uint8_t> inflate_idat(const uint8_t *png) {
    std::vector<uint8_t> raw(200);
    // On input n is the room available, on output the number of bytes produced; 200 is ample for
    // the 68 expected.
    uLongf n = raw.size();
    // Offset 41 is the 8-byte signature, the 25-byte IHDR chunk, and the length and type of IDAT.
    // The 79 bytes of zlib stream end at 120, where the chunk's CRC begins.
    EXPECT_EQ(uncompress(raw.data(), &n, png + 41, 79), Z_OK);
    raw.resize(n);
    return raw;
}

} // namespace

TEST(Png, KnownChecksumsAndPixels) {
    size_t len = 0;
    uint8_t *png = mrc_make_solid_png_4x4(160, 64, 220, 255, &len);
    ASSERT_NE(png, nullptr);
    ASSERT_EQ(len, 136u);
    const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_EQ(memcmp(png, sig, 8), 0);
    EXPECT_EQ(be32(png + 29), 0xA9F19E7Eu) << "IHDR CRC";
    EXPECT_EQ(be32(png + 116), 0xCFE72CB1u) << "Adler-32";
    EXPECT_EQ(be32(png + 120), 0xB50784D3u) << "IDAT CRC";
    EXPECT_EQ(be32(png + 132), 0xAE426082u) << "IEND CRC";
    EXPECT_EQ(memcmp(png + 12, "IHDR", 4), 0);
    EXPECT_EQ(memcmp(png + 37, "IDAT", 4), 0);
    EXPECT_EQ(memcmp(png + 128, "IEND", 4), 0);

    std::vector<uint8_t> raw = inflate_idat(png);
    // Four rows, each with one filter byte and four 4-byte pixels: 4 * 17 = 68.
    ASSERT_EQ(raw.size(), 68u);
    // Row 3 starts at 51; skipping its filter byte and three pixels gives 64, the last pixel. The
    // expected colours here and in the corner test fit red XOR 16 * x and green XOR 16 * y, with
    // blue and alpha unchanged: 160 XOR 48 = 144 and 64 XOR 48 = 112.
    const uint8_t *bottom_right = &raw[3 * 17 + 1 + 3 * 4];
    EXPECT_EQ(std::vector<uint8_t>(bottom_right, bottom_right + 4), (std::vector<uint8_t>{144, 112, 220, 255}));
    EXPECT_EQ(raw[0], 0) << "filter byte";
    // A PNG chunk's CRC covers its type and data but not its length field: 4 + 13 = 17 bytes from
    // offset 12.
    EXPECT_EQ(crc32(0, png + 12, 17), be32(png + 29)) << "agrees with zlib's CRC";

    size_t len2 = 0;
    uint8_t *again = mrc_make_solid_png_4x4(160, 64, 220, 255, &len2);
    EXPECT_EQ(memcmp(png, again, 136), 0) << "deterministic";
    free(again);
    free(png);
}

TEST(Png, CornerPixelsOfOtherColours) {
    struct { uint8_t r, g, b, a; int x, y; uint8_t px[4]; } cases[] = {
        {0, 0, 0, 255, 3, 3, {48, 48, 0, 255}},
        {255, 255, 255, 255, 3, 0, {207, 255, 255, 255}},
        {24, 24, 32, 255, 0, 0, {24, 24, 32, 255}},
    };
    for (auto &c : cases) {
        // The length pointer is optional. The caller owns the returned image and frees it on each
        // pass.
        uint8_t *png = mrc_make_solid_png_4x4(c.r, c.g, c.b, c.a, nullptr);
        ASSERT_NE(png, nullptr);
        std::vector<uint8_t> raw = inflate_idat(png);
        const uint8_t *p = &raw[c.y * 17 + 1 + c.x * 4];
        EXPECT_EQ(memcmp(p, c.px, 4), 0) << int(c.r);
        free(png);
    }
}
