// HTTP/1.x request framing, parser and response writer. The framer decides, byte by byte and
// keeping its place between calls, when a request is complete or refused; the parser runs the
// same framer over one request held in memory (the server answers a single request per
// connection) and refuses anything outside its fixed limits; the writer produces every
// response, including the shared JSON error body.
#include "mrc_http.h"

#include <yyjson.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace mrc::internal {

namespace {

constexpr size_t k_max_header_block = 16384;
// The terminating CRLF CRLF may end up to four bytes past the largest header block.
constexpr size_t k_terminator_search = k_max_header_block + 4;
constexpr size_t k_max_request_line = 4096;
constexpr size_t k_method_cap = sizeof(mrc_http_req::method);
constexpr size_t k_target_cap = sizeof(mrc_http_req::raw_target);
constexpr size_t k_path_cap = sizeof(mrc_http_req::path);
constexpr size_t k_query_cap = sizeof(mrc_http_req::query);
constexpr size_t k_name_cap = sizeof(mrc_header::name);
constexpr size_t k_value_cap = sizeof(mrc_header::value);
// A chunk size this large cannot take another hex digit without leaving 64 bits.
constexpr uint64_t k_chunk_size_limit = uint64_t(1) << 60;

constexpr const char *k_msg_too_big = "Request body exceeds max_body_bytes";
constexpr const char *k_msg_nomem = "Out of memory";
constexpr const char *k_msg_chunk_crlf = "Malformed chunked encoding: missing CRLF";
constexpr const char *k_msg_chunk_empty = "Malformed chunked encoding: empty size";

// Byte classes for the two hot scans: header name bytes (33 to 126 except ":") and path bytes
// that may stand inside a segment (32 and up, except "/", "\\" and DEL).
constexpr uint8_t k_name_byte = 1;
constexpr uint8_t k_path_byte = 2;
struct byte_classes {
    uint8_t v[256];
    constexpr byte_classes() : v() {
        for (int c = 0; c < 256; c++) {
            uint8_t k = 0;
            if (c >= 33 && c <= 126 && c != ':') k |= k_name_byte;
            if (c >= 32 && c != 127 && c != '/' && c != '\\') k |= k_path_byte;
            v[c] = k;
        }
    }
    constexpr uint8_t operator[](uint8_t c) const { return v[c]; }
};
constexpr byte_classes k_byte_class;

// Parse outcome: the HTTP status (200 on success) and the constant refusal message.
struct outcome {
    int status;
    const char *msg;
};
constexpr outcome k_ok = {200, nullptr};

inline const uint8_t *find_byte(const uint8_t *p, const uint8_t *end, uint8_t c) {
    return static_cast<const uint8_t *>(memchr(p, c, static_cast<size_t>(end - p)));
}

inline bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// Offset of the first CRLF CRLF that lies wholly within p[0..n), or SIZE_MAX. Sets *bare_lf
// when an LF it passed before that one has no CR before it.
size_t find_header_end(const uint8_t *p, size_t n, int32_t *bare_lf) {
    if (n < 4) return SIZE_MAX;
    const uint8_t *end = p + n;
    const uint8_t *cur = p + 1;
    int32_t bare = 0;
    size_t at = SIZE_MAX;
    // The LF of the first CRLF must leave room for the second one before `end`.
    while (cur < end - 2) {
        const uint8_t *lf = find_byte(cur, end - 2, '\n');
        if (!lf) break;
        if (lf[-1] != '\r') {
            bare = 1;
        } else if (lf[1] == '\r' && lf[2] == '\n') {
            at = static_cast<size_t>(lf - 1 - p);
            break;
        }
        cur = lf + 1;
    }
    *bare_lf |= bare;
    return at;
}

// Copies n bytes (n < cap) into a fixed text field and terminates it.
inline void store_text(char *dst, const uint8_t *src, size_t n) {
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Decimal digits only, no sign or blanks, at most UINT64_MAX.
int parse_uint64_strict(const char *text, uint64_t *out) {
    if (!text || !*text) return -1;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
    }
    *out = v;
    return 0;
}

// The work of normalize_path, writing straight into `out`. Checking and splitting share one
// pass over the decoded bytes; a path without escapes is read in place.
int normalize_into(const char *raw_path, size_t raw_len, char *out, size_t out_cap) {
    if (raw_len < 1 || raw_len > k_path_cap - 1 || raw_path[0] != '/' || out_cap < 2) return -1;
    char work[k_path_cap];
    const char *s = raw_path;
    size_t n = raw_len;
    if (memchr(raw_path, '%', raw_len)) {
        int d = mrc_percent_decode(raw_path, raw_len, work, sizeof work, 0);
        if (d < 0) return -1;
        s = work;
        n = static_cast<size_t>(d);
    }
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (s[i] == '/') {
            i++;
            continue;
        }
        size_t start = i;
        while (i < n && (k_byte_class[static_cast<unsigned char>(s[i])] & k_path_byte)) i++;
        if (i < n && s[i] != '/') return -1; // control byte, backslash or DEL
        size_t len = i - start;
        if (s[start] == '.' && (len == 1 || (len == 2 && s[start + 1] == '.'))) return -1;
        if (o + 1 + len + 1 > out_cap) return -1;
        out[o++] = '/';
        memcpy(out + o, s + start, len);
        o += len;
    }
    if (o == 0) out[o++] = '/';
    out[o] = '\0';
    return 0;
}

