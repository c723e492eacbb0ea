/*
 * Simulates a media player entirely in memory: it answers state, browse, template and picture
 * requests from a built-in library, and works out the playback position from a clock instead of
 * decoding anything. Reads lock mu_ and write a JSON document from play_; playback commands are
 * packed into a Change function, which change() either runs on play_ at once or parks in pending_.
 * advance_locked carries out what time brings (parked changes, ends of items, position updates,
 * chapter changes), driven by the timer thread or by tick(). Methods ending in _locked expect mu_
 * to be held, except read_locked, which takes it; mu_ is not recursive, so a method that locks
 * must not be called while holding it.
 */
#include "demo_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <yyjson.h>

#include "demo_images.h"
#include "demo_json.h"

namespace demo {

namespace {

// The refusal text in set_rate spells out the same limits, so both have to be edited together.
constexpr double kMinRate = 0.25, kMaxRate = 4.0;
// Applies in both directions. The refusal text in sub_set_delay repeats the number and calls it 10
// minutes.
constexpr int kMaxSubDelayMs = 600000;
// Enforced by the "add" edit in edit_queue, whose message also names 256.
constexpr size_t kMaxQueue = 256;
// Number of log lines kept; from then on log_locked overwrites the oldest one.
constexpr size_t kLogRing = 500;

// Messages of the failures that --fail-permille draws from, as a real player might give them.
constexpr const char *kFailures[] = {
    "The player is busy: the previous command is still running, try again",
    "Decoder error: the video decoder stopped responding",
    "The media source did not answer: the connection to the file server was reset",
};

// A parsed JSON text, released with the object.
class Parsed {
public:
    // Text that is not valid JSON gives a null document and therefore a null root(). The yyjson
    // type checks answer false for null, so callers test the type they need and do no separate
    // check for a parse error.
    explicit Parsed(std::string_view text)
        : doc_(yyjson_read(text.data(), text.size(), 0)) {}
    ~Parsed() { yyjson_doc_free(doc_); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    // The value and its strings belong to the document and die with this object, so anything kept
    // longer, such as a capture in a Change, has to be copied out first.
    yyjson_val *root() const { return doc_ ? yyjson_doc_get_root(doc_) : nullptr; }

private:
    yyjson_doc *doc_;
};

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "this file has 3 chapters (0 to 2)", for messages about an index out of range.
std::string has_range(size_t n, const char *one, const char *many) {
    // With n = 0 or 1 no range is added: "this file has 1 chapter". With n = 3 the result ends in
    // "(0 to 2)", because indexes start at 0.
    std::string s = "this file has " + plural(n, one, many);
    if (n > 1) s += " (0 to " + std::to_string(n - 1) + ")";
    return s;
}

int64_t monotonic_ms() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, which matters because positions
    // are differences between two readings.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The kind as clients send it, with the singular and plural used in messages. The singular is
// lower case here; select_track capitalises it where it starts a sentence.
struct KindRow {
    const char *kind;
    const char *one, *many;
};
constexpr KindRow kKinds[] = {{"video", "video track", "video tracks"},
                              {"audio", "audio track", "audio tracks"},
                              {"subtitle", "subtitle track", "subtitle tracks"}};

const char *const kSubtitleExtensions[] = {".srt", ".ass", ".ssa", ".vtt", ".sub"};

bool ends_with(std::string_view s, std::string_view tail) {
    // The size check comes first because substr with a wrapped-around offset would throw for a
    // text shorter than the tail.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can have.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Template settings: node path, widget, label, default value (JSON), and what a click may set.
struct SettingRow {
    // initial is raw JSON text, not a plain string, so a text default carries its own quotes.
    // settings_ stores values in the same form and tpl_render pastes them into its answer
    // unchanged.
    const char *path, *widget, *label, *initial;
    // Receives null when the clicked value was not valid JSON; each check below starts with a type
    // test, which is false for null.
    bool (*accepts)(yyjson_val *v);
    // Ends the refusal message when accepts says no, so it has to describe the same range or
    // choices as the check.
    const char *hint;
};
const SettingRow kSettings[] = {
    {"/settings/hw_decode", "toggle", "Hardware decoding", "true", [](yyjson_val *v) { return yyjson_is_bool(v); },
     "send true or false"},
    {"/settings/subtitle_size", "slider", "Subtitle size (%)", "100",
     [](yyjson_val *v) { return yyjson_is_int(v) && yyjson_get_sint(v) >= 50 && yyjson_get_sint(v) <= 200; },
     "send a whole number from 50 to 200"},
    {"/settings/audio_language", "list", "Preferred audio language", "\"en\"",
     [](yyjson_val *v) {
         if (!yyjson_is_str(v)) return false;
         const std::string_view s = yyjson_get_str(v);
         return s == "en" || s == "fr" || s == "de" || s == "es";
     },
     "send one of \"en\", \"fr\", \"de\" or \"es\""},
};

} // namespace

// faults_ and dice_ are read from options_, so options_ has to be declared before them in the
// class. The "| 1" keeps the random state from being zero: xorshift maps zero to zero and would
// never leave it.
Player::Player(PlayerOptions options) : options_(std::move(options)), faults_(options_.faults), dice_(options_.seed | 1) {
    // Has to precede open_item and log_locked, which use it as the start of the position and as
    // zero for the log stamps.
    started_ms_ = now_ms();
    for (const SettingRow &r : kSettings) settings_[r.path] = r.initial;
    // Starts paused at the beginning of the first episode of the first series, with the rest of
    // its season queued.
    const std::vector<const MediaItem *> first = library_.featured("series");
    // Falls back to the library's first file when there is no series; front() needs the library to
    // hold at least one item.
    const MediaItem start = first.empty() ? library_.items().front() : *first.front();
    for (const MediaItem *it : library_.rest_of_folder(start.url)) play_.queue.push_back(*it);
    open_item(play_, start, 0, false, started_ms_);
    play_.current = 0;
    // Records the opening chapter as already announced, so that the first advance_locked does not
    // report a change that never happened.
    announced_chapter_ = chapter_at(play_, 0);
    // No lock is needed here, as the timer thread does not exist yet.
    log_locked("player ready: " + start.title);
    // Starts last, because run_timer reads the members set above as soon as it gets the mutex.
    // Without threaded no thread runs, and time moves on only when tick() is called.
    if (options_.threaded) timer_ = std::thread([this] { run_timer(); });
}

Player::~Player() { shutdown(); }

// Can be called more than once: after the first join the thread is no longer joinable, so the call
// from the destructor does nothing further. It must not be called with mu_ held, since the timer
// thread needs the mutex to see quit_ and leave.
void Player::shutdown() {
    {
        // Setting quit_ under the mutex closes the gap between the timer's test of quit_ and its
        // wait; otherwise the wake-up could fall in between and be lost, and join would hang.
        std::lock_guard<std::mutex> lk(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
}

// An injected clock replaces the steady one. It is called while mu_ is held, so it must not call
// back into a method that locks.
int64_t Player::now_ms() const { return options_.clock ? options_.clock() : monotonic_ms(); }

// Gives the last chapter in the list that starts at or before pos, which relies on the list being
// in ascending order. With starts 0, 300 and 900, a position of 450 gives 1. A file without
// chapters gives -1, and a position before the first start still gives 0.
int Player::chapter_at(const Play &p, double pos) {
    int chapter = p.item.chapters.empty() ? -1 : 0;
    for (size_t i = 0; i < p.item.chapters.size(); ++i)
        if (p.item.chapters[i].start_sec <= pos) chapter = static_cast<int>(i);
    return chapter;
}

// The position is not stored as it moves but derived from the last fixed point. With base_pos 60,
// rate 1.5 and 4000 ms since base_ms, it is 60 + 4 * 1.5 = 66 s. Paused or frozen it stays at
// base_pos, and a known duration caps it.
double Player::position_locked(const Play &p, int64_t now) const {
    double pos = p.base_pos;
    if (p.playing && !options_.frozen) pos += static_cast<double>(now - p.base_ms) / 1000.0 * p.rate;
    return p.item.duration_sec > 0 ? std::min(pos, p.item.duration_sec) : pos;
}

// Makes the current position the new fixed point. Call it before changing rate or playing, because
// the new value would otherwise apply to time already past: after 10 s at rate 1, switching to 2
// without it would jump to 20 s.
void Player::rebase(Play &p, int64_t now) const {
    // Comes before base_ms is overwritten, since position_locked still measures from the old one.
    p.base_pos = position_locked(p, now);
    p.base_ms = now;
}

// Puts a new item into p with its first tracks selected and subtitles off. Rate, volume, mute,
// subtitle delay and the queue carry over from the previous item, and p.current is left to the
// caller. It writes only to p, so it works on the trial copy in change() as well.
void Player::open_item(Play &p, MediaItem item, double start, bool playing, int64_t now) const {
    p.item = std::move(item);
    p.playing = playing;
    p.base_pos = start;
    p.base_ms = now;
    // An empty codec marks an audio-only file, which has no video track to select.
    p.active_video = p.item.codec.empty() ? -1 : 0;
    p.active_audio = p.item.audio.empty() ? -1 : 0;
    p.active_subtitle = -1;
    // Subtitles added by sub_load belong to the item they were loaded for. The two lists run in
    // parallel, one path for each track, so they are cleared together.
    p.loaded_subs.clear();
    p.loaded_paths.clear();
}

// Stamps the line with the time since the start, for example "+12.345s ", and stores it in a ring.
void Player::log_locked(std::string line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.3fs ", static_cast<double>(now_ms() - started_ms_) / 1000.0);
    line.insert(0, stamp);
    if (logs_.size() < kLogRing) {
        logs_.push_back(std::move(line));
    } else {
        // Once the ring is full, log_next_ points at the oldest line: that one is replaced and the
        // next becomes the oldest. get_logs relies on this to restore the order.
        logs_[log_next_] = std::move(line);
        log_next_ = (log_next_ + 1) % kLogRing;
    }
}

// ---- the clock and the timer thread --------------------------------------------------------

unsigned Player::advance_locked(int64_t now) {
    unsigned what = 0;
    // Delayed changes, oldest first; one that no longer fits (its chapter is gone, say) is dropped.
    std::stable_sort(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) { return a.due_ms < b.due_ms; });
    // Due times can be out of order, as async_ms may shrink between two commands: one accepted
    // with 5000 ms and then one with 100 ms. The stable sort keeps commands with the same due time
    // in the order they were accepted.
    while (!pending_.empty() && pending_.front().due_ms <= now) {
        // Moved out before the erase, which would otherwise destroy the function about to run.
        Pending p = std::move(pending_.front());
        pending_.erase(pending_.begin());
        // Checks its conditions again on the real state, which may have changed since the trial in
        // change() succeeded.
        mrc::result<unsigned> r = p.c(play_, now);
        if (r) {
            what |= *r;
            log_locked("applied " + p.what);
        } else {
            log_locked("dropped " + p.what + ": " + r.err().message);
        }
        if (play_.playing) next_second_ = now + 1000;
    }
    // The end of the item: on to the next one in the queue, or pause at the end.
    Play &p = play_;
    // position_locked is capped at the duration, so reaching the end shows as equality. Items
    // without a known duration, and frozen playback, never end here.
    if (p.playing && !options_.frozen && p.item.duration_sec > 0 && position_locked(p, now) >= p.item.duration_sec) {
        // The moment the item really ended, which can lie before now when the timer wakes late.
        // With 10 s left at rate 2 it is base_ms + 5000. Starting the next item from that moment
        // loses no time between the two.
        const int64_t end_ms =
            p.base_ms + static_cast<int64_t>((p.item.duration_sec - p.base_pos) * 1000.0 / p.rate);
        // A current of -1 means that what plays is no longer in the queue, so nothing follows it.
        // A call passes at most one item end; after a long gap the next call handles the next one.
        if (p.current >= 0 && static_cast<size_t>(p.current) + 1 < p.queue.size()) {
            ++p.current;
            // The min keeps the base from lying in the future, which would give a negative
            // position.
            open_item(p, p.queue[static_cast<size_t>(p.current)], 0, true, std::min(end_ms, now));
            log_locked("next in queue: " + p.item.title);
        } else {
            // Fixes the position exactly at the end. set_playing recognises this state and starts
            // the item over.
            p.base_pos = p.item.duration_sec;
            p.base_ms = now;
            p.playing = false;
            log_locked("end of the queue");
        }
        what |= MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE;
    }
    // The moving position, once a second while playing.
    if (p.playing && !options_.frozen && now >= next_second_) {
        what |= MRC_CHANGED_STATE;
        // Counted from now rather than from the previous due time, so a late wake-up gives one
        // update and not a burst to catch up.
        next_second_ = now + 1000;
    }
    // The active chapter changes as the position moves into the next one, and with jumps the
    // server cannot see (playing again from the end, a change applied late); what it announces
    // itself (a seek, a stop) is announced again here, which costs one more read.
    const int chapter = chapter_at(p, position_locked(p, now));
    if (chapter != announced_chapter_) {
        // Remembered even if the caller ignores the flags, so each change of chapter is reported
        // once.
        announced_chapter_ = chapter;
        what |= MRC_CHANGED_CHAPTERS;
    }
    return what;
}

// Returns the earliest time at which advance_locked will have something to do, or -1 if only a new
// command can change anything. Chapter boundaries are not listed: while playing, the wake-up once
// a second picks them up.
int64_t Player::next_wake_locked(int64_t now) const {
    int64_t wake = -1;
    auto sooner = [&](int64_t t) { wake = wake < 0 ? t : std::min(wake, t); };
    for (const Pending &p : pending_) sooner(p.due_ms);
    const Play &p = play_;
    if (p.playing && !options_.frozen) {
        sooner(next_second_);
        if (p.item.duration_sec > 0) {
            // Media time left, turned into clock time: 10 s of media at rate 2 take 5 s.
            const double left = (p.item.duration_sec - position_locked(p, now)) / p.rate;
            // Rounded up so that the thread does not wake just short of the end: 0.4 ms left
            // becomes 1 ms, not 0.
            sooner(now + static_cast<int64_t>(std::ceil(std::max(0.0, left) * 1000.0)));
        }
    }
    return wake;
}

// Moves time on without the timer thread and hands the change flags to the caller instead of
// announcing them.
unsigned Player::tick() {
    std::lock_guard<std::mutex> lk(mu_);
    return advance_locked(now_ms());
}

// Does nothing while no server is set. run_timer calls it without mu_, so commands and reads can
// go on during the notification.
void Player::announce(unsigned what) {
    if (mrc_server *s = server_.load()) mrc_notify(s, what);
}

void Player::run_timer() {
    std::unique_lock<std::mutex> lk(mu_);
    // quit_ is tested with the mutex held, and again after each wait and each announcement. Waking
    // too early does no harm, because each round works out afresh what is due.
    while (!quit_) {
        const int64_t now = now_ms();
        const unsigned what = advance_locked(now);
        if (what != 0) {
            lk.unlock();
            announce(what);
            lk.lock();
            // Goes round again instead of waiting: a command may have changed play_ while the
            // mutex was free, and its notify found nobody waiting. The wake-up time has to be
            // computed from the new state.
            continue;
        }
        const int64_t wake = next_wake_locked(now);
        if (wake < 0)
            cv_.wait(lk); // nothing plays, nothing is pending: no wake-up until a change
        else
            cv_.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(1, wake - now)));
    }
}

// ---- faults ---------------------------------------------------------------------------------

Faults Player::faults() const {
    std::lock_guard<std::mutex> lk(mu_);
    return faults_;
}

void Player::set_faults(const Faults &f) {
    std::lock_guard<std::mutex> lk(mu_);
    faults_ = f;
}

// Wraps an operation in the configured faults: wait for the latency, then either fail without
// running op or run it. op starts with mu_ free and takes it itself where needed. An injected
// failure therefore never leaves a half-applied change.
template <class R, class F>
R Player::guarded(F &&op) {
    int latency = 0;
    const char *failure = nullptr;
    {
        // Held only to read the settings and advance the dice. Sleeping with it would stall the
        // timer thread and the other calls.
        std::lock_guard<std::mutex> lk(mu_);
        latency = faults_.latency_ms;
        if (faults_.fail_permille > 0) {
            // xorshift64: cheap, and repeatable from the seed.
            dice_ ^= dice_ << 13;
            dice_ ^= dice_ >> 7;
            dice_ ^= dice_ << 17;
            // The remainder decides whether the call fails: with fail_permille 50, the values 0 to
            // 49 out of 0 to 999 fail, about one call in twenty. The high bits choose the message,
            // so that the choice is not tied to the remainder.
            if (static_cast<int>(dice_ % 1000) < faults_.fail_permille) failure = kFailures[(dice_ >> 32) % std::size(kFailures)];
        }
    }
    if (latency > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    if (failure != nullptr) return mrc::fail(MRC_ERR_BACKEND, failure);
    return op();
}

// Runs a command in one of two ways. With async_ms at 0 it applies c to play_ and answers with the
// new state; otherwise it tests c on a copy, queues it and answers with an empty text. c must
// check everything before it writes, since the direct way gives it play_ itself and undoes nothing
// on refusal. It must also own its captures, because a queued one runs after the caller has
// returned.
mrc::backend::json Player::change(std::string what, Change c, bool with_accurate, bool accurate) {
    return guarded<json>([&]() -> json {
        std::unique_lock<std::mutex> lk(mu_);
        // Read after guarded has slept, so the command takes effect at the end of the latency, not
        // at its start.
        const int64_t now = now_ms();
        if (faults_.async_ms > 0) {
            // Refused at once when it cannot apply; otherwise a plain acknowledgement (nothing
            // handed out: the state now would be the old one), and applied later, when the
            // timer thread announces it.
            Play trial = play_;
            // Only the verdict of the trial counts; the changed copy is thrown away.
            mrc::result<unsigned> r = c(trial, now);
            if (!r) return r.err();
            pending_.push_back({now + faults_.async_ms, what, std::move(c)});
            log_locked("accepted " + what + " (applied in " + std::to_string(faults_.async_ms) + " ms)");
            lk.unlock();
            // The timer may be sleeping with no end set or until a later time, and has to take the
            // new due time into account.
            cv_.notify_one();
            return std::string();
        } else {
            mrc::result<unsigned> r = c(play_, now);
            if (!r) {
                log_locked("refused " + what + ": " + r.err().message);
                return r.err();
            }
            log_locked(what);
            // The answer below already carries the position, so the next periodic update is put
            // off by a full second.
            if (play_.playing) next_second_ = now + 1000;
        }
        std::string out = state_json_locked(play_, now);
        if (with_accurate) {
            // Takes off the closing brace of the state document so that one more field can be
            // added before it is closed again.
            out.pop_back();
            out += accurate ? ",\"accurate\":true}" : ",\"accurate\":false}";
        }
        lk.unlock();
        // Playing, seeking or a new rate moves the end of the item, so the timer has to compute
        // its wake-up again. It is notified after the unlock so that it does not wake only to wait
        // for the mutex.
        cv_.notify_one();
        return out;
    });
}

// Like change(), but answers with the queue instead of the state. An empty text is passed on as it
// is, because the queue does not show the edit yet.
mrc::backend::json Player::queue_change(std::string what, Change c) {
    json r = change(std::move(what), std::move(c));
    if (!r || r->empty()) return r; // refused, or acknowledged to apply later
    // change() has released the mutex by now, so it is taken again here for the queue document.
    std::lock_guard<std::mutex> lk(mu_);
    return queue_json_locked(play_);
}

// ---- documents ------------------------------------------------------------------------------

std::string Player::state_json_locked(const Play &p, int64_t now) const {
    const double pos = position_locked(p, now);
    const int chapter = chapter_at(p, pos);
    std::string out = "{\"ok\":true,\"url\":" + quoted(p.item.url) + ",\"title\":" + quoted(p.item.title);
    out += p.playing ? ",\"playing\":true" : ",\"playing\":false";
    out += ",\"position_sec\":" + seconds_text(pos) + ",\"duration_sec\":" + seconds_text(p.item.duration_sec);
    out += ",\"rate\":" + seconds_text(p.rate) + ",\"volume\":" + std::to_string(p.volume);
    out += p.muted ? ",\"muted\":true" : ",\"muted\":false";
    out += ",\"active_video\":" + std::to_string(p.active_video) + ",\"active_audio\":" + std::to_string(p.active_audio) +
           ",\"active_subtitle\":" + std::to_string(p.active_subtitle) +
           ",\"subtitle_delay_ms\":" + std::to_string(p.sub_delay_ms) + ",\"current_chapter\":" + std::to_string(chapter) +
           "}";
    return out;
}

// Indexes in this list are the ones select_track accepts. There is at most one video entry, and
// none for an audio-only file.
std::string Player::tracks_json_locked(const Play &p) const {
    std::string out = "{\"ok\":true,\"video\":[";
    if (!p.item.codec.empty())
        out += "{\"index\":0,\"codec\":" + quoted(p.item.codec) + ",\"resolution\":" + quoted(p.item.resolution) +
               ",\"selected\":" + (p.active_video == 0 ? "true" : "false") + "}";
    out += "],\"audio\":[";
    for (size_t i = 0; i < p.item.audio.size(); ++i) {
        if (i) out += ',';
        out += "{\"index\":" + std::to_string(i) + ",\"lang\":" + quoted(p.item.audio[i].lang) +
               ",\"title\":" + quoted(p.item.audio[i].title) +
               ",\"selected\":" + (p.active_audio == static_cast<int>(i) ? "true" : "false") + "}";
    }
    out += "],\"subtitle\":[";
    // Embedded subtitles come first and loaded files follow in one numbering: with 2 embedded, the
    // first loaded file has index 2. Loaded files show their own path, embedded ones a made-up
    // "embedded:0", "embedded:1".
    const size_t embedded = p.item.subtitles.size();
    for (size_t i = 0; i < embedded + p.loaded_subs.size(); ++i) {
        const Track &t = i < embedded ? p.item.subtitles[i] : p.loaded_subs[i - embedded];
        const std::string path = i < embedded ? "embedded:" + std::to_string(i) : p.loaded_paths[i - embedded];
        if (i) out += ',';
        out += "{\"index\":" + std::to_string(i) + ",\"lang\":" + quoted(t.lang) + ",\"title\":" + quoted(t.title) +
               ",\"path\":" + quoted(path) +
               ",\"selected\":" + (p.active_subtitle == static_cast<int>(i) ? "true" : "false") + "}";
    }
    return out + "]}";
}

std::string Player::chapters_json_locked(const Play &p, int64_t now) const {
    const double pos = position_locked(p, now);
    const int at = chapter_at(p, pos);
    std::string out = "{\"ok\":true,\"chapters\":[";
    for (size_t i = 0; i < p.item.chapters.size(); ++i) {
        const Chapter &c = p.item.chapters[i];
        // chapter_at gives 0 even before the first chapter starts; the second test keeps that
        // chapter from being marked active too early.
        const bool active = static_cast<int>(i) == at && c.start_sec <= pos;
        if (i) out += ',';
        out += "{\"index\":" + std::to_string(i) + ",\"title\":" + quoted(c.title) +
               ",\"start_sec\":" + seconds_text(c.start_sec) + ",\"active\":" + (active ? "true" : "false") + "}";
    }
    return out + "]}";
}

std::string Player::queue_json_locked(const Play &p) const {
    std::string out = "{\"ok\":true,\"current\":" + std::to_string(p.current) + ",\"items\":[";
    for (size_t i = 0; i < p.queue.size(); ++i) {
        if (i) out += ',';
        out += "{\"url\":" + quoted(p.queue[i].url) + ",\"title\":" + quoted(p.queue[i].title) + "}";
    }
    return out + "]}";
}

// ---- reads ----------------------------------------------------------------------------------

template <class F>
mrc::backend::json Player::read_locked(F &&doc) {
    return guarded<json>([&]() -> json {
        std::lock_guard<std::mutex> lk(mu_);
        return doc(now_ms());
    });
}

mrc::backend::json Player::get_state() {
    return read_locked([&](int64_t now) { return state_json_locked(play_, now); });
}
mrc::backend::json Player::get_tracks() {
    return read_locked([&](int64_t) { return tracks_json_locked(play_); });
}
mrc::backend::json Player::get_chapters() {
    return read_locked([&](int64_t now) { return chapters_json_locked(play_, now); });
}
mrc::backend::json Player::get_queue() {
    return read_locked([&](int64_t) { return queue_json_locked(play_); });
}

mrc::backend::json Player::get_sources() {
    return guarded<json>([&]() -> json { return library_.sources_json(); });
}

mrc::backend::json Player::browse(std::string_view source, std::string_view path) {
    return guarded<json>([&]() -> json {
        // The listing is made without mu_, as the library is only read; the lock is needed for the
        // log line alone.
        json r = library_.browse(source, path);
        std::lock_guard<std::mutex> lk(mu_);
        log_locked("browse " + std::string(source) + ":" + std::string(path) + (r ? "" : " (not found)"));
        return r;
    });
}

mrc::backend::json Player::get_home() {
    return guarded<json>([&]() -> json {
        std::string now_url;
        double now_pos = 0;
        {
            // Copies the two values needed and lets go, so the rows are built while the player can
            // go on.
            std::lock_guard<std::mutex> lk(mu_);
            now_url = play_.item.url;
            now_pos = position_locked(play_, now_ms());
        }
        // Every item says where it resumes: 0 for one not started.
        auto item = [&](const MediaItem &it, double pos, bool with_pos) {
            std::string s = "{\"title\":" + quoted(it.title) + ",\"url\":" + quoted(it.url) +
                            ",\"position_sec\":" + seconds_text(with_pos ? pos : 0.0);
            if (!it.artwork.empty()) s += ",\"artwork\":" + quoted(it.artwork);
            return s + "}";
        };
        // id and title are pasted in without escaping, so pass plain literals only; items is
        // finished JSON.
        auto row = [&](const char *id, const char *title, const std::string &items) {
            return std::string("{\"id\":\"") + id + "\",\"title\":\"" + title + "\",\"items\":[" + items + "]}";
        };
        // Continue watching: what plays now, then two the library remembers half-seen.
        std::string cont;
        // Looked up again by URL, which also covers a file outside the library: item_for then
        // gives a plain entry named after the URL.
        const MediaItem current = library_.item_for(now_url);
        cont += item(current, now_pos, true);
        const std::vector<const MediaItem *> films = library_.featured("films");
        const std::vector<const MediaItem *> series = library_.featured("series");
        // Skipped when that film is what plays now, so it is not listed twice in the row. The
        // resume point is a third of its length: 1800 s for a film of 5400 s.
        if (films.size() > 1 && films[1]->url != now_url) cont += "," + item(*films[1], std::floor(films[1]->duration_sec / 3), true);
        if (series.size() > 1 && series[1]->url != now_url) cont += "," + item(*series[1], 612.0, true);
        auto list = [&](const std::vector<const MediaItem *> &v) {
            std::string s;
            for (const MediaItem *it : v) s += (s.empty() ? "" : ",") + item(*it, 0, false);
            return s;
        };
        return "{\"ok\":true,\"rows\":[" + row("continue_watching", "Continue Watching", cont) + "," +
               row("recently_added", "Recently Added", list(films)) + "," + row("series", "Series", list(series)) + "," +
               row("music", "Music", list(library_.featured("music"))) + "]}";
    });
}

mrc::backend::json Player::get_logs(int limit) {
    return guarded<json>([&]() -> json {
        std::lock_guard<std::mutex> lk(mu_);
        // Asking for more than there is gives what there is, and a negative limit gives none. With
        // an empty log n is 0, so the loop and its division by logs_.size() are not reached.
        const size_t n = std::min(logs_.size(), static_cast<size_t>(std::max(limit, 0)));
        std::string out = "{\"ok\":true,\"logs\":[";
        for (size_t i = 0; i < n; ++i) {
            // Oldest of the last n first; the ring starts at log_next_ once full.
            const size_t at = (log_next_ + logs_.size() - n + i) % logs_.size();
            if (i) out += ',';
            append_quoted(out, logs_[at]);
        }
        return out + "]}";
    });
}

mrc::backend::png Player::capture_frame() {
    return guarded<png>([&]() -> png {
        double pos;
        {
            std::lock_guard<std::mutex> lk(mu_);
            pos = position_locked(play_, now_ms());
        }
        // Drawn and encoded after the lock is released, from the copied position.
        return encode(frame_picture(pos));
    });
}

mrc::backend::png Player::capture_ui() {
    return guarded<png>([&]() -> png {
        double pos, dur;
        bool playing;
        int volume;
        {
            std::lock_guard<std::mutex> lk(mu_);
            pos = position_locked(play_, now_ms());
            dur = play_.item.duration_sec;
            playing = play_.playing;
            // A muted player is drawn with volume 0, while the stored volume stays for when the
            // sound comes back.
            volume = play_.muted ? 0 : play_.volume;
        }
        return encode(window_picture(pos, dur, playing, volume));
    });
}

// ---- changes --------------------------------------------------------------------------------

mrc::backend::json Player::open_media(std::string_view url, std::string_view options_json) {
    double start = 0;
    bool paused = false;
    Parsed opts(options_json);
    // Options that are missing, broken or not an object leave the defaults: start at 0 and play.
    if (yyjson_val *o = opts.root(); yyjson_is_obj(o)) {
        yyjson_val *s = yyjson_obj_get(o, "start_sec");
        if (s != nullptr && !yyjson_is_num(s)) return mrc::fail(MRC_ERR_INVALID, "start_sec must be a number of seconds");
        if (s != nullptr) start = yyjson_get_num(s);
        yyjson_val *p = yyjson_obj_get(o, "paused");
        if (p != nullptr && !yyjson_is_bool(p)) return mrc::fail(MRC_ERR_INVALID, "paused must be true or false");
        paused = p != nullptr && yyjson_get_bool(p);
    }
    MediaItem item = library_.item_for(url);
    // Written as a negation so that a value that is not a number is refused as well. The start
    // must lie before the end: for a file of 600 s, 599 is accepted and 600 is not, whereas seek
    // accepts the end itself.
    if (!(start >= 0) || start >= item.duration_sec)
        return mrc::fail(MRC_ERR_INVALID, "start_sec " + seconds_text(start) + " is outside the file: " + item.title +
                                              " is " + clock_text(item.duration_sec) + " long (" +
                                              seconds_text(item.duration_sec) + " s)");
    std::vector<MediaItem> queue;
    // The queue runs from the opened file to the end of its folder, so earlier episodes or tracks
    // are not in it.
    for (const MediaItem *it : library_.rest_of_folder(item.url)) queue.push_back(*it);
    // A file with no folder to follow still gets a queue holding itself, so that current = 0
    // points at a real entry.
    if (queue.empty()) queue.push_back(item);
    // Everything is captured by value, since with async_ms set this runs after the call, its url
    // and its options are gone.
    return change("open " + item.url, [this, item, queue, start, paused](Play &p, int64_t now) -> mrc::result<unsigned> {
        p.queue = queue;
        p.current = 0;
        open_item(p, item, start, !paused, now);
        return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE};
    });
}

mrc::backend::json Player::set_playing(mrc_play_mode mode) {
    static const char *const names[] = {"pause", "play", "toggle"};
    const int m = static_cast<int>(mode);
    // Has to come before names[m] below, which is indexed by the same number.
    if (m < 0 || m > 2) return mrc::fail(MRC_ERR_INVALID, "Play mode must be 0 (pause), 1 (play) or 2 (toggle)");
    return change(names[m], [this, m](Play &p, int64_t now) -> mrc::result<unsigned> {
        // A toggle is resolved when the change is applied, not when it is asked for, so one
        // applied late flips the state found at that time.
        const bool want = m == MRC_PLAY_TOGGLE ? !p.playing : m == MRC_PLAY_RESUME;
        // On pausing this keeps the position reached; on resuming it moves base_ms to now, as the
        // paused time would otherwise count as played.
        rebase(p, now);
        // Playing from the very end starts the item again, as players do.
        if (want && p.item.duration_sec > 0 && p.base_pos >= p.item.duration_sec) p.base_pos = 0;
        p.playing = want;
        return unsigned{MRC_CHANGED_STATE};
    });
}

// The range is checked inside the Change because it depends on the item playing when it is
// applied. accurate has no effect on the jump and is only echoed in an immediate answer. The
// playing flag stays as it is.
mrc::backend::json Player::seek(double seconds, bool accurate) {
    return change("seek " + seconds_text(seconds),
                  [seconds](Play &p, int64_t now) -> mrc::result<unsigned> {
                      if (seconds < 0)
                          return mrc::fail(MRC_ERR_INVALID, "Position " + seconds_text(seconds) +
                                                                " s is before the start: seek to 0 or later");
                      // The end itself is allowed: in a file of 600 s, seeking to 600 works. A
                      // file without a known duration has no upper limit.
                      if (p.item.duration_sec > 0 && seconds > p.item.duration_sec)
                          return mrc::fail(MRC_ERR_INVALID,
                                           "Position " + seconds_text(seconds) + " s is past the end: this file is " +
                                               clock_text(p.item.duration_sec) + " long (" +
                                               seconds_text(p.item.duration_sec) + " s)");
                      p.base_pos = seconds;
                      p.base_ms = now;
                      return unsigned{MRC_CHANGED_STATE};
                  },
                  true, accurate);
}

mrc::backend::json Player::set_rate(double rate) {
    // The negated form also refuses a value that is not a number, for which both comparisons are
    // false.
    if (!(rate >= kMinRate && rate <= kMaxRate))
        return mrc::fail(MRC_ERR_INVALID, "Rate must be between 0.25 and 4 (1 is normal speed); got " + seconds_text(rate));
    return change("rate " + seconds_text(rate), [this, rate](Play &p, int64_t now) -> mrc::result<unsigned> {
        // Must come before the new rate is stored, so that the time already played counts at the
        // old one.
        rebase(p, now);
        p.rate = rate;
        return unsigned{MRC_CHANGED_STATE};
    });
}

mrc::backend::json Player::set_volume(int volume, int muted) {
    // -1 stands for "leave unchanged", for the volume and for muted alike, so either can be set
    // without the other. Setting a volume does not unmute.
    if (volume != -1 && (volume < 0 || volume > 100))
        return mrc::fail(MRC_ERR_INVALID, "Volume must be between 0 and 100; got " + std::to_string(volume));
    if (muted < -1 || muted > 1) return mrc::fail(MRC_ERR_INVALID, "muted must be true or false");
    return change("volume " + std::to_string(volume) + " muted " + std::to_string(muted),
                  [volume, muted](Play &p, int64_t) -> mrc::result<unsigned> {
                      if (volume >= 0) p.volume = volume;
                      if (muted >= 0) p.muted = muted == 1;
                      return unsigned{MRC_CHANGED_STATE};
                  });
}

// The kind is checked at once, the index inside the Change, because the number of tracks depends
// on the item playing when it is applied.
mrc::backend::json Player::select_track(std::string_view kind, int index) {
    const KindRow *row = nullptr;
    for (const KindRow &k : kKinds)
        if (kind == k.kind) row = &k;
    if (row == nullptr)
        return mrc::fail(MRC_ERR_INVALID, "Unknown track kind '" + std::string(kind) + "': use audio, subtitle or video");
    const std::string k = row->kind;
    // row may be captured as a pointer since it refers to the constant table kKinds; kind itself
    // is only a view and has been replaced by the copy k.
    return change("track " + k + " " + std::to_string(index), [row, k, index](Play &p, int64_t) -> mrc::result<unsigned> {
        const size_t count = k == "video" ? (p.item.codec.empty() ? 0 : 1)
                             : k == "audio" ? p.item.audio.size()
                                            : p.item.subtitles.size() + p.loaded_subs.size();
        // Comes before the range check so that audio and video get their own explanation of -1;
        // for subtitles, -1 passes both checks and turns them off.
        if (index == -1 && k != "subtitle")
            return mrc::fail(MRC_ERR_INVALID, "Only subtitles can be turned off (index -1); choose one of the " +
                                                  std::string(row->many) + ": " + has_range(count, row->one, row->many));
        if (index < -1 || (index >= 0 && static_cast<size_t>(index) >= count)) {
            std::string what = row->one;
            // Gives, for example, "Audio track 5 does not exist: this file has 2 audio tracks (0
            // to 1)".
            what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
            return mrc::fail(MRC_ERR_INVALID, what + " " + std::to_string(index) + " does not exist: " +
                                                  has_range(count, row->one, row->many) +
                                                  (k == "subtitle" ? ", and -1 turns subtitles off" : ""));
        }
        int &slot = k == "video" ? p.active_video : k == "audio" ? p.active_audio : p.active_subtitle;
        slot = index;
        return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_TRACKS};
    });
}

mrc::backend::json Player::jump_chapter(int index) {
    return change("chapter " + std::to_string(index), [index](Play &p, int64_t now) -> mrc::result<unsigned> {
        const size_t n = p.item.chapters.size();
        if (n == 0) return mrc::fail(MRC_ERR_INVALID, "This file has no chapters: seek to a position instead");
        if (index < 0 || static_cast<size_t>(index) >= n)
            return mrc::fail(MRC_ERR_INVALID, "Chapter " + std::to_string(index) + " does not exist: " +
                                                  has_range(n, "chapter", "chapters"));
        // Moves to the start of the chapter and leaves the playing flag alone, so a paused player
        // stays paused there.
        p.base_pos = p.item.chapters[static_cast<size_t>(index)].start_sec;
        p.base_ms = now;
        return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_CHAPTERS};
    });
}

