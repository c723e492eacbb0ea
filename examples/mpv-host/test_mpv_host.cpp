// The mpv host against a real player: media made here with ffmpeg (two audio languages, an
// embedded and an external subtitle, three chapters, a three-item queue, a file name that is
// not UTF-8), the host started as a program, every operation driven over REST, MCP and the
// event stream, and each answer checked against mpv's own properties, read through the host's
// "mpv_property" action.
//
// The host answers changes at once and mpv applies them a moment later, so every check waits
// (bounded) until mpv reports the new value, then compares what the server shows with it.
#include "net_client.h"

#include <gtest/gtest.h>
#include <yyjson.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program. host_process::start passes it to
// posix_spawn, so the host runs with the environment of this test process.
extern char **environ;

namespace {

using nettest::conn;
using steady = std::chrono::steady_clock;

// This is an upper bound, not a delay: the polling helpers return as soon as their condition
// holds, so a passing check costs little and a failing one costs the full 8 seconds.
constexpr int k_wait_ms = 8000; // for mpv to apply one change
// A hex escape takes in as many hex digits as follow it. Both escapes end after e9 here because
// "t" and "." are not hex digits; a name such as "\xe9a" would read differently.
const char k_latin1_name[] = "\xe9t\xe9.mkv"; // "été" in Latin-1: bytes that are not UTF-8
const char k_repaired_name[] = "\xef\xbf\xbdt\xef\xbf\xbd.mkv"; // each byte as U+FFFD

// ---- JSON --------------------------------------------------------------------------------------

struct json {
    // Owned by this object and null when the text did not parse. Values handed out by at() point
    // into it, so they are valid for as long as this object lives.
    yyjson_doc *doc = nullptr;
    // Without the in-situ flag yyjson copies its input, so `text` may be a temporary. Flags of 0
    // also mean strict parsing: text that is not valid UTF-8 fails, which is how a badly encoded
    // answer shows up as ok() being false.
    explicit json(const std::string &text) : doc(yyjson_read(text.data(), text.size(), 0)) {}
    // The source is left with a null document, which yyjson_doc_free accepts, so the document is
    // freed once.
    json(json &&o) noexcept : doc(o.doc) { o.doc = nullptr; }
    json(const json &) = delete;
    json &operator=(const json &) = delete;
    ~json() { yyjson_doc_free(doc); }
    bool ok() const { return doc != nullptr; }
    // The argument is a JSON Pointer; "" stands for the root. The result is null when nothing is
    // there or the text did not parse, and the accessors below accept that null. On a temporary
    // json the value lasts until the end of the full expression, so it must be used in the same
    // statement.
    yyjson_val *at(const char *pointer) const { return doc ? yyjson_ptr_get(yyjson_doc_get_root(doc), pointer) : nullptr; }
    // An absent member and one that is not a string both come out as "". The length is passed on,
    // so a string with a NUL inside is not cut short.
    std::string text(const char *pointer) const {
        yyjson_val *v = at(pointer);
        return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
    }
    // Anything that is not a number gives 0, so a null duration from mpv fails a check such as
    // "greater than 0".
    double num(const char *pointer) const { return yyjson_get_num(at(pointer)); }
    // Null, an absent member and a number written as a real all give 0. Where null must be told
    // apart from 0, as for the chapter in state_mismatch, the callers look at the text from
    // write() instead.
    int64_t integer(const char *pointer) const { return yyjson_get_sint(at(pointer)); }
    size_t size(const char *pointer) const { return yyjson_arr_size(at(pointer)); }
};

// The bracketed placeholders are deliberately not JSON: when one is parsed again, json holds no
// document and same() answers false, so a missing value cannot pass as a match. yyjson allocates
// the text with malloc by default, hence the free().
std::string write(yyjson_val *v) {
    if (!v) return "(absent)";
    size_t n = 0;
    char *t = yyjson_val_write(v, 0, &n);
    std::string s = t ? std::string(t, n) : "(unwritable)";
    free(t);
    return s;
}

// Two JSON values alike: numbers within `tolerance`, anything else written the same.
bool same(yyjson_val *a, yyjson_val *b, double tolerance = 1e-6) {
    // Two absent values do not count as alike, so a member missing on both sides is reported and
    // not passed over.
    if (!a || !b) return false;
    // Numbers are compared as doubles, so 2 and 2.0 are equal even at tolerance 0. With a
    // tolerance of 0.15, a position of 4.4 matches 4.5 and 4.3 does not.
    if (yyjson_is_num(a) && yyjson_is_num(b)) return std::fabs(yyjson_get_num(a) - yyjson_get_num(b)) <= tolerance;
    // The comparison is on the written text, so two objects match only if their members also come
    // in the same order.
    return write(a) == write(b);
}

bool same_text(yyjson_val *a, const std::string &expected_json, double tolerance = 1e-6) {
    // The expected value is JSON text: a string needs its own quotes inside the C++ string. Text
    // that does not parse yields a null value and therefore no match.
    json e(expected_json);
    return same(a, e.at(""), tolerance);
}

// ---- the media ---------------------------------------------------------------------------------

std::string quote(const std::string &s) {
    // Nothing is special to the shell inside single quotes except the quote itself, so that one is
    // closed, escaped and reopened: it's becomes 'it'\''s'. Other bytes, the Latin-1 ones
    // included, go through unchanged.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    // A file that could not be opened leaves the stream in a failed state, so that case comes out
    // as false here too.
    return static_cast<bool>(f);
}

// `dir` stays empty until the directory exists, and TearDownTestSuite goes by that when it decides
// whether there is something to remove. `odd` holds the raw Latin-1 bytes, so it serves as a
// program argument but not inside a JSON body; the tests compare with k_repaired_name instead.
struct media {
    std::string dir, main, second, odd, external_sub;
};

// Builds the files in a fresh directory; "" on success, else what failed.
std::string make_media(media *m) {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/mrc-mpv-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    // Set before anything else can fail, so the directory is removed at the end even when ffmpeg
    // or a file write fails.
    m->dir = tmpl;
    m->main = m->dir + "/main.mkv";
    m->second = m->dir + "/second.mkv";
    m->odd = m->dir + "/" + k_latin1_name;
    m->external_sub = m->dir + "/external.srt";
    const std::string embedded = m->dir + "/embedded.srt", chapters = m->dir + "/chapters.txt";
    // The chapter times are in units of 1/1000 second, so START=2000 is 2.0 seconds, the value
    // ChaptersMatchMpv expects for the second chapter. The three titles, their number and the
    // container title "Main sample" are likewise checked by tests below.
    bool ok = write_file(embedded, "1\n00:00:00,000 --> 00:00:03,000\nEmbedded words\n\n2\n00:00:03,000 --> 00:00:06,000\nMore words\n") &&
              write_file(m->external_sub, "1\n00:00:00,000 --> 00:00:06,000\nExternal words\n") &&
              write_file(chapters, ";FFMETADATA1\ntitle=Main sample\n"
                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=Opening\n"
                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Middle\n"
                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=6000\ntitle=Ending\n");
    if (!ok) return "could not write the subtitle and chapter files";
    // With -nostdin ffmpeg leaves the test program's standard input alone, and "-v error" keeps
    // its output to real failures.
    const std::string ff = std::string(MRC_FFMPEG) + " -nostdin -v error -y ";
    // The tests depend on these figures: 160x120 is the size CaptureFrameIsAPngOfTheVideo and the
    // tracks test expect, 6 seconds is the duration in StateMatchesMpv, and 10 frames a second
    // makes one frame 0.1 s, which the position tolerance of 0.15 covers.
    const std::string video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=6 ";
    // This string is used as a printf format: sine() below fills in the one %d, so no other
    // percent sign may be added to it.
    const std::string tone = "-f lavfi -i sine=frequency=%d:duration=6:sample_rate=22050 ";
    auto sine = [&](int hz) {
        char b[128];
        snprintf(b, sizeof b, tone.c_str(), hz);
        return std::string(b);
    };
    const std::string codecs = "-c:v mpeg4 -q:v 10 -c:a aac -b:a 24k ";
    // The -map numbers count the inputs in the order they are given: 0 is the video, 1 and 2 the
    // two tones, 3 the subtitle file and 4 the chapter file. Adding or moving an input means
    // renumbering them. The 440 Hz tone is mapped first, which makes the English track audio index
    // 0 and the French one index 1.
    const std::string main_cmd = ff + video + sine(440) + sine(660) + "-i " + quote(embedded) + " -f ffmetadata -i " +
                                 quote(chapters) +
                                 " -map 0:v -map 1:a -map 2:a -map 3:s -map_metadata 4 -map_chapters 4 " + codecs +
                                 "-c:s srt -metadata:s:a:0 language=eng -metadata:s:a:0 title=English "
                                 "-metadata:s:a:1 language=fre -metadata:s:a:1 title=French "
                                 "-metadata:s:s:0 language=eng " + quote(m->main);
    // Language tags as containers have them besides ISO 639-2: a BCP 47 tag, upper case.
    const std::string plain = ff + video + sine(880) + "-map 0:v -map 1:a " + codecs + "-metadata:s:a:0 language=";
    for (const std::string &cmd : {main_cmd, plain + "pt-BR " + quote(m->second), plain + "ENG " + quote(m->odd)})
        if (system(cmd.c_str()) != 0) return "ffmpeg failed: " + cmd;
    return "";
}

// ---- the host program --------------------------------------------------------------------------

struct host_process {
    // Above 0 while there is a child to end. stop() sets it back to -1 once the child is reaped,
    // so a second stop() sends no signal to a process id the system may have given to another
    // process.
    pid_t pid = -1;
    // The read end of the host's standard output. It stays open until stop(): with no reader left,
    // the host's next write to its standard output would fail.
    int out_fd = -1;
    int in_fd = -1; // the host's standard input: it ends when this ends, with this process at the latest
    int port = 0;
    std::string output;

    // Starts the host and waits for its "Listening on" line; "" on success.
    std::string start(const std::vector<std::string> &args) {
        int fds[2], in[2];
        // Close-on-exec keeps the raw pipe ends out of the host. If the host inherited in[1], it
        // would hold the write end of its own standard input open and could not see it end when
        // this process goes away.
        if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1
        // survive into the host. Standard error is not redirected and goes where this program's
        // goes.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<char *> argv;
        // posix_spawn wants non-const pointers. They point into the strings of `args`, which
        // outlive the call, and the list has to end with a null pointer.
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument must be the path of the program.
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops its copies of the host's ends. With the write end still open here,
        // read() below would not report the end of the output when the host exits early, and the
        // loop would run to its deadline.
        close(fds[1]);
        close(in[0]);
        out_fd = fds[0];
        in_fd = in[1];
        if (rc != 0) return "posix_spawn failed";
        auto end = steady::now() + std::chrono::seconds(20);
        while (steady::now() < end) {
            // Waiting at most 100 ms at a time lets the loop look at its deadline while the host
            // is silent. read() is called only when poll has something to report, so it does not
            // block.
            pollfd p{out_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(out_fd, buf, sizeof buf);
            // A count of 0 means the write end is closed, which before the "Listening on" line
            // means the host gave up. What it printed so far goes into the message.
            if (n <= 0) return "the host ended before it listened: " + output;
            output.append(buf, static_cast<size_t>(n));
            size_t at = output.find("Listening on http://127.0.0.1:");
            // The line end is required as well because one read can stop in the middle of the
            // line. If ":80" arrived first and "80\n" later, parsing at once would give port 80
            // and not 8080.
            if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
                port = atoi(output.c_str() + at + strlen("Listening on http://127.0.0.1:"));
                return port > 0 ? "" : "no port in: " + output;
            }
        }
        return "the host did not listen within 20 s: " + output;
    }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop() {
        // Also covers a suite whose setup ended before a host was started: there is nothing to
        // signal, and the answer is -1.
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int status = 0;
        auto end = steady::now() + std::chrono::seconds(10);
        while (steady::now() < end) {
            // With WNOHANG, waitpid returns 0 while the host still runs and its process id once it
            // has ended, which also reaps it. Polling is what makes the 10 second limit possible.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                close(out_fd);
                close(in_fd);
                // A host that dies from the signal itself has no exit status and gives -1. The 0
                // that TearDownTestSuite expects therefore means the host caught SIGTERM and ended
                // in the normal way.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // SIGKILL cannot be caught or ignored, so the waitpid after it can block without a limit
        // of its own; it reaps the child so that none is left as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        close(out_fd);
        close(in_fd);
        return -1;
    }
};

// ---- the event stream --------------------------------------------------------------------------

struct sse_event {
    std::string kind, data;
    // Stamped by the reader thread when it takes the event out of its buffer. The 20 ms polling in
    // wait_for therefore adds nothing to the times that ChangesReachMpvAndTheStream prints.
    steady::time_point at; // when it arrived
};

// One long-lived answer (GET /api/v1/events, an MCP listen), read on a thread of its own into a
// list of events.
class event_stream {
public:
    // Call it once per object: assigning to reader_ while it still holds a running thread ends the
    // program. When it returns false no thread was started, and the destructor has nothing to
    // join. The thread keeps `this`, so the object must stay where it is.
    bool open(int port, const std::string &raw = mrct::request("GET", "/api/v1/events")) {
        c_ = nettest::connect_local(port);
        if (!c_.ok() || !nettest::send_text(c_, raw)) return false;
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }
    void close_stream() {
        // The order matters. The reader uses c_ without a lock, so it has to be told to stop and
        // be joined before the connection is reset.
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        c_.reset();
    }
    // Destroying a std::thread that is still joinable ends the program. Joining here covers a test
    // that leaves early through a failed ASSERT while its listen stream is open.
    ~event_stream() { close_stream(); }

    size_t mark() {
        std::lock_guard<std::mutex> g(mu_);
        // Events are appended and not removed, so this count remains a valid start index. Take it
        // before sending a change: passed to wait_for, it keeps an older event with the same
        // content from being taken for the answer.
        return events_.size();
    }
    // Waits until an event of `kind` after `from` satisfies `pred`; *arrived (when not null)
    // receives the time it came in.
    bool wait_for(size_t from, const std::string &kind, const std::function<bool(const json &)> &pred,
                  steady::time_point *arrived = nullptr) {
        auto end = steady::now() + std::chrono::milliseconds(k_wait_ms);
        for (;;) {
            {
                // The lock is held for one scan and released before the sleep, or the reader could
                // not append. `pred` runs under it, so it must not call back into this object: the
                // mutex is not recursive and the call would deadlock.
                std::lock_guard<std::mutex> g(mu_);
                // The scan starts again at `from` in each round and stops at the first match, so
                // *arrived is the time of the earliest matching event.
                for (size_t i = from; i < events_.size(); i++) {
                    if (events_[i].kind != kind || !pred(json(events_[i].data))) continue;
                    if (arrived) *arrived = events_[i].at;
                    return true;
                }
            }
            // Checked after the scan, so the list is looked at once more when the deadline passes
            // during the sleep.
            if (steady::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    size_t count(const std::string &kind) {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        // Counts from the opening of the stream and not from a mark. On the shared g_events that
        // takes in the events of earlier tests.
        for (const sse_event &e : events_) n += e.kind == kind;
        return n;
    }
    std::string dump() {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        // Each event's data is cut to 200 bytes to keep failure messages readable.
        for (const sse_event &e : events_) s += e.kind + ": " + e.data.substr(0, 200) + "\n";
        return s;
    }

private:
    void read_loop() {
        // Kept across reads, because an event can arrive in pieces; what is left after the last
        // blank line waits here for the rest.
        std::string buf;
        bool closed = false;
        while (!stop_.load() && !closed) {
            nettest::read_more(c_, &buf, &closed, 50);
            size_t end;
            // One read can bring several events, so the buffer is emptied of complete blocks
            // before more is read.
            while ((end = buf.find("\n\n")) != std::string::npos) {
                std::string block = buf.substr(0, end);
                buf.erase(0, end + 2);
                sse_event e;
                size_t pos = 0;
                // The last line of a block has no newline, since the blank line that ended the
                // block was cut off. It is handled by the break below and not by the loop
                // condition.
                while (pos <= block.size()) {
                    size_t nl = block.find('\n', pos);
                    std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                    // rfind with start 0 tests for a prefix without searching further. The 7 and
                    // the 6 below are the lengths of "event: " and "data: ".
                    if (line.rfind("event: ", 0) == 0) e.kind = line.substr(7);
                    if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
                    if (nl == std::string::npos) break;
                    pos = nl + 1;
                }
                // A block with no event name, such as a comment line sent to keep the connection
                // alive, is dropped. HTTP header lines end in \r\n and so contain no "\n\n": a
                // header at the front of the buffer becomes part of the first block, where its
                // lines match neither prefix.
                if (!e.kind.empty()) {
                    e.at = steady::now();
                    // The event is parsed before the lock is taken, so a test that scans the list
                    // is held up only for the append.
                    std::lock_guard<std::mutex> g(mu_);
                    events_.push_back(std::move(e));
                }
            }
        }
    }

    conn c_;
    std::thread reader_;
    // Atomic because the test thread sets it while the reader polls it without holding mu_.
    std::atomic<bool> stop_{false};
    // Guards events_, the one member that both threads use while the reader runs.
    std::mutex mu_;
    std::vector<sse_event> events_;
};

// ---- the suite: one host for every test, driven in order --------------------------------------

media g_media;
// One process serves the whole suite, and rest() takes the port from it, so no request can go out
// before start() has succeeded.
host_process g_host;
// Created once the host listens and deleted before it is stopped. Because it is shared, tests look
// for their events from a mark() on.
event_stream *g_events = nullptr;
// Empty means the setup succeeded. Otherwise SetUp fails each test with this text, so no test body
// runs against a host that is not there.
std::string g_setup_failure;

struct answer {
    int status = 0;
    std::string body;
};

answer rest(const std::string &method, const std::string &path, const std::string &body = "") {
    // A request without a body carries no Content-Type.
    std::string extra = body.empty() ? "" : "Content-Type: application/json\r\n";
    nettest::reply r = nettest::round_trip(g_host.port, mrct::request(method, path, body, extra), 20000);
    return {mrct::status_of(r.bytes), mrct::body_of(r.bytes)};
}

struct tool_answer {
    // Starts as true, so an answer that was not filled in counts as a failure. `raw` keeps the
    // whole reply for the messages of failed checks.
    bool error = true;
    std::string text;
    std::string raw;
};

tool_answer mcp(const std::string &tool, const std::string &args = "{}") {
    // Incremented before use, so the request ids run 1, 2, 3 and differ for each call. The counter
    // has no lock; the tools are called from the test thread.
    static int id = 0;
    answer a = rest("POST", "/mcp", mrct::tool_call_body(tool, args, static_cast<uint64_t>(++id)));
    json j(a.body);
    tool_answer t;
    t.raw = a.body;
    // Three kinds of failure are folded into one: an HTTP status other than 200, a JSON-RPC error
    // (which has no "result") and a tool result marked isError. An absent isError reads as false.
    t.error = a.status != 200 || !j.at("/result") || yyjson_get_bool(j.at("/result/isError"));
    t.text = j.text("/result/content/0/text");
    return t;
}

// mpv's own value of `property`, as JSON text (the host reads it from mpv on the spot).
std::string mpv_value(const std::string &property) {
    // The name goes into the body unescaped, so it must contain no quote or backslash.
    // Sub-properties such as "track-list/1/lang" work as they are.
    answer a = rest("POST", "/api/v1/action", R"({"name":"mpv_property","args":{"name":")" + property + "\"}}");
    json j(a.body);
    // The error text is not JSON, so it matches no expected value: mpv_has goes on polling until
    // its bound, and the text then shows up in the failure message.
    return a.status == 200 ? write(j.at("/value")) : "(error " + std::to_string(a.status) + ": " + a.body + ")";
}

// Polls until `check` holds or the bound passes.
bool eventually(const std::function<bool()> &check, int bound_ms = k_wait_ms) {
    auto end = steady::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        // The condition is tried before the clock is read, so it runs at least once and once more
        // after the final sleep. It usually sends requests, so the whole wait can exceed the bound
        // by the length of one check.
        if (check()) return true;
        if (steady::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

bool mpv_has(const std::string &property, const std::string &expected_json, double tolerance = 1e-6) {
    return eventually([&] {
        // Read anew in each round. The expected value is JSON, so a path has to be passed with its
        // quotes, as in "\"/tmp/a.mkv\"".
        json v(mpv_value(property));
        return same_text(v.at(""), expected_json, tolerance);
    });
}

json state() { return json(rest("GET", "/api/v1/state").body); }

bool state_has(const char *member, const std::string &expected_json, double tolerance = 1e-6) {
    std::string ptr = std::string("/") + member;
    // The temporary returned by state() lives until the end of this return expression, which keeps
    // the value from at() valid while same_text uses it.
    return eventually([&] { return same_text(state().at(ptr.c_str()), expected_json, tolerance); });
}

// Waits until `mismatch` finds nothing to report: "" then, else its last report. The host's
// documents follow mpv a moment later, so a comparison holds once the host has caught up.
std::string settled(const std::function<std::string()> &mismatch) {
    std::string last;
    // The outcome is not needed: `last` is empty if the comparison succeeded and otherwise holds
    // the report of the final round.
    eventually([&] {
        last = mismatch();
        return last.empty();
    });
    return last;
}

// The state document against mpv's properties, member by member.
std::string state_mismatch() {
    // The state is read once and mpv's properties after it, one request each. A change in between
    // can look like a mismatch, which the next round of settled() clears.
    json s = state();
    if (!s.ok()) return "no state document";
    // How mpv's value is turned into the state's form: "negated" makes pause=false into
    // playing=true, "rounded" makes a volume of 54.6 into 55, "millis" makes a sub-delay of -0.4
    // seconds into -400.
    enum class as { same, negated, rounded, millis, index }; // index: none (null) is -1
    struct pair {
        const char *member, *property;
        as conv;
        double tolerance;
    };
    // The exact members use tolerance 0. The position gets 0.25 s because it is read from the host
    // and from mpv at two different moments.
    const pair pairs[] = {
        {"url", "path", as::same, 0},          {"title", "media-title", as::same, 0},
        {"playing", "pause", as::negated, 0},  {"duration_sec", "duration", as::same, 1e-6},
        {"position_sec", "time-pos", as::same, 0.25}, {"rate", "speed", as::same, 1e-9},
        {"volume", "volume", as::rounded, 0},  {"muted", "mute", as::same, 0},
        {"subtitle_delay_ms", "sub-delay", as::millis, 0}, {"current_chapter", "chapter", as::index, 0},
        {"queue_index", "playlist-pos", as::same, 0},
    };
    for (const pair &p : pairs) {
        json m(mpv_value(p.property));
        // Taken as written JSON, so strings keep their quotes and can go straight into same_text
        // below.
        std::string expected = write(m.at(""));
        if (p.conv == as::negated) expected = expected == "true" ? "false" : "true";
        if (p.conv == as::rounded) expected = std::to_string(std::llround(m.num("")));
        if (p.conv == as::millis) expected = std::to_string(std::llround(m.num("") * 1000.0));
        if (p.conv == as::index && expected == "null") expected = "-1";
        std::string ptr = std::string("/") + p.member;
        if (!same_text(s.at(ptr.c_str()), expected, p.tolerance))
            return std::string(p.member) + " is " + write(s.at(ptr.c_str())) + ", mpv's " + p.property + " " + expected;
    }
    return "";
}

// The tracks document against mpv's track-list, kind by kind.
std::string tracks_mismatch() {
    json tracks(rest("GET", "/api/v1/tracks").body);
    json list(mpv_value("track-list"));
    if (!tracks.ok() || !list.ok()) return "no tracks document or track-list";
    struct kind {
        const char *doc, *mpv;
    };
    // The two sides name one kind differently: the document says "subtitle" where mpv's type is
    // "sub".
    for (const kind &k : {kind{"video", "video"}, kind{"audio", "audio"}, kind{"subtitle", "sub"}}) {
        // These pointers belong to `list`, which has to outlive them. mpv lists the tracks of all
        // kinds together, so they are sorted out by type here while keeping their order.
        std::vector<yyjson_val *> mine;
        for (size_t i = 0; i < list.size(""); i++) {
            yyjson_val *t = yyjson_arr_get(list.at(""), i);
            if (write(yyjson_obj_get(t, "type")) == std::string("\"") + k.mpv + "\"") mine.push_back(t);
        }
        yyjson_val *arr = tracks.at((std::string("/") + k.doc).c_str());
        // With the counts known to be equal, the loop below can pair the tracks by position.
        if (yyjson_arr_size(arr) != mine.size())
            return std::string(k.doc) + ": " + std::to_string(yyjson_arr_size(arr)) + " tracks, mpv has " +
                   std::to_string(mine.size());
        for (size_t i = 0; i < mine.size(); i++) {
            yyjson_val *t = yyjson_arr_get(arr, i);
            // The index counts from 0 within one kind, while mpv_id is mpv's own id. The language
            // is compared with language_tag where the document has one, because "lang" then holds
            // the converted code: for "pt-BR" the document has lang "pt" and language_tag "pt-BR".
            // A track for which mpv reports no language is not compared on it.
            bool ok = yyjson_get_sint(yyjson_obj_get(t, "index")) == static_cast<int64_t>(i) &&
                      same(yyjson_obj_get(t, "selected"), yyjson_obj_get(mine[i], "selected")) &&
                      same(yyjson_obj_get(t, "mpv_id"), yyjson_obj_get(mine[i], "id")) &&
                      (!yyjson_obj_get(mine[i], "lang") ||
                       same(yyjson_obj_get(t, yyjson_obj_get(t, "language_tag") ? "language_tag" : "lang"),
                            yyjson_obj_get(mine[i], "lang")));
            if (!ok) return std::string(k.doc) + " track " + std::to_string(i) + ": " + write(t) + " vs mpv's " + write(mine[i]);
        }
    }
    return "";
}

// The chapters document against mpv's chapter-list and chapter.
std::string chapters_mismatch() {
    json doc(rest("GET", "/api/v1/chapters").body);
    json list(mpv_value("chapter-list"));
    int64_t current = json(mpv_value("chapter")).integer("");
    // Different counts are reported first, so the loop can pair the chapters by position.
    if (doc.size("/chapters") != list.size("")) return "chapter counts differ: " + write(doc.at("")) + " vs " + write(list.at(""));
    for (size_t i = 0; i < list.size(""); i++) {
        yyjson_val *c = yyjson_arr_get(doc.at("/chapters"), i), *m = yyjson_arr_get(list.at(""), i);
        // The active flag is compared in both directions: the current chapter must have it, and
        // the others must not.
        if (!same(yyjson_obj_get(c, "title"), yyjson_obj_get(m, "title")) ||
            !same(yyjson_obj_get(c, "start_sec"), yyjson_obj_get(m, "time")) ||
            yyjson_get_bool(yyjson_obj_get(c, "active")) != (static_cast<int64_t>(i) == current))
            return "chapter " + std::to_string(i) + ": " + write(c) + " vs mpv's " + write(m) + ", current " + std::to_string(current);
    }
    return "";
}

// The tests share one host, one mpv and one queue, and GoogleTest runs them in the order they are
// written. The queue is expected to be main, second, odd at the start of each test, so a test that
// adds items removes them again. Volume, rate and subtitle delay carry over, since go_to_item
// sends nothing about them.
class MpvHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The steps build on one another: the first that fails leaves its message and the rest is
        // skipped.
        g_setup_failure = make_media(&g_media);
        if (!g_setup_failure.empty()) return;
        // The order of the files fixes the indexes used below: 0 is main, 1 is second, 2 is odd.
        // The port is not fixed in advance; start() reads it from the line the host prints.
        g_setup_failure = g_host.start({MRC_MPV_HOST, "--port", "0", "--paused", "--until-eof", g_media.main, g_media.second, g_media.odd});
        if (!g_setup_failure.empty()) return;
        g_events = new event_stream();
        // On failure g_events stays allocated, and TearDownTestSuite deletes it as usual.
        if (!g_events->open(g_host.port)) g_setup_failure = "the event stream did not open";
        if (g_setup_failure.empty() && !mpv_has("path", "\"" + g_media.main + "\""))
            g_setup_failure = "mpv did not load the first file: " + mpv_value("path");
    }
    static void TearDownTestSuite() {
        // Deleting the stream joins its reader thread, so nothing is reading from the host any
        // more when it is stopped.
        delete g_events;
        g_events = nullptr;
        EXPECT_EQ(g_host.stop(), 0) << "the host ends with status 0 on SIGTERM";
        if (!g_media.dir.empty()) system(("rm -rf " + quote(g_media.dir)).c_str());
    }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the body of the test.
        if (!g_setup_failure.empty()) FAIL() << g_setup_failure;
    }

    // Queue item `index` paused at its start, once mpv has it loaded and the host's documents
    // show it (the starting point of most tests). Playing the item that is open would load it
    // again, so that one is only stopped.
    static void go_to_item(int index) {
        // The ASSERTs here leave this function and not the test that called it: the failure is
        // recorded, and the test carries on with whatever item is open.
        if (json(mpv_value("playlist-pos")).integer("") != index) {
            ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"play","index":)" + std::to_string(index) + "}").status, 200);
        }
        std::string ptr = "/" + std::to_string(index) + "/filename";
        // The expected path comes from mpv's playlist and not from g_media, so both sides have the
        // same repaired form for the name that is not UTF-8. Both are written JSON with quotes.
        std::string path = write(json(mpv_value("playlist")).at(ptr.c_str()));
        // The path alone is not enough: mpv reports it while it is still opening the file, as
        // ASlowOpenHoldsUpNothing shows. A duration above 0 and a filled track-list mean the file
        // is loaded.
        ASSERT_TRUE(eventually([&] {
            return mpv_value("path") == path && json(mpv_value("duration")).num("") > 0 &&
                   json(mpv_value("track-list")).size("") > 0;
        })) << "mpv has " << mpv_value("path") << ", not " << path;
        ASSERT_EQ(rest("POST", "/api/v1/stop").status, 200);
        ASSERT_TRUE(mpv_has("pause", "true"));
        // 0.15 s allows for the first frame shown not being exactly at 0; the frames of the
        // samples are 0.1 s apart.
        ASSERT_TRUE(mpv_has("time-pos", "0", 0.15));
        ASSERT_EQ(settled(state_mismatch), "");
        ASSERT_EQ(settled(tracks_mismatch), "");
    }
};

TEST_F(MpvHost, TheHostOffersWhatMpvCanDo) {
    answer caps = rest("GET", "/api/v1/capabilities");
    ASSERT_EQ(caps.status, 200) << caps.body;
    // The search includes the quotes, so a name is not found as part of a longer one.
    for (const char *tool : {"player_get_state", "player_open", "player_seek", "player_select_track", "player_load_subtitle",
                             "player_capture_frame", "player_get_queue", "player_edit_queue", "player_next", "player_stop",
                             "player_get_logs", "player_custom_action"})
        EXPECT_NE(caps.body.find(std::string("\"") + tool + "\""), std::string::npos) << tool;
    // Headless there is no window to capture, and mpv has no subtitle search or library.
    for (const char *path : {"/api/v1/debug/ui.png", "/api/v1/home", "/api/v1/sources"})
        EXPECT_EQ(rest("GET", path).status, 501) << path;
    EXPECT_EQ(rest("POST", "/api/v1/subtitles/search", "{}").status, 501);
}

TEST_F(MpvHost, StateMatchesMpv) {
    go_to_item(0);
    EXPECT_EQ(settled(state_mismatch), "");
    json s = state();
    // state_mismatch shows only that the host and mpv agree. The literal values from make_media
    // show that they agree on the right file.
    EXPECT_EQ(s.text("/url"), g_media.main);
    EXPECT_EQ(s.text("/title"), "Main sample") << "the container's title";
    EXPECT_EQ(write(s.at("/playing")), "false");
    EXPECT_NEAR(s.num("/duration_sec"), 6.0, 0.2);
    tool_answer t = mcp("player_get_state");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_NE(t.text.find("\"url\":\"" + g_media.main + "\""), std::string::npos) << t.raw;
}

// One change through one front end, and where mpv and the state show it.
struct change_case {
    const char *name;
    bool over_mcp;
    const char *target; // REST path or MCP tool
    const char *args;
    // Both expected values are JSON text. They can differ for one change: a delay of 250 ms is
    // 0.25 in mpv's seconds and 250 in the state.
    const char *mpv_property, *mpv_expected;
    const char *state_member, *state_expected;
    double tolerance;
};

// The rows build on one another, each starting from what the one before left: "unmute" needs
// "mute", and each toggle expects the opposite of the last play state. The seeks come before
// "play", so the position stands still while it is compared. The last row leaves the player
// paused. Audio index 1 is mpv's aid 2, because the host counts from 0 and mpv from 1.
const change_case k_changes[] = {
    {"volume", false, "/api/v1/volume", R"({"volume":30})", "volume", "30", "volume", "30", 1e-6},
    {"volume", true, "player_set_volume", R"({"volume":55})", "volume", "55", "volume", "55", 1e-6},
    {"mute", false, "/api/v1/volume", R"({"muted":true})", "mute", "true", "muted", "true", 0},
    {"unmute", true, "player_set_volume", R"({"muted":false})", "mute", "false", "muted", "false", 0},
    {"rate", false, "/api/v1/rate", R"({"rate":1.5})", "speed", "1.5", "rate", "1.5", 1e-9},
    {"rate", true, "player_set_rate", R"({"rate":0.75})", "speed", "0.75", "rate", "0.75", 1e-9},
    // mpv keeps the delay as a float.
    {"subtitle delay", false, "/api/v1/subtitles/delay", R"({"delay_ms":250})", "sub-delay", "0.25", "subtitle_delay_ms",
     "250", 1e-6},
    {"subtitle delay", true, "player_set_subtitle_delay", R"({"delay_ms":-400})", "sub-delay", "-0.4",
     "subtitle_delay_ms", "-400", 1e-6},
    {"audio track", false, "/api/v1/track", R"({"kind":"audio","index":1})", "aid", "2", "active_audio", "1", 0},
    {"audio track", true, "player_select_track", R"({"kind":"audio","index":0})", "aid", "1", "active_audio", "0", 0},
    {"subtitle on", false, "/api/v1/track", R"({"kind":"subtitle","index":0})", "sid", "1", "active_subtitle", "0", 0},
    {"subtitle off", true, "player_select_track", R"({"kind":"subtitle","index":-1})", "sid", "false",
     "active_subtitle", "-1", 0},
    {"chapter", false, "/api/v1/chapter", R"({"index":2})", "chapter", "2", "current_chapter", "2", 0},
    {"chapter", true, "player_jump_chapter", R"({"index":1})", "chapter", "1", "current_chapter", "1", 0},
    {"seek", false, "/api/v1/seek", R"({"seconds":4.5,"accurate":true})", "time-pos", "4.5", "position_sec", "4.5", 0.15},
    {"seek", true, "player_seek", R"({"seconds":1.2,"accurate":true})", "time-pos", "1.2", "position_sec", "1.2", 0.15},
    {"play", false, "/api/v1/play", "", "pause", "false", "playing", "true", 0},
    {"pause", true, "player_play_pause", R"({"action":"pause"})", "pause", "true", "playing", "false", 0},
    {"toggle", false, "/api/v1/toggle", "", "pause", "false", "playing", "true", 0},
    {"toggle", true, "player_play_pause", R"({"action":"toggle"})", "pause", "true", "playing", "false", 0},
};

// The milliseconds from `from` to `to`.
double ms_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Prints the median and the largest of `ms` under `what` (a figure, not a check).
void print_figures(const char *what, std::vector<double> ms, const char *of) {
    if (ms.empty()) return;
    // The vector is a copy, so sorting does not disturb the caller's. For an even number of values
    // this picks the upper of the two middle ones: with the 20 changes above, element 10, the
    // eleventh smallest.
    std::sort(ms.begin(), ms.end());
    printf("[ figures  ] %s: median %.1f ms, max %.1f ms over %zu %s\n", what, ms[ms.size() / 2], ms.back(),
           ms.size(), of);
}

TEST_F(MpvHost, ChangesReachMpvAndTheStream) {
    go_to_item(0);
    std::vector<double> ack_ms, event_ms;
    for (const change_case &c : k_changes) {
        SCOPED_TRACE(std::string(c.name) + (c.over_mcp ? " over MCP" : " over REST"));
        // Marked before the request goes out, because the event can arrive before the answer has
        // been read.
        size_t mark = g_events->mark();
        steady::time_point sent = steady::now(), arrived{};
        if (c.over_mcp) {
            tool_answer t = mcp(c.target, c.args);
            ASSERT_FALSE(t.error) << t.raw;
        } else {
            answer a = rest("POST", c.target, c.args);
            ASSERT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(a.body, R"({"ok":true})") << "changes are acknowledged at once";
        }
        // Measured up to the answer and before any polling, so it holds the host's response time
        // alone.
        ack_ms.push_back(ms_between(sent, steady::now()));
        // The change is followed to three places in turn: mpv itself, the state document and the
        // event stream. The last wait does not lengthen event_ms, because the event carries its
        // own time of arrival.
        EXPECT_TRUE(mpv_has(c.mpv_property, c.mpv_expected, c.tolerance))
            << c.mpv_property << " is " << mpv_value(c.mpv_property);
        EXPECT_TRUE(state_has(c.state_member, c.state_expected, c.tolerance)) << write(state().at(""));
        std::string ptr = std::string("/") + c.state_member;
        EXPECT_TRUE(g_events->wait_for(
            mark, "state", [&](const json &d) { return same_text(d.at(ptr.c_str()), c.state_expected, c.tolerance); },
            &arrived))
            << g_events->dump();
        event_ms.push_back(ms_between(sent, arrived));
    }
    print_figures("acknowledged", ack_ms, "changes");
    print_figures("on the event stream", event_ms, "changes");
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
    ASSERT_TRUE(mpv_has("pause", "true"));
}

// Declared ahead of its definition beside the queue tests, so that the test below can show the
// queue is unchanged.
bool queue_matches_mpv(size_t expected_count);

// Arguments the host refuses from what it knows of the file, before asking mpv.
TEST_F(MpvHost, RefusalsCarryTheHostsMessage) {
    go_to_item(0);
    struct refusal {
        const char *path, *body;
        int status;
        const char *message;
    };
    // The indexes are the first ones out of range: the file has audio tracks 0 and 1 and chapters
    // 0 to 2, and the queue has items 0 to 2. "previous" is refused because go_to_item(0) has made
    // the first item current.
    const refusal cases[] = {
        {"/api/v1/track", R"({"kind":"audio","index":2})", 400, "No audio track 2"},
        {"/api/v1/chapter", R"({"index":3})", 400, "No chapter 3"},
        {"/api/v1/rate", R"({"rate":0})", 400, "rate must be"},
        {"/api/v1/subtitles/load", R"({"path":"/nonexistent/x.srt"})", 404, "No such subtitle file"},
        {"/api/v1/open", R"({"url":"/nonexistent/x.mkv"})", 404, "No such file: /nonexistent/x.mkv"},
        {"/api/v1/queue", R"({"op":"add","url":"/nonexistent/x.mkv"})", 404, "No such file"},
        {"/api/v1/queue", R"({"op":"remove","index":3})", 400, "Index out of range"},
        {"/api/v1/queue", R"({"op":"move","from":0,"to":3})", 400, "Index out of range"},
        {"/api/v1/previous", "", 400, "No previous item"},
        {"/api/v1/action", R"({"name":"rm -rf"})", 404, "Unknown action"},
    };
    for (const refusal &r : cases) {
        answer a = rest("POST", r.path, r.body);
        EXPECT_EQ(a.status, r.status) << r.path << " " << r.body << ": " << a.body;
        EXPECT_NE(a.body.find(r.message), std::string::npos) << a.body;
    }
    tool_answer t = mcp("player_jump_chapter", R"({"index":7})");
    EXPECT_TRUE(t.error);
    EXPECT_NE(t.text.find("No chapter 7"), std::string::npos) << t.raw;
    EXPECT_TRUE(queue_matches_mpv(3)) << "a refused edit or open changes nothing";
}

// The tracks document against mpv's track-list: two audio languages, the embedded subtitle,
// then the external one loaded over REST and over MCP.
TEST_F(MpvHost, TracksAndLoadedSubtitlesMatchMpv) {
    go_to_item(0);
    EXPECT_EQ(settled(tracks_mismatch), "");
    json tracks(rest("GET", "/api/v1/tracks").body);
    EXPECT_EQ(tracks.text("/audio/0/lang"), "eng");
    EXPECT_EQ(tracks.text("/audio/1/lang"), "fre");
    EXPECT_EQ(tracks.text("/audio/1/title"), "French");
    EXPECT_EQ(tracks.text("/subtitle/0/path"), "embedded");
    EXPECT_EQ(tracks.text("/video/0/resolution"), "160x120");
    EXPECT_EQ(write(tracks.at("/audio/0/language_tag")), "(absent)") << "shown only when it differs";

    size_t mark = g_events->mark();
    answer a = rest("POST", "/api/v1/subtitles/load", R"({"path":")" + g_media.external_sub + "\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    // The load is acknowledged before mpv has the track, so the document is polled until the
    // second subtitle appears; after that it can be read once and examined.
    EXPECT_TRUE(eventually([] { return json(rest("GET", "/api/v1/tracks").body).size("/subtitle") == 2; }));
    json after(rest("GET", "/api/v1/tracks").body);
    EXPECT_EQ(after.text("/subtitle/1/path"), g_media.external_sub);
    EXPECT_EQ(write(after.at("/subtitle/1/selected")), "true") << "a loaded subtitle shows at once";
    // The id is taken from the document, so the check does not depend on how mpv numbers an added
    // track.
    EXPECT_TRUE(mpv_has("sid", std::to_string(after.integer("/subtitle/1/mpv_id"))));
    EXPECT_TRUE(state_has("active_subtitle", "1"));
    EXPECT_TRUE(g_events->wait_for(mark, "state", [](const json &d) { return d.integer("/active_subtitle") == 1; }))
        << g_events->dump();

    tool_answer t = mcp("player_load_subtitle", R"({"path":")" + g_media.external_sub + "\"}");
    ASSERT_FALSE(t.error) << t.raw;
    // Six tracks: one video, two audio, the embedded subtitle and the external file twice. Loading
    // the same file again adds another track, which becomes subtitle index 2.
    EXPECT_TRUE(eventually([] { return json(mpv_value("track-list")).size("") == 6; })) << mpv_value("track-list");
    EXPECT_TRUE(state_has("active_subtitle", "2"));
    EXPECT_EQ(settled(tracks_mismatch), "");
}

TEST_F(MpvHost, ChaptersMatchMpv) {
    go_to_item(0);
    EXPECT_EQ(settled(chapters_mismatch), "");
    json doc(rest("GET", "/api/v1/chapters").body);
    ASSERT_EQ(doc.size("/chapters"), 3u);
    EXPECT_EQ(doc.text("/chapters/0/title"), "Opening");
    EXPECT_EQ(doc.text("/chapters/2/title"), "Ending");
    EXPECT_NEAR(doc.num("/chapters/1/start_sec"), 2.0, 1e-6);

    ASSERT_EQ(rest("POST", "/api/v1/chapter", R"({"index":2})").status, 200);
    EXPECT_TRUE(mpv_has("chapter", "2"));
    EXPECT_EQ(settled(chapters_mismatch), "");
    EXPECT_EQ(write(json(rest("GET", "/api/v1/chapters").body).at("/chapters/2/active")), "true");
    tool_answer t = mcp("player_get_chapters");
    ASSERT_FALSE(t.error);
    EXPECT_NE(t.text.find("\"Ending\""), std::string::npos);
}

// The queue document against mpv's playlist.
bool queue_matches_mpv(size_t expected_count) {
    return eventually([&] {
        // Both lists are read again in each round, so an edit that falls between the two reads is
        // sorted out by the next round.
        json q(rest("GET", "/api/v1/queue").body);
        json p(mpv_value("playlist"));
        if (!q.ok() || q.size("/items") != expected_count || p.size("") != expected_count) return false;
        // Stays at -1 when mpv marks no entry as current, which is also what the document shows
        // then.
        int64_t current = -1;
        for (size_t i = 0; i < expected_count; i++) {
            yyjson_val *item = yyjson_arr_get(q.at("/items"), i), *entry = yyjson_arr_get(p.at(""), i);
            if (!same(yyjson_obj_get(item, "url"), yyjson_obj_get(entry, "filename"))) return false;
            if (yyjson_get_bool(yyjson_obj_get(entry, "current"))) current = static_cast<int64_t>(i);
        }
        return q.integer("/current") == current;
    });
}

std::string queue_url(size_t i) {
    std::string ptr = "/items/" + std::to_string(i) + "/url";
    // An index past the end gives "", so polling for a particular file simply goes on.
    return json(rest("GET", "/api/v1/queue").body).text(ptr.c_str());
}

TEST_F(MpvHost, QueueEditsChangeMpvsPlaylist) {
    go_to_item(0);
    ASSERT_TRUE(queue_matches_mpv(3)) << rest("GET", "/api/v1/queue").body;
    EXPECT_EQ(queue_url(1), g_media.second);

    size_t mark = g_events->mark();
    // Inserted at 1, the queue becomes main, second, second, odd. With the same file twice, the
    // checks at 1 and 2 expect the same path.
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"add","url":")" + g_media.second + R"(","at":1})").status, 200);
    ASSERT_TRUE(queue_matches_mpv(4));
    EXPECT_EQ(queue_url(1), g_media.second);
    EXPECT_EQ(queue_url(2), g_media.second);

    // "move" puts the item at `to`, both ways.
    tool_answer t = mcp("player_edit_queue", R"({"op":"move","from":0,"to":2})");
    ASSERT_FALSE(t.error) << t.raw;
    // Waits for the file at its new place first: a move leaves the count at 4, so
    // queue_matches_mpv(4) alone could succeed on the old order. Moving 0 to 2 turns main, second,
    // second, odd into second, second, main, odd.
    ASSERT_TRUE(eventually([] { return queue_url(2) == g_media.main; }));
    EXPECT_TRUE(queue_matches_mpv(4));
    EXPECT_EQ(json(rest("GET", "/api/v1/queue").body).integer("/current"), 2) << "the playing item moved along";
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"move","from":2,"to":0})").status, 200);
    ASSERT_TRUE(eventually([] { return queue_url(0) == g_media.main; }));
    EXPECT_TRUE(queue_matches_mpv(4));

    // Takes out the added item, which brings back main, second, odd; index 2 is again the file
    // with the repaired name.
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"remove","index":1})").status, 200);
    ASSERT_TRUE(queue_matches_mpv(3));
    EXPECT_EQ(queue_url(2), g_media.dir + "/" + k_repaired_name);

    t = mcp("player_edit_queue", R"({"op":"play","index":1})");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.second + "\""));
    EXPECT_TRUE(mpv_has("pause", "false")) << "a played item plays";
    EXPECT_TRUE(queue_matches_mpv(3));
    EXPECT_TRUE(g_events->wait_for(mark, "state", [](const json &d) { return d.integer("/queue_index") == 1; }))
        << g_events->dump();
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
}

