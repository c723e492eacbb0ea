// The demo's own player behind a server, in process and on a clock the test moves: its library
// (depth, not-found, the cap of a long folder, a URL on every file), an entry opened from the
// library playing with its own duration, tracks and chapters, the clock and the queue at the end
// of an item, refusals a person can act on, and the faults switched on the command line's
// settings or at run time (latency, a share of failures, changes applied later).
#include <gtest/gtest.h>

#include <yyjson.h>

#include <chrono>
#include <memory>
#include <string>

#include "demo_images.h"
#include "demo_json.h"
#include "demo_player.h"
#include "support.h"

namespace {

using mrct::body_of;
using mrct::request;
using mrct::status_of;

// A parsed answer body.
struct Json {
    // The document is parsed from the parameter, not from the member of the same name, which is
    // filled afterwards. Text that isn't valid JSON leaves doc null; the yyjson getters accept
    // null, so a bad answer shows up as failed expectations rather than a crash.
    explicit Json(const std::string &text) : doc(yyjson_read(text.data(), text.size(), 0)), text(text) {}
    ~Json() { yyjson_doc_free(doc); }
    // The destructor frees doc, so a copy would free the same document twice.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    yyjson_val *root() const { return yyjson_doc_get_root(doc); }
    // Takes a JSON Pointer, where array elements are addressed by index: "/entries/0/url" is the
    // url of the first entry. A path that leads nowhere gives null.
    yyjson_val *at(const char *pointer) const { return yyjson_ptr_get(root(), pointer); }
    // Gives 0.0 when the member is absent or isn't a number.
    double num(const char *pointer) const { return yyjson_get_num(at(pointer)); }
    // An absent member or one that isn't a string becomes an empty string, because a std::string
    // can't be built from a null pointer.
    std::string str(const char *pointer) const {
        const char *s = yyjson_get_str(at(pointer));
        return s ? s : "";
    }
    yyjson_doc *doc;
    // Kept so that a failed expectation can print the whole answer.
    std::string text;
};

// A server with the demo player on a clock of the test's own; the player's timer thread is off,
// so the test does its work with tick() after moving the clock.
struct Rig {
    // Milliseconds. Declared ahead of the player so that it has its value before the player is
    // built and can first ask for the time.
    int64_t now = 5000000;
    std::unique_ptr<demo::Player> player;
    mrct::server_ptr s{mrc_create()};

    // The faults reach the player through its options at construction; tests that switch them
    // later go through the demo.fault action instead.
    explicit Rig(demo::Faults f = {}, bool frozen = false) {
        demo::PlayerOptions o;
        o.threaded = false;
        o.frozen = frozen;
        o.faults = f;
        // The clock reads this object's own field through the captured pointer, so a Rig has to
        // stay where it was built. The unique_ptr member already rules out copying it.
        o.clock = [this] { return now; };
        player = std::make_unique<demo::Player>(o);
        // MCP is switched on for the fault test that calls a tool; the other tests here use REST.
        EXPECT_EQ(mrc_set_config_json(s.get(), "{\"enable_mcp\":true}"), MRC_OK);
        // The table is made from a reference to the player, so the player has to outlive the
        // server that calls through it.
        mrc_backend t = mrc::backend::table_for(*player);
        EXPECT_EQ(mrc_set_backend(s.get(), &t), MRC_OK);
    }
    // Releases the server first, while the player behind its backend still exists.
    ~Rig() { s.reset(); }

