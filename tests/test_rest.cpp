// REST player endpoints against a recording host backend: which arguments reach each operation
// for given bodies and queries, the 400 answers that never reach it, 501 for missing operations
// before any body check, the result and capture mappings, and the release of every handed-out
// text or buffer exactly once. A few checks run end to end against the simulated player.
#include "support.h"

#include <gtest/gtest.h>

#include <yyjson.h>

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>

namespace {

using mrct::server_ptr;


// Host backend that writes down each call and hands out what the test asks for.
struct recorder {
    std::string last; // "operation arg|arg..." of the latest call
    // Counts calls to operations and captures alike. Zero after a request proves that the server
    // answered it without reaching the host.
    int calls = 0;
    // Returned by both call() and capture(), whether or not a text or buffer goes out with it. A
    // test can therefore pair a failure code with a message.
    int rc = 0;
    // Kept apart from reply so that an empty text can be told from no text: with has_reply set and
    // reply empty, the server gets a valid pointer to a lone NUL instead of null.
    bool has_reply = false;
    std::string reply;     // handed out when has_reply
    size_t reply_len = 0;  // reported length; 0 lets the server measure
    bool png_buf = false;  // captures: hand out a buffer
    std::string png;       // its bytes (may be empty: a buffer of length 0)
    // handed goes up in hand() and released only in record_free(), so the two can match only when
    // the table was built with its free_buf.
    int handed = 0, released = 0;
    // Pointers given to the server and not yet released. It catches what the counters miss: if two
    // buffers go out, one is released twice and the other leaks, the counts still agree at 2, but
    // one pointer stays in here.
    std::set<void *> live;

    // Makes a fresh heap copy for each answer. The extra byte holds a NUL, so a reported length of
    // 0 can be measured on the text, and it keeps the allocation at one byte or more when n is 0.
    // It has to be malloc, because the test without free_buf expects the server to release with
    // free().
    void *hand(const void *bytes, size_t n) {
        char *p = static_cast<char *>(malloc(n + 1));
        memcpy(p, bytes, n);
        p[n] = '\0';
        handed++;
        live.insert(p);
        return p;
    }

