// HTTP request parser and response writer: accepted requests and their fields, every refusal
// with its status and message, the exact limits and one past them, chunked bodies, and the
// response bytes and JSON error body.
#include <gtest/gtest.h>

#include "mrc_routes.h"

// The library's internal modules, reached through the internal static library.
using namespace mrc::internal;

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Equals 0x1000, so a chunk-size line of "1001" (4097) is the smallest one past it. The pairing
// endpoint tests pass a larger limit instead, because their own cap is also 4096 and the general
// refusal would otherwise answer first.
constexpr uint32_t k_limit = 4096; // max_body for most cases

// "LINE\r\nHEADERS\r\nBODY"; every header in `headers` ends with "\r\n".
std::string rq(const std::string &line, const std::string &headers = "", const std::string &body = "") {
    // The request line gets its own CRLF, and the lone CRLF after the headers closes the block.
    // With no headers the two meet as the terminator: "GET / HTTP/1.1" is 14 bytes, so rq of it is
    // 18.
    return line + "\r\n" + headers + "\r\n" + body;
}

std::string rep(size_t n, char c = 'a') { return std::string(n, c); }

// n header lines "H<i>: v".
std::string many_headers(int n) {
    // Lines are 7 or 8 bytes long, so 65 of them come to 510 bytes. That is far below the header
    // block limit, which leaves the header count as the limit being tested.
    std::string h;
    for (int i = 0; i < n; i++) h += "H" + std::to_string(i) + ": v\r\n";
    return h;
}

// A request whose header block (everything before the CRLF CRLF) is exactly n bytes.
std::string block_of(size_t n) {
    // Precondition: n is at least 20, the 14-byte request line plus the shortest added header
    // "\r\nX10:". Between 15 and 19 the unsigned arithmetic below would wrap.
    std::string b = "GET / HTTP/1.1";
    // Numbering from 10 keeps the name at three bytes ("X10", "X11"), which the fixed 4 subtracted
    // below for name and colon depends on. A 16384-byte block needs 41 headers, X10 to X50, so it
    // stays under the 64-header limit too.
    for (int i = 10; b.size() < n; i++) {
        size_t left = n - b.size() - 2; // after the line's leading CRLF
        // A round adds take + 2 bytes. Taking 400 while more than 500 remain leaves at least 99
        // for the next round, so take - 4 cannot go below zero and the last header lands exactly
        // on n. For n = 16384, forty rounds of 402 bytes bring b to 16094, and a final take of 288
        // plus its CRLF reaches 16384. Values stay at 496 bytes or less, inside the 511-byte
        // limit.
        size_t take = left <= 500 ? left : 400;
        b += "\r\nX" + std::to_string(i) + ":" + rep(take - 4);
    }
    return b + "\r\n\r\n";
}

// Runs the parser on an exact-size heap copy (so a sanitizer sees any read past the input) into
// a record pre-filled with garbage (so every reported field must have been written).
struct parse_run {
    int rc = 0;
    int status = 0;
    const char *msg = nullptr;
    // On the heap because the record carries its texts inline, with room for MRC_MAX_HEADERS names
    // and values.
    std::unique_ptr<mrc_http_req> req{new mrc_http_req};

    explicit parse_run(const std::string &raw, uint32_t max_body = k_limit) {
        // Also makes the later checks meaningful on refusals: a body pointer, count or flag that
        // the parser left alone would still hold 0xA5 bytes and fail the comparison with null or
        // 0.
        memset(req.get(), 0xA5, sizeof *req);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[raw.size() + 1]);
        memcpy(copy.get(), raw.data(), raw.size());
        rc = mrc_http_parse(copy.get(), raw.size(), max_body, req.get(), &status, &msg);
        // Runs for each parse_run, so every table in this file that builds one exercises both
        // entry points without asking for it. It must come after the parse above, whose rc,
        // status, msg and record it compares against.
        expect_same_in_place(raw, max_body);
    }
    // Parsing collected bytes in place (as the socket reader does) gives the same result, and
    // takes the body over without a copy.
    void expect_same_in_place(const std::string &raw, uint32_t max_body) const {
        // A void method rather than constructor code because gtest's ASSERT macros return from the
        // enclosing function, which a constructor does not permit. A failed ASSERT ends this
        // comparison but not the test that built the object.
        mrc_buf b;
        mrc_buf_init(&b);
        ASSERT_EQ(mrc_buf_append(&b, raw.data(), raw.size()), 0);
        // Remembered before the call, since a successful parse with a body clears b.data.
        const uint8_t *block = b.data;
        std::unique_ptr<mrc_http_req> r2(new mrc_http_req);
        // A different fill from the 0xA5 of the first record, so a field that neither parse writes
        // shows up as a difference instead of comparing equal by accident.
        memset(r2.get(), 0x5A, sizeof *r2);
        int st2 = 0;
        const char *msg2 = nullptr;
        int rc2 = mrc_http_parse_buf(&b, max_body, r2.get(), &st2, &msg2);
        EXPECT_EQ(rc2, rc);
        EXPECT_EQ(st2, status);
        // Compared as text, with null mapped to "", so the two calls need not return the same
        // pointer.
        EXPECT_EQ(msg2 ? std::string(msg2) : "", msg ? std::string(msg) : "");
        if (rc == 0 && rc2 == 0) {
            EXPECT_STREQ(r2->method, req->method);
            EXPECT_STREQ(r2->path, req->path);
            EXPECT_STREQ(r2->query, req->query);
            EXPECT_EQ(r2->header_count, req->header_count);
            // An ASSERT because the block below reads through both pointers after testing just one
            // of them. A null body and an empty one count as different results.
            ASSERT_EQ(r2->body == nullptr, req->body == nullptr);
            if (r2->body) {
                // The body starts where the whole request started, although it arrived behind the
                // head. The parser must therefore have moved it to the front of the block, which
                // also makes the pointer one that can be freed.
                EXPECT_EQ(r2->body, block) << "body taken over in place";
                // Ownership has passed to the record. If b still pointed at the block, the two
                // frees at the end would release it twice.
                EXPECT_EQ(b.data, nullptr);
                ASSERT_EQ(r2->body_len, req->body_len);
                EXPECT_EQ(memcmp(r2->body, req->body, req->body_len), 0);
                // A terminating NUL follows the body and is not counted in body_len.
                EXPECT_EQ(r2->body[r2->body_len], 0);
            }
        } else {
            // Reached when either parse was refused. The record must then hold no body, since the
            // free below would otherwise act on the 0x5A filler or on memory the buffer still
            // owns.
            EXPECT_EQ(r2->body, nullptr);
        }
        mrc_http_req_free(r2.get());
        mrc_buf_free(&b);
    }
    // Runs after refusals as well, so it relies on the parser having nulled body in that case.
    // Freeing the 0xA5 filler as a pointer would crash.
    ~parse_run() { mrc_http_req_free(req.get()); }
    // The substitute text lets an accepted request that should have been refused fail as an
    // ordinary mismatch instead of building a string from null.
    std::string message() const { return msg ? msg : "(null)"; }
    // Built from the length, not the terminator, so NUL bytes in a body survive. A null body and
    // an empty one both give "", so tests that care about the difference look at req->body itself.
    std::string body() const { return req->body ? std::string(reinterpret_cast<char *>(req->body), req->body_len) : ""; }
};

// After a refusal the record owns nothing and every text in it still ends inside its field.
bool record_defined(const mrc_http_req &r) {
    // Searches within the field's capacity, because strlen on a field still full of filler would
    // run past its end.
    auto ends = [](const char *t, size_t cap) { return memchr(t, 0, cap) != nullptr; };
    // The range check on header_count has to pass before the loop below uses it as a bound. Left
    // as filler it would be negative or huge and index outside the array.
    if (!ends(r.method, sizeof r.method) || !ends(r.raw_target, sizeof r.raw_target) || !ends(r.path, sizeof r.path) ||
        !ends(r.query, sizeof r.query) || r.header_count < 0 || r.header_count > MRC_MAX_HEADERS)
        return false;
    // Checks just the headers the record claims to have. Slots past header_count may still hold
    // filler.
    for (int32_t i = 0; i < r.header_count; i++)
        if (!ends(r.headers[i].name, sizeof r.headers[i].name) || !ends(r.headers[i].value, sizeof r.headers[i].value))
            return false;
    // The parser has no knowledge of the peer, so it must store 0 here. The filler is non-zero,
    // which catches a parser that skips the field.
    return r.is_loopback_peer == 0;
}

