// mpv host: a real player (libmpv) behind the mrc backend table.
//
//   example_mpv_host [--port N] [--bind ADDR] [--token TEXT] [--video] [--paused] [--until-eof]
//                    [FILE...]
//
// Headless by default (vo=null, ao=null): it decodes and plays without a window or a sound
// card, which is what a remote-control test or a server box wants. --video opens mpv's own
// window and sound output; only then is there a window to capture (capture_ui_png).
//
// The files named on the command line form mpv's playlist, which is the play queue. The host
// prints "Listening on http://ADDR:PORT" once it serves, and a pairing code, and serves until
// SIGINT or SIGTERM (with --until-eof also until standard input ends).
//
// It is written in the asynchronous style. mpv applies every change on its own core thread, so
// an operation that changes the player only checks its arguments against what the host last
// heard from mpv, queues the mpv command (mpv_command_async / mpv_set_property_async) and
// answers at once with a plain acknowledgement ({"ok":true} over REST). The host's event
// thread observes mpv's properties; when mpv reports the change done it updates the host's
// cache and calls mrc_notify with the documents that changed, so event-stream and MCP
// subscribers see the new state, tracks, chapters or queue. The reading operations answer from
// that cache and never wait for mpv's core, so a busy player (a slow network open) delays no
// request. Queue edits, steps and opens are the exception that waits: each runs its playlist
// commands to the end (quick: mpv's core answers them even while a file opens), because where
// the next one puts an item or which item it steps to depends on them; they too answer a plain
// acknowledgement, before the new queue document and before the item has opened.
//
// mpv's behaviours that shape the mapping:
//  - mpv's "stop" unloads the file; the remote's stop is "paused at position 0" instead.
//  - Playlist moves name the entry whose place the moved one takes, not its final index.
//  - File names are bytes, not necessarily UTF-8: they are passed on as mpv reports them (the
//    library repairs invalid UTF-8 in what it sends to clients).
//  - At the end of the last item mpv would go idle and forget the file; keep-open holds it,
//    paused at the end.
//
// The custom action "mpv_property" ({"name":"volume"}) answers {"ok":true,"name":...,"value":...}
// with the property read from mpv at that moment: a way to compare what the remote shows with
// what the player has (the realplayer test uses it).
#include <mrc.h>

#include <mpv/client.h>
#include <yyjson.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- what the host knows of mpv ----------------------------------------------------------------

// Track kinds: the remote's name, mpv's "type" in track-list, and the property selecting one.
struct track_kind {
    const char *name;
    const char *mpv_type;
    const char *property;
};
constexpr track_kind k_kinds[] = {{"video", "video", "vid"}, {"audio", "audio", "aid"}, {"subtitle", "sub", "sid"}};
constexpr int k_kind_count = 3;

struct track {
    int64_t id = 0;
    bool selected = false, external = false;
    std::string lang, tag, title, codec, path; // tag: the language as the container names it
    int64_t w = 0, h = 0, channels = 0;
};

struct queue_item {
    std::string url, title;
};

// The player as mpv last reported it; guarded by host::mu.
struct player_cache {
    bool pause = false, idle = true, mute = false, eof = false;
    double time_pos = 0, duration = 0, speed = 1, volume = 100, sub_delay = 0;
    int64_t chapter = -1, playlist_pos = -1;
    std::string path, title;
    std::vector<track> tracks[k_kind_count];
    std::vector<std::pair<std::string, double>> chapters;
    std::vector<queue_item> playlist;
};

constexpr size_t k_log_lines = 2000;
constexpr int k_queue_max = 256; // the queue document holds at most this many items

struct host {
    mpv_handle *mpv = nullptr;
    mrc_server *srv = nullptr;
    bool video = false;
    std::atomic<bool> quit{false};
    std::mutex mu; // cache and logs
    player_cache c;
    // Queue edits one at a time, each waiting for mpv's playlist: where an edit puts an item
    // depends on the edits before it.
    std::mutex queue_mu;
    std::deque<std::string> logs;
};

void log_line(host &h, std::string line) {
    std::lock_guard<std::mutex> g(h.mu);
    if (h.logs.size() >= k_log_lines) h.logs.pop_front();
    h.logs.push_back(std::move(line));
}

// ---- JSON out ----------------------------------------------------------------------------------

// Texts handed to the server are malloc'd (free_buf releases them with free). Strings are
// copied as bytes: a file name that is not UTF-8 is written as it is rather than failing the
// whole document.
struct json_doc {
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = nullptr;
    json_doc() {
        root = yyjson_mut_obj(d);
        yyjson_mut_doc_set_root(d, root);
        yyjson_mut_obj_add_bool(d, root, "ok", true);
    }
    ~json_doc() { yyjson_mut_doc_free(d); }
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;

    yyjson_mut_val *str(const std::string &s) { return yyjson_mut_strncpy(d, s.data(), s.size()); }
    void add(yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) { yyjson_mut_obj_add(obj, yyjson_mut_str(d, key), v); }
    void add_str(yyjson_mut_val *obj, const char *key, const std::string &s) { add(obj, key, str(s)); }
    void add_int(yyjson_mut_val *obj, const char *key, int64_t v) { add(obj, key, yyjson_mut_sint(d, v)); }
    void add_num(yyjson_mut_val *obj, const char *key, double v) { add(obj, key, yyjson_mut_real(d, v)); }
    void add_bool(yyjson_mut_val *obj, const char *key, bool v) { add(obj, key, yyjson_mut_bool(d, v)); }

    int hand_out(char **out_json, size_t *out_len) {
        size_t len = 0;
        char *text = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_INF_AND_NAN_AS_NULL, &len);
        if (!text) return MRC_ERR_NOMEM;
        *out_json = text;
        *out_len = len;
        return MRC_OK;
    }
};

// A failure with the message the client sees.
int fail(int code, const std::string &message, char **out_json, size_t *out_len) {
    char *text = static_cast<char *>(malloc(message.size() + 1));
    if (text) {
        memcpy(text, message.c_str(), message.size() + 1);
        *out_json = text;
        *out_len = message.size();
    }
    return code;
}

