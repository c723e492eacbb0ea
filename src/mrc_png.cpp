// PNG writing. Chunks carry zlib's CRC-32; the encoder filters each row with the filter that
// makes it smallest by the usual estimate (the sum of the filtered bytes taken as signed) and
// streams the rows through deflate straight into IDAT chunks of the output buffer, so an image
// takes its own size once plus two rows of working memory.
#include "mrc_png.h"

#include <stdlib.h>
#include <string.h>

#include <zlib.h>

namespace mrc::internal {

namespace {

constexpr uint8_t k_png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// CRC-32 of a chunk's type and data, as PNG defines it.
uint32_t chunk_crc(const uint8_t *type_and_data, size_t len) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt per call.
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        crc = crc32(crc, type_and_data, n);
        type_and_data += n;
        len -= n;
    }
    return static_cast<uint32_t>(crc);
}

int append_chunk(mrc_buf *out, const char *type, const uint8_t *data, size_t len) {
    uint8_t head[8];
    put_be32(head, static_cast<uint32_t>(len));
    memcpy(head + 4, type, 4);
    size_t start = out->len + 4;
    if (mrc_buf_append(out, head, 8) != 0) return -1;
    if (len && mrc_buf_append(out, data, len) != 0) return -1;
    uint8_t crc[4];
    put_be32(crc, chunk_crc(out->data + start, len + 4));
    return mrc_buf_append(out, crc, 4);
}

// ---- pixels to PNG rows ----

struct layout {
    uint8_t in_bytes;  // bytes of one input pixel
    uint8_t out_bytes; // bytes of one PNG pixel: 3 (RGB) or 4 (RGBA)
    uint8_t red, green, blue, alpha; // offsets in the input pixel (alpha unused for RGB)
    uint8_t colour_type;             // PNG colour type: 2 truecolour, 6 truecolour with alpha
};

// Indexed by mrc_pixel_format.
constexpr layout k_layouts[] = {
    {3, 3, 0, 1, 2, 0, 2}, // RGB
    {4, 4, 0, 1, 2, 3, 6}, // RGBA
    {4, 4, 2, 1, 0, 3, 6}, // BGRA
    {4, 3, 2, 1, 0, 0, 2}, // BGRX
};

void convert_row(const layout &l, const uint8_t *in, int width, uint8_t *out) {
    for (int x = 0; x < width; x++, in += l.in_bytes, out += l.out_bytes) {
        out[0] = in[l.red];
        out[1] = in[l.green];
        out[2] = in[l.blue];
        if (l.out_bytes == 4) out[3] = in[l.alpha];
    }
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

constexpr int k_filters = 5; // none, sub, up, average, paeth

// Writes row `cur` (n bytes, pixels of bpp bytes) filtered with `f` against the row above
// (`prev`, all zero for the first row) into out; returns the estimate of how well it compresses.
uint64_t filter_row(int f, const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, uint8_t *out) {
    uint64_t cost = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t left = i >= bpp ? cur[i - bpp] : 0;
        uint8_t up = prev[i];
        uint8_t up_left = i >= bpp ? prev[i - bpp] : 0;
        uint8_t pred = 0;
        switch (f) {
        case 1: pred = left; break;
        case 2: pred = up; break;
        case 3: pred = uint8_t((left + up) / 2); break;
        case 4: pred = paeth(left, up, up_left); break;
        default: break;
        }
        uint8_t v = uint8_t(cur[i] - pred);
        out[i] = v;
        cost += v < 128 ? v : 256u - v;
    }
    return cost;
}

// ---- deflate into IDAT chunks ----

constexpr size_t k_idat_max = 256 * 1024; // data bytes of one IDAT chunk
// A capture is made while its client waits: level 3 takes about half the time of zlib's default
// for about 1.4 times its size on a video frame.
constexpr int k_level = 3;

struct idat_stream {
    mrc_buf *out;
    z_stream z{};
    size_t head = 0; // offset of the open chunk's length field
    bool open = false;

    bool close_chunk() {
        if (!open) return true;
        open = false;
        size_t len = out->len - head - 8;
        if (len == 0) {
            out->len = head;
            return true;
        }
        put_be32(out->data + head, static_cast<uint32_t>(len));
        uint8_t crc[4];
        put_be32(crc, chunk_crc(out->data + head + 4, len + 4));
        return mrc_buf_append(out, crc, 4) == 0;
    }

    // Deflate until the input is taken (and, with Z_FINISH, the stream is ended), keeping the
    // last chunk open for the next rows. -1: no memory, -2: zlib failed.
    int pump(int flush) {
        for (;;) {
            if (!open) {
                static const uint8_t k_head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
                head = out->len;
                if (mrc_buf_append(out, k_head, 8) != 0 || mrc_buf_reserve(out, k_idat_max + 4) != 0) return -1;
                open = true;
            }
            size_t room = k_idat_max - (out->len - head - 8);
            z.next_out = out->data + out->len;
            z.avail_out = static_cast<uInt>(room);
            int rc = deflate(&z, flush);
            out->len += room - z.avail_out;
            if (rc == Z_STREAM_ERROR) return -2;
            if (z.avail_out == 0 && !close_chunk()) return -1;
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
            if (rc == Z_BUF_ERROR && z.avail_out != 0) return -2; // no progress was possible
        }
        return 0;
    }
};

} // namespace