TEST_F(MpvHost, NextPreviousAndStop) {
    go_to_item(0);
    ASSERT_EQ(rest("POST", "/api/v1/next").status, 200);
    EXPECT_TRUE(mpv_has("playlist-pos", "1"));
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.second + "\""));
    EXPECT_TRUE(mpv_has("pause", "false")) << "the next item plays";
    EXPECT_TRUE(state_has("url", "\"" + g_media.second + "\""));

    tool_answer t = mcp("player_previous");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_TRUE(mpv_has("playlist-pos", "0"));
    EXPECT_TRUE(state_has("url", "\"" + g_media.main + "\""));

    // Stop: paused at 0 with the item kept (mpv's own stop would unload it).
    ASSERT_EQ(rest("POST", "/api/v1/seek", R"({"seconds":3})").status, 200);
    // This seek does not ask for accuracy, so the tolerance is 0.6 s and not the 0.15 s used for
    // accurate ones. The position only has to be clearly away from 0 for the stop to show an
    // effect.
    ASSERT_TRUE(mpv_has("time-pos", "3", 0.6));
    ASSERT_EQ(rest("POST", "/api/v1/stop").status, 200);
    EXPECT_TRUE(mpv_has("pause", "true"));
    EXPECT_TRUE(mpv_has("time-pos", "0", 0.15));
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.main + "\""));
    EXPECT_TRUE(state_has("position_sec", "0", 0.15));
    EXPECT_TRUE(state_has("playing", "false"));

    // Playing again first, so the stop over MCP has a running player to pause.
    ASSERT_EQ(rest("POST", "/api/v1/play").status, 200);
    ASSERT_TRUE(mpv_has("pause", "false"));
    t = mcp("player_stop");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_TRUE(mpv_has("pause", "true"));
    EXPECT_TRUE(mpv_has("time-pos", "0", 0.15));

    // At the end of the queue there is no next item.
    go_to_item(2);
    answer a = rest("POST", "/api/v1/next");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("No next item"), std::string::npos) << a.body;
    t = mcp("player_next");
    EXPECT_TRUE(t.error);
    EXPECT_NE(t.text.find("No next item"), std::string::npos) << t.raw;
}

