// Simulated player: an in-memory media player behind the backend table, for demonstrations,
// integration work and the self-test. One heap record guarded by its own leaf mutex; every
// operation changes the record under the lock, builds its reply document there, and
// serialises only after unlocking. A ring of the last 64 log lines is readable through logs.
#include "mrc_fake.h"
#include "mrc_png.h"
#include "mrc_slots.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <yyjson.h>

namespace mrc::internal {

#define FAKE_LOG_LINES 64
#define FAKE_LOG_LINE_CAP 256
#define FAKE_SUB_SLOTS 16
#define FAKE_QUEUE_SLOTS 256

typedef struct fake_queue_item {
    char url[512];
    char title[128];
} fake_queue_item;

typedef struct fake_sub_track {
    char lang[16];
    char title[128];
    char path[256];
} fake_sub_track;

struct mrc_fake_state {
    mrc_mutex_t mu; // guards every other field
    char url[512];
    char title[128];
    int playing;
    double position_sec;
    double duration_sec;
    double rate;
    int volume;
    int muted;
    int active_video;
    int active_audio;
    int active_subtitle; // -1: none
    int sub_delay_ms;
    int current_chapter;
    int sub_count; // only grows, at most FAKE_SUB_SLOTS
    fake_sub_track subs[FAKE_SUB_SLOTS];
    char last_tpl_click[256];
    char last_menu_handler[128];
    char last_custom_action[128];
    int log_head;  // slot the next line overwrites
    int log_count; // valid lines before log_head
    char logs[FAKE_LOG_LINES][FAKE_LOG_LINE_CAP];
    // Simulated clock (off unless the host asks): while playing, the position follows time.
    int clock_on;
    int64_t clock_mark_ms; // when position_sec was last brought up to date
    // The clock itself, read before mu is taken (the host clock has a lock of its own, and mu
    // stays a leaf); ctx is stored before the function, so a reader of the function sees it.
    std::atomic<int64_t (*)(void *)> clock_now;
    std::atomic<void *> clock_ctx;
    // The play queue; `queue_current` is the index of the item open, -1 when none is.
    int queue_count;
    int queue_current;
    fake_queue_item queue[FAKE_QUEUE_SLOTS];
};

namespace {

// ---- canned content -------------------------------------------------------------------------

constexpr const char *k_initial_url = "file:///media/demo/sample_4k.mkv";
constexpr const char *k_initial_title = "sample_4k.mkv";
constexpr double k_duration_sec = 7200.0;
constexpr double k_rate_min = 0.25;
constexpr double k_rate_max = 4.0;
constexpr int k_volume_max = 100;
// The demo queue: the initial media first, then two more.
constexpr const char *k_queue_seed[] = {k_initial_url, "file:///media/demo/episode_02.mkv",
                                        "file:///media/demo/episode_03.mkv"};

struct sub_seed {
    const char *lang, *title, *path;
};
constexpr sub_seed k_embedded_subs[] = {
    {"en", "English (Embedded)", "embedded:0"},
    {"zh", "Chinese (Embedded)", "embedded:1"},
};

struct audio_row {
    const char *lang, *title;
};
constexpr audio_row k_audio[] = {
    {"en", "English Atmos 7.1"},
    {"ja", "Japanese TrueHD 5.1"},
};
constexpr int k_audio_count = int(sizeof k_audio / sizeof k_audio[0]);

struct chapter_row {
    const char *title;
    double start_sec;
};
constexpr chapter_row k_chapters[] = {
    {"Opening", 0.0},
    {"Act II", 1800.0},
    {"Finale", 5400.0},
};
constexpr int k_chapter_count = int(sizeof k_chapters / sizeof k_chapters[0]);

constexpr const char *k_source_ids[] = {"nas_smb", "local"};
constexpr const char *k_source_types[] = {"SMB3", "LOCAL"};

struct entry_row {
    const char *name;
    bool is_dir;
};
constexpr entry_row k_browse_entries[] = {
    {"Movies", true},
    {"big_buck_bunny.mkv", false},
};

constexpr const char *k_sub_provider = "opensubtitles";
constexpr const char *k_sub_filename = "sample.en.srt";
constexpr const char *k_sub_url = "https://subtitles.example.com/sample.en.srt";

struct rgba {
    uint8_t r, g, b, a;
};
constexpr rgba k_frame_playing = {32, 180, 220, 255};
constexpr rgba k_frame_paused = {160, 64, 220, 255};
constexpr rgba k_ui_colour = {24, 24, 32, 255};

// ---- JSON helpers ---------------------------------------------------------------------------

using doc_ptr = mrc_doc_ptr;
using mut_doc_ptr = mrc_mut_doc_ptr;

// Copies src (NULL: "") into dst[cap], cut to at most cap-1 bytes. The copy is always valid
// UTF-8, because the JSON writer refuses anything else and one bad stored byte would make
// every later state or log reply fail: a cut never splits a character, and a byte that
// starts no valid sequence becomes '?'. ASCII text is copied byte for byte.
size_t fake_copy(char *dst, size_t cap, const char *src) {
    if (!cap) return 0;
    size_t o = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src ? src : "");
    while (*p) {
        size_t n = mrc_utf8_seq_len(p);
        if (o + (n ? n : 1) > cap - 1) break;
        if (n) {
            memcpy(dst + o, p, n);
            o += n;
            p += n;
        } else {
            dst[o++] = '?';
            p++;
        }
    }
    dst[o] = '\0';
    return o;
}

// A string value holding a (UTF-8 repaired) copy of s; NULL on allocation failure.
yyjson_mut_val *text_val(yyjson_mut_doc *d, const char *s) {
    if (!d) return nullptr;
    size_t len = s ? strlen(s) : 0;
    std::string clean(len + 1, '\0');
    size_t n = fake_copy(&clean[0], clean.size(), s);
    return yyjson_mut_strncpy(d, clean.data(), n);
}

// Member adders: each tolerates a null object or value (an earlier allocation failure) and
// then reports false, so one && chain tells whether the whole document was built.
bool add_val(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
    return d && obj && v && yyjson_mut_obj_add(obj, yyjson_mut_str(d, key), v);
}
bool add_str(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, const char *s) {
    return add_val(d, obj, key, text_val(d, s));
}
bool add_bool(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, bool b) {
    return add_val(d, obj, key, d ? yyjson_mut_bool(d, b) : nullptr);
}
bool add_int(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, int64_t i) {
    return add_val(d, obj, key, d ? yyjson_mut_sint(d, i) : nullptr);
}
// Reals are written with a fraction or an exponent (7200.0), never as bare integers.
bool add_real(yyjson_mut_doc *d, yyjson_mut_val *obj, const char *key, double x) {
    return add_val(d, obj, key, d ? yyjson_mut_real(d, x) : nullptr);
}
bool arr_push(yyjson_mut_val *arr, yyjson_mut_val *v) { return arr && v && yyjson_mut_arr_append(arr, v); }

yyjson_mut_val *new_obj(yyjson_mut_doc *d) { return d ? yyjson_mut_obj(d) : nullptr; }
yyjson_mut_val *new_arr(yyjson_mut_doc *d) { return d ? yyjson_mut_arr(d) : nullptr; }

// Makes root the document's root when the whole build succeeded, else leaves no root, which
// the reply step turns into MRC_ERR_NOMEM instead of serialising a partial document.
void set_root(yyjson_mut_doc *d, yyjson_mut_val *root, bool ok) {
    if (d) yyjson_mut_doc_set_root(d, ok ? root : nullptr);
}

// A fresh object with "ok": true, the first key of every reply.
yyjson_mut_val *ok_obj(yyjson_mut_doc *d) {
    yyjson_mut_val *o = new_obj(d);
    return add_bool(d, o, "ok", true) ? o : nullptr;
}

// Parses an optional JSON text; NULL when absent, unparsable or not an object.
doc_ptr parse_object(const char *json) {
    if (!json) return nullptr;
    doc_ptr doc(yyjson_read(json, strlen(json), 0));
    if (!doc || !yyjson_is_obj(yyjson_doc_get_root(doc.get()))) return nullptr;
    return doc;
}

// ---- record helpers -------------------------------------------------------------------------

mrc_fake_state *state_of(void *ctx) { return static_cast<mrc_fake_state *>(ctx); }

// Appends one formatted line to the ring. The caller holds mu. The line is formatted into a
// buffer larger than a slot so that the cut to 255 bytes happens in fake_copy, at a
// character boundary, rather than inside vsnprintf.
void fake_log_locked(mrc_fake_state *st, const char *fmt, ...) MRC_PRINTF(2, 3);
void fake_log_locked(mrc_fake_state *st, const char *fmt, ...) {
    char line[FAKE_LOG_LINE_CAP * 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) line[0] = '\0';
    fake_copy(st->logs[st->log_head], FAKE_LOG_LINE_CAP, line);
    st->log_head = (st->log_head + 1) % FAKE_LOG_LINES;
    if (st->log_count < FAKE_LOG_LINES) st->log_count++;
}

// The simulated clock's reading (0 without a clock); taken without mu.
int64_t fake_clock_read(mrc_fake_state *st) {
    int64_t (*fn)(void *) = st->clock_now.load(std::memory_order_acquire);
    return fn ? fn(st->clock_ctx.load(std::memory_order_acquire)) : 0;
}

// Brings the position up to `now`: the time since the last reading, at the playback rate, up to
// the duration, where playback stops. Called under mu before the record is read or changed, so
// every change starts from the position the user saw moving. A reading older than the last one
// (taken before another thread got the lock) adds nothing.
void settle_locked(mrc_fake_state *st, int64_t now) {
    if (!st->clock_on || now <= st->clock_mark_ms) return;
    if (st->playing) {
        st->position_sec += static_cast<double>(now - st->clock_mark_ms) / 1000.0 * st->rate;
        if (st->position_sec >= st->duration_sec) {
            st->position_sec = st->duration_sec;
            st->playing = 0;
        }
    }
    st->clock_mark_ms = now;
}

// mu held, with the position brought up to the clock read just before.
class fake_lock {
public:
    explicit fake_lock(mrc_fake_state *st) : now_(fake_clock_read(st)), g_(&st->mu) { settle_locked(st, now_); }

private:
    int64_t now_;
    mrc_lock g_;
};

// Adds the state document to doc and makes it the root; returns the root object, or NULL
// when doc is NULL or memory ran out (the document then has no root). The caller holds mu.
yyjson_mut_val *build_state_obj_locked(mrc_fake_state *st, yyjson_mut_doc *doc) {
    if (!doc) return nullptr;
    yyjson_mut_val *o = ok_obj(doc);
    bool ok = add_str(doc, o, "url", st->url) && add_str(doc, o, "title", st->title) &&
              add_bool(doc, o, "playing", st->playing != 0) &&
              add_real(doc, o, "position_sec", st->position_sec) &&
              add_real(doc, o, "duration_sec", st->duration_sec) && add_real(doc, o, "rate", st->rate) &&
              add_int(doc, o, "volume", st->volume) && add_bool(doc, o, "muted", st->muted != 0) &&
              add_int(doc, o, "active_video", st->active_video) &&
              add_int(doc, o, "active_audio", st->active_audio) &&
              add_int(doc, o, "active_subtitle", st->active_subtitle) &&
              add_int(doc, o, "subtitle_delay_ms", st->sub_delay_ms) &&
              add_int(doc, o, "current_chapter", st->current_chapter);
    set_root(doc, o, ok);
    return ok ? o : nullptr;
}

// The reply step of every JSON operation: serialise compactly, free the document, hand the
// text out. No root (failed build) or a failed write gives MRC_ERR_NOMEM.
int finish_doc(yyjson_mut_doc *doc, char **out_json, size_t *out_len) {
    size_t len = 0;
    char *text = doc ? yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, &len) : nullptr;
    yyjson_mut_doc_free(doc);
    if (!text) return MRC_ERR_NOMEM;
    if (!out_json) { // contract breach by the caller; do not leak or crash
        free(text);
        return MRC_ERR_INVALID;
    }
    *out_json = text;
    if (out_len) *out_len = len;
    return MRC_OK;
}

