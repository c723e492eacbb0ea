// Request router and REST endpoints: the access policy in its fixed order, the route table, the
// health and pairing endpoints, and the player endpoints, each one call of one backend operation.
// Every request gets exactly one complete answer; no server lock is held while a backend
// operation runs, and a request keeps the backend table it started with until it is done.
#include "mrc_routes.h"
#include "mrc_events.h"

#include "mrc_json_limit.h"
#include "mrc_png.h"
#include "mrc_mcp.h"
#include "mrc_registry.h"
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

using doc_ptr = mrc_doc_ptr;
using mut_doc_ptr = mrc_mut_doc_ptr;

void send_err(mrc_buf *out, int status, const char *code, const char *msg, const char *extra = nullptr) {
    mrc_http_build_json_err(out, status, code, msg, extra);
}

void bad_request(mrc_buf *out, const char *msg) { send_err(out, 400, "bad_request", msg); }

// Writes a built reply document as a 200 JSON answer.
void send_doc(yyjson_mut_doc *d, mrc_buf *out) {
    size_t len = 0;
    mrc_text_ptr text(d ? yyjson_mut_write(d, 0, &len) : nullptr);
    if (!text) return mrc_http_build_nomem(out);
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
    case mrc_json_read::nomem: mrc_http_build_nomem(out); break;
    case mrc_json_read::ok:
    case mrc_json_read::invalid: return doc;
    }
    *refused = true;
    return doc;
}

// ---------------------------------------------------------------------------------------------
// Loopback origins and hosts. While no token is required, a web page in the user's browser could
// otherwise drive the player: a foreign Origin (cross-site request) or a foreign Host (DNS
// rebinding onto the loopback listener) is refused. Parsing is strict: nothing but the exact
// forms below passes.

// A dotted quad of numbers of 1 to 3 digits without a leading zero, at most 255; its first
// number in *first. One pass: every request's Host passes here while no token is required.
bool ipv4_literal(std::string_view h, unsigned *first) {
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= h.size() || h[i] != '.') return false;
            i++;
        }
        size_t start = i;
        unsigned v = 0;
        while (i < h.size() && i - start < 3 && h[i] >= '0' && h[i] <= '9') v = v * 10 + static_cast<unsigned>(h[i++] - '0');
        size_t n = i - start;
        if (n == 0 || (n > 1 && h[start] == '0') || v > 255) return false;
        if (part == 0) *first = v;
    }
    return i == h.size();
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
// in every copy); *copies (when given) counts the copies looked at.
template <typename Ok> bool any_refused(const mrc_http_req *req, const char *name, Ok ok, int *copies = nullptr) {
    int n = req->header_count < 0 ? 0 : req->header_count > MRC_MAX_HEADERS ? MRC_MAX_HEADERS : req->header_count;
    for (int i = 0; i < n; i++) {
        if (mrc_strcasecmp(req->headers[i].name, name) != 0) continue;
        if (copies) ++*copies;
        if (!ok(std::string_view(req->headers[i].value))) return true;
    }
    return false;
}

bool foreign_origin(const mrc_http_req *req) { return any_refused(req, "Origin", loopback_origin); }

// The port of a validated optional port (nothing: 80, as browsers leave it out of an Origin).
unsigned port_number(std::string_view p) {
    unsigned v = 0;
    for (char c : p.substr(p.empty() ? 0 : 1)) v = v * 10 + static_cast<unsigned>(c - '0');
    return p.empty() ? 80 : v;
}

// Two host[:port] texts that name the same host (in any case) and port.
bool same_host_port(std::string_view a, std::string_view b) {
    std::string_view pa, pb;
    std::string_view ha = host_part(a, &pa), hb = host_part(b, &pb);
    return !ha.empty() && ha.size() == hb.size() && mrc_strncasecmp(ha.data(), hb.data(), ha.size()) == 0 &&
           optional_port(pa) && optional_port(pb) && port_number(pa) == port_number(pb);
}

// Whether an Origin names the player itself: plain http at the host and port that every Host
// header of the request names (the page it serves sends exactly that).
bool own_origin(const mrc_http_req *req, std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;
    std::string_view hp = origin.substr(scheme.size());
    int hosts = 0;
    bool other = any_refused(req, "Host", [hp](std::string_view host) { return same_host_port(hp, host); }, &hosts);
    return hosts > 0 && !other;
}