    // Shared body of the JSON operations: writes the call down as text, hands out the reply if one
    // is set, then returns rc. The attribute counts the implicit this as argument 1, which makes
    // fmt number 4 and the first variadic argument number 5.
    int call(char **out_json, size_t *out_len, const char *fmt, ...) MRC_PRINTF(4, 5) {
        // The server must clear both outputs before it calls. An operation that hands out nothing
        // leaves them untouched, and the server can then read null as "no text".
        EXPECT_EQ(*out_json, nullptr);
        EXPECT_EQ(*out_len, 0u);
        // vsnprintf cuts a record longer than 1023 characters instead of overrunning the array, so
        // an expected record in the tables has to stay below that.
        char line[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        last = line;
        calls++;
        // Does not look at rc: a text handed out with a failure is the message the client should
        // see, and it has to be released just like a result.
        if (has_reply) {
            *out_json = static_cast<char *>(hand(reply.data(), reply.size()));
            *out_len = reply_len;
        }
        return rc;
    }

    // Capture counterpart of call(). It reports the true size of png, so an empty png gives a
    // non-null buffer of length 0, which the server has to treat differently from an image and
    // still release.
    int capture(const char *name, uint8_t **out_buf, size_t *out_len) {
        EXPECT_EQ(*out_buf, nullptr);
        EXPECT_EQ(*out_len, 0u);
        last = name;
        calls++;
        if (png_buf) {
            *out_buf = static_cast<uint8_t *>(hand(png.data(), png.size()));
            *out_len = png.size();
        }
        return rc;
    }
};

// Every slot receives the table's ctx as an untyped pointer, and this turns it back into the
// recorder that recording_table() stored there.
recorder *R(void *ctx) { return static_cast<recorder *>(ctx); }

// Stands in as the host's free_buf. erase() returns 0 for a pointer that is not live, which fails
// the test at the moment of the wrong release. The entry has to go on release because malloc may
// give the same address out again later.
void record_free(void *ctx, void *ptr) {
    recorder *r = R(ctx);
    EXPECT_EQ(r->live.erase(ptr), 1u) << "released twice or never handed out";
    r->released++;
    free(ptr);
}

// Builds a table whose slots all write to rec. The lambdas capture nothing, which lets them
// convert to plain function pointers, so the recorder can reach them only through ctx. Slots not
// assigned here stay as empty_table() made them. The table only points at rec, so rec must stay
// alive while requests are served.
mrc_backend recording_table(recorder *rec, bool with_free = true) {
    mrc_backend b = mrct::empty_table();
    b.ctx = rec;
    // With a null free_buf the server has to fall back to free(), and released then stays at 0.
    b.free_buf = with_free ? record_free : nullptr;
    b.get_state_json = [](void *c, char **o, size_t *l) { return R(c)->call(o, l, "get_state_json"); };
    // The second argument is JSON text. The table expects it compact, so options of { "a" : [1, 2]
    // } arrive as {"a":[1,2]}, while missing or null options arrive as {}.
    b.open_media = [](void *c, const char *u, const char *opt, char **o, size_t *l) {
        return R(c)->call(o, l, "open_media %s|%s", u, opt);
    };
    // One slot serves three routes: the table expects 0 from pause, 1 from play and 2 from toggle.
    b.set_playing = [](void *c, int m, char **o, size_t *l) { return R(c)->call(o, l, "set_playing %d", m); };
    // %g keeps six significant digits, so 10.0 is recorded as 10 and 18446744073709551615 as
    // 1.84467e+19. The flag is 1 only for a JSON true; "accurate":1 counts as absent and gives 0.
    b.seek = [](void *c, double s, int a, char **o, size_t *l) { return R(c)->call(o, l, "seek %g|%d", s, a); };
    b.set_rate = [](void *c, double r, char **o, size_t *l) { return R(c)->call(o, l, "set_rate %g", r); };
    // For both arguments -1 means not given, which is also what a member of the wrong type yields.
    // A number is cut towards zero and then held to the int range: 55.9 gives 55, -0.5 gives 0 and
    // 1e12 gives 2147483647.
    b.set_volume = [](void *c, int v, int m, char **o, size_t *l) {
        return R(c)->call(o, l, "set_volume %d|%d", v, m);
    };
    b.get_tracks_json = [](void *c, char **o, size_t *l) { return R(c)->call(o, l, "get_tracks_json"); };
    // The index must be a JSON integer, so 1.0 is refused although its value is whole. Minus one
    // is passed on as it is.
    b.select_track = [](void *c, const char *k, int i, char **o, size_t *l) {
        return R(c)->call(o, l, "select_track %s|%d", k, i);
    };
    b.get_chapters_json = [](void *c, char **o, size_t *l) { return R(c)->call(o, l, "get_chapters_json"); };
    // Unlike the volume, a large index is not held at the limit: 4294967297, which is 2^32 + 1, is
    // expected to arrive as 1.
    b.jump_chapter = [](void *c, int i, char **o, size_t *l) { return R(c)->call(o, l, "jump_chapter %d", i); };
    // Gets the request body byte for byte, spaces included, once it has parsed as some JSON value.
    // An empty body is replaced by {}.
    b.sub_search = [](void *c, const char *q, char **o, size_t *l) { return R(c)->call(o, l, "sub_search %s", q); };
    b.sub_load = [](void *c, const char *p, char **o, size_t *l) { return R(c)->call(o, l, "sub_load %s", p); };
    // The value may come as delay_ms or ms. A delay_ms of the wrong type does not end the search:
    // {"delay_ms":"5","ms":7} gives 7. When neither fits, the refusal names delay_ms.
    b.sub_set_delay = [](void *c, int d, char **o, size_t *l) { return R(c)->call(o, l, "sub_set_delay %d", d); };
    b.get_home_json = [](void *c, char **o, size_t *l) { return R(c)->call(o, l, "get_home_json"); };
    b.get_sources_json = [](void *c, char **o, size_t *l) { return R(c)->call(o, l, "get_sources_json"); };
    // A missing path becomes /, but an empty one (path=) is passed on as empty text. An empty
    // source, in contrast, is refused as missing.
    b.browse = [](void *c, const char *s, const char *p, char **o, size_t *l) {
        return R(c)->call(o, l, "browse %s|%s", s, p);
    };
    // The page is read from the decoded text: leading blanks are skipped and reading stops at the
    // first non-digit, so +%207x becomes two spaces and 7x, which gives 7. Negative pages become
    // 0, and 2147483648 is held at 2147483647.
    b.tpl_render = [](void *c, const char *n, int p, char **o, size_t *l) {
        return R(c)->call(o, l, "tpl_render %s|%d", n, p);
    };
    // A missing value arrives as the JSON text null, unlike the args of menu_invoke and
    // custom_action, which default to {}.
    b.tpl_click = [](void *c, const char *p, const char *v, char **o, size_t *l) {
        return R(c)->call(o, l, "tpl_click %s|%s", p, v);
    };
    b.menu_invoke = [](void *c, const char *h, const char *a, char **o, size_t *l) {
        return R(c)->call(o, l, "menu_invoke %s|%s", h, a);
    };
    b.capture_frame_png = [](void *c, uint8_t **o, size_t *l) { return R(c)->capture("capture_frame_png", o, l); };
    b.capture_ui_png = [](void *c, uint8_t **o, size_t *l) { return R(c)->capture("capture_ui_png", o, l); };
    // The table expects 100 for a limit that is missing, not a number, zero or negative, and 2000
    // for anything above 2000.
    b.get_logs_json = [](void *c, int n, char **o, size_t *l) { return R(c)->call(o, l, "get_logs_json %d", n); };
    b.custom_action = [](void *c, const char *n, const char *a, char **o, size_t *l) {
        return R(c)->call(o, l, "custom_action %s|%s", n, a);
    };
    return b;
}

// Gives each test its own server wired to its own recorder, and checks after each test that
// everything handed out came back.
class Rest : public ::testing::Test {
protected:
    void SetUp() override {
        s.reset(mrc_create());
        // A fatal check, so that a failed creation stops here and the null server is not used
        // below.
        ASSERT_TRUE(s);
        mrc_backend b = recording_table(&rec);
        ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    }
    // Runs while the server still exists, so a buffer that would be released only on its
    // destruction already counts as a leak. The live check covers a double release that hides a
    // leak in the counts.
    void TearDown() override {
        EXPECT_EQ(rec.handed, rec.released);
        EXPECT_TRUE(rec.live.empty());
    }
    std::string send(const std::string &method, const std::string &target, const std::string &body = "") {
        return mrct::dispatch(s.get(), mrct::request(method, target, body));
    }
    // Declared before s, so it is destroyed after it: the table's ctx points here for as long as
    // the server lives.
    recorder rec;
    server_ptr s;
};

// ---- arguments ----

struct arg_case {
    const char *method;
    const char *target;
    const char *body;
    // The record also pins the defaults and conversions, because it holds the values as the host
    // received them and not as the client sent them.
    const char *call;    // expected record, or null when the backend must not be reached
    const char *message; // the 400 message when call is null
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// arg_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const arg_case &c, std::ostream *os) { *os << c.method << " " << c.target << " " << c.body; }

// An array with static storage, so the pointer kept in the table stays valid. The path in it is
// valid in form and fails on length alone.
constexpr const char k_long_path_query[] =
    "/api/v1/browse?source=nas&path="
    "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Each row is one request and one expected outcome. Alternative names are tried in order, and a
// member of the wrong type counts as absent: {"url":5,"path":"p"} opens p. Of two members with the
// same name the first wins. A NUL is different: it refuses the request at once, even when a usable
// path follows the bad url. A row with a null call must also give its message, which the test
// compares in full.
const arg_case k_args[] = {
    {"GET", "/api/v1/state", "", "get_state_json", nullptr},
    {"GET", "/api/v1/tracks", "", "get_tracks_json", nullptr},
    {"GET", "/api/v1/chapters", "", "get_chapters_json", nullptr},
    {"GET", "/api/v1/home", "", "get_home_json", nullptr},
    {"GET", "/api/v1/sources", "", "get_sources_json", nullptr},
    // browse
    {"GET", "/api/v1/browse?source=nas", "", "browse nas|/", nullptr},
    {"GET", "/api/v1/browse?source=nas&path=", "", "browse nas|", nullptr},
    {"GET", "/api/v1/browse?path=%2Fmovies%2Fa+b&source=My%20NAS", "", "browse My NAS|/movies/a b", nullptr},
    {"GET", "/api/v1/browse?source=nas&path=%zz", "", "browse nas|/", nullptr}, // undecodable: absent
    {"GET", k_long_path_query, "", "browse nas|/", nullptr},                    // does not fit: absent
    {"GET", "/api/v1/browse?path=/x", "", nullptr, "Missing query param 'source'"},
    {"GET", "/api/v1/browse?source=&path=/x", "", nullptr, "Missing query param 'source'"},
    {"GET", "/api/v1/browse?source=%zz", "", nullptr, "Missing query param 'source'"},
    // templates
    {"GET", "/api/v1/templates?name=main", "", "tpl_render main|0", nullptr},
    {"GET", "/api/v1/templates?name=main&page=3", "", "tpl_render main|3", nullptr},
    {"GET", "/api/v1/templates?name=main&page=-2", "", "tpl_render main|0", nullptr},
    {"GET", "/api/v1/templates?name=main&page=abc", "", "tpl_render main|0", nullptr},
    {"GET", "/api/v1/templates?name=main&page=+%207x", "", "tpl_render main|7", nullptr},
    {"GET", "/api/v1/templates?name=main&page=2147483648", "", "tpl_render main|2147483647", nullptr},
    {"GET", "/api/v1/templates?name=main&page=99999999999999999999", "", "tpl_render main|2147483647", nullptr},
    {"GET", "/api/v1/templates?name=main&page=-99999999999999999999", "", "tpl_render main|0", nullptr},
    {"GET", "/api/v1/templates?name=main&page=%zz", "", "tpl_render main|0", nullptr},
    {"GET", "/api/v1/templates?name=main&page=000000000000000000000000000000000005", "", "tpl_render main|0", nullptr},
    {"GET", "/api/v1/templates?page=1", "", nullptr, "Missing query param 'name'"},
    // logs
    {"GET", "/api/v1/logs", "", "get_logs_json 100", nullptr},
    {"GET", "/api/v1/logs?limit=5", "", "get_logs_json 5", nullptr},
    {"GET", "/api/v1/logs?limit=2000", "", "get_logs_json 2000", nullptr},
    {"GET", "/api/v1/logs?limit=5000", "", "get_logs_json 2000", nullptr},
    {"GET", "/api/v1/logs?limit=0", "", "get_logs_json 100", nullptr},
    {"GET", "/api/v1/logs?limit=-3", "", "get_logs_json 100", nullptr},
    {"GET", "/api/v1/logs?limit=many", "", "get_logs_json 100", nullptr},
    {"GET", "/api/v1/logs?limit=%20%0912", "", "get_logs_json 12", nullptr},
    {"GET", "/api/v1/logs?limit=99999999999999999999", "", "get_logs_json 2000", nullptr},
    {"GET", "/api/v1/logs?limit=-99999999999999999999", "", "get_logs_json 100", nullptr},
    // subtitle search: the body as received
    {"POST", "/api/v1/subtitles/search", "", "sub_search {}", nullptr},
    {"POST", "/api/v1/subtitles/search", "[1,2]", "sub_search [1,2]", nullptr},
    {"POST", "/api/v1/subtitles/search", "{ \"q\" : \"x\" }", "sub_search { \"q\" : \"x\" }", nullptr},
    {"POST", "/api/v1/subtitles/search", "\"text\"", "sub_search \"text\"", nullptr},
    {"POST", "/api/v1/subtitles/search", "{q}", nullptr, "Invalid JSON body"},
    // play, pause, toggle ignore the body
    {"POST", "/api/v1/play", "", "set_playing 1", nullptr},
    {"POST", "/api/v1/pause", "not json", "set_playing 0", nullptr},
    {"POST", "/api/v1/toggle", "", "set_playing 2", nullptr},
    // body objects
    {"POST", "/api/v1/open", "", nullptr, "Expected JSON object body"},
    {"POST", "/api/v1/open", "{", nullptr, "Invalid JSON object body"},
    {"POST", "/api/v1/open", "[\"u\"]", nullptr, "Invalid JSON object body"},
    {"POST", "/api/v1/open", "{\"url\":\"u\"} x", nullptr, "Invalid JSON object body"},
    // open
    {"POST", "/api/v1/open", "{\"url\":\"u\"}", "open_media u|{}", nullptr},
    {"POST", "/api/v1/open", "{\"path\":\"/m/a.mkv\"}", "open_media /m/a.mkv|{}", nullptr},
    {"POST", "/api/v1/open", "{\"url\":5,\"path\":\"p\"}", "open_media p|{}", nullptr},
    {"POST", "/api/v1/open", "{\"url\":\"u\",\"url\":\"v\"}", "open_media u|{}", nullptr},
    {"POST", "/api/v1/open", "{\"url\":\"u\",\"options\":null}", "open_media u|{}", nullptr},
    {"POST", "/api/v1/open", "{\"url\":\"u\",\"options\":{ \"a\" : [1, 2] }}", "open_media u|{\"a\":[1,2]}", nullptr},
    {"POST", "/api/v1/open", "{\"url\":\"u\",\"options\":\"x\"}", "open_media u|\"x\"", nullptr},
    {"POST", "/api/v1/open", "{\"url\":\"a\\u0000b\",\"path\":\"p\"}", nullptr,
     "Argument 'url' must not contain a NUL character"},
    {"POST", "/api/v1/open", "{\"url\":\"a\\u0000b\"}", nullptr, "Argument 'url' must not contain a NUL character"},
    {"POST", "/api/v1/open", "{\"options\":{}}", nullptr, "Missing string field 'url'"},
    // seek and rate
    {"POST", "/api/v1/seek", "{\"seconds\":10}", "seek 10|0", nullptr},
    {"POST", "/api/v1/seek", "{\"seconds\":1.5,\"accurate\":true}", "seek 1.5|1", nullptr},
    {"POST", "/api/v1/seek", "{\"seconds\":-3,\"accurate\":1}", "seek -3|0", nullptr},
    {"POST", "/api/v1/seek", "{\"seconds\":18446744073709551615}", "seek 1.84467e+19|0", nullptr},
    {"POST", "/api/v1/seek", "{\"seconds\":\"10\"}", nullptr, "Missing numeric field 'seconds'"},
    {"POST", "/api/v1/rate", "{\"rate\":1.25}", "set_rate 1.25", nullptr},
    {"POST", "/api/v1/rate", "{\"rate\":true}", nullptr, "Missing numeric field 'rate'"},
    // volume, with the saturating conversion
    {"POST", "/api/v1/volume", "{}", "set_volume -1|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":55.9}", "set_volume 55|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":-0.5,\"muted\":false}", "set_volume 0|0", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":\"5\",\"muted\":1}", "set_volume -1|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"muted\":true}", "set_volume -1|1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":1e12}", "set_volume 2147483647|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":-1e12}", "set_volume -2147483648|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":2147483647.9}", "set_volume 2147483647|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":-2147483648.9}", "set_volume -2147483648|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":18446744073709551615}", "set_volume 2147483647|-1", nullptr},
    {"POST", "/api/v1/volume", "{\"volume\":-9223372036854775808}", "set_volume -2147483648|-1", nullptr},
    // track and chapter
    {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":1}", "select_track audio|1", nullptr},
    {"POST", "/api/v1/track", "{\"kind\":\"subtitle\",\"index\":-1}", "select_track subtitle|-1", nullptr},
    {"POST", "/api/v1/track", "{\"kind\":\"audio\",\"index\":1.0}", nullptr, "Missing 'kind' (string) and 'index' (int)"},
    {"POST", "/api/v1/track", "{\"index\":1}", nullptr, "Missing 'kind' (string) and 'index' (int)"},
    {"POST", "/api/v1/chapter", "{\"index\":-1}", "jump_chapter -1", nullptr},
    {"POST", "/api/v1/chapter", "{\"index\":4294967297}", "jump_chapter 1", nullptr},
    {"POST", "/api/v1/chapter", "{\"index\":1e2}", nullptr, "Missing integer field 'index'"},
    {"POST", "/api/v1/chapter", "{\"index\":\"2\"}", nullptr, "Missing integer field 'index'"},
    // subtitles
    {"POST", "/api/v1/subtitles/load", "{\"path\":\"a.srt\"}", "sub_load a.srt", nullptr},
    {"POST", "/api/v1/subtitles/load", "{\"path\":1,\"url\":\"http://x/s.vtt\"}", "sub_load http://x/s.vtt", nullptr},
    {"POST", "/api/v1/subtitles/load", "{}", nullptr, "Missing string field 'path' or 'url'"},
    {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":-250}", "sub_set_delay -250", nullptr},
    {"POST", "/api/v1/subtitles/delay", "{\"ms\":250}", "sub_set_delay 250", nullptr},
    {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":\"5\",\"ms\":7}", "sub_set_delay 7", nullptr},
    {"POST", "/api/v1/subtitles/delay", "{\"delay_ms\":1.5}", nullptr, "Missing integer field 'delay_ms'"},
    // templates, menus, actions
    {"POST", "/api/v1/templates/click", "{\"path\":\"a.b\"}", "tpl_click a.b|null", nullptr},
    {"POST", "/api/v1/templates/click", "{\"path\":\"a\",\"value\":null}", "tpl_click a|null", nullptr},
    {"POST", "/api/v1/templates/click", "{\"path\":\"a\",\"value\":{\"x\": true}}", "tpl_click a|{\"x\":true}", nullptr},
    {"POST", "/api/v1/templates/click", "{\"path\":\"a\",\"value\":3}", "tpl_click a|3", nullptr},
    {"POST", "/api/v1/templates/click", "{\"value\":3}", nullptr, "Missing string field 'path'"},
    {"POST", "/api/v1/menu/invoke", "{\"handler\":\"h\"}", "menu_invoke h|{}", nullptr},
    {"POST", "/api/v1/menu/invoke", "{\"handler\":2,\"path\":\"p\",\"args\":[1]}", "menu_invoke p|[1]", nullptr},
    {"POST", "/api/v1/menu/invoke", "{\"args\":[]}", nullptr, "Missing string field 'handler'"},
    {"POST", "/api/v1/action", "{\"name\":\"n\"}", "custom_action n|{}", nullptr},
    {"POST", "/api/v1/action", "{\"name\":\"n\",\"args\":{\"k\":\"v\"}}", "custom_action n|{\"k\":\"v\"}", nullptr},
    {"POST", "/api/v1/action", "{\"name\":\"n\",\"args\":null}", "custom_action n|{}", nullptr},
    {"POST", "/api/v1/action", "{\"args\":{}}", nullptr, "Missing string field 'name'"},
};

