// Serves the embedded remote page: "/" is the page, "/remote/NAME" each of its files (script,
// style, manifest, icons) and "/favicon.ico" its icon. Answers carry a content type per file, a
// strict Content-Security-Policy, no referrer, and an ETag that If-None-Match turns into 304, so
// a phone reloads nothing that did not change.
#include "mrc_webui.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

namespace mrc::internal {

namespace {

constexpr const char k_index[] = "index.html";

struct type_row {
    const char *ext;
    const char *type;
};
constexpr type_row k_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json; charset=utf-8"},
    {".webmanifest", "application/manifest+json; charset=utf-8"},
};

// Scripts and styles only from the page's own files, no inline code, no plugins, no framing.
// Images also as data: (artwork a player sends inline) and blob: (captured frames). Requests may
// go to any player the user types in, as the page lets them switch players.
constexpr const char k_headers[] =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "manifest-src 'self'; connect-src 'self' http: https:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-cache\r\n";

const char *type_of(const char *name) {
    std::string_view n(name);
    for (const type_row &t : k_types) {
        std::string_view e(t.ext);
        if (n.size() > e.size() && n.substr(n.size() - e.size()) == e) return t.type;
    }
    return "application/octet-stream";
}

const mrc_webui_file *file_named(std::string_view name) {
    for (size_t i = 0; i < mrc_webui_file_count; i++)
        if (name == mrc_webui_files[i].name) return &mrc_webui_files[i];
    return nullptr;
}

const mrc_webui_file *file_for_path(const char *path) {
    std::string_view p(path);
    if (p == "/") return file_named(k_index);
    // Browsers ask for the icon at the root whatever the page names.
    if (p == "/favicon.ico") return file_named("favicon.ico");
    std::string_view prefix(MRC_WEBUI_PREFIX);
    if (p.size() <= prefix.size() || p.substr(0, prefix.size()) != prefix) return nullptr;
    return file_named(p.substr(prefix.size()));
}

// If-None-Match: "*" or a comma-separated list of entity tags; weak comparison, as the header
// asks for (a "W/" prefix does not matter).
bool etag_matches(std::string_view list, std::string_view etag) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);
        if (item == "*" || item == etag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Whether the request's If-None-Match names the file's current tag.
bool not_modified(const mrc_http_req *req, const char *etag) {
    const char *v = mrc_http_header(req, "If-None-Match");
    return v && etag_matches(v, etag);
}

// The file that this request asks for, when the page answers it; else null.
const mrc_webui_file *claimed_file(const mrc_settings *cfg, const mrc_http_req *req) {
    if (!cfg->web_remote || strcmp(req->method, "GET") != 0) return nullptr;
    return file_for_path(req->path);
}

} // namespace

bool mrc_webui_built_in(void) { return mrc_webui_file_count > 0; }

bool mrc_webui_claims(const mrc_settings *cfg, const mrc_http_req *req) { return claimed_file(cfg, req) != nullptr; }

bool mrc_webui_serve(const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out_resp) {
    const mrc_webui_file *f = claimed_file(cfg, req);
    if (!f) return false;
    char extra[sizeof k_headers + 64];
    int n = snprintf(extra, sizeof extra, "%sETag: %s\r\n", k_headers, f->etag);
    if (n < 0 || static_cast<size_t>(n) >= sizeof extra) return false;
    if (not_modified(req, f->etag))
        mrc_http_build_response(out_resp, 304, "Not Modified", nullptr, extra, nullptr, 0);
    else
        mrc_http_build_response(out_resp, 200, "OK", type_of(f->name), extra, f->data, f->size);
    return true;
}

} // namespace mrc::internal

#ifndef MRC_WEB_REMOTE_BUILT
// Built without the page (MRC_WEB_REMOTE=OFF): nothing to serve.
const mrc_webui_file mrc_webui_files[1] = {{"", nullptr, 0, ""}};
const size_t mrc_webui_file_count = 0;
#endif