// A request sent by a page of another origin than the player's own: any Origin header that does
// not name the player. Clients that are no browser send none.
bool cross_origin(const mrc_http_req *req) {
    return any_refused(req, "Origin", [req](std::string_view origin) { return own_origin(req, origin); });
}
bool rebinding_host(const mrc_http_req *req) { return any_refused(req, "Host", unrebindable_host); }

bool bind_is_loopback(const mrc_settings *cfg) {
    return mrc_is_loopback_host(cfg->bind_host) || loopback_ipv4(cfg->bind_host);
}

// A browser-borne request that must not pass while no token is required. A loopback listener
// is reached only under a loopback name; one on another address under any name no rebinding
// page can carry.
bool browser_foreign(const mrc_settings *cfg, const mrc_http_req *req) {
    return foreign_origin(req) || (bind_is_loopback(cfg) ? any_refused(req, "Host", loopback_host) : rebinding_host(req));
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

// A failure's answer: the host's message when it gave one, else `fallback`.
void send_failure(mrc_buf *out, int status, const char *code, const mrc_op_call &c, const char *fallback) {
    size_t mark = out->len;
    mrc_text_ptr msg(c.text ? mrc_strndup(c.text, c.text_len) : nullptr);
    // A message cut short by a NUL it holds, or that memory could not take, leaves the code's
    // own text rather than the client without an answer.
    if (msg && msg.get()[0] && mrc_http_build_json_err(out, status, code, msg.get(), nullptr) == 0) return;
    out->len = mark;
    send_err(out, status, code, fallback);
}

// Answers a JSON operation's result (what the call record holds releases with it).
void send_backend_json(const mrc_op_call &c, mrc_buf *out) {
    if (c.rc == MRC_OK) {
        // Clients are promised JSON: a success text that is none is the backend's fault.
        if (c.bad_json)
            send_err(out, 500, "backend_error", k_backend_invalid_json);
        else if (c.text)
            mrc_http_build_response(out, 200, "OK", MRC_JSON_CT, nullptr, c.text, c.text_len);
        else
            mrc_http_build_response(out, 200, "OK", MRC_JSON_CT, nullptr, k_ok_body, sizeof k_ok_body - 1);
        return;
    }
    const result_row &r = result_for(c.rc);
    send_failure(out, r.status, r.code, c, r.message ? r.message : mrc_strerror(c.rc));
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
    mrc_caller who;       // whose token the request carries
};

using handler_fn = void (*)(call &);
using has_fn = bool (*)(const mrc_backend *);

void handle_health(const mrc_settings *cfg, mrc_buf *out_resp) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    if (!root) return mrc_http_build_nomem(out_resp);
    yyjson_mut_doc_set_root(d, root);
    bool ok = yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "product", k_product_name) &&
              yyjson_mut_obj_add_str(d, root, "server_name", cfg->server_name[0] ? cfg->server_name : k_product_name) &&
              yyjson_mut_obj_add_str(d, root, "version",
                                     cfg->product_version[0] ? cfg->product_version : k_default_version) &&
              yyjson_mut_obj_add_int(d, root, "abi_version", mrc_abi_version()) &&
              yyjson_mut_obj_add_bool(d, root, "mcp_enabled", cfg->enable_mcp != 0) &&
              yyjson_mut_obj_add_bool(d, root, "read_only", cfg->read_only != 0) &&
              yyjson_mut_obj_add_bool(d, root, "auth_required", mrc_auth_is_active(cfg) != 0);
    if (!ok) return mrc_http_build_nomem(out_resp);
    send_doc(d, out_resp);
}

void handle_pair_start(mrc_server *s, const mrc_http_req *req, int authed, int token_ro, mrc_buf *out_resp) {
    // A code read by a page becomes that page's token: only the player's own page may start one
    // (a browser on this machine sends from any loopback origin, and a token does not make the
    // page that holds it the user's choice).
    if (cross_origin(req)) return send_err(out_resp, 403, "forbidden_origin", "Foreign Origin refused for pairing start");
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
    if (!root) return mrc_http_build_nomem(out_resp);
    yyjson_mut_doc_set_root(d, root);
    bool ok = yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "code", code) &&
              yyjson_mut_obj_add_int(d, root, "expires_in", ttl);
    if (!ok) return mrc_http_build_nomem(out_resp);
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
        // Pages of other origins may pair (the code the user types is the consent), but their
        // failures must not lock out the player's own page: they count apart.
        rc = mrc_auth_pair_verify(&s->auth, yyjson_get_str(code), yyjson_is_str(client) ? yyjson_get_str(client) : "remote",
                                  token, sizeof token, cross_origin(req));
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
    // The token exists only in this answer: every copy made on its way out is wiped.
    size_t len = 0;
    mrc_text_ptr text(ok ? yyjson_mut_write(d, 0, &len) : nullptr);
    if (text) {
        mrc_http_build_response(out_resp, 200, "OK", MRC_JSON_CT, nullptr, text.get(), len);
        mrc_wipe(text.get(), len);
        if (req->conn) req->conn->secret = true;
    } else {
        mrc_http_build_nomem(out_resp);
    }
    mrc_wipe(token, sizeof token);
}

