// The demo's state file: restore at start, rewrite after every change of the paired devices
// (temporary file in the same folder, fsync, rename, fsync of the folder), new devices noted.
#include "demo_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

namespace demo {

namespace {

// A state file is a few kilobytes (32 devices at most); anything far larger is not one.
constexpr size_t kMaxStateBytes = 1 << 20;

// "devices.json" gives ".", "/devices.json" gives "/" and "/a/b.json" gives "/a". Both "." and "/"
// exist, which is what ends the recursion in make_folders.
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the folder and those above it that are missing, private to the user.
bool make_folders(const std::string &dir) {
    struct stat st;
    // Anything that already exists at this path counts as success, even if it is not a folder; in
    // that case mkstemp in save() reports the error.
    if (dir.empty() || stat(dir.c_str(), &st) == 0) return true;
    if (!make_folders(folder_of(dir))) return false;
    // Another process may create the folder between the stat and this call, so EEXIST counts as
    // success.
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// write may take only part of the buffer, so the loop moves p forward by what was taken until n
// reaches 0. A result of 0 ends it as a failure, since retrying could spin forever.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file's text, or false with errno set (ENOENT: there is none; EFBIG: far too large).
bool read_file(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, and attach() needs the value from read to tell a missing
            // file from an unreadable one.
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        // Checked after each chunk, so a huge file costs at most 1048576 + 8192 bytes of text
        // before it is refused.
        if (out->size() > kMaxStateBytes) {
            close(fd);
            errno = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

struct doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

} // namespace

std::string default_state_path() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/mrc-demo/devices.json";
    const char *home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/mrc-demo/devices.json";
    return "";
}

DeviceStore::DeviceStore(std::string path) : path_(std::move(path)) {}

// The order matters: the saved devices are imported first, then recorded as known without being
// reported, and only then is the listener set. Restored devices therefore never show up as new. A
// missing file is a normal first start; any other read error, or a refused import, stops here with
// the listener unset. The listener keeps this pointer, so the store must not move or die while it
// can still be called.
bool DeviceStore::attach(mrc_server *s, std::string *why) {
    if (!path_.empty()) {
        std::string text;
        if (read_file(path_, &text)) {
            if (mrc_devices_import(s, text.c_str()) != MRC_OK) {
                *why = path_ + ": " + mrc_last_error(s);
                return false;
            }
        } else if (errno != ENOENT) {
            *why = path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    char *now = mrc_devices_export(s);
    if (now) {
        note_devices(now, false);
        // Taken only after note_devices returns, because that function locks mu_ itself and the
        // mutex is not recursive.
        std::lock_guard<std::mutex> g(mu_);
        restored_ = known_.size();
    }
    mrc_free(now);
    return mrc_set_devices_listener(s, &DeviceStore::changed, this) == MRC_OK;
}

void DeviceStore::changed(void *ctx, mrc_server *s) {
    DeviceStore *self = static_cast<DeviceStore *>(ctx);
    char *text = mrc_devices_export(s);
    if (!text) return;
    std::string copy = text;
    mrc_free(text);
    // Saving comes before noting, so that a write error from this change can already be read when
    // the notification goes out.
    if (!self->path_.empty()) self->save(copy);
    self->note_devices(copy, true);
}

void DeviceStore::save(const std::string &text) {
    std::string err;
    std::string dir = folder_of(path_);
    // mkstemp fills in the six X's in place, so tmp then holds the real name for the rename and
    // the unlink.
    std::string tmp = path_ + ".XXXXXX";
    int fd = -1;
    if (!make_folders(dir)) {
        err = dir + ": " + std::strerror(errno);
    } else if ((fd = mkstemp(&tmp[0])) < 0) { // mode 0600
        err = tmp + ": " + std::strerror(errno);
    } else {
        // The data must be on disk before the rename; otherwise a crash could leave the final name
        // on an incomplete file.
        bool ok = write_all(fd, text.data(), text.size()) && write_all(fd, "\n", 1) && fsync(fd) == 0;
        int e = errno;
        // close stands first so that the descriptor is released even when writing failed.
        ok = close(fd) == 0 && ok;
        if (ok && rename(tmp.c_str(), path_.c_str()) != 0) {
            e = errno;
            ok = false;
        }
        if (!ok) {
            err = path_ + ": " + std::strerror(e);
            unlink(tmp.c_str());
        } else {
            // The rename itself reaches the disk with the folder.
            int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                fsync(dfd);
                close(dfd);
            }
        }
    }
    // The disk work runs without the lock. A successful save stores an empty text, which clears an
    // earlier error.
    std::lock_guard<std::mutex> g(mu_);
    write_error_ = err;
}

// Compares the exported ids with known_, then replaces known_. With a and b known and b and c in
// the list, c is added and known_ becomes b and c; if a is paired again later, it counts as new
// again. Text that does not parse acts as an empty list.
void DeviceStore::note_devices(const std::string &text, bool report) {
    std::unique_ptr<yyjson_doc, doc_free> doc(yyjson_read(text.data(), text.size(), 0));
    yyjson_val *list = yyjson_obj_get(doc ? yyjson_doc_get_root(doc.get()) : nullptr, "devices");
    std::set<std::string> ids;
    std::vector<NewDevice> added;
    {
        std::lock_guard<std::mutex> g(mu_);
        size_t i, n;
        yyjson_val *d;
        yyjson_arr_foreach(list, i, n, d) {
            const char *id = yyjson_get_str(yyjson_obj_get(d, "id"));
            if (!id) continue;
            ids.insert(id);
            if (report && !known_.count(id)) {
                const char *label = yyjson_get_str(yyjson_obj_get(d, "label"));
                added.push_back({label ? label : "", yyjson_get_bool(yyjson_obj_get(d, "read_only"))});
            }
        }
        known_ = ids;
        fresh_.insert(fresh_.end(), added.begin(), added.end());
    }
    // Called after the lock is released, so the callback can call take_new() without a deadlock.
    if (!added.empty() && notify_) notify_(notify_ctx_);
}

std::vector<NewDevice> DeviceStore::take_new() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<NewDevice> out;
    // The swap empties fresh_ under the lock, so each entry is handed out once.
    out.swap(fresh_);
    return out;
}

std::string DeviceStore::write_error() {
    std::lock_guard<std::mutex> g(mu_);
    return write_error_;
}

} // namespace demo
