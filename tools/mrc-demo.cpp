// mrc-demo: hosts the library with the demo's own player (tools/demo_player.h: a library to
// browse, a clock that runs, faults on demand) or, with --simulated, the library's built-in
// simulated player, for trying the REST and MCP front ends from curl, scripts or an MCP client,
// and the remote page from a phone: it prints
// the page's address on each network address of the machine and, with authentication, a QR
// code that opens the page and pairs it in one scan. Every setting comes from the command line;
// the paired devices are kept in a state file (tools/demo_state.h), found through
// XDG_STATE_HOME or HOME unless --state-file names it. Exit status: 0 after a signal-driven stop or a passing
// self-test, 1 when the server cannot start or the self-test fails, 2 for bad options.
#include "mrc.hpp"

#include "demo_json.h"
#include "demo_player.h"
#include "demo_state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#ifdef MRC_DEMO_QR
#include <qrencode.h>
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
constexpr int kPairingTtlSeconds = 3600;

const char kUsage[] =
    "Usage: mrc-demo [options]\n"
    "Serves a media player over REST (/api/v1/) and MCP (POST /mcp): the demo player, with a\n"
    "library to browse and a clock that runs, or the library's built-in simulated player.\n"
    "\n"
    "  --host ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N           TCP port, 0 lets the system choose (default 8787)\n"
    "  --no-mcp           disable the MCP endpoint (enabled by default)\n"
    "  --auth MODE        auto (required off loopback), on or off (default auto)\n"
    "  --allow-unauth-lan allow --auth off on an address other than loopback\n"
    "  --token TOKEN      accept TOKEN as a fixed bearer token\n"
    "  --read-only        refuse every operation that changes the player\n"
    "  --max-body BYTES   largest request body (default 1048576)\n"
    "  --timeout-ms MS    time for one connection to deliver its request (default 10000)\n"
    "  --simulated        serve the library's built-in simulated player instead of the demo player\n"
    "  --live             with --simulated: let the simulated position advance while playing\n"
    "  --frozen           demo player: hold the clock (the position moves only by seek and open)\n"
    "  --latency-ms MS    demo player: every player operation waits MS milliseconds first\n"
    "  --fail-permille N  demo player: N of every 1000 player operations fail\n"
    "  --async MS         demo player: changes are acknowledged at once and applied MS later\n"
    "  --state-file PATH  keep the paired devices in PATH (default\n"
    "                     $XDG_STATE_HOME/mrc-demo/devices.json, or ~/.local/state/...)\n"
    "  --no-state-file    keep no paired devices: every restart un-pairs them\n"
    "  --selftest         run the library's self-test and exit\n"
    "  --help             show this text and exit\n"
    "\n"
    "The remote page is at http://ADDRESS:PORT/. With authentication, press Enter or send\n"
    "SIGUSR1 for a fresh pairing code. Stop the server with Ctrl-C (SIGINT) or SIGTERM.\n"
    "The demo player's faults switch at run time too: POST /api/v1/action with\n"
    "{\"name\":\"demo.fault\",\"args\":{\"latency_ms\":N,\"fail_permille\":N,\"async_ms\":N}}.\n";

struct Options {
    std::string host = "127.0.0.1";
    long port = 8787;
    bool mcp = true;
    int require_auth = -1;
    bool allow_unauth_lan = false;
    bool live = false;
    bool simulated = false;
    bool frozen = false;
    demo::Faults faults;
    std::string token;
    bool read_only = false;
    unsigned long max_body = 0;
    unsigned long timeout_ms = 0;
    std::string state_file;
    bool no_state_file = false;
    bool selftest = false;
    bool help = false;
};

