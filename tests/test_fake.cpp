// Simulated player through its backend table: every reply is compared as exact compact JSON
// text, the log ring and text cuts are checked, and captures are decoded with zlib.
#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <yyjson.h>
#include <zlib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// The outcome of one slot call, copied so that the player's buffer can be released before the test
// compares anything. An empty text means a refusal handed out no document.
struct reply {
    int rc;
    std::string json; // "" when nothing was handed out
};

// One simulated player and its filled table; every operation is called through the table.
struct player {
    // The table is zeroed before the constructor fills it, so an entry that the fill leaves alone
    // stays null. The reserved entries are checked for exactly that.
    mrc_fake_state *st = mrc_fake_create();
    mrc_backend b{};
    player() { mrc_fake_fill_vtable(st, &b); }
    ~player() { mrc_fake_destroy(st); }
    // A copy would hold the same state pointer and destroy it a second time.
    player(const player &) = delete;
    player &operator=(const player &) = delete;

    // Calls a JSON slot with the given arguments; the text is released through free_buf.
    template <typename Fn, typename... A>
    reply op(Fn mrc_backend::*slot, A... args) {
        // Starting from null lets a slot that refuses without writing its output be told apart
        // from one that returned text.
        char *out = nullptr;
        size_t len = 0;
        int rc = (b.*slot)(b.ctx, args..., &out, &len);
        reply r{rc, out ? std::string(out, len) : std::string()};
        if (out) {
            // The reported length must end at the terminator: a longer one, or a zero byte inside
            // the text, would make the two disagree.
            EXPECT_EQ(strlen(out), len);
        }
        // After a refusal this passes null, so the slot has to accept it. The text was copied into
        // the reply above, so nothing refers to the buffer any more.
        b.free_buf(b.ctx, out);
        return r;
    }

    // Reads the log through the same JSON slot that clients use, oldest line first; a limit of 0
    // asks for all lines. Should the text not parse, yyjson's accessors accept the null document
    // and the result is an empty list. The strings are copied before the document that owns them
    // is freed.
    std::vector<std::string> logs(int limit = 0) {
        reply r = op(&mrc_backend::get_logs_json, limit);
        std::vector<std::string> lines;
        yyjson_doc *d = yyjson_read(r.json.data(), r.json.size(), 0);
        yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(d), "logs");
        size_t i, n;
        yyjson_val *v;
        yyjson_arr_foreach(arr, i, n, v) lines.push_back(yyjson_get_str(v));
        yyjson_doc_free(d);
        return lines;
    }
    // A limit of 1 returns the newest line. Reading the log adds no line, so a test may call this
    // repeatedly between operations.
    std::string last_log() {
        std::vector<std::string> l = logs(1);
        return l.empty() ? "" : l[0];
    }
};

// The state document of a fresh player with some members replaced (values as JSON tokens),
// plus optional trailing members.
std::string state_doc(std::initializer_list<std::pair<const char *, std::string>> changes = {},
                      const std::string &tail = "") {
    // Documents are compared as text, so the order of these members is part of what is checked.
    // Values are kept as ready JSON tokens: 7200.0 needs its fraction and strings bring their own
    // quotes.
    std::vector<std::pair<std::string, std::string>> m = {
        {"ok", "true"}, {"url", "\"file:///media/demo/sample_4k.mkv\""}, {"title", "\"sample_4k.mkv\""},
        {"playing", "false"}, {"position_sec", "42.5"}, {"duration_sec", "7200.0"}, {"rate", "1.0"},
        {"volume", "80"}, {"muted", "false"}, {"active_video", "0"}, {"active_audio", "0"},
        {"active_subtitle", "0"}, {"subtitle_delay_ms", "0"}, {"current_chapter", "0"}};
    for (const auto &c : changes) {
        bool found = false;
        for (auto &kv : m)
            if (kv.first == c.first) kv.second = c.second, found = true;
        // A misspelt member name would otherwise leave the document unchanged and make the
        // comparison test the wrong thing.
        EXPECT_TRUE(found) << c.first;
    }
    std::string s = "{";
    // Every member but the first gets a comma in front, giving {"ok":true,"url":... and so on.
    for (size_t i = 0; i < m.size(); i++) s += (i ? ",\"" : "\"") + m[i].first + "\":" + m[i].second;
    // The tail lands just before the closing brace, so a caller must start it with a comma, as in
    // ,"accurate":true.
    return s + tail + "}";
}

// Adds quotes but escapes nothing, so the text given must hold no quote, backslash or control
// character.
std::string jstr(const std::string &s) { return "\"" + s + "\""; }

// One video, two audio and two subtitle tracks, with index 0 selected in each list. The counts set
// the index bounds in the selection test and make 2 the first index for a loaded subtitle. The
// subtitle loading test strips the final two characters, ]}, to append a track, so the subtitle
// list has to stay last.
const char *k_fresh_tracks =
    "{\"ok\":true,\"video\":[{\"index\":0,\"codec\":\"hevc\",\"resolution\":\"3840x2160\",\"selected\":true}],"
    "\"audio\":[{\"index\":0,\"lang\":\"en\",\"title\":\"English Atmos 7.1\",\"selected\":true},"
    "{\"index\":1,\"lang\":\"ja\",\"title\":\"Japanese TrueHD 5.1\",\"selected\":false}],"
    "\"subtitle\":[{\"index\":0,\"lang\":\"en\",\"title\":\"English (Embedded)\",\"path\":\"embedded:0\",\"selected\":true},"
    "{\"index\":1,\"lang\":\"zh\",\"title\":\"Chinese (Embedded)\",\"path\":\"embedded:1\",\"selected\":false}]}";

