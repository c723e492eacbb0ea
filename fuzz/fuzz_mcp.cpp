// Mutated JSON-RPC messages as the body of a well-formed POST /mcp (exact Content-Length), on
// a normal and on a read-only server with the simulated player, each sent three ways: without
// protocol headers (the oldest clients), with the headers a client derives from the message
// (MCP-Protocol-Version from the "_meta" envelope, Mcp-Method, Mcp-Name), and with the stateless
// revision's version header whatever the body says. Invariants beyond the framing: status 200,
// 202 or 500, 413 "http_error" for a message whose tree would pass the body's memory bound (a run
// of unclosed brackets, say), and 400 or 404 only for a request that names a protocol revision;
// on 200, 400 and
// 404 a JSON-RPC 2.0 response object ("jsonrpc":"2.0", "id", then exactly one of "result" or
// "error" {code, message, data?}) whose id echoes the request's id; every result of an
// enveloped request says "resultType":"complete", no result of another request does; on 202 an
// empty body. A request of a revision that negotiates (the envelope, or a version header other
// than 2024-11-05) is strict JSON-RPC: an id other than a string of at most 256 bytes, an integer
// or null, or a repeated "method", "id" or "params", is refused with -32600, and a string id comes
// back whole.
#include "fuzz_common.h"

#include <string>