// Rest derives from the plain Test class, so the parameter support is mixed in separately. Each
// row runs as its own test with a new recorder, which is what lets the call count be compared with
// exactly 1 or 0.
class RestArgs : public Rest, public ::testing::WithParamInterface<arg_case> {
protected:
    void SetUp() override { Rest::SetUp(); }
    void TearDown() override { Rest::TearDown(); }
};

TEST_P(RestArgs, ReachTheBackend) {
    const arg_case &c = GetParam();
    // The same reply is armed for every row. Its return as the body shows that the host's text
    // passes through unchanged, and on a refused row nothing is handed out because the host is
    // never called.
    rec.has_reply = true;
    rec.reply = "{\"r\":1}";
    std::string resp = send(c.method, c.target, c.body);
    // A null call marks a row that must be refused before the host is reached, and only then is
    // message set.
    if (c.call) {
        EXPECT_EQ(mrct::status_of(resp), 200) << resp;
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.last, c.call);
        EXPECT_EQ(mrct::body_of(resp), "{\"r\":1}");
    } else {
        EXPECT_EQ(mrct::status_of(resp), 400) << resp;
        EXPECT_EQ(rec.calls, 0);
        EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "code"), "bad_request");
        EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "error"), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RestArgs, ::testing::ValuesIn(k_args));