// Strict unsigned decimal: digits only, within [lo, hi].
bool parse_number(const char *text, unsigned long lo, unsigned long hi, unsigned long *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

struct AuthWord {
    const char *word;
    int require_auth;
};
constexpr AuthWord kAuthWords[] = {{"auto", -1}, {"on", 1}, {"off", 0}};

enum class Kind { Flag, Text, Number, Auth };

// One row per option: its kind, the accepted range of a number, and how it lands in Options.
struct OptionRow {
    const char *name;
    Kind kind;
    unsigned long lo, hi;
    void (*set)(Options &o, const char *text, unsigned long number);
};

const OptionRow kOptions[] = {
    {"--host", Kind::Text, 0, 0, [](Options &o, const char *t, unsigned long) { o.host = t; }},
    {"--port", Kind::Number, 0, 65535,
     [](Options &o, const char *, unsigned long n) { o.port = static_cast<long>(n); }},
    {"--no-mcp", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.mcp = false; }},
    {"--auth", Kind::Auth, 0, 0,
     [](Options &o, const char *, unsigned long n) { o.require_auth = kAuthWords[n].require_auth; }},
    {"--allow-unauth-lan", Kind::Flag, 0, 0,
     [](Options &o, const char *, unsigned long) { o.allow_unauth_lan = true; }},
    {"--live", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.live = true; }},
    {"--simulated", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.simulated = true; }},
    {"--frozen", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.frozen = true; }},
    {"--latency-ms", Kind::Number, 0, demo::kMaxFaultMs,
     [](Options &o, const char *, unsigned long n) { o.faults.latency_ms = static_cast<int>(n); }},
    {"--fail-permille", Kind::Number, 0, 1000,
     [](Options &o, const char *, unsigned long n) { o.faults.fail_permille = static_cast<int>(n); }},
    {"--async", Kind::Number, 0, demo::kMaxFaultMs,
     [](Options &o, const char *, unsigned long n) { o.faults.async_ms = static_cast<int>(n); }},
    {"--token", Kind::Text, 0, 0, [](Options &o, const char *t, unsigned long) { o.token = t; }},
    {"--read-only", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.read_only = true; }},
    {"--max-body", Kind::Number, 0, UINT32_MAX,
     [](Options &o, const char *, unsigned long n) { o.max_body = n; }},
    {"--timeout-ms", Kind::Number, 0, UINT32_MAX,
     [](Options &o, const char *, unsigned long n) { o.timeout_ms = n; }},
    {"--state-file", Kind::Text, 0, 0, [](Options &o, const char *t, unsigned long) { o.state_file = t; }},
    {"--no-state-file", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.no_state_file = true; }},
    {"--selftest", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.selftest = true; }},
    {"--help", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.help = true; }},
};

// Options that shape the demo player, which --simulated replaces: given with it, they would do
// nothing, and a client developer would test against faults that are not there.
constexpr const char *kDemoPlayerOptions[] = {"--frozen", "--latency-ms", "--fail-permille", "--async"};

int usage_error(const char *fmt, const char *a, const char *b = "") {
    std::fprintf(stderr, "mrc-demo: ");
    std::fprintf(stderr, fmt, a, b);
    std::fprintf(stderr, "\nTry 'mrc-demo --help'.\n");
    return kExitUsage;
}

