// The demo's own player: a host backend written only against the public headers, the way a
// player developer writes one. It plays the items of its library (tools/demo_library.h) on a
// clock that runs while playing, moves on through its queue at the end of each item, draws real
// captures, refuses bad arguments with messages a person can act on, and can be made slow,
// failing or asynchronous on demand so that client developers can try their apps against that.
//
// The clock costs nothing at rest: the position is computed from the clock when read, and the
// player's one timer thread waits without a timeout while nothing plays and nothing is pending;
// it wakes only while playing (at the end of the item, and once a second to announce the moving
// position) or for a delayed change.
#ifndef MRC_DEMO_PLAYER_H
#define MRC_DEMO_PLAYER_H

#include "mrc.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo_library.h"

namespace demo {

/** Faults a client developer can switch on to see how an app copes. */
struct Faults {
    int latency_ms = 0;    // every player operation waits this long first
    int fail_permille = 0; // this share of player operations fails (0 to 1000)
    int async_ms = 0;      // changes are acknowledged at once and applied this much later
};

/** The limits of the fault settings, for the command line and the demo.fault action. */
constexpr int kMaxFaultMs = 60000;

struct PlayerOptions {
    bool frozen = false;   // the position moves only by seek, open and chapter jumps
    bool threaded = true;  // run the timer thread; without it, tick() does its work
    Faults faults;
    std::function<int64_t()> clock; // milliseconds; empty: the monotonic clock
    uint64_t seed = 0x5DEECE66Dull; // of the fault dice, so a run can be repeated
};

class Player : public mrc::backend {
public:
    explicit Player(PlayerOptions options = {});
    ~Player() override;
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    /** The server to announce changes of its own to (end of item, delayed changes, the moving
     *  position), or nullptr. Set it before mrc_start; clear it or call shutdown() before
     *  mrc_destroy. */
    void attach(mrc_server *s) { server_.store(s); }
    /** Ends the timer thread; the player still answers, but no longer moves on by itself. */
    void shutdown();
    /** Does what is due by the clock's current time: the end of the item, delayed changes, the
     *  once-a-second announcement of the moving position, and a change of the active chapter.
     *  Returns the MRC_CHANGED_* bits of what changed. The timer thread calls it (and announces
     *  them with mrc_notify); a test without the thread calls it after moving its clock. */
    unsigned tick();

    Faults faults() const;
    void set_faults(const Faults &f);
    const Library &library() const { return library_; }

    json get_state() override;
    json open_media(std::string_view url, std::string_view options_json) override;
    json set_playing(mrc_play_mode mode) override;
    json seek(double seconds, bool accurate) override;
    json set_rate(double rate) override;
    json set_volume(int volume, int muted) override;
    json get_tracks() override;
    json select_track(std::string_view kind, int index) override;
    json get_chapters() override;
    json jump_chapter(int index) override;
    json sub_search(std::string_view query_json) override;
    json sub_load(std::string_view path_or_url) override;
    json sub_set_delay(int delay_ms) override;
    json get_home() override;
    json get_sources() override;
    json browse(std::string_view source, std::string_view path) override;
    json tpl_render(std::string_view template_name, int page) override;
    json tpl_click(std::string_view path, std::string_view value_json) override;
    json menu_invoke(std::string_view handler, std::string_view args_json) override;
    png capture_frame() override;
    png capture_ui() override;
    json get_logs(int limit) override;
    json custom_action(std::string_view name, std::string_view args_json) override;
    json stop() override;
    json step(int delta) override;
    json get_queue() override;
    json edit_queue(std::string_view edit_json) override;

    /** The playback state; copyable, so that a delayed change can be tried on a copy first. */
    struct Play {
        MediaItem item;
        std::vector<MediaItem> queue;
        int current = -1;
        bool playing = false;
        double base_pos = 0; // position at base_ms
        int64_t base_ms = 0;
        double rate = 1.0;
        int volume = 80;
        bool muted = false;
        int active_video = 0, active_audio = 0, active_subtitle = -1;
        int sub_delay_ms = 0;
        std::vector<Track> loaded_subs; // paths in title
        std::vector<std::string> loaded_paths;
    };

private:
    using Change = std::function<mrc::result<unsigned>(Play &, int64_t now)>;

    int64_t now_ms() const;
    // The index of the chapter that holds pos (-1 for an item without chapters).
    static int chapter_at(const Play &p, double pos);
    double position_locked(const Play &p, int64_t now) const;
    void rebase(Play &p, int64_t now) const;
    void open_item(Play &p, MediaItem item, double start, bool playing, int64_t now) const;
    unsigned advance_locked(int64_t now);
    int64_t next_wake_locked(int64_t now) const;
    void run_timer();
    void announce(unsigned what);
    void log_locked(std::string line);

    // Applies faults (latency, failure) around one operation.
    template <class R, class F>
    R guarded(F &&op);
    // One document of the playback state, read under the lock (faults applied first).
    template <class F>
    json read_locked(F &&doc);
    // A change of playback: applied now, or, with async_ms, checked now and applied later.
    json change(std::string what, Change c, bool with_accurate = false, bool accurate = false);
    json queue_change(std::string what, Change c);

    std::string state_json_locked(const Play &p, int64_t now) const;
    std::string tracks_json_locked(const Play &p) const;
    std::string chapters_json_locked(const Play &p, int64_t now) const;
    std::string queue_json_locked(const Play &p) const;
    mrc::result<unsigned> click_locked(std::string_view path, std::string_view value_json, int64_t now);

    const PlayerOptions options_;
    const Library library_;
    std::atomic<mrc_server *> server_{nullptr};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    Play play_;
    Faults faults_;
    uint64_t dice_;
    struct Pending {
        int64_t due_ms;
        std::string what;
        Change c;
    };
    std::vector<Pending> pending_;
    int64_t next_second_ = 0;
    int announced_chapter_ = -1; // the active chapter when the timer last looked
    std::vector<std::string> logs_;
    size_t log_next_ = 0;
    std::map<std::string, std::string> settings_; // template values as JSON texts
    int64_t started_ms_ = 0;
    bool quit_ = false;
    std::thread timer_;
};

} // namespace demo

#endif