// Shared tail of the operations that reply with the state document: mu is held by the caller
// through `change`, so the reply shows exactly the state the operation produced.
template <typename Change>
int reply_state(mrc_fake_state *st, char **out_json, size_t *out_len, Change change) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        fake_lock g(st);
        change();
        build_state_obj_locked(st, doc.get());
    }
    return finish_doc(doc.release(), out_json, out_len);
}

// ---- operations: playback (state, open, play/pause, seek, rate, volume, logs) ---------------

void fake_free_buf(void *, void *ptr) { free(ptr); }

int fake_get_state_json(void *ctx, char **out_json, size_t *out_len) {
    return reply_state(state_of(ctx), out_json, out_len, [] {});
}

int fake_open_media(void *ctx, const char *url, const char *options_json, char **out_json,
                    size_t *out_len) {
    if (!url || !*url) return MRC_ERR_INVALID;
    mrc_fake_state *st = state_of(ctx);
    // Parsed before the lock: it reads only the argument.
    doc_ptr opts = parse_object(options_json);
    return reply_state(st, out_json, out_len, [&] {
        fake_copy(st->url, sizeof st->url, url);
        const char *slash = strrchr(url, '/');
        fake_copy(st->title, sizeof st->title, (slash && slash[1]) ? slash + 1 : url);
        st->playing = 1;
        st->position_sec = 0.0;
        st->duration_sec = k_duration_sec;
        st->current_chapter = 0;
        yyjson_val *start = opts ? yyjson_obj_get(yyjson_doc_get_root(opts.get()), "start_sec") : nullptr;
        if (yyjson_is_num(start)) {
            double v = yyjson_get_num(start);
            if (v >= 0.0 && v <= st->duration_sec) st->position_sec = v;
        }
        fake_log_locked(st, "open: %s", st->url);
    });
}