// ---- results ----

struct result_case {
    // Also becomes part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    int rc;
    const char *reply; // handed-out text, or null
    size_t reply_len;  // reported length; 0 lets the server measure
    int status;
    // Decides how message is read: with a code it is compared with the answer's error member,
    // without one with the whole body.
    const char *code;    // null for success
    const char *message; // error message, or the exact success body
};

void PrintTo(const result_case &c, std::ostream *os) { *os << c.name; }

// Any rc other than 0 is a failure, positive ones included: 7 ends as 500 with backend_error. A
// text given with a failure replaces the standard message, but an empty one does not. A reported
// length wins over the NUL: 5 bytes of [1,2]-garbage give [1,2], and 3 of abcdef give abc. Where
// the standard wording applies, most rows take it from mrc_strerror() so that they follow a change
// of its text.
const result_case k_results[] = {
    {"ok_without_text", 0, nullptr, 0, 200, nullptr, "{\"ok\":true}"},
    {"ok_empty_text", 0, "", 0, 200, nullptr, "{\"ok\":true}"},
    {"ok_array_unchanged", 0, "[]", 0, 200, nullptr, "[]"},
    {"ok_given_length", 0, "[1,2]-garbage", 5, 200, nullptr, "[1,2]"},
    {"invalid", MRC_ERR_INVALID, nullptr, 0, 400, "bad_request", mrc_strerror(MRC_ERR_INVALID)},
    {"bad_request", MRC_ERR_BAD_REQUEST, nullptr, 0, 400, "bad_request", mrc_strerror(MRC_ERR_BAD_REQUEST)},
    {"bad_request_text", MRC_ERR_BAD_REQUEST, "volume out of range", 0, 400, "bad_request", "volume out of range"},
    {"not_found", MRC_ERR_NOT_FOUND, nullptr, 0, 404, "not_found", mrc_strerror(MRC_ERR_NOT_FOUND)},
    {"not_found_text", MRC_ERR_NOT_FOUND, "no such \"item\"", 0, 404, "not_found", "no such \"item\""},
    {"not_impl", MRC_ERR_NOT_IMPL, nullptr, 0, 501, "not_implemented", "Not implemented by backend"},
    {"not_impl_text", MRC_ERR_NOT_IMPL, "later", 0, 501, "not_implemented", "later"},
    {"positive", 7, nullptr, 0, 500, "backend_error", mrc_strerror(7)},
    {"positive_text", 7, "seven", 0, 500, "backend_error", "seven"},
    {"backend", MRC_ERR_BACKEND, "decoder crashed", 0, 500, "backend_error", "decoder crashed"},
    {"nomem", MRC_ERR_NOMEM, nullptr, 0, 500, "backend_error", mrc_strerror(MRC_ERR_NOMEM)},
    {"empty_text_is_no_message", MRC_ERR_NOT_FOUND, "", 0, 404, "not_found", mrc_strerror(MRC_ERR_NOT_FOUND)},
    {"given_length_cuts_message", MRC_ERR_BACKEND, "abcdef", 3, 500, "backend_error", "abc"},
    // Not valid UTF-8: each ill-formed byte becomes U+FFFD, and the message still reaches the client.
    {"invalid_utf8_message", MRC_ERR_NOT_FOUND, "\xff\xfe", 0, 404, "not_found", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

class RestResults : public Rest, public ::testing::WithParamInterface<result_case> {
protected:
    void SetUp() override { Rest::SetUp(); }
    void TearDown() override { Rest::TearDown(); }
};

TEST_P(RestResults, Mapping) {
    const result_case &c = GetParam();
    rec.rc = c.rc;
    // Taken from the pointer and not from the text, so that the rows with an empty text still hand
    // out a buffer.
    rec.has_reply = c.reply != nullptr;
    rec.reply = c.reply ? c.reply : "";
    rec.reply_len = c.reply_len;
    // Two operations with different argument lists must map results alike. Both requests use the
    // same server and recorder, so the second also shows that the first answer left nothing
    // behind.
    for (const char *target : {"/api/v1/state", "/api/v1/logs"}) {
        std::string resp = send("GET", target);
        ASSERT_EQ(mrct::status_of(resp), c.status) << resp;
        std::string body = mrct::body_of(resp);
        if (!c.code) {
            EXPECT_EQ(mrct::header_of(resp, "Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(body, c.message);
        } else {
            EXPECT_EQ(mrct::json_member(body, "code"), c.code) << body;
            EXPECT_EQ(mrct::json_member(body, "error"), c.message) << body;
        }
        EXPECT_EQ(rec.released, rec.handed); // released by the time the answer is back
    }
}

// The generator replaces the default numbering with the row's name, so a failing test says which
// mapping broke.
INSTANTIATE_TEST_SUITE_P(Table, RestResults, ::testing::ValuesIn(k_results),
                         [](const ::testing::TestParamInfo<result_case> &i) { return std::string(i.param.name); });

// ---- captures ----

struct capture_case {
    const char *name;
    int rc;
    // Separates no buffer at all from a buffer of length 0; both have empty bytes.
    bool buffer;
    // Copied into the recorder as a C string, so the bytes end at the first NUL and a row cannot
    // hold one inside its image.
    const char *bytes;
    int status;
    const char *message; // capture_failed message, null for success
};

// Success needs both rc 0 and a buffer that is not empty; otherwise the answer is 500 with the
// standard backend message. Only MRC_ERR_NOT_IMPL gets another failure status, 501, so
// MRC_ERR_INVALID is 500 here although it is 400 for the JSON operations. Bytes that start like a
// PNG are not shown as a message, whereas a text with one bad byte is: caf\xE9 arrives with U+FFFD
// in place of that byte.
const capture_case k_captures[] = {
    {"ok_without_buffer", 0, false, "", 500, mrc_strerror(MRC_ERR_BACKEND)},
    {"ok_empty_buffer", 0, true, "", 500, mrc_strerror(MRC_ERR_BACKEND)},
    {"not_impl", MRC_ERR_NOT_IMPL, false, "", 501, mrc_strerror(MRC_ERR_NOT_IMPL)},
    {"failed_with_buffer", MRC_ERR_BACKEND, true, "\x89PNG", 500, mrc_strerror(MRC_ERR_BACKEND)},
    // A text handed out with the failure is its message, as for the JSON operations.
    {"failed_with_message", MRC_ERR_STATE, true, "No video output to capture", 500, "No video output to capture"},
    {"invalid_with_message", MRC_ERR_INVALID, true, "Window is minimised", 500, "Window is minimised"},
    {"not_impl_with_message", MRC_ERR_NOT_IMPL, true, "Headless: no window", 501, "Headless: no window"},
    {"message_not_utf8", MRC_ERR_BACKEND, true, "caf\xE9", 500, "caf\xEF\xBF\xBD"},
    {"positive", 3, false, "", 500, mrc_strerror(3)},
    {"good", 0, true, "\x89PNG\r\n\x1a\n-image-bytes", 200, nullptr},
};

// All rows share one server and one recorder, so rc, png_buf and png must be set anew for each
// request, or a row would inherit the answer of the one before.
TEST_F(Rest, Captures) {
    for (const capture_case &c : k_captures) {
        for (const char *target : {"/api/v1/debug/frame.png", "/api/v1/debug/ui.png"}) {
            rec.rc = c.rc;
            rec.png_buf = c.buffer;
            rec.png = c.bytes;
            std::string resp = send("GET", target);
            ASSERT_EQ(mrct::status_of(resp), c.status) << c.name << " " << target;
            if (c.message) {
                EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "code"), "capture_failed") << c.name;
                EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "error"), c.message) << c.name;
            } else {
                EXPECT_EQ(mrct::header_of(resp, "Content-Type"), "image/png");
                // A capture shows the player at one moment, so a stored copy must not be served
                // for a later request.
                EXPECT_EQ(mrct::header_of(resp, "Cache-Control"), "no-store");
                EXPECT_EQ(mrct::body_of(resp), c.bytes);
            }
            EXPECT_EQ(rec.released, rec.handed) << c.name;
        }
    }
    // The ui route is the last one asked for, so this shows that it reaches its own slot and not
    // the frame capture.
    EXPECT_EQ(rec.last, "capture_ui_png");
}