// Decodes, then splits at "/", so an escaped slash separates and escaped dots are caught. Dot
// segments are refused rather than resolved: nothing can climb. A refusal leaves `out` empty
// rather than half-written.
int normalize_path(const char *raw_path, size_t raw_len, char *out, size_t out_cap) {
    if (out_cap == 0) return -1;
    if (normalize_into(raw_path, raw_len, out, out_cap) == 0) return 0;
    out[0] = '\0';
    return -1;
}

struct block_free {
    void operator()(uint8_t *p) const { free(p); }
};
using block_ptr = std::unique_ptr<uint8_t, block_free>;

// New block holding n bytes and a NUL, or null.
uint8_t *copy_body(const uint8_t *src, size_t n) {
    if (n == SIZE_MAX) return nullptr;
    uint8_t *b = static_cast<uint8_t *>(malloc(n + 1));
    if (!b) return nullptr;
    if (n) memcpy(b, src, n);
    b[n] = '\0';
    return b;
}

// Every field a caller may read is reset; header slots are written only as they are filled,
// so a small request never touches the 36 KiB header array.
void reset_record(mrc_http_req *r) {
    r->method[0] = '\0';
    r->raw_target[0] = '\0';
    r->path[0] = '\0';
    r->query[0] = '\0';
    r->header_count = 0;
    r->body = nullptr;
    r->body_len = 0;
    r->is_loopback_peer = 0;
}

struct header_scan {
    bool has_length = false;
    uint64_t length = 0;
    bool chunked = false;
};

// One header line (CR already dropped, not empty), checked and stored in the next slot.
// `cr_free`: the caller knows that the line holds no CR.
outcome parse_header_line(const uint8_t *line, size_t len, bool cr_free, mrc_http_req *r, header_scan *hs) {
    if (r->header_count >= MRC_MAX_HEADERS) return {431, "Too many request headers"};
    const uint8_t *end = line + len;
    // Fast scan over valid name bytes; a stop anywhere but at a colon means a bad name byte,
    // which is reported only after the colon and the name length (the refusal order).
    const uint8_t *p = line;
    while (p < end && (k_byte_class[*p] & k_name_byte)) p++;
    const uint8_t *colon = (p < end && *p == ':') ? p : find_byte(p, end, ':');
    if (!colon || colon == line) return {400, "Malformed header line"};
    size_t name_len = static_cast<size_t>(colon - line);
    if (name_len >= k_name_cap) return {431, "Header name too long"};
    if (p != colon) return {400, "Invalid header name"};
    const uint8_t *v = colon + 1;
    const uint8_t *ve = end;
    while (v < ve && is_blank(*v)) v++;
    while (ve > v && is_blank(ve[-1])) ve--;
    size_t value_len = static_cast<size_t>(ve - v);
    if (value_len >= k_value_cap) return {431, "Header value too long"};
    // A CR that does not end the line would let two readers of the same bytes see different
    // header fields.
    if (!cr_free && find_byte(v, ve, '\r')) return {400, "Invalid header value"};

    mrc_header *h = &r->headers[r->header_count++];
    store_text(h->name, line, name_len);
    store_text(h->value, v, value_len);

    if (name_len == 14 && mrc_strcasecmp(h->name, "Content-Length") == 0) {
        uint64_t n;
        if (parse_uint64_strict(h->value, &n) != 0) return {400, "Invalid Content-Length"};
        if (hs->has_length && n != hs->length) return {400, "Conflicting duplicate Content-Length"};
        hs->has_length = true;
        hs->length = n;
    } else if (name_len == 17 && mrc_strcasecmp(h->name, "Transfer-Encoding") == 0) {
        hs->chunked = true;
        if (mrc_strcasecmp(h->value, "chunked") != 0) return {501, "Unsupported Transfer-Encoding"};
    }
    return k_ok;
}