// Accepts "--name value" and "--name=value". Returns 0 or the exit status for bad options.
int parse_options(int argc, char **argv, Options &o) {
    std::vector<const char *> given;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string inline_value;
        bool has_inline = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
            has_inline = true;
        }
        const OptionRow *row = nullptr;
        for (const OptionRow &s : kOptions)
            if (arg == s.name) row = &s;
        if (row == nullptr) return usage_error("unknown option '%s'", argv[i]);
        given.push_back(row->name);

        if (row->kind == Kind::Flag) {
            if (has_inline) return usage_error("option '%s' takes no value", row->name);
            row->set(o, nullptr, 0);
            continue;
        }
        const char *value = nullptr;
        if (has_inline) value = inline_value.c_str();
        else if (i + 1 < argc) value = argv[++i];
        else return usage_error("option '%s' needs a value", row->name);

        switch (row->kind) {
        case Kind::Number: {
            unsigned long n = 0;
            if (!parse_number(value, row->lo, row->hi, &n)) {
                char range[64];
                std::snprintf(range, sizeof range, "%lu..%lu", row->lo, row->hi);
                std::string what = std::string("'") + value + "' for " + row->name;
                return usage_error("invalid number %s (expected %s)", what.c_str(), range);
            }
            row->set(o, value, n);
            break;
        }
        case Kind::Auth: {
            // The setter receives the index of the word in kAuthWords.
            unsigned long index = 0;
            while (index < std::size(kAuthWords) && std::strcmp(value, kAuthWords[index].word) != 0) ++index;
            if (index == std::size(kAuthWords))
                return usage_error("invalid value '%s' for --auth (expected auto, on or off)", value);
            row->set(o, value, index);
            break;
        }
        case Kind::Text:
            if (*value == '\0') return usage_error("option '%s' needs a non-empty value", row->name);
            row->set(o, value, 0);
            break;
        case Kind::Flag:
            break;
        }
    }
    for (const char *name : kDemoPlayerOptions) {
        auto named = [name](const char *g) { return std::strcmp(g, name) == 0; };
        if (o.simulated && std::any_of(given.begin(), given.end(), named))
            return usage_error("option '%s' is for the demo player, which %s replaces: leave out one of them", name,
                               "--simulated");
    }
    if (o.live && o.frozen)
        return usage_error("options '%s' and '%s' contradict each other (--live runs the simulated player's clock)",
                           "--live", "--frozen");
    return 0;
}

// Self-pipe: the handlers only write one byte naming the signal; the main thread waits on the
// read end.
int g_signal_pipe[2] = {-1, -1};
constexpr char kByteStop = 's';
constexpr char kByteFreshCode = 'c';
constexpr char kBytePaired = 'p';

void signal_byte(char byte) {
    int saved = errno;
    ssize_t r = write(g_signal_pipe[1], &byte, 1);
    (void)r;
    errno = saved;
}

extern "C" void on_stop_signal(int) { signal_byte(kByteStop); }
extern "C" void on_fresh_code_signal(int) { signal_byte(kByteFreshCode); }

bool install_signal_handlers() {
    if (pipe(g_signal_pipe) != 0) return false;
    for (int fd : g_signal_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // A full pipe already holds a pending stop; the handler must never block.
    fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
    sa.sa_handler = on_fresh_code_signal;
    return sigaction(SIGUSR1, &sa, nullptr) == 0;
}

enum class Wake { Stop, FreshCode, Paired };

// Waits for a stop signal, SIGUSR1 or a line on standard input (Enter). Standard input that
// ends or fails is no longer watched.
Wake wait_for_event(bool *stdin_open) {
    for (;;) {
        struct pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = poll(fds, *stdin_open ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wake::Stop;
        }
        if (fds[0].revents) {
            char byte;
            ssize_t r = read(g_signal_pipe[0], &byte, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r == 1 && byte == kBytePaired) return Wake::Paired;
            return r == 1 && byte == kByteFreshCode ? Wake::FreshCode : Wake::Stop;
        }
        if (*stdin_open && fds[1].revents) {
            char line[256];
            ssize_t r = read(STDIN_FILENO, line, sizeof line);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                *stdin_open = false;
                continue;
            }
            if (std::memchr(line, '\n', static_cast<size_t>(r))) return Wake::FreshCode;
        }
    }
}