// ---- table, fresh state, reals ---------------------------------------------------------------

TEST(FakeTable, EverySlotSetAndVersioned) {
    player p;
    EXPECT_EQ(p.b.struct_size, sizeof(mrc_backend));
    EXPECT_EQ(p.b.abi_version, 1u);
    EXPECT_EQ(p.b.ctx, p.st);
    // The slots are listed by hand, so one added to the table is checked only once it is added
    // here as well.
    const void *slots[] = {
        (void *)p.b.free_buf, (void *)p.b.get_state_json, (void *)p.b.open_media, (void *)p.b.set_playing,
        (void *)p.b.seek, (void *)p.b.set_rate, (void *)p.b.set_volume, (void *)p.b.get_tracks_json,
        (void *)p.b.select_track, (void *)p.b.get_chapters_json, (void *)p.b.jump_chapter,
        (void *)p.b.sub_search, (void *)p.b.sub_load, (void *)p.b.sub_set_delay, (void *)p.b.get_home_json,
        (void *)p.b.get_sources_json, (void *)p.b.browse, (void *)p.b.tpl_render, (void *)p.b.tpl_click,
        (void *)p.b.menu_invoke, (void *)p.b.capture_frame_png, (void *)p.b.capture_ui_png,
        (void *)p.b.get_logs_json, (void *)p.b.custom_action};
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; i++) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    for (void *r : p.b.reserved) EXPECT_EQ(r, nullptr);
}

// A new player already has one log line. Tests that expect a refusal to write nothing therefore
// look for a log size of 1, not 0.
TEST(FakeCore, FreshStateAndLog) {
    player p;
    EXPECT_EQ(p.op(&mrc_backend::get_state_json).json, state_doc());
    EXPECT_EQ(p.op(&mrc_backend::get_logs_json, 0).json, "{\"ok\":true,\"logs\":[\"fake_player_initialized\"]}");
    // out_len may be NULL.
    char *out = nullptr;
    // Without a length the caller can only rely on the terminator, which the string built below
    // does.
    ASSERT_EQ(p.b.get_state_json(p.b.ctx, &out, nullptr), MRC_OK);
    EXPECT_EQ(std::string(out), state_doc());
    p.b.free_buf(p.b.ctx, out);
}

// Pins the number format of yyjson itself, on which the expected documents depend: a whole real
// must print as 7200.0, not 7200. If the library printed it otherwise, this test would show the
// cause behind many failing comparisons.
TEST(FakeCore, WriterKeepsFractionOnIntegralReals) {
    const std::pair<double, const char *> cases[] = {
        {7200.0, "7200.0"}, {1.0, "1.0"}, {0.0, "0.0"}, {42.5, "42.5"}, {0.25, "0.25"}, {-3.0, "-3.0"}};
    for (const auto &c : cases) {
        yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
        yyjson_mut_doc_set_root(d, yyjson_mut_real(d, c.first));
        char *t = yyjson_mut_write(d, 0, nullptr);
        EXPECT_STREQ(t, c.second);
        // The writer used the default allocator, so its text is released with free and not through
        // the player's table.
        free(t);
        yyjson_mut_doc_free(d);
    }
}

// ---- open -----------------------------------------------------------------------------------

TEST(FakeCore, OpenTitleAndStart) {
    struct open_case {
        const char *name, *url, *options, *title, *pos;
    };
    // The title is what follows the last slash, query and fragment included; if nothing follows,
    // it is the whole URL. A start time counts only as a number from 0 to the duration of 7200,
    // both included. Anything else starts at 0: 7200.5 is dropped, not clamped as a seek would be.
    // Options that do not parse, or whose root is an array, are ignored and the open still
    // succeeds.
    const open_case cases[] = {
        {"path title", "http://h/dir/movie.mkv", "{}", "movie.mkv", "0.0"},
        {"no slash", "movie_no_slash.mkv", nullptr, "movie_no_slash.mkv", "0.0"},
        {"trailing slash", "smb://nas/share/", "{}", "smb://nas/share/", "0.0"},
        {"query kept", "http://h/v/clip.mp4?token=1#t", "{}", "clip.mp4?token=1#t", "0.0"},
        {"start 90", "file:///a/b.mkv", "{\"start_sec\":90}", "b.mkv", "90.0"},
        {"start at duration", "file:///a/b.mkv", "{\"start_sec\":7200}", "b.mkv", "7200.0"},
        {"start real", "file:///a/b.mkv", "{\"start_sec\":12.75}", "b.mkv", "12.75"},
        {"start past end", "file:///a/b.mkv", "{\"start_sec\":7200.5}", "b.mkv", "0.0"},
        {"start negative", "file:///a/b.mkv", "{\"start_sec\":-1}", "b.mkv", "0.0"},
        {"start string", "file:///a/b.mkv", "{\"start_sec\":\"90\"}", "b.mkv", "0.0"},
        {"unparsable", "file:///a/b.mkv", "{start_sec:90", "b.mkv", "0.0"},
        {"array root", "file:///a/b.mkv", "[{\"start_sec\":90}]", "b.mkv", "0.0"},
        {"first member wins", "file:///a/b.mkv", "{\"start_sec\":30,\"start_sec\":60}", "b.mkv", "30.0"},
    };
    for (const open_case &c : cases) {
        player p;
        // Moves the player to chapter 1 at 1800 seconds first. The expected state has chapter 0
        // and the case's own position, so the open must reset both.
        p.op(&mrc_backend::jump_chapter, 1);
        reply r = p.op(&mrc_backend::open_media, c.url, c.options);
        EXPECT_EQ(r.rc, MRC_OK) << c.name;
        EXPECT_EQ(r.json, state_doc({{"url", jstr(c.url)}, {"title", jstr(c.title)}, {"playing", "true"},
                                     {"position_sec", c.pos}}))
            << c.name;
        EXPECT_EQ(p.last_log(), std::string("open: ") + c.url) << c.name;
    }
}