// ---- missing operations ----

struct route_case {
    const char *method;
    const char *target;
    const char *message;
};

// The state route is left out because one of the tests below implements it. Browse and templates
// are asked for without their required parameter, which would give 400 if arguments were checked
// before the slot. The two captures have a message of their own.
const route_case k_player_routes[] = {
    {"GET", "/api/v1/tracks", "Not implemented by backend"},
    {"GET", "/api/v1/chapters", "Not implemented by backend"},
    {"GET", "/api/v1/home", "Not implemented by backend"},
    {"GET", "/api/v1/sources", "Not implemented by backend"},
    {"GET", "/api/v1/browse", "Not implemented by backend"},
    {"GET", "/api/v1/templates", "Not implemented by backend"},
    {"GET", "/api/v1/logs?limit=x", "Not implemented by backend"},
    {"GET", "/api/v1/debug/frame.png", "PNG capture not implemented by backend"},
    {"GET", "/api/v1/debug/ui.png", "PNG capture not implemented by backend"},
    {"POST", "/api/v1/subtitles/search", "Not implemented by backend"},
    {"POST", "/api/v1/play", "Not implemented by backend"},
    {"POST", "/api/v1/pause", "Not implemented by backend"},
    {"POST", "/api/v1/toggle", "Not implemented by backend"},
    {"POST", "/api/v1/open", "Not implemented by backend"},
    {"POST", "/api/v1/seek", "Not implemented by backend"},
    {"POST", "/api/v1/rate", "Not implemented by backend"},
    {"POST", "/api/v1/volume", "Not implemented by backend"},
    {"POST", "/api/v1/track", "Not implemented by backend"},
    {"POST", "/api/v1/chapter", "Not implemented by backend"},
    {"POST", "/api/v1/subtitles/load", "Not implemented by backend"},
    {"POST", "/api/v1/subtitles/delay", "Not implemented by backend"},
    {"POST", "/api/v1/templates/click", "Not implemented by backend"},
    {"POST", "/api/v1/menu/invoke", "Not implemented by backend"},
    {"POST", "/api/v1/action", "Not implemented by backend"},
};

