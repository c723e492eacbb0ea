// C++ host: a small player written against include/mrc.hpp.
//
// The player derives from mrc::backend and overrides only what it supports; the server answers
// every other operation with 501 and MCP lists only the tools behind these overrides. Results
// are mrc::result values (a JSON text or an mrc::error); a method that throws is answered as a
// backend failure, the exception never reaches the C library. The program drives itself
// in-process (server::dispatch) and checks every answer.
#include <mrc.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Smallest valid PNG of one solid colour: stored (uncompressed) deflate, CRC-32 and Adler-32
// computed here, so the example needs nothing beyond the standard library.
uint32_t crc32(const uint8_t *p, size_t n, uint32_t c = 0) {
    // Inverting on entry and exit lets calls be chained: passing an earlier result as `c`
    // continues the checksum over the next bytes, while 0 starts a new one.
    c = ~c;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the reflected
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Most significant byte first, as PNG and the zlib trailer require: 0x01020304 is appended as 01
// 02 03 04.
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Appends length, type, data and CRC. The length counts the data alone, but the CRC covers type
// and data, so `start` is taken after the length is written. `type` must have at least four
// characters.
void chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data) {
    put32(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32(png.data() + start, png.size() - start));
}

// Builds the scanlines, wraps them in a zlib stream of stored blocks, then puts that stream in a
// single IDAT chunk. A 16x9 image gives 9 * (1 + 16 * 3) = 441 raw bytes, which fit in one block.
std::vector<uint8_t> solid_png(uint32_t w, uint32_t h, std::array<uint8_t, 3> rgb) {
    std::vector<uint8_t> raw; // one filter byte (0) per row, then RGB pixels
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), rgb.begin(), rgb.end());
    }
    // zlib header: deflate with a 32 KiB window. Read as a big-endian number the two bytes must be
    // a multiple of 31, and 0x7801 = 31 * 991.
    std::vector<uint8_t> z = {0x78, 0x01};
    // `off == 0` forces one pass even when there are no rows, because the stream needs a final
    // block.
    for (size_t off = 0; off < raw.size() || off == 0;) {
        // A stored block has a 16-bit length, so longer data is split into several blocks.
        size_t n = std::min<size_t>(65535, raw.size() - off);
        bool last = off + n == raw.size();
        // Bit 0 marks the final block and the two type bits are 0 for stored; the rest pads to the
        // byte boundary where the length must begin.
        z.push_back(last ? 1 : 0);
        // Length and then its complement, both low byte first, unlike the PNG fields: 441 (0x01B9)
        // becomes B9 01 46 FE.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(off), raw.begin() + static_cast<long>(off + n));
        off += n;
        if (last) break;
    }
    // Adler-32 runs over the uncompressed bytes, not over the block headers. Reducing at every
    // step keeps both sums below 65521, so they fit in 16 bits each when packed.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::vector<uint8_t> png = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8-bit RGB, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

// `mu_` guards the url, the playing flag and the chapter. Operations that change state build their
// reply under the same lock, so the reply shows their own change and not a later one.
class demo_player : public mrc::backend {
public:
    json get_state() override {
        std::lock_guard<std::mutex> lock(mu_);
        return state_locked();
    }
    json open_media(std::string_view url, std::string_view) override {
        if (url.empty()) return mrc::fail(MRC_ERR_BAD_REQUEST, "empty url");
        std::lock_guard<std::mutex> lock(mu_);
        // Copies the text into the player's own string, so the view need not outlive the call. The
        // playing flag is kept; only the chapter starts over.
        url_ = url;
        chapter_ = 0;
        return state_locked();
    }
    json set_playing(mrc_play_mode mode) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Toggle flips the flag and resume sets it; any other mode pauses.
        playing_ = mode == MRC_PLAY_TOGGLE ? !playing_ : mode == MRC_PLAY_RESUME;
        return state_locked();
    }
    json get_chapters() override {
        std::string out = "[";
        for (size_t i = 0; i < kChapters.size(); ++i)
            out += (i ? ",\"" : "\"") + std::string(kChapters[i]) + "\"";
        return out + "]";
    }
    // Indexes count from 0, so 0 to 2 are valid. The check needs no lock because the chapter table
    // is constant.
    json jump_chapter(int index) override {
        if (index < 0 || index >= static_cast<int>(kChapters.size()))
            return mrc::fail(MRC_ERR_NOT_FOUND, "no chapter " + std::to_string(index));
        std::lock_guard<std::mutex> lock(mu_);
        chapter_ = index;
        return state_locked();
    }
    png capture_frame() override { return solid_png(16, 9, {0x20, 0x60, 0xC0}); }
    json custom_action(std::string_view name, std::string_view args) override {
        // The arguments go back unchanged as the JSON result, so [1,2] returns as [1,2].
        if (name == "echo") return std::string(args);
        // Thrown here, caught in the bridge, answered as a backend failure (500 / isError).
        throw std::runtime_error("unknown action '" + std::string(name) + "'");
    }

private:
    static constexpr std::array<const char *, 3> kChapters = {"Opening", "Middle", "Credits"};

    // The caller must hold `mu_`; locking it again here would be an error, since std::mutex is not
    // recursive.
    json state_locked() const {
        return "{\"url\":\"" + url_ + "\",\"playing\":" + (playing_ ? "true" : "false") +
               ",\"chapter\":" + std::to_string(chapter_) + "}";
    }

    std::mutex mu_;
    std::string url_ = "file:///media/intro.mkv";
    bool playing_ = false;
    int chapter_ = 0;
};