void run_health(call &c) { handle_health(c.cfg, c.out); }
void run_pair_verify(call &c) { handle_pair_verify(c.s, c.cfg, c.req, c.out); }
void run_pair_start(call &c) { handle_pair_start(c.s, c.req, c.authed, c.token_ro, c.out); }
void run_mcp(call &c) { mrc_handle_mcp(c.s, c.cfg, c.req, c.effective_ro, c.out); }
void run_events(call &c) { mrc_events_serve_state(c.s, c.cfg, c.req, c.out); }
void run_capabilities(call &c);
void run_devices(call &c);
void run_devices_revoke(call &c);
void run_devices_rename(call &c);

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

// The event stream follows the state document.
bool has_state(const mrc_backend *b) { return b->get_state_json != nullptr; }

constexpr route k_routes[] = {
    {"GET", "/api/v1/health", gate::open, false, run_health, nullptr, nullptr},
    {"POST", "/api/v1/pair/verify", gate::open, false, run_pair_verify, nullptr, nullptr},
    {"POST", "/api/v1/pair/start", gate::pair, false, run_pair_start, nullptr, nullptr},
    {nullptr, k_mcp_path, gate::token, false, run_mcp, nullptr, nullptr},
    {"GET", "/api/v1/events", gate::token, false, run_events, has_state, k_not_impl},
    {"GET", "/api/v1/capabilities", gate::token, false, run_capabilities, nullptr, nullptr},
    // The device routes follow rights of their own (a read-only token may sign itself out).
    {"GET", "/api/v1/devices", gate::token, false, run_devices, nullptr, nullptr},
    {"POST", "/api/v1/devices/revoke", gate::token, false, run_devices_revoke, nullptr, nullptr},
    {"POST", "/api/v1/devices/rename", gate::token, false, run_devices_rename, nullptr, nullptr},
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
    if (!r.has) return r.run(c); // served by the library itself
    mrc_backend_hold hold(c.s);
    const mrc_backend *b = hold.get();
    if (!b || !r.has || !r.has(b)) return send_err(c.out, 501, "not_implemented", r.missing);
    c.b = b;
    r.run(c);
}

// Answers a PNG operation's result: the image, or capture_failed with the host's message.
void send_backend_png(const mrc_op_call &c, mrc_buf *out) {
    if (c.rc != MRC_OK)
        return send_failure(out, c.rc == MRC_ERR_NOT_IMPL ? 501 : 500, "capture_failed", c, mrc_strerror(c.rc));
    if (!c.png || c.png_len == 0) return send_err(out, 500, "capture_failed", mrc_strerror(MRC_ERR_BACKEND));
    if (!mrc_is_png(c.png, c.png_len)) return send_err(out, 500, "capture_failed", k_backend_not_png);
    mrc_http_build_response(out, 200, "OK", "image/png", "Cache-Control: no-store\r\n", c.png, c.png_len);
}

// Where the operation's REST arguments come from: nothing, the query (reading routes), the raw
// body (an operation that takes the whole document) or the body's object.
enum class rest_source { none, query, raw, object };

rest_source source_of(const mrc_op &op, const mrc_rest_route &route) {
    rest_source src = rest_source::none;
    for (uint8_t i = 0; i < op.arg_count; i++) {
        if (!(op.args[i].fronts & MRC_FRONT_REST) || (i == 0 && route.fixed >= 0)) continue;
        if (strcmp(route.method, "GET") == 0) return rest_source::query;
        src = op.args[i].kind == mrc_arg_kind::whole && !op.check ? rest_source::raw : rest_source::object;
    }
    return src;
}