// Opening replaces the media, the position and the playing flag, while volume, mute, rate, track
// choice and subtitle delay carry over from before.
TEST(FakeCore, OpenKeepsSettingsAndRefusesEmptyUrl) {
    player p;
    p.op(&mrc_backend::set_volume, 30, 1);
    p.op(&mrc_backend::set_rate, 2.0);
    p.op(&mrc_backend::select_track, "audio", 1);
    p.op(&mrc_backend::sub_set_delay, 120);
    EXPECT_EQ(p.op(&mrc_backend::open_media, "/x/y.mp4", "{}").json,
              state_doc({{"url", "\"/x/y.mp4\""}, {"title", "\"y.mp4\""}, {"playing", "true"},
                         {"position_sec", "0.0"}, {"rate", "2.0"}, {"volume", "30"}, {"muted", "true"},
                         {"active_audio", "1"}, {"subtitle_delay_ms", "120"}}));
    // Counted before the refused calls, so that the check at the end shows they wrote no line.
    size_t lines = p.logs().size();
    EXPECT_EQ(p.op(&mrc_backend::open_media, "", "{}").rc, MRC_ERR_INVALID);
    EXPECT_EQ(p.op(&mrc_backend::open_media, (const char *)nullptr, "{}").rc, MRC_ERR_INVALID);
    EXPECT_EQ(p.op(&mrc_backend::open_media, (const char *)nullptr, "{}").json, "");
    EXPECT_EQ(p.logs().size(), lines);
}

// ---- play/pause, seek, rate, volume ---------------------------------------------------------

TEST(FakeCore, PlayPauseToggle) {
    // One player takes all the steps, so each starts from the state the previous one left. Resume
    // and pause set the state whatever it was: the second pause in a row stays paused. The unknown
    // modes 7 and -3 are both tried from paused and start playback.
    const std::pair<int, bool> steps[] = {{MRC_PLAY_TOGGLE, true}, {MRC_PLAY_TOGGLE, false}, {7, true},
                                          {MRC_PLAY_RESUME, true}, {MRC_PLAY_PAUSE, false}, {MRC_PLAY_PAUSE, false},
                                          {-3, true}};
    player p;
    for (const auto &s : steps) {
        reply r = p.op(&mrc_backend::set_playing, s.first);
        EXPECT_EQ(r.json, state_doc({{"playing", s.second ? "true" : "false"}})) << "mode " << s.first;
        EXPECT_EQ(p.last_log(), s.second ? "set_playing: playing" : "set_playing: paused");
    }
}

TEST(FakeCore, SeekClampsAndReportsAccurate) {
    struct seek_case {
        double seconds;
        int accurate;
        const char *pos, *acc, *log;
    };
    // A position outside 0 to 7200 is clamped and the call still succeeds. Any nonzero accurate
    // value is reported as true, while the log shows the number as given, 5 or -1. The log rounds
    // to two decimals, 123.456 to 123.46, but the state keeps the full value.
    const seek_case cases[] = {
        {-5, 0, "0.0", "false", "seek: 0.00 (accurate=0)"},
        {10000, 1, "7200.0", "true", "seek: 7200.00 (accurate=1)"},
        {123.456, 5, "123.456", "true", "seek: 123.46 (accurate=5)"},
        {7200, -1, "7200.0", "true", "seek: 7200.00 (accurate=-1)"},
        // Non-finite input: NaN keeps the position, infinities clamp.
        {NAN, 0, "42.5", "false", "seek: 42.50 (accurate=0)"},
        {INFINITY, 0, "7200.0", "false", "seek: 7200.00 (accurate=0)"},
        {-INFINITY, 0, "0.0", "false", "seek: 0.00 (accurate=0)"},
    };
    for (const seek_case &c : cases) {
        // A new player for each case puts the position back to 42.5, the value that NaN is
        // expected to keep.
        player p;
        reply r = p.op(&mrc_backend::seek, c.seconds, c.accurate);
        EXPECT_EQ(r.rc, MRC_OK);
        // The reply is the state document with one more member at the end, passed here as the
        // tail.
        EXPECT_EQ(r.json, state_doc({{"position_sec", c.pos}}, std::string(",\"accurate\":") + c.acc)) << c.log;
        EXPECT_EQ(p.last_log(), c.log);
    }
}

TEST(FakeCore, RateBounds) {
    struct rate_case {
        double rate;
        int rc;
        const char *shown, *log;
    };
    // Both bounds, 0.25 and 4.0, are accepted, and a rate beyond them is refused rather than
    // clamped. NaN needs its own row because it compares false with everything: a test for below
    // the minimum or above the maximum would let it through.
    const rate_case cases[] = {
        {0.25, MRC_OK, "0.25", "set_rate: 0.25"}, {4.0, MRC_OK, "4.0", "set_rate: 4.00"},
        {1.5, MRC_OK, "1.5", "set_rate: 1.50"},   {0.2, MRC_ERR_INVALID, nullptr, nullptr},
        {4.5, MRC_ERR_INVALID, nullptr, nullptr}, {NAN, MRC_ERR_INVALID, nullptr, nullptr},
        {INFINITY, MRC_ERR_INVALID, nullptr, nullptr}, {-INFINITY, MRC_ERR_INVALID, nullptr, nullptr},
    };
    for (const rate_case &c : cases) {
        player p;
        reply r = p.op(&mrc_backend::set_rate, c.rate);
        EXPECT_EQ(r.rc, c.rc) << c.rate;
        if (c.rc == MRC_OK) {
            EXPECT_EQ(r.json, state_doc({{"rate", c.shown}}));
            EXPECT_EQ(p.last_log(), c.log);
        } else {
            EXPECT_EQ(r.json, "");
            // Only the line from creation is there, and the state below still shows rate 1.0, so a
            // refusal leaves no trace.
            EXPECT_EQ(p.logs().size(), 1u);
            EXPECT_EQ(p.op(&mrc_backend::get_state_json).json, state_doc());
        }
    }
}