// mpv's node as JSON (the mpv_property action).
yyjson_mut_val *node_json(yyjson_mut_doc *d, const mpv_node &n) {
    switch (n.format) {
    case MPV_FORMAT_STRING:
        return yyjson_mut_strcpy(d, n.u.string);
    case MPV_FORMAT_FLAG:
        return yyjson_mut_bool(d, n.u.flag != 0);
    case MPV_FORMAT_INT64:
        return yyjson_mut_sint(d, n.u.int64);
    case MPV_FORMAT_DOUBLE:
        return yyjson_mut_real(d, n.u.double_);
    case MPV_FORMAT_NODE_ARRAY: {
        yyjson_mut_val *a = yyjson_mut_arr(d);
        for (int i = 0; i < n.u.list->num; i++) yyjson_mut_arr_append(a, node_json(d, n.u.list->values[i]));
        return a;
    }
    case MPV_FORMAT_NODE_MAP: {
        yyjson_mut_val *o = yyjson_mut_obj(d);
        for (int i = 0; i < n.u.list->num; i++)
            yyjson_mut_obj_add(o, yyjson_mut_strcpy(d, n.u.list->keys[i]), node_json(d, n.u.list->values[i]));
        return o;
    }
    case MPV_FORMAT_BYTE_ARRAY:
        return yyjson_mut_uint(d, n.u.ba->size); // the size; bytes are no JSON
    default:
        return yyjson_mut_null(d);
    }
}

// ---- mpv nodes in ------------------------------------------------------------------------------

const mpv_node *member(const mpv_node &map, const char *key) {
    if (map.format != MPV_FORMAT_NODE_MAP) return nullptr;
    for (int i = 0; i < map.u.list->num; i++)
        if (strcmp(map.u.list->keys[i], key) == 0) return &map.u.list->values[i];
    return nullptr;
}
std::string member_str(const mpv_node &map, const char *key) {
    const mpv_node *v = member(map, key);
    return v && v->format == MPV_FORMAT_STRING ? v->u.string : "";
}
int64_t member_int(const mpv_node &map, const char *key, int64_t dflt = 0) {
    const mpv_node *v = member(map, key);
    if (!v) return dflt;
    if (v->format == MPV_FORMAT_INT64) return v->u.int64;
    if (v->format == MPV_FORMAT_DOUBLE) return static_cast<int64_t>(v->u.double_);
    return dflt;
}
double member_num(const mpv_node &map, const char *key) {
    const mpv_node *v = member(map, key);
    if (v && v->format == MPV_FORMAT_DOUBLE) return v->u.double_;
    if (v && v->format == MPV_FORMAT_INT64) return static_cast<double>(v->u.int64);
    return 0;
}
bool member_flag(const mpv_node &map, const char *key) {
    const mpv_node *v = member(map, key);
    return v && v->format == MPV_FORMAT_FLAG && v->u.flag;
}
template <class F> void for_each_entry(const mpv_node &list, F &&f) {
    if (list.format != MPV_FORMAT_NODE_ARRAY) return;
    for (int i = 0; i < list.u.list->num; i++) f(list.u.list->values[i]);
}

// The last path segment: what a queue item without a title shows.
std::string base_name(const std::string &url) {
    size_t slash = url.find_last_of('/');
    return slash == std::string::npos || slash + 1 == url.size() ? url : url.substr(slash + 1);
}

// The ISO 639 code in a container's language tag: mpv passes on what the file says, which may be
// a BCP 47 tag ("pt-BR"), upper case ("ENG") or a name ("English"). "" when there is none.
std::string iso639(const std::string &tag) {
    std::string code = tag.substr(0, tag.find_first_of("-_"));
    for (char &ch : code) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch < 'a' || ch > 'z') return "";
    }
    return code.size() == 2 || code.size() == 3 ? code : "";
}

void read_tracks(player_cache &c, const mpv_node &list) {
    for (auto &k : c.tracks) k.clear();
    for_each_entry(list, [&](const mpv_node &t) {
        std::string type = member_str(t, "type");
        for (int k = 0; k < k_kind_count; k++) {
            if (type != k_kinds[k].mpv_type) continue;
            track tr;
            tr.id = member_int(t, "id");
            tr.selected = member_flag(t, "selected");
            tr.external = member_flag(t, "external");
            tr.tag = member_str(t, "lang");
            tr.lang = iso639(tr.tag);
            tr.title = member_str(t, "title");
            tr.codec = member_str(t, "codec");
            tr.path = tr.external ? member_str(t, "external-filename") : "";
            tr.w = member_int(t, "demux-w");
            tr.h = member_int(t, "demux-h");
            tr.channels = member_int(t, "demux-channel-count");
            c.tracks[k].push_back(std::move(tr));
        }
    });
}

void read_chapters(player_cache &c, const mpv_node &list) {
    c.chapters.clear();
    for_each_entry(list, [&](const mpv_node &ch) { c.chapters.emplace_back(member_str(ch, "title"), member_num(ch, "time")); });
}

void read_playlist(player_cache &c, const mpv_node &list) {
    c.playlist.clear();
    int64_t current = -1;
    for_each_entry(list, [&](const mpv_node &e) {
        queue_item it;
        it.url = member_str(e, "filename");
        it.title = member_str(e, "title");
        if (it.title.empty()) it.title = base_name(it.url);
        if (member_flag(e, "current")) current = static_cast<int64_t>(c.playlist.size());
        c.playlist.push_back(std::move(it));
    });
    c.playlist_pos = current;
}

// ---- observed properties -----------------------------------------------------------------------

// Every property the host follows, the documents a change of it concerns, and where it goes in
// the cache. The position changes with every frame: it is cached without an announcement (the
// library re-reads the state periodically while streams are open, and every seek ends in a
// playback restart, which is announced).
struct observed {
    const char *name;
    mpv_format format;
    unsigned changes;
    void (*store)(player_cache &, const mpv_event_property &);
};