// Runs an operation of the registry: 501 when the held backend lacks it (before any body or
// query is looked at), then its arguments, its one backend call and its answer.
void run_op(const mrc_op &op, const mrc_rest_route &route, call &c) {
    mrc_backend_hold hold(c.s);
    const mrc_backend *b = hold.get();
    if (!b || !op.has(b))
        return send_err(c.out, 501, "not_implemented", op.result == mrc_result::png ? k_png_not_impl : k_not_impl);
    mrc_arg_source src{MRC_FRONT_REST, nullptr, nullptr, nullptr, route.fixed};
    doc_ptr doc;
    switch (source_of(op, route)) {
    case rest_source::none:
        break;
    case rest_source::query:
        src.query = c.req->query;
        break;
    case rest_source::raw:
        if (c.req->body && c.req->body_len > 0) {
            bool refused;
            doc = read_body(c.req, c.out, &refused);
            if (refused) return;
            if (!doc) return bad_request(c.out, op.rest_refusal);
            src.raw = reinterpret_cast<const char *>(c.req->body);
        }
        break;
    case rest_source::object:
        if (parse_body_obj(c.req, &doc, &src.obj, c.out) != 0) return;
        break;
    }
    mrc_op_call call(b);
    switch (mrc_op_read(op, src, call)) {
    case mrc_read::refused: return bad_request(c.out, call.refusal);
    case mrc_read::nomem: return mrc_http_build_nomem(c.out);
    case mrc_read::ok: break;
    }
    if (!mrc_op_run(c.s, c.cfg, op, call, c.req->conn != nullptr, hold.simulated()))
        return send_err(c.out, 503, "backend_busy", k_backend_busy, "Retry-After: 1\r\n");
    if (op.result == mrc_result::png)
        send_backend_png(call, c.out);
    else
        send_backend_json(call, c.out);
    if (call.rc == MRC_OK) mrc_op_changed(c.s, op);
    // `call` releases the backend's outputs here, after the answer has been written.
}

// Without a token on a listener other than loopback, a page in a browser on another machine
// carries a foreign Origin with every change it sends, so the browser rule refuses them all:
// such a page can watch but not drive, and says so at once instead of at the first tap.
bool lan_changes_refused(const mrc_settings *cfg) { return !mrc_auth_is_active(cfg) && !bind_is_loopback(cfg); }

// What the installed backend implements, so a client shows only what works: its player routes
// ("METHOD /path": the operations' in registry order, then the library's own that follow the
// backend), its MCP tools (none while MCP is off), whether this request may only read (the
// server's or the token's setting) and whether browsers on other machines are refused changes.
void run_capabilities(call &c) {
    mrc_backend_hold hold(c.s);
    const mrc_backend *b = hold.get();
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    if (!root) return mrc_http_build_nomem(c.out);
    yyjson_mut_doc_set_root(d, root);
    struct lists {
        yyjson_mut_doc *d;
        yyjson_mut_val *routes, *tools;
        bool mcp, ok;
        void route(const char *method, const char *path) {
            char text[64];
            snprintf(text, sizeof text, "%s %s", method, path);
            ok = ok && yyjson_mut_arr_add_strcpy(d, routes, text);
        }
    } l{d, yyjson_mut_arr(d), yyjson_mut_arr(d), c.cfg->enable_mcp != 0, true};
    l.ok = l.routes && l.tools && yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_val(d, root, "routes", l.routes) &&
           yyjson_mut_obj_add_val(d, root, "tools", l.tools) &&
           yyjson_mut_obj_add_bool(d, root, "read_only", c.effective_ro != 0) &&
           yyjson_mut_obj_add_bool(d, root, "lan_changes_refused", lan_changes_refused(c.cfg));
    mrc_ops_each(b, [](void *ctx, const mrc_op &op, const mrc_rest_route *route, bool implemented) {
        lists *l = static_cast<lists *>(ctx);
        if (!implemented) return;
        if (route) l->route(route->method, route->path);
        else if (l->mcp) l->ok = l->ok && yyjson_mut_arr_add_str(l->d, l->tools, op.tool);
    }, &l);
    for (const route &r : k_routes)
        if (b && r.has && r.has(b)) l.route(r.method, r.path);
    if (!l.ok) return mrc_http_build_nomem(c.out);
    send_doc(d, c.out);
}