int fake_set_playing(void *ctx, int mode, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return reply_state(st, out_json, out_len, [&] {
        if (mode == MRC_PLAY_RESUME)
            st->playing = 1;
        else if (mode == MRC_PLAY_PAUSE)
            st->playing = 0;
        else
            st->playing = !st->playing;
        fake_log_locked(st, "set_playing: %s", st->playing ? "playing" : "paused");
    });
}

int fake_seek(void *ctx, double seconds, int accurate, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        fake_lock g(st);
        // NaN has no place on the timeline: the position stays. Infinities clamp like any
        // other out-of-range value, so the record always holds a finite position.
        if (!isnan(seconds)) {
            double dur = st->duration_sec;
            st->position_sec = seconds < 0.0 ? 0.0 : (seconds > dur ? dur : seconds);
        }
        fake_log_locked(st, "seek: %.2f (accurate=%d)", st->position_sec, accurate);
        yyjson_mut_val *o = build_state_obj_locked(st, doc.get());
        set_root(doc.get(), o, add_bool(doc.get(), o, "accurate", accurate != 0));
    }
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_set_rate(void *ctx, double rate, char **out_json, size_t *out_len) {
    // Written as "not inside" so that NaN is refused as well.
    if (!(rate >= k_rate_min && rate <= k_rate_max)) return MRC_ERR_INVALID;
    mrc_fake_state *st = state_of(ctx);
    return reply_state(st, out_json, out_len, [&] {
        st->rate = rate;
        fake_log_locked(st, "set_rate: %.2f", st->rate);
    });
}