TEST(FakeCore, VolumeAndMute) {
    struct vol_step {
        int vol, muted;
        const char *volume, *shown_muted, *log;
    };
    // A negative argument means leave that value alone, so -1 and -7 keep the volume and a mute of
    // -1 keeps the flag. Zero is a real volume, values above 100 are clamped, and any positive
    // mute counts as on, 5 being logged as 1.
    const vol_step steps[] = {
        {150, -1, "100", "false", "set_volume: vol=100 muted=0"},
        {-1, 1, "100", "true", "set_volume: vol=100 muted=1"},
        {-1, -1, "100", "true", "set_volume: vol=100 muted=1"},
        {30, 0, "30", "false", "set_volume: vol=30 muted=0"},
        {-7, 5, "30", "true", "set_volume: vol=30 muted=1"},
        {0, -1, "0", "true", "set_volume: vol=0 muted=1"},
    };
    // The steps share one player, so a kept value is the one set earlier: the 30 of the fourth
    // step is still shown after the fifth passes -7.
    player p;
    for (const vol_step &s : steps) {
        EXPECT_EQ(p.op(&mrc_backend::set_volume, s.vol, s.muted).json,
                  state_doc({{"volume", s.volume}, {"muted", s.shown_muted}}))
            << s.log;
        EXPECT_EQ(p.last_log(), s.log);
    }
}

// ---- log ring and cuts ----------------------------------------------------------------------

TEST(FakeCore, LogRingKeepsLast64) {
    player p;
    // With the line from creation this makes 71 lines. A ring of 64 drops the oldest 7, which are
    // that first line and delays 1 to 6, so the oldest left is 7ms.
    for (int i = 1; i <= 70; i++) p.op(&mrc_backend::sub_set_delay, i);
    std::vector<std::string> all = p.logs(0);
    ASSERT_EQ(all.size(), 64u);
    EXPECT_EQ(all.front(), "sub_delay: 7ms");
    EXPECT_EQ(all.back(), "sub_delay: 70ms");
    // A positive limit picks the newest lines but still returns them oldest first.
    EXPECT_EQ(p.logs(3), (std::vector<std::string>{"sub_delay: 68ms", "sub_delay: 69ms", "sub_delay: 70ms"}));
    // Zero, a negative limit and any limit of 64 or more give the whole ring.
    for (int limit : {0, -1, 64, 100, 2000}) EXPECT_EQ(p.logs(limit), all) << limit;
    // One fewer than the ring holds drops just the oldest line, 7ms.
    EXPECT_EQ(p.logs(63).front(), "sub_delay: 8ms");
    EXPECT_EQ(p.logs(0), all); // reading writes no line
}

TEST(FakeCore, LongTextsAreCut) {
    player p;
    std::string url = "file:///" + std::string(592, 'a'); // 600 characters
    reply r = p.op(&mrc_backend::open_media, url.c_str(), "{}");
    ASSERT_EQ(r.rc, MRC_OK);
    // The URL is stored up to 511 characters and the title up to 127. The title comes from the 592
    // letters after the last slash.
    EXPECT_EQ(r.json, state_doc({{"url", jstr(url.substr(0, 511))}, {"title", jstr(std::string(127, 'a'))},
                                 {"playing", "true"}, {"position_sec", "0.0"}}));
    // A log line holds 255 characters; the prefix "open: " takes 6, leaving 249 for the URL.
    EXPECT_EQ(p.last_log(), "open: " + url.substr(0, 249));
    EXPECT_EQ(p.last_log().size(), 255u);
}

// A cut never splits a UTF-8 character and stray bytes are repaired, so the state and the log
// stay serialisable whatever text came in.
TEST(FakeCore, CutsKeepUtf8Valid) {
    player p;
    std::string e_acute = "\xC3\xA9";
    std::string url = "file:///";
    for (int i = 0; i < 300; i++) url += e_acute; // 608 bytes
    ASSERT_EQ(p.op(&mrc_backend::open_media, url.c_str(), "{}").rc, MRC_OK);
    // Each cut falls back to the last whole two-byte character. The URL keeps 8 + 502 = 510 bytes,
    // since byte 511 would be half a character. The log line keeps 6 + 8 + 240 = 254 of 255 for
    // the same reason.
    std::string stored = url.substr(0, 8 + 2 * 251), title, line = "open: " + url.substr(0, 8 + 2 * 120);
    // 63 characters are 126 bytes; a 127th byte would split the next one.
    for (int i = 0; i < 63; i++) title += e_acute;
    reply r = p.op(&mrc_backend::get_state_json);
    ASSERT_EQ(r.rc, MRC_OK);
    EXPECT_EQ(r.json, state_doc({{"url", jstr(stored)}, {"title", jstr(title)}, {"playing", "true"},
                                 {"position_sec", "0.0"}}));
    EXPECT_EQ(p.last_log(), line);

    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character but is followed by a dot.
    // Each bad byte becomes one question mark and the dot survives.
    r = p.op(&mrc_backend::open_media, "file:///a\xFF\xC3.mkv", "{}");
    ASSERT_EQ(r.rc, MRC_OK);
    EXPECT_EQ(r.json, state_doc({{"url", "\"file:///a??.mkv\""}, {"title", "\"a??.mkv\""}, {"playing", "true"},
                                 {"position_sec", "0.0"}}));
    // The first two bytes of a three-byte character end the text, so both are replaced. Searching
    // backwards from position 0 can match only at the start, which makes this a prefix check that
    // ignores the entries.
    EXPECT_EQ(p.op(&mrc_backend::browse, "\xE2\x82", "/").json.rfind("{\"ok\":true,\"source\":\"??\",\"path\":\"/\",", 0), 0u);
    EXPECT_EQ(p.last_log(), "browse: ??:/");
}