void close_signal_pipe() {
    for (int &fd : g_signal_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int run_selftest() {
    int r = mrc_selftest();
    if (r == 0) {
        std::printf("selftest: ok (mrc %s)\n", mrc_version());
        return kExitOk;
    }
    std::printf("selftest: FAILED at step %d (result %d)\n", -r, r);
    return kExitFail;
}

int start_failure(mrc_server *s, const char *what) {
    std::fprintf(stderr, "mrc-demo: %s: %s (%s)\n", what, mrc_last_error(s),
                 mrc_strerror(mrc_last_error_code(s)));
    mrc_destroy(s);
    return kExitFail;
}

bool is_any_address(const std::string &host) { return host == "0.0.0.0"; }

bool is_loopback_v4(const char *dotted) { return std::strncmp(dotted, "127.", 4) == 0; }

// The addresses a client can reach the server on: every IPv4 address of an interface that is
// up, other than loopback, when bound to 0.0.0.0 (which no client can connect to); otherwise
// the bound address itself.
std::vector<std::string> reachable_addresses(const std::string &host) {
    if (!is_any_address(host)) return {host};
    std::vector<std::string> out;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN];
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr || is_loopback_v4(text)) continue;
        bool seen = false;
        for (const std::string &a : out) seen = seen || a == text;
        if (!seen) out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

#ifdef MRC_DEMO_QR
// Draws a QR code of `text` with half blocks, two modules per character cell, in black on
// white (forced with colours on a terminal, so a dark theme does not invert it), inside the
// quiet zone that scanners need.
void print_qr(const char *text) {
    QRcode *qr = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (qr == nullptr) return;
    constexpr int kQuiet = 4;
    const int w = qr->width;
    const bool tty = isatty(STDOUT_FILENO) != 0;
    auto dark = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < w && (qr->data[y * w + x] & 1) != 0;
    };
    for (int y = -kQuiet; y < w + kQuiet; y += 2) {
        std::string line = tty ? "\x1b[30;47m" : "";
        for (int x = -kQuiet; x < w + kQuiet; ++x) {
            const bool top = dark(x, y), bottom = dark(x, y + 1);
            line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        if (tty) line += "\x1b[0m";
        std::printf("%s\n", line.c_str());
    }
    QRcode_free(qr);
}
#endif

// A fresh pairing code (it replaces the one before); "" with *why set when none could be had.
std::string begin_pairing(mrc_server *s, std::string *why) {
    char code[16];
    if (mrc_pair_begin(s, code, sizeof code, kPairingTtlSeconds) != 0) {
        *why = mrc_last_error(s);
        return "";
    }
    return code;
}

// A pairing code, the ways to use it, and a QR code of the page's address carrying it, for the
// first address a phone can reach (code "": why there is none).
void print_code(const Options &o, const std::vector<std::string> &addresses, int port, const std::string &code_text,
                const std::string &why) {
    if (code_text.empty()) {
        std::printf("Pairing code: unavailable (%s)\n", why.c_str());
        std::fflush(stdout);
        return;
    }
    const char *code = code_text.c_str();
    // 0.0.0.0 is no address a client can connect to; the local pairing line uses loopback.
    const char *host = is_any_address(o.host) ? "127.0.0.1" : o.host.c_str();
    std::printf("Pairing code: %s (valid for %d s)\n", code, kPairingTtlSeconds);
    std::printf("Pair with: curl -s -X POST http://%s:%d/api/v1/pair/verify "
                "-H 'Content-Type: application/json' "
                "-d '{\"code\":\"%s\",\"client\":\"curl\"}'\n",
                host, port, code);
    std::string first_lan;
    for (const std::string &a : addresses) {
        std::printf("Pair a browser: http://%s:%d/#pair=%s\n", a.c_str(), port, code);
        if (first_lan.empty() && !is_loopback_v4(a.c_str())) first_lan = a;
    }
#ifdef MRC_DEMO_QR
    if (!first_lan.empty()) {
        std::string url = "http://" + first_lan + ":" + std::to_string(port) + "/#pair=" + code;
        std::printf("Scan to open the remote on a phone and pair it (%s):\n", url.c_str());
        print_qr(url.c_str());
    }
#endif
    std::fflush(stdout);
}

void print_pairing(mrc_server *s, const Options &o, const std::vector<std::string> &addresses, int port) {
    std::string why;
    std::string code = begin_pairing(s, &why);
    print_code(o, addresses, port, code, why);
}

// The code for the next device after a pairing. It is begun on the pairing's own thread, from
// the devices listener, which runs before the pairing's answer is sent: a client that asks the
// player for a code once it has paired then replaces this one. Begun later by the main loop, it
// would replace the code such a client had just been given, and that client's pairing would fail.
struct NextCode {
    mrc_server *s = nullptr;
    std::atomic<bool> wanted{false}; // authentication is on
    std::mutex mu;                   // code and why: the listener's thread against the main loop
    std::string code;                // "" when none was begun since the main loop last took it
    std::string why;

    static void on_paired(void *ctx) {
        NextCode *n = static_cast<NextCode *>(ctx);
        if (n->wanted.load()) {
            std::string why;
            std::string code = begin_pairing(n->s, &why);
            std::lock_guard<std::mutex> g(n->mu);
            n->code = code;
            n->why = code.empty() ? why : "";
        }
        signal_byte(kBytePaired);
    }
};

// Text inside single quotes for a shell line.
std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The MCP address and, with authentication, a client configuration to paste: the mcpServers
// entry with the Authorization header and the stdio bridge's command line (docs/mcp.md), with the
// --token token when there is one, else a placeholder and how to get a token.
void print_mcp(const Options &o, bool auth, const std::string &host, int port,
               const std::vector<std::string> &addresses) {
    if (!o.mcp) {
        std::printf("MCP endpoint: disabled\n");
        return;
    }
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/mcp";
    std::printf("MCP endpoint: %s%s\n", url.c_str(), auth ? "" : " (no token needed)");
    for (const std::string &a : addresses)
        if (a != host)
            std::printf("MCP from another machine: http://%s:%d/mcp (mcp-remote also wants --allow-http there)\n",
                        a.c_str(), port);
    if (!auth) return;
    const std::string token = o.token.empty() ? "PAIRED_TOKEN" : o.token;
    std::printf("MCP client configuration (Streamable HTTP, for the client's mcpServers file):\n");
    std::printf("  {\"mcpServers\":{\"player\":{\"type\":\"http\",\"url\":%s,\"headers\":{\"Authorization\":%s}}}}\n",
                demo::quoted(url).c_str(), demo::quoted("Bearer " + token).c_str());
    std::printf("MCP for clients that start only local (stdio) servers, through the bridge:\n");
    std::printf("  PLAYER_AUTH=%s npx -y mcp-remote@0.15.1 %s --transport http-only --header 'Authorization:${PLAYER_AUTH}'\n",
                shell_quoted("Bearer " + token).c_str(), url.c_str());
    if (o.token.empty())
        std::printf("  Replace PAIRED_TOKEN with a token: pair with the code below (the 'Pair with' line answers"
                    " one), or start the demo with --token SECRET.\n");
}

void print_banner(mrc_server *s, const Options &o, bool auth, const std::vector<std::string> &addresses,
                  const demo::Player *player, const demo::DeviceStore &devices) {
    const int port = mrc_bound_port(s);
    if (is_any_address(o.host))
        std::printf("Listening on http://127.0.0.1:%d and every IPv4 address of this machine\n", port);
    else
        std::printf("Listening on http://%s:%d\n", o.host.c_str(), port);
    if (o.port == 0) std::printf("Port: %d (--port 0: chosen by the system)\n", port);
    std::fflush(stdout);

    if (player != nullptr) {
        const demo::Faults f = player->faults();
        std::printf("Player: the demo player, %zu files in %zu sources (--simulated serves the built-in simulated "
                    "player)%s\n",
                    player->library().items().size(), player->library().sources().size(),
                    o.frozen ? "; clock frozen" : "");
        if (f.latency_ms || f.fail_permille || f.async_ms)
            std::printf("Faults: latency %d ms, %d of 1000 operations fail, changes applied %d ms late\n", f.latency_ms,
                        f.fail_permille, f.async_ms);
    } else {
        std::printf("Player: the library's built-in simulated player\n");
    }
    std::printf("Authentication: %s\n", auth ? "required (Authorization: Bearer TOKEN)" : "off");
    if (devices.path().empty())
        std::printf("Paired devices: not kept (--no-state-file): a restart un-pairs them\n");
    else
        std::printf("Paired devices: %zu restored, kept in %s\n", devices.restored(), devices.path().c_str());
    // The same warning the remote page shows: browsers on other machines send their own Origin,
    // which the player refuses while no token is required.
    if (!auth && (is_any_address(o.host) || !is_loopback_v4(o.host.c_str())))
        std::printf("Warning: authentication is off on a network address: pages on other machines can watch "
                    "but every change they send is refused. Fix: start with --auth on and pair them.\n");
    print_mcp(o, auth, is_any_address(o.host) ? "127.0.0.1" : o.host, port, addresses);
    if (o.read_only) std::printf("Read-only mode: every change to the player is refused\n");
    if (o.live && o.simulated) std::printf("Simulated clock: the position advances while playing\n");
    if (addresses.empty()) std::printf("Remote page: no network address found (check the interfaces)\n");
    for (const std::string &a : addresses) std::printf("Remote page: http://%s:%d/\n", a.c_str(), port);
    if (auth) {
        print_pairing(s, o, addresses, port);
        std::printf("Press Enter (or send SIGUSR1) for a fresh pairing code, Ctrl-C to stop.\n");
    } else {
        std::printf("Press Ctrl-C to stop.\n");
    }
    std::fflush(stdout);
}

// What binding host:port gives by itself: 0, or the errno of socket/bind/listen (EINVAL for an
// address that is not IPv4). The server reports only that binding failed; this says why.
int probe_bind(const std::string &host, long port) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return EINVAL;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int e = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) e = errno;
    close(fd);
    return e;
}

