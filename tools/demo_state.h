// The demo's paired devices across restarts: the library hands out its devices as a JSON text
// (token hashes, never tokens) whenever they change; this keeps that text in one file, written
// atomically with mode 0600, and gives it back at the next start. It also tells which devices
// are new, so the demo can say who just paired. Public API of the library only.
#ifndef MRC_DEMO_STATE_H
#define MRC_DEMO_STATE_H

#include "mrc.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace demo {

/** $XDG_STATE_HOME/mrc-demo/devices.json, else ~/.local/state/mrc-demo/devices.json ("" when
 *  neither variable is set). */
std::string default_state_path();

/** A device that appeared since the last change: its label and whether its token only reads. */
struct NewDevice {
    std::string label;
    bool read_only;
};

class DeviceStore {
public:
    /** path "": nothing is kept, only new devices are told. */
    explicit DeviceStore(std::string path);

    /** Restores the file's devices into s (a missing file restores nothing) and installs the
     *  listener that keeps the file. False with *why set when the file cannot be read or the
     *  library refuses it (then nothing is installed and the file is left as it is). */
    bool attach(mrc_server *s, std::string *why);

    /** Devices that appeared since the last call, oldest first. */
    std::vector<NewDevice> take_new();

    /** Devices restored at start. */
    size_t restored() const { return restored_; }

    /** The last failure to write the file ("" when none), for the operator. */
    std::string write_error();

    const std::string &path() const { return path_; }

    /** Called with each new device, on the thread that made the change (keep it short). */
    void on_new(void (*fn)(void *ctx), void *ctx) {
        notify_ = fn;
        notify_ctx_ = ctx;
    }

private:
    static void changed(void *ctx, mrc_server *s);
    void save(const std::string &text);
    void note_devices(const std::string &text, bool report);

    std::string path_;
    size_t restored_ = 0;
    std::mutex mu_; // the fields below: the listener's thread against the main thread
    std::set<std::string> known_;
    std::vector<NewDevice> fresh_;
    std::string write_error_;
    void (*notify_)(void *ctx) = nullptr;
    void *notify_ctx_ = nullptr;
};

} // namespace demo

#endif