// An empty token leaves out the Authorization header, which is how the refusal check gets its 401.
// An empty body leaves out the content headers.
std::string http(const std::string &method, const std::string &path, const std::string &body = "",
                 const std::string &token = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// `args` is inserted as it stands, so it must already be a complete JSON value.
std::string mcp_call(const std::string &tool, const std::string &args) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}";
}

struct check {
    const char *what;
    std::string request;
    std::vector<std::string> expect; // each must occur in the response
    std::vector<std::string> absent; // none may occur
};

} // namespace

int main() {
    auto created = mrc::server::create();
    if (!created) {
        std::fprintf(stderr, "create: %s\n", created.err().message.c_str());
        return 1;
    }
    mrc::server srv = std::move(created).value();
    demo_player player;

    mrc::config cfg;
    cfg.enable_mcp = true;
    cfg.require_auth = 1; // even loopback clients need a token here
    cfg.server_name = "cpp-host";
    // The comma operator discards fprintf's count, so the exit code is 1.
    if (auto r = srv.configure(cfg); !r) return std::fprintf(stderr, "configure: %s\n", r.err().message.c_str()), 1;
    if (auto r = srv.use_backend(player); !r) return std::fprintf(stderr, "backend: %s\n", r.err().message.c_str()), 1;

    int failures = 0;
    // Counts a failure and carries on, so one run reports every broken check.
    auto expect = [&](bool ok, const char *what) {
        std::printf("%-44s %s\n", what, ok ? "ok" : "FAILED");
        failures += ok ? 0 : 1;
    };

    // Errors as values: a wrong pairing code is an mrc::error, no exception.
    auto wrong = srv.pair_verify("000000", "cpp-host");
    expect(!wrong && wrong.code() == MRC_ERR_AUTH, "wrong pairing code is an error value");
    // ...and as an exception, on request, on the C++ side only.
    try {
        (void)srv.pair_verify("000000").value();
        // Reached only if value() did not throw.
        expect(false, "value() of a failure throws mrc::exception");
    } catch (const mrc::exception &e) {
        expect(e.code() == MRC_ERR_AUTH, "value() of a failure throws mrc::exception");
    }

    auto code = srv.pair_begin(60);
    // If no code was issued, a failed result stands in, so `code` is not dereferenced and the next
    // check reports the problem.
    auto token = code ? srv.pair_verify(*code, "cpp-host") : mrc::result<std::string>(mrc::fail(MRC_ERR_AUTH));
    expect(token.ok() && token->size() == 64, "pairing gives a 64-character token");
    const std::string t = token.value_or("");

    // The order matters because all requests share one player: "state" expects playing to be
    // false, and "toggle" later turns it to true.
    const std::vector<check> checks = {
        {"state without a token is refused", http("GET", "/api/v1/state"), {"401 Unauthorized"}, {}},
        {"state", http("GET", "/api/v1/state", "", t), {"200 OK", "\"playing\":false"}, {}},
        {"open", http("POST", "/api/v1/open", R"({"url":"file:///media/film.mkv"})", t),
         {"200 OK", "film.mkv"}, {}},
        {"toggle", http("POST", "/api/v1/toggle", "", t), {"200 OK", "\"playing\":true"}, {}},
        {"chapter out of range maps to 404", http("POST", "/api/v1/chapter", R"({"index":7})", t),
         {"404 Not Found", "no chapter 7"}, {}},
        {"frame capture is a PNG", http("GET", "/api/v1/debug/frame.png", "", t),
         {"200 OK", "Content-Type: image/png", "\x89PNG"}, {}},
        {"not overridden: 501", http("GET", "/api/v1/tracks", "", t), {"501 Not Implemented"}, {}},
        {"exception becomes a backend error",
         http("POST", "/api/v1/action", R"({"name":"explode"})", t),
         {"500 Internal Server Error", "unknown action 'explode'"}, {}},
        {"MCP lists only implemented tools",
         http("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", t),
         {"player_jump_chapter", "player_capture_frame"}, {"player_get_tracks", "player_seek"}},
        {"MCP tool call", http("POST", "/mcp", mcp_call("player_custom_action", R"({"name":"echo","args":[1,2]})"), t),
         {"\"text\":\"[1,2]\""}, {"isError"}},
        {"MCP image result", http("POST", "/mcp", mcp_call("player_capture_frame", "{}"), t),
         {"\"type\":\"image\"", "\"mimeType\":\"image/png\""}, {}},
    };
    for (const check &c : checks) {
        auto resp = srv.dispatch(c.request);
        // Starting from the dispatch result makes the searches below short-circuit, so a failed
        // response is never dereferenced.
        bool ok = resp.ok();
        for (const std::string &e : c.expect) ok = ok && resp->find(e) != std::string::npos;
        for (const std::string &a : c.absent) ok = ok && resp->find(a) == std::string::npos;
        expect(ok, c.what);
        if (!ok) std::fprintf(stderr, "response:\n%s\n", resp ? resp->c_str() : resp.err().message.c_str());
    }

    std::printf("%s\n", failures ? "cpp-host: FAILED" : "cpp-host: all checks passed");
    return failures ? 1 : 0;
}