// One row per cause a person can fix: the errno of the probe, what it means, and what to do.
struct BindCause {
    int err;
    const char *what; // %s: address, %ld: port
    const char *fix;
};
const BindCause kBindCauses[] = {
    {EADDRINUSE, "port %ld on %s is already in use by another program",
     "use --port 0 to let the system pick a free port (the demo prints the one it got), another port with "
     "--port N, or stop the other program (ss -ltnp shows which one listens)"},
    {EADDRNOTAVAIL, "%s is not an address of this machine (port %ld)",
     "use --host 127.0.0.1 (this machine only), --host 0.0.0.0 (every address of this machine), or one of its "
     "addresses"},
    {EACCES, "port %ld needs privileges: ports below 1024 are reserved for the system administrator (address %s)",
     "use a port of 1024 or above, for example --port 8787, or --port 0 for any free port"},
    {EINVAL, "'%s' is not an IPv4 address (port %ld)", "give a dotted IPv4 address such as 127.0.0.1 or 0.0.0.0"},
};

int bind_failure(mrc_server *s, const Options &o) {
    const int e = probe_bind(o.host, o.port);
    for (const BindCause &c : kBindCauses) {
        if (c.err != e) continue;
        char what[512];
        if (c.err == EADDRINUSE || c.err == EACCES)
            std::snprintf(what, sizeof what, c.what, o.port, o.host.c_str());
        else
            std::snprintf(what, sizeof what, c.what, o.host.c_str(), o.port);
        std::fprintf(stderr, "mrc-demo: cannot start: %s.\n  Fix: %s", what, c.fix);
        if (c.err == EADDRNOTAVAIL) {
            const std::vector<std::string> own = reachable_addresses("0.0.0.0");
            for (size_t i = 0; i < own.size(); ++i) std::fprintf(stderr, "%s%s", i ? ", " : ": ", own[i].c_str());
        }
        std::fprintf(stderr, ".\n");
        mrc_destroy(s);
        return kExitFail;
    }
    return start_failure(s, "cannot start");
}