// ---------------------------------------------------------------------------------------------
// Paired devices: the list and its two changes. A device's token sees every device while it is
// read-write and only itself while read-only; the fixed token, and any request where no token
// is needed and none known is given, see all. A read-write device (or the fixed token) may
// revoke and rename any device; a read-only one only itself; on a read-only server everyone may
// only sign their own device out.

struct device_rights {
    bool all;       // sees and may change every device
    bool may_change; // may change anything at all (rename; revoke beyond its own)
};

device_rights rights_of(const call &c) {
    bool all = c.who.device[0] == '\0' || !c.who.read_only;
    return {all, all && !c.cfg->read_only};
}

// Answers the list as the caller may see it.
void send_devices(const call &c, bool all) {
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = d ? yyjson_mut_obj(d) : nullptr;
    yyjson_mut_val *list = root ? mrc_auth_devices_json(&c.s->auth, c.who.device, all, d) : nullptr;
    if (!list || !yyjson_mut_obj_add_true(d, root, "ok") || !yyjson_mut_obj_add_val(d, root, "devices", list))
        return mrc_http_build_nomem(c.out);
    yyjson_mut_doc_set_root(d, root);
    send_doc(d, c.out);
}

void run_devices(call &c) { send_devices(c, rights_of(c).all); }

// The string member `name` of the body object, or null after the 400 answer was written.
const char *device_member(call &c, doc_ptr *doc, const char *name, const char *missing) {
    yyjson_val *root;
    if (!*doc && parse_body_obj(c.req, doc, &root, c.out) != 0) return nullptr;
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc->get()), name);
    if (!yyjson_is_str(v) || strlen(yyjson_get_str(v)) != yyjson_get_len(v)) {
        bad_request(c.out, missing);
        return nullptr;
    }
    return yyjson_get_str(v);
}

// Whether the caller may change the device `id` (its own always, others with the rights), else
// the 403 answer is written.
bool may_change(const call &c, const char *id, bool own_only_allowed) {
    device_rights r = rights_of(c);
    bool own = c.who.device[0] && strcmp(c.who.device, id) == 0;
    if (r.may_change || (own && own_only_allowed)) return true;
    send_err(c.out, 403, "read_only", "Server or token is in read-only mode");
    return false;
}

void run_devices_revoke(call &c) {
    doc_ptr doc;
    const char *id = device_member(c, &doc, "id", "Missing string field 'id'");
    if (!id || !may_change(c, id, true)) return;
    bool all = rights_of(c).all;
    if (mrc_auth_revoke_device(&c.s->auth, id) != MRC_OK) return send_err(c.out, 404, "not_found", "Unknown device");
    send_devices(c, all);
}

void run_devices_rename(call &c) {
    doc_ptr doc;
    const char *id = device_member(c, &doc, "id", "Missing string field 'id'");
    const char *label = id ? device_member(c, &doc, "label", "Missing string field 'label'") : nullptr;
    // On a read-only server nobody renames; a read-only token renames only its own device.
    if (!label || !may_change(c, id, !c.cfg->read_only)) return;
    switch (mrc_auth_rename_device(&c.s->auth, id, label)) {
    case MRC_OK: return send_devices(c, rights_of(c).all);
    case MRC_ERR_NOT_FOUND: return send_err(c.out, 404, "not_found", "Unknown device");
    default: return bad_request(c.out, "Label must be 1 to 63 bytes of UTF-8 without control characters");
    }
}

// The token gate: 404 for MCP while it is off, 401 without a known token while one is required.
// True when the request was refused (the answer written).
bool refused_at_gate(const mrc_settings *cfg, const mrc_http_req *req, int authed, mrc_buf *out_resp) {
    if (strcmp(req->path, k_mcp_path) == 0 && !cfg->enable_mcp) {
        send_err(out_resp, 404, "mcp_disabled", "MCP server is disabled");
        return true;
    }
    if (mrc_auth_is_active(cfg) && !authed) {
        send_err(out_resp, 401, "unauthorized", "Missing or invalid Bearer token", k_www_auth);
        return true;
    }
    return false;
}

// Whether the steps of the policy before the token gate hand this request on to the gate,
// whatever its body: not OPTIONS, not refused as browser-borne, not the page, not an open or a
// pairing route.
bool reaches_gate(const mrc_settings *cfg, const mrc_http_req *req) {
    if (strcmp(req->method, "OPTIONS") == 0) return false;
    if (!mrc_auth_is_active(cfg) && browser_foreign(cfg, req)) return false;
    if (mrc_webui_claims(cfg, req)) return false;
    return !route_by_path(gate::open, req->path) && !route_by_path(gate::pair, req->path);
}

