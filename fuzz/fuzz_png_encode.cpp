// mrc_png_encode with sizes, strides and layouts taken from the input (any int, valid or not)
// and pixels cycled from the rest of it. Invariants: arguments the encoder must refuse give
// MRC_ERR_INVALID and no image; any other call gives a PNG whose header says the size and
// colour type asked for, and whose IDAT inflates (zlib) and unfilters to exactly the pixels.
#include "fuzz_common.h"
#include "mrc_png.h"

#include <zlib.h>

#include <vector>

namespace {

constexpr size_t k_max_span = 1u << 20; // larger images are not built (the fuzzer stays fast)

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "INVARIANT BROKEN: %s\n", what);
    abort();
}

struct reader {
    const uint8_t *p;
    size_t n;
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | (n ? (n--, *p++) : 0);
        return v;
    }
    uint8_t u8() { return n ? (n--, *p++) : 0; }
};

int paeth(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Inflates the IDAT chunks and undoes the row filters; the rows of RGB or RGBA pixels.
std::vector<uint8_t> decode(const uint8_t *png, size_t len, uint32_t w, uint32_t h, int ch) {
    std::vector<uint8_t> z;
    for (size_t at = 33; at + 12 <= len;) {
        uint32_t n = be32(png + at);
        if (at + 12 + n > len) broken("chunk beyond the end");
        if (memcmp(png + at + 4, "IDAT", 4) == 0) z.insert(z.end(), png + at + 8, png + at + 8 + n);
        if (crc32(crc32(0, nullptr, 0), png + at + 4, n + 4) != be32(png + at + 8 + n)) broken("chunk CRC");
        at += 12 + n;
    }
    size_t row = size_t(w) * ch;
    std::vector<uint8_t> raw(h * (row + 1) + 1);
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, z.data(), z.size()) != Z_OK) broken("IDAT does not inflate");
    if (raw_len != h * (row + 1)) broken("IDAT holds another amount of data");
    std::vector<uint8_t> px(h * row);
    for (uint32_t y = 0; y < h; y++) {
        uint8_t f = raw[y * (row + 1)];
        if (f > 4) broken("unknown filter type");
        const uint8_t *in = &raw[y * (row + 1) + 1];
        uint8_t *out = &px[y * row];
        const uint8_t *up = y ? &px[(y - 1) * row] : nullptr;
        for (size_t i = 0; i < row; i++) {
            int a = i >= size_t(ch) ? out[i - ch] : 0, b = up ? up[i] : 0, c = up && i >= size_t(ch) ? up[i - ch] : 0;
            int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
            out[i] = uint8_t(in[i] + pred);
        }
    }
    return px;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader r{data, size};
    // Small sides most of the time, any int when the top bit of the mode byte says so.
    uint8_t mode = r.u8();
    int32_t w = static_cast<int32_t>(r.u32()), h = static_cast<int32_t>(r.u32());
    if (!(mode & 0x80)) {
        w = int32_t(uint32_t(w) % 300);
        h = int32_t(uint32_t(h) % 300);
    }
    int format = (mode & 0x40) ? static_cast<int8_t>(r.u8()) : (mode & 3);
    uint32_t pad = r.u32();
    static const int k_in_bytes[] = {3, 4, 4, 4};
    bool format_ok = format >= 0 && format <= 3;
    size_t in_bytes = format_ok ? k_in_bytes[format] : 4;
    bool sides_ok = w >= 1 && w <= 16384 && h >= 1 && h <= 16384;
    size_t row = sides_ok ? size_t(w) * in_bytes : 0;
    // A stride short of a row, a padded one, or a huge one.
    size_t stride = (mode & 0x20) ? size_t(pad) * 4096u : (mode & 0x10) ? row + (pad % 64) : row - (pad % 2);
    if (mode & 0x08) stride = SIZE_MAX / (1 + pad % 3);
    bool stride_ok = stride >= row && row > 0;
    bool span_ok = stride_ok && (h == 1 || stride <= (SIZE_MAX - row) / size_t(h - 1));
    size_t span = span_ok ? size_t(h - 1) * stride + row : 0;

    uint8_t *png = reinterpret_cast<uint8_t *>(&r);
    size_t len = 1;
    if (!(format_ok && sides_ok && span_ok)) {
        static const uint8_t one[4] = {0};
        if (mrc_png_encode(one, w, h, stride, format, &png, &len) != MRC_ERR_INVALID)
            broken("bad arguments accepted");
        if (png != nullptr || len != 0) broken("a refusal left an image");
        return 0;
    }
    if (span > k_max_span) return 0;
    std::vector<uint8_t> px(span);
    for (size_t i = 0; i < span; i++) px[i] = r.n ? r.p[i % r.n] : uint8_t(i * 31);
    int rc = mrc_png_encode(px.data(), w, h, stride, format, &png, &len);
    if (rc != MRC_OK || !png) broken("valid arguments refused");
    if (len < 57 || !mrc_is_png(png, len) || memcmp(png + 12, "IHDR", 4) != 0) broken("no PNG header");
    bool alpha = format == MRC_PIXEL_RGBA || format == MRC_PIXEL_BGRA;
    if (be32(png + 16) != uint32_t(w) || be32(png + 20) != uint32_t(h) || png[24] != 8 || png[25] != (alpha ? 6 : 2))
        broken("IHDR does not describe the image");
    if (memcmp(png + len - 12, "\0\0\0\0IEND", 8) != 0) broken("no IEND at the end");
    int ch = alpha ? 4 : 3;
    std::vector<uint8_t> got = decode(png, len, uint32_t(w), uint32_t(h), ch);
    mrc_free(png);
    static const int k_order[4][4] = {{0, 1, 2, -1}, {0, 1, 2, 3}, {2, 1, 0, 3}, {2, 1, 0, -1}};
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++)
            for (int c = 0; c < ch; c++)
                if (got[(size_t(y) * w + x) * ch + c] != px[size_t(y) * stride + size_t(x) * in_bytes + k_order[format][c]])
                    broken("a pixel differs");
    return 0;
}