// Language tags that are not plain ISO 639 codes become the code they start with; the tag
// itself stays beside it.
TEST_F(MpvHost, LanguageTagsBecomeIso639Codes) {
    struct item_lang {
        int item;
        const char *lang, *tag;
    };
    for (const item_lang &c : {item_lang{1, "pt", "pt-BR"}, item_lang{2, "eng", "ENG"}}) {
        go_to_item(c.item);
        json tracks(rest("GET", "/api/v1/tracks").body);
        EXPECT_EQ(tracks.text("/audio/0/lang"), c.lang);
        EXPECT_EQ(tracks.text("/audio/0/language_tag"), c.tag);
        // Entry 1 of the track-list is the audio track, since the file was written with its video
        // stream first.
        EXPECT_EQ(json(mpv_value("track-list/1/lang")).text(""), c.tag) << "mpv passes the file's tag on";
    }
}

// Removing the item that plays when it is the last one leaves none current; next then opens the
// first item.
TEST_F(MpvHost, WithNoCurrentItemNextOpensTheFirst) {
    // Added without "at", the item goes to the end and gets index 3, the last place, as this test
    // needs.
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"add","url":")" + g_media.second + "\"}").status, 200);
    ASSERT_TRUE(queue_matches_mpv(4));
    go_to_item(3);
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"remove","index":3})").status, 200);
    ASSERT_TRUE(mpv_has("playlist-pos", "-1"));
    EXPECT_TRUE(queue_matches_mpv(3));
    EXPECT_EQ(json(rest("GET", "/api/v1/queue").body).integer("/current"), -1);
    EXPECT_TRUE(state_has("url", "\"\""));
    answer frame = rest("GET", "/api/v1/debug/frame.png");
    EXPECT_EQ(frame.status, 500);
    EXPECT_NE(frame.body.find("capture_failed"), std::string::npos) << frame.body;
    EXPECT_NE(frame.body.find("No frame to capture"), std::string::npos) << "the host's message: " << frame.body;
    answer a = rest("POST", "/api/v1/previous");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("No previous item"), std::string::npos) << a.body;
    ASSERT_EQ(rest("POST", "/api/v1/next").status, 200);
    EXPECT_TRUE(mpv_has("playlist-pos", "0"));
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.main + "\""));
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
}

