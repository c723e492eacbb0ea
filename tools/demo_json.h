// Small helpers of the demo player for writing compact JSON texts and data: URLs. The player's
// documents are built by appending to a std::string; these keep quoting and number formatting in
// one place.
#ifndef MRC_DEMO_JSON_H
#define MRC_DEMO_JSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

/** Appends text as a JSON string literal (quotes included), escaping what JSON requires. */
void append_quoted(std::string &out, std::string_view text);

/** text as a JSON string literal. */
std::string quoted(std::string_view text);

/** A number the way the player's documents show seconds: at most 3 decimals, at least one
 *  ("42.5", "7200.0"). */
std::string seconds_text(double v);

/** Standard Base64 with padding. */
std::string base64(const uint8_t *data, size_t len);

/** "data:image/png;base64,..." for PNG bytes. */
std::string png_data_url(const std::vector<uint8_t> &png);

/** "1:02:03" or "2:03" for a time in seconds, for messages people read. */
std::string clock_text(double seconds);

} // namespace demo

#endif