namespace {

using fuzzsup::doc_ptr;

enum class headers_mode { none, derived, stateless };

// The "_meta" envelope of a request that claims the stateless era, or null.
yyjson_val *envelope_of(yyjson_val *req_root) {
    yyjson_val *meta = yyjson_obj_get(yyjson_obj_get(req_root, "params"), "_meta");
    return yyjson_is_obj(meta) && yyjson_obj_get(meta, "io.modelcontextprotocol/protocolVersion") ? meta : nullptr;
}

// A header line for `value` when it can travel as one (printable ASCII of a sane length), else "".
std::string header_line(const char *name, std::string_view value) {
    if (value.size() > 400) return "";
    for (char c : value)
        if (c < 0x20 || c > 0x7e) return "";
    return std::string(name) + ": " + std::string(value) + "\r\n";
}

std::string str_of(yyjson_val *v) { return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : ""; }

// The protocol headers of one sending of the message.
std::string protocol_headers(headers_mode mode, yyjson_val *req_root) {
    if (mode == headers_mode::none) return "";
    yyjson_val *method = yyjson_obj_get(req_root, "method");
    std::string h = header_line("Mcp-Method", str_of(method));
    if (mode == headers_mode::stateless) return h + "MCP-Protocol-Version: 2026-07-28\r\n";
    yyjson_val *meta = envelope_of(req_root);
    std::string version = meta ? str_of(yyjson_obj_get(meta, "io.modelcontextprotocol/protocolVersion")) : "2025-06-18";
    h += header_line("MCP-Protocol-Version", version);
    yyjson_val *params = yyjson_obj_get(req_root, "params");
    yyjson_val *name = yyjson_obj_get(params, yyjson_equals_str(method, "resources/read") ? "uri" : "name");
    if (yyjson_is_str(name)) {
        std::string plain = header_line("Mcp-Name", str_of(name));
        if (!plain.empty()) return h + plain;
        size_t n = 0;
        mrc_text_ptr b64(mrc_base64_encode(reinterpret_cast<const uint8_t *>(yyjson_get_str(name)), yyjson_get_len(name), &n));
        if (b64) h += header_line("Mcp-Name", "=?base64?" + std::string(b64.get(), n) + "?=");
    }
    return h;
}

// A listen stream answered in one piece (no socket to keep): only for an enveloped
// subscriptions/listen; events of JSON-RPC messages, the acknowledgement first and the graceful
// end last, each naming the subscription.
void check_listen_answer(const fuzzsup::parsed_response &p, std::string_view r, yyjson_val *req_root) {
    FUZZ_CHECK(p.status == 200 && envelope_of(req_root) &&
                   yyjson_equals_str(yyjson_obj_get(req_root, "method"), "subscriptions/listen"),
               "an event stream for something other than a stateless listen", r);
    std::string_view rest = p.body;
    int events = 0;
    bool ended = false;
    while (!rest.empty()) {
        constexpr std::string_view k_prefix = "event: message\ndata: ";
        FUZZ_CHECK(rest.substr(0, k_prefix.size()) == k_prefix, "event without its prefix", r);
        size_t end = rest.find("\n\n");
        FUZZ_CHECK(end != std::string_view::npos, "event not ended by an empty line", r);
        std::string_view data = rest.substr(k_prefix.size(), end - k_prefix.size());
        rest.remove_prefix(end + 2);
        doc_ptr d(yyjson_read(data.data(), data.size(), 0));
        yyjson_val *msg = d ? yyjson_doc_get_root(d.get()) : nullptr;
        FUZZ_CHECK(yyjson_is_obj(msg) && yyjson_equals_str(yyjson_obj_get(msg, "jsonrpc"), "2.0"),
                   "event data is not a JSON-RPC message", r);
        FUZZ_CHECK(!ended, "an event after the graceful end", r);
        yyjson_val *result = yyjson_obj_get(msg, "result");
        yyjson_val *params = yyjson_obj_get(msg, "params");
        if (events == 0)
            FUZZ_CHECK(yyjson_equals_str(yyjson_obj_get(msg, "method"), "notifications/subscriptions/acknowledged"),
                       "the first event is not the acknowledgement", r);
        ended = result != nullptr;
        yyjson_val *meta = yyjson_obj_get(ended ? result : params, "_meta");
        FUZZ_CHECK(yyjson_obj_get(meta, "io.modelcontextprotocol/subscriptionId"), "event without the subscription id", r);
        events++;
    }
    FUZZ_CHECK(events == 2 && ended, "not an acknowledgement and a graceful end", r);
}

// Whether the sending speaks a revision that negotiates, from the headers it carries.
bool strict_sending(const std::string &headers, yyjson_val *req_root) {
    if (envelope_of(req_root)) return true;
    constexpr std::string_view k_name = "MCP-Protocol-Version: ";
    size_t at = headers.find(k_name);
    if (at == std::string::npos) return false;
    at += k_name.size();
    return headers.substr(at, headers.find("\r\n", at) - at) != "2024-11-05";
}

// What a strict reading refuses: a repeated "method", "id" or "params", or an id JSON-RPC does
// not allow.
bool strictly_invalid(yyjson_val *req_root) {
    if (!yyjson_is_obj(req_root)) return false;
    int seen[3] = {};
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(req_root, i, n, key, val) {
        seen[0] += yyjson_equals_str(key, "method");
        seen[1] += yyjson_equals_str(key, "id");
        seen[2] += yyjson_equals_str(key, "params");
    }
    yyjson_val *id = yyjson_obj_get(req_root, "id");
    bool bad_id = id && !yyjson_is_null(id) && !yyjson_is_int(id) && !(yyjson_is_str(id) && yyjson_get_len(id) <= 256);
    return seen[0] > 1 || seen[1] > 1 || seen[2] > 1 || bad_id;
}

void check_jsonrpc(const fuzzsup::parsed_response &p, std::string_view r, yyjson_val *req_root, headers_mode mode,
                   bool strict) {
    bool names_revision = mode != headers_mode::none || envelope_of(req_root);
    FUZZ_CHECK(p.status == 200 || p.status == 202 || p.status == 413 || p.status == 500 ||
                   (names_revision && (p.status == 400 || p.status == 404)),
               "status outside 200/202/413/500 (400/404 for a request naming a revision)", r);
    if (p.status == 413) {
        doc_ptr d(yyjson_read(p.body.data(), p.body.size(), 0));
        yyjson_val *code = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), "code") : nullptr;
        FUZZ_CHECK(yyjson_equals_str(code, "http_error"), "413 without code http_error", r);
        return;
    }
    if (p.status == 202) {
        FUZZ_CHECK(p.body.empty(), "202 with a body", r);
        FUZZ_CHECK(!(strict && strictly_invalid(req_root)), "a strictly invalid request accepted", r);
        return;
    }
    if (p.status != 200 && p.status != 400 && p.status != 404) return;
    if (p.content_type == "text/event-stream") return check_listen_answer(p, r, req_root);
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
        size_t members = yyjson_obj_size(v);
        FUZZ_CHECK((members == 2 || (members == 3 && yyjson_is_obj(yyjson_obj_get(v, "data")))) &&
                       yyjson_is_int(yyjson_obj_get(v, "code")) && yyjson_is_str(yyjson_obj_get(v, "message")),
                   "error object is not {code, message, data?}", r);
    } else {
        FUZZ_CHECK(p.status == 200, "a result with a status other than 200", r);
        bool typed = yyjson_equals_str(yyjson_obj_get(v, "resultType"), "complete");
        FUZZ_CHECK(typed == (envelope_of(req_root) != nullptr), "resultType on a result of the wrong era", r);
    }
    if (p.status == 404)
        FUZZ_CHECK(is_error && yyjson_get_sint(yyjson_obj_get(v, "code")) == -32601, "404 other than -32601", r);

    // The id comes back as sent whenever the message was a valid request with a method and a
    // string or integer id; envelope errors (-32700, -32600) always carry null.
    int64_t code = is_error ? yyjson_get_sint(yyjson_obj_get(v, "code")) : 0;
    if (code == -32700 || code == -32600) {
        FUZZ_CHECK(yyjson_is_null(id), "envelope error with an id", r);
        return;
    }
    FUZZ_CHECK(!(strict && strictly_invalid(req_root)), "a strictly invalid request answered", r);
    FUZZ_CHECK(yyjson_is_obj(req_root) && yyjson_is_str(yyjson_obj_get(req_root, "method")),
               "answered a message that has no method", r);
    yyjson_val *want = yyjson_obj_get(req_root, "id");
    if (yyjson_is_str(want)) {
        // Whole in a revision that negotiates; else cut at an escaped NUL, as the echo of the
        // oldest revision copies up to the first NUL.
        std::string sent(yyjson_get_str(want), yyjson_get_len(want));
        if (!strict) sent = sent.substr(0, sent.find('\0'));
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
    // The router reads the body the parser copied; here the message is read the same strict way
    // to know which id must come back and which headers a client would send.
    doc_ptr req(size ? yyjson_read(reinterpret_cast<const char *>(data), size, 0) : nullptr);
    yyjson_val *req_root = req ? yyjson_doc_get_root(req.get()) : nullptr;
    for (headers_mode mode : {headers_mode::none, headers_mode::derived, headers_mode::stateless}) {
        const std::string headers = protocol_headers(mode, req_root);
        const bool strict = strict_sending(headers, req_root);
        std::string raw = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
                          "Content-Length: " + std::to_string(size) + "\r\n\r\n";
        raw.append(reinterpret_cast<const char *>(data), size);
        for (mrc_server *s : {normal, read_only}) {
            fuzzsup::dispatch_checked(s, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
                                      [&](const fuzzsup::parsed_response &p, std::string_view r) {
                                          check_jsonrpc(p, r, req_root, mode, strict);
                                      });
        }
    }
    return 0;
}