    // Runs one request in process and returns the whole response, status line included. The
    // Content-Type header is sent only along with a body.
    std::string raw(const std::string &method, const std::string &target, const std::string &body = "") {
        return mrct::dispatch(s.get(), request(method, target, body, body.empty() ? "" : "Content-Type: application/json\r\n"));
    }
    // The body of a request that must answer `want`.
    std::string ask(const std::string &method, const std::string &target, const std::string &body = "", int want = 200) {
        // The check is an EXPECT because a function that returns a value can't use ASSERT. On a
        // wrong status the body is still returned, and the caller's own checks run on it.
        std::string r = raw(method, target, body);
        EXPECT_EQ(status_of(r), want) << method << " " << target << " " << body << "\n" << r;
        return body_of(r);
    }
    // Moves the clock; the MRC_CHANGED_* bits the player's timer would announce.
    unsigned advance(double seconds) {
        // Seconds become whole milliseconds, with any further fraction cut off: 12.5 moves the
        // clock by 12500.
        now += static_cast<int64_t>(seconds * 1000);
        // With the player's thread off, due work happens inside this call. Moving the clock alone
        // announces nothing.
        return player->tick();
    }
};

// What a tick reports when playback runs past the end of a queue item, the last item included.
constexpr unsigned kAllDocuments = MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE;

// Encodes spaces and nothing else: "/Harbour Lights" becomes "/Harbour%20Lights". Names with other
// characters that are special in a query, such as & or #, would need more than this.
std::string browse_target(const std::string &source, const std::string &path) {
    std::string p;
    for (char c : path) p += c == ' ' ? std::string("%20") : std::string(1, c);
    return "/api/v1/browse?source=" + source + "&path=" + p;
}

// Walks down from show to season to episodes using the names each answer returns, so the titles in
// the library may change without breaking the test.
TEST(DemoLibrary, SeriesHaveSeasonsWithEpisodesAndEveryFileAUrl) {
    Rig r;
    Json sources(r.ask("GET", "/api/v1/sources"));
    ASSERT_EQ(yyjson_arr_size(sources.at("/sources")), 3u) << sources.text;
    // The order of the sources counts here; the not-found message tested below lists them in the
    // same order.
    EXPECT_EQ(sources.str("/sources/1/id"), "series");

    Json shows(r.ask("GET", browse_target("series", "/")));
    ASSERT_GE(yyjson_arr_size(shows.at("/entries")), 2u);
    EXPECT_TRUE(yyjson_get_bool(shows.at("/entries/0/is_dir"))) << shows.text;
    const std::string show = shows.str("/entries/0/name");
    Json seasons(r.ask("GET", browse_target("series", "/" + show)));
    ASSERT_GE(yyjson_arr_size(seasons.at("/entries")), 2u) << seasons.text;
    const std::string season = seasons.str("/entries/0/name");
    // This path ends in a slash while the one for the seasons doesn't: both forms have to find
    // their folder.
    Json episodes(r.ask("GET", browse_target("series", "/" + show + "/" + season + "/")));
    ASSERT_GE(yyjson_arr_size(episodes.at("/entries")), 3u) << episodes.text;
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(episodes.at("/entries"), i, n, e) {
        EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(e, "is_dir")));
        const char *url = yyjson_get_str(yyjson_obj_get(e, "url"));
        // Null is ruled out before the first character is read, so a missing url fails the test
        // without crashing it.
        EXPECT_TRUE(url != nullptr && *url != '\0');
        EXPECT_GT(yyjson_get_num(yyjson_obj_get(e, "duration_sec")), 60.0);
    }
    // For a folder below the cap, total and the number of entries sent agree. The long-folder test
    // covers the case where they differ.
    EXPECT_FALSE(yyjson_get_bool(episodes.at("/truncated")));
    EXPECT_EQ(yyjson_get_int(episodes.at("/total")), static_cast<int>(yyjson_arr_size(episodes.at("/entries"))));

    // Names are matched as given; the source also by its display name.
    EXPECT_EQ(status_of(r.raw("GET", browse_target("Series", "/" + show))), 200);
}