mrc::backend::json Player::sub_set_delay(int delay_ms) {
    if (delay_ms < -kMaxSubDelayMs || delay_ms > kMaxSubDelayMs)
        return mrc::fail(MRC_ERR_INVALID, "Subtitle delay must be between -600000 and 600000 ms (10 minutes either way); got " +
                                              std::to_string(delay_ms));
    return change("subtitle delay " + std::to_string(delay_ms), [delay_ms](Play &p, int64_t) -> mrc::result<unsigned> {
        p.sub_delay_ms = delay_ms;
        return unsigned{MRC_CHANGED_STATE};
    });
}

// Searches nothing: it makes up one file name per language from the query text. Without a query,
// or with an empty one, the title of the current item is used. It loads nothing and leaves play_
// as it was.
mrc::backend::json Player::sub_search(std::string_view query_json) {
    return guarded<json>([&]() -> json {
        std::string title;
        {
            std::lock_guard<std::mutex> lk(mu_);
            title = play_.item.title;
        }
        std::string query = title, lang;
        Parsed q(query_json);
        if (yyjson_val *o = q.root(); yyjson_is_obj(o)) {
            yyjson_val *t = yyjson_obj_get(o, "query");
            if (t != nullptr && !yyjson_is_str(t)) return mrc::fail(MRC_ERR_INVALID, "query must be a text");
            if (t != nullptr && *yyjson_get_str(t) != '\0') query = yyjson_get_str(t);
            yyjson_val *l = yyjson_obj_get(o, "lang");
            if (l != nullptr && !yyjson_is_str(l)) return mrc::fail(MRC_ERR_INVALID, "lang must be a language code such as \"en\"");
            if (l != nullptr) lang = lower(yyjson_get_str(l));
        }
        std::string base;
        // Letters and digits are lowered and each other byte becomes a dot: "Blue Sea 2" gives
        // "blue.sea.2".
        for (char c : query) base += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '.';
        std::string out = "{\"ok\":true,\"query\":" + quoted(query) + ",\"results\":[";
        int n = 0;
        for (const char *l : {"en", "fr", "de"}) {
            // A language other than these three is no error; the result list is simply empty.
            if (!lang.empty() && lang != l) continue;
            const std::string file = base + "." + l + ".srt";
            if (n++) out += ',';
            out += "{\"provider\":\"demo-subtitles\",\"lang\":\"" + std::string(l) + "\",\"filename\":" + quoted(file) +
                   ",\"url\":" + quoted("https://subtitles.example.com/" + file) + "}";
        }
        return out + "]}";
    });
}