// A file name that is not UTF-8: mpv reports its bytes, every answer carries them repaired.
TEST_F(MpvHost, AFileNameThatIsNotUtf8) {
    // Marked before the item is opened, because the state event with the new path comes while
    // go_to_item is still waiting.
    size_t mark = g_events->mark();
    go_to_item(2);
    const std::string repaired = g_media.dir + "/" + k_repaired_name;
    json s = state();
    // Parsing is itself a check: yyjson rejects a body that is not valid UTF-8, so raw Latin-1
    // bytes in the answer would fail here.
    ASSERT_TRUE(s.ok()) << rest("GET", "/api/v1/state").body;
    EXPECT_EQ(s.text("/url"), repaired);
    EXPECT_EQ(json(mpv_value("path")).text(""), repaired) << "mpv's own bytes, repaired the same way";
    tool_answer t = mcp("player_get_state");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_NE(t.text.find(repaired), std::string::npos) << t.raw;
    EXPECT_EQ(queue_url(2), repaired);
    answer r = rest("POST", "/mcp", R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"player://queue"}})");
    // Two levels of JSON: the resource's text is a string that holds the queue document, so it is
    // taken out and parsed a second time.
    EXPECT_EQ(json(json(r.body).text("/result/contents/0/text")).text("/items/2/url"), repaired) << r.body;
    EXPECT_TRUE(g_events->wait_for(mark, "state", [&](const json &d) { return d.text("/url") == repaired; }))
        << g_events->dump();
    // Counted over the whole life of the shared stream, so an error event from an earlier test
    // would fail here as well.
    EXPECT_EQ(g_events->count("error"), 0u) << g_events->dump();
    // mpv's log names the file too.
    json logs(rest("GET", "/api/v1/logs?limit=2000").body);
    bool named = false;
    for (size_t i = 0; i < logs.size("/logs"); i++)
        named |= std::string(yyjson_get_str(yyjson_arr_get(logs.at("/logs"), i))).find(k_repaired_name) != std::string::npos;
    EXPECT_TRUE(named) << write(logs.at(""));
}

