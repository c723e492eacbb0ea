// Request router and REST endpoints: the access policy in its fixed order, the route table, the
// health and pairing endpoints, and the player endpoints, each one call of one backend operation.
// Every request gets exactly one complete answer; no server lock is held while a backend
// operation runs, and a request keeps the backend table it started with until it is done.
#include "mrc_routes.h"
#include "mrc_events.h"

#include "mrc_json_limit.h"
#include "mrc_mcp.h"
#include "mrc_webui.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string_view>

#include <yyjson.h>

namespace mrc::internal {

namespace {

constexpr const char k_www_auth[] = "WWW-Authenticate: Bearer realm=\"" MRC_PRODUCT_NAME "\"\r\n";
constexpr const char k_ok_body[] = "{\"ok\":true}";
constexpr const char k_not_impl[] = "Not implemented by backend";
constexpr const char k_png_not_impl[] = "PNG capture not implemented by backend";
constexpr int k_logs_default = 100;
constexpr int k_logs_max = 2000;

using doc_ptr = mrc_doc_ptr;
using mut_doc_ptr = mrc_mut_doc_ptr;

// What a backend handed out (a text or PNG bytes); released once, through the backend's own
// free function, when the answer has been written.
struct backend_owned {
    const mrc_backend *b;
    void *p;
    ~backend_owned() { mrc_backend_free(b, p); }
};


void send_err(mrc_buf *out, int status, const char *code, const char *msg, const char *extra = nullptr) {
    mrc_http_build_json_err(out, status, code, msg, extra);
}

void bad_request(mrc_buf *out, const char *msg) { send_err(out, 400, "bad_request", msg); }
void send_nomem(mrc_buf *out) { send_err(out, 500, "nomem", "Out of memory"); }

// Writes a built reply document as a 200 JSON answer.
void send_doc(yyjson_mut_doc *d, mrc_buf *out) {
    size_t len = 0;
    mrc_text_ptr text(d ? yyjson_mut_write(d, 0, &len) : nullptr);
    if (!text) return send_nomem(out);
    mrc_http_build_response(out, 200, "OK", MRC_JSON_CT, nullptr, text.get(), len);
}

// Strict JSON from the request body within its memory bound; null when there is none or it is not
// JSON. A body over the bound (or memory refused) is answered here and *refused set.
doc_ptr read_body(const mrc_http_req *req, mrc_buf *out, bool *refused) {
    *refused = false;
    doc_ptr doc;
    if (!req->body || req->body_len == 0) return doc;
    switch (mrc_json_read_body(req, &doc)) {
    case mrc_json_read::too_big: mrc_json_send_too_big(out); break;
    case mrc_json_read::nomem: send_nomem(out); break;
    case mrc_json_read::ok:
    case mrc_json_read::invalid: return doc;
    }
    *refused = true;
    return doc;
}

// A JSON string that the backend can receive whole: one with an escaped NUL inside would reach it
// cut short, so it does not count as a string.
bool is_text(yyjson_val *v) { return yyjson_is_str(v) && strlen(yyjson_get_str(v)) == yyjson_get_len(v); }
bool is_integer(yyjson_val *v) { return yyjson_is_int(v); }

// The first of two alternative members that has the wanted type, or null.
yyjson_val *member_of(yyjson_val *root, const char *first, const char *second, bool (*is)(yyjson_val *)) {
    yyjson_val *v = yyjson_obj_get(root, first);
    if (is(v)) return v;
    v = second ? yyjson_obj_get(root, second) : nullptr;
    return is(v) ? v : nullptr;
}

// Reads text the way atoi does (leading blanks, optional sign, the digits up to the first other
// byte, 0 without digits), saturating at INT_MIN and INT_MAX instead of overflowing.
int atoi_sat(const char *t) {
    while (*t == ' ' || (*t >= '\t' && *t <= '\r')) t++;
    bool neg = false;
    if (*t == '+' || *t == '-') neg = *t++ == '-';
    constexpr long long cap = static_cast<long long>(INT_MAX) + 1;
    long long v = 0;
    for (; *t >= '0' && *t <= '9'; t++) {
        v = v * 10 + (*t - '0');
        if (v > cap) v = cap;
    }
    if (neg) return v >= cap ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// ---------------------------------------------------------------------------------------------
// Loopback origins and hosts. While no token is required, a web page in the user's browser could
// otherwise drive the player: a foreign Origin (cross-site request) or a foreign Host (DNS
// rebinding onto the loopback listener) is refused. Parsing is strict: nothing but the exact
// forms below passes.

// 1 to 3 digits without a leading zero, at most 255.
bool ipv4_octet(std::string_view o, unsigned *value) {
    if (o.empty() || o.size() > 3 || (o.size() > 1 && o[0] == '0')) return false;
    unsigned v = 0;
    for (char c : o) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *value = v;
    return v <= 255;
}

// A dotted quad; its first number in *first.
bool ipv4_literal(std::string_view h, unsigned *first) {
    for (int i = 0; i < 4; i++) {
        size_t dot = h.find('.');
        if ((i < 3) != (dot != std::string_view::npos)) return false;
        unsigned v;
        if (!ipv4_octet(h.substr(0, dot), &v)) return false;
        if (i == 0) *first = v;
        h = i < 3 ? h.substr(dot + 1) : std::string_view();
    }
    return true;
}

// Dotted quad in 127.0.0.0/8.
bool loopback_ipv4(std::string_view h) {
    unsigned first = 0;
    return ipv4_literal(h, &first) && first == 127;
}

bool loopback_name(std::string_view h) {
    if (h.size() == 9 && mrc_strncasecmp(h.data(), "localhost", 9) == 0) return true;
    return h == "[::1]" || loopback_ipv4(h);
}

// Nothing, or ":" and 1 to 5 digits up to 65535.
bool optional_port(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':' || p.size() < 2 || p.size() > 6) return false;
    unsigned v = 0;
    for (char c : p.substr(1)) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

// Splits host[:port] into the host (a bracketed IPv6 literal kept whole) and the rest.
std::string_view host_part(std::string_view hp, std::string_view *rest) {
    size_t end;
    if (!hp.empty() && hp[0] == '[') {
        end = hp.find(']');
        end = end == std::string_view::npos ? hp.size() : end + 1;
    } else {
        end = hp.find(':');
        if (end == std::string_view::npos) end = hp.size();
    }
    *rest = hp.substr(end);
    return hp.substr(0, end);
}

// host[:port], the host a loopback name.
bool loopback_host(std::string_view hp) {
    std::string_view port;
    std::string_view host = host_part(hp, &port);
    return loopback_name(host) && optional_port(port);
}

// host[:port] under which no page from elsewhere can be served, so no DNS rebinding: an IP
// literal, a single-label name (localhost among them), or a name under ".local", which only the
// local link answers. Any other name with a dot could be the attacker's own, pointed at us.
bool unrebindable_host(std::string_view hp) {
    std::string_view port;
    std::string_view host = host_part(hp, &port);
    if (!optional_port(port)) return false;
    if (!host.empty() && host[0] == '[') return host.size() > 2 && host.back() == ']';
    if (host.find('.') == std::string_view::npos) return true;
    unsigned first;
    if (ipv4_literal(host, &first)) return true;
    constexpr std::string_view local = ".local";
    return host.size() > local.size() &&
           mrc_strncasecmp(host.data() + host.size() - local.size(), local.data(), local.size()) == 0;
}

bool loopback_origin(std::string_view o) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (o.substr(0, scheme.size()) == scheme) return loopback_host(o.substr(scheme.size()));
    return false;
}

// Whether any header named `name` has a value that `ok` refuses (a repeated header is checked
// in every copy).
bool any_foreign(const mrc_http_req *req, const char *name, bool (*ok)(std::string_view)) {
    int n = req->header_count < 0 ? 0 : req->header_count > MRC_MAX_HEADERS ? MRC_MAX_HEADERS : req->header_count;
    for (int i = 0; i < n; i++)
        if (mrc_strcasecmp(req->headers[i].name, name) == 0 && !ok(req->headers[i].value)) return true;
    return false;
}

bool foreign_origin(const mrc_http_req *req) { return any_foreign(req, "Origin", loopback_origin); }
bool rebinding_host(const mrc_http_req *req) { return any_foreign(req, "Host", unrebindable_host); }

bool bind_is_loopback(const mrc_settings *cfg) {
    return mrc_is_loopback_host(cfg->bind_host) || loopback_ipv4(cfg->bind_host);
}

// A browser-borne request that must not pass while no token is required. A loopback listener
// is reached only under a loopback name; one on another address under any name no rebinding
// page can carry.
bool browser_foreign(const mrc_settings *cfg, const mrc_http_req *req) {
    return foreign_origin(req) || (bind_is_loopback(cfg) ? any_foreign(req, "Host", loopback_host) : rebinding_host(req));
}

// ---------------------------------------------------------------------------------------------
// Backend results

struct result_row {
    int rc;
    int status;
    const char *code;
    const char *message; // null: mrc_strerror(rc)
};

constexpr result_row k_results[] = {
    {MRC_ERR_INVALID, 400, "bad_request", nullptr},
    {MRC_ERR_BAD_REQUEST, 400, "bad_request", nullptr},
    {MRC_ERR_NOT_FOUND, 404, "not_found", nullptr},
    {MRC_ERR_NOT_IMPL, 501, "not_implemented", k_not_impl},
};
constexpr result_row k_result_other = {0, 500, "backend_error", nullptr};

const result_row &result_for(int rc) {
    for (const result_row &r : k_results)
        if (r.rc == rc) return r;
    return k_result_other;
}

// Answers a JSON operation's result and releases the handed-out text.
void send_backend_json(const mrc_backend *b, int rc, char *out_json, size_t out_len, mrc_buf *out) {
    backend_owned owned{b, out_json};
    if (out_json && out_len == 0) out_len = strlen(out_json);
    if (rc == MRC_OK) {
        if (out_json && out_len > 0)
            mrc_http_build_response(out, 200, "OK", MRC_JSON_CT, nullptr, out_json, out_len);
        else
            mrc_http_build_response(out, 200, "OK", MRC_JSON_CT, nullptr, k_ok_body, sizeof k_ok_body - 1);
        return;
    }
    const result_row &r = result_for(rc);
    const char *fallback = r.message ? r.message : mrc_strerror(rc);
    size_t mark = out->len;
    mrc_text_ptr msg(out_json && out_len > 0 ? mrc_strndup(out_json, out_len) : nullptr);
    // A message that cannot go into a JSON text (invalid UTF-8) must not leave the client without
    // an answer: the code's own text replaces it.
    if (msg && msg.get()[0] && mrc_http_build_json_err(out, r.status, r.code, msg.get(), nullptr) == 0) return;
    if (out->len == mark) send_err(out, r.status, r.code, fallback);
}

// ---------------------------------------------------------------------------------------------
// Request bodies and members

// Parses the body as a JSON object; on failure the 400 answer is written and -1 returned.
int parse_body_obj(const mrc_http_req *req, doc_ptr *doc, yyjson_val **root, mrc_buf *out_resp) {
    doc->reset();
    *root = nullptr;
    if (!req->body || req->body_len == 0) {
        bad_request(out_resp, "Expected JSON object body");
        return -1;
    }
    bool refused;
    doc_ptr d = read_body(req, out_resp, &refused);
    if (refused) return -1;
    yyjson_val *r = d ? yyjson_doc_get_root(d.get()) : nullptr;
    if (!yyjson_is_obj(r)) {
        bad_request(out_resp, "Invalid JSON object body");
        return -1;
    }
    *doc = std::move(d);
    *root = r;
    return 0;
}

// A query parameter into out[cap]. A parameter that is missing, fails to percent-decode or does
// not fit the buffer counts as absent and leaves `dflt`.
void query_param(const mrc_http_req *req, const char *key, char *out, size_t cap, const char *dflt) {
    if (!mrc_query_get(req->query, key, out, cap)) mrc_copy_text(out, cap, dflt);
}

// ---------------------------------------------------------------------------------------------
// Handlers

struct call {
    mrc_server *s;
    const mrc_settings *cfg; // the settings the request started with
    const mrc_http_req *req;
    mrc_buf *out;
    int authed;
    int token_ro; // the known token is read-only
    int effective_ro;
    const mrc_backend *b; // player routes: the held table, with the route's slot present
};

using handler_fn = void (*)(call &);
using has_fn = bool (*)(const mrc_backend *);

template <auto slot>
bool has_slot(const mrc_backend *b) {
    return b->*slot != nullptr;
}

// Result holders of one operation call.
struct result_text {
    char *text = nullptr;
    size_t len = 0;
};

void handle_health(const mrc_settings *cfg, mrc_buf *out_resp) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    if (!root) return send_nomem(out_resp);
    yyjson_mut_doc_set_root(d, root);
    bool ok = yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "product", k_product_name) &&
              yyjson_mut_obj_add_str(d, root, "server_name", cfg->server_name[0] ? cfg->server_name : k_product_name) &&
              yyjson_mut_obj_add_str(d, root, "version",
                                     cfg->product_version[0] ? cfg->product_version : k_default_version) &&
              yyjson_mut_obj_add_int(d, root, "abi_version", mrc_abi_version()) &&
              yyjson_mut_obj_add_bool(d, root, "mcp_enabled", cfg->enable_mcp != 0) &&
              yyjson_mut_obj_add_bool(d, root, "read_only", cfg->read_only != 0) &&
              yyjson_mut_obj_add_bool(d, root, "auth_required", mrc_auth_is_active(cfg) != 0);
    if (!ok) return send_nomem(out_resp);
    send_doc(d, out_resp);
}