int mrc_png_encode_pixels(const uint8_t *pixels, int width, int height, size_t stride, int format, uint8_t **out,
                          size_t *out_len, const char **why) {
    const char *unused;
    if (!why) why = &unused;
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    if (!pixels || !out || !out_len) return *why = "null pointer", MRC_ERR_INVALID;
    if (width < 1 || width > k_png_max_side || height < 1 || height > k_png_max_side)
        return *why = "width and height must be 1 to 16384", MRC_ERR_INVALID;
    if (format < 0 || format >= static_cast<int>(sizeof k_layouts / sizeof k_layouts[0]))
        return *why = "unknown pixel format", MRC_ERR_INVALID;
    const layout &l = k_layouts[format];
    const size_t row_in = static_cast<size_t>(width) * l.in_bytes; // at most 65536
    if (stride < row_in) return *why = "stride shorter than a row of pixels", MRC_ERR_INVALID;
    const size_t rows_before_last = static_cast<size_t>(height - 1);
    if (rows_before_last > 0 && (stride > (SIZE_MAX - row_in) / rows_before_last ||
                                 reinterpret_cast<uintptr_t>(pixels) > UINTPTR_MAX - (rows_before_last * stride + row_in)))
        return *why = "image extends beyond the address range", MRC_ERR_INVALID;

    const size_t n = static_cast<size_t>(width) * l.out_bytes;
    // Two converted rows (current, previous) and one filtered candidate per filter, each with
    // its filter-type byte in front.
    uint8_t *work = static_cast<uint8_t *>(calloc(2 + k_filters, n + 1));
    if (!work) return *why = "out of memory", MRC_ERR_NOMEM;
    uint8_t *prev = work, *cur = work + (n + 1);
    uint8_t *cand[k_filters];
    for (int f = 0; f < k_filters; f++) cand[f] = work + (2 + f) * (n + 1);

    mrc_buf png;
    mrc_buf_init(&png);
    uint8_t ihdr[13] = {0};
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = 8;
    ihdr[9] = l.colour_type;
    int rc = mrc_buf_append(&png, k_png_signature, sizeof k_png_signature) == 0 &&
                     append_chunk(&png, "IHDR", ihdr, sizeof ihdr) == 0
                 ? 0
                 : -1;

    idat_stream ids{&png};
    bool z_open = false;
    if (rc == 0) {
        int zrc = deflateInit2(&ids.z, k_level, Z_DEFLATED, 15, 8, Z_FILTERED);
        z_open = zrc == Z_OK;
        rc = z_open ? 0 : zrc == Z_MEM_ERROR ? -1 : -2;
    }
    for (int y = 0; rc == 0 && y < height; y++) {
        convert_row(l, pixels + static_cast<size_t>(y) * stride, width, cur + 1);
        int best = 0;
        uint64_t best_cost = UINT64_MAX;
        for (int f = 0; f < k_filters; f++) {
            uint64_t cost = filter_row(f, cur + 1, prev + 1, n, l.out_bytes, cand[f] + 1);
            if (cost < best_cost) best = f, best_cost = cost;
        }
        cand[best][0] = static_cast<uint8_t>(best);
        ids.z.next_in = cand[best];
        ids.z.avail_in = static_cast<uInt>(n + 1);
        rc = ids.pump(Z_NO_FLUSH);
        uint8_t *t = prev;
        prev = cur;
        cur = t;
    }
    if (rc == 0) rc = ids.pump(Z_FINISH);
    if (rc == 0 && !ids.close_chunk()) rc = -1;
    if (z_open) deflateEnd(&ids.z);
    free(work);
    if (rc == 0 && append_chunk(&png, "IEND", nullptr, 0) != 0) rc = -1;
    if (rc != 0) {
        mrc_buf_free(&png);
        if (rc == -2) return *why = "compression failed", MRC_ERR_INTERNAL;
        return *why = "out of memory", MRC_ERR_NOMEM;
    }
    *out = png.data;
    *out_len = png.len;
    return MRC_OK;
}

// ---- the simulated player's image ----

bool mrc_is_png(const uint8_t *p, size_t n) {
    return p && n >= sizeof k_png_signature && memcmp(p, k_png_signature, sizeof k_png_signature) == 0;
}

uint8_t *mrc_make_solid_png_4x4(uint8_t r, uint8_t g, uint8_t b, uint8_t a, size_t *out_len) {
    uint8_t raw[68];
    for (int y = 0; y < 4; y++) {
        uint8_t *line = raw + y * 17;
        line[0] = 0;
        for (int x = 0; x < 4; x++) {
            uint8_t *px = line + 1 + x * 4;
            px[0] = uint8_t(r ^ (16 * x));
            px[1] = uint8_t(g ^ (16 * y));
            px[2] = b;
            px[3] = a;
        }
    }
    // One stored (uncompressed) deflate block: the bytes are fixed by the pixels alone.
    uint8_t z[79] = {0x78, 0x01, 0x01, 0x44, 0x00, 0xBB, 0xFF};
    memcpy(z + 7, raw, sizeof raw);
    put_be32(z + 75, static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), raw, sizeof raw)));
    uint8_t ihdr[13] = {0, 0, 0, 4, 0, 0, 0, 4, 8, 6, 0, 0, 0};

    mrc_buf out;
    mrc_buf_init(&out);
    if (mrc_buf_append(&out, k_png_signature, sizeof k_png_signature) != 0 || append_chunk(&out, "IHDR", ihdr, sizeof ihdr) != 0 ||
        append_chunk(&out, "IDAT", z, sizeof z) != 0 || append_chunk(&out, "IEND", nullptr, 0) != 0) {
        mrc_buf_free(&out);
        return nullptr;
    }
    if (out_len) *out_len = out.len;
    return out.data;
}

} // namespace mrc::internal