// Adds a subtitle entry to the current item and selects it. The file is not opened: only its
// extension is checked, in lower case, so "A.SRT" passes. The path itself keeps its spelling.
mrc::backend::json Player::sub_load(std::string_view path_or_url) {
    bool known = false;
    const std::string low = lower(path_or_url);
    for (const char *ext : kSubtitleExtensions) known = known || ends_with(low, ext);
    if (!known)
        return mrc::fail(MRC_ERR_INVALID, "Unsupported subtitle file '" + std::string(path_or_url) +
                                              "': use a .srt, .ass, .ssa, .vtt or .sub file");
    const std::string path(path_or_url);
    json r = change("load subtitle " + path, [path](Play &p, int64_t) -> mrc::result<unsigned> {
        if (p.loaded_subs.size() >= 16) return mrc::fail(MRC_ERR_INVALID, "At most 16 subtitle files can be loaded per item");
        // The title is the part after the last slash, "film.srt" for "/subs/film.srt". Without a
        // slash find_last_of gives npos, and npos + 1 wraps to 0, which takes the whole path.
        p.loaded_subs.push_back({"und", path.substr(path.find_last_of('/') + 1)});
        p.loaded_paths.push_back(path);
        // Loaded files are numbered after the embedded ones: with 2 embedded and this the first
        // loaded, the index is 2 + 1 - 1 = 2.
        p.active_subtitle = static_cast<int>(p.item.subtitles.size() + p.loaded_subs.size()) - 1;
        return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_TRACKS};
    });
    if (!r) return r;
    std::lock_guard<std::mutex> lk(mu_);
    // Applied at once, the new file is already counted and 1 is taken off; with async_ms set it is
    // not in the list yet. With 2 embedded and none loaded before, both ways give 2.
    const size_t index = play_.item.subtitles.size() + play_.loaded_subs.size() - (faults_.async_ms > 0 ? 0 : 1);
    return "{\"ok\":true,\"track_index\":" + std::to_string(index) + ",\"path\":" + quoted(path) + "}";
}