// The request line and header fields of a head of hdr_len bytes (the CRLF CRLF excluded).
// `crlf_only`: every LF of the head follows a CR.
outcome parse_head(const uint8_t *raw, size_t hdr_len, bool crlf_only, mrc_http_req *r, header_scan *hs) {
    const uint8_t *hdr_end = raw + hdr_len;
    if (memchr(raw, 0, hdr_len)) return {400, "NUL byte in HTTP headers"};

    // Request line.
    const uint8_t *lf = find_byte(raw, hdr_end, '\n');
    const uint8_t *line_end = lf ? lf : hdr_end;
    const uint8_t *rest = lf ? lf + 1 : hdr_end;
    if (line_end > raw && line_end[-1] == '\r') line_end--;
    size_t line_len = static_cast<size_t>(line_end - raw);
    if (line_len < 1 || line_len > k_max_request_line) return {400, "Invalid request line"};

    const uint8_t *sp1 = find_byte(raw, line_end, ' ');
    if (!sp1) return {400, "Malformed request line"};
    size_t method_len = static_cast<size_t>(sp1 - raw);
    if (method_len < 1 || method_len >= k_method_cap) return {400, "Invalid HTTP method"};
    for (const uint8_t *p = raw; p < sp1; p++)
        if (*p < 'A' || *p > 'Z') return {400, "Invalid HTTP method characters"};
    store_text(r->method, raw, method_len);

    const uint8_t *target = sp1 + 1;
    const uint8_t *sp2 = find_byte(target, line_end, ' ');
    if (!sp2) return {400, "Missing HTTP version"};
    size_t target_len = static_cast<size_t>(sp2 - target);
    if (target_len < 1 || target_len >= k_target_cap) return {414, "Request URI too long"};

    const uint8_t *version = sp2 + 1;
    if (line_end - version != 8 || (memcmp(version, "HTTP/1.1", 8) != 0 && memcmp(version, "HTTP/1.0", 8) != 0))
        return {505, "HTTP Version Not Supported"};

    store_text(r->raw_target, target, target_len);
    const uint8_t *qmark = find_byte(target, sp2, '?');
    size_t path_len = target_len;
    if (qmark) {
        size_t query_len = static_cast<size_t>(sp2 - qmark - 1);
        if (query_len >= k_query_cap) return {414, "Query string too long"};
        store_text(r->query, qmark + 1, query_len);
        path_len = static_cast<size_t>(qmark - target);
    }
    const char *path_text = reinterpret_cast<const char *>(target);
    if (path_len == 1 && path_text[0] == '*' && strcmp(r->method, "OPTIONS") == 0) {
        r->path[0] = '*';
        r->path[1] = '\0';
    } else if (normalize_path(path_text, path_len, r->path, k_path_cap) != 0) {
        return {400, "Invalid or unsafe request path"};
    }

    // Header lines: LF-separated, the CR before an LF dropped, empty lines skipped. The last
    // line's CRLF begins the CRLF CRLF, so a CR left at its end is a bare one.
    // When every LF follows a CR, one search finds both a line's end and any bare CR in it: no
    // LF comes before the first CR from the line's start, so a CRLF there ends a line that holds
    // no other CR, and no CR at all means the rest is one line without one. The line of any
    // other CR is left to the general loop, which refuses it.
    bool fast = crlf_only;
    for (const uint8_t *p = rest; p < hdr_end;) {
        const uint8_t *e, *next;
        if (fast) {
            const uint8_t *cr = find_byte(p, hdr_end, '\r');
            if (cr && (cr + 1 == hdr_end || cr[1] != '\n')) {
                fast = false;
                continue;
            }
            e = cr ? cr : hdr_end;
            next = cr ? cr + 2 : hdr_end;
        } else {
            const uint8_t *nl = find_byte(p, hdr_end, '\n');
            e = nl ? nl : hdr_end;
            next = nl ? nl + 1 : hdr_end;
            if (nl && e > p && e[-1] == '\r') e--;
        }
        if (e > p) {
            outcome o = parse_header_line(p, static_cast<size_t>(e - p), fast, r, hs);
            if (o.status != 200) return o;
        }
        p = next;
    }
    if (hs->has_length && hs->chunked) return {400, "Conflicting Content-Length and Transfer-Encoding"};
    return k_ok;
}

// ---- framing ----

