// Pictures of the demo player, drawn in memory and encoded with mrc_png_encode: the cover art of
// library entries, the video frame (a test pattern with the playback position written on it, so
// that a client sees it move) and the player's window.
#ifndef MRC_DEMO_IMAGES_H
#define MRC_DEMO_IMAGES_H

#include "mrc.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

constexpr int kFrameWidth = 1280;
constexpr int kFrameHeight = 720;
constexpr int kWindowWidth = 960;
constexpr int kWindowHeight = 600;

/** An RGB picture, 3 bytes a pixel, rows without padding. */
struct Canvas {
    int width, height;
    std::vector<uint8_t> rgb;

    Canvas(int w, int h);
    void fill(int x, int y, int w, int h, uint32_t colour); // 0xRRGGBB, clipped to the canvas
    /** Draws digits, ':', '.', '/' and ' ' in a 5x7 pixel font scaled by `scale`; other
     *  characters leave a gap. Returns the width drawn. */
    int text(int x, int y, std::string_view s, int scale, uint32_t colour);
    static int text_width(std::string_view s, int scale);
};

/** The canvas as PNG bytes, or the encoder's refusal. */
mrc::result<std::vector<uint8_t>> encode(const Canvas &c);

/** Cover art for a title: a small poster whose colours follow from the title (deterministic);
 *  a data: URL, or "" when the encoder is unavailable. */
std::string artwork_data_url(std::string_view title, int width, int height);

/** The video frame at a position: colour bars and the position as H:MM:SS.t. */
Canvas frame_picture(double position_sec);

/** The player's window: the frame shrunk, a progress bar, play or pause, position / duration. */
Canvas window_picture(double position_sec, double duration_sec, bool playing, int volume);

} // namespace demo

#endif
