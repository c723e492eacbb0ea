// mrc_png_encode: every pixel layout, strides with padding, the size limits and the refusals.
// Images are read back with libpng, a decoder of its own, and compared pixel by pixel.
#include "support.h"

#include <gtest/gtest.h>
#include <png.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// What came back from reading one PNG. The size and pixels count only when ok is true; after a
// failure error holds libpng's own message instead.
struct decoded {
    bool ok = false;
    uint32_t width = 0, height = 0;
    bool alpha = false;
    std::vector<uint8_t> pixels; // rows of RGB or RGBA, no padding
    std::string error;
};

// Decodes in two steps with libpng's simplified API: the first call reads the header, the second
// the pixels. The result keeps its own copy of the pixels, so callers free the encoded buffer
// right after this returns.
decoded decode(const uint8_t *png, size_t len) {
    decoded d;
    png_image img;
    // libpng requires the structure zeroed and its version set before the first call.
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png, len)) {
        d.error = img.message;
        return d;
    }
    // Read in the file's own layout, so no conversion hides what was written.
    d.alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Must be set before the size is computed, because PNG_IMAGE_SIZE depends on the format: 17x5
    // is 255 bytes as RGB and 340 as RGBA.
    img.format = d.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    d.pixels.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows, which the comparison loop relies on. No
    // background is needed, as alpha is never removed here.
    if (!png_image_finish_read(&img, nullptr, d.pixels.data(), 0, nullptr)) {
        d.error = img.message;
        png_image_free(&img);
        return d;
    }
    d.width = img.width;
    d.height = img.height;
    d.ok = true;
    return d;
}

// Describes where each channel sits in the input, so one loop can check every format against
// decoded pixels that are in R, G, B order. For BGRA r is 2, so out[0] is compared with in[2].
struct layout {
    mrc_pixel_format format;
    const char *name;
    int bytes;
    int r, g, b, a; // offsets of the channels in one input pixel; a < 0: no alpha
};
// BGRX takes four bytes per pixel but has a = -1: its fourth byte is skipped and the decoded image
// must have three channels.
constexpr layout k_layouts[] = {
    {MRC_PIXEL_RGB, "rgb", 3, 0, 1, 2, -1},
    {MRC_PIXEL_RGBA, "rgba", 4, 0, 1, 2, 3},
    {MRC_PIXEL_BGRA, "bgra", 4, 2, 1, 0, 3},
    {MRC_PIXEL_BGRX, "bgrx", 4, 2, 1, 0, -1},
};

struct size_case {
    int width, height;
    size_t padding; // bytes after each row
    const char *what;
};
constexpr size_case k_sizes[] = {
    {1, 1, 0, "one pixel"},
    {3, 2, 0, "rows packed tightly"},
    {17, 5, 3, "odd width, padded rows"},
    {64, 48, 64, "stride of a larger buffer"},
    {257, 3, 1, "wide rows"},
    {2, 300, 0, "many short rows"},
};

// Random pixels with a smooth part, so that every filter gets chosen somewhere; padding bytes
// hold noise that must not show.
std::vector<uint8_t> make_pixels(const layout &l, const size_case &sc, std::mt19937 &rng) {
    // For 17 RGB pixels and 3 bytes of padding the stride is 17 * 3 + 3 = 54, and 5 rows take 270
    // bytes, padding after the last row included.
    size_t stride = static_cast<size_t>(sc.width) * l.bytes + sc.padding;
    std::vector<uint8_t> px(stride * sc.height);
    for (auto &b : px) b = static_cast<uint8_t>(rng());
    // Overwrites the upper half with a gradient, counting x in bytes rather than pixels and
    // stopping before the padding, which stays noise. An image one row high has no upper half (1 /
    // 2 = 0) and is noise throughout.
    for (int y = 0; y < sc.height / 2; y++)
        for (int x = 0; x < sc.width * l.bytes; x++) px[y * stride + x] = static_cast<uint8_t>(x + 3 * y);
    return px;
}