void handle_pair_start(mrc_server *s, const mrc_http_req *req, int authed, int token_ro, mrc_buf *out_resp) {
    // A page in a local browser runs on a loopback peer too; its foreign Origin, or the rebinding
    // name it was loaded from, gives it away.
    bool loopback = req->is_loopback_peer && !foreign_origin(req) && !rebinding_host(req);
    if (!authed && !loopback)
        return send_err(out_resp, 403, "forbidden", "Pairing start requires loopback peer or existing Bearer auth");
    // A code becomes a read-write token: creating one changes the server, which a read-only token
    // may not do, whatever its peer.
    if (token_ro) return send_err(out_resp, 403, "read_only", "Server or token is in read-only mode");
    // The whole integer is clamped: a huge or very negative wish never wraps into a short life.
    int64_t wished = 0;
    {
        bool refused;
        doc_ptr doc = read_body(req, out_resp, &refused);
        if (refused) return;
        yyjson_val *v = yyjson_obj_get(doc ? yyjson_doc_get_root(doc.get()) : nullptr, "ttl_seconds");
        if (yyjson_is_uint(v))
            wished = yyjson_get_uint(v) > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(yyjson_get_uint(v));
        else if (yyjson_is_sint(v))
            wished = yyjson_get_sint(v);
    }
    int ttl = mrc_auth_pair_ttl(wished);
    char code[16];
    int rc = mrc_auth_pair_begin(&s->auth, code, sizeof code, ttl);
    if (rc != MRC_OK) return send_err(out_resp, 500, "pair_error", mrc_strerror(rc));

    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    if (!root) return send_nomem(out_resp);
    yyjson_mut_doc_set_root(d, root);
    bool ok = yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "code", code) &&
              yyjson_mut_obj_add_int(d, root, "expires_in", ttl);
    if (!ok) return send_nomem(out_resp);
    send_doc(d, out_resp);
}