int fake_set_volume(void *ctx, int vol, int muted, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return reply_state(st, out_json, out_len, [&] {
        if (vol >= 0) st->volume = vol > k_volume_max ? k_volume_max : vol;
        if (muted >= 0) st->muted = muted != 0;
        fake_log_locked(st, "set_volume: vol=%d muted=%d", st->volume, st->muted);
    });
}

int fake_get_logs_json(void *ctx, int limit, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        mrc_lock g(&st->mu);
        yyjson_mut_doc *d = doc.get();
        int n = (limit > 0 && limit < st->log_count) ? limit : st->log_count;
        int first = (st->log_head - n + FAKE_LOG_LINES) % FAKE_LOG_LINES;
        yyjson_mut_val *o = ok_obj(d), *lines = new_arr(d);
        bool ok = add_val(d, o, "logs", lines);
        for (int i = 0; ok && i < n; i++)
            ok = arr_push(lines, text_val(d, st->logs[(first + i) % FAKE_LOG_LINES]));
        set_root(d, o, ok);
    }
    return finish_doc(doc.release(), out_json, out_len);
}

// ---- operations: tracks, chapters, subtitles ------------------------------------------------

int fake_get_tracks_json(void *ctx, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        mrc_lock g(&st->mu);
        yyjson_mut_doc *d = doc.get();
        yyjson_mut_val *o = ok_obj(d), *video = new_arr(d), *audio = new_arr(d), *subs = new_arr(d);
        yyjson_mut_val *v = new_obj(d);
        bool ok = add_int(d, v, "index", 0) && add_str(d, v, "codec", "hevc") &&
                  add_str(d, v, "resolution", "3840x2160") &&
                  add_bool(d, v, "selected", st->active_video == 0) && arr_push(video, v);
        for (int i = 0; ok && i < k_audio_count; i++) {
            yyjson_mut_val *a = new_obj(d);
            ok = add_int(d, a, "index", i) && add_str(d, a, "lang", k_audio[i].lang) &&
                 add_str(d, a, "title", k_audio[i].title) &&
                 add_bool(d, a, "selected", st->active_audio == i) && arr_push(audio, a);
        }
        for (int i = 0; ok && i < st->sub_count; i++) {
            const fake_sub_track &t = st->subs[i];
            yyjson_mut_val *s = new_obj(d);
            ok = add_int(d, s, "index", i) && add_str(d, s, "lang", t.lang) &&
                 add_str(d, s, "title", t.title) && add_str(d, s, "path", t.path) &&
                 add_bool(d, s, "selected", st->active_subtitle == i) && arr_push(subs, s);
        }
        ok = ok && add_val(d, o, "video", video) && add_val(d, o, "audio", audio) &&
             add_val(d, o, "subtitle", subs);
        set_root(d, o, ok);
    }
    return finish_doc(doc.release(), out_json, out_len);
}

// Track kinds that can be selected: the index range and the field that holds the choice.
// A `hi` of -1 stands for the last used subtitle slot (sub_count - 1).
struct kind_row {
    const char *name;
    int lo, hi;
    int mrc_fake_state::*active;
};
const kind_row k_kinds[] = {
    {"audio", 0, k_audio_count - 1, &mrc_fake_state::active_audio},
    {"subtitle", -1, -1, &mrc_fake_state::active_subtitle},
    {"video", 0, 0, &mrc_fake_state::active_video},
};

const kind_row *find_kind(const char *kind) {
    for (const kind_row &k : k_kinds)
        if (strcmp(kind, k.name) == 0) return &k;
    return nullptr;
}

