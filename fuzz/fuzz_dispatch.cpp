// Raw bytes into mrc_dispatch_http: parser, router, REST handlers, MCP and the simulated player
// all see the mutated input. Every input runs on two servers built once: authentication off,
// and authentication on with a known static token and a known read-only token (the seeds
// carry those tokens). Invariants: result 0, a well-framed HTTP/1.1 response (fuzz_common.h),
// and every refusal carries the JSON error body {"ok":false,"code":...,"error":...}, or, for an
// MCP request refused as a whole (400, 404), a JSON-RPC error response.
#include "fuzz_common.h"

namespace {

constexpr char k_static_token[] = "fuzz-static-token-0123456789";
constexpr char k_ro_token[] = "fuzz-readonly-token-0123456789";

struct servers {
    mrc_server *open;
    mrc_server *authed;
    servers() : open(fuzzsup::make_server(0, nullptr)), authed(fuzzsup::make_server(1, k_static_token)) {
        if (mrc_add_token(authed, k_ro_token, "fuzz-ro", 1) != 0) abort();
    }
};

void check_error_body(const fuzzsup::parsed_response &p, std::string_view r) {
    if (p.status < 400) return;
    FUZZ_CHECK(p.content_type == MRC_JSON_CT, "refusal without the JSON content type", r);
    fuzzsup::doc_ptr d(yyjson_read(p.body.data(), p.body.size(), 0));
    yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
    FUZZ_CHECK(yyjson_is_obj(root) && yyjson_obj_size(root) == 3, "refusal body is not a 3-member object", r);
    if (yyjson_obj_get(root, "jsonrpc")) {
        // MCP refuses a request that names a protocol revision but whose headers or envelope do
        // not fit (400), or a method its revision lacks (404), with a JSON-RPC error.
        FUZZ_CHECK(p.status == 400 || p.status == 404, "JSON-RPC refusal with another status", r);
        yyjson_val *err = yyjson_obj_get(root, "error");
        FUZZ_CHECK(yyjson_obj_get(root, "id") && yyjson_is_int(yyjson_obj_get(err, "code")) &&
                       yyjson_is_str(yyjson_obj_get(err, "message")),
                   "JSON-RPC refusal is not an error response", r);
        return;
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k = yyjson_obj_iter_next(&it);
    FUZZ_CHECK(yyjson_equals_str(k, "ok") && yyjson_is_false(yyjson_obj_iter_get_val(k)), "refusal: ok", r);
    k = yyjson_obj_iter_next(&it);
    FUZZ_CHECK(yyjson_equals_str(k, "code") && yyjson_is_str(yyjson_obj_iter_get_val(k)), "refusal: code", r);
    k = yyjson_obj_iter_next(&it);
    FUZZ_CHECK(yyjson_equals_str(k, "error") && yyjson_is_str(yyjson_obj_iter_get_val(k)), "refusal: error", r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static servers srv;
    for (mrc_server *s : {srv.open, srv.authed}) {
        int status = fuzzsup::dispatch_checked(s, data, size, check_error_body);
        FUZZ_CHECK(status != 503, "busy answer from in-process dispatch", std::string_view());
    }
    return 0;
}