// ---- tracks, chapters, subtitles ------------------------------------------------------------

TEST(FakeMedia, TracksAndSelection) {
    player fresh;
    EXPECT_EQ(fresh.op(&mrc_backend::get_tracks_json).json, k_fresh_tracks);

    struct select_case {
        const char *kind;
        int index, rc;
        const char *field, *value;
    };
    // Valid indexes run from 0 to one below the number of tracks. The subtitle kind also takes -1,
    // meaning none, which audio refuses. Kinds are matched exactly, so "Audio" with a capital is
    // refused, as are an unknown kind and null.
    const select_case cases[] = {
        {"subtitle", -1, MRC_OK, "active_subtitle", "-1"}, {"subtitle", 1, MRC_OK, "active_subtitle", "1"},
        {"audio", 1, MRC_OK, "active_audio", "1"},         {"video", 0, MRC_OK, "active_video", "0"},
        {"subtitle", 2, MRC_ERR_INVALID, nullptr, nullptr}, {"subtitle", -2, MRC_ERR_INVALID, nullptr, nullptr},
        {"audio", 2, MRC_ERR_INVALID, nullptr, nullptr},    {"audio", -1, MRC_ERR_INVALID, nullptr, nullptr},
        {"video", 1, MRC_ERR_INVALID, nullptr, nullptr},    {"Audio", 0, MRC_ERR_INVALID, nullptr, nullptr},
        {"chapter", 0, MRC_ERR_INVALID, nullptr, nullptr},  {nullptr, 0, MRC_ERR_INVALID, nullptr, nullptr},
    };
    for (const select_case &c : cases) {
        player p;
        reply r = p.op(&mrc_backend::select_track, c.kind, c.index);
        std::string what = std::string(c.kind ? c.kind : "(null)") + "=" + std::to_string(c.index);
        EXPECT_EQ(r.rc, c.rc) << what;
        if (c.rc == MRC_OK) {
            EXPECT_EQ(r.json, state_doc({{c.field, c.value}})) << what;
            EXPECT_EQ(p.last_log(), "select_track: " + what);
        } else {
            EXPECT_EQ(r.json, "");
            EXPECT_EQ(p.logs().size(), 1u) << what;
        }
    }

    player off;
    off.op(&mrc_backend::select_track, "subtitle", -1);
    std::string tracks = off.op(&mrc_backend::get_tracks_json).json;
    // Cuts off the video and audio lists, whose selected tracks would otherwise match the search
    // below.
    std::string subs = tracks.substr(tracks.find("\"subtitle\":"));
    EXPECT_EQ(subs.find("\"selected\":true"), std::string::npos) << subs;
}

TEST(FakeMedia, ChaptersAndJump) {
    player p;
    // A format string with one placeholder per chapter for its active flag, so the same text
    // serves before and after the jump.
    const char *chapters =
        "{\"ok\":true,\"chapters\":[{\"index\":0,\"title\":\"Opening\",\"start_sec\":0.0,\"active\":%s},"
        "{\"index\":1,\"title\":\"Act II\",\"start_sec\":1800.0,\"active\":%s},"
        "{\"index\":2,\"title\":\"Finale\",\"start_sec\":5400.0,\"active\":%s}]}";
    char expect[512];
    snprintf(expect, sizeof expect, chapters, "true", "false", "false");
    EXPECT_EQ(p.op(&mrc_backend::get_chapters_json).json, expect);

    // Playback is started first to show that a jump moves the position to the chapter's start and
    // leaves the playing flag as it was.
    p.op(&mrc_backend::set_playing, MRC_PLAY_RESUME);
    EXPECT_EQ(p.op(&mrc_backend::jump_chapter, 2).json,
              state_doc({{"playing", "true"}, {"position_sec", "5400.0"}, {"current_chapter", "2"}}));
    EXPECT_EQ(p.last_log(), "jump_chapter: 2 (5400.0s)");
    snprintf(expect, sizeof expect, chapters, "false", "false", "true");
    EXPECT_EQ(p.op(&mrc_backend::get_chapters_json).json, expect);

    size_t lines = p.logs().size();
    // There are three chapters, so 3 is the first index past the end. Refused jumps write no log
    // line, as the count below confirms.
    for (int bad : {3, -1, 1000}) EXPECT_EQ(p.op(&mrc_backend::jump_chapter, bad).rc, MRC_ERR_INVALID) << bad;
    EXPECT_EQ(p.logs().size(), lines);
}