// A macro, not a function, so gtest reports a failure at the line of the test using it. The
// do/while(0) makes it one statement that fits in an if/else. The run argument is expanded several
// times and should be a plain variable.
#define EXPECT_REFUSED(run, st, text)                                                                              \
    do {                                                                                                           \
        EXPECT_EQ((run).rc, -1);                                                                                   \
        EXPECT_EQ((run).status, (st));                                                                             \
        EXPECT_EQ((run).message(), std::string(text));                                                             \
        EXPECT_EQ((run).req->body, nullptr);                                                                       \
        EXPECT_EQ((run).req->body_len, 0u);                                                                        \
        EXPECT_TRUE(record_defined(*(run).req));                                                                   \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Accepted requests

struct accept_case {
    // Shown through SCOPED_TRACE when a case fails, which is how a failure inside the shared loop
    // is traced to its row.
    const char *what;
    // A std::string, so a request can contain NUL bytes.
    std::string raw;
    const char *method, *target, *path, *query;
    int headers;
    // Kept apart from body because null and empty differ: "Content-Length: 0" yields a non-null
    // body of length 0, while a POST with nothing after its head yields a null one.
    bool has_body;
    std::string body;
};

// Fields are compared only after the parse succeeds. The rows vary one thing at a time, so the
// expected target, path and query show which text is stored raw and which is normalised.
TEST(HttpParse, AcceptsRequestsAndFillsEveryField) {
    // The path is percent-decoded before its slashes are collapsed, so "/%2F%2f" becomes "///" and
    // then "/". The query is copied untouched: "%zz" is fine there but refuses the request when it
    // is in the path. Line ends inside the head may be bare LF, yet the block still has to close
    // with CRLF CRLF. Repeated Content-Length lines may agree as numbers ("5" and "005"), and both
    // are still counted as headers.
    const std::vector<accept_case> cases = {
        {"minimal request line", "GET / HTTP/1.1\r\n\r\n", "GET", "/", "/", "", 0, false, ""},
        {"HTTP/1.0", rq("GET /x HTTP/1.0"), "GET", "/x", "/x", "", 0, false, ""},
        {"query kept undecoded", rq("GET /a?x=%zz&y=1+2 HTTP/1.1"), "GET", "/a?x=%zz&y=1+2", "/a", "x=%zz&y=1+2", 0, false, ""},
        {"empty query after ?", rq("GET /a? HTTP/1.1"), "GET", "/a?", "/a", "", 0, false, ""},
        {"query from the first ?", rq("GET /a?b?c HTTP/1.1"), "GET", "/a?b?c", "/a", "b?c", 0, false, ""},
        {"slashes collapse", rq("GET //api///v1/state/ HTTP/1.1"), "GET", "//api///v1/state/", "/api/v1/state", "", 0, false, ""},
        {"escaped slash separates", rq("GET /a%2Fb HTTP/1.1"), "GET", "/a%2Fb", "/a/b", "", 0, false, ""},
        {"escaped slashes only", rq("GET /%2F%2f HTTP/1.1"), "GET", "/%2F%2f", "/", "", 0, false, ""},
        {"plus stays plus", rq("GET /a+b HTTP/1.1"), "GET", "/a+b", "/a+b", "", 0, false, ""},
        {"dots inside names", rq("GET /.a/..b/.../c. HTTP/1.1"), "GET", "/.a/..b/.../c.", "/.a/..b/.../c.", "", 0, false, ""},
        {"UTF-8 in path", rq("GET /caf%C3%A9/\xC3\xA9 HTTP/1.1"), "GET", "/caf%C3%A9/\xC3\xA9", "/caf\xC3\xA9/\xC3\xA9", "", 0, false, ""},
        {"asterisk for OPTIONS", rq("OPTIONS * HTTP/1.1"), "OPTIONS", "*", "*", "", 0, false, ""},
        {"asterisk with query", rq("OPTIONS *?x HTTP/1.1"), "OPTIONS", "*?x", "*", "x", 0, false, ""},
        {"any upper-case method", rq("BREW /pot HTTP/1.1"), "BREW", "/pot", "/pot", "", 0, false, ""},
        {"bare LF line ends", "GET / HTTP/1.1\nA: 1\nB: 2\r\n\r\n", "GET", "/", "/", "", 2, false, ""},
        {"empty line between LF LF skipped", "GET / HTTP/1.1\r\nA: 1\n\nB: 2\r\n\r\n", "GET", "/", "/", "", 2, false, ""},
        {"CR-only line skipped", "GET / HTTP/1.1\r\nA: 1\n\r\nB: 2\r\n\r\n", "GET", "/", "/", "", 2, false, ""},
        {"GET ignores trailing bytes", rq("GET / HTTP/1.1", "", "0123456789"), "GET", "/", "/", "", 0, false, ""},
        {"POST takes trailing bytes", rq("POST /p HTTP/1.1", "", "0123456789"), "POST", "/p", "/p", "", 0, true, "0123456789"},
        {"POST without body", rq("POST /p HTTP/1.1"), "POST", "/p", "/p", "", 0, false, ""},
        {"Content-Length 0 on GET", rq("GET / HTTP/1.1", "Content-Length: 0\r\n"), "GET", "/", "/", "", 1, true, ""},
        {"Content-Length cuts the body", rq("PUT /u HTTP/1.1", "content-length: 3\r\n", "abcdef"), "PUT", "/u", "/u", "", 1, true, "abc"},
        {"Content-Length leading zeros", rq("POST / HTTP/1.1", "Content-Length: 007\r\n", "1234567"), "POST", "/", "/", "", 1, true, "1234567"},
        {"same Content-Length twice", rq("POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 005\r\n", "hello"), "POST", "/", "/", "", 2, true, "hello"},
        {"body with NUL bytes", rq("POST / HTTP/1.1", "Content-Length: 3\r\n", "a\0b"s), "POST", "/", "/", "", 1, true, "a\0b"s},
        {"chunked body", rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), "POST", "/", "/", "", 1, true, "hello"},
        {"CHUNKED in capitals", rq("POST / HTTP/1.1", "transfer-encoding: CHUNKED\r\n", "0\r\n\r\n"), "POST", "/", "/", "", 1, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parse_run r(c.raw);
        // An ASSERT, since the fields below are not filled in after a refusal. It ends the whole
        // test, so later rows do not run.
        ASSERT_EQ(r.rc, 0) << r.message();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.msg, nullptr);
        EXPECT_STREQ(r.req->method, c.method);
        EXPECT_STREQ(r.req->raw_target, c.target);
        EXPECT_STREQ(r.req->path, c.path);
        EXPECT_STREQ(r.req->query, c.query);
        EXPECT_EQ(r.req->header_count, c.headers);
        EXPECT_EQ(r.req->is_loopback_peer, 0);
        // Checked before the contents, because r.body() turns a null body into "" and would hide
        // the difference.
        EXPECT_EQ(r.req->body != nullptr, c.has_body);
        if (c.has_body) {
            EXPECT_EQ(r.body(), c.body);
            // Reads one byte past the counted body, which is valid because the parser stores a NUL
            // there even for an empty body.
            EXPECT_EQ(r.req->body[r.req->body_len], 0);
        } else {
            EXPECT_EQ(r.req->body_len, 0u);
        }
    }
}