int fake_select_track(void *ctx, const char *kind, int index, char **out_json, size_t *out_len) {
    if (!kind) return MRC_ERR_INVALID;
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        mrc_lock g(&st->mu);
        const kind_row *k = find_kind(kind);
        int hi = (k && k->hi < 0) ? st->sub_count - 1 : (k ? k->hi : 0);
        if (!k || index < k->lo || index > hi) return MRC_ERR_INVALID;
        st->*(k->active) = index;
        fake_log_locked(st, "select_track: %s=%d", kind, index);
        build_state_obj_locked(st, doc.get());
    }
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_get_chapters_json(void *ctx, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        mrc_lock g(&st->mu);
        yyjson_mut_doc *d = doc.get();
        yyjson_mut_val *o = ok_obj(d), *list = new_arr(d);
        bool ok = add_val(d, o, "chapters", list);
        for (int i = 0; ok && i < k_chapter_count; i++) {
            yyjson_mut_val *c = new_obj(d);
            ok = add_int(d, c, "index", i) && add_str(d, c, "title", k_chapters[i].title) &&
                 add_real(d, c, "start_sec", k_chapters[i].start_sec) &&
                 add_bool(d, c, "active", st->current_chapter == i) && arr_push(list, c);
        }
        set_root(d, o, ok);
    }
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_jump_chapter(void *ctx, int index, char **out_json, size_t *out_len) {
    if (index < 0 || index >= k_chapter_count) return MRC_ERR_INVALID;
    mrc_fake_state *st = state_of(ctx);
    return reply_state(st, out_json, out_len, [&] {
        st->current_chapter = index;
        st->position_sec = k_chapters[index].start_sec;
        fake_log_locked(st, "jump_chapter: %d (%.1fs)", index, k_chapters[index].start_sec);
    });
}