TEST(FakeMedia, SubtitleSearch) {
    // The second text of each pair starts at the query value and stops after the language, the
    // only parts that vary. Each falls back by itself: giving just a language keeps the query
    // "demo", and a query of 42 is ignored because it is not a string. Null, an array or text that
    // is not JSON gives both defaults, still with success.
    const std::pair<const char *, const char *> cases[] = {
        {nullptr, "\"demo\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"en\""},
        {"{}", "\"demo\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"en\""},
        {"{\"lang\":\"fr\"}", "\"demo\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"fr\""},
        {"{\"query\":42}", "\"demo\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"en\""},
        {"{\"query\":\"matrix\",\"lang\":\"de\",\"x\":1}",
         "\"matrix\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"de\""},
        {"[\"query\"]", "\"demo\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"en\""},
        {"not json", "\"demo\",\"results\":[{\"provider\":\"opensubtitles\",\"lang\":\"en\""},
    };
    player p;
    for (const auto &c : cases) {
        reply r = p.op(&mrc_backend::sub_search, c.first);
        EXPECT_EQ(r.rc, MRC_OK);
        // Joins the fixed start, the varying middle and the fixed end into the whole expected
        // reply.
        EXPECT_EQ(r.json, std::string("{\"ok\":true,\"query\":") + c.second +
                              ",\"filename\":\"sample.en.srt\",\"url\":\"https://subtitles.example.com/sample.en.srt\"}]}")
            << (c.first ? c.first : "(null)");
        EXPECT_EQ(p.last_log(), "sub_search");
    }
}

// Follows the subtitle table from its two embedded tracks until it is full. Loads take indexes 2
// to 15; the steps depend on one another because they share a single player.
TEST(FakeMedia, SubtitleLoadFillsSlots) {
    player p;
    EXPECT_EQ(p.op(&mrc_backend::sub_load, "/subs/a.srt").json, "{\"ok\":true,\"track_index\":2,\"path\":\"/subs/a.srt\"}");
    EXPECT_EQ(p.last_log(), "sub_load: /subs/a.srt");
    std::string tracks = p.op(&mrc_backend::get_tracks_json).json;
    std::string fresh = k_fresh_tracks;
    // Removes the closing ]} of the fresh document and appends the loaded track, selected, with
    // the brackets put back.
    std::string expect = fresh.substr(0, fresh.size() - 2) +
                         ",{\"index\":2,\"lang\":\"ext\",\"title\":\"External #2\",\"path\":\"/subs/a.srt\",\"selected\":true}]}";
    // Loading selects the new track, so the embedded one that was selected has to lose its flag in
    // the expected text.
    const std::string was = "\"path\":\"embedded:0\",\"selected\":true";
    expect.replace(expect.find(was), was.size(), "\"path\":\"embedded:0\",\"selected\":false");
    EXPECT_EQ(tracks, expect);
    EXPECT_EQ(p.op(&mrc_backend::get_state_json).json, state_doc({{"active_subtitle", "2"}}));

    // Fills the remaining slots, giving 16 tracks with indexes 0 to 15.
    for (int i = 3; i <= 15; i++) {
        std::string path = "/subs/" + std::to_string(i) + ".srt";
        EXPECT_EQ(p.op(&mrc_backend::sub_load, path.c_str()).json,
                  "{\"ok\":true,\"track_index\":" + std::to_string(i) + ",\"path\":\"" + path + "\"}");
    }
    // Selecting track 3 makes it visible whether the next load, into a full table, changes the
    // selection.
    p.op(&mrc_backend::select_track, "subtitle", 3);
    std::string long_path = "/full/" + std::string(400, 'p');
    // A load with no slot left still succeeds, answers with the last index and echoes the path,
    // but stores nothing: track 3 stays selected and slot 15 keeps /subs/15.srt.
    EXPECT_EQ(p.op(&mrc_backend::sub_load, long_path.c_str()).json,
              "{\"ok\":true,\"track_index\":15,\"path\":\"" + long_path + "\"}");
    EXPECT_EQ(p.op(&mrc_backend::get_state_json).json, state_doc({{"active_subtitle", "3"}}));
    tracks = p.op(&mrc_backend::get_tracks_json).json;
    EXPECT_NE(tracks.find("{\"index\":15,\"lang\":\"ext\",\"title\":\"External #15\",\"path\":\"/subs/15.srt\""),
              std::string::npos);
    EXPECT_EQ(tracks.find("\"index\":16"), std::string::npos);
    EXPECT_EQ(p.op(&mrc_backend::select_track, "subtitle", 15).rc, MRC_OK);
    // Index 16 is refused, so the extra load did not raise the track count either.
    EXPECT_EQ(p.op(&mrc_backend::select_track, "subtitle", 16).rc, MRC_ERR_INVALID);

    size_t lines = p.logs().size();
    EXPECT_EQ(p.op(&mrc_backend::sub_load, "").rc, MRC_ERR_INVALID);
    EXPECT_EQ(p.op(&mrc_backend::sub_load, (const char *)nullptr).rc, MRC_ERR_INVALID);
    EXPECT_EQ(p.logs().size(), lines);
}

TEST(FakeMedia, SubtitlePathIsCutWhenStored) {
    player p;
    std::string path = "/" + std::string(299, 's');
    // The reply echoes all 300 characters of the path, while the track list shows the stored copy,
    // cut to 255.
    EXPECT_EQ(p.op(&mrc_backend::sub_load, path.c_str()).json, "{\"ok\":true,\"track_index\":2,\"path\":\"" + path + "\"}");
    EXPECT_NE(p.op(&mrc_backend::get_tracks_json).json.find("\"path\":\"" + path.substr(0, 255) + "\",\"selected\":true"),
              std::string::npos);
}

TEST(FakeMedia, SubtitleDelayAnySign) {
    player p;
    // The delay may be negative and is not clamped at zero; state and log both keep the sign.
    EXPECT_EQ(p.op(&mrc_backend::sub_set_delay, -250).json, state_doc({{"subtitle_delay_ms", "-250"}}));
    EXPECT_EQ(p.last_log(), "sub_delay: -250ms");
}

