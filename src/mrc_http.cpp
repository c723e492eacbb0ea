// HTTP/1.x request parser and response writer. The parser takes one complete request held in
// memory (the server answers a single request per connection) and refuses anything outside its
// fixed limits; the writer produces every response, including the shared JSON error body.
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

// Offset of the first CRLF CRLF that lies wholly within p[0..n), or SIZE_MAX.
size_t find_header_end(const uint8_t *p, size_t n) {
    if (n < 4) return SIZE_MAX;
    const uint8_t *end = p + n;
    const uint8_t *cur = p + 1;
    // The LF of the first CRLF must leave room for the second one before `end`.
    while (cur < end - 2) {
        const uint8_t *lf = find_byte(cur, end - 2, '\n');
        if (!lf) break;
        if (lf[1] == '\r' && lf[2] == '\n' && lf[-1] == '\r') return static_cast<size_t>(lf - 1 - p);
        cur = lf + 1;
    }
    return SIZE_MAX;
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

// Chunked transfer coding of a complete body part into one new NUL-terminated block (empty
// text when the body is empty). Trailer fields after the last chunk are not examined. With
// `in_place` (the start of the writable buffer that holds `in`, before it) the data is decoded
// into that buffer instead: decoded bytes never overtake the bytes still to be read.
int decode_chunked(const uint8_t *in, size_t in_len, uint32_t max_body, uint8_t **out_body, size_t *out_len,
                   int *out_status, const char **out_err, uint8_t *in_place = nullptr) {
    auto refuse = [&](int status, const char *msg) {
        *out_status = status;
        *out_err = msg;
        return -1;
    };
    if (in_len < 2) return refuse(400, k_msg_chunk_crlf);
    block_ptr acc; // sized once for the whole body at the first chunk; released on every refusal
    size_t acc_len = 0;
    const uint8_t *end = in + in_len;
    const uint8_t *pos = in;
    for (;;) {
        // First CRLF at or after pos with both bytes inside the input.
        const uint8_t *crlf = nullptr;
        for (const uint8_t *cr = pos; cr < end - 1; cr++) {
            cr = find_byte(cr, end - 1, '\r');
            if (!cr) break;
            if (cr[1] == '\n') {
                crlf = cr;
                break;
            }
        }
        if (!crlf) return refuse(400, k_msg_chunk_crlf);
        if (crlf == pos) return refuse(400, k_msg_chunk_empty);

        uint64_t size = 0;
        bool any_digit = false;
        for (const uint8_t *p = pos; p < crlf; p++) {
            uint8_t c = *p;
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else if (is_blank(c) || c == ';') {
                if (!any_digit) return refuse(400, k_msg_chunk_empty);
                break; // chunk extensions are ignored
            } else {
                return refuse(400, "Malformed chunked encoding: invalid hex size");
            }
            if (size >= k_chunk_size_limit) return refuse(413, "Chunk size overflow");
            size = size * 16 + static_cast<uint64_t>(d);
            any_digit = true;
        }

        const uint8_t *data = crlf + 2;
        size_t left = static_cast<size_t>(end - data);
        if (size == 0) {
            if (left < 2) return refuse(400, "Malformed chunked encoding: incomplete trailer");
            if (in_place) {
                in_place[acc_len] = '\0';
                *out_body = in_place;
                *out_len = acc_len;
                return 0;
            }
            if (!acc) {
                acc.reset(static_cast<uint8_t *>(malloc(1)));
                if (!acc) return refuse(500, k_msg_nomem);
            }
            acc.get()[acc_len] = '\0';
            *out_body = acc.release();
            *out_len = acc_len;
            return 0;
        }
        if (size > max_body || acc_len + size > max_body) return refuse(413, k_msg_too_big);
        size_t n = static_cast<size_t>(size); // at most max_body, so it fits
        if (n > left || left - n < 2) return refuse(400, "Malformed chunked encoding: truncated chunk");
        if (data[n] != '\r' || data[n + 1] != '\n') return refuse(400, "Malformed chunked encoding: missing chunk CRLF");
        if (in_place) {
            memmove(in_place + acc_len, data, n);
        } else if (!acc) {
            // The decoded rest never exceeds the input left, nor the limit.
            size_t bound = left < max_body ? left : static_cast<size_t>(max_body);
            if (bound == SIZE_MAX) return refuse(500, k_msg_nomem);
            acc.reset(static_cast<uint8_t *>(malloc(bound + 1)));
            if (!acc) return refuse(500, k_msg_nomem);
        }
        if (!in_place) memcpy(acc.get() + acc_len, data, n);
        acc_len += n;
        pos = data + n + 2;
        if (static_cast<size_t>(end - pos) < 2) return refuse(400, k_msg_chunk_crlf);
    }
}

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
outcome parse_header_line(const uint8_t *line, size_t len, mrc_http_req *r, header_scan *hs) {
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

// With `in_place` (the writable buffer holding `raw`) the body is moved to the start of that
// buffer, which the record then owns, instead of being copied.
outcome parse_request(const uint8_t *raw, size_t raw_len, uint32_t max_body, mrc_http_req *r,
                      uint8_t *in_place = nullptr) {
    if (!raw || raw_len == 0) return {400, "Empty HTTP request"};

    size_t hdr_len = find_header_end(raw, raw_len < k_terminator_search ? raw_len : k_terminator_search);
    if (hdr_len == SIZE_MAX) {
        if (raw_len > k_max_header_block) return {431, "Request header fields too large"};
        return {400, "Incomplete HTTP headers"};
    }
    const uint8_t *hdr_end = raw + hdr_len;
    const uint8_t *body_part = hdr_end + 4;
    size_t body_part_len = raw_len - hdr_len - 4;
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

    // Header lines: LF-separated, one trailing CR dropped, empty lines skipped.
    header_scan hs;
    for (const uint8_t *p = rest; p < hdr_end;) {
        const uint8_t *nl = find_byte(p, hdr_end, '\n');
        const uint8_t *e = nl ? nl : hdr_end;
        const uint8_t *next = nl ? nl + 1 : hdr_end;
        if (e > p && e[-1] == '\r') e--;
        if (e > p) {
            outcome o = parse_header_line(p, static_cast<size_t>(e - p), r, &hs);
            if (o.status != 200) return o;
        }
        p = next;
    }
    if (hs.has_length && hs.chunked) return {400, "Conflicting Content-Length and Transfer-Encoding"};

    if (hs.chunked) {
        outcome o = {400, "Bad Request"};
        if (decode_chunked(body_part, body_part_len, max_body, &r->body, &r->body_len, &o.status, &o.msg,
                           in_place) != 0)
            return o;
        return k_ok;
    }
    size_t n;
    if (hs.has_length) {
        if (hs.length > max_body) return {413, k_msg_too_big};
        if (hs.length > body_part_len) return {400, "Truncated request body"};
        n = static_cast<size_t>(hs.length);
    } else {
        // Without framing only a POST takes the rest of the input as its body.
        if (body_part_len == 0 || strcmp(r->method, "POST") != 0) return k_ok;
        if (body_part_len > max_body) return {413, k_msg_too_big};
        n = body_part_len;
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
    {505, "HTTP Version Not Supported"},
};

const char *status_reason(int status) {
    for (const reason_row &row : k_reasons)
        if (row.status == status) return row.reason;
    return "Error";
}

constexpr char k_status_prefix[] = "HTTP/1.1 ";
// Follows the reason phrase: ends the status line and carries CORS and connection policy.
constexpr char k_fixed_block[] = "\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                                 "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"
                                 "Access-Control-Max-Age: 86400\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Connection: close\r\n";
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
        reset_record(out_req);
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
    for (int32_t i = 0; i < req->header_count && i < MRC_MAX_HEADERS; i++)
        if (mrc_strcasecmp(req->headers[i].name, name) == 0) return req->headers[i].value;
    return nullptr;
}

void mrc_http_req_free(mrc_http_req *req) {
    if (!req) return;
    free(req->body);
    req->body = nullptr;
    req->body_len = 0;
}

int mrc_http_build_response(mrc_buf *out, int status, const char *reason, const char *content_type,
                            const char *extra_headers, const void *body, size_t body_len) {
    if (!out) return -1;
    if (!reason) reason = status_reason(status);
    // A null body has no bytes, whatever length came with it.
    if (!body) body_len = 0;
    // 204 has no content; a 304 would announce the length of the unchanged file, so neither says one.
    const bool has_length = status != 204 && status != 304;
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

int mrc_http_build_json_err(mrc_buf *out, int http_status, const char *code_str, const char *message,
                            const char *extra_headers) {
    if (!out) return -1;
    // The three-member document lives in a stack pool: no heap work for it (the members only
    // reference the texts). Only the written text comes from the heap.
    alignas(16) char pool[2048];
    yyjson_alc alc;
    if (!yyjson_alc_pool_init(&alc, pool, sizeof pool)) return -1;
    std::unique_ptr<yyjson_mut_doc, mut_doc_free> doc(yyjson_mut_doc_new(&alc));
    if (!doc) return -1;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    if (!root) return -1;
    yyjson_mut_doc_set_root(d, root);
    if (!yyjson_mut_obj_add_bool(d, root, "ok", false) ||
        !yyjson_mut_obj_add_str(d, root, "code", code_str ? code_str : "error") ||
        !yyjson_mut_obj_add_str(d, root, "error", message ? message : "error"))
        return -1;
    size_t len = 0;
    // Fails on text that is not valid UTF-8; nothing has been appended then.
    std::unique_ptr<char, text_free> text(yyjson_mut_write(d, 0, &len));
    doc.reset();
    if (!text) return -1;
    return mrc_http_build_response(out, http_status, nullptr, MRC_JSON_CT, extra_headers, text.get(), len);
}

} // namespace mrc::internal