TEST_F(MpvHost, OpenPutsTheItemAfterTheCurrentOneAndPlaysIt) {
    go_to_item(0);
    answer a = rest("POST", "/api/v1/open", R"({"url":")" + g_media.second + R"(","options":{"start_sec":2.5}})");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(queue_matches_mpv(4));
    EXPECT_TRUE(mpv_has("playlist-pos", "1"));
    EXPECT_EQ(queue_url(1), g_media.second);
    // The item plays on from 2.5 s, so the check is for a lower limit and not for one position.
    EXPECT_TRUE(eventually([] { return json(mpv_value("time-pos")).num("") >= 2.4; })) << mpv_value("time-pos");
    EXPECT_TRUE(state_has("playing", "true"));

    tool_answer t = mcp("player_open", R"({"url":")" + g_media.main + "\"}");
    ASSERT_FALSE(t.error) << t.raw;
    // The second item goes behind the first one opened, now current at 1. The queue is then main,
    // second, main, second, odd.
    ASSERT_TRUE(queue_matches_mpv(5));
    EXPECT_TRUE(mpv_has("playlist-pos", "2"));
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.main + "\""));

    // Index 1 twice: after the first removal the other added item has moved down to that place.
    // Main, second, odd remain.
    for (int i = 0; i < 2; i++) ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"remove","index":1})").status, 200);
    ASSERT_TRUE(queue_matches_mpv(3));
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
}