// Bodies and queries that would each be refused with 400 if they were looked at.
void expect_all_501(mrc_server *s) {
    for (const route_case &c : k_player_routes) {
        // Only POST starts with P, so GET requests go out without a body.
        std::string resp = mrct::dispatch(s, mrct::request(c.method, c.target, c.method[0] == 'P' ? "{not json" : ""));
        // A fatal check in a helper leaves only the helper, which must therefore return void; the
        // calling test goes on with its next line.
        ASSERT_EQ(mrct::status_of(resp), 501) << c.target;
        EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "code"), "not_implemented") << c.target;
        EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "error"), c.message) << c.target;
    }
}

// Copies three members of the full table into an empty one, which leaves every other slot null.
// The final count of 1 is the state request itself, so none of the refused requests reached the
// recorder.
TEST(RestMissing, OnlyStateImplemented) {
    server_ptr s(mrc_create());
    recorder rec;
    mrc_backend b = recording_table(&rec);
    mrc_backend only = mrct::empty_table();
    only.ctx = &rec;
    only.free_buf = b.free_buf;
    only.get_state_json = b.get_state_json;
    ASSERT_EQ(mrc_set_backend(s.get(), &only), 0);
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state"))), 200);
    expect_all_501(s.get());
    EXPECT_EQ(rec.calls, 1);
}