int fake_sub_search(void *ctx, const char *query_json, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    {
        mrc_lock g(&st->mu);
        fake_log_locked(st, "sub_search");
    }
    const char *query = "demo", *lang = "en";
    doc_ptr q = parse_object(query_json); // outlives the reply build: its strings are copied there
    if (q) {
        yyjson_val *root = yyjson_doc_get_root(q.get());
        yyjson_val *qv = yyjson_obj_get(root, "query"), *lv = yyjson_obj_get(root, "lang");
        if (yyjson_is_str(qv)) query = yyjson_get_str(qv);
        if (yyjson_is_str(lv)) lang = yyjson_get_str(lv);
    }
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = ok_obj(d), *results = new_arr(d), *r = new_obj(d);
    bool ok = add_str(d, o, "query", query) && add_val(d, o, "results", results) &&
              add_str(d, r, "provider", k_sub_provider) && add_str(d, r, "lang", lang) &&
              add_str(d, r, "filename", k_sub_filename) && add_str(d, r, "url", k_sub_url) &&
              arr_push(results, r);
    set_root(d, o, ok);
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_sub_load(void *ctx, const char *path_or_url, char **out_json, size_t *out_len) {
    if (!path_or_url || !*path_or_url) return MRC_ERR_INVALID;
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        // Held from the slot check to the reply build: concurrent loads never share a slot.
        mrc_lock g(&st->mu);
        int idx = st->sub_count;
        if (idx < FAKE_SUB_SLOTS) {
            fake_sub_track &t = st->subs[idx];
            fake_copy(t.lang, sizeof t.lang, "ext");
            snprintf(t.title, sizeof t.title, "External #%d", idx);
            fake_copy(t.path, sizeof t.path, path_or_url);
            st->sub_count++;
            st->active_subtitle = idx;
        } else {
            idx = FAKE_SUB_SLOTS - 1;
        }
        fake_log_locked(st, "sub_load: %s", path_or_url);
        yyjson_mut_doc *d = doc.get();
        yyjson_mut_val *o = ok_obj(d);
        set_root(d, o, add_int(d, o, "track_index", idx) && add_str(d, o, "path", path_or_url));
    }
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_sub_set_delay(void *ctx, int delay_ms, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return reply_state(st, out_json, out_len, [&] {
        st->sub_delay_ms = delay_ms;
        fake_log_locked(st, "sub_delay: %dms", delay_ms);
    });
}

// ---- operations: library, templates, menus, actions, captures -------------------------------

int fake_get_home_json(void *ctx, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        fake_lock g(st);
        yyjson_mut_doc *d = doc.get();
        yyjson_mut_val *o = ok_obj(d), *rows = new_arr(d), *row = new_obj(d), *items = new_arr(d);
        yyjson_mut_val *item = new_obj(d);
        bool ok = add_str(d, item, "title", st->title) && add_str(d, item, "url", st->url) &&
                  add_real(d, item, "position_sec", st->position_sec) && arr_push(items, item) &&
                  add_str(d, row, "id", "continue_watching") &&
                  add_str(d, row, "title", "Continue Watching") && add_val(d, row, "items", items) &&
                  arr_push(rows, row) && add_val(d, o, "rows", rows);
        set_root(d, o, ok);
    }
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_get_sources_json(void *, char **out_json, size_t *out_len) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = ok_obj(d), *list = new_arr(d);
    bool ok = add_val(d, o, "sources", list);
    for (size_t i = 0; ok && i < sizeof k_source_ids / sizeof k_source_ids[0]; i++) {
        yyjson_mut_val *src = new_obj(d);
        ok = add_str(d, src, "id", k_source_ids[i]) && add_str(d, src, "type", k_source_types[i]) &&
             arr_push(list, src);
    }
    set_root(d, o, ok);
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_browse(void *ctx, const char *source, const char *path, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    if (!source) source = "";
    if (!path) path = "/";
    {
        mrc_lock g(&st->mu);
        fake_log_locked(st, "browse: %s:%s", source, path);
    }
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = ok_obj(d), *entries = new_arr(d);
    bool ok = add_str(d, o, "source", source) && add_str(d, o, "path", path) &&
              add_val(d, o, "entries", entries);
    for (const entry_row &e : k_browse_entries) {
        yyjson_mut_val *en = new_obj(d);
        ok = ok && add_str(d, en, "name", e.name) && add_bool(d, en, "is_dir", e.is_dir) &&
             arr_push(entries, en);
    }
    set_root(d, o, ok);
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_tpl_render(void *, const char *template_name, int page, char **out_json, size_t *out_len) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = ok_obj(d), *nodes = new_arr(d), *node = new_obj(d);
    bool ok = add_str(d, o, "template", template_name ? template_name : "") &&
              add_int(d, o, "page", page) && add_val(d, o, "nodes", nodes) &&
              add_str(d, node, "path", "/settings/hw_decode") && add_str(d, node, "widget", "toggle") &&
              add_bool(d, node, "value", true) && arr_push(nodes, node);
    set_root(d, o, ok);
    return finish_doc(doc.release(), out_json, out_len);
}

// Click, menu call and custom action share one shape: remember the name (cut to its field),
// log it, and echo the whole name and the unparsed argument text.
struct remember_op {
    const char *log_tag;      // line "<tag>: <stored name>"
    const char *name_key;     // reply key of the whole name
    const char *arg_key;      // reply key of the argument text
    const char *arg_default;  // argument text when none was given
};
constexpr remember_op k_click_op = {"tpl_click", "clicked", "value", "null"};
constexpr remember_op k_menu_op = {"menu_invoke", "handler", "args", "{}"};
constexpr remember_op k_action_op = {"custom_action", "action", "args", "{}"};

int remember_and_echo(mrc_fake_state *st, const remember_op &op, char *field, size_t cap,
                      const char *name, const char *args, char **out_json, size_t *out_len) {
    if (!name) name = "";
    if (!args) args = op.arg_default;
    {
        mrc_lock g(&st->mu);
        fake_copy(field, cap, name);
        fake_log_locked(st, "%s: %s", op.log_tag, field);
    }
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *o = ok_obj(d);
    set_root(d, o, add_str(d, o, op.name_key, name) && add_str(d, o, op.arg_key, args));
    return finish_doc(doc.release(), out_json, out_len);
}

int fake_tpl_click(void *ctx, const char *path, const char *value_json, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return remember_and_echo(st, k_click_op, st->last_tpl_click, sizeof st->last_tpl_click, path,
                             value_json, out_json, out_len);
}

int fake_menu_invoke(void *ctx, const char *handler, const char *args_json, char **out_json,
                     size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return remember_and_echo(st, k_menu_op, st->last_menu_handler, sizeof st->last_menu_handler,
                             handler, args_json, out_json, out_len);
}

int fake_custom_action(void *ctx, const char *name, const char *args_json, char **out_json,
                       size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return remember_and_echo(st, k_action_op, st->last_custom_action, sizeof st->last_custom_action,
                             name, args_json, out_json, out_len);
}

// Logs the capture and reads `playing` under mu, then encodes outside the lock.
int capture(mrc_fake_state *st, const char *log_line, bool follows_playing, uint8_t **out_buf,
            size_t *out_len) {
    rgba c = k_ui_colour;
    {
        fake_lock g(st);
        if (follows_playing) c = st->playing ? k_frame_playing : k_frame_paused;
        fake_log_locked(st, "%s", log_line);
    }
    size_t len = 0;
    uint8_t *png = mrc_make_solid_png_4x4(c.r, c.g, c.b, c.a, &len);
    if (!png) return MRC_ERR_NOMEM;
    if (!out_buf) {
        free(png);
        return MRC_ERR_INVALID;
    }
    *out_buf = png;
    if (out_len) *out_len = len;
    return MRC_OK;
}

int fake_capture_frame_png(void *ctx, uint8_t **out_buf, size_t *out_len) {
    return capture(state_of(ctx), "capture_frame_png", true, out_buf, out_len);
}

int fake_capture_ui_png(void *ctx, uint8_t **out_buf, size_t *out_len) {
    return capture(state_of(ctx), "capture_ui_png", false, out_buf, out_len);
}

} // namespace

