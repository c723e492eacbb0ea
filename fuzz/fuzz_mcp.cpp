// Mutated JSON-RPC messages as the body of a well-formed POST /mcp (exact Content-Length), on
// a normal and on a read-only server with the simulated player. Invariants beyond the framing:
// status 200, 202, 413 or 500 only (413 "http_error": a message whose tree would pass the body's
// memory bound, as a run of unclosed brackets does); on 200 a JSON-RPC 2.0 response object ("jsonrpc":"2.0", "id",
// then exactly one of "result" or "error" {code, message}) whose id echoes the request's id;
// on 202 an empty body.
#include "fuzz_common.h"

#include <string>

namespace {

using fuzzsup::doc_ptr;

void check_jsonrpc(const fuzzsup::parsed_response &p, std::string_view r, yyjson_val *req_root) {
    FUZZ_CHECK(p.status == 200 || p.status == 202 || p.status == 413 || p.status == 500,
               "status outside 200/202/413/500", r);
    if (p.status == 413) {
        doc_ptr d(yyjson_read(p.body.data(), p.body.size(), 0));
        yyjson_val *code = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), "code") : nullptr;
        FUZZ_CHECK(yyjson_equals_str(code, "http_error"), "413 without code http_error", r);
        return;
    }
    if (p.status == 202) {
        FUZZ_CHECK(p.body.empty(), "202 with a body", r);
        return;
    }
    if (p.status != 200) return;
    doc_ptr d(yyjson_read(p.body.data(), p.body.size(), 0));
    yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
    FUZZ_CHECK(yyjson_is_obj(root) && yyjson_obj_size(root) == 3, "200 body is not a 3-member object", r);
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k = yyjson_obj_iter_next(&it);
    FUZZ_CHECK(yyjson_equals_str(k, "jsonrpc") && yyjson_equals_str(yyjson_obj_iter_get_val(k), "2.0"),
               "first member is not \"jsonrpc\":\"2.0\"", r);
    k = yyjson_obj_iter_next(&it);
    FUZZ_CHECK(yyjson_equals_str(k, "id"), "second member is not \"id\"", r);
    yyjson_val *id = yyjson_obj_iter_get_val(k);
    FUZZ_CHECK(yyjson_is_null(id) || yyjson_is_int(id) || yyjson_is_str(id), "id of a wrong type", r);
    k = yyjson_obj_iter_next(&it);
    yyjson_val *v = yyjson_obj_iter_get_val(k);
    bool is_error = yyjson_equals_str(k, "error");
    FUZZ_CHECK(is_error || yyjson_equals_str(k, "result"), "third member is neither result nor error", r);
    FUZZ_CHECK(yyjson_is_obj(v), "result or error is not an object", r);
    if (is_error) {
        FUZZ_CHECK(yyjson_obj_size(v) == 2 && yyjson_is_int(yyjson_obj_get(v, "code")) &&
                       yyjson_is_str(yyjson_obj_get(v, "message")),
                   "error object is not {code, message}", r);
    }

    // The id comes back as sent whenever the message was a valid request with a method and a
    // string or integer id; envelope errors (-32700, -32600) always carry null.
    int64_t code = is_error ? yyjson_get_sint(yyjson_obj_get(v, "code")) : 0;
    if (code == -32700 || code == -32600) {
        FUZZ_CHECK(yyjson_is_null(id), "envelope error with an id", r);
        return;
    }
    FUZZ_CHECK(yyjson_is_obj(req_root) && yyjson_is_str(yyjson_obj_get(req_root, "method")),
               "answered a message that has no method", r);
    yyjson_val *want = yyjson_obj_get(req_root, "id");
    if (yyjson_is_str(want)) {
        // Cut at an escaped NUL, as the echo copies up to the first NUL.
        std::string sent(yyjson_get_str(want), yyjson_get_len(want));
        sent = sent.substr(0, sent.find('\0'));
        FUZZ_CHECK(yyjson_is_str(id) && std::string(yyjson_get_str(id), yyjson_get_len(id)) == sent,
                   "string id not echoed", r);
    } else if (yyjson_is_uint(want)) {
        FUZZ_CHECK(yyjson_is_uint(id) && yyjson_get_uint(id) == yyjson_get_uint(want), "unsigned id not echoed", r);
    } else if (yyjson_is_sint(want)) {
        FUZZ_CHECK(yyjson_is_int(id) && yyjson_get_sint(id) == yyjson_get_sint(want), "signed id not echoed", r);
    } else if (!want || yyjson_is_null(want)) {
        FUZZ_CHECK(yyjson_is_null(id), "absent id not answered with null", r);
    } else {
        FUZZ_CHECK(yyjson_is_int(id) && yyjson_get_sint(id) == 0, "other id not answered with 0", r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mrc_server *normal = fuzzsup::make_server(0, nullptr);
    static mrc_server *read_only = fuzzsup::make_server(0, nullptr, 1);
    std::string raw = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(size) + "\r\n\r\n";
    raw.append(reinterpret_cast<const char *>(data), size);
    // The router reads the body the parser copied; here the message is read the same strict way
    // to know which id must come back.
    doc_ptr req(size ? yyjson_read(reinterpret_cast<const char *>(data), size, 0) : nullptr);
    yyjson_val *req_root = req ? yyjson_doc_get_root(req.get()) : nullptr;
    for (mrc_server *s : {normal, read_only}) {
        fuzzsup::dispatch_checked(s, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
                                  [&](const fuzzsup::parsed_response &p, std::string_view r) {
                                      check_jsonrpc(p, r, req_root);
                                  });
    }
    return 0;
}