// Endpoints that anyone may call before a token is checked take only a small body: their JSON
// is parsed before the caller is known, and a parsed tree is many times its text.
struct endpoint_limit_row {
    const char *method;
    const char *path;
    uint32_t max_body;
};
constexpr uint32_t k_small_body = 4096;
constexpr endpoint_limit_row k_endpoint_limits[] = {
    {"POST", "/api/v1/pair/start", k_small_body},
    {"POST", "/api/v1/pair/verify", k_small_body},
};
constexpr const char *k_msg_endpoint_too_big = "Request body too large for this endpoint";

constexpr uint32_t smallest_endpoint_limit() {
    uint32_t m = UINT32_MAX;
    for (const endpoint_limit_row &row : k_endpoint_limits)
        if (row.max_body < m) m = row.max_body;
    return m;
}

// Whether a body of n bytes passes the limit of the request's endpoint. Bodies within the
// smallest such limit, nearly all of them, are not looked up at all.
bool passes_endpoint_limit(const mrc_http_req *r, uint64_t n) {
    if (n <= smallest_endpoint_limit()) return false;
    for (const endpoint_limit_row &row : k_endpoint_limits)
        if (n > row.max_body && strcmp(r->method, row.method) == 0 && strcmp(r->path, row.path) == 0) return true;
    return false;
}

// Phases of the framer, in the order a request passes them.
enum phase : int32_t {
    ph_head,        // looking for the CRLF CRLF that ends the head
    ph_length,      // reading a body of declared length
    ph_chunk_size,  // reading a chunk-size line
    ph_chunk_data,  // reading chunk data
    ph_chunk_crlf,  // the CRLF after chunk data
    ph_trailer,     // trailer fields after the last chunk, up to the empty line
    ph_end,         // answered
};

// The trailer section (after the last chunk's line, its empty line included) is bounded like a
// header block.
constexpr size_t k_max_trailer = k_max_header_block;

// Where decoded chunk data goes during a whole-buffer parse: moved to the start of the input's
// own buffer (`in_place`), or copied into one block sized for the input's rest at the first
// chunk. The framer alone (the socket reader's use) decodes nothing.
struct body_sink {
    uint8_t *in_place = nullptr;
    block_ptr block;
    size_t cap = 0; // bytes the block can take before its NUL
    size_t len = 0;
    bool failed = false;

    void take(const uint8_t *src, size_t n, size_t input_left, uint32_t max_body) {
        if (failed || n == 0) return;
        if (in_place) {
            memmove(in_place + len, src, n); // decoded bytes never overtake those still to read
        } else {
            if (len + n > cap) {
                size_t bound = input_left < max_body ? input_left : static_cast<size_t>(max_body);
                if (bound < len + n) bound = len + n;
                if (bound == SIZE_MAX) {
                    failed = true;
                    return;
                }
                void *p = block ? realloc(block.get(), bound + 1) : malloc(bound + 1);
                if (!p) {
                    failed = true;
                    return;
                }
                block.release();
                block.reset(static_cast<uint8_t *>(p));
                cap = bound;
            }
            memcpy(block.get() + len, src, n);
        }
        len += n;
    }
};

// Sets up a framer whose members hold their initial values.
void frame_start(mrc_framer *f, uint32_t max_body, mrc_http_req *head) {
    f->max_body = max_body;
    f->head = head;
    f->phase = ph_head;
    reset_record(head);
}

int frame_answer(mrc_framer *f, int answer) {
    f->answer = answer;
    f->phase = ph_end;
    return answer;
}

int frame_refuse(mrc_framer *f, int status, const char *msg) {
    f->status = status;
    f->msg = msg;
    return frame_answer(f, MRC_FRAME_REFUSED);
}

int frame_done(mrc_framer *f, size_t end) {
    f->end = end;
    return frame_answer(f, MRC_FRAME_DONE);
}

// The head is complete: parse it and choose how the body is framed.
int frame_head(mrc_framer *f, const uint8_t *data) {
    header_scan hs;
    outcome o = parse_head(data, f->head_len, f->bare_lf == 0, f->head, &hs);
    if (o.status != 200) return frame_refuse(f, o.status, o.msg);
    f->pos = f->head_len + 4;
    if (hs.chunked) {
        f->framing = MRC_FRAMING_CHUNKED;
        f->phase = ph_chunk_size;
        return MRC_FRAME_MORE;
    }
    if (!hs.has_length) return frame_done(f, f->pos); // a POST takes what came with the head
    if (hs.length > f->max_body) return frame_refuse(f, 413, k_msg_too_big);
    if (passes_endpoint_limit(f->head, hs.length)) return frame_refuse(f, 413, k_msg_endpoint_too_big);
    f->framing = MRC_FRAMING_LENGTH;
    f->length = hs.length;
    f->left = hs.length;
    f->phase = ph_length;
    return MRC_FRAME_MORE;
}