// Pauses at the beginning. The item, its tracks and the queue stay, so playing afterwards starts
// the same file again.
mrc::backend::json Player::stop() {
    return change("stop", [](Play &p, int64_t now) -> mrc::result<unsigned> {
        p.playing = false;
        p.base_pos = 0;
        p.base_ms = now;
        return unsigned{MRC_CHANGED_STATE};
    });
}

// Only the sign of delta counts, and the move is one entry at a time. The new item starts playing
// from 0 even if the player was paused.
mrc::backend::json Player::step(int delta) {
    return change(delta > 0 ? "next" : "previous", [this, delta](Play &p, int64_t now) -> mrc::result<unsigned> {
        // When what plays is outside the queue, current is -1 and "next" gives 0, the first entry.
        const int to = p.current + (delta > 0 ? 1 : -1);
        if (delta > 0 && static_cast<size_t>(to) >= p.queue.size())
            return mrc::fail(MRC_ERR_INVALID, "No next item: " + std::string(p.queue.empty() ? "the queue is empty"
                                                                                             : "this is the last item of the queue"));
        if (delta <= 0 && to < 0)
            return mrc::fail(MRC_ERR_INVALID, "No previous item: " + std::string(p.queue.empty() ? "the queue is empty"
                                                                                                 : "this is the first item of the queue"));
        p.current = to;
        // open_item takes its item by value, so the queue entry is copied and stays in the queue.
        open_item(p, p.queue[static_cast<size_t>(to)], 0, true, now);
        return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE};
    });
}