TEST(DemoLibrary, UnknownSourcesAndPathsAreNotFoundWithWhatExists) {
    Rig r;
    struct Case {
        const char *source, *path, *says;
    };
    // The first case names an unknown source and is answered with the known ids. The second uses
    // the id films but is answered with the display name Films. In the last, resolving ".." would
    // lead to a folder that exists, so the 404 shows that path segments are compared literally.
    const Case cases[] = {
        {"nonexistent", "/", "the sources are films, series, music"},
        {"films", "/Movies/Movies/Movies", "No folder '/Movies/Movies/Movies' in Films"},
        {"series", "/Harbour Lights/Season 9", "No folder"},
        {"series", "/Harbour Lights/../Harbour Lights", "No folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + ":" + c.path);
        Json a(r.ask("GET", browse_target(c.source, c.path), "", 404));
        EXPECT_EQ(a.str("/code"), "not_found");
        EXPECT_NE(a.str("/error").find(c.says), std::string::npos) << a.text;
    }
}

TEST(DemoLibrary, ALongFolderStatesItsCapAndTotal) {
    Rig r;
    // This folder has to hold more files than kBrowseCap, or the test shows nothing.
    Json a(r.ask("GET", browse_target("music", "/Singles")));
    EXPECT_EQ(yyjson_arr_size(a.at("/entries")), demo::kBrowseCap);
    EXPECT_TRUE(yyjson_get_bool(a.at("/truncated"))) << a.text.substr(0, 200);
    // The total counts the files before the cut, which lets a client say how many it isn't
    // showing.
    EXPECT_GT(yyjson_get_int(a.at("/total")), static_cast<int>(demo::kBrowseCap));
}

TEST(DemoLibrary, HomeAndTemplatesOfferFilesOfTheLibrary) {
    Rig r;
    Json home(r.ask("GET", "/api/v1/home"));
    ASSERT_GE(yyjson_arr_size(home.at("/rows")), 3u) << home.text.substr(0, 300);
    // The library's find returns null for a URL it doesn't hold, so this proves that the row
    // offers a real file and not just some text.
    EXPECT_NE(r.player->library().find(home.str("/rows/1/items/0/url")), nullptr) << home.text.substr(0, 300);
    Json lib(r.ask("GET", "/api/v1/templates?name=library&page=0"));
    EXPECT_NE(r.player->library().find(lib.str("/nodes/1/value")), nullptr) << lib.text;
    // Clicking that node plays it.
    r.ask("POST", "/api/v1/templates/click", "{\"path\":" + demo::quoted(lib.str("/nodes/1/path")) + "}");
    Json st(r.ask("GET", "/api/v1/state"));
    // The node's value was read before the click, and the state now has to name that same URL as
    // the one playing.
    EXPECT_EQ(st.str("/url"), lib.str("/nodes/1/value"));
    EXPECT_TRUE(yyjson_get_bool(st.at("/playing")));
    r.ask("GET", "/api/v1/templates?name=nowhere", "", 404);
    // An unknown template and a page past the last one are both answered with 404.
    r.ask("GET", "/api/v1/templates?name=settings&page=5", "", 404);
}

// The library object read in process supplies the expected values, and the answers over REST are
// compared with it. Two films are used, so values fixed for a single item wouldn't pass.
TEST(DemoPlayer, AnEntryOpenedFromTheLibraryPlaysWithItsOwnDurationTracksAndChapters) {
    Rig r;
    for (const char *film_index : {"/entries/0", "/entries/4"}) {
        Json films(r.ask("GET", browse_target("films", "/")));
        const std::string url = films.str((std::string(film_index) + "/url").c_str());
        const double duration = films.num((std::string(film_index) + "/duration_sec").c_str());
        const demo::MediaItem *item = r.player->library().find(url);
        ASSERT_NE(item, nullptr) << url;

        // Opening answers with the new state, so the checks below need no second request.
        Json st(r.ask("POST", "/api/v1/open", "{\"url\":" + demo::quoted(url) + "}"));
        EXPECT_EQ(st.str("/url"), url);
        EXPECT_EQ(st.str("/title"), item->title);
        // The duration listed while browsing and the one in the state have to agree, though each
        // passed through JSON text on its own.
        EXPECT_DOUBLE_EQ(st.num("/duration_sec"), duration);
        EXPECT_TRUE(yyjson_get_bool(st.at("/playing")));
        EXPECT_EQ(st.num("/position_sec"), 0.0);

        Json ch(r.ask("GET", "/api/v1/chapters"));
        ASSERT_EQ(yyjson_arr_size(ch.at("/chapters")), item->chapters.size());
        EXPECT_EQ(ch.str("/chapters/1/title"), item->chapters[1].title);
        Json tr(r.ask("GET", "/api/v1/tracks"));
        EXPECT_EQ(yyjson_arr_size(tr.at("/audio")), item->audio.size());
        EXPECT_EQ(yyjson_arr_size(tr.at("/subtitle")), item->subtitles.size());

        // Jumping to the last chapter moves to its start.
        const size_t last = item->chapters.size() - 1;
        // Chapter indexes start at 0, so the last one is the count less one. The position is
        // compared with the library's start time, and no tick runs in between that could move it.
        Json j(r.ask("POST", "/api/v1/chapter", "{\"index\":" + std::to_string(last) + "}"));
        EXPECT_DOUBLE_EQ(j.num("/position_sec"), item->chapters[last].start_sec);
        EXPECT_EQ(yyjson_get_int(j.at("/current_chapter")), static_cast<int>(last));
    }
    // A URL from elsewhere plays too, named after its file.
    Json other(r.ask("POST", "/api/v1/open", "{\"url\":\"https://example.com/talks/keynote.mp4\"}"));
    // The library has no title for this URL, so the last part of its path is used.
    EXPECT_EQ(other.str("/title"), "keynote.mp4");
}

// The position after each step: 0 while paused, 12.5 after 12.5 s at normal speed, then 12.5 + 10
// × 2 = 32.5 at double rate, and still 32.5 after 100 s paused.
TEST(DemoPlayer, StartsPausedAndTheClockRunsOnlyWhilePlaying) {
    Rig r;
    Json a(r.ask("GET", "/api/v1/state"));
    EXPECT_FALSE(yyjson_get_bool(a.at("/playing")));
    r.advance(30);
    EXPECT_EQ(Json(r.ask("GET", "/api/v1/state")).num("/position_sec"), a.num("/position_sec"));
    r.ask("POST", "/api/v1/play");
    r.advance(12.5);
    EXPECT_DOUBLE_EQ(Json(r.ask("GET", "/api/v1/state")).num("/position_sec"), 12.5);
    // The new rate applies from this moment on. Applied to the whole time played, it would give 45
    // instead of 32.5.
    r.ask("POST", "/api/v1/rate", "{\"rate\":2}");
    r.advance(10);
    EXPECT_DOUBLE_EQ(Json(r.ask("GET", "/api/v1/state")).num("/position_sec"), 32.5);
    r.ask("POST", "/api/v1/pause");
    r.advance(100);
    EXPECT_DOUBLE_EQ(Json(r.ask("GET", "/api/v1/state")).num("/position_sec"), 32.5);
}

TEST(DemoPlayer, FrozenClockHoldsThePosition) {
    // The empty braces mean no faults; the second argument freezes the clock.
    Rig r({}, true);
    r.ask("POST", "/api/v1/play");
    r.ask("POST", "/api/v1/seek", "{\"seconds\":90}");
    r.advance(60);
    Json st(r.ask("GET", "/api/v1/state"));
    // Frozen isn't paused: the player still reports that it is playing, and a seek still moves the
    // position. Only passing time has no effect.
    EXPECT_TRUE(yyjson_get_bool(st.at("/playing")));
    EXPECT_DOUBLE_EQ(st.num("/position_sec"), 90.0);
}

TEST(DemoPlayer, TheEndOfAnItemMovesToTheNextInTheQueueAndTheLastOnePausesAtItsEnd) {
    Rig r;
    Json q(r.ask("GET", "/api/v1/queue"));
    const size_t n = yyjson_arr_size(q.at("/items"));
    ASSERT_GE(n, 2u) << q.text;
    // Starting at item 0 keeps the loop counter equal to the queue index being played.
    r.ask("POST", "/api/v1/queue", "{\"op\":\"play\",\"index\":0}");
    for (size_t i = 0; i < n; ++i) {
        Json st(r.ask("GET", "/api/v1/state"));
        const std::string want = Json(r.ask("GET", "/api/v1/queue")).str(("/items/" + std::to_string(i) + "/url").c_str());
        EXPECT_EQ(st.str("/url"), want) << "item " << i;
        EXPECT_TRUE(yyjson_get_bool(st.at("/playing")));
        // Stops one second short of the end, whatever position the item began at. With a duration
        // of 600 and a position of 0 the clock moves 599 s, and the 1.5 s step below then reaches
        // 600.5, past the end.
        r.advance(st.num("/duration_sec") - st.num("/position_sec") - 1);
        EXPECT_EQ(Json(r.ask("GET", "/api/v1/state")).str("/url"), want) << "a second before its end";
        // The next item: every list of the player is announced with the state.
        EXPECT_EQ(r.advance(1.5), kAllDocuments) << "item " << i;
    }
    // The last round of the loop ran past the end of an item with nothing after it. The position
    // is held at the duration instead of running beyond it, and the queue still points at that
    // item.
    Json end(r.ask("GET", "/api/v1/state"));
    EXPECT_FALSE(yyjson_get_bool(end.at("/playing"))) << end.text;
    EXPECT_DOUBLE_EQ(end.num("/position_sec"), end.num("/duration_sec"));
    EXPECT_EQ(yyjson_get_int(Json(r.ask("GET", "/api/v1/queue")).at("/current")), static_cast<int>(n) - 1);
    // Playing again from the end starts the item over, in its first chapter: the player says so
    // (the server announces a play as the state alone).
    EXPECT_EQ(Json(r.ask("POST", "/api/v1/play")).num("/position_sec"), 0.0);
    // The clock doesn't move here; the tick only hands over the chapter change that the play left
    // pending. The mask allows other bits to be set as well.
    EXPECT_NE(r.advance(0) & MRC_CHANGED_CHAPTERS, 0u);
}

TEST(DemoPlayer, TheTimerAnnouncesTheMovingPositionAndEachChapterItEnters) {
    Rig r;
    Json ch(r.ask("GET", "/api/v1/chapters"));
    ASSERT_GE(yyjson_arr_size(ch.at("/chapters")), 3u) << ch.text;
    const double second = ch.num("/chapters/1/start_sec"), third = ch.num("/chapters/2/start_sec");
    // The steps below reach second + 1.5 and expect to be in the same chapter still, so the next
    // one mustn't start too soon.
    ASSERT_GT(third - second, 3.0);
    EXPECT_EQ(r.advance(5), 0u) << "paused: nothing moves";
    r.ask("POST", "/api/v1/play");
    // Half a second of play is too little for an announcement; the next half completes the second
    // and raises the state bit.
    EXPECT_EQ(r.advance(0.5), 0u);
    EXPECT_EQ(r.advance(0.5), static_cast<unsigned>(MRC_CHANGED_STATE)) << "once a second while playing";
    // Playing on into the next chapter.
    r.ask("POST", "/api/v1/seek", "{\"seconds\":" + demo::seconds_text(second - 0.5) + "}");
    // The position goes from half a second before the chapter to half a second after it, so the
    // moving position and the new chapter are announced together.
    EXPECT_EQ(r.advance(1), static_cast<unsigned>(MRC_CHANGED_STATE | MRC_CHANGED_CHAPTERS));
    EXPECT_TRUE(yyjson_get_bool(Json(r.ask("GET", "/api/v1/chapters")).at("/chapters/1/active")));
    EXPECT_EQ(r.advance(1), static_cast<unsigned>(MRC_CHANGED_STATE)) << "the same chapter";
    // A jump back to the start.
    r.ask("POST", "/api/v1/seek", "{\"seconds\":" + demo::seconds_text(third + 1) + "}");
    // From chapter 1 the seek lands in chapter 2. Just the chapter bit is tested, since the state
    // bit isn't the point here.
    EXPECT_NE(r.advance(1) & MRC_CHANGED_CHAPTERS, 0u);
    r.ask("POST", "/api/v1/stop");
    // The chapter bit comes alone: the clock no longer runs, so no moving position is announced.
    // The following tick has nothing left to tell.
    EXPECT_EQ(r.advance(1), static_cast<unsigned>(MRC_CHANGED_CHAPTERS)) << "stopped: back at the first chapter";
    EXPECT_EQ(r.advance(1), 0u);
}

TEST(DemoPlayer, RefusalsSayWhatIsAllowed) {
    Rig r;
    struct Case {
        const char *route, *body;
        int status;
        const char *says;
    };
    // The texts depend on the item and queue the player starts with: 5 chapters, so index 7 is out
    // of range, one audio track, and 4 queue items with the first one current. All cases share one
    // player, so they also rely on a refusal leaving that state alone.
    const Case cases[] = {
        {"rate", "{\"rate\":9}", 400, "Rate must be between 0.25 and 4"},
        {"chapter", "{\"index\":7}", 400, "Chapter 7 does not exist: this file has 5 chapters"},
        {"seek", "{\"seconds\":100000}", 400, "past the end: this file is"},
        {"volume", "{\"volume\":150}", 400, "Volume must be between 0 and 100"},
        {"track", "{\"kind\":\"audio\",\"index\":4}", 400, "Audio track 4 does not exist: this file has 1 audio track"},
        {"track", "{\"kind\":\"audio\",\"index\":-1}", 400, "Only subtitles can be turned off"},
        {"subtitles/load", "{\"path\":\"/tmp/notes.txt\"}", 400, "use a .srt, .ass"},
        {"subtitles/delay", "{\"delay_ms\":900000}", 400, "between -600000 and 600000 ms"},
        {"previous", "", 400, "No previous item: this is the first item of the queue"},
        {"queue", "{\"op\":\"remove\",\"index\":40}", 400, "Item 40 does not exist: the queue has 4 items"},
        {"menu/invoke", "{\"handler\":\"nope\"}", 404, "the handlers are playback.toggle"},
        {"action", "{\"name\":\"nope\"}", 404, "demo.fault"},
        {"action", "{\"name\":\"demo.fault\",\"args\":{\"latency\":5}}", 400, "Unknown fault 'latency'"},
        {"templates/click", "{\"path\":\"/settings/hw_decode\",\"value\":3}", 400, "send true or false"},
        {"open", "{\"url\":\"file:///x.mkv\",\"options\":{\"start_sec\":9999}}", 400, "is outside the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        Json a(r.ask("POST", std::string("/api/v1/") + c.route, c.body, c.status));
        // Compares a part of the message, so the wording around it can change.
        EXPECT_NE(a.str("/error").find(c.says), std::string::npos) << a.text;
    }
    // The library's own argument checks keep their texts.
    EXPECT_EQ(Json(r.ask("POST", "/api/v1/seek", "{}", 400)).str("/error"), "Missing numeric field 'seconds'");
}

TEST(DemoPlayer, CapturesAreRealSizePictures) {
    Rig r;
    for (const char *route : {"/api/v1/debug/frame.png", "/api/v1/debug/ui.png"}) {
        std::string a = r.raw("GET", route);
        // A 501 skips the test only when the encoder itself reports that it isn't implemented.
        // With a working encoder the same status fails at the assertion below.
        if (status_of(a) == 501 && mrc_png_encode(nullptr, 0, 0, 0, MRC_PIXEL_RGB, nullptr, nullptr) == MRC_ERR_NOT_IMPL)
            GTEST_SKIP() << "this build's mrc_png_encode is a placeholder";
        ASSERT_EQ(status_of(a), 200) << a.substr(0, 300);
        const std::string png = body_of(a);
        // A PNG begins with an 8-byte signature, then the length and type of the IHDR chunk, 4
        // bytes each, then width and height. These end at byte 24, which is as far as the test
        // reads.
        ASSERT_GT(png.size(), 24u);
        // PNG stores integers with the high byte first: 00 00 05 00 is 1280. The cast to uint8_t
        // comes first because char may be signed, and a byte of 0x80 or more would otherwise
        // spread its sign over the upper bits.
        auto be32 = [&](size_t at) {
            return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) | static_cast<uint8_t>(png[at + 3]);
        };
        const bool frame = std::string(route).find("frame") != std::string::npos;
        // The video frame has a fixed size, while the picture of the interface follows the demo's
        // window constants.
        EXPECT_EQ(be32(16), frame ? 1280u : static_cast<uint32_t>(demo::kWindowWidth));
        EXPECT_EQ(be32(20), frame ? 720u : static_cast<uint32_t>(demo::kWindowHeight));
    }
    // The frame shows the position: it changes as the clock runs.
    const std::string before = body_of(r.raw("GET", "/api/v1/debug/frame.png"));
    r.ask("POST", "/api/v1/play");
    r.advance(3);
    EXPECT_NE(body_of(r.raw("GET", "/api/v1/debug/frame.png")), before);
}

TEST(DemoFaults, LatencyDelaysEveryOperation) {
    // The values are latency_ms, fail_permille and async_ms, in that order.
    Rig r({40, 0, 0});
    // Latency is real waiting, so it is measured with the steady clock and not the test's own.
    // Only a lower bound is checked, because a busy machine can add any amount on top.
    const auto t0 = std::chrono::steady_clock::now();
    r.ask("GET", "/api/v1/state");
    r.ask("POST", "/api/v1/play");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 80) << "two operations with 40 ms latency each";
    // Switched off at run time, without waiting itself.
    Json f(r.ask("POST", "/api/v1/action", "{\"name\":\"demo.fault\",\"args\":{\"latency_ms\":0}}"));
    EXPECT_EQ(yyjson_get_int(f.at("/latency_ms")), 0);
    // Read from the player as well, to show that the answer reports the setting in force.
    EXPECT_EQ(r.player->faults().latency_ms, 0);
}