// One byte of a chunk-size line: hex digits, then an ignored extension after a blank or ";".
// The first fault is kept and reported when the line ends, as a line without its CRLF is
// refused for that instead.
void size_line_byte(mrc_framer *f, uint8_t c) {
    if (f->fault_msg || f->size_ext) return;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (is_blank(c) || c == ';') {
        if (!f->size_digits) {
            f->fault_status = 400;
            f->fault_msg = k_msg_chunk_empty;
        }
        f->size_ext = 1;
        return;
    } else {
        f->fault_status = 400;
        f->fault_msg = "Malformed chunked encoding: invalid hex size";
        return;
    }
    if (f->chunk_size >= k_chunk_size_limit) {
        f->fault_status = 413;
        f->fault_msg = "Chunk size overflow";
        return;
    }
    f->chunk_size = f->chunk_size * 16 + static_cast<uint64_t>(d);
    f->size_digits = 1;
}

// A chunk-size line ended (its CRLF excluded) after `line_len` bytes.
int size_line_end(mrc_framer *f, size_t line_len) {
    if (line_len == 0) return frame_refuse(f, 400, k_msg_chunk_empty);
    if (f->fault_msg) return frame_refuse(f, f->fault_status, f->fault_msg);
    uint64_t size = f->chunk_size;
    f->chunk_size = 0;
    f->size_digits = 0;
    f->size_ext = 0;
    if (size == 0) {
        f->phase = ph_trailer;
        f->trailer_match = 2; // the CRLF of the last chunk's line may begin the final CRLF CRLF
        f->trailer_len = 0;
        return MRC_FRAME_MORE;
    }
    if (size > f->max_body || f->body_len + size > f->max_body) return frame_refuse(f, 413, k_msg_too_big);
    if (passes_endpoint_limit(f->head, f->body_len + size)) return frame_refuse(f, 413, k_msg_endpoint_too_big);
    f->left = size;
    f->phase = ph_chunk_data;
    return MRC_FRAME_MORE;
}

int frame_run(mrc_framer *f, const uint8_t *data, size_t len, body_sink *sink) {
    while (f->phase != ph_end) {
        switch (f->phase) {
        case ph_head: {
            size_t window = len < k_terminator_search ? len : k_terminator_search;
            size_t from = f->pos > 3 ? f->pos - 3 : 0;
            size_t at = from < window ? find_header_end(data + from, window - from, &f->bare_lf) : SIZE_MAX;
            if (at != SIZE_MAX) {
                f->head_len = from + at;
                if (frame_head(f, data) != MRC_FRAME_MORE) return f->answer;
                break;
            }
            f->pos = window;
            if (window == k_terminator_search) return frame_refuse(f, 431, "Request header fields too large");
            return MRC_FRAME_MORE;
        }
        case ph_length: {
            size_t have = len - f->pos;
            if (have >= f->left) return frame_done(f, f->pos + static_cast<size_t>(f->left));
            f->left -= have;
            f->pos = len;
            return MRC_FRAME_MORE;
        }
        case ph_chunk_size: {
            // The line runs from `pos` to the first CRLF; a CR not followed by LF is a byte of it.
            size_t i = f->pos + f->line_len;
            for (;; i++) {
                if (i >= len) break;
                uint8_t c = data[i];
                if (c == '\r') {
                    if (i + 1 >= len) break;
                    if (data[i + 1] == '\n') break;
                }
                size_line_byte(f, c);
            }
            if (i + 1 >= len) { // no CRLF yet (a CR at the very end waits for its LF)
                f->line_len = i - f->pos;
                return MRC_FRAME_MORE;
            }
            size_t line_len = i - f->pos;
            f->line_len = 0;
            f->pos = i + 2;
            if (size_line_end(f, line_len) != MRC_FRAME_MORE) return f->answer;
            break;
        }
        case ph_chunk_data: {
            size_t have = len - f->pos;
            size_t n = have < f->left ? have : static_cast<size_t>(f->left);
            if (sink) sink->take(data + f->pos, n, len - f->pos, f->max_body);
            f->pos += n;
            f->left -= n;
            f->body_len += n;
            if (f->left) return MRC_FRAME_MORE;
            f->phase = ph_chunk_crlf;
            break;
        }
        case ph_chunk_crlf:
            if (len - f->pos < 2) return MRC_FRAME_MORE;
            if (data[f->pos] != '\r' || data[f->pos + 1] != '\n')
                return frame_refuse(f, 400, "Malformed chunked encoding: missing chunk CRLF");
            f->pos += 2;
            f->phase = ph_chunk_size;
            break;
        case ph_trailer:
            // Trailer fields are read and ignored; they end at the first CRLF CRLF, counting the
            // CRLF of the last chunk's line.
            while (f->pos < len) {
                uint8_t c = data[f->pos++];
                static const uint8_t k_end[4] = {'\r', '\n', '\r', '\n'};
                if (++f->trailer_len > k_max_trailer) return frame_refuse(f, 431, "Request header fields too large");
                f->trailer_match = c == k_end[f->trailer_match] ? f->trailer_match + 1 : (c == '\r' ? 1 : 0);
                if (f->trailer_match == 4) return frame_done(f, f->pos);
            }
            return MRC_FRAME_MORE;
        default:
            return f->answer;
        }
    }
    return f->answer;
}