// Reads the fields up front and does the checks against the queue inside the Change, because the
// queue may differ by the time a delayed edit is applied. Each branch checks before it writes, as
// change() requires.
mrc::backend::json Player::edit_queue(std::string_view edit_json) {
    Parsed e(edit_json);
    yyjson_val *o = e.root();
    if (!yyjson_is_obj(o)) return mrc::fail(MRC_ERR_INVALID, "A queue edit is a JSON object with an \"op\"");
    auto text = [&](const char *k) {
        yyjson_val *v = yyjson_obj_get(o, k);
        return yyjson_is_str(v) ? std::string(yyjson_get_str(v)) : std::string();
    };
    // A field that is missing or not a whole number gives -1. "add" takes that as "at the end";
    // the other edits refuse it as an index that does not exist.
    auto number = [&](const char *k) {
        yyjson_val *v = yyjson_obj_get(o, k);
        return yyjson_is_int(v) ? static_cast<long>(yyjson_get_sint(v)) : -1L;
    };
    const std::string op = text("op");
    const long index = number("index"), from = number("from"), to = number("to"), at = number("at");
    // Looked up here so that the Change carries a complete copy of the item and does not depend on
    // the JSON document.
    const MediaItem added = op == "add" ? library_.item_for(text("url")) : MediaItem{};
    auto out_of_range = [](const char *what, long i, size_t n) {
        return mrc::fail(MRC_ERR_INVALID, std::string(what) + " " + std::to_string(i) + " does not exist: the queue has " +
                                              plural(n, "item", "items") +
                                              (n ? " (0 to " + std::to_string(n - 1) + ")" : std::string()));
    };
    return queue_change("queue " + op, [this, op, index, from, to, at, added,
                                        out_of_range](Play &p, int64_t now) -> mrc::result<unsigned> {
        const size_t n = p.queue.size();
        if (op == "add") {
            if (n >= kMaxQueue) return mrc::fail(MRC_ERR_INVALID, "The queue is full (256 items): remove one first");
            // Position n, just past the last entry, is valid and means append.
            const size_t where = at < 0 ? n : static_cast<size_t>(at);
            if (where > n)
                return mrc::fail(MRC_ERR_INVALID, "Position " + std::to_string(at) + " is past the end of the queue: use 0 to " +
                                                      std::to_string(n));
            p.queue.insert(p.queue.begin() + static_cast<long>(where), added);
            // current has to go on pointing at the same entry: with current 2, inserting at 0, 1
            // or 2 makes it 3, while inserting at 3 leaves it.
            if (p.current >= 0 && where <= static_cast<size_t>(p.current)) ++p.current;
        } else if (op == "remove") {
            if (index < 0 || static_cast<size_t>(index) >= n) return out_of_range("Item", index, n);
            p.queue.erase(p.queue.begin() + index);
            // p.item is a copy of its own, so playback does not need the entry. With current at
            // -1, advance_locked pauses at the end of the item instead of going on.
            if (p.current == index) p.current = -1; // what plays goes on, outside the queue
            else if (p.current > index) --p.current;
        } else if (op == "move") {
            if (from < 0 || static_cast<size_t>(from) >= n) return out_of_range("Item", from, n);
            if (to < 0 || static_cast<size_t>(to) >= n) return out_of_range("Position", to, n);
            MediaItem moved = std::move(p.queue[static_cast<size_t>(from)]);
            p.queue.erase(p.queue.begin() + from);
            // to is the index after the removal: moving 0 to 2 in A B C D gives B C A D. After the
            // erase n - 1 entries are left, so to = n - 1 is the end and still valid.
            p.queue.insert(p.queue.begin() + to, std::move(moved));
            // Keeps current on the same entry. In the example above, if B was playing at 1, the
            // entry taken from before it lands behind it and current drops to 0; a move the other
            // way raises it by one.
            if (p.current == from) p.current = static_cast<int>(to);
            else if (from < p.current && to >= p.current) --p.current;
            else if (from > p.current && to <= p.current && p.current >= 0) ++p.current;
        } else if (op == "clear") {
            p.queue.clear();
            p.current = -1;
        } else if (op == "play") {
            if (index < 0 || static_cast<size_t>(index) >= n) return out_of_range("Item", index, n);
            p.current = static_cast<int>(index);
            // Jumps within the queue as it is; entries before and after the chosen one stay.
            open_item(p, p.queue[static_cast<size_t>(index)], 0, true, now);
            return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS | MRC_CHANGED_QUEUE};
        } else {
            return mrc::fail(MRC_ERR_INVALID, "Unknown queue edit '" + op + "': use add, remove, move, clear or play");
        }
        return unsigned{MRC_CHANGED_QUEUE};
    });
}