TEST(DemoFaults, TheSwitchRefusesWhatItCannotSetAndChangesNothingThen) {
    // Latency and failure share start above zero, so a refused switch that still wrote a 0 would
    // be noticed.
    Rig r({100, 5, 0});
    struct Case {
        const char *args, *says;
    };
    const Case cases[] = {
        {"[]", "demo.fault takes an object such as {\"latency_ms\":200}"},
        {"5", "demo.fault takes an object"},
        {"{\"latency_ms\":1.5}", "latency_ms takes a whole number from 0 to 60000"},
        {"{\"latency_ms\":\"100\"}", "latency_ms takes a whole number from 0 to 60000"},
        {"{\"latency_ms\":-1}", "latency_ms takes a whole number from 0 to 60000"},
        {"{\"async_ms\":60001}", "async_ms takes a whole number from 0 to 60000"},
        {"{\"fail_permille\":1001}", "fail_permille takes a whole number from 0 to 1000"},
        {"{\"fail_permille\":true}", "fail_permille takes a whole number from 0 to 1000"},
        {"{\"latency_ms\":18446744073709551615}", "latency_ms takes a whole number"},
        // One bad member refuses the whole switch: the good one before it is not applied.
        {"{\"latency_ms\":0,\"async\":5}", "Unknown fault 'async': use latency_ms, fail_permille or async_ms"},
        {"{\"latency_ms\":0,\"async_ms\":-5}", "async_ms takes a whole number"},
    };
    // After each refusal all three settings are read again. For {"latency_ms":0,"async":5} the
    // latency has to stay 100, so the members must all be checked before the first is stored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Json a(r.ask("POST", "/api/v1/action", std::string("{\"name\":\"demo.fault\",\"args\":") + c.args + "}", 400));
        EXPECT_EQ(a.str("/code"), "bad_request");
        EXPECT_NE(a.str("/error").find(c.says), std::string::npos) << a.text;
        const demo::Faults f = r.player->faults();
        EXPECT_EQ(f.latency_ms, 100);
        EXPECT_EQ(f.fail_permille, 5);
        EXPECT_EQ(f.async_ms, 0);
    }
    // Members left out keep their setting; no arguments, or {}, read the settings back.
    const std::string now = "{\"ok\":true,\"latency_ms\":100,\"fail_permille\":5,\"async_ms\":0}";
    EXPECT_EQ(r.ask("POST", "/api/v1/action", "{\"name\":\"demo.fault\"}"), now);
    EXPECT_EQ(r.ask("POST", "/api/v1/action", "{\"name\":\"demo.fault\",\"args\":{}}"), now);
    // 60000 is the highest value accepted, one below the 60001 refused above. The two settings
    // left out keep 100 and 5.
    EXPECT_EQ(r.ask("POST", "/api/v1/action", "{\"name\":\"demo.fault\",\"args\":{\"async_ms\":60000}}"),
              "{\"ok\":true,\"latency_ms\":100,\"fail_permille\":5,\"async_ms\":60000}");
}