// Changes in quick succession, each sent before mpv has done the one before, add up as they
// would one by one.
TEST_F(MpvHost, ChangesInQuickSuccessionAddUp) {
    go_to_item(0);
    ASSERT_EQ(rest("POST", "/api/v1/next").status, 200);
    // This must count from the item already asked for. Counted from the position mpv may still
    // report, 0, both requests would lead to item 1 and the check for 2 would fail.
    ASSERT_EQ(rest("POST", "/api/v1/next").status, 200);
    EXPECT_TRUE(mpv_has("playlist-pos", "2"));
    EXPECT_TRUE(state_has("queue_index", "2"));

    // A pause just before a step does not win over the step's play.
    go_to_item(0);
    ASSERT_EQ(rest("POST", "/api/v1/play").status, 200);
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
    ASSERT_EQ(rest("POST", "/api/v1/next").status, 200);
    EXPECT_TRUE(mpv_has("playlist-pos", "1"));
    EXPECT_TRUE(state_has("playing", "true"));
    EXPECT_TRUE(mpv_has("pause", "false"));

    go_to_item(0);
    ASSERT_EQ(rest("POST", "/api/v1/open", R"({"url":")" + g_media.second + "\"}").status, 200);
    ASSERT_EQ(rest("POST", "/api/v1/open", R"({"url":")" + g_media.main + "\"}").status, 200);
    // The second open goes after the first one's item although mpv may not have reached it yet,
    // giving main, second, main, second, odd. The three checks that follow pin that order.
    ASSERT_TRUE(queue_matches_mpv(5)) << rest("GET", "/api/v1/queue").body;
    EXPECT_EQ(queue_url(1), g_media.second);
    EXPECT_EQ(queue_url(2), g_media.main);
    EXPECT_EQ(queue_url(3), g_media.second);
    EXPECT_TRUE(mpv_has("playlist-pos", "2")) << "the last one opened plays";
    for (int i = 0; i < 2; i++) ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"remove","index":1})").status, 200);
    ASSERT_TRUE(queue_matches_mpv(3));
}