void handle_pair_verify(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out_resp) {
    if (!req->body || req->body_len == 0) return bad_request(out_resp, "Expected JSON body with 'code'");
    char token[128] = {0};
    int rc;
    {
        bool refused;
        doc_ptr doc = read_body(req, out_resp, &refused);
        if (refused) return;
        if (!doc) return bad_request(out_resp, "Invalid JSON body");
        yyjson_val *root = yyjson_doc_get_root(doc.get());
        yyjson_val *code = yyjson_obj_get(root, "code");
        yyjson_val *client = yyjson_obj_get(root, "client");
        if (!yyjson_is_str(code)) return bad_request(out_resp, "Missing string field 'code'");
        rc = mrc_auth_pair_verify(&s->auth, yyjson_get_str(code), yyjson_is_str(client) ? yyjson_get_str(client) : "remote",
                                  token, sizeof token);
    }
    if (rc == MRC_ERR_RATE_LIMIT)
        return send_err(out_resp, 429, "rate_limited", "Too many failed pairing attempts; retry after 60s",
                        "Retry-After: 60\r\n");
    if (rc != MRC_OK) return send_err(out_resp, 401, "invalid_pairing_code", "Invalid or expired pairing code");

    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    bool ok = root != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(d, root);
        ok = yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "token", token) &&
             yyjson_mut_obj_add_str(d, root, "token_type", "Bearer") &&
             yyjson_mut_obj_add_bool(d, root, "read_only", cfg->read_only != 0);
    }
    if (ok)
        send_doc(d, out_resp);
    else
        send_nomem(out_resp);
    volatile char *wipe = token;
    for (size_t i = 0; i < sizeof token; i++) wipe[i] = 0;
}