// The refusal for input that ended while the framer still wanted bytes.
outcome refusal_at_end(const mrc_framer &f, size_t len) {
    switch (f.phase) {
    case ph_head:
        if (len > k_max_header_block) return {431, "Request header fields too large"};
        return {400, "Incomplete HTTP headers"};
    case ph_length: return {400, "Truncated request body"};
    case ph_chunk_size: return {400, k_msg_chunk_crlf};
    case ph_chunk_data:
    case ph_chunk_crlf: return {400, "Malformed chunked encoding: truncated chunk"};
    default: return {400, "Malformed chunked encoding: incomplete trailer"};
    }
}

// With `in_place` (the writable buffer holding `raw`) the body is moved to the start of that
// buffer, which the record then owns, instead of being copied. The framer is compiled into this
// whole-buffer parse (flatten), without calls between framer and parser, as well as kept apart for
// the socket reader's calls.
__attribute__((flatten)) outcome parse_request(const uint8_t *raw, size_t raw_len, uint32_t max_body,
                                               mrc_http_req *r, uint8_t *in_place = nullptr) {
    if (!raw || raw_len == 0) {
        reset_record(r);
        return {400, "Empty HTTP request"};
    }
    mrc_framer f; // its members start at their initial values
    frame_start(&f, max_body, r);
    body_sink sink;
    sink.in_place = in_place;
    int answer = frame_run(&f, raw, raw_len, &sink);
    if (answer == MRC_FRAME_REFUSED) return {f.status, f.msg};
    if (answer == MRC_FRAME_MORE) return refusal_at_end(f, raw_len);

    const uint8_t *body_part = raw + f.head_len + 4;
    size_t n;
    switch (f.framing) {
    case MRC_FRAMING_CHUNKED:
        if (sink.failed) return {500, k_msg_nomem};
        if (in_place) {
            in_place[sink.len] = '\0';
            r->body = in_place;
        } else {
            if (!sink.block) {
                sink.block.reset(static_cast<uint8_t *>(malloc(1)));
                if (!sink.block) return {500, k_msg_nomem};
            }
            sink.block.get()[sink.len] = '\0';
            r->body = sink.block.release();
        }
        r->body_len = sink.len;
        return k_ok;
    case MRC_FRAMING_LENGTH:
        n = static_cast<size_t>(f.length); // at most max_body
        break;
    default: {
        // Without framing only a POST takes the rest of the input as its body.
        size_t rest = raw_len - f.head_len - 4;
        if (rest == 0 || strcmp(r->method, "POST") != 0) return k_ok;
        if (rest > max_body) return {413, k_msg_too_big};
        if (passes_endpoint_limit(r, rest)) return {413, k_msg_endpoint_too_big};
        n = rest;
        break;
    }
    }
    if (in_place) {
        memmove(in_place, body_part, n);
        in_place[n] = '\0'; // the buffer holds more than the body: the header block came first
        r->body = in_place;
    } else {
        r->body = copy_body(body_part, n);
        if (!r->body) return {500, k_msg_nomem};
    }
    r->body_len = n;
    return k_ok;
}

// ---- response writer ----

struct reason_row {
    int status;
    const char *reason;
};