// Covers both ways of having no host: a server that never got a table, and one whose table was
// taken away again.
TEST(RestMissing, NoBackendAtAll) {
    server_ptr s(mrc_create());
    expect_all_501(s.get());
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state"))), 501);
    recorder rec;
    mrc_backend b = recording_table(&rec);
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    // A null table is a valid argument and removes the current one. The requests after it must not
    // reach the recorder, which the count of 0 at the end confirms.
    ASSERT_EQ(mrc_set_backend(s.get(), nullptr), 0);
    expect_all_501(s.get());
    // The health route does not depend on a player, so it still answers when every player
    // operation is refused.
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/health"))), 200);
    EXPECT_EQ(rec.calls, 0);
}

// Without free_buf the server releases with free(); the sanitizer builds catch a leak or a
// double release here.
TEST(RestRelease, WithoutFreeBufUsesFree) {
    server_ptr s(mrc_create());
    recorder rec;
    mrc_backend b = recording_table(&rec, false);
    ASSERT_EQ(mrc_set_backend(s.get(), &b), 0);
    rec.has_reply = true;
    rec.reply = "{\"x\":1}";
    EXPECT_EQ(mrct::body_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state"))), "{\"x\":1}");
    // has_reply is still set, so this second request hands out a text together with the failure
    // and covers the release on the error path.
    rec.rc = MRC_ERR_NOT_FOUND;
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/state"))), 404);
    rec.rc = MRC_ERR_BACKEND;
    rec.png_buf = true;
    rec.png = "png";
    EXPECT_EQ(mrct::status_of(mrct::dispatch(s.get(), mrct::request("GET", "/api/v1/debug/frame.png"))), 500);
    // One buffer for the good state answer, one for the 404 and one for the failed capture. The
    // live set is of no use here, since nothing is erased from it without record_free.
    EXPECT_EQ(rec.handed, 3);
    EXPECT_EQ(rec.released, 0); // record_free was never called
}

// ---- against the simulated player ----

class RestFake : public ::testing::Test {
protected:
    // A new server with a newly installed simulated player for each test, so a file opened or a
    // position set in one test is not seen by the next.
    void SetUp() override {
        s.reset(mrc_create());
        ASSERT_EQ(mrc_install_fake_backend(s.get()), 0);
    }
    std::string send(const char *method, const char *target, const std::string &body = "") {
        return mrct::dispatch(s.get(), mrct::request(method, target, body));
    }
    server_ptr s;
};

TEST_F(RestFake, OpenSeekState) {
    std::string state = send("GET", "/api/v1/state");
    ASSERT_EQ(mrct::status_of(state), 200);
    // Checks only that the member is present, since the starting position is not part of what is
    // tested.
    EXPECT_NE(mrct::body_of(state).find("\"position_sec\":"), std::string::npos);

    std::string opened = send("POST", "/api/v1/open", "{\"url\":\"/media/movies/big.mkv\"}");
    ASSERT_EQ(mrct::status_of(opened), 200) << opened;
    // The player derives the title from the last part of the path, so /media/movies/big.mkv gives
    // big.mkv.
    EXPECT_EQ(mrct::json_member(mrct::body_of(opened), "title"), "big.mkv");

    std::string seeked = send("POST", "/api/v1/seek", "{\"seconds\":10}");
    ASSERT_EQ(mrct::status_of(seeked), 200);
    // Matches the start of the number only, so a position slightly past the target, such as 10.02,
    // is accepted too. The next line reads the state again to show that the seek changed the
    // player and not just its own answer.
    EXPECT_NE(mrct::body_of(seeked).find("\"position_sec\":10"), std::string::npos) << mrct::body_of(seeked);
    EXPECT_NE(mrct::body_of(send("GET", "/api/v1/state")).find("\"position_sec\":10"), std::string::npos);
}

TEST_F(RestFake, CaptureIsPng) {
    std::string resp = send("GET", "/api/v1/debug/frame.png");
    ASSERT_EQ(mrct::status_of(resp), 200);
    // Compares just the eight bytes of the PNG signature. They contain no NUL, so a plain string
    // literal can hold them.
    EXPECT_EQ(mrct::body_of(resp).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
}

// An empty url is still a string, so it passes the argument check, unlike an empty source in a
// browse query, which counts as missing.
TEST_F(RestFake, EmptyUrlIsThePlayersOwnRefusal) {
    std::string resp = send("POST", "/api/v1/open", "{\"url\":\"\"}"); // reaches the player, which refuses
    EXPECT_EQ(mrct::status_of(resp), 400);
    EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "code"), "bad_request");
}

} // namespace