#define MPV_FLAG_INTO(field) [](player_cache &c, const mpv_event_property &p) { c.field = p.data && *static_cast<int *>(p.data); }
#define MPV_NUM_INTO(field, none) \
    [](player_cache &c, const mpv_event_property &p) { c.field = p.data ? *static_cast<double *>(p.data) : none; }
#define MPV_INT_INTO(field, none) \
    [](player_cache &c, const mpv_event_property &p) { c.field = p.data ? *static_cast<int64_t *>(p.data) : none; }
#define MPV_STR_INTO(field) \
    [](player_cache &c, const mpv_event_property &p) { c.field = p.data ? *static_cast<char **>(p.data) : ""; }
#define MPV_NODE_INTO(reader)                                                \
    [](player_cache &c, const mpv_event_property &p) {                       \
        mpv_node none{};                                                     \
        none.format = MPV_FORMAT_NONE;                                       \
        reader(c, p.data ? *static_cast<mpv_node *>(p.data) : none);         \
    }

const observed k_observed[] = {
    {"pause", MPV_FORMAT_FLAG, MRC_CHANGED_STATE, MPV_FLAG_INTO(pause)},
    {"idle-active", MPV_FORMAT_FLAG, MRC_CHANGED_STATE, MPV_FLAG_INTO(idle)},
    {"eof-reached", MPV_FORMAT_FLAG, 0, MPV_FLAG_INTO(eof)},
    {"mute", MPV_FORMAT_FLAG, MRC_CHANGED_STATE, MPV_FLAG_INTO(mute)},
    {"time-pos", MPV_FORMAT_DOUBLE, 0, MPV_NUM_INTO(time_pos, 0)},
    {"duration", MPV_FORMAT_DOUBLE, MRC_CHANGED_STATE, MPV_NUM_INTO(duration, 0)},
    {"speed", MPV_FORMAT_DOUBLE, MRC_CHANGED_STATE, MPV_NUM_INTO(speed, 1)},
    {"volume", MPV_FORMAT_DOUBLE, MRC_CHANGED_STATE, MPV_NUM_INTO(volume, 0)},
    {"sub-delay", MPV_FORMAT_DOUBLE, MRC_CHANGED_STATE, MPV_NUM_INTO(sub_delay, 0)},
    {"chapter", MPV_FORMAT_INT64, MRC_CHANGED_STATE | MRC_CHANGED_CHAPTERS, MPV_INT_INTO(chapter, -1)},
    {"path", MPV_FORMAT_STRING, MRC_CHANGED_STATE, MPV_STR_INTO(path)},
    {"media-title", MPV_FORMAT_STRING, MRC_CHANGED_STATE, MPV_STR_INTO(title)},
    {"track-list", MPV_FORMAT_NODE, MRC_CHANGED_STATE | MRC_CHANGED_TRACKS, MPV_NODE_INTO(read_tracks)},
    {"chapter-list", MPV_FORMAT_NODE, MRC_CHANGED_CHAPTERS, MPV_NODE_INTO(read_chapters)},
    {"playlist", MPV_FORMAT_NODE, MRC_CHANGED_QUEUE, MPV_NODE_INTO(read_playlist)},
};
constexpr uint64_t k_observed_count = sizeof k_observed / sizeof k_observed[0];

// Replies to asynchronous commands carry the name of what asked, for the log.
constexpr uint64_t k_reply_base = 1000;
const char *const k_reply_names[] = {"open", "play", "seek", "rate", "volume", "track", "chapter", "subtitle",
                                     "subtitle delay", "stop"};
enum reply_tag : uint64_t { R_OPEN, R_PLAY, R_SEEK, R_RATE, R_VOLUME, R_TRACK, R_CHAPTER, R_SUB, R_SUB_DELAY, R_STOP, R_COUNT };
static_assert(sizeof k_reply_names / sizeof k_reply_names[0] == R_COUNT, "a name for every reply tag");

// One event; the documents it changed.
unsigned handle_event(host &h, const mpv_event &e) {
    switch (e.event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
        if (e.reply_userdata == 0 || e.reply_userdata > k_observed_count) return 0;
        const observed &o = k_observed[e.reply_userdata - 1];
        const auto *p = static_cast<const mpv_event_property *>(e.data);
        mpv_event_property value = *p;
        if (value.format != o.format) value.data = nullptr; // unavailable (no file loaded)
        std::lock_guard<std::mutex> g(h.mu);
        o.store(h.c, value);
        return o.changes;
    }
    case MPV_EVENT_PLAYBACK_RESTART: // a seek or an open has completed: the position jumped
        return MRC_CHANGED_STATE;
    case MPV_EVENT_LOG_MESSAGE: {
        const auto *m = static_cast<const mpv_event_log_message *>(e.data);
        std::string line = std::string("[") + m->prefix + "] " + m->level + ": " + m->text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        log_line(h, std::move(line));
        return 0;
    }
    case MPV_EVENT_END_FILE: {
        const auto *end = static_cast<const mpv_event_end_file *>(e.data);
        if (end->reason == MPV_END_FILE_REASON_ERROR)
            log_line(h, std::string("host: could not play: ") + mpv_error_string(end->error));
        return MRC_CHANGED_STATE;
    }
    case MPV_EVENT_COMMAND_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY:
        if (e.error < 0 && e.reply_userdata >= k_reply_base && e.reply_userdata < k_reply_base + R_COUNT)
            log_line(h, std::string("host: ") + k_reply_names[e.reply_userdata - k_reply_base] +
                            " failed: " + mpv_error_string(e.error));
        return 0;
    default:
        return 0;
    }
}

void event_loop(host &h) {
    while (!h.quit.load()) {
        mpv_event *e = mpv_wait_event(h.mpv, -1);
        if (e->event_id == MPV_EVENT_SHUTDOWN) {
            // mpv quits by itself when its window is closed (or "q" is pressed in it): the
            // program ends as on SIGTERM.
            if (!h.quit.load()) kill(getpid(), SIGTERM);
            break;
        }
        if (e->event_id == MPV_EVENT_NONE) continue;
        unsigned what = handle_event(h, *e);
        if (what) mrc_notify(h.srv, what);
    }
}

// ---- asking mpv --------------------------------------------------------------------------------

