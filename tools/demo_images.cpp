/*
 * Draws simple pictures into an RGB byte buffer and turns them into PNG bytes. Bars, gradients,
 * icons and letters all end in Canvas::fill, which clips to the picture, so the drawing code above
 * it works with plain coordinates. The frame and window pictures are returned as canvases for the
 * caller to pass to encode, while cover art is encoded at once and returned as a data URL. No
 * drawing state is kept between calls, so equal arguments give equal pixels.
 */
#include "demo_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "demo_json.h"

namespace demo {

namespace {

// 5x7 glyphs, one byte per row, the five low bits from left to right.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

// Returns a pointer into the constant table, or nullptr for a character the font lacks; text()
// then draws nothing but still advances.
const Glyph *glyph(char c) {
    for (const Glyph &g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

// The seven bars of a classic test pattern, left to right.
constexpr uint32_t kBars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};

// 32-bit FNV-1a. The unsigned cast keeps bytes above 0x7F from being sign-extended, so a title
// hashes alike whether char is signed or not.
uint32_t hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// Blends each channel on its own, num/den of the way from a to b; den must not be 0. The
// arithmetic is signed because y may be below x: 32 to 16 at 1/2 gives 32 + (-16 * 1 / 2) = 24.
uint32_t mix(uint32_t a, uint32_t b, int num, int den) {
    auto ch = [&](int shift) {
        const int x = static_cast<int>((a >> shift) & 0xFF), y = static_cast<int>((b >> shift) & 0xFF);
        return static_cast<uint32_t>(x + (y - x) * num / den) << shift;
    };
    return ch(16) | ch(8) | ch(0);
}

void colour_bars(Canvas &c, int x0, int y0, int w, int h) {
    const int n = static_cast<int>(std::size(kBars));
    for (int i = 0; i < n; ++i) {
        // Both edges come from the same formula, so neighbouring bars meet without a gap when w
        // does not divide evenly: a width of 640 puts the first edges at 0, 91, 182 and 274.
        const int a = x0 + w * i / n, b = x0 + w * (i + 1) / n;
        c.fill(a, y0, b - a, h * 2 / 3, kBars[i]);
    }
    // A grey ramp under the bars, then black: the usual lower part of such a pattern.
    for (int i = 0; i < 8; ++i) {
        const int a = x0 + w * i / 8, b = x0 + w * (i + 1) / 8;
        const uint32_t v = static_cast<uint32_t>(i * 255 / 7);
        c.fill(a, y0 + h * 2 / 3, b - a, h / 12, (v << 16) | (v << 8) | v);
    }
    // The black part takes the height left over by the two divisions above, so the pattern fills h
    // exactly: 360 rows split into 240, 30 and 90.
    c.fill(x0, y0 + h * 2 / 3 + h / 12, w, h - h * 2 / 3 - h / 12, 0x101010);
}

// Cuts to whole tenths first and derives each field from that integer, so no field can round up to
// 60: 3725.47 becomes 37254 tenths and reads 1:02:05.4. Negative and non-finite times read as
// zero.
std::string position_text(double sec) {
    if (!std::isfinite(sec) || sec < 0) sec = 0;
    const long tenths = static_cast<long>(sec * 10);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld.%ld", tenths / 36000, tenths / 600 % 60, tenths / 10 % 60,
                  tenths % 10);
    return buf;
}

} // namespace

// The buffer starts as zeros, which is black. Widening w first makes the size product size_t
// rather than int.
Canvas::Canvas(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3, 0) {}

void Canvas::fill(int x, int y, int w, int h, uint32_t colour) {
    // Clipping moves the edges rather than the origin alone: x = -5 with w = 10 paints columns 0
    // to 4.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
    for (int r = y0; r < y1; ++r) {
        uint8_t *p = &rgb[(static_cast<size_t>(r) * width + x0) * 3];
        for (int col = x0; col < x1; ++col) {
            *p++ = static_cast<uint8_t>(colour >> 16);
            *p++ = static_cast<uint8_t>(colour >> 8);
            *p++ = static_cast<uint8_t>(colour);
        }
    }
}

// Each character takes five glyph columns and one blank one, the last character included, so the
// width ends in a gap of `scale` pixels.
int Canvas::text_width(std::string_view s, int scale) { return static_cast<int>(s.size()) * 6 * scale; }

int Canvas::text(int x, int y, std::string_view s, int scale, uint32_t colour) {
    int cx = x;
    for (char ch : s) {
        if (const Glyph *g = glyph(ch)) {
            for (int r = 0; r < 7; ++r)
                for (int b = 0; b < 5; ++b)
                    if (g->rows[r] & (0x10 >> b)) fill(cx + b * scale, y + r * scale, scale, scale, colour);
        }
        // The advance does not depend on a glyph being found, which keeps the returned width equal
        // to text_width().
        cx += 6 * scale;
    }
    return cx - x;
}

mrc::result<std::vector<uint8_t>> encode(const Canvas &c) {
    uint8_t *png = nullptr;
    size_t len = 0;
    const int rc = mrc_png_encode(c.rgb.data(), c.width, c.height, static_cast<size_t>(c.width) * 3, MRC_PIXEL_RGB,
                                  &png, &len);
    if (rc != MRC_OK) {
        mrc_free(png);
        return mrc::fail(rc, std::string("The picture could not be encoded: ") + mrc_last_error(nullptr));
    }
    // The encoder's buffer is copied into the vector and then released with mrc_free, so the
    // caller owns only the vector.
    std::vector<uint8_t> out(png, png + len);
    mrc_free(png);
    return out;
}

std::string artwork_data_url(std::string_view title, int width, int height) {
    const uint32_t h = hash(title);
    // The masks limit the colours: each top channel is 0x20, 0x60, 0xA0 or 0xE0, and each bottom
    // channel lies between 0x10 and 0x70.
    const uint32_t top = 0x202020 | (h & 0xC0C0C0), bottom = 0x101010 | ((h >> 5) & 0x707070);
    Canvas c(width, height);
    for (int y = 0; y < height; ++y) c.fill(0, y, width, 1, mix(top, bottom, y, height));
    // A light band across the lower third, where a poster carries its title.
    c.fill(0, height * 2 / 3, width, std::max(1, height / 10), 0xE0E0E0);
    auto png = encode(c);
    return png ? png_data_url(*png) : std::string();
}

Canvas frame_picture(double position_sec) {
    Canvas c(kFrameWidth, kFrameHeight);
    colour_bars(c, 0, 0, kFrameWidth, kFrameHeight);
    const std::string t = position_text(position_sec);
    constexpr int kScale = 12;
    const int w = Canvas::text_width(t, kScale), hgt = 7 * kScale;
    const int x = (kFrameWidth - w) / 2, y = kFrameHeight * 2 / 3 + kFrameHeight / 12 + 30;
    // The box reaches 24 pixels left of the text but only 12 past its measured width; the blank
    // last column adds another 12 at this scale, so the margins look equal.
    c.fill(x - 24, y - 18, w + 36, hgt + 36, 0x000000);
    c.text(x, y, t, kScale, 0xFFFFFF);
    return c;
}

Canvas window_picture(double position_sec, double duration_sec, bool playing, int volume) {
    Canvas c(kWindowWidth, kWindowHeight);
    c.fill(0, 0, kWindowWidth, kWindowHeight, 0x1C1C1C);
    c.fill(0, 0, kWindowWidth, 28, 0x303030); // title bar
    for (int i = 0; i < 3; ++i) c.fill(kWindowWidth - 24 - i * 22, 8, 12, 12, i == 0 ? 0xD04040 : 0x707070);
    colour_bars(c, 160, 48, 640, 360);
    const std::string t = position_text(position_sec);
    c.text(160 + (640 - Canvas::text_width(t, 4)) / 2, 48 + 300, t, 4, 0xFFFFFF);
    // Progress bar.
    const double frac = duration_sec > 0 ? std::clamp(position_sec / duration_sec, 0.0, 1.0) : 0.0;
    // A duration of zero or less leaves the bar empty instead of dividing by it, and a position
    // past the end fills it: 300 of 600 seconds paints 440 of 880 pixels.
    c.fill(40, 440, kWindowWidth - 80, 10, 0x505050);
    c.fill(40, 440, static_cast<int>((kWindowWidth - 80) * frac), 10, 0x3FA9F5);
    // Play (a triangle) or pause (two bars).
    if (playing) {
        // Each column is one pixel shorter than the one before and starts half a pixel lower,
        // which narrows the shape from 24 rows to 1 towards the right.
        for (int i = 0; i < 24; ++i) c.fill(44 + i, 480 + i / 2, 1, 24 - i, 0xFFFFFF);
    } else {
        c.fill(44, 480, 8, 24, 0xFFFFFF);
        c.fill(58, 480, 8, 24, 0xFFFFFF);
    }
    const std::string times = position_text(position_sec) + " / " + position_text(duration_sec);
    c.text(90, 482, times, 3, 0xDDDDDD);
    // Volume as a bar on the right.
    c.fill(kWindowWidth - 160, 488, 120, 8, 0x505050);
    // Multiplying before dividing keeps the integer result from collapsing to 0: volume 50 gives
    // 60 of 120 pixels.
    c.fill(kWindowWidth - 160, 488, 120 * std::clamp(volume, 0, 100) / 100, 8, 0xDDDDDD);
    return c;
}

} // namespace demo