// ---- library, templates, menus, actions -----------------------------------------------------

TEST(FakeLibrary, CannedDocuments) {
    player p;
    const std::string entries =
        "\"entries\":[{\"name\":\"Movies\",\"is_dir\":true},{\"name\":\"big_buck_bunny.mkv\",\"is_dir\":false}]}";
    struct doc_case {
        const char *name;
        reply r;
        std::string expect, log;
    };
    // Elements of a braced list are evaluated in order, so the calls run from top to bottom on one
    // player, and the log lines can be matched by position afterwards. Null arguments get
    // defaults: an empty template name, an empty source and the path "/". The page of -3 is echoed
    // unchecked.
    const doc_case cases[] = {
        {"home", p.op(&mrc_backend::get_home_json),
         "{\"ok\":true,\"rows\":[{\"id\":\"continue_watching\",\"title\":\"Continue Watching\",\"items\":"
         "[{\"title\":\"sample_4k.mkv\",\"url\":\"file:///media/demo/sample_4k.mkv\",\"position_sec\":42.5}]}]}",
         "fake_player_initialized"},
        {"sources", p.op(&mrc_backend::get_sources_json),
         "{\"ok\":true,\"sources\":[{\"id\":\"nas_smb\",\"type\":\"SMB3\"},{\"id\":\"local\",\"type\":\"LOCAL\"}]}",
         "fake_player_initialized"},
        {"template", p.op(&mrc_backend::tpl_render, (const char *)nullptr, -3),
         "{\"ok\":true,\"template\":\"\",\"page\":-3,\"nodes\":[{\"path\":\"/settings/hw_decode\","
         "\"widget\":\"toggle\",\"value\":true}]}",
         "fake_player_initialized"},
        {"browse defaults", p.op(&mrc_backend::browse, (const char *)nullptr, (const char *)nullptr),
         "{\"ok\":true,\"source\":\"\",\"path\":\"/\"," + entries, "browse: :/"},
        {"browse", p.op(&mrc_backend::browse, "nas_smb", "/Movies/Sci-Fi"),
         "{\"ok\":true,\"source\":\"nas_smb\",\"path\":\"/Movies/Sci-Fi\"," + entries, "browse: nas_smb:/Movies/Sci-Fi"},
    };
    std::vector<std::string> lines = p.logs();
    // The line from creation and the two browse calls; home, sources and template rendering write
    // none. For those rows the log text only marks that there is no line to compare.
    ASSERT_EQ(lines.size(), 3u);
    // Index 0 is the line from creation, so matching starts at 1 and moves on only for rows that
    // did log.
    size_t browse_line = 1;
    for (const doc_case &c : cases) {
        EXPECT_EQ(c.r.rc, MRC_OK) << c.name;
        EXPECT_EQ(c.r.json, c.expect) << c.name;
        if (c.log != "fake_player_initialized") {
            EXPECT_EQ(lines[browse_line++], c.log) << c.name;
        }
    }
}

TEST(FakeLibrary, HomeFollowsMedia) {
    player p;
    p.op(&mrc_backend::open_media, "http://h/show/ep1.mkv", "{}");
    // The seek has to follow the open, which puts the position back to 0. The home row then shows
    // the current title, URL and position rather than fixed sample values.
    p.op(&mrc_backend::seek, 600.0, 0);
    EXPECT_EQ(p.op(&mrc_backend::get_home_json).json,
              "{\"ok\":true,\"rows\":[{\"id\":\"continue_watching\",\"title\":\"Continue Watching\",\"items\":"
              "[{\"title\":\"ep1.mkv\",\"url\":\"http://h/show/ep1.mkv\",\"position_sec\":600.0}]}]}");
}

TEST(FakeLibrary, ClickMenuActionRememberAndEcho) {
    player p;
    std::string path(300, 'c'), handler(200, 'h');
    struct echo_case {
        reply r;
        std::string expect, log;
    };
    // The calls run in list order, so case i wrote log line i + 1. A null click value is echoed as
    // "null", while null arguments for a menu or an action become "{}". JSON passed in comes back
    // as an escaped string, not as a nested object. Replies carry names in full, but the log
    // shortens them: "tpl_click: " takes 11 of 255 characters and leaves 244, and a menu handler
    // is cut to 127.
    const echo_case cases[] = {
        {p.op(&mrc_backend::tpl_click, "/settings/hw_decode", "false"),
         "{\"ok\":true,\"clicked\":\"/settings/hw_decode\",\"value\":\"false\"}", "tpl_click: /settings/hw_decode"},
        {p.op(&mrc_backend::tpl_click, (const char *)nullptr, (const char *)nullptr),
         "{\"ok\":true,\"clicked\":\"\",\"value\":\"null\"}", "tpl_click: "},
        {p.op(&mrc_backend::tpl_click, path.c_str(), "{\"on\":true}"),
         "{\"ok\":true,\"clicked\":\"" + path + "\",\"value\":\"{\\\"on\\\":true}\"}", "tpl_click: " + path.substr(0, 244)},
        {p.op(&mrc_backend::menu_invoke, handler.c_str(), (const char *)nullptr),
         "{\"ok\":true,\"handler\":\"" + handler + "\",\"args\":\"{}\"}", "menu_invoke: " + handler.substr(0, 127)},
        {p.op(&mrc_backend::custom_action, "android.pip", "{\"a\":1}"),
         "{\"ok\":true,\"action\":\"android.pip\",\"args\":\"{\\\"a\\\":1}\"}", "custom_action: android.pip"},
        {p.op(&mrc_backend::custom_action, (const char *)nullptr, (const char *)nullptr),
         "{\"ok\":true,\"action\":\"\",\"args\":\"{}\"}", "custom_action: "},
    };
    std::vector<std::string> lines = p.logs();
    // One line from creation and one for each of the six calls.
    ASSERT_EQ(lines.size(), 7u);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        EXPECT_EQ(cases[i].r.rc, MRC_OK) << i;
        EXPECT_EQ(cases[i].r.json, cases[i].expect) << i;
        EXPECT_EQ(lines[i + 1], cases[i].log) << i;
    }
    // The third call, with its path of 300 characters, fills a log line completely.
    EXPECT_EQ(lines[3].size(), 255u);

    char click[512], menu[512], action[512];
    // This replaces the empty action remembered from the list above, and its 140 characters pass
    // the limit of 127.
    p.op(&mrc_backend::custom_action, std::string(140, 'a').c_str(), "{}");
    // The three buffers are larger than any expected text, so a shortened result comes from what
    // the player stored. It keeps the last value of each kind: the click is the 300-character path
    // cut to 255, and the menu handler is cut to 127.
    mrc_fake_remembered(p.st, click, sizeof click, menu, sizeof menu, action, sizeof action);
    EXPECT_EQ(std::string(click), path.substr(0, 255));
    EXPECT_EQ(std::string(menu), handler.substr(0, 127));
    EXPECT_EQ(std::string(action), std::string(127, 'a'));
}