// ---- templates, menus, actions --------------------------------------------------------------

mrc::backend::json Player::tpl_render(std::string_view name, int page) {
    return guarded<json>([&]() -> json {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> nodes;
        auto node = [&](const std::string &path, const char *widget, const std::string &label, const std::string &value) {
            // value goes in as raw JSON, so a text has to be passed through quoted() by the
            // caller, whereas path and label are escaped here.
            nodes.push_back("{\"path\":" + quoted(path) + ",\"widget\":\"" + widget + "\",\"value\":" + value +
                            ",\"label\":" + quoted(label) + "}");
        };
        int pages = 1;
        if (name == "settings") {
            pages = 2;
            if (page == 0)
                for (const SettingRow &r : kSettings) node(r.path, r.widget, r.label, settings_.at(r.path));
            else
                node("/settings/reset", "button", "Reset to defaults", "null");
        } else if (name == "library") {
            const std::vector<Source> &src = library_.sources();
            pages = static_cast<int>(src.size());
            if (page < pages) {
                const Source &s = src[static_cast<size_t>(page)];
                node("/library/" + s.id, "label", s.name, quoted(s.name));
                // The number at the end of each path is the position in this list. click_locked
                // calls featured() with the same id to find the entry again, so both have to use
                // the same list and order.
                const std::vector<const MediaItem *> v = library_.featured(s.id);
                for (size_t i = 0; i < v.size(); ++i)
                    node("/library/" + s.id + "/" + std::to_string(i), "button", v[i]->title, quoted(v[i]->url));
            }
        } else if (name == "now_playing") {
            const Play &p = play_;
            const double pos = position_locked(p, now_ms());
            node("/now_playing/title", "label", "Title", quoted(p.item.title));
            node("/now_playing/position", "label", "Position",
                 quoted(clock_text(pos) + " / " + clock_text(p.item.duration_sec)));
            node("/now_playing/toggle", "button", p.playing ? "Pause" : "Play", p.playing ? "true" : "false");
            node("/now_playing/next", "button", "Next", "null");
            node("/now_playing/volume", "slider", "Volume", std::to_string(p.volume));
        } else {
            return mrc::fail(MRC_ERR_NOT_FOUND,
                             "No template '" + std::string(name) + "': the templates are settings, library and now_playing");
        }
        if (page >= pages)
            return mrc::fail(MRC_ERR_NOT_FOUND, "Template '" + std::string(name) + "' has " + plural(static_cast<size_t>(pages), "page", "pages") +
                                                    (pages > 1 ? " (0 to " + std::to_string(pages - 1) + ")" : " (0)"));
        std::string out = "{\"ok\":true,\"template\":" + quoted(name) + ",\"page\":" + std::to_string(page) + ",\"nodes\":[";
        for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
        return out + "]}";
    });
}

