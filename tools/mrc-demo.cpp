// mrc-demo: hosts the library with the built-in simulated player, for trying the REST and MCP
// front ends from curl, scripts or an MCP client. It reads no files and no environment; every
// setting comes from the command line. Exit status: 0 after a signal-driven stop or a passing
// self-test, 1 when the server cannot start or the self-test fails, 2 for bad options.
#include "mrc.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
constexpr int kPairingTtlSeconds = 3600;

const char kUsage[] =
    "Usage: mrc-demo [options]\n"
    "Serves the simulated player over REST (/api/v1/) and MCP (POST /mcp).\n"
    "\n"
    "  --host ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N           TCP port, 0 lets the system choose (default 8787)\n"
    "  --no-mcp           disable the MCP endpoint (enabled by default)\n"
    "  --auth MODE        auto (required off loopback), on or off (default auto)\n"
    "  --token TOKEN      accept TOKEN as a fixed bearer token\n"
    "  --read-only        refuse every operation that changes the player\n"
    "  --max-body BYTES   largest request body (default 1048576)\n"
    "  --timeout-ms MS    time for one connection to deliver its request (default 10000)\n"
    "  --selftest         run the library's self-test and exit\n"
    "  --help             show this text and exit\n"
    "\n"
    "Stop the server with Ctrl-C (SIGINT) or SIGTERM.\n";

struct Options {
    std::string host = "127.0.0.1";
    long port = 8787;
    bool mcp = true;
    int require_auth = -1;
    std::string token;
    bool read_only = false;
    unsigned long max_body = 0;
    unsigned long timeout_ms = 0;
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
    {"--token", Kind::Text, 0, 0, [](Options &o, const char *t, unsigned long) { o.token = t; }},
    {"--read-only", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.read_only = true; }},
    {"--max-body", Kind::Number, 0, UINT32_MAX,
     [](Options &o, const char *, unsigned long n) { o.max_body = n; }},
    {"--timeout-ms", Kind::Number, 0, UINT32_MAX,
     [](Options &o, const char *, unsigned long n) { o.timeout_ms = n; }},
    {"--selftest", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.selftest = true; }},
    {"--help", Kind::Flag, 0, 0, [](Options &o, const char *, unsigned long) { o.help = true; }},
};

int usage_error(const char *fmt, const char *a, const char *b = "") {
    std::fprintf(stderr, "mrc-demo: ");
    std::fprintf(stderr, fmt, a, b);
    std::fprintf(stderr, "\nTry 'mrc-demo --help'.\n");
    return kExitUsage;
}

// Accepts "--name value" and "--name=value". Returns 0 or the exit status for bad options.
int parse_options(int argc, char **argv, Options &o) {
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
    return 0;
}

// Self-pipe: the handler only writes one byte; the main thread waits on the read end.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t r = write(g_signal_pipe[1], &byte, 1);
    (void)r;
    errno = saved;
}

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
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

void wait_for_stop_signal() {
    char byte;
    for (;;) {
        ssize_t r = read(g_signal_pipe[0], &byte, 1);
        if (r == 1 || (r < 0 && errno != EINTR) || r == 0) return;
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

void print_banner(mrc_server *s, const Options &o) {
    const int port = mrc_bound_port(s);
    std::printf("Listening on http://%s:%d\n", o.host.c_str(), port);
    std::fflush(stdout);

    const bool auth = std::strstr(mrc_status_json(s), "\"auth_required\":true") != nullptr;
    std::printf("Authentication: %s\n", auth ? "required (Authorization: Bearer TOKEN)" : "off");
    std::printf("MCP endpoint: %s\n", o.mcp ? "POST /mcp" : "disabled");
    if (o.read_only) std::printf("Read-only mode: every change to the player is refused\n");
    if (auth) {
        char code[16];
        if (mrc_pair_begin(s, code, sizeof code, kPairingTtlSeconds) == 0) {
            // 0.0.0.0 is no address a client can connect to; the local pairing line uses loopback.
            const char *host = o.host == "0.0.0.0" ? "127.0.0.1" : o.host.c_str();
            std::printf("Pairing code: %s (valid for %d s)\n", code, kPairingTtlSeconds);
            std::printf("Pair with: curl -s -X POST http://%s:%d/api/v1/pair/verify "
                        "-H 'Content-Type: application/json' "
                        "-d '{\"code\":\"%s\",\"client\":\"curl\"}'\n",
                        host, port, code);
        } else {
            std::printf("Pairing code: unavailable (%s)\n", mrc_last_error(s));
        }
    }
    std::printf("Press Ctrl-C to stop.\n");
    std::fflush(stdout);
}

int run_server(const Options &o) {
    mrc_server *s = mrc_create();
    if (s == nullptr) return start_failure(nullptr, "cannot create the server");

    mrc_config cfg;
    mrc_config_init(&cfg);
    cfg.bind_host = o.host.c_str();
    cfg.port = static_cast<int32_t>(o.port);
    cfg.enable_mcp = o.mcp ? 1 : 0;
    cfg.read_only = o.read_only ? 1 : 0;
    cfg.require_auth = o.require_auth;
    cfg.static_bearer_token = o.token.empty() ? nullptr : o.token.c_str();
    cfg.max_body_bytes = static_cast<uint32_t>(o.max_body);
    cfg.io_timeout_ms = static_cast<uint32_t>(o.timeout_ms);

    if (mrc_set_config(s, &cfg) != 0) return start_failure(s, "invalid configuration");
    if (mrc_install_fake_backend(s) != 0) return start_failure(s, "cannot install the simulated player");
    if (!install_signal_handlers()) {
        std::fprintf(stderr, "mrc-demo: cannot install signal handlers: %s\n", std::strerror(errno));
        close_signal_pipe();
        mrc_destroy(s);
        return kExitFail;
    }
    if (mrc_start(s) != 0) {
        close_signal_pipe();
        return start_failure(s, "cannot start");
    }
    print_banner(s, o);

    wait_for_stop_signal();
    std::printf("Stopping.\n");
    std::fflush(stdout);
    mrc_stop(s);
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