// ---- captures -------------------------------------------------------------------------------

struct pixel {
    // Channels are plain ints, so a failure message prints numbers; eight-bit values would be
    // streamed as characters.
    int r, g, b, a;
    bool operator==(const pixel &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Top-left pixel of a 4x4 RGBA PNG: walks the chunks to IDAT and inflates it with zlib.
bool top_left(const uint8_t *png, size_t len, pixel *out) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (len < 8 || memcmp(png, sig, 8) != 0) return false;
    // A PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, 12 bytes
    // besides the data. Fewer than 12 bytes left cannot hold a chunk, which ends the walk.
    for (size_t at = 8; at + 12 <= len;) {
        // The length is big-endian. Widening each byte before the shift keeps a high first byte
        // from overflowing a signed int.
        size_t n = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        // Checked before the data is touched, so a length that runs past the buffer ends in
        // failure, not in a read beyond it.
        if (at + 12 + n > len) return false;
        if (memcmp(png + at + 4, "IDAT", 4) == 0) {
            // Four rows, each with one filter byte and four pixels of 4 bytes, make 4 * 17 = 68.
            uint8_t raw[68];
            uLongf raw_len = sizeof raw;
            // The whole image must be in this one chunk and inflate to exactly 68 bytes. The first
            // byte is the filter of the top row; only with filter 0 are the bytes after it the
            // pixel values themselves.
            if (uncompress(raw, &raw_len, png + at + 8, uLong(n)) != Z_OK || raw_len != 68 || raw[0] != 0) return false;
            *out = {raw[1], raw[2], raw[3], raw[4]};
            return true;
        }
        at += 12 + n;
    }
    return false;
}

TEST(FakeCapture, ColoursFollowPlayingState) {
    player p;
    using slot = int (*mrc_backend::*)(void *, uint8_t **, size_t *);
    struct capture_case {
        const char *name;
        int mode; // set_playing before the capture; -1 none
        slot which;
        pixel expect;
        const char *log;
    };
    // The rows share one player and build on each other: a mode of -1 keeps the state of the row
    // before, so "ui playing" runs while the third row's playback goes on. The frame's colour
    // changes with the playing flag, whereas the interface capture stays at 24, 24, 32 in both
    // states.
    const capture_case cases[] = {
        {"frame paused", -1, &mrc_backend::capture_frame_png, {160, 64, 220, 255}, "capture_frame_png"},
        {"ui paused", -1, &mrc_backend::capture_ui_png, {24, 24, 32, 255}, "capture_ui_png"},
        {"frame playing", MRC_PLAY_RESUME, &mrc_backend::capture_frame_png, {32, 180, 220, 255}, "capture_frame_png"},
        {"ui playing", -1, &mrc_backend::capture_ui_png, {24, 24, 32, 255}, "capture_ui_png"},
        {"frame paused again", MRC_PLAY_PAUSE, &mrc_backend::capture_frame_png, {160, 64, 220, 255}, "capture_frame_png"},
    };
    for (const capture_case &c : cases) {
        if (c.mode >= 0) p.op(&mrc_backend::set_playing, c.mode);
        uint8_t *png = nullptr;
        size_t len = 0;
        // Called straight through the table because the output is bytes; the text helper would
        // expect a terminator and no zero bytes inside.
        ASSERT_EQ((p.b.*c.which)(p.b.ctx, &png, &len), MRC_OK) << c.name;
        ASSERT_NE(png, nullptr);
        EXPECT_EQ(len, 136u) << c.name;
        pixel px{};
        EXPECT_TRUE(top_left(png, len, &px)) << c.name;
        EXPECT_TRUE(px == c.expect) << c.name << ": " << px.r << "," << px.g << "," << px.b << "," << px.a;
        // The pixel was copied out above, so the image can be released before the log is read.
        p.b.free_buf(p.b.ctx, png);
        EXPECT_EQ(p.last_log(), c.log) << c.name;
    }
    uint8_t *png = nullptr;
    EXPECT_EQ(p.b.capture_ui_png(p.b.ctx, &png, nullptr), MRC_OK); // out_len may be NULL
    p.b.free_buf(p.b.ctx, png);
}

} // namespace
