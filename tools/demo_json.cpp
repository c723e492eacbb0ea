/*
 * Formats strings, numbers and bytes as text for JSON documents and messages. The functions share
 * no state; quoted() builds on append_quoted() and png_data_url() on base64().
 */
#include "demo_json.h"

#include <cmath>
#include <cstdio>

namespace demo {

void append_quoted(std::string &out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Compared as a signed char, UTF-8 bytes above 0x7F would fall below 0x20 and be escaped;
        // as unsigned they pass through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string seconds_text(double v) {
    // JSON has no infinity or NaN, so those become 0.
    if (!std::isfinite(v)) v = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    std::string s = buf;
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    // A tiny negative such as -0.0004 prints as "-0.000" and is trimmed to "-0.0"; the sign is
    // dropped here.
    if (s == "-0.0") s = "0.0";
    return s;
}

std::string base64(const uint8_t *data, size_t len) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        // Three bytes form one 24-bit group, cut into four 6-bit digits. Missing bytes count as
        // zero and their digits become '=': one leftover byte gives two digits and "==".
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < len) v |= data[i + 2];
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < len ? k[(v >> 6) & 63] : '=';
        out += i + 2 < len ? k[v & 63] : '=';
    }
    return out;
}

std::string png_data_url(const std::vector<uint8_t> &png) {
    return "data:image/png;base64," + base64(png.data(), png.size());
}

std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Fractions are cut, not rounded, so 59.9 reads "0:59".
    const long total = static_cast<long>(seconds);
    char buf[32];
    if (total >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
    return buf;
}

} // namespace demo
