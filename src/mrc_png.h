// PNG images: the encoder behind mrc_png_encode (pixels of a host's frame, filtered and
// compressed with zlib), the simulated player's small 4x4 image (written by hand, one stored
// block, so its bytes never depend on the zlib build) and the signature check that capture
// answers pass. Depends on util only; every function is reentrant.
#ifndef MRC_PNG_H
#define MRC_PNG_H

#include "mrc_util.h"

#include <stddef.h>
#include <stdint.h>

namespace mrc::internal {

// The largest width and height mrc_png_encode takes.
inline constexpr int k_png_max_side = 16384;

// Encodes height rows of width pixels of `format` (an mrc_pixel_format value), row r at
// pixels + r * stride, as an 8-bit RGB or RGBA PNG. On success *out (release with free) holds
// the file and *out_len its size. Result: 0; MRC_ERR_INVALID (a null pointer, a side outside
// 1..k_png_max_side, an unknown format, a stride shorter than a row or an image whose last
// byte lies beyond the address range); MRC_ERR_NOMEM; MRC_ERR_INTERNAL (zlib failed).
// *why names the refused argument (a constant text) whenever the result is not 0.
int mrc_png_encode_pixels(const uint8_t *pixels, int width, int height, size_t stride, int format, uint8_t **out,
                          size_t *out_len, const char **why);

// A 4x4 PNG of one colour (release with free), its size in *out_len; null when out of memory.
uint8_t *mrc_make_solid_png_4x4(uint8_t r, uint8_t g, uint8_t b, uint8_t a, size_t *out_len);
// Whether n bytes at p start with the eight-byte PNG signature (what a capture must hand out).
bool mrc_is_png(const uint8_t *p, size_t n);
// The message of capture bytes refused by mrc_is_png, REST and MCP alike.
inline constexpr char k_backend_not_png[] = "Backend returned bytes that are not a PNG image";

} // namespace mrc::internal

#endif // MRC_PNG_H