void run_health(call &c) { handle_health(c.cfg, c.out); }
void run_pair_verify(call &c) { handle_pair_verify(c.s, c.cfg, c.req, c.out); }
void run_pair_start(call &c) { handle_pair_start(c.s, c.req, c.authed, c.token_ro, c.out); }
void run_mcp(call &c) { mrc_handle_mcp(c.s, c.cfg, c.req, c.effective_ro, c.out); }
void run_events(call &c) { mrc_events_serve_state(c.s, c.req, c.out); }

// Operations without arguments.
template <auto op>
void run_plain(call &c) {
    result_text r;
    int rc = (c.b->*op)(c.b->ctx, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

template <int mode>
void run_play(call &c) {
    result_text r;
    int rc = c.b->set_playing(c.b->ctx, mode, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

template <auto op>
void run_capture(call &c) {
    uint8_t *png = nullptr;
    size_t png_len = 0;
    int rc = (c.b->*op)(c.b->ctx, &png, &png_len);
    backend_owned owned{c.b, png};
    if (rc != MRC_OK || !png || png_len == 0)
        return send_err(c.out, rc == MRC_ERR_NOT_IMPL ? 501 : 500, "capture_failed",
                        mrc_strerror(rc != MRC_OK ? rc : MRC_ERR_BACKEND));
    mrc_http_build_response(c.out, 200, "OK", "image/png", "Cache-Control: no-store\r\n", png, png_len);
}

void run_browse(call &c) {
    char source[256], path[512];
    query_param(c.req, "source", source, sizeof source, "");
    query_param(c.req, "path", path, sizeof path, "/");
    if (!source[0]) return bad_request(c.out, "Missing query param 'source'");
    result_text r;
    int rc = c.b->browse(c.b->ctx, source, path, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_templates(call &c) {
    char name[256], page[32];
    query_param(c.req, "name", name, sizeof name, "");
    query_param(c.req, "page", page, sizeof page, "0");
    if (!name[0]) return bad_request(c.out, "Missing query param 'name'");
    int p = atoi_sat(page);
    result_text r;
    int rc = c.b->tpl_render(c.b->ctx, name, p > 0 ? p : 0, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_logs(call &c) {
    char limit[32];
    query_param(c.req, "limit", limit, sizeof limit, "100");
    int n = atoi_sat(limit);
    n = n <= 0 ? k_logs_default : n > k_logs_max ? k_logs_max : n;
    result_text r;
    int rc = c.b->get_logs_json(c.b->ctx, n, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_sub_search(call &c) {
    const char *query = "{}";
    if (c.req->body && c.req->body_len > 0) {
        bool refused;
        doc_ptr doc = read_body(c.req, c.out, &refused);
        if (refused) return;
        if (!doc) return bad_request(c.out, "Invalid JSON body");
        query = reinterpret_cast<const char *>(c.req->body);
    }
    result_text r;
    int rc = c.b->sub_search(c.b->ctx, query, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_open(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *url = member_of(root, "url", "path", is_text);
    if (!url) return bad_request(c.out, "Missing string field 'url'");
    mrc_text_ptr owned;
    const char *options;
    if (!mrc_json_arg_text(yyjson_obj_get(root, "options"), "{}", owned, &options)) return send_nomem(c.out);
    result_text r;
    int rc = c.b->open_media(c.b->ctx, yyjson_get_str(url), options, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_seek(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *sec = yyjson_obj_get(root, "seconds");
    if (!yyjson_is_num(sec)) return bad_request(c.out, "Missing numeric field 'seconds'");
    yyjson_val *acc = yyjson_obj_get(root, "accurate");
    int accurate = yyjson_is_bool(acc) && yyjson_get_bool(acc) ? 1 : 0;
    result_text r;
    int rc = c.b->seek(c.b->ctx, yyjson_get_num(sec), accurate, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_rate(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *rate = yyjson_obj_get(root, "rate");
    if (!yyjson_is_num(rate)) return bad_request(c.out, "Missing numeric field 'rate'");
    result_text r;
    int rc = c.b->set_rate(c.b->ctx, yyjson_get_num(rate), &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_volume(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *vol = yyjson_obj_get(root, "volume");
    yyjson_val *muted = yyjson_obj_get(root, "muted");
    int v = yyjson_is_num(vol) ? mrc_saturating_int(yyjson_get_num(vol)) : -1;
    int m = yyjson_is_bool(muted) ? (yyjson_get_bool(muted) ? 1 : 0) : -1;
    result_text r;
    int rc = c.b->set_volume(c.b->ctx, v, m, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_track(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *kind = yyjson_obj_get(root, "kind");
    yyjson_val *index = yyjson_obj_get(root, "index");
    if (!is_text(kind) || !yyjson_is_int(index)) return bad_request(c.out, "Missing 'kind' (string) and 'index' (int)");
    result_text r;
    int rc = c.b->select_track(c.b->ctx, yyjson_get_str(kind), mrc_json_low32(index), &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_chapter(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *index = yyjson_obj_get(root, "index");
    if (!yyjson_is_int(index)) return bad_request(c.out, "Missing integer field 'index'");
    result_text r;
    int rc = c.b->jump_chapter(c.b->ctx, mrc_json_low32(index), &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_sub_load(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *path = member_of(root, "path", "url", is_text);
    if (!path) return bad_request(c.out, "Missing string field 'path' or 'url'");
    result_text r;
    int rc = c.b->sub_load(c.b->ctx, yyjson_get_str(path), &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_sub_delay(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *ms = member_of(root, "delay_ms", "ms", is_integer);
    if (!ms) return bad_request(c.out, "Missing integer field 'delay_ms'");
    result_text r;
    int rc = c.b->sub_set_delay(c.b->ctx, mrc_json_low32(ms), &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_tpl_click(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *path = yyjson_obj_get(root, "path");
    if (!is_text(path)) return bad_request(c.out, "Missing string field 'path'");
    mrc_text_ptr owned;
    const char *value;
    if (!mrc_json_arg_text(yyjson_obj_get(root, "value"), "null", owned, &value)) return send_nomem(c.out);
    result_text r;
    int rc = c.b->tpl_click(c.b->ctx, yyjson_get_str(path), value, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_menu(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *handler = member_of(root, "handler", "path", is_text);
    if (!handler) return bad_request(c.out, "Missing string field 'handler'");
    mrc_text_ptr owned;
    const char *args;
    if (!mrc_json_arg_text(yyjson_obj_get(root, "args"), "{}", owned, &args)) return send_nomem(c.out);
    result_text r;
    int rc = c.b->menu_invoke(c.b->ctx, yyjson_get_str(handler), args, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

void run_action(call &c) {
    doc_ptr doc;
    yyjson_val *root;
    if (parse_body_obj(c.req, &doc, &root, c.out) != 0) return;
    yyjson_val *name = yyjson_obj_get(root, "name");
    if (!is_text(name)) return bad_request(c.out, "Missing string field 'name'");
    mrc_text_ptr owned;
    const char *args;
    if (!mrc_json_arg_text(yyjson_obj_get(root, "args"), "{}", owned, &args)) return send_nomem(c.out);
    result_text r;
    int rc = c.b->custom_action(c.b->ctx, yyjson_get_str(name), args, &r.text, &r.len);
    send_backend_json(c.b, rc, r.text, r.len, c.out);
}

// ---------------------------------------------------------------------------------------------
// Route table

enum class gate : uint8_t {
    open,  // served before the token check
    pair,  // its own rule: a known token or a loopback peer
    token, // behind the authentication gate
};

struct route {
    const char *method; // null: any method (the handler checks it)
    const char *path;
    gate auth;
    bool ro_refused;    // refused while the request may only read
    handler_fn run;
    has_fn has;         // player routes: whether the backend implements the operation
    const char *missing; // player routes: the 501 message when it does not
};

constexpr const char k_mcp_path[] = "/mcp";

constexpr route k_routes[] = {
    {"GET", "/api/v1/health", gate::open, false, run_health, nullptr, nullptr},
    {"POST", "/api/v1/pair/verify", gate::open, false, run_pair_verify, nullptr, nullptr},
    {"POST", "/api/v1/pair/start", gate::pair, false, run_pair_start, nullptr, nullptr},
    {nullptr, k_mcp_path, gate::token, false, run_mcp, nullptr, nullptr},
    {"GET", "/api/v1/state", gate::token, false, run_plain<&mrc_backend::get_state_json>,
     has_slot<&mrc_backend::get_state_json>, k_not_impl},
    {"GET", "/api/v1/events", gate::token, false, run_events, has_slot<&mrc_backend::get_state_json>, k_not_impl},
    {"GET", "/api/v1/tracks", gate::token, false, run_plain<&mrc_backend::get_tracks_json>,
     has_slot<&mrc_backend::get_tracks_json>, k_not_impl},
    {"GET", "/api/v1/chapters", gate::token, false, run_plain<&mrc_backend::get_chapters_json>,
     has_slot<&mrc_backend::get_chapters_json>, k_not_impl},
    {"GET", "/api/v1/home", gate::token, false, run_plain<&mrc_backend::get_home_json>,
     has_slot<&mrc_backend::get_home_json>, k_not_impl},
    {"GET", "/api/v1/sources", gate::token, false, run_plain<&mrc_backend::get_sources_json>,
     has_slot<&mrc_backend::get_sources_json>, k_not_impl},
    {"GET", "/api/v1/browse", gate::token, false, run_browse, has_slot<&mrc_backend::browse>, k_not_impl},
    {"GET", "/api/v1/templates", gate::token, false, run_templates, has_slot<&mrc_backend::tpl_render>, k_not_impl},
    {"GET", "/api/v1/logs", gate::token, false, run_logs, has_slot<&mrc_backend::get_logs_json>, k_not_impl},
    {"GET", "/api/v1/debug/frame.png", gate::token, false, run_capture<&mrc_backend::capture_frame_png>,
     has_slot<&mrc_backend::capture_frame_png>, k_png_not_impl},
    {"GET", "/api/v1/debug/ui.png", gate::token, false, run_capture<&mrc_backend::capture_ui_png>,
     has_slot<&mrc_backend::capture_ui_png>, k_png_not_impl},
    {"POST", "/api/v1/subtitles/search", gate::token, false, run_sub_search, has_slot<&mrc_backend::sub_search>,
     k_not_impl},
    {"POST", "/api/v1/play", gate::token, true, run_play<MRC_PLAY_RESUME>, has_slot<&mrc_backend::set_playing>,
     k_not_impl},
    {"POST", "/api/v1/pause", gate::token, true, run_play<MRC_PLAY_PAUSE>, has_slot<&mrc_backend::set_playing>,
     k_not_impl},
    {"POST", "/api/v1/toggle", gate::token, true, run_play<MRC_PLAY_TOGGLE>, has_slot<&mrc_backend::set_playing>,
     k_not_impl},
    {"POST", "/api/v1/open", gate::token, true, run_open, has_slot<&mrc_backend::open_media>, k_not_impl},
    {"POST", "/api/v1/seek", gate::token, true, run_seek, has_slot<&mrc_backend::seek>, k_not_impl},
    {"POST", "/api/v1/rate", gate::token, true, run_rate, has_slot<&mrc_backend::set_rate>, k_not_impl},
    {"POST", "/api/v1/volume", gate::token, true, run_volume, has_slot<&mrc_backend::set_volume>, k_not_impl},
    {"POST", "/api/v1/track", gate::token, true, run_track, has_slot<&mrc_backend::select_track>, k_not_impl},
    {"POST", "/api/v1/chapter", gate::token, true, run_chapter, has_slot<&mrc_backend::jump_chapter>, k_not_impl},
    {"POST", "/api/v1/subtitles/load", gate::token, true, run_sub_load, has_slot<&mrc_backend::sub_load>,
     k_not_impl},
    {"POST", "/api/v1/subtitles/delay", gate::token, true, run_sub_delay, has_slot<&mrc_backend::sub_set_delay>,
     k_not_impl},
    {"POST", "/api/v1/templates/click", gate::token, true, run_tpl_click, has_slot<&mrc_backend::tpl_click>,
     k_not_impl},
    {"POST", "/api/v1/menu/invoke", gate::token, true, run_menu, has_slot<&mrc_backend::menu_invoke>, k_not_impl},
    {"POST", "/api/v1/action", gate::token, true, run_action, has_slot<&mrc_backend::custom_action>, k_not_impl},
};

// The row of `auth` for this path whatever the method (open and pairing rows), or null.
const route *route_by_path(gate auth, const char *path) {
    for (const route &r : k_routes)
        if (r.auth == auth && strcmp(r.path, path) == 0) return &r;
    return nullptr;
}

// The row behind the gate for this method and path; `any` rows match every method.
const route *route_by_method(const char *method, const char *path, bool any) {
    for (const route &r : k_routes)
        if (r.auth == gate::token && (any ? !r.method : r.method && strcmp(r.method, method) == 0) &&
            strcmp(r.path, path) == 0)
            return &r;
    return nullptr;
}

// Runs an open or pairing row: its own method only, else 405 naming it.
void run_public(const route &r, call &c) {
    if (strcmp(c.req->method, r.method) != 0) {
        char msg[32], allow[64];
        snprintf(msg, sizeof msg, "Use %s", r.method);
        snprintf(allow, sizeof allow, "Allow: %s, OPTIONS\r\n", r.method);
        return send_err(c.out, 405, "method_not_allowed", msg, allow);
    }
    r.run(c);
}

// Runs a player row with the backend table held for the whole request; a missing operation is
// 501 before any body or query is looked at.
void run_player(const route &r, call &c) {
    mrc_backend_hold hold(c.s);
    const mrc_backend *b = hold.get();
    if (!b || !r.has || !r.has(b)) return send_err(c.out, 501, "not_implemented", r.missing);
    c.b = b;
    size_t mark = c.out->len;
    r.run(c);
    // A change that went through is announced to the event streams.
    static const char k_ok_line[] = "HTTP/1.1 2";
    if (r.ro_refused && c.out->len - mark > sizeof k_ok_line - 1 &&
        memcmp(c.out->data + mark, k_ok_line, sizeof k_ok_line - 1) == 0)
        mrc_events_changed(c.s);
}

// Applies the access policy under the settings `cfg` and answers.
void route_request(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out_resp) {
    {
        mrc_lock g(&s->mu);
        s->req_total++;
    }
    if (strcmp(req->method, "OPTIONS") == 0) {
        // A second list of allowed request headers, which browsers join with the first: the
        // ones that MCP clients of the newer revisions send.
        mrc_http_build_response(out_resp, 204, "No Content", nullptr,
                                "Access-Control-Allow-Headers: MCP-Protocol-Version, Mcp-Method, Mcp-Name\r\n",
                                nullptr, 0);
        return;
    }
    if (!mrc_auth_is_active(cfg) && browser_foreign(cfg, req))
        return send_err(out_resp, 403, "forbidden_origin", "Foreign Origin or Host refused while authentication is off");
    // The remote page holds no data: it needs no token; what it shows goes through the API.
    if (mrc_webui_serve(cfg, req, out_resp)) return;

    call c{s, cfg, req, out_resp, 0, 0, 0, nullptr};
    if (const route *r = route_by_path(gate::open, req->path)) return run_public(*r, c);

    c.authed = mrc_auth_check_request(&s->auth, req, &c.token_ro);
    if (const route *r = route_by_path(gate::pair, req->path)) return run_public(*r, c);

    if (strcmp(req->path, k_mcp_path) == 0 && !cfg->enable_mcp) return send_err(out_resp, 404, "mcp_disabled", "MCP server is disabled");
    if (mrc_auth_is_active(cfg) && !c.authed)
        return send_err(out_resp, 401, "unauthorized", "Missing or invalid Bearer token", k_www_auth);
    c.effective_ro = (cfg->read_only || c.token_ro) ? 1 : 0;
    if (const route *r = route_by_method(req->method, req->path, true)) return r->run(c);

    bool get = strcmp(req->method, "GET") == 0, post = strcmp(req->method, "POST") == 0;
    if (!get && !post)
        return send_err(out_resp, 405, "method_not_allowed", "Method not allowed", "Allow: GET, POST, OPTIONS\r\n");
    const route *r = route_by_method(req->method, req->path, false);
    // Read-only refuses every write, known or not; only the rows marked as reading pass.
    if (c.effective_ro && (r ? r->ro_refused : post))
        return send_err(out_resp, 403, "read_only", "Server or token is in read-only mode");
    if (!r) return send_err(out_resp, 404, "not_found", "Unknown endpoint");
    run_player(*r, c);
}

} // namespace

void mrc_handle_http_request(mrc_server *s, const mrc_http_req *req, mrc_buf *out_resp) {
    if (!out_resp) return;
    if (!s || !req) return send_err(out_resp, 500, "internal", "Internal error");
    mrc_settings_hold cfg(s);
    route_request(s, cfg.get(), req, out_resp);
}

namespace {

// Parses and answers one request. `release` (when given) holds the raw bytes: the body is taken
// over in place and the rest freed at once, so a large body is never held twice.
void serve(mrc_server *s, const uint8_t *raw, size_t raw_len, mrc_buf *release, int is_loopback, mrc_buf *out,
           mrc_conn *conn) {
    // One reference to the settings for the whole request: a configuration call meanwhile
    // publishes new ones without touching these.
    mrc_settings_hold cfg(s);
    uint32_t max_body = cfg->max_body_bytes ? cfg->max_body_bytes : k_default_max_body;
    mrc_http_req req;
    int status = 400;
    const char *msg = nullptr;
    int rc = release ? mrc_http_parse_buf(release, max_body, &req, &status, &msg)
                     : mrc_http_parse(raw, raw_len, max_body, &req, &status, &msg);
    if (release) mrc_buf_free(release);
    if (rc != 0) {
        mrc_http_build_json_err(out, status, "http_error", msg ? msg : "Bad Request", nullptr);
        return;
    }
    req.is_loopback_peer = is_loopback ? 1 : 0;
    req.conn = conn;
    route_request(s, cfg.get(), &req, out);
    mrc_http_req_free(&req);
}

} // namespace

void mrc_serve_raw(mrc_server *s, const uint8_t *raw, size_t raw_len, int is_loopback, mrc_buf *out) {
    serve(s, raw, raw_len, nullptr, is_loopback, out, nullptr);
}

void mrc_serve_buf(mrc_server *s, mrc_buf *raw, int is_loopback, mrc_buf *out, mrc_conn *conn) {
    serve(s, raw->data, raw->len, raw, is_loopback, out, conn);
}

} // namespace mrc::internal