// ---- operations: the play queue (stop, next / previous, list, edit) -------------------------

// A failure with a message the server shows: the text is handed out like a reply.
int fail_with(int rc, const char *msg, char **out_json, size_t *out_len) {
    if (out_json) {
        *out_json = strdup(msg);
        if (!*out_json) return MRC_ERR_NOMEM;
        if (out_len) *out_len = strlen(msg);
    }
    return rc;
}

// The name a queue item shows: the URL's last path segment, else the whole URL.
void set_item(fake_queue_item *it, const char *url) {
    fake_copy(it->url, sizeof it->url, url);
    const char *slash = strrchr(url, '/');
    fake_copy(it->title, sizeof it->title, (slash && slash[1]) ? slash + 1 : url);
}

// Opens queue item `index` at position 0 and plays it; mu held.
void open_item_locked(mrc_fake_state *st, int index) {
    const fake_queue_item &it = st->queue[index];
    st->queue_current = index;
    fake_copy(st->url, sizeof st->url, it.url);
    fake_copy(st->title, sizeof st->title, it.title);
    st->playing = 1;
    st->position_sec = 0.0;
    st->duration_sec = k_duration_sec;
    st->current_chapter = 0;
    fake_log_locked(st, "queue: play %d %s", index, st->url);
}

int fake_stop(void *ctx, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    return reply_state(st, out_json, out_len, [&] {
        st->playing = 0;
        st->position_sec = 0.0;
        fake_log_locked(st, "stop");
    });
}

int fake_step(void *ctx, int delta, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    bool ok = true;
    int rc = reply_state(st, out_json, out_len, [&] {
        int target = st->queue_current + (delta > 0 ? 1 : -1);
        ok = target >= 0 && target < st->queue_count;
        if (ok) open_item_locked(st, target);
    });
    if (ok) return rc;
    if (rc == MRC_OK && out_json) {
        free(*out_json);
        *out_json = nullptr;
    }
    return fail_with(MRC_ERR_INVALID, delta > 0 ? "No next item" : "No previous item", out_json, out_len);
}

// The queue document, built under mu.
void build_queue_obj_locked(mrc_fake_state *st, yyjson_mut_doc *d) {
    yyjson_mut_val *root = ok_obj(d);
    yyjson_mut_val *items = new_arr(d);
    bool ok = add_int(d, root, "current", st->queue_current) && add_val(d, root, "items", items);
    for (int i = 0; ok && i < st->queue_count; i++) {
        yyjson_mut_val *it = new_obj(d);
        ok = add_str(d, it, "url", st->queue[i].url) && add_str(d, it, "title", st->queue[i].title) &&
             arr_push(items, it);
    }
    set_root(d, root, ok);
}

int fake_get_queue_json(void *ctx, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    {
        mrc_lock g(&st->mu);
        build_queue_obj_locked(st, doc.get());
    }
    return finish_doc(doc.release(), out_json, out_len);
}

int queue_int(yyjson_val *root, const char *key, int dflt) {
    yyjson_val *v = yyjson_obj_get(root, key);
    return yyjson_is_int(v) ? mrc_json_low32(v) : dflt;
}

// Applies one edit (the library has checked its shape) under mu; null, or why it is refused.
const char *edit_locked(mrc_fake_state *st, yyjson_val *e) {
    yyjson_val *op = yyjson_obj_get(e, "op");
    int n = st->queue_count;
    if (yyjson_equals_str(op, "add")) {
        if (n >= FAKE_QUEUE_SLOTS) return "Queue is full (256 items)";
        int at = queue_int(e, "at", n);
        if (at < 0 || at > n) return "Index out of range";
        memmove(&st->queue[at + 1], &st->queue[at], sizeof st->queue[0] * static_cast<size_t>(n - at));
        set_item(&st->queue[at], yyjson_get_str(yyjson_obj_get(e, "url")));
        st->queue_count++;
        if (st->queue_current >= at) st->queue_current++;
        fake_log_locked(st, "queue: add %d", at);
        return nullptr;
    }
    if (yyjson_equals_str(op, "clear")) {
        st->queue_count = 0;
        st->queue_current = -1;
        fake_log_locked(st, "queue: clear");
        return nullptr;
    }
    bool move = yyjson_equals_str(op, "move");
    int index = queue_int(e, move ? "from" : "index", -1);
    if (index < 0 || index >= n) return "Index out of range";
    if (yyjson_equals_str(op, "play")) {
        open_item_locked(st, index);
        return nullptr;
    }
    fake_queue_item item = st->queue[index];
    memmove(&st->queue[index], &st->queue[index + 1], sizeof item * static_cast<size_t>(n - index - 1));
    int cur = st->queue_current;
    cur = cur == index ? -1 : cur > index ? cur - 1 : cur;
    if (!move) {
        st->queue_count--;
        st->queue_current = cur;
        fake_log_locked(st, "queue: remove %d", index);
        return nullptr;
    }
    int to = queue_int(e, "to", -1);
    if (to < 0 || to >= n) { // put back as it was
        memmove(&st->queue[index + 1], &st->queue[index], sizeof item * static_cast<size_t>(n - index - 1));
        st->queue[index] = item;
        return "Index out of range";
    }
    memmove(&st->queue[to + 1], &st->queue[to], sizeof item * static_cast<size_t>(n - 1 - to));
    st->queue[to] = item;
    if (st->queue_current == index) cur = to;
    else if (cur >= to) cur++;
    st->queue_current = cur;
    fake_log_locked(st, "queue: move %d %d", index, to);
    return nullptr;
}