host &of(void *ctx) { return *static_cast<host *>(ctx); }

int mpv_result(int err, char **out_json, size_t *out_len) {
    if (err >= 0) return MRC_OK; // accepted: mpv applies it; the event thread announces it
    return fail(MRC_ERR_BACKEND, std::string("mpv: ") + mpv_error_string(err), out_json, out_len);
}

std::vector<const char *> argv_of(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return argv;
}

// A command of plain text arguments, queued.
int command(host &h, reply_tag tag, const std::vector<std::string> &args, char **out_json, size_t *out_len) {
    std::vector<const char *> argv = argv_of(args);
    return mpv_result(mpv_command_async(h.mpv, k_reply_base + tag, argv.data()), out_json, out_len);
}

// A command that returns once mpv has run it (queue edits; quick, mpv's core answers them even
// while a file opens).
int command_now(host &h, const std::vector<std::string> &args, char **out_json, size_t *out_len) {
    std::vector<const char *> argv = argv_of(args);
    return mpv_result(mpv_command(h.mpv, argv.data()), out_json, out_len);
}

// An integer property as mpv has it now; -1 when it has none (playlist-pos with nothing open).
int64_t read_int(host &h, const char *name) {
    int64_t v = -1;
    if (mpv_get_property(h.mpv, name, MPV_FORMAT_INT64, &v) < 0) v = -1;
    return v;
}

int set_flag(host &h, reply_tag tag, const char *name, bool value, char **out_json, size_t *out_len) {
    int v = value ? 1 : 0;
    return mpv_result(mpv_set_property_async(h.mpv, k_reply_base + tag, name, MPV_FORMAT_FLAG, &v), out_json, out_len);
}

int set_number(host &h, reply_tag tag, const char *name, double value, char **out_json, size_t *out_len) {
    return mpv_result(mpv_set_property_async(h.mpv, k_reply_base + tag, name, MPV_FORMAT_DOUBLE, &value), out_json,
                      out_len);
}

std::string number_text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// Appends url to mpv's playlist, once mpv has done it; `start` < 0: the item plays from its
// beginning. loadfile takes named arguments, stable across mpv versions whose positional ones
// differ.
int append_item(host &h, const std::string &url, double start, char **out_json, size_t *out_len) {
    std::string start_text = number_text(start);
    mpv_node opt_values[1], opts_node, values[4], root;
    char *opt_keys[1] = {const_cast<char *>("start")};
    mpv_node_list opts{start >= 0 ? 1 : 0, opt_values, opt_keys};
    opt_values[0].format = MPV_FORMAT_STRING;
    opt_values[0].u.string = const_cast<char *>(start_text.c_str());
    opts_node.format = MPV_FORMAT_NODE_MAP;
    opts_node.u.list = &opts;
    char *keys[4] = {const_cast<char *>("name"), const_cast<char *>("url"), const_cast<char *>("flags"),
                     const_cast<char *>("options")};
    const char *texts[3] = {"loadfile", url.c_str(), "append"};
    for (int i = 0; i < 3; i++) {
        values[i].format = MPV_FORMAT_STRING;
        values[i].u.string = const_cast<char *>(texts[i]);
    }
    values[3] = opts_node;
    mpv_node_list args{4, values, keys};
    root.format = MPV_FORMAT_NODE_MAP;
    root.u.list = &args;
    // loadfile answers the new entry's id; without a result node to take it, libmpv leaks it.
    mpv_node result;
    int err = mpv_command_node(h.mpv, &root, &result);
    if (err >= 0) mpv_free_node_contents(&result);
    return mpv_result(err, out_json, out_len);
}

// A local path (no "scheme://") that names nothing: refused at once rather than acknowledged
// and then failing inside mpv, where the client would see it only in the logs.
bool missing_file(const std::string &path_or_url) {
    struct stat st;
    return path_or_url.find("://") == std::string::npos && stat(path_or_url.c_str(), &st) != 0;
}

// A new item at index `at` of mpv's playlist of n items; queue_mu held.
int insert_item(host &h, const std::string &url, double start, int64_t at, int64_t n, char **out_json, size_t *out_len) {
    if (n >= k_queue_max) return fail(MRC_ERR_INVALID, "Queue is full (256 items)", out_json, out_len);
    if (at < 0 || at > n) return fail(MRC_ERR_INVALID, "Index out of range", out_json, out_len);
    if (missing_file(url)) return fail(MRC_ERR_NOT_FOUND, "No such file: " + url, out_json, out_len);
    int rc = append_item(h, url, start, out_json, out_len);
    // mpv names the entry whose place the moved one takes.
    if (rc == MRC_OK && at < n) rc = command_now(h, {"playlist-move", std::to_string(n), std::to_string(at)}, out_json, out_len);
    return rc;
}

// Plays queue item `index` from its start, or the next or previous one ("next", "prev"), once
// mpv has made it the current item (it opens it afterwards); queue_mu held. The pause flag goes
// the asynchronous way like every other pause change: mpv runs queued requests in order, but
// one that waits for its answer may overtake them, and a pause sent just before must not win.
int play_item(host &h, const std::string &which, char **out_json, size_t *out_len) {
    int rc = set_flag(h, R_PLAY, "pause", false, out_json, out_len);
    if (rc != MRC_OK) return rc;
    if (which == "next" || which == "prev") return command_now(h, {"playlist-" + which}, out_json, out_len);
    return command_now(h, {"playlist-play-index", which}, out_json, out_len);
}

// ---- the documents -----------------------------------------------------------------------------

// Index of the selected track of kind k, -1 for none; mu held.
int selected_index(const player_cache &c, int k) {
    for (size_t i = 0; i < c.tracks[k].size(); i++)
        if (c.tracks[k][i].selected) return static_cast<int>(i);
    return -1;
}