// Applies the access policy under the settings `cfg` and answers. `shared`: the answer may carry
// the CORS headers that let pages of every origin read it.
void apply_policy(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, bool shared, mrc_buf *out_resp) {
    mrc_count_add(&s->req_total);
    if (strcmp(req->method, "OPTIONS") == 0) {
        // A second list of allowed request headers, which browsers join with the first: the
        // ones that MCP clients of the newer revisions send.
        mrc_http_build_response(out_resp, 204, "No Content", nullptr,
                                shared ? "Access-Control-Allow-Headers: MCP-Protocol-Version, Mcp-Method, Mcp-Name\r\n"
                                       : nullptr,
                                nullptr, 0);
        return;
    }
    if (!mrc_auth_is_active(cfg) && browser_foreign(cfg, req))
        return send_err(out_resp, 403, "forbidden_origin", "Foreign Origin or Host refused while authentication is off");
    // The remote page holds no data: it needs no token; what it shows goes through the API.
    if (mrc_webui_serve(cfg, req, out_resp)) return;

    call c{s, cfg, req, out_resp, 0, 0, 0, nullptr, {}};
    if (const route *r = route_by_path(gate::open, req->path)) return run_public(*r, c);

    c.authed = mrc_auth_check_caller(&s->auth, req, &c.who);
    c.token_ro = c.who.read_only;
    if (const route *r = route_by_path(gate::pair, req->path)) return run_public(*r, c);

    if (refused_at_gate(cfg, req, c.authed, out_resp)) return;
    c.effective_ro = (cfg->read_only || c.token_ro) ? 1 : 0;
    if (const route *r = route_by_method(req->method, req->path, true)) return r->run(c);

    bool get = strcmp(req->method, "GET") == 0, post = strcmp(req->method, "POST") == 0;
    if (!get && !post)
        return send_err(out_resp, 405, "method_not_allowed", "Method not allowed", "Allow: GET, POST, OPTIONS\r\n");
    const route *r = route_by_method(req->method, req->path, false);
    const mrc_rest_route *op_route = nullptr;
    const mrc_op *op = r ? nullptr : mrc_op_by_route(req->method, req->path, &op_route);
    // Read-only refuses every write, known or not; only the rows marked as reading pass.
    if (c.effective_ro && (r ? r->ro_refused : op ? op->changes : post))
        return send_err(out_resp, 403, "read_only", "Server or token is in read-only mode");
    if (op) return run_op(*op, *op_route, c);
    if (!r) return send_err(out_resp, 404, "not_found", "Unknown endpoint");
    run_player(*r, c);
}

// Routes one request. Pairing start hands out a code that becomes a read-write token: no page of
// another origin may read its answers or be granted its pre-flight, so they carry no CORS headers.
void route_request(mrc_server *s, const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out_resp) {
    const bool shared = route_by_path(gate::pair, req->path) == nullptr;
    const size_t mark = out_resp->len;
    apply_policy(s, cfg, req, shared, out_resp);
    if (!shared) mrc_http_drop_cors(out_resp, mark);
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
    const uint32_t max_body = cfg->max_body_bytes;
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

void mrc_serve_head(mrc_server *s, const mrc_http_req *head, mrc_buf *out) {
    mrc_settings_hold cfg(s);
    if (!reaches_gate(cfg.get(), head)) return;
    // The token is looked up only while one is required: otherwise the gate passes it anyway.
    // Not yet a use of the device: that is the request served with its body, which looks again.
    const int authed = mrc_auth_is_active(cfg.get()) ? mrc_auth_check_token(&s->auth, mrc_auth_bearer(head), nullptr) : 0;
    if (!refused_at_gate(cfg.get(), head, authed, out)) return;
    mrc_count_add(&s->req_total); // the request reached the router, as it would with its body
}

void mrc_serve_raw(mrc_server *s, const uint8_t *raw, size_t raw_len, int is_loopback, mrc_buf *out) {
    serve(s, raw, raw_len, nullptr, is_loopback, out, nullptr);
}

void mrc_serve_buf(mrc_server *s, mrc_buf *raw, int is_loopback, mrc_buf *out, mrc_conn *conn) {
    serve(s, raw->data, raw->len, raw, is_loopback, out, conn);
}

} // namespace mrc::internal