// Applies a click directly to play_ or settings_, with mu_ held by the caller; async_ms does not
// delay it. Returns the change flags, or 0 for a setting, which is not part of the playback state.
mrc::result<unsigned> Player::click_locked(std::string_view path, std::string_view value_json, int64_t now) {
    Parsed v(value_json);
    for (const SettingRow &r : kSettings) {
        if (path != r.path) continue;
        if (!r.accepts(v.root()))
            return mrc::fail(MRC_ERR_INVALID, std::string(r.label) + " (" + r.path + "): " + r.hint);
        // The text is stored as it was sent. It has just been parsed and accepted, so tpl_render
        // can put it into its answer as a JSON value.
        settings_[r.path] = std::string(value_json);
        return 0u;
    }
    if (path == "/settings/reset") {
        for (const SettingRow &r : kSettings) settings_[r.path] = r.initial;
        return 0u;
    }
    Play &p = play_;
    if (path == "/now_playing/toggle") {
        // Fixes the position before the flag flips, as in set_playing.
        rebase(p, now);
        p.playing = !p.playing;
        return unsigned{MRC_CHANGED_STATE};
    }
    if (path == "/now_playing/next") {
        if (p.current < 0 || static_cast<size_t>(p.current) + 1 >= p.queue.size())
            return mrc::fail(MRC_ERR_INVALID, "No next item: this is the last item of the queue");
        ++p.current;
        open_item(p, p.queue[static_cast<size_t>(p.current)], 0, true, now);
        return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_QUEUE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS};
    }
    if (path == "/now_playing/volume") {
        yyjson_val *x = v.root();
        if (!yyjson_is_int(x) || yyjson_get_sint(x) < 0 || yyjson_get_sint(x) > 100)
            return mrc::fail(MRC_ERR_INVALID, "Volume (/now_playing/volume): send a whole number from 0 to 100");
        p.volume = static_cast<int>(yyjson_get_sint(x));
        return unsigned{MRC_CHANGED_STATE};
    }
    // /library/SOURCE/N: plays that entry of the library page.
    constexpr std::string_view kLib = "/library/";
    if (path.substr(0, kLib.size()) == kLib) {
        // "/library/films/3" is split into "films" and "3". The label node of a page has no second
        // slash, so a click on it ends in the not-found answer.
        const std::string_view rest = path.substr(kLib.size());
        const size_t slash = rest.find('/');
        if (slash != std::string_view::npos) {
            const std::vector<const MediaItem *> v2 = library_.featured(std::string(rest.substr(0, slash)));
            const std::string num(rest.substr(slash + 1));
            // At most three digits, which keeps stoul below from throwing or overflowing; signs,
            // spaces and further slashes fail the digit test.
            const bool digits = !num.empty() && num.size() < 4 && std::all_of(num.begin(), num.end(), ::isdigit);
            if (library_.source(rest.substr(0, slash)) != nullptr && digits && std::stoul(num) < v2.size()) {
                // Refers to an item owned by the library, so it stays valid when the queue is
                // cleared on the next line.
                const MediaItem &it = *v2[std::stoul(num)];
                p.queue.clear();
                for (const MediaItem *x : library_.rest_of_folder(it.url)) p.queue.push_back(*x);
                // rest_of_folder starts with the clicked file, so that file is entry 0 of the new
                // queue.
                p.current = 0;
                open_item(p, it, 0, true, now);
                return unsigned{MRC_CHANGED_STATE | MRC_CHANGED_QUEUE | MRC_CHANGED_TRACKS | MRC_CHANGED_CHAPTERS};
            }
        }
    }
    return mrc::fail(MRC_ERR_NOT_FOUND,
                     "No template node '" + std::string(path) + "': render a template to see the paths of its nodes");
}