int fake_edit_queue(void *ctx, const char *edit_json, char **out_json, size_t *out_len) {
    mrc_fake_state *st = state_of(ctx);
    doc_ptr edit = parse_object(edit_json);
    if (!edit) return fail_with(MRC_ERR_INVALID, "Invalid queue edit", out_json, out_len);
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    const char *why;
    {
        fake_lock g(st);
        why = edit_locked(st, yyjson_doc_get_root(edit.get()));
        if (!why) build_queue_obj_locked(st, doc.get());
    }
    if (why) return fail_with(MRC_ERR_INVALID, why, out_json, out_len);
    return finish_doc(doc.release(), out_json, out_len);
}

// ---- lifecycle ------------------------------------------------------------------------------

mrc_fake_state *mrc_fake_create(void) {
    mrc_fake_state *st = static_cast<mrc_fake_state *>(calloc(1, sizeof(mrc_fake_state)));
    if (!st) return nullptr;
    mrc_mutex_init(&st->mu);
    fake_copy(st->url, sizeof st->url, k_initial_url);
    fake_copy(st->title, sizeof st->title, k_initial_title);
    st->playing = 0;
    st->position_sec = 42.5;
    st->duration_sec = k_duration_sec;
    st->rate = 1.0;
    st->volume = 80;
    st->muted = 0;
    st->active_video = 0;
    st->active_audio = 0;
    st->active_subtitle = 0;
    st->sub_delay_ms = 0;
    st->current_chapter = 0;
    for (const sub_seed &seed : k_embedded_subs) {
        fake_sub_track &t = st->subs[st->sub_count++];
        fake_copy(t.lang, sizeof t.lang, seed.lang);
        fake_copy(t.title, sizeof t.title, seed.title);
        fake_copy(t.path, sizeof t.path, seed.path);
    }
    for (const char *url : k_queue_seed) set_item(&st->queue[st->queue_count++], url);
    st->queue_current = 0;
    // Not shared yet, so no lock is needed for the first line.
    fake_log_locked(st, "fake_player_initialized");
    return st;
}

void mrc_fake_destroy(mrc_fake_state *st) {
    if (!st) return;
    mrc_mutex_destroy(&st->mu);
    free(st);
}

void mrc_fake_fill_vtable(mrc_fake_state *st, mrc_backend *b) {
    if (!b) return;
    memset(b, 0, sizeof *b); // also clears the reserved words
    b->struct_size = sizeof(mrc_backend);
    b->abi_version = 1;
    b->ctx = st;
    b->free_buf = fake_free_buf;
#define MRC_FAKE_SLOT(id, slot) b->slot = fake_##slot;
    MRC_OPERATIONS(MRC_FAKE_SLOT)
#undef MRC_FAKE_SLOT
}

void mrc_fake_set_clock(mrc_fake_state *st, int on, int64_t (*now_ms)(void *), void *ctx) {
    if (!st) return;
    const int64_t before = fake_clock_read(st), after = on && now_ms ? now_ms(ctx) : 0;
    mrc_lock g(&st->mu);
    settle_locked(st, before); // time up to now still counts under the old setting
    st->clock_on = on && now_ms ? 1 : 0;
    // Off, no clock is kept: the operations then read no time at all.
    st->clock_ctx.store(ctx, std::memory_order_release);
    st->clock_now.store(st->clock_on ? now_ms : nullptr, std::memory_order_release);
    if (st->clock_on) st->clock_mark_ms = after;
}

void mrc_fake_remembered(mrc_fake_state *st, char *click, size_t click_cap, char *menu,
                         size_t menu_cap, char *action, size_t action_cap) {
    if (!st) return;
    mrc_lock g(&st->mu);
    if (click) mrc_copy_text(click, click_cap, st->last_tpl_click);
    if (menu) mrc_copy_text(menu, menu_cap, st->last_menu_handler);
    if (action) mrc_copy_text(action, action_cap, st->last_custom_action);
}

} // namespace mrc::internal