TEST(DemoFaults, AShareOfOperationsFailsWithAMessage) {
    Rig r;
    r.ask("POST", "/api/v1/action", "{\"name\":\"demo.fault\",\"args\":{\"fail_permille\":100}}");
    int failed = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string a = r.raw("GET", "/api/v1/state");
        if (status_of(a) == 200) continue;
        ++failed;
        EXPECT_EQ(status_of(a), 500);
        EXPECT_EQ(Json(body_of(a)).str("/code"), "backend_error");
        EXPECT_GT(Json(body_of(a)).str("/error").size(), 20u) << a;
    }
    // 100 per mille of 1000 requests is 100 failures on average. For independent draws the
    // standard deviation is about 9.5, so these bounds lie roughly four of them away and a chance
    // miss is rare.
    EXPECT_GE(failed, 60);
    EXPECT_LE(failed, 140);
    // MCP sees the same failures as tool errors; demo.fault itself never fails.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(status_of(r.raw("POST", "/api/v1/action", "{\"name\":\"demo.fault\",\"args\":{\"fail_permille\":1000}}")), 200);
    // The share is now 1000 per mille, so one call is enough to see a failure. It arrives as a
    // tool result marked isError.
    const std::string mcp = mrct::tool_call(r.s.get(), "player_get_state");
    EXPECT_NE(mcp.find("\"isError\":true"), std::string::npos) << mcp;
}