// At the end of the last item mpv holds it, paused at its end; play starts it again.
TEST_F(MpvHost, PlayAtTheEndOfTheQueuePlaysTheLastItemAgain) {
    go_to_item(2);
    ASSERT_EQ(rest("POST", "/api/v1/play").status, 200);
    // 100 s lies far past the 6 s of the file, so the seek ends at its end without the test having
    // to play it through.
    ASSERT_EQ(rest("POST", "/api/v1/seek", R"({"seconds":100,"accurate":true})").status, 200);
    ASSERT_TRUE(mpv_has("eof-reached", "true"));
    EXPECT_TRUE(mpv_has("pause", "true"));
    EXPECT_TRUE(state_has("playing", "false"));
    EXPECT_TRUE(state_has("url", "\"" + g_media.dir + "/" + k_repaired_name + "\""))
        << "the item stays";
    ASSERT_EQ(rest("POST", "/api/v1/play").status, 200);
    EXPECT_TRUE(mpv_has("pause", "false"));
    EXPECT_TRUE(mpv_has("eof-reached", "false"));
    // Below 3 s means playback began again from the start and did not go on from the end near 6 s.
    EXPECT_LT(json(mpv_value("time-pos")).num(""), 3.0);
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
}

// While mpv waits on a network source that never answers, every request is still answered at
// once from the host's cache, and changes still reach mpv.
TEST_F(MpvHost, ASlowOpenHoldsUpNothing) {
    go_to_item(0);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // The address was zero-initialised, so the port is 0 and the kernel picks a free one;
    // getsockname below reads it back for the URL.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0); // connections complete in the kernel; nothing is ever answered
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/never.mkv";

    steady::time_point sent = steady::now();
    answer open = rest("POST", "/api/v1/open", R"({"url":")" + url + "\"}");
    double open_ms = ms_between(sent, steady::now());
    ASSERT_EQ(open.status, 200) << open.body;
    // The item stays in this state for the reads that follow, because the listener does not accept
    // the connection or send a byte.
    ASSERT_TRUE(mpv_has("path", "\"" + url + "\"")) << "mpv is opening it";
    std::vector<double> read_ms;
    for (const char *path : {"/api/v1/state", "/api/v1/tracks", "/api/v1/chapters", "/api/v1/queue", "/api/v1/health"}) {
        sent = steady::now();
        EXPECT_EQ(rest("GET", path).status, 200) << path;
        // The times are printed as figures and not checked, so a slow machine does not fail the
        // test on them.
        read_ms.push_back(ms_between(sent, steady::now()));
    }
    EXPECT_TRUE(state_has("url", "\"" + url + "\""));
    ASSERT_EQ(rest("POST", "/api/v1/volume", R"({"volume":20})").status, 200);
    EXPECT_TRUE(mpv_has("volume", "20"));
    EXPECT_TRUE(state_has("volume", "20"));
    printf("[ figures  ] while mpv opens a source that never answers: open acknowledged in %.1f ms\n", open_ms);
    print_figures("reads answered", read_ms, "requests");

    // Removing the item ends the open; mpv goes on with the next one.
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"remove","index":1})").status, 200);
    EXPECT_TRUE(queue_matches_mpv(3));
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.second + "\""));
    // Closed after mpv has left the item, so the source stays silent for the whole measurement and
    // is not refused halfway.
    close(lfd);
}

// Every document read over MCP, as a tool and as a resource, is the REST one.
TEST_F(MpvHost, McpReadsTheSameDocuments) {
    go_to_item(0);
    struct read_case {
        const char *rest_path, *tool, *uri;
    };
    const read_case cases[] = {{"/api/v1/state", "player_get_state", "player://state"},
                               {"/api/v1/tracks", "player_get_tracks", "player://tracks"},
                               {"/api/v1/chapters", "player_get_chapters", "player://chapters"},
                               {"/api/v1/queue", "player_get_queue", "player://queue"}};
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.tool);
        // The three copies are compared as exact text. That works because go_to_item has paused
        // the player, so the position does not move between the reads.
        std::string body = rest("GET", c.rest_path).body;
        tool_answer t = mcp(c.tool);
        ASSERT_FALSE(t.error) << t.raw;
        EXPECT_EQ(t.text, body);
        answer r = rest("POST", "/mcp", std::string(R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":")") +
                                            c.uri + "\"}}");
        EXPECT_EQ(json(r.body).text("/result/contents/0/text"), body) << r.body;
    }
    tool_answer t = mcp("player_custom_action", R"({"name":"mpv_property","args":{"name":"playlist-count"}})");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_EQ(json(t.text).integer("/value"), 3);
}