int op_get_state(void *ctx, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_doc j;
    {
        std::lock_guard<std::mutex> g(h.mu);
        const player_cache &c = h.c;
        bool loaded = !c.idle && !c.path.empty();
        j.add_str(j.root, "url", loaded ? c.path : "");
        j.add_str(j.root, "title", loaded ? c.title : "");
        j.add_bool(j.root, "playing", loaded && !c.pause);
        double duration = loaded ? std::max(0.0, c.duration) : 0.0;
        double pos = loaded ? std::max(0.0, c.time_pos) : 0.0;
        if (duration > 0) pos = std::min(pos, duration);
        j.add_num(j.root, "position_sec", pos);
        j.add_num(j.root, "duration_sec", duration);
        j.add_num(j.root, "rate", c.speed);
        j.add_int(j.root, "volume", std::clamp<int64_t>(std::llround(c.volume), 0, 100));
        j.add_bool(j.root, "muted", c.mute);
        j.add_int(j.root, "active_video", selected_index(c, 0));
        j.add_int(j.root, "active_audio", selected_index(c, 1));
        j.add_int(j.root, "active_subtitle", selected_index(c, 2));
        j.add_int(j.root, "subtitle_delay_ms", std::llround(c.sub_delay * 1000.0));
        j.add_int(j.root, "current_chapter", loaded ? c.chapter : -1);
        j.add_int(j.root, "queue_index", c.playlist_pos);
    }
    return j.hand_out(out_json, out_len);
}

int op_get_tracks(void *ctx, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_doc j;
    {
        std::lock_guard<std::mutex> g(h.mu);
        for (int k = 0; k < k_kind_count; k++) {
            yyjson_mut_val *arr = yyjson_mut_arr(j.d);
            for (size_t i = 0; i < h.c.tracks[k].size(); i++) {
                const track &t = h.c.tracks[k][i];
                yyjson_mut_val *o = yyjson_mut_obj(j.d);
                j.add_int(o, "index", static_cast<int64_t>(i));
                j.add_bool(o, "selected", t.selected);
                j.add_int(o, "mpv_id", t.id);
                if (!t.codec.empty()) j.add_str(o, "codec", t.codec);
                if (!t.lang.empty()) j.add_str(o, "lang", t.lang);
                if (t.tag != t.lang) j.add_str(o, "language_tag", t.tag); // what the file says, when it differs
                if (!t.title.empty()) j.add_str(o, "title", t.title);
                if (k == 0 && t.w > 0 && t.h > 0) j.add_str(o, "resolution", std::to_string(t.w) + "x" + std::to_string(t.h));
                if (k == 1 && t.channels > 0) j.add_int(o, "channels", t.channels);
                if (k == 2) j.add_str(o, "path", t.external ? t.path : "embedded");
                yyjson_mut_arr_append(arr, o);
            }
            j.add(j.root, k_kinds[k].name, arr);
        }
    }
    return j.hand_out(out_json, out_len);
}

int op_get_chapters(void *ctx, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_doc j;
    {
        std::lock_guard<std::mutex> g(h.mu);
        yyjson_mut_val *arr = yyjson_mut_arr(j.d);
        for (size_t i = 0; i < h.c.chapters.size(); i++) {
            yyjson_mut_val *o = yyjson_mut_obj(j.d);
            j.add_int(o, "index", static_cast<int64_t>(i));
            j.add_str(o, "title", h.c.chapters[i].first);
            j.add_num(o, "start_sec", std::max(0.0, h.c.chapters[i].second));
            j.add_bool(o, "active", h.c.chapter == static_cast<int64_t>(i));
            yyjson_mut_arr_append(arr, o);
        }
        j.add(j.root, "chapters", arr);
    }
    return j.hand_out(out_json, out_len);
}

int op_get_queue(void *ctx, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_doc j;
    {
        std::lock_guard<std::mutex> g(h.mu);
        size_t n = std::min<size_t>(h.c.playlist.size(), k_queue_max);
        j.add_int(j.root, "current", h.c.playlist_pos < static_cast<int64_t>(n) ? h.c.playlist_pos : -1);
        yyjson_mut_val *arr = yyjson_mut_arr(j.d);
        for (size_t i = 0; i < n; i++) {
            yyjson_mut_val *o = yyjson_mut_obj(j.d);
            j.add_str(o, "url", h.c.playlist[i].url);
            j.add_str(o, "title", h.c.playlist[i].title);
            yyjson_mut_arr_append(arr, o);
        }
        j.add(j.root, "items", arr);
    }
    return j.hand_out(out_json, out_len);
}

int op_get_logs(void *ctx, int limit, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_doc j;
    {
        std::lock_guard<std::mutex> g(h.mu);
        yyjson_mut_val *arr = yyjson_mut_arr(j.d);
        size_t n = std::min(h.logs.size(), static_cast<size_t>(std::max(limit, 0)));
        for (size_t i = h.logs.size() - n; i < h.logs.size(); i++) yyjson_mut_arr_append(arr, j.str(h.logs[i]));
        j.add(j.root, "logs", arr);
    }
    return j.hand_out(out_json, out_len);
}

// ---- changes -----------------------------------------------------------------------------------

// A JSON object argument (the library has checked that it is well-formed).
struct json_in {
    yyjson_doc *doc;
    explicit json_in(const char *text) : doc(yyjson_read(text, strlen(text), 0)) {}
    ~json_in() { yyjson_doc_free(doc); }
    json_in(const json_in &) = delete;
    json_in &operator=(const json_in &) = delete;
    yyjson_val *get(const char *key) const { return yyjson_obj_get(yyjson_doc_get_root(doc), key); }
    int64_t index(const char *key, int64_t dflt) const {
        yyjson_val *v = get(key);
        return yyjson_is_int(v) ? yyjson_get_sint(v) : dflt;
    }
};

// open_media: the item goes into the queue after the current one and plays at once, so the rest
// of the queue stays and "previous" goes back to what played before.
int op_open(void *ctx, const char *url, const char *options_json, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_in opts(options_json);
    yyjson_val *start = opts.get("start_sec");
    double start_sec = yyjson_is_num(start) ? yyjson_get_num(start) : -1;
    if (yyjson_is_num(start) && !(start_sec >= 0))
        return fail(MRC_ERR_INVALID, "start_sec must be 0 or more", out_json, out_len);
    std::lock_guard<std::mutex> g(h.queue_mu);
    int64_t n = read_int(h, "playlist-count"), cur = read_int(h, "playlist-pos");
    int64_t at = cur >= 0 ? cur + 1 : n;
    int rc = insert_item(h, url, start_sec, at, n, out_json, out_len);
    if (rc == MRC_OK) rc = play_item(h, std::to_string(at), out_json, out_len);
    log_line(h, std::string("host: open ") + url);
    return rc;
}