TEST(PngEncode, EveryLayoutAndStrideDecodesToThePixelsGiven) {
    // The fixed seed makes a failure repeatable. One generator runs through all cases, so changing
    // the order or number of cases changes the pixels of those after it.
    std::mt19937 rng(2027);
    for (const layout &l : k_layouts) {
        for (const size_case &sc : k_sizes) {
            SCOPED_TRACE(std::string(l.name) + ": " + sc.what);
            size_t stride = static_cast<size_t>(sc.width) * l.bytes + sc.padding;
            std::vector<uint8_t> px = make_pixels(l, sc, rng);
            uint8_t *png = nullptr;
            size_t len = 0;
            ASSERT_EQ(mrc_png_encode(px.data(), sc.width, sc.height, stride, l.format, &png, &len), MRC_OK)
                << mrc_last_error(nullptr);
            ASSERT_NE(png, nullptr);
            decoded d = decode(png, len);
            mrc_free(png);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, static_cast<uint32_t>(sc.width));
            EXPECT_EQ(d.height, static_cast<uint32_t>(sc.height));
            EXPECT_EQ(d.alpha, l.a >= 0) << "RGB for RGB and BGRX, RGBA for RGBA and BGRA";
            int out_bytes = l.a >= 0 ? 4 : 3;
            int wrong = 0;
            for (int y = 0; y < sc.height; y++)
                for (int x = 0; x < sc.width; x++) {
                    const uint8_t *in = &px[y * stride + x * l.bytes];
                    // Input rows are stride bytes apart, decoded rows are not padded. For BGRA, 17
                    // wide with 3 bytes of padding, pixel (2,1) is at 71 + 8 = 79 in the input and
                    // at (17 + 2) * 4 = 76 in the output.
                    const uint8_t *out = &d.pixels[(static_cast<size_t>(y) * sc.width + x) * out_bytes];
                    bool same = out[0] == in[l.r] && out[1] == in[l.g] && out[2] == in[l.b] &&
                                (l.a < 0 || out[3] == in[l.a]);
                    // Only the first three differing pixels are printed, but wrong goes on
                    // counting, so the check below shows the total.
                    if (!same && wrong++ < 3) ADD_FAILURE() << "pixel " << x << "," << y << " differs";
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(PngEncode, ImagesAreCompressed) {
    const int w = 512, h = 512;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
    // Byte 1 is green in BGRX. The value wraps at 256, so each row holds the same ramp twice.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) px[(static_cast<size_t>(y) * w + x) * 4 + 1] = static_cast<uint8_t>(x);
    uint8_t *png = nullptr;
    size_t len = 0;
    ASSERT_EQ(mrc_png_encode(px.data(), w, h, w * 4, MRC_PIXEL_BGRX, &png, &len), MRC_OK);
    // The limit is 1048576 / 50 = 20971 bytes.
    EXPECT_LT(len, px.size() / 50) << "a gradient of 1 MiB of pixels compresses to a few KiB";
    decoded d = decode(png, len);
    mrc_free(png);
    ASSERT_TRUE(d.ok) << d.error;
    // The decoded image is RGB, hence 3 bytes per pixel with green at offset 1. Column 300 was
    // written as 44.
    EXPECT_EQ(d.pixels[(100 * w + 300) * 3 + 1], 300 % 256);
}

TEST(PngEncode, LargestSidesAreTaken) {
    // One buffer of 49152 bytes serves both images: a single row of 16384 pixels, then 16384 rows
    // of one pixel, the last of which ends exactly at the buffer's end.
    std::vector<uint8_t> row(16384 * 3, 0x5a);
    uint8_t *png = nullptr;
    size_t len = 0;
    ASSERT_EQ(mrc_png_encode(row.data(), 16384, 1, row.size(), MRC_PIXEL_RGB, &png, &len), MRC_OK);
    decoded d = decode(png, len);
    mrc_free(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 16384u);
    // A tall image whose rows all start at the same bytes (stride equal to one row).
    ASSERT_EQ(mrc_png_encode(row.data(), 1, 16384, 3, MRC_PIXEL_RGB, &png, &len), MRC_OK);
    d = decode(png, len);
    mrc_free(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.height, 16384u);
}

TEST(PngEncode, BadArgumentsAreRefusedWithTheirReason) {
    static uint8_t px[64];
    uint8_t *png = nullptr;
    size_t len = 0;
    // format is a plain int so that values outside the enum, such as 4 and -1, can be passed.
    struct bad {
        const uint8_t *pixels;
        int width, height;
        size_t stride;
        int format;
        uint8_t **out;
        size_t *out_len;
        const char *reason;
    };
    // Each case breaks one rule. Two RGB pixels need 6 bytes, so stride 5 is too short; two BGRX
    // pixels need 8, so 7 is. With three rows and a stride of SIZE_MAX / 2, the last row starts at
    // SIZE_MAX - 1 and its 8 bytes cannot fit.
    const bad cases[] = {
        {nullptr, 2, 2, 8, MRC_PIXEL_RGBA, &png, &len, "null pointer"},
        {px, 2, 2, 8, MRC_PIXEL_RGBA, nullptr, &len, "null pointer"},
        {px, 2, 2, 8, MRC_PIXEL_RGBA, &png, nullptr, "null pointer"},
        {px, 0, 2, 8, MRC_PIXEL_RGBA, &png, &len, "width and height"},
        {px, 2, 0, 8, MRC_PIXEL_RGBA, &png, &len, "width and height"},
        {px, -3, 2, 8, MRC_PIXEL_RGBA, &png, &len, "width and height"},
        {px, 16385, 1, 65540, MRC_PIXEL_RGB, &png, &len, "width and height"},
        {px, 1, 16385, 4, MRC_PIXEL_RGBA, &png, &len, "width and height"},
        {px, 2, 2, 8, 4, &png, &len, "unknown pixel format"},
        {px, 2, 2, 8, -1, &png, &len, "unknown pixel format"},
        {px, 2, 2, 5, MRC_PIXEL_RGB, &png, &len, "stride"},
        {px, 2, 2, 7, MRC_PIXEL_BGRX, &png, &len, "stride"},
        {px, 2, 3, SIZE_MAX / 2, MRC_PIXEL_RGBA, &png, &len, "address range"},
        {px, 16384, 16384, SIZE_MAX / 8192, MRC_PIXEL_RGBA, &png, &len, "address range"},
    };
    for (const bad &b : cases) {
        SCOPED_TRACE(b.reason);
        // Both outputs start with values a refusal must overwrite, which shows that it writes
        // them. An output whose pointer is null in the case is not checked, while the other one
        // still is.
        png = reinterpret_cast<uint8_t *>(px); // must be cleared
        len = 99;
        EXPECT_EQ(mrc_png_encode(b.pixels, b.width, b.height, b.stride, b.format, b.out,
                                 b.out_len),
                  MRC_ERR_INVALID);
        if (b.out) {
            EXPECT_EQ(png, nullptr);
        }
        if (b.out_len) {
            EXPECT_EQ(len, 0u);
        }
        EXPECT_EQ(mrc_last_error_code(nullptr), MRC_ERR_INVALID);
        EXPECT_NE(strstr(mrc_last_error(nullptr), "mrc_png_encode: "), nullptr) << mrc_last_error(nullptr);
        EXPECT_NE(strstr(mrc_last_error(nullptr), b.reason), nullptr) << mrc_last_error(nullptr);
    }
}

} // namespace