TEST(DemoFaults, AsyncChangesAreAcknowledgedAtOnceAndAppliedLater) {
    Rig r({0, 0, 500});
    // The answer can't carry the state as it does without the delay, because the seek hasn't
    // happened yet.
    EXPECT_EQ(r.ask("POST", "/api/v1/seek", "{\"seconds\":100}"), "{\"ok\":true}") << "a plain acknowledgement";
    // One millisecond short of the 500 ms delay: the tick applies nothing and the position stays
    // 0. The next millisecond makes the change due.
    r.now += 499;
    EXPECT_EQ(r.player->tick(), 0u);
    EXPECT_EQ(Json(r.ask("GET", "/api/v1/state")).num("/position_sec"), 0.0);
    r.now += 1;
    EXPECT_EQ(r.player->tick(), static_cast<unsigned>(MRC_CHANGED_STATE | MRC_CHANGED_CHAPTERS))
        << "announced when applied, with the chapter it lands in";
    // Playback is paused, so the position is exactly the one asked for, with no time added since.
    EXPECT_EQ(Json(r.ask("GET", "/api/v1/state")).num("/position_sec"), 100.0);
    // Queue edits too: the queue now would be the old one.
    EXPECT_EQ(r.ask("POST", "/api/v1/queue", "{\"op\":\"remove\",\"index\":1}"), "{\"ok\":true}");
    // What cannot apply is refused at once, not later.
    r.ask("POST", "/api/v1/rate", "{\"rate\":9}", 400);
}

} // namespace