int op_set_playing(void *ctx, int mode, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    bool pause_now, at_end;
    {
        std::lock_guard<std::mutex> g(h.mu);
        pause_now = mode == MRC_PLAY_PAUSE || (mode != MRC_PLAY_RESUME && !h.c.pause);
        at_end = h.c.eof;
    }
    // Held at the end of the last item, playing means playing it again.
    if (!pause_now && at_end) {
        int rc = command(h, R_PLAY, {"seek", "0", "absolute"}, out_json, out_len);
        if (rc != MRC_OK) return rc;
    }
    return set_flag(h, R_PLAY, "pause", pause_now, out_json, out_len);
}

int op_seek(void *ctx, double seconds, int accurate, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    double duration;
    bool loaded;
    {
        std::lock_guard<std::mutex> g(h.mu);
        duration = h.c.duration;
        loaded = !h.c.idle && !h.c.path.empty();
    }
    if (!loaded) return fail(MRC_ERR_STATE, "Nothing is playing", out_json, out_len);
    double target = std::max(0.0, seconds);
    if (duration > 0) target = std::min(target, duration);
    return command(h, R_SEEK, {"seek", number_text(target), accurate ? "absolute+exact" : "absolute+keyframes"},
                   out_json, out_len);
}

int op_set_rate(void *ctx, double rate, char **out_json, size_t *out_len) {
    if (!(rate >= 0.01 && rate <= 100.0))
        return fail(MRC_ERR_INVALID, "rate must be 0.01 to 100", out_json, out_len);
    return set_number(of(ctx), R_RATE, "speed", rate, out_json, out_len);
}

int op_set_volume(void *ctx, int vol, int muted, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    if (vol > 100 || vol < -1) return fail(MRC_ERR_INVALID, "volume must be 0 to 100", out_json, out_len);
    int rc = MRC_OK;
    if (vol >= 0) rc = set_number(h, R_VOLUME, "volume", vol, out_json, out_len);
    if (rc == MRC_OK && muted >= 0) rc = set_flag(h, R_VOLUME, "mute", muted != 0, out_json, out_len);
    return rc;
}

int op_select_track(void *ctx, const char *kind, int index, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    int k = -1;
    for (int i = 0; i < k_kind_count; i++)
        if (strcmp(kind, k_kinds[i].name) == 0) k = i;
    if (k < 0) return fail(MRC_ERR_INVALID, "kind must be audio, subtitle or video", out_json, out_len);
    std::string id = "no";
    if (index >= 0) {
        std::lock_guard<std::mutex> g(h.mu);
        if (static_cast<size_t>(index) >= h.c.tracks[k].size())
            return fail(MRC_ERR_INVALID, std::string("No ") + kind + " track " + std::to_string(index), out_json, out_len);
        id = std::to_string(h.c.tracks[k][static_cast<size_t>(index)].id);
    }
    return command(h, R_TRACK, {"set", k_kinds[k].property, id}, out_json, out_len);
}

int op_jump_chapter(void *ctx, int index, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    {
        std::lock_guard<std::mutex> g(h.mu);
        if (index < 0 || static_cast<size_t>(index) >= h.c.chapters.size())
            return fail(MRC_ERR_INVALID, "No chapter " + std::to_string(index), out_json, out_len);
    }
    return command(h, R_CHAPTER, {"set", "chapter", std::to_string(index)}, out_json, out_len);
}

int op_sub_load(void *ctx, const char *path_or_url, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    if (missing_file(path_or_url))
        return fail(MRC_ERR_NOT_FOUND, std::string("No such subtitle file: ") + path_or_url, out_json, out_len);
    // "select" shows it at once; the new track appears in the tracks document when mpv has it.
    return command(h, R_SUB, {"sub-add", path_or_url, "select"}, out_json, out_len);
}

int op_sub_set_delay(void *ctx, int delay_ms, char **out_json, size_t *out_len) {
    return set_number(of(ctx), R_SUB_DELAY, "sub-delay", delay_ms / 1000.0, out_json, out_len);
}

// Stop keeps the item: paused at 0 (mpv's own stop would unload it).
int op_stop(void *ctx, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    int rc = set_flag(h, R_STOP, "pause", true, out_json, out_len);
    if (rc == MRC_OK) rc = command(h, R_STOP, {"seek", "0", "absolute+exact"}, out_json, out_len);
    return rc;
}

int op_step(void *ctx, int delta, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    std::lock_guard<std::mutex> g(h.queue_mu); // a step moves the current item like a queue edit
    int64_t pos = read_int(h, "playlist-pos"), count = read_int(h, "playlist-count");
    int64_t target = pos < 0 ? (delta > 0 ? 0 : -1) : pos + (delta > 0 ? 1 : -1); // none current: next is the first
    if (target < 0 || target >= count)
        return fail(MRC_ERR_INVALID, delta > 0 ? "No next item" : "No previous item", out_json, out_len);
    return play_item(h, pos < 0 ? "0" : delta > 0 ? "next" : "prev", out_json, out_len);
}