mrc::backend::json Player::tpl_click(std::string_view path, std::string_view value_json) {
    return guarded<json>([&]() -> json {
        unsigned what;
        {
            std::lock_guard<std::mutex> lk(mu_);
            mrc::result<unsigned> r = click_locked(path, value_json, now_ms());
            if (!r) return r.err();
            what = *r;
            log_locked("click " + std::string(path));
            // The same postponement as in change(): the next periodic position comes a full second
            // after the click.
            if (play_.playing) next_second_ = now_ms() + 1000;
        }
        // The click may have started playback or opened another item, so the timer has to work out
        // its next wake-up again.
        cv_.notify_one();
        (void)what;
        return "{\"ok\":true,\"clicked\":" + quoted(path) + ",\"value\":" + std::string(value_json) + "}";
    });
}

// Not wrapped in guarded() itself: the operations it calls already are, and a second wrapper would
// add the latency twice and draw the failure dice twice.
mrc::backend::json Player::menu_invoke(std::string_view handler, std::string_view args_json) {
    // Menu entries of the player, each one of the operations above.
    if (handler == "playback.toggle") return set_playing(MRC_PLAY_TOGGLE);
    if (handler == "playback.stop") return stop();
    if (handler == "playback.next") return step(1);
    if (handler == "playback.previous") return step(-1);
    if (handler == "subtitles.off") return select_track("subtitle", -1);
    if (handler == "library.open") {
        Parsed a(args_json);
        // The root may be null for broken JSON; yyjson_obj_get then gives null, and the type check
        // below refuses it.
        yyjson_val *u = yyjson_obj_get(a.root(), "url");
        if (!yyjson_is_str(u) || *yyjson_get_str(u) == '\0')
            return mrc::fail(MRC_ERR_INVALID, "library.open needs {\"url\":...}: a url from browse or home");
        // The text belongs to the parsed document, which lives until this call has returned. The
        // empty options mean start at 0 and play.
        return open_media(yyjson_get_str(u), "{}");
    }
    return mrc::fail(MRC_ERR_NOT_FOUND, "No menu handler '" + std::string(handler) +
                                            "': the handlers are playback.toggle, playback.stop, playback.next, "
                                            "playback.previous, subtitles.off and library.open");
}

mrc::backend::json Player::custom_action(std::string_view name, std::string_view args_json) {
    if (name != "demo.fault")
        return guarded<json>([&]() -> json {
            return mrc::fail(MRC_ERR_NOT_FOUND, "No action '" + std::string(name) +
                                                    "': this player has demo.fault {\"latency_ms\":N,\"fail_permille\":N,"
                                                    "\"async_ms\":N}");
        });
    // Never delayed nor failed itself, so that faults can always be switched off again.
    Parsed a(args_json);
    yyjson_val *o = a.root();
    if (!yyjson_is_obj(o))
        return mrc::fail(MRC_ERR_INVALID, "demo.fault takes an object such as {\"latency_ms\":200}");
    // Ties a JSON key to its upper limit and to the Faults member it sets, so that one loop can
    // check and store all three.
    struct FaultRow {
        const char *key;
        int hi;
        int Faults::*field;
    };
    static const FaultRow rows[] = {{"latency_ms", kMaxFaultMs, &Faults::latency_ms},
                                    {"fail_permille", 1000, &Faults::fail_permille},
                                    {"async_ms", kMaxFaultMs, &Faults::async_ms}};
    // Starts from the present values, so keys left out keep theirs, and {} changes nothing and
    // reports the current settings. faults() locks mu_ itself and must be called before the lock
    // below.
    Faults f = faults();
    yyjson_obj_iter it = yyjson_obj_iter_with(o);
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
        const std::string key = yyjson_get_str(k);
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        const FaultRow *row = nullptr;
        for (const FaultRow &r : rows)
            if (key == r.key) row = &r;
        if (row == nullptr)
            return mrc::fail(MRC_ERR_INVALID, "Unknown fault '" + key + "': use latency_ms, fail_permille or async_ms");
        if (!yyjson_is_int(v) || yyjson_get_sint(v) < 0 || yyjson_get_sint(v) > row->hi)
            return mrc::fail(MRC_ERR_INVALID, key + " takes a whole number from 0 to " + std::to_string(row->hi));
        // Written to the local copy only. If a later key is refused, none of the new values takes
        // effect.
        f.*(row->field) = static_cast<int>(yyjson_get_sint(v));
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Applies to calls that reach guarded() from now on; changes already in pending_ keep the
        // due time they were given.
        faults_ = f;
        log_locked("faults: latency_ms " + std::to_string(f.latency_ms) + ", fail_permille " +
                   std::to_string(f.fail_permille) + ", async_ms " + std::to_string(f.async_ms));
    }
    return "{\"ok\":true,\"latency_ms\":" + std::to_string(f.latency_ms) + ",\"fail_permille\":" +
           std::to_string(f.fail_permille) + ",\"async_ms\":" + std::to_string(f.async_ms) + "}";
}

} // namespace demo