// An MCP listen request of the stateless revision for the resources `uris` (a JSON array).
std::string listen_request(const std::string &id, const std::string &uris) {
    // `uris` is pasted in as JSON and `id` between quotes without escaping, so the caller must
    // pass text that fits. The protocol version and the method are given in the body and again in
    // the headers below, so a change to one has to be made in both.
    const std::string body =
        R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"subscriptions/listen","params":{"notifications":)"
        R"({"resourceSubscriptions":)" + uris + R"(},"_meta":{)"
        R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
        R"("io.modelcontextprotocol/clientInfo":{"name":"realplayer","version":"1.0.0"}}}})";
    return mrct::request("POST", "/mcp", body,
                         "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                         "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n");
}

// A JSON-RPC notification of `method` (about `uri`, unless null).
std::function<bool(const json &)> notice(const char *method, const char *uri) {
    // Captures the two pointers and not the text, so `method` and `uri` must outlive the returned
    // function; the callers pass string literals.
    return [=](const json &d) { return d.text("/method") == method && (!uri || d.text("/params/uri") == uri); };
}

// Opens an MCP listen stream (id `id`, resources `uris`) and waits until the server has
// acknowledged it.
bool listen_acknowledged(event_stream *listen, const char *id, const char *uris) {
    // Waits from 0 because the acknowledgement can arrive before a mark could be taken. A test
    // must have it before it makes a change, or the change could come before the subscription is
    // in place.
    return listen->open(g_host.port, listen_request(id, uris)) &&
           listen->wait_for(0, "message", notice("notifications/subscriptions/acknowledged", nullptr));
}

// An MCP client of the stateless revision watching the player's resources hears of mpv's
// changes.
TEST_F(MpvHost, McpListenHearsOfChanges) {
    go_to_item(0);
    event_stream listen;
    ASSERT_TRUE(listen_acknowledged(&listen, "listen:1", R"(["player://state","player://tracks","player://chapters"])")) << listen.dump();
    // Taken after the acknowledgement, so an update counts only if it follows this point.
    size_t mark = listen.mark();
    ASSERT_EQ(rest("POST", "/api/v1/volume", R"({"volume":42})").status, 200);
    EXPECT_TRUE(mpv_has("volume", "42"));
    EXPECT_TRUE(listen.wait_for(mark, "message", notice("notifications/resources/updated", "player://state")))
        << listen.dump();
}

// A change of file announces the new file's lists, on the event stream and to MCP listeners;
// a loaded subtitle announces the tracks, a queue edit the queue.
TEST_F(MpvHost, ListsAreAnnouncedWhenTheyChange) {
    go_to_item(0);
    event_stream listen;
    ASSERT_TRUE(listen_acknowledged(&listen, "listen:2", R"(["player://tracks","player://chapters","player://queue"])")) << listen.dump();

    // The two streams keep separate lists, so each needs its own mark.
    size_t mark = g_events->mark(), lmark = listen.mark();
    ASSERT_EQ(rest("POST", "/api/v1/next").status, 200);
    // One audio track tells the second file from the first, which has two; by the same token it
    // has no chapters.
    EXPECT_TRUE(g_events->wait_for(mark, "tracks", [](const json &d) { return d.size("/audio") == 1; }))
        << g_events->dump();
    EXPECT_TRUE(g_events->wait_for(mark, "chapters", [](const json &d) { return d.size("/chapters") == 0; }))
        << g_events->dump();
    EXPECT_TRUE(g_events->wait_for(mark, "queue", [](const json &d) { return d.integer("/current") == 1; }))
        << g_events->dump();
    for (const char *uri : {"player://tracks", "player://chapters", "player://queue"})
        EXPECT_TRUE(listen.wait_for(lmark, "message", notice("notifications/resources/updated", uri)))
            << uri << "\n" << listen.dump();
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);

    mark = g_events->mark();
    ASSERT_EQ(rest("POST", "/api/v1/subtitles/load", R"({"path":")" + g_media.external_sub + "\"}").status, 200);
    // One subtitle and not two: the item now open is the second file, which has none of its own.
    EXPECT_TRUE(g_events->wait_for(mark, "tracks", [](const json &d) { return d.size("/subtitle") == 1; }))
        << g_events->dump();

    mark = g_events->mark();
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"add","url":")" + g_media.main + "\"}").status, 200);
    EXPECT_TRUE(g_events->wait_for(mark, "queue", [](const json &d) { return d.size("/items") == 4; }))
        << g_events->dump();
    ASSERT_EQ(rest("POST", "/api/v1/queue", R"({"op":"remove","index":3})").status, 200);
    EXPECT_TRUE(queue_matches_mpv(3));
}

// The frame mpv shows, as a PNG of the video's size, over REST and MCP.
TEST_F(MpvHost, CaptureFrameIsAPngOfTheVideo) {
    go_to_item(0);
    // Sent directly and not through rest(), because the test needs the header of the answer too.
    nettest::reply r = nettest::round_trip(g_host.port, mrct::request("GET", "/api/v1/debug/frame.png"), 20000);
    ASSERT_EQ(mrct::status_of(r.bytes), 200) << r.bytes.substr(0, 300);
    EXPECT_EQ(mrct::header_of(r.bytes, "Content-Type"), "image/png");
    std::string png = mrct::body_of(r.bytes);
    // 33 bytes are the 8-byte signature and the IHDR chunk: 4 for the length, 4 for the type, 13
    // of data and 4 for the CRC. This check covers the fixed offsets read below: width at 16,
    // height at 20, bit depth at 24 and colour type at 25.
    ASSERT_GT(png.size(), 33u);
    ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    auto be32 = [&](size_t at) {
        // Read as unsigned char, since a plain char of 0x80 or more could be negative and spoil
        // the sum.
        const auto *p = reinterpret_cast<const unsigned char *>(png.data() + at);
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    EXPECT_EQ(be32(16), 160u);
    EXPECT_EQ(be32(20), 120u);
    EXPECT_EQ(png[24], 8) << "8-bit";
    EXPECT_EQ(png[25], 2) << "RGB";
    // The image data inflates to one filter byte and 160 RGB pixels per row.
    std::string idat;
    // Walks the chunks after the signature. Each takes 12 bytes besides its data (length, type and
    // CRC), hence the step of 12 + len. The image can be spread over several IDAT chunks that form
    // one zlib stream, so they are joined before inflating.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t len = be32(at);
        if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, len);
        at += 12 + len;
    }
    // 120 rows of 1 + 160 * 3 = 481 bytes make 57720. The spare byte at the end lets data that is
    // one byte too long show up in raw_len.
    std::vector<unsigned char> raw(120 * (1 + 160 * 3) + 1);
    // Goes in as the size of the buffer and comes back as the number of bytes inflated.
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef *>(idat.data()), idat.size()), Z_OK);
    EXPECT_EQ(raw_len, 120u * (1 + 160 * 3));

    tool_answer t = mcp("player_capture_frame");
    // The reply carries the whole image, so only its beginning is printed.
    EXPECT_FALSE(t.error) << t.raw.substr(0, 300);
    EXPECT_NE(t.raw.find("image/png"), std::string::npos) << t.raw.substr(0, 300);
}

TEST_F(MpvHost, LogsCarryMpvsMessages) {
    json logs(rest("GET", "/api/v1/logs?limit=2000").body);
    ASSERT_GT(logs.size("/logs"), 0u);
    bool from_mpv = false;
    for (size_t i = 0; i < logs.size("/logs"); i++)
        from_mpv |= std::string(yyjson_get_str(yyjson_arr_get(logs.at("/logs"), i))).rfind("[", 0) == 0;
    EXPECT_TRUE(from_mpv);
    EXPECT_LE(json(rest("GET", "/api/v1/logs?limit=3").body).size("/logs"), 3u);
    tool_answer t = mcp("player_get_logs", R"({"limit":5})");
    EXPECT_FALSE(t.error) << t.raw;
}

// Every document the host hands out, on each item and after changes, validates against its
// JSON Schema (docs/schemas/, checked by Ajv through examples/mpv-host/validate-documents.mjs).
TEST_F(MpvHost, DocumentsValidateAgainstTheSchemas) {
    const std::string node = MRC_NODE;
    // An empty path means the build found no Node.js; the test is then skipped and not failed.
    if (node.empty()) GTEST_SKIP() << "Node.js missing (scripts/setup.sh installs it)";
    if (access(MRC_SOURCE_DIR "/node_modules/ajv/dist/2020.js", R_OK) != 0)
        GTEST_SKIP() << "the pinned npm packages are missing (scripts/setup.sh installs them)";
    struct read {
        const char *schema, *path;
    };
    const read reads[] = {{"state", "/api/v1/state"},   {"tracks", "/api/v1/tracks"}, {"chapters", "/api/v1/chapters"},
                          {"queue", "/api/v1/queue"},   {"logs", "/api/v1/logs?limit=50"}};
    std::string entries;
    // The ASSERT inside leaves the lambda and not the test. The first entry opens the JSON array
    // and later ones put a comma in front; the bodies go in unquoted because they are JSON
    // already.
    auto collect = [&](const std::string &what) {
        for (const read &r : reads) {
            answer a = rest("GET", r.path);
            ASSERT_EQ(a.status, 200) << r.path << ": " << a.body;
            entries += std::string(entries.empty() ? "[" : ",") + R"({"schema":")" + r.schema + R"(","what":")" + what +
                       " " + r.path + R"(","doc":)" + a.body + "}";
        }
    };
    for (int i = 0; i < 3; i++) {
        go_to_item(i);
        collect("item " + std::to_string(i));
    }
    go_to_item(0);
    ASSERT_EQ(rest("POST", "/api/v1/subtitles/load", R"({"path":")" + g_media.external_sub + "\"}").status, 200);
    ASSERT_EQ(rest("POST", "/api/v1/subtitles/delay", R"({"delay_ms":-250})").status, 200);
    ASSERT_EQ(rest("POST", "/api/v1/chapter", R"({"index":1})").status, 200);
    ASSERT_EQ(rest("POST", "/api/v1/play").status, 200);
    // The changes are applied after they are acknowledged, so the documents are collected once the
    // state shows them.
    EXPECT_TRUE(state_has("playing", "true"));
    EXPECT_TRUE(state_has("subtitle_delay_ms", "-250"));
    collect("playing with a loaded subtitle");
    ASSERT_EQ(rest("POST", "/api/v1/pause").status, 200);
    entries += "]";

    const std::string file = g_media.dir + "/documents.json";
    ASSERT_TRUE(write_file(file, entries));
    // Standard error is joined to the output, so that error messages of Node.js end up in `report`
    // as well.
    std::string cmd = quote(node) + " " + quote(MRC_SOURCE_DIR "/examples/mpv-host/validate-documents.mjs") + " " +
                      quote(file) + " 2>&1";
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string report;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) report.append(buf, n);
    // pclose waits for the command and returns its status; 0 means it ran and ended without an
    // error.
    EXPECT_EQ(pclose(out), 0) << report;
    // Five documents for each of the three items and five more after the changes make 20. Adding a
    // path to `reads` or another collect() changes this number.
    EXPECT_NE(report.find("20 of 20 documents valid"), std::string::npos) << report;
}

// Clear keeps the item that plays (mpv plays only items of its playlist). Last: it empties the
// queue the tests above share.
TEST_F(MpvHost, ClearKeepsTheItemThatPlays) {
    // The middle item is chosen so that clear has to remove one before it and one after it. What
    // is left moves from index 1 to 0.
    go_to_item(1);
    tool_answer t = mcp("player_edit_queue", R"({"op":"clear"})");
    ASSERT_FALSE(t.error) << t.raw;
    EXPECT_TRUE(queue_matches_mpv(1));
    EXPECT_EQ(queue_url(0), g_media.second);
    EXPECT_EQ(json(rest("GET", "/api/v1/queue").body).integer("/current"), 0);
    EXPECT_TRUE(mpv_has("path", "\"" + g_media.second + "\""));
    EXPECT_TRUE(state_has("url", "\"" + g_media.second + "\""));
}

} // namespace