constexpr reason_row k_reasons[] = {
    {200, "OK"},
    {202, "Accepted"},
    {204, "No Content"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

const char *status_reason(int status) {
    for (const reason_row &row : k_reasons)
        if (row.status == status) return row.reason;
    return "Error";
}

constexpr char k_status_prefix[] = "HTTP/1.1 ";
// Follows the reason phrase: ends the status line and carries CORS and connection policy.
#define MRC_CORS_LINES                                                                                                 \
    "Access-Control-Allow-Origin: *\r\n"                                                                               \
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"                                                             \
    "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"                                    \
    "Access-Control-Max-Age: 86400\r\n"
constexpr char k_cors_lines[] = MRC_CORS_LINES;
constexpr char k_fixed_block[] = "\r\n" MRC_CORS_LINES
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Connection: close\r\n";
#undef MRC_CORS_LINES
constexpr char k_ct_prefix[] = "Content-Type: ";
constexpr char k_cl_prefix[] = "Content-Length: ";

// Decimal text of v into buf (at least 21 bytes), without NUL; returns the length.
size_t format_decimal(char *buf, uint64_t v) {
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
    return n;
}

size_t format_status(char *buf, int status) {
    if (status >= 0) return format_decimal(buf, static_cast<uint64_t>(status));
    buf[0] = '-';
    return 1 + format_decimal(buf + 1, static_cast<uint64_t>(-static_cast<int64_t>(status)));
}

// Appends bytes known to fit (the caller reserved the whole response).
inline void put(mrc_buf *b, const void *p, size_t n) {
    memcpy(b->data + b->len, p, n);
    b->len += n;
}

struct mut_doc_free {
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
struct text_free {
    void operator()(char *p) const { free(p); }
};

} // namespace

namespace {

int parse_into(const uint8_t *raw, size_t raw_len, uint8_t *in_place, uint32_t max_body, mrc_http_req *out_req,
               int *out_http_status, const char **out_err_msg) {
    outcome o = {400, "Bad Request"};
    if (out_req) {
        o = parse_request(raw, raw_len, max_body, out_req, in_place);
        if (o.status != 200) {
            if (out_req->body == in_place) out_req->body = nullptr; // still the caller's buffer
            mrc_http_req_free(out_req); // a refusal leaves nothing owned
        }
    }
    if (out_http_status) *out_http_status = o.status;
    if (out_err_msg) *out_err_msg = o.msg;
    return o.status == 200 ? 0 : -1;
}

} // namespace

void mrc_frame_init(mrc_framer *f, uint32_t max_body, mrc_http_req *head) {
    *f = mrc_framer();
    frame_start(f, max_body, head);
}

int mrc_frame_feed(mrc_framer *f, const uint8_t *data, size_t len) {
    if (f->phase == ph_end) return f->answer;
    return frame_run(f, data, len, nullptr);
}

int mrc_http_parse(const uint8_t *raw, size_t raw_len, uint32_t max_body, mrc_http_req *out_req,
                   int *out_http_status, const char **out_err_msg) {
    return parse_into(raw, raw_len, nullptr, max_body, out_req, out_http_status, out_err_msg);
}

int mrc_http_parse_buf(mrc_buf *raw, uint32_t max_body, mrc_http_req *out_req, int *out_http_status,
                       const char **out_err_msg) {
    uint8_t *data = raw ? raw->data : nullptr;
    int rc = parse_into(data, raw ? raw->len : 0, data, max_body, out_req, out_http_status, out_err_msg);
    if (rc == 0 && data && out_req->body == data) mrc_buf_init(raw); // the record owns the block now
    return rc;
}

const char *mrc_http_header(const mrc_http_req *req, const char *name) {
    if (!req || !name) return nullptr;
    // Names that differ in their first byte beyond case are passed over without a comparison:
    // bytes equal apart from case are equal in every bit but 0x20.
    const unsigned char first = static_cast<unsigned char>(name[0]) | 0x20;
    for (int32_t i = 0; i < req->header_count && i < MRC_MAX_HEADERS; i++) {
        const char *h = req->headers[i].name;
        if ((static_cast<unsigned char>(h[0]) | 0x20) == first && mrc_strcasecmp(h, name) == 0) return req->headers[i].value;
    }
    return nullptr;
}

void mrc_http_req_free(mrc_http_req *req) {
    if (!req) return;
    free(req->body);
    req->body = nullptr;
    req->body_len = 0;
}

namespace {

// One answer; without `has_length` the body runs until the connection closes.
int build_answer(mrc_buf *out, int status, const char *reason, const char *content_type, const char *extra_headers,
                 const void *body, size_t body_len, bool has_length) {
    if (!out) return -1;
    if (!reason) reason = status_reason(status);
    // A null body has no bytes, whatever length came with it.
    if (!body) body_len = 0;
    const size_t body_out = has_length ? body_len : 0;
    char status_text[24];
    size_t status_len = format_status(status_text, status);
    char length_text[24];
    size_t length_len = has_length ? format_decimal(length_text, body_len) : 0;
    size_t reason_len = strlen(reason);
    size_t ct_len = content_type ? strlen(content_type) : 0;
    size_t extra_len = extra_headers ? strlen(extra_headers) : 0;
    if (body_out > SIZE_MAX / 2 || reason_len > SIZE_MAX / 8 || ct_len > SIZE_MAX / 8 || extra_len > SIZE_MAX / 8)
        return -1;

    size_t total = sizeof k_status_prefix - 1 + status_len + 1 + reason_len + sizeof k_fixed_block - 1 + extra_len +
                   2 + body_out;
    if (ct_len) total += sizeof k_ct_prefix - 1 + ct_len + 2;
    if (has_length) total += sizeof k_cl_prefix - 1 + length_len + 2;
    if (mrc_buf_reserve(out, total) != 0) return -1;

    put(out, k_status_prefix, sizeof k_status_prefix - 1);
    put(out, status_text, status_len);
    put(out, " ", 1);
    put(out, reason, reason_len);
    put(out, k_fixed_block, sizeof k_fixed_block - 1);
    if (ct_len) {
        put(out, k_ct_prefix, sizeof k_ct_prefix - 1);
        put(out, content_type, ct_len);
        put(out, "\r\n", 2);
    }
    if (extra_len) put(out, extra_headers, extra_len);
    if (has_length) {
        put(out, k_cl_prefix, sizeof k_cl_prefix - 1);
        put(out, length_text, length_len);
        put(out, "\r\n", 2);
    }
    put(out, "\r\n", 2);
    if (body_out) put(out, body, body_out);
    out->data[out->len] = '\0';
    return 0;
}

} // namespace

int mrc_http_build_response(mrc_buf *out, int status, const char *reason, const char *content_type,
                            const char *extra_headers, const void *body, size_t body_len) {
    // 204 has no content; a 304 would announce the length of the unchanged file, so neither says one.
    return build_answer(out, status, reason, content_type, extra_headers, body, body_len, status != 204 && status != 304);
}

int mrc_http_build_stream_head(mrc_buf *out, const char *content_type, const char *extra_headers) {
    return build_answer(out, 200, nullptr, content_type, extra_headers, nullptr, 0, false);
}

namespace {

// The compact text {"ok":false,"code":...,"error":...} (heap, for free), or null when out of
// memory or when `message` is not valid UTF-8.
char *write_err_text(const char *code_str, const char *message, size_t *len) {
    // The three-member document lives in a stack pool: no heap work for it (the members only
    // reference the texts). Only the written text comes from the heap.
    alignas(16) char pool[2048];
    yyjson_alc alc;
    if (!yyjson_alc_pool_init(&alc, pool, sizeof pool)) return nullptr;
    std::unique_ptr<yyjson_mut_doc, mut_doc_free> doc(yyjson_mut_doc_new(&alc));
    if (!doc) return nullptr;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    if (!root) return nullptr;
    yyjson_mut_doc_set_root(d, root);
    if (!yyjson_mut_obj_add_bool(d, root, "ok", false) ||
        !yyjson_mut_obj_add_str(d, root, "code", code_str ? code_str : "error") ||
        !yyjson_mut_obj_add_str(d, root, "error", message ? message : "error"))
        return nullptr;
    return yyjson_mut_write(d, 0, len);
}

} // namespace

int mrc_http_build_json_err(mrc_buf *out, int http_status, const char *code_str, const char *message,
                            const char *extra_headers) {
    if (!out) return -1;
    size_t len = 0;
    // Fails on text that is not valid UTF-8; nothing has been appended then.
    std::unique_ptr<char, text_free> text(write_err_text(code_str, message, &len));
    if (!text) return -1;
    return mrc_http_build_response(out, http_status, nullptr, MRC_JSON_CT, extra_headers, text.get(), len);
}

void mrc_http_drop_cors(mrc_buf *out, size_t from) {
    if (!out || !out->data || from >= out->len) return;
    char *start = reinterpret_cast<char *>(out->data) + from;
    size_t n = out->len - from;
    const char *eol = static_cast<const char *>(memchr(start, '\n', n));
    if (!eol) return;
    size_t at = static_cast<size_t>(eol + 1 - start);
    const size_t cors = sizeof k_cors_lines - 1;
    if (n - at < cors || memcmp(start + at, k_cors_lines, cors) != 0) return;
    memmove(start + at, start + at + cors, n - at - cors + 1); // the NUL after the answer too
    out->len -= cors;
}

void mrc_http_build_nomem(mrc_buf *out) { mrc_http_build_json_err(out, 500, "nomem", k_msg_nomem, nullptr); }

int mrc_http_json_err_body(mrc_buf *out, const char *code_str, const char *message) {
    if (!out) return -1;
    size_t len = 0;
    std::unique_ptr<char, text_free> text(write_err_text(code_str, message, &len));
    return text ? mrc_buf_append(out, text.get(), len) : -1;
}

} // namespace mrc::internal