// Trimming removes spaces and tabs at both ends but keeps those inside, so ":\t a b \t" gives "a
// b". The line is split at its first colon, so "X-Colon: a:b" keeps the second one in the value.
// Bytes from 0x80 up are accepted in values, though a name containing them is refused.
TEST(HttpParse, HeadersKeepCaseOrderAndTrimmedValues) {
    parse_run r(rq("GET / HTTP/1.1", "Host: example\r\nX-Mixed-Case:\t a b \t\r\nEmpty:\r\nX-Colon: a:b\r\n"
                                     "Raw-Bytes: \x80\xff\r\n"));
    ASSERT_EQ(r.rc, 0) << r.message();
    // An ASSERT because the loop below indexes five headers.
    ASSERT_EQ(r.req->header_count, 5);
    const char *expect[][2] = {
        {"Host", "example"}, {"X-Mixed-Case", "a b"}, {"Empty", ""}, {"X-Colon", "a:b"}, {"Raw-Bytes", "\x80\xff"}};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(r.req->headers[i].name, expect[i][0]);
        EXPECT_STREQ(r.req->headers[i].value, expect[i][1]);
    }
}

// A repeated header does not replace the earlier one: the lookup stops at the first match in
// arrival order. A null name or a null request gives null, the same answer as a header that was
// not sent.
TEST(HttpParse, HeaderLookupIsCaseInsensitiveAndTakesTheFirst) {
    parse_run r(rq("GET / HTTP/1.1", "Accept: one\r\nACCEPT: two\r\nx-token: t\r\n"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(mrc_http_header(r.req.get(), "accept"), "one");
    EXPECT_STREQ(mrc_http_header(r.req.get(), "X-Token"), "t");
    EXPECT_EQ(mrc_http_header(r.req.get(), "Missing"), nullptr);
    EXPECT_EQ(mrc_http_header(r.req.get(), nullptr), nullptr);
    EXPECT_EQ(mrc_http_header(nullptr, "Accept"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Refusals, in the order the parser checks them

struct refuse_case {
    // The row's name in failure traces. The limits test reuses this struct and marks accepted rows
    // with status 200 and a null msg.
    const char *what;
    std::string raw;
    int status;
    const char *msg;
};

// Many rows break more than one rule, and the expected message records which check wins.
// Reordering the parser's checks can therefore fail this test even if the same requests are still
// refused.
TEST(HttpParse, RefusesMalformedRequests) {
    // The target ends at the first space, so "GET /a b HTTP/1.1" has the version "b HTTP/1.1" and
    // gets 505. Two spaces after the method give an empty target, which shares the 414 answer.
    // Header lines are judged in order, so a bad line hides faults in later ones. Content-Length
    // is read as 64 bits: 2^64 does not fit and is invalid (400), while 2^64-1 is a valid number
    // that is too large (413). Rows with a NUL use the s suffix, without which the literal would
    // end at that byte.
    const std::vector<refuse_case> cases = {
        {"no empty line", "GET / HTTP/1.1\r\nHost: x\r\n" + rep(70), 400, "Incomplete HTTP headers"},
        {"LF LF is no terminator", "GET / HTTP/1.1\n\n", 400, "Incomplete HTTP headers"},
        {"three bytes", "\r\n\r", 400, "Incomplete HTTP headers"},
        {"NUL in request line", rq("GET /\0 HTTP/1.1"s), 400, "NUL byte in HTTP headers"},
        {"NUL in header", rq("GET / HTTP/1.1", "A: \0\r\n"s), 400, "NUL byte in HTTP headers"},
        {"NUL as first byte", rq("\0GET / HTTP/1.1"s), 400, "NUL byte in HTTP headers"},
        {"starts with empty line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, "Invalid request line"},
        {"starts with CR LF then line", "\r\nGET / HTTP/1.1\r\n\r\n", 400, "Invalid request line"},
        {"no space", rq("GET/HTTP/1.1"), 400, "Malformed request line"},
        {"empty method", rq(" / HTTP/1.1"), 400, "Invalid HTTP method"},
        {"lower-case method", rq("get / HTTP/1.1"), 400, "Invalid HTTP method characters"},
        {"digit in method", rq("G3T / HTTP/1.1"), 400, "Invalid HTTP method characters"},
        {"dash in method", rq("M-SEARCH / HTTP/1.1"), 400, "Invalid HTTP method characters"},
        {"no version", rq("GET /"), 400, "Missing HTTP version"},
        {"two spaces after method", rq("GET  / HTTP/1.1"), 414, "Request URI too long"},
        {"HTTP/2.0", rq("GET / HTTP/2.0"), 505, "HTTP Version Not Supported"},
        {"lower-case version", rq("GET / http/1.1"), 505, "HTTP Version Not Supported"},
        {"HTTP/1.10", rq("GET / HTTP/1.10"), 505, "HTTP Version Not Supported"},
        {"trailing blank", rq("GET / HTTP/1.1 "), 505, "HTTP Version Not Supported"},
        {"space inside target", rq("GET /a b HTTP/1.1"), 505, "HTTP Version Not Supported"},
        {"two CRs at line end", "GET / HTTP/1.1\r\r\nA: b\r\n\r\n", 505, "HTTP Version Not Supported"},
        {"dot-dot segment", rq("GET /a/../b HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"escaped dot-dot", rq("GET /a/%2e%2E/b HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"dot segment", rq("GET /a/./b HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"trailing dot", rq("GET /a/. HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"dot-dot via escaped slash", rq("GET /a%2F..%2Fb HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"relative path", rq("GET a/b HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"absolute URI", rq("GET http://h/ HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"query only", rq("GET ?a HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"asterisk on GET", rq("GET * HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"escaped NUL", rq("GET /a%00 HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"bad escape", rq("GET /a%zz HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"cut escape", rq("GET /a%4 HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"escaped backslash", rq("GET /a%5Cb HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"raw backslash", rq("GET /a\\b HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"escaped LF", rq("GET /a%0A HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"raw control byte", rq("GET /a\x01 HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"escaped DEL", rq("GET /a%7f HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"no colon", rq("GET / HTTP/1.1", "Host\r\n"), 400, "Malformed header line"},
        {"colon first", rq("GET / HTTP/1.1", ": v\r\n"), 400, "Malformed header line"},
        {"space before colon", rq("GET / HTTP/1.1", "Host : x\r\n"), 400, "Invalid header name"},
        {"folded continuation", rq("GET / HTTP/1.1", "A: 1\r\n  folded: 2\r\n"), 400, "Invalid header name"},
        {"tab in name", rq("GET / HTTP/1.1", "A\tB: 1\r\n"), 400, "Invalid header name"},
        {"high byte in name", rq("GET / HTTP/1.1", "N\xc3\xa4me: 1\r\n"), 400, "Invalid header name"},
        {"DEL in name", rq("GET / HTTP/1.1", "A\x7f: 1\r\n"), 400, "Invalid header name"},
        {"bare CR inside a value", rq("GET / HTTP/1.1", "A: 1\r2\r\n"), 400, "Invalid header value"},
        {"bare CR before the line's CR", rq("GET / HTTP/1.1", "A: 1\r\r\n"), 400, "Invalid header value"},
        {"bare CR in a bare-LF line", "GET / HTTP/1.1\nA: x\ry\nB: 2\r\n\r\n", 400, "Invalid header value"},
        {"bare CR after good lines", rq("GET / HTTP/1.1", "A: 1\r\nB: 2\r\nC: x\ry\r\nD: 4\r\n"), 400, "Invalid header value"},
        {"bare CR in a name", rq("GET / HTTP/1.1", "A: 1\r\nB\rC: 2\r\n"), 400, "Invalid header name"},
        {"bare CR ending the last value", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\r\n\r\n", 400, "Invalid header value"},
        {"bare CR after a bare-LF line", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\nC: x\ry\r\n\r\n", 400, "Invalid header value"},
        {"bare CR after a refused line", rq("GET / HTTP/1.1", "Host\r\nA: x\ry\r\n"), 400, "Malformed header line"},
        {"bare CR before a refused line", rq("GET / HTTP/1.1", "A: x\ry\r\nHost\r\n"), 400, "Invalid header value"},
        {"bare CR hiding a second field", rq("POST / HTTP/1.1", "X: a\rContent-Length: 5\r\n", "hello"), 400,
         "Invalid header value"},
        {"Content-Length +5", rq("POST / HTTP/1.1", "Content-Length: +5\r\n", "hello"), 400, "Invalid Content-Length"},
        {"Content-Length 5 5", rq("POST / HTTP/1.1", "Content-Length: 5 5\r\n", "hello"), 400, "Invalid Content-Length"},
        {"Content-Length empty", rq("POST / HTTP/1.1", "Content-Length:\r\n"), 400, "Invalid Content-Length"},
        {"Content-Length -1", rq("POST / HTTP/1.1", "Content-Length: -1\r\n"), 400, "Invalid Content-Length"},
        {"Content-Length hex", rq("POST / HTTP/1.1", "Content-Length: 0x5\r\n"), 400, "Invalid Content-Length"},
        {"Content-Length 2^64", rq("POST / HTTP/1.1", "Content-Length: 18446744073709551616\r\n"), 400, "Invalid Content-Length"},
        {"Content-Length 5 then 6", rq("POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400,
         "Conflicting duplicate Content-Length"},
        {"gzip, chunked", rq("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), 501, "Unsupported Transfer-Encoding"},
        {"chunked, chunked", rq("POST / HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n"), 501, "Unsupported Transfer-Encoding"},
        {"identity", rq("POST / HTTP/1.1", "Transfer-Encoding: identity\r\n"), 501, "Unsupported Transfer-Encoding"},
        {"bad coding after a good one", rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 501,
         "Unsupported Transfer-Encoding"},
        {"length and chunked", rq("POST / HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400,
         "Conflicting Content-Length and Transfer-Encoding"},
        {"chunked and length", rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400,
         "Conflicting Content-Length and Transfer-Encoding"},
        {"body shorter than length", rq("POST / HTTP/1.1", "Content-Length: 6\r\n", "hello"), 400, "Truncated request body"},
        {"length on GET, no body", rq("GET / HTTP/1.1", "Content-Length: 1\r\n"), 400, "Truncated request body"},
        {"length past the limit", rq("POST / HTTP/1.1", "Content-Length: 18446744073709551615\r\n"), 413,
         "Request body exceeds max_body_bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parse_run r(c.raw);
        // Besides rc, status and text, this checks that the record came back without a body and
        // with its texts terminated.
        EXPECT_REFUSED(r, c.status, c.msg);
    }
}

// Covers both forms of no input: a null pointer with a non-zero length, and a valid pointer with
// length 0. The record is deliberately uninitialised here, so reading body and header_count at the
// end depends on the parser clearing them before this early refusal.
TEST(HttpParse, RefusesEmptyInput) {
    mrc_http_req req;
    int status = 0;
    const char *msg = nullptr;
    EXPECT_EQ(mrc_http_parse(nullptr, 10, k_limit, &req, &status, &msg), -1);
    EXPECT_EQ(status, 400);
    EXPECT_STREQ(msg, "Empty HTTP request");
    const uint8_t one = 'G';
    EXPECT_EQ(mrc_http_parse(&one, 0, k_limit, &req, &status, &msg), -1);
    EXPECT_STREQ(msg, "Empty HTTP request");
    EXPECT_EQ(req.body, nullptr);
    EXPECT_EQ(req.header_count, 0);
}

// ---------------------------------------------------------------------------------------------
// Limits: the exact limit passes, one past it is refused

TEST(HttpParse, LimitsAcceptTheBoundAndRefuseOnePast) {
    // One slash and 1022 letters, the longest path accepted. With "?" and a 1023-byte query it
    // makes the longest target: 1023 + 1 + 1023 = 2047.
    const std::string path1023 = "/" + rep(1022);
    // Checks the helper before relying on it. The 4 is the closing CRLF CRLF, which is not part of
    // the counted block.
    ASSERT_EQ(block_of(16384).size(), 16384u + 4);
    ASSERT_EQ(block_of(16385).size(), 16385u + 4);
    // The subtracted constants are the fixed text around the padding: "GET / HTTP/1.1\r\nA: " is
    // 19 bytes, and "GET /" with " HTTP/1.1" is 14. Where two limits are broken, the earlier check
    // answers: a 2048-byte target also has a 1024-byte query but is refused as a long URI. A
    // 4096-byte line gets as far as the target check, a 4097-byte one does not. Blanks around a
    // value are trimmed before its length is measured. Chunks of 0x800 and 0x801 add up to 4097.
    const std::vector<refuse_case> cases = {
        // status 200 marks the accepted side of each pair
        {"header block 16384", block_of(16384), 200, nullptr},
        {"header block 16385", block_of(16385), 431, "Request header fields too large"},
        {"16384 bytes without terminator", "GET / HTTP/1.1\r\nA: " + rep(16384 - 19), 400, "Incomplete HTTP headers"},
        {"16385 bytes without terminator", "GET / HTTP/1.1\r\nA: " + rep(16385 - 19), 431, "Request header fields too large"},
        {"64 headers", rq("GET / HTTP/1.1", many_headers(64)), 200, nullptr},
        {"65 headers", rq("GET / HTTP/1.1", many_headers(65)), 431, "Too many request headers"},
        {"63-byte name", rq("GET / HTTP/1.1", rep(63, 'N') + ": v\r\n"), 200, nullptr},
        {"64-byte name", rq("GET / HTTP/1.1", rep(64, 'N') + ": v\r\n"), 431, "Header name too long"},
        {"511-byte value", rq("GET / HTTP/1.1", "V:  " + rep(511) + " \t\r\n"), 200, nullptr},
        {"512-byte value", rq("GET / HTTP/1.1", "V: " + rep(512) + "\r\n"), 431, "Header value too long"},
        {"15-letter method", rq(rep(15, 'M') + " / HTTP/1.1"), 200, nullptr},
        {"16-letter method", rq(rep(16, 'M') + " / HTTP/1.1"), 400, "Invalid HTTP method"},
        {"2047-byte target", rq("GET " + path1023 + "?" + rep(1023, 'q') + " HTTP/1.1"), 200, nullptr},
        {"2048-byte target", rq("GET " + path1023 + "?" + rep(1024, 'q') + " HTTP/1.1"), 414, "Request URI too long"},
        {"1023-byte query", rq("GET /?" + rep(1023, 'q') + " HTTP/1.1"), 200, nullptr},
        {"1024-byte query", rq("GET /?" + rep(1024, 'q') + " HTTP/1.1"), 414, "Query string too long"},
        {"1023-byte path", rq("GET " + path1023 + " HTTP/1.1"), 200, nullptr},
        {"1024-byte path", rq("GET /" + rep(1023) + " HTTP/1.1"), 400, "Invalid or unsafe request path"},
        {"4096-byte request line", rq("GET /" + rep(4096 - 14) + " HTTP/1.1"), 414, "Request URI too long"},
        {"4097-byte request line", rq("GET /" + rep(4097 - 14) + " HTTP/1.1"), 400, "Invalid request line"},
        {"length at max_body", rq("POST / HTTP/1.1", "Content-Length: 4096\r\n", rep(k_limit)), 200, nullptr},
        {"length past max_body", rq("POST / HTTP/1.1", "Content-Length: 4097\r\n", rep(k_limit + 1)), 413,
         "Request body exceeds max_body_bytes"},
        {"unframed POST at max_body", rq("POST / HTTP/1.1", "", rep(k_limit)), 200, nullptr},
        {"unframed POST past max_body", rq("POST / HTTP/1.1", "", rep(k_limit + 1)), 413, "Request body exceeds max_body_bytes"},
        {"chunks summing to max_body", rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n",
                                          "800\r\n" + rep(2048) + "\r\n800\r\n" + rep(2048) + "\r\n0\r\n\r\n"), 200, nullptr},
        {"chunks past max_body", rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n",
                                    "800\r\n" + rep(2048) + "\r\n801\r\n" + rep(2049) + "\r\n0\r\n\r\n"), 413,
         "Request body exceeds max_body_bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parse_run r(c.raw);
        // The accepted side checks just the return code. LimitFieldsAreStoredWhole looks at the
        // contents of fields filled to the limit.
        if (c.status == 200) {
            EXPECT_EQ(r.rc, 0) << r.message();
        } else {
            EXPECT_REFUSED(r, c.status, c.msg);
        }
    }
}

// Fills the method, target, path, query, header count and the last header to their limits in one
// request, so text cut short by a byte or spilling into a neighbouring field would show. The
// request line is 15 + 1 + 2047 + 9 = 2072 bytes, below its own limit of 4096.
TEST(HttpParse, LimitFieldsAreStoredWhole) {
    parse_run r(rq(rep(15, 'M') + " /" + rep(1022) + "?" + rep(1023, 'q') + " HTTP/1.1",
                   many_headers(63) + rep(63, 'N') + ":" + rep(511, 'v') + "\r\n"));
    ASSERT_EQ(r.rc, 0) << r.message();
    EXPECT_EQ(strlen(r.req->method), 15u);
    EXPECT_EQ(strlen(r.req->raw_target), 2047u);
    EXPECT_EQ(strlen(r.req->path), 1023u);
    EXPECT_EQ(std::string(r.req->query), rep(1023, 'q'));
    // The 63 generated headers plus the long one make 64, so the long one sits in the last slot,
    // index 63. The ASSERT guards those reads.
    ASSERT_EQ(r.req->header_count, 64);
    EXPECT_EQ(std::string(r.req->headers[63].name), rep(63, 'N'));
    EXPECT_EQ(std::string(r.req->headers[63].value), rep(511, 'v'));
}

// ---------------------------------------------------------------------------------------------
// Chunked bodies

struct chunk_case {
    const char *what;
    // Just the bytes after the head. The test adds a POST line and the chunked header in front.
    std::string body_part;
    int status; // 200: decoded into `result`
    // For a status other than 200 this holds the expected error message instead.
    const char *result;
};

// Chunk data is taken by its declared length, not by searching for a line end, so data may itself
// contain CRLF. A chunked body is complete only after the last chunk, any trailer lines and an
// empty line.
TEST(HttpParse, ChunkedBodies) {
    // Sizes are hexadecimal: "a" is 10 and "B" is 11. Leading zeros are free, so 22 of them before
    // a 5 still mean 5, whereas a 1 with sixteen zeros is 2^64 and overflows. Sixteen F digits fit
    // in 64 bits and fail on max_body instead. The trailer limit counts its ending: "X: " plus
    // 16377 bytes plus CRLF CRLF is 16384. A chunk counts as truncated until its data and the two
    // bytes after it have arrived, and only then are those two compared with CRLF.
    const std::vector<chunk_case> cases = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"several chunks, both hex cases", "3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n", 200,
         "abc0123456789ABCDEFGHIJK"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 200, "hello"},
        {"extensions ignored", "5;name=value\r\nhello\r\n5 ext\r\nworld\r\n0;x\r\n\r\n", 200, "helloworld"},
        {"tab ends size", "5\t\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"chunk data holds CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 200, "\r\n\r\n"},
        {"trailer field read and ignored", "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, "hello"},
        {"several trailer fields", "5\r\nhello\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", 200, "hello"},
        {"trailer lines ended by LF", "5\r\nhello\r\n0\r\nA: 1\nB: 2\r\n\r\n", 200, "hello"},
        {"extension on the last chunk", "5\r\nhello\r\n0;ext=1\r\n\r\n", 200, "hello"},
        {"extension and trailer on the last chunk", "0;e\r\nX: 1\r\n\r\n", 200, ""},
        {"bytes after the empty line are not the body's", "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 200,
         "hello"},
        {"trailer without its empty line", "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", 400,
         "Malformed chunked encoding: incomplete trailer"},
        {"last chunk, two bytes that end nothing", "0\r\nzz", 400, "Malformed chunked encoding: incomplete trailer"},
        {"trailer at its limit", "0\r\nX: " + rep(16377) + "\r\n\r\n", 200, ""},
        {"trailer one past its limit", "0\r\nX: " + rep(16378) + "\r\n\r\n", 431, "Request header fields too large"},
        {"only the last chunk", "0\r\n\r\n", 200, ""},
        {"empty body part", "", 400, "Malformed chunked encoding: missing CRLF"},
        {"one byte", "0", 400, "Malformed chunked encoding: missing CRLF"},
        {"no CRLF", "5\nhello\n0\n\n", 400, "Malformed chunked encoding: missing CRLF"},
        {"size line without CRLF", "5", 400, "Malformed chunked encoding: missing CRLF"},
        {"empty size line", "\r\nhello\r\n", 400, "Malformed chunked encoding: empty size"},
        {"extension without size", ";x\r\nhello\r\n", 400, "Malformed chunked encoding: empty size"},
        {"blank before size", " 5\r\nhello\r\n0\r\n\r\n", 400, "Malformed chunked encoding: empty size"},
        {"invalid hex", "5g\r\nhello\r\n", 400, "Malformed chunked encoding: invalid hex size"},
        {"sign", "+5\r\nhello\r\n", 400, "Malformed chunked encoding: invalid hex size"},
        {"CR inside size line", "5\r\r\nhello\r\n", 400, "Malformed chunked encoding: invalid hex size"},
        {"17 hex digits", "10000000000000000\r\n", 413, "Chunk size overflow"},
        {"16 hex digits F", "FFFFFFFFFFFFFFFF\r\n", 413, "Request body exceeds max_body_bytes"},
        {"many leading zeros do not overflow", "00000000000000000000005\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"one chunk past max_body", "1001\r\n", 413, "Request body exceeds max_body_bytes"},
        {"last chunk, one CRLF only", "5\r\nhello\r\n0\r\n", 400, "Malformed chunked encoding: incomplete trailer"},
        {"last chunk, one byte after", "0\r\n\r", 400, "Malformed chunked encoding: incomplete trailer"},
        {"data cut short", "5\r\nhel", 400, "Malformed chunked encoding: truncated chunk"},
        {"data without its CRLF", "5\r\nhello", 400, "Malformed chunked encoding: truncated chunk"},
        {"data with one byte after", "5\r\nhello\r", 400, "Malformed chunked encoding: truncated chunk"},
        {"data longer than size", "5\r\nhello!\r\n0\r\n\r\n", 400, "Malformed chunked encoding: missing chunk CRLF"},
        {"nothing after a chunk", "5\r\nhello\r\n", 400, "Malformed chunked encoding: missing CRLF"},
        {"one byte after a chunk", "5\r\nhello\r\n0", 400, "Malformed chunked encoding: missing CRLF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parse_run r(rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n", c.body_part));
        if (c.status == 200) {
            ASSERT_EQ(r.rc, 0) << r.message();
            // Even a chunked body of length 0 must be non-null, as with "Content-Length: 0".
            ASSERT_NE(r.req->body, nullptr);
            EXPECT_EQ(r.body(), c.result);
            EXPECT_EQ(r.req->body[r.req->body_len], 0);
        } else {
            EXPECT_REFUSED(r, c.status, c.result);
        }
    }
}

// Every strict prefix of a complete request is refused without reading past it, and the whole
// request parses; the framing of both body kinds matters here.
TEST(HttpParse, EveryPrefixOfARequestIsRefused) {
    // The first request is framed by its length, the second by chunks with an extension on one of
    // them, so the cuts fall in the head, in a size line, in chunk data and in the final empty
    // line.
    const std::string requests[] = {
        rq("POST /api/v1/x?y=1 HTTP/1.1", "Host: h\r\nContent-Length: 5\r\n", "hello"),
        rq("POST /mcp HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n3;e\r\nabc\r\n0\r\n\r\n"),
    };
    for (const std::string &full : requests) {
        // Starts at 0, the empty input, and stops one byte short of the whole. In the chunked
        // request that last cut drops just the final LF, and it must still be refused.
        for (size_t n = 0; n < full.size(); n++) {
            SCOPED_TRACE(n);
            parse_run r(full.substr(0, n));
            EXPECT_EQ(r.rc, -1);
            // Always 400: a cut request is incomplete, and neither request comes near a size limit
            // that would give 413 or 431.
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.req->body, nullptr);
        }
        parse_run whole(full);
        // Shows that the refusals above came from the cut and not from a fault in the request
        // itself.
        EXPECT_EQ(whole.rc, 0) << whole.message();
    }
}

// ---------------------------------------------------------------------------------------------
// Bodies of the endpoints that read JSON before any token is checked

struct endpoint_case {
    // Same roles as in refuse_case: the row's name, the raw request, the expected status, and a
    // message that is null for accepted rows.
    const char *what;
    std::string raw;
    int status; // 200: accepted
    const char *msg;
};

// The cap applies to POST on the two pairing paths, matched whole after normalisation:
// "//api/v1/pair//verify/" is capped, "verifyx" and PUT are not. It holds for length-framed,
// chunked and unframed bodies alike.
TEST(HttpParse, PairingEndpointsTakeAtMostFourKibibytes) {
    // Well above 4096, so the endpoint's own message can appear. With k_limit the general limit
    // would refuse 4097 bytes first.
    const uint32_t mb = 1048576;
    const std::string verify = "POST /api/v1/pair/verify HTTP/1.1";
    const std::string start = "POST /api/v1/pair/start HTTP/1.1";
    const char *too_big = "Request body too large for this endpoint";
    // Splits n bytes into a chunk of 2048 and a chunk of the rest, so for 4097 neither chunk is
    // too big alone and only the sum passes the cap. Requires n above 2048: an n of 2048 would
    // write a size of 0, which ends the body early, and less would wrap.
    auto chunked = [](size_t n) { return "800\r\n" + rep(2048) + "\r\n" + [&] {
        char size[16];
        // Chunk sizes are hexadecimal without a prefix: 4097 - 2048 = 2049 is written "801".
        snprintf(size, sizeof size, "%zx", n - 2048);
        return std::string(size) + "\r\n" + rep(n - 2048) + "\r\n0\r\n\r\n";
    }(); };
    // Two rows are refused without their body being present: a declared length of 1000000, and a
    // size line of 0x1001 = 4097 followed by two bytes. A declared 2000000 is over both limits and
    // gets the general message, which fixes the order of the two checks.
    const std::vector<endpoint_case> cases = {
        {"verify, length at the limit", rq(verify, "Content-Length: 4096\r\n", rep(4096)), 200, nullptr},
        {"verify, length one past", rq(verify, "Content-Length: 4097\r\n", rep(4097)), 413, too_big},
        {"start, length one past", rq(start, "Content-Length: 4097\r\n", rep(4097)), 413, too_big},
        {"refused on the declared length alone", rq(verify, "Content-Length: 1000000\r\n"), 413, too_big},
        {"verify, chunked at the limit", rq(verify, "Transfer-Encoding: chunked\r\n", chunked(4096)), 200, nullptr},
        {"verify, chunked one past", rq(verify, "Transfer-Encoding: chunked\r\n", chunked(4097)), 413, too_big},
        {"refused at the size line that passes", rq(start, "Transfer-Encoding: chunked\r\n", "1001\r\nab"), 413, too_big},
        {"unframed body at the limit", rq(verify, "", rep(4096)), 200, nullptr},
        {"unframed body one past", rq(verify, "", rep(4097)), 413, too_big},
        {"the normalised path counts", rq("POST //api/v1/pair//verify/ HTTP/1.1", "Content-Length: 4097\r\n", rep(4097)),
         413, too_big},
        {"other methods are not limited here", rq("PUT /api/v1/pair/verify HTTP/1.1", "Content-Length: 5000\r\n", rep(5000)),
         200, nullptr},
        {"other endpoints are not limited", rq("POST /api/v1/pair/verifyx HTTP/1.1", "Content-Length: 5000\r\n", rep(5000)),
         200, nullptr},
        {"the server's own limit is checked first", rq(verify, "Content-Length: 2000000\r\n"), 413,
         "Request body exceeds max_body_bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parse_run r(c.raw, mb);
        if (c.status == 200) {
            EXPECT_EQ(r.rc, 0) << r.message();
        } else {
            EXPECT_REFUSED(r, c.status, c.msg);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Incremental framing: the answer after any cut equals the answer on the whole input

struct frame_result {
    // The value kept when the input runs out before the framer can decide. The fields below then
    // stay at their defaults, so two undecided results compare equal.
    int answer = MRC_FRAME_MORE;
    int status = 0;
    std::string msg;
    // Offset just past the last byte of the request. Bytes after it belong to something else.
    size_t end = 0;
    size_t decided_at = 0; // bytes fed when the answer came
    // decided_at is left out, because it depends on where the input was cut while the rest must
    // not.
    bool operator==(const frame_result &o) const {
        return answer == o.answer && status == o.status && msg == o.msg && end == o.end;
    }
};

// Used by gtest to print both results when a comparison fails, instead of a dump of raw bytes.
std::ostream &operator<<(std::ostream &os, const frame_result &r) {
    return os << "answer " << r.answer << " status " << r.status << " msg '" << r.msg << "' end " << r.end;
}

// Feeds the bytes of `raw` at the cut offsets given (ascending), then the whole input, as a
// socket reader would after each receive; each feed sees an exact-size copy of what arrived.
frame_result frame_in_pieces(const std::string &raw, const std::vector<size_t> &cuts, uint32_t max_body = k_limit) {
    // The framer is given a pointer to this record, so it has to stay alive for as long as f is
    // fed.
    std::unique_ptr<mrc_http_req> head(new mrc_http_req);
    mrc_framer f;
    mrc_frame_init(&f, max_body, head.get());
    frame_result r;
    std::vector<size_t> lens = cuts;
    // With no cuts this is the single feed of the whole input. A cut equal to raw.size() feeds the
    // same length twice, so a feed that brings no new bytes must be harmless.
    lens.push_back(raw.size());
    for (size_t n : lens) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n + 1]);
        // Each feed passes everything received so far, not just the new part, and at a new
        // address. The previous copy is gone by then, so the framer may carry offsets from one
        // feed to the next but no pointers into the data.
        memcpy(copy.get(), raw.data(), n);
        r.answer = mrc_frame_feed(&f, copy.get(), n);
        // The answer is both returned and kept in the framer, and the two must agree.
        EXPECT_EQ(r.answer, f.answer);
        if (r.answer != MRC_FRAME_MORE) {
            r.decided_at = n;
            // An answer other than MORE is final, so nothing is fed after it.
            break;
        }
    }
    // Status and message are copied only for a refusal, and end only for a complete request.
    // Otherwise the defaults stand and equality does not depend on fields the answer gives no
    // meaning to.
    if (r.answer == MRC_FRAME_REFUSED) {
        r.status = f.status;
        r.msg = f.msg;
    }
    if (r.answer == MRC_FRAME_DONE) r.end = f.end;
    // Only the head is stored in this record, so it needs no mrc_http_req_free here.
    EXPECT_EQ(head->body, nullptr) << "the framer owns no body";
    return r;
}

std::string chunked_post(const std::string &body_part) {
    return rq("POST /mcp HTTP/1.1", "Transfer-Encoding: chunked\r\n", body_part);
}

const std::vector<std::string> &framing_inputs() {
    // Built once, on the first call, and shared by reference. The inputs reach all three answers,
    // among them requests that end early, where the framer still wants more but the whole-buffer
    // parser refuses.
    static const std::vector<std::string> inputs = {
        "GET / HTTP/1.1\r\n\r\n",
        rq("GET /api/v1/state HTTP/1.1", "Host: 127.0.0.1\r\nAccept: */*\r\n"),
        rq("POST /api/v1/x HTTP/1.1", "Content-Length: 5\r\n", "hello"),
        rq("POST /api/v1/x HTTP/1.1", "Content-Length: 5\r\n", "hello, and more"),
        rq("POST /api/v1/x HTTP/1.1", "Content-Length: 0\r\n"),
        rq("POST /api/v1/x HTTP/1.1", "", "unframed body"),
        chunked_post("5\r\nhello\r\n3;e=1\r\nabc\r\n0\r\n\r\n"),
        chunked_post("4\r\n\r\n\r\n\r\n0;x\r\nA: 1\r\nB: 2\r\n\r\nrest"),
        chunked_post("0\r\nA: 1\nB: 2\r\r\n\r\n"),
        chunked_post("5g\r\nhello\r\n"),
        chunked_post("5\r\r\nhello\r\n"),
        chunked_post(";x\r\n"),
        chunked_post("\r\n"),
        chunked_post("10000000000000000\r\n"),
        chunked_post("1001\r\n"),
        chunked_post("5\r\nhello!\r\n0\r\n\r\n"),
        chunked_post("5\r\nhel"),
        chunked_post("5\r\nhello\r\n0\r\nX: 1\r\n"),
        chunked_post("0\r\nX: " + rep(16378) + "\r\n\r\n"),
        rq("POST /api/v1/pair/verify HTTP/1.1", "Content-Length: 4097\r\n"),
        rq("POST /api/v1/pair/start HTTP/1.1", "Transfer-Encoding: chunked\r\n", "800\r\n" + rep(2048) + "\r\n801\r\n"),
        rq("POST / HTTP/1.1", "Content-Length: 4097\r\n"),
        rq("POST / HTTP/1.1", "Content-Length: 6\r\n", "hello"),
        rq("POST / HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
        rq("get / HTTP/1.1", "Content-Length: 100\r\n"),
        rq("GET / HTTP/1.1", "A: 1\r2\r\n"),
        "GET / HTTP/1.1\r\nHost: x\r\n",
        "GET / HTTP/1.1\r\n" + rep(20000),
        block_of(16384),
        "\r\n\r",
    };
    return inputs;
}

// Ties three things together for each input: one feed, feeds cut at different points, and the
// whole-buffer parser. A change to the framing rules in one of them alone makes this test fail.
TEST(HttpFrame, EveryCutGivesTheAnswerOfTheWholeInput) {
    for (const std::string &raw : framing_inputs()) {
        SCOPED_TRACE(raw.substr(0, 80));
        frame_result whole = frame_in_pieces(raw, {});
        // Cut in two at every point (a large input at every 97th point and near its ends).
        for (size_t k = 0; k <= raw.size(); k++) {
            // Each cut copies the input again, so the cost grows with the square of its size. For
            // the 16388-byte block this keeps cuts 0 to 64, the last 65 and the multiples of 97
            // between, about 300 of 16389.
            if (raw.size() > 4096 && k > 64 && k + 64 < raw.size() && k % 97) continue;
            frame_result two = frame_in_pieces(raw, {k});
            ASSERT_EQ(two, whole) << "cut at " << k;
        }
        // Byte by byte: the answer comes at the byte that decides it, never later.
        std::vector<size_t> every;
        // Stops before raw.size(), which frame_in_pieces adds itself.
        for (size_t k = 1; k < raw.size(); k++) every.push_back(k);
        frame_result bytewise = frame_in_pieces(raw, every);
        ASSERT_EQ(bytewise, whole);
        if (whole.answer == MRC_FRAME_DONE) {
            // With one byte per feed, decided_at is the exact byte count at which the answer came,
            // so it must equal the end offset.
            EXPECT_EQ(bytewise.decided_at, whole.end) << "complete at its last byte";
        }

        // The whole-buffer parse of what the reader holds when the framer answers agrees.
        size_t held = whole.answer == MRC_FRAME_MORE ? raw.size() : bytewise.decided_at;
        parse_run parsed(raw.substr(0, held));
        if (whole.answer == MRC_FRAME_REFUSED) {
            EXPECT_EQ(parsed.rc, -1);
            // The cut-off input has to give the framer's own status and message, not a complaint
            // about a truncated body: a declared length past the limit is 413 in both, even though
            // no body followed.
            EXPECT_EQ(parsed.status, whole.status);
            EXPECT_EQ(parsed.message(), whole.msg);
        } else if (whole.answer == MRC_FRAME_DONE) {
            EXPECT_EQ(parsed.rc, 0) << parsed.message();
            // Bytes after the end of a complete request must not turn it into a refusal.
            parse_run all(raw);
            EXPECT_EQ(all.rc, 0) << all.message();
        } else {
            EXPECT_EQ(parsed.rc, -1) << "input that ends early is refused";
            EXPECT_TRUE(parsed.status == 400 || parsed.status == 431) << parsed.status;
        }
    }
}

TEST(HttpFrame, AnswersComeAsSoonAsTheyAreKnown) {
    struct early_case {
        const char *what;
        std::string raw;
        // Counted from the start of the raw request, head included.
        size_t decided_at; // bytes after which the answer is known
        int answer;
    };
    const std::string head = rq("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n");
    const std::vector<early_case> cases = {
        {"head without a body", rq("GET / HTTP/1.1"), 18, MRC_FRAME_DONE},
        {"declared length too large, body not sent", rq("POST / HTTP/1.1", "Content-Length: 4097\r\n"), 41,
         MRC_FRAME_REFUSED},
        {"malformed head, body not waited for", rq("get / HTTP/1.1", "Content-Length: 100\r\n"), 39, MRC_FRAME_REFUSED},
        {"last chunk with a trailer", head + "0\r\nX-Trailer: 1\r\n\r\n", head.size() + 19, MRC_FRAME_DONE},
        {"last chunk with an extension", head + "0;ext=1\r\n\r\n", head.size() + 11, MRC_FRAME_DONE},
        {"chunk past the limit, data not sent", head + "1001\r\n", head.size() + 6, MRC_FRAME_REFUSED},
        {"header block past its window", "GET / HTTP/1.1\r\n" + rep(20000), 16388, MRC_FRAME_REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<size_t> every;
        // Single-byte feeds, so decided_at can show an answer that comes even one byte late.
        for (size_t k = 1; k < c.raw.size(); k++) every.push_back(k);
        frame_result r = frame_in_pieces(c.raw, every);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_EQ(r.decided_at, c.decided_at);
    }
}

// 1048576 is 0x100000, so the size line "100001" is one past the limit. It is refused without any
// chunk data having been sent.
TEST(HttpParse, DefaultLimitTakesAMegabyte) {
    const uint32_t mb = 1048576;
    parse_run at(rq("POST / HTTP/1.1", "Content-Length: 1048576\r\n", rep(mb)), mb);
    EXPECT_EQ(at.rc, 0) << at.message();
    EXPECT_EQ(at.req->body_len, mb);
    parse_run past(rq("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n", "100001\r\n"), mb);
    EXPECT_REFUSED(past, 413, "Request body exceeds max_body_bytes");
}

TEST(HttpParse, FreeReleasesTheBodyAndToleratesNull) {
    parse_run r(rq("POST / HTTP/1.1", "", "abc"));
    ASSERT_EQ(r.rc, 0);
    // Must clear body and body_len as well as release the memory. The record is freed again below
    // and once more by r's destructor, and each of those has to find nothing left to release.
    mrc_http_req_free(r.req.get());
    EXPECT_EQ(r.req->body, nullptr);
    EXPECT_EQ(r.req->body_len, 0u);
    mrc_http_req_free(r.req.get());
    mrc_http_req_free(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Response writer

std::string built(const mrc_buf &b) { return b.data ? std::string(reinterpret_cast<char *>(b.data), b.len) : ""; }

// Releases the buffer even when a failed ASSERT leaves the test early.
struct buf_owner {
    mrc_buf b;
    buf_owner() { mrc_buf_init(&b); }
    ~buf_owner() { mrc_buf_free(&b); }
};

// The block written right after the status line in each response, in this order. Content-Type, the
// caller's extra headers and Content-Length follow it, so a header added to the writer has to be
// added here at the same place.
const std::string k_fixed = "Access-Control-Allow-Origin: *\r\n"
                            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                            "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id\r\n"
                            "Access-Control-Max-Age: 86400\r\n"
                            "X-Content-Type-Options: nosniff\r\n"
                            "Connection: close\r\n";

struct response_case {
    const char *what;
    int status;
    // A null reason picks the text from the status table. The extra headers go out as given, so a
    // caller must end each line with its own CRLF.
    const char *reason, *content_type, *extra;
    const char *body;
    // Passed separately from body, so a body may contain NUL and a null body can be paired with a
    // non-zero length.
    size_t body_len;
    std::string expect;
};

TEST(HttpResponse, WritesTheExactBytes) {
    // A 204 loses its Content-Length and body but keeps its Content-Type. A null body counts as
    // length 0 whatever length came with it, so the writer must not trust body_len alone. In the
    // last row the s suffix keeps the "\0b" part of the expected bytes.
    const std::vector<response_case> cases = {
        {"full response", 200, "OK", "text/plain", "Retry-After: 60\r\n", "hi", 2,
         "HTTP/1.1 200 OK\r\n" + k_fixed + "Content-Type: text/plain\r\nRetry-After: 60\r\nContent-Length: 2\r\n\r\nhi"},
        {"204 drops length and body", 204, nullptr, "text/plain", nullptr, "ignored", 7,
         "HTTP/1.1 204 No Content\r\n" + k_fixed + "Content-Type: text/plain\r\n\r\n"},
        {"null body has length 0", 200, nullptr, nullptr, nullptr, nullptr, 0,
         "HTTP/1.1 200 OK\r\n" + k_fixed + "Content-Length: 0\r\n\r\n"},
        {"null body with a length still has none", 200, nullptr, nullptr, nullptr, nullptr, 9,
         "HTTP/1.1 200 OK\r\n" + k_fixed + "Content-Length: 0\r\n\r\n"},
        {"empty content type and extras add nothing", 404, nullptr, "", "", "x", 1,
         "HTTP/1.1 404 Not Found\r\n" + k_fixed + "Content-Length: 1\r\n\r\nx"},
        {"unknown status", 418, nullptr, nullptr, nullptr, nullptr, 0,
         "HTTP/1.1 418 Error\r\n" + k_fixed + "Content-Length: 0\r\n\r\n"},
        {"busy answer", 503, nullptr, nullptr, nullptr, nullptr, 0,
         "HTTP/1.1 503 Service Unavailable\r\n" + k_fixed + "Content-Length: 0\r\n\r\n"},
        {"caller's reason wins", 200, "Fine", nullptr, nullptr, nullptr, 0,
         "HTTP/1.1 200 Fine\r\n" + k_fixed + "Content-Length: 0\r\n\r\n"},
        {"body bytes past a NUL", 200, nullptr, nullptr, nullptr, "a\0b", 3,
         "HTTP/1.1 200 OK\r\n" + k_fixed + "Content-Length: 3\r\n\r\na\0b"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        buf_owner o;
        ASSERT_EQ(mrc_http_build_response(&o.b, c.status, c.reason, c.content_type, c.extra, c.body, c.body_len), 0);
        EXPECT_EQ(built(o.b), c.expect);
        // The byte after the counted length is NUL, so the buffer can also be read as a C string.
        EXPECT_EQ(o.b.data[o.b.len], 0);
    }
}

// Statuses outside the table, including 0 and -1, are still written, with the reason "Error". The
// number itself is not checked for range: -1 gives "HTTP/1.1 -1 Error".
TEST(HttpResponse, ReasonTable) {
    const std::pair<int, const char *> rows[] = {
        {200, "OK"}, {202, "Accepted"}, {204, "No Content"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
        {201, "Error"}, {302, "Error"}, {0, "Error"}, {-1, "Error"},
    };
    for (const auto &row : rows) {
        buf_owner o;
        ASSERT_EQ(mrc_http_build_response(&o.b, row.first, nullptr, nullptr, nullptr, nullptr, 0), 0);
        // Compares the status line alone, up to the first CRLF. WritesTheExactBytes covers the
        // rest.
        EXPECT_EQ(built(o.b).substr(0, built(o.b).find("\r\n")),
                  "HTTP/1.1 " + std::to_string(row.first) + " " + row.second);
    }
}

// The writer adds to the buffer and does not reset it. Content-Length counts just the new body, 1
// here, not the four bytes already present.
TEST(HttpResponse, AppendsAfterExistingBytes) {
    buf_owner o;
    ASSERT_EQ(mrc_buf_append_str(&o.b, "keep"), 0);
    ASSERT_EQ(mrc_http_build_response(&o.b, 200, nullptr, nullptr, nullptr, "x", 1), 0);
    EXPECT_EQ(built(o.b), "keepHTTP/1.1 200 OK\r\n" + k_fixed + "Content-Length: 1\r\n\r\nx");
}

struct json_case {
    const char *what;
    const char *code, *message;
    // The expected JSON text. Its size in bytes also gives the expected Content-Length.
    std::string body;
};

TEST(HttpJsonError, WritesTheErrorBody) {
    // In the raw literals a backslash is a real byte of the JSON, so \n there means two
    // characters, while in the message column it is one newline byte. The UTF-8 row uses an
    // ordinary literal because \xC3 would not be converted inside a raw one. A null code or
    // message becomes "error", but an empty one stays empty.
    const std::vector<json_case> cases = {
        {"parse refusal", "http_error", "Invalid request line", R"({"ok":false,"code":"http_error","error":"Invalid request line"})"},
        {"null code and message", nullptr, nullptr, R"({"ok":false,"code":"error","error":"error"})"},
        {"quote and backslash escaped", "c", "say \"hi\" \\ bye", R"({"ok":false,"code":"c","error":"say \"hi\" \\ bye"})"},
        {"control bytes escaped", "c", "a\nb\t\x01", R"({"ok":false,"code":"c","error":"a\nb\t\u0001"})"},
        {"UTF-8 passed through", "c", "caf\xC3\xA9", "{\"ok\":false,\"code\":\"c\",\"error\":\"caf\xC3\xA9\"}"},
        {"empty texts kept", "", "", R"({"ok":false,"code":"","error":""})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        buf_owner o;
        ASSERT_EQ(mrc_http_build_json_err(&o.b, 400, c.code, c.message, nullptr), 0);
        // The length is that of the escaped text in bytes: a quote in the message counts as two,
        // and the accented letter in the UTF-8 row also as two.
        EXPECT_EQ(built(o.b), "HTTP/1.1 400 Bad Request\r\n" + k_fixed + "Content-Type: " MRC_JSON_CT "\r\nContent-Length: " +
                                  std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    }
}

// A null-reason lookup gives "Unauthorized" for 401, and the extra header lands between
// Content-Type and Content-Length, the same place as for a plain response.
TEST(HttpJsonError, PassesExtraHeadersAndStatusReason) {
    buf_owner o;
    ASSERT_EQ(mrc_http_build_json_err(&o.b, 401, "unauthorized", "Missing token",
                                      "WWW-Authenticate: Bearer realm=\"r\"\r\n"), 0);
    const std::string body = R"({"ok":false,"code":"unauthorized","error":"Missing token"})";
    EXPECT_EQ(built(o.b), "HTTP/1.1 401 Unauthorized\r\n" + k_fixed + "Content-Type: " MRC_JSON_CT
                          "\r\nWWW-Authenticate: Bearer realm=\"r\"\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(HttpJsonError, InvalidUtf8FailsAndLeavesTheBufferAlone) {
    // Four ways to be invalid: a byte that never occurs in UTF-8, a lead byte with nothing after
    // it (in the code, not the message), a three-byte sequence cut after two, and the encoded
    // surrogate U+D800.
    const char *bad[][2] = {{"http_error", "bad \xff byte"}, {"\xc3", "ok"}, {"c", "cut \xe2\x82"}, {"c", "\xed\xa0\x80"}};
    for (const auto &b : bad) {
        buf_owner o;
        ASSERT_EQ(mrc_buf_append_str(&o.b, "keep"), 0);
        EXPECT_EQ(mrc_http_build_json_err(&o.b, 400, b[0], b[1], nullptr), -1);
        // The call must fail before it appends anything. A status line or headers left behind the
        // "keep" would be sent as the start of a broken response.
        EXPECT_EQ(built(o.b), "keep");
    }
}

} // namespace