// Where the paired devices are kept: "" for none.
std::string state_path(const Options &o) {
    if (o.no_state_file) return "";
    return o.state_file.empty() ? demo::default_state_path() : o.state_file;
}

int run_server(const Options &o) {
    // Declared first: the server object calls its listener until mrc_destroy.
    demo::DeviceStore devices(state_path(o));
    // The player outlives the server object, which calls into it until mrc_destroy.
    demo::PlayerOptions po;
    po.frozen = o.frozen;
    po.faults = o.faults;
    std::optional<demo::Player> player;
    if (!o.simulated) player.emplace(po);

    mrc_server *s = mrc_create();
    if (s == nullptr) return start_failure(nullptr, "cannot create the server");

    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.bind_host = o.host.c_str();
    cfg.port = static_cast<int32_t>(o.port);
    cfg.enable_mcp = o.mcp ? 1 : 0;
    cfg.read_only = o.read_only ? 1 : 0;
    cfg.require_auth = o.require_auth;
    cfg.allow_unauth_lan = o.allow_unauth_lan ? 1 : 0;
    cfg.static_bearer_token = o.token.empty() ? nullptr : o.token.c_str();
    cfg.max_body_bytes = static_cast<uint32_t>(o.max_body);
    cfg.io_timeout_ms = static_cast<uint32_t>(o.timeout_ms);

    if (mrc_set_config(s, &cfg) != 0) return start_failure(s, "invalid configuration");
    if (o.live && o.simulated && mrc_set_config_json(s, "{\"simulated_clock\":true}") != 0)
        return start_failure(s, "invalid configuration");
    if (o.simulated) {
        if (mrc_install_fake_backend(s) != 0) return start_failure(s, "cannot install the simulated player");
    } else {
        const mrc_backend table = mrc::backend::table_for(*player);
        if (mrc_set_backend(s, &table) != 0) return start_failure(s, "cannot install the demo player");
        player->attach(s);
    }
    if (!install_signal_handlers()) {
        std::fprintf(stderr, "mrc-demo: cannot install signal handlers: %s\n", std::strerror(errno));
        close_signal_pipe();
        if (player) player->shutdown();
        mrc_destroy(s);
        return kExitFail;
    }
    // Told from the thread of the pairing: the main loop prints who paired and the next code.
    NextCode next;
    next.s = s;
    devices.on_new(&NextCode::on_paired, &next);
    std::string why;
    if (!devices.attach(s, &why)) {
        std::fprintf(stderr,
                     "mrc-demo: cannot restore the paired devices: %s\n  Fix: correct or remove the file, name another "
                     "with --state-file PATH, or start with --no-state-file.\n",
                     why.c_str());
        close_signal_pipe();
        if (player) player->shutdown();
        mrc_destroy(s);
        return kExitFail;
    }
    if (mrc_start(s) != 0) {
        close_signal_pipe();
        if (player) player->shutdown();
        return mrc_last_error_code(s) == MRC_ERR_BIND ? bind_failure(s, o) : start_failure(s, "cannot start");
    }
    const bool auth = std::strstr(mrc_status_json(s), "\"auth_required\":true") != nullptr;
    next.wanted.store(auth);
    const std::vector<std::string> addresses = reachable_addresses(o.host);
    print_banner(s, o, auth, addresses, player ? &*player : nullptr, devices);

    bool stdin_open = true;
    for (Wake w; (w = wait_for_event(&stdin_open)) != Wake::Stop;) {
        if (w == Wake::Paired) {
            std::vector<demo::NewDevice> fresh = devices.take_new();
            for (const demo::NewDevice &d : fresh)
                std::printf("Paired: %s (%s)\n", d.label.c_str(), d.read_only || o.read_only ? "read-only" : "read-write");
            std::string err = devices.write_error();
            if (!err.empty()) std::fprintf(stderr, "mrc-demo: cannot keep the paired devices: %s\n", err.c_str());
            // The code was spent: the next device gets a fresh one at once.
            if (!fresh.empty() && auth) {
                std::string code, why;
                {
                    std::lock_guard<std::mutex> g(next.mu);
                    code.swap(next.code);
                    why.swap(next.why);
                }
                if (code.empty() && why.empty())
                    print_pairing(s, o, addresses, mrc_bound_port(s)); // paired before `wanted` was set
                else
                    print_code(o, addresses, mrc_bound_port(s), code, why);
            }
            std::fflush(stdout);
            continue;
        }
        if (auth)
            print_pairing(s, o, addresses, mrc_bound_port(s));
        else
            std::printf("No pairing needed: authentication is off.\n");
        std::fflush(stdout);
    }
    std::printf("Stopping.\n");
    std::fflush(stdout);
    mrc_stop(s);
    if (player) player->shutdown(); // no more announcements once the server object goes
    mrc_destroy(s);
    close_signal_pipe();
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int bad = parse_options(argc, argv, o);
    if (bad != 0) return bad;
    if (o.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (o.selftest) return run_selftest();
    return run_server(o);
}