// Queue edits on mpv's playlist, each done when it returns (the next one's indexes count on it);
// the new queue document follows through the event thread. Steps and plays wait only until mpv
// has made the item current; it opens it afterwards. mpv's playlist-clear keeps the item
// that plays, and removing the item that plays ends it and plays the next one; "move" puts the
// item at index `to`.
int op_edit_queue(void *ctx, const char *edit_json, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    json_in e(edit_json);
    const char *op = yyjson_get_str(e.get("op"));
    if (!op) return fail(MRC_ERR_INVALID, "Invalid queue edit", out_json, out_len);
    std::lock_guard<std::mutex> g(h.queue_mu);
    int64_t n = read_int(h, "playlist-count");
    const std::string sop = op;
    if (sop == "add") return insert_item(h, yyjson_get_str(e.get("url")), -1, e.index("at", n), n, out_json, out_len);
    if (sop == "clear") return command_now(h, {"playlist-clear"}, out_json, out_len);
    auto out_of_range = [&](int64_t i) { return i < 0 || i >= n; };
    int64_t index = e.index(sop == "move" ? "from" : "index", -1);
    if (out_of_range(index)) return fail(MRC_ERR_INVALID, "Index out of range", out_json, out_len);
    if (sop == "remove") return command_now(h, {"playlist-remove", std::to_string(index)}, out_json, out_len);
    if (sop == "play") return play_item(h, std::to_string(index), out_json, out_len);
    if (sop == "move") {
        int64_t to = e.index("to", -1);
        if (out_of_range(to)) return fail(MRC_ERR_INVALID, "Index out of range", out_json, out_len);
        if (to == index) return MRC_OK;
        // mpv names the entry whose place the moved one takes: one further when moving down.
        int64_t before = to > index ? to + 1 : to;
        return command_now(h, {"playlist-move", std::to_string(index), std::to_string(before)}, out_json, out_len);
    }
    return fail(MRC_ERR_INVALID, "Invalid queue edit", out_json, out_len);
}

// ---- captures ----------------------------------------------------------------------------------

// mpv's raw screenshot formats and the encoder's names for them.
struct raw_format {
    const char *mpv;
    mrc_pixel_format format;
};
constexpr raw_format k_raw_formats[] = {{"bgr0", MRC_PIXEL_BGRX}, {"bgra", MRC_PIXEL_BGRA}, {"rgba", MRC_PIXEL_RGBA}};

// screenshot-raw in `mode` ("subtitles": the video frame with subtitles; "window": what the
// window shows), encoded as PNG. The PNG is handed out in a malloc'd block, like the texts,
// so that one free_buf serves every slot.
int capture(host &h, const char *mode, uint8_t **out_buf, size_t *out_len) {
    const char *args[] = {"screenshot-raw", mode, nullptr};
    mpv_node res;
    int err = mpv_command_ret(h.mpv, args, &res);
    if (err < 0) {
        return fail(MRC_ERR_STATE, std::string("No frame to capture (mpv: ") + mpv_error_string(err) + ")",
                    reinterpret_cast<char **>(out_buf), out_len);
    }
    int64_t w = member_int(res, "w"), ht = member_int(res, "h"), stride = member_int(res, "stride");
    std::string fmt = member_str(res, "format");
    const mpv_node *data = member(res, "data");
    const raw_format *rf = nullptr;
    for (const raw_format &f : k_raw_formats)
        if (fmt == f.mpv) rf = &f;
    int rc = MRC_ERR_BACKEND;
    std::string why = rf ? "mpv gave a screenshot without its pixels" : "mpv gave an unknown pixel format '" + fmt + "'";
    if (rf && data && data->format == MPV_FORMAT_BYTE_ARRAY && w > 0 && ht > 0 && stride > 0 &&
        data->u.ba->size >= static_cast<size_t>(stride) * static_cast<size_t>(ht)) {
        uint8_t *png = nullptr;
        size_t len = 0;
        rc = mrc_png_encode(static_cast<const uint8_t *>(data->u.ba->data), static_cast<int>(w), static_cast<int>(ht),
                            static_cast<size_t>(stride), rf->format, &png, &len);
        if (rc == MRC_OK) {
            *out_buf = static_cast<uint8_t *>(malloc(len));
            if (*out_buf) {
                memcpy(*out_buf, png, len);
                *out_len = len;
            } else {
                rc = MRC_ERR_NOMEM;
            }
            mrc_free(png);
        } else {
            why = std::string("PNG encoding failed: ") + mrc_strerror(rc);
        }
    }
    mpv_free_node_contents(&res);
    if (rc != MRC_OK && rc != MRC_ERR_NOMEM)
        return fail(MRC_ERR_BACKEND, why, reinterpret_cast<char **>(out_buf), out_len);
    return rc;
}

int op_capture_frame(void *ctx, uint8_t **out_buf, size_t *out_len) {
    return capture(of(ctx), "subtitles", out_buf, out_len);
}

int op_capture_ui(void *ctx, uint8_t **out_buf, size_t *out_len) { return capture(of(ctx), "window", out_buf, out_len); }

// ---- custom actions ----------------------------------------------------------------------------

int op_custom_action(void *ctx, const char *name, const char *args_json, char **out_json, size_t *out_len) {
    host &h = of(ctx);
    if (strcmp(name, "mpv_property") != 0)
        return fail(MRC_ERR_NOT_FOUND, std::string("Unknown action '") + name + "' (this host has: mpv_property)",
                    out_json, out_len);
    json_in args(args_json);
    const char *prop = yyjson_get_str(args.get("name"));
    if (!prop || !*prop) return fail(MRC_ERR_INVALID, "mpv_property needs {\"name\":PROPERTY}", out_json, out_len);
    mpv_node value;
    int err = mpv_get_property(h.mpv, prop, MPV_FORMAT_NODE, &value);
    json_doc j;
    j.add_str(j.root, "name", prop);
    if (err == MPV_ERROR_PROPERTY_UNAVAILABLE) {
        j.add(j.root, "value", yyjson_mut_null(j.d)); // exists, but has no value now
    } else if (err < 0) {
        return fail(MRC_ERR_NOT_FOUND, std::string("mpv: ") + mpv_error_string(err), out_json, out_len);
    } else {
        j.add(j.root, "value", node_json(j.d, value));
        mpv_free_node_contents(&value);
    }
    return j.hand_out(out_json, out_len);
}

void free_buf(void *, void *ptr) { free(ptr); }

// ---- the program -------------------------------------------------------------------------------

struct options {
    int port = 8787;
    const char *bind = "127.0.0.1";
    const char *token = nullptr;
    bool video = false;
    bool paused = false; // the first file waits, paused at its start
    bool until_eof = false; // standard input ending ends the program too (a parent that dies)
    std::vector<const char *> files;
};

bool parse_args(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--port" && has_value) {
            o->port = atoi(argv[++i]);
        } else if (a == "--bind" && has_value) {
            o->bind = argv[++i];
        } else if (a == "--token" && has_value) {
            o->token = argv[++i];
        } else if (a == "--video") {
            o->video = true;
        } else if (a == "--paused") {
            o->paused = true;
        } else if (a == "--until-eof") {
            o->until_eof = true;
        } else if (a == "--help" || a == "-h") {
            return false;
        } else if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return false;
        } else {
            o->files.push_back(argv[i]);
        }
    }
    return true;
}

// mpv's options for an embedded, remote-controlled player.
bool start_mpv(host &h, const options &o) {
    h.mpv = mpv_create();
    if (!h.mpv) return false;
    struct setting {
        const char *name, *value;
    };
    // Headless there is nothing to show: no on-screen statistics or console scripts either (an
    // option an mpv version lacks is refused and changes nothing).
    const setting headless[] = {{"vo", "null"},           {"ao", "null"},
                                {"load-scripts", "no"},   {"load-stats-overlay", "no"},
                                {"load-osd-console", "no"}, {"osc", "no"}};
    const setting windowed[] = {{"force-window", "yes"}, {"input-default-bindings", "yes"}, {"input-vo-keyboard", "yes"}};
    const setting common[] = {{"keep-open", "yes"}, {"ytdl", "no"}};
    for (const setting &s : common) mpv_set_option_string(h.mpv, s.name, s.value);
    if (o.paused) mpv_set_option_string(h.mpv, "pause", "yes");
    if (o.video) {
        for (const setting &s : windowed) mpv_set_option_string(h.mpv, s.name, s.value);
    } else {
        for (const setting &s : headless) mpv_set_option_string(h.mpv, s.name, s.value);
    }
    if (mpv_initialize(h.mpv) < 0) return false;
    mpv_request_log_messages(h.mpv, "info");
    for (uint64_t i = 0; i < k_observed_count; i++) mpv_observe_property(h.mpv, i + 1, k_observed[i].name, k_observed[i].format);
    return true;
}

// Returns on SIGINT or SIGTERM, or once standard input ends when until_eof is set.
void wait_for_the_end(const sigset_t &stop_signals, bool until_eof) {
    if (!until_eof) {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        return;
    }
    const timespec now = {0, 0};
    for (;;) {
        if (sigtimedwait(&stop_signals, nullptr, &now) > 0) return;
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 100) > 0) { // input or its end; a signal is seen within 100 ms
            char buf[256];
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
        }
    }
}

mrc_backend make_table(host &h) {
    mrc_backend b;
    memset(&b, 0, sizeof b);
    b.struct_size = sizeof b;
    b.abi_version = static_cast<uint32_t>(mrc_abi_version());
    b.ctx = &h;
    b.free_buf = free_buf;
    b.get_state_json = op_get_state;
    b.open_media = op_open;
    b.set_playing = op_set_playing;
    b.seek = op_seek;
    b.set_rate = op_set_rate;
    b.set_volume = op_set_volume;
    b.get_tracks_json = op_get_tracks;
    b.select_track = op_select_track;
    b.get_chapters_json = op_get_chapters;
    b.jump_chapter = op_jump_chapter;
    b.sub_load = op_sub_load;
    b.sub_set_delay = op_sub_set_delay;
    b.capture_frame_png = op_capture_frame;
    b.capture_ui_png = h.video ? op_capture_ui : nullptr; // headless, there is no window
    b.get_logs_json = op_get_logs;
    b.custom_action = op_custom_action;
    b.stop = op_stop;
    b.step = op_step;
    b.get_queue_json = op_get_queue;
    b.edit_queue = op_edit_queue;
    return b;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse_args(argc, argv, &o)) {
        fprintf(stderr, "usage: %s [--port N] [--bind ADDR] [--token TEXT] [--video] [--paused] [--until-eof] [FILE...]\n", argv[0]);
        return 2;
    }
    // The signals end the program through sigwait below; blocked before any thread starts so
    // that mpv's and the server's threads inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    host h;
    h.video = o.video;
    if (!start_mpv(h, o)) {
        fprintf(stderr, "mpv could not start\n");
        if (h.mpv) mpv_terminate_destroy(h.mpv);
        return 1;
    }
    h.srv = mrc_create();
    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.bind_host = o.bind;
    cfg.port = o.port;
    cfg.enable_mcp = 1;
    cfg.static_bearer_token = o.token;
    mrc_backend table = make_table(h);
    std::thread events;
    int rc = 1;
    if (!h.srv || mrc_set_config(h.srv, &cfg) != MRC_OK || mrc_set_backend(h.srv, &table) != MRC_OK) {
        fprintf(stderr, "setup failed: %s\n", mrc_last_error(h.srv));
    } else {
        events = std::thread(event_loop, std::ref(h));
        for (size_t i = 0; i < o.files.size(); i++) {
            const char *args[] = {"loadfile", o.files[i], i == 0 ? "replace" : "append", nullptr};
            mpv_command_async(h.mpv, k_reply_base + R_OPEN, args);
        }
        if (mrc_start(h.srv) != MRC_OK) {
            fprintf(stderr, "start failed: %s\n", mrc_last_error(h.srv));
        } else {
            printf("Listening on http://%s:%d\n", o.bind, mrc_bound_port(h.srv));
            char code[16];
            if (mrc_pair_begin(h.srv, code, sizeof code, 600) == MRC_OK) printf("Pairing code: %s\n", code);
            fflush(stdout);
            wait_for_the_end(stop_signals, o.until_eof);
            rc = 0;
        }
    }
    // Order: no more backend calls, then no more events, then the player, then the server
    // (mrc_notify stays valid until mrc_destroy).
    mrc_stop(h.srv);
    h.quit.store(true);
    mpv_wakeup(h.mpv);
    if (events.joinable()) events.join();
    mpv_terminate_destroy(h.mpv);
    mrc_destroy(h.srv);
    return rc;
}
