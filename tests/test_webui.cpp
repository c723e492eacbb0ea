// The remote page served by the library: each file at its address with its content type and
// security headers and the bytes of web/remote/, no token needed for the page while
// the API keeps its rules, ETag revalidation answering 304, and the "web_remote" switch.
#include "support.h"
#include "mrc_webui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using mrct::body_of;
using mrct::dispatch;
using mrct::header_of;
using mrct::request;
using mrct::server_ptr;
using mrct::status_of;

std::string source_file(const std::string &name) {
    std::ifstream in(std::string(MRC_SOURCE_DIR) + "/web/remote/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

server_ptr make_server(const char *config_json) {
    server_ptr s(mrc_create());
    EXPECT_EQ(mrc_set_config_json(s.get(), config_json), 0);
    EXPECT_EQ(mrc_install_fake_backend(s.get()), 0);
    return s;
}

struct served_case {
    const char *path;
    const char *file;
    const char *type;
};

const served_case k_served[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/remote/index.html", "index.html", "text/html; charset=utf-8"},
    {"/remote/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/remote/style.css", "style.css", "text/css; charset=utf-8"},
    {"/?pair=ignored", "index.html", "text/html; charset=utf-8"},
    {"/remote/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json; charset=utf-8"},
    {"/remote/icon.svg", "icon.svg", "image/svg+xml"},
    {"/remote/icon-192.png", "icon-192.png", "image/png"},
    {"/remote/icon-512.png", "icon-512.png", "image/png"},
    {"/remote/favicon.ico", "favicon.ico", "image/x-icon"},
    {"/favicon.ico", "favicon.ico", "image/x-icon"},
};

// A library built with -DMRC_WEB_REMOTE=OFF has no page: "/" answers as any unknown address.
TEST(WebUi, BuiltWithoutThePageAnswersAsBefore) {
    if (mrc_webui_built_in()) GTEST_SKIP() << "built with the page";
    server_ptr s = make_server("{}");
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/"))), 404);
}

#define NEEDS_PAGE() \
    if (!mrc_webui_built_in()) GTEST_SKIP() << "built without the page"

TEST(WebUi, EachFileWithItsTypeAndHeadersWithoutAToken) {
    NEEDS_PAGE();
    server_ptr s = make_server("{\"require_auth\":1}");
    for (const served_case &c : k_served) {
        SCOPED_TRACE(c.path);
        std::string r = dispatch(s.get(), request("GET", c.path));
        ASSERT_EQ(status_of(r), 200) << r.substr(0, 300);
        EXPECT_EQ(header_of(r, "Content-Type"), c.type);
        EXPECT_EQ(header_of(r, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header_of(r, "Referrer-Policy"), "no-referrer");
        std::string csp = header_of(r, "Content-Security-Policy");
        for (const char *directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                                      "img-src 'self' blob: data:", "manifest-src 'self'", "base-uri 'none'",
                                      "form-action 'none'", "frame-ancestors 'none'"})
            EXPECT_NE(csp.find(directive), std::string::npos) << directive << " missing in " << csp;
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
        std::string etag = header_of(r, "ETag");
        EXPECT_EQ(etag.size(), 18u) << etag;
        EXPECT_EQ(etag.front(), '"');
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(body_of(r).size()));
        if (std::string(c.file) != "index.html") {
            EXPECT_EQ(body_of(r), source_file(c.file));
        }
    }
}

// The page names its files relatively, for opening it from disk; the served copy names them
// under the prefix, so the page at "/" finds them. Nothing else in it changes.
TEST(WebUi, ServedPageNamesItsFilesUnderThePrefix) {
    NEEDS_PAGE();
    server_ptr s = make_server("{}");
    std::string page = body_of(dispatch(s.get(), request("GET", "/")));
    std::string disk = source_file("index.html");
    EXPECT_NE(page.find("src=\"/remote/app.js\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/remote/style.css\""), std::string::npos);
    for (const char *from : {"src=\"app.js\"", "href=\"style.css\"", "href=\"manifest.webmanifest\"",
                             "href=\"icon.svg\"", "href=\"icon-192.png\""}) {
        size_t at = disk.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        std::string to = std::string(from).insert(std::string(from).find('"') + 1, "/remote/");
        disk.replace(at, strlen(from), to);
    }
    EXPECT_EQ(page, disk);
}

struct revalidate_case {
    const char *name;
    std::string if_none_match; // "{}" stands for the file's current tag
    int status;
};

TEST(WebUi, IfNoneMatchAnswers304ForTheCurrentTag) {
    NEEDS_PAGE();
    server_ptr s = make_server("{}");
    std::string first = dispatch(s.get(), request("GET", "/remote/app.js"));
    std::string etag = header_of(first, "ETag");
    ASSERT_FALSE(etag.empty());
    const revalidate_case cases[] = {
        {"the current tag", "{}", 304},
        {"weak form of the current tag", "W/{}", 304},
        {"in a list", "\"0000000000000000\", {}", 304},
        {"any", "*", 304},
        {"another tag", "\"0000000000000000\"", 200},
        {"empty", "", 200},
        {"unquoted", etag.substr(1, 16), 200},
    };
    for (const revalidate_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string v = c.if_none_match;
        size_t at = v.find("{}");
        if (at != std::string::npos) v.replace(at, 2, etag);
        std::string r = dispatch(s.get(), request("GET", "/remote/app.js", "", "If-None-Match: " + v + "\r\n"));
        ASSERT_EQ(status_of(r), c.status) << r.substr(0, 300);
        EXPECT_EQ(header_of(r, "ETag"), etag);
        if (c.status == 304) {
            EXPECT_EQ(body_of(r), "");
            EXPECT_EQ(header_of(r, "Content-Length"), "");
            EXPECT_EQ(header_of(r, "Content-Type"), "");
        }
    }
}

// A phone loads the whole page over a slow link: its files, as compiled in, stay small.
TEST(WebUi, PageStaysUnderItsSizeBudget) {
    NEEDS_PAGE();
    size_t total = 0;
    for (size_t i = 0; i < mrc_webui_file_count; i++) total += mrc_webui_files[i].size;
    std::printf("remote page: %zu files, %zu bytes\n", mrc_webui_file_count, total);
    EXPECT_LT(total, 120u * 1024u);
}

// Addresses that are not the page's, and methods other than GET, answer as the router always did.
struct elsewhere_case {
    const char *config;
    const char *method;
    const char *path;
    int status;
    const char *code;
};

const elsewhere_case k_elsewhere[] = {
    {"{\"web_remote\":false}", "GET", "/", 404, "not_found"},
    {"{\"web_remote\":false}", "GET", "/remote/app.js", 404, "not_found"},
    {"{\"web_remote\":0}", "GET", "/remote/index.html", 404, "not_found"},
    {"{\"web_remote\":false,\"require_auth\":1}", "GET", "/", 401, "unauthorized"},
    {"{\"web_remote\":false}", "GET", "/favicon.ico", 404, "not_found"},
    {"{\"web_remote\":false,\"require_auth\":1}", "GET", "/favicon.ico", 401, "unauthorized"},
    {"{}", "GET", "/remote/favicon", 404, "not_found"},
    {"{}", "GET", "/favicon.png", 404, "not_found"},
    {"{}", "GET", "/remote/", 404, "not_found"},
    {"{}", "GET", "/remote", 404, "not_found"},
    {"{}", "GET", "/remote/missing.js", 404, "not_found"},
    {"{}", "GET", "/app.js", 404, "not_found"},
    {"{}", "POST", "/", 404, "not_found"},
    {"{}", "PUT", "/remote/app.js", 405, "method_not_allowed"},
    {"{\"require_auth\":1}", "GET", "/api/v1/state", 401, "unauthorized"},
};

TEST(WebUi, OtherAddressesAndTheOffSwitchAnswerAsTheRouter) {
    NEEDS_PAGE();
    for (const elsewhere_case &c : k_elsewhere) {
        SCOPED_TRACE(std::string(c.config) + " " + c.method + " " + c.path);
        server_ptr s = make_server(c.config);
        std::string r = dispatch(s.get(), request(c.method, c.path));
        EXPECT_EQ(status_of(r), c.status) << r;
        EXPECT_EQ(mrct::json_member(body_of(r), "code"), c.code);
    }
}

// The switch is kept across later configuration calls that do not name it.
TEST(WebUi, SwitchStaysUntilNamedAgain) {
    NEEDS_PAGE();
    server_ptr s = make_server("{\"web_remote\":false}");
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"port\":0}"), 0);
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/"))), 404);
    ASSERT_EQ(mrc_set_config_json(s.get(), "{\"web_remote\":true}"), 0);
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/"))), 200);
}

// While no token is required, a page from another site can use neither the API nor (like any
// path) the remote page; the page's own origin can.
TEST(WebUi, OriginRuleStillGuardsTheApi) {
    NEEDS_PAGE();
    server_ptr s = make_server("{\"require_auth\":0}");
    std::string foreign = "Origin: http://evil.example\r\n";
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/api/v1/state", "", foreign))), 403);
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/api/v1/state", "", "Origin: http://127.0.0.1:8787\r\n"))),
              200);
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/"))), 200);
    EXPECT_EQ(status_of(dispatch(s.get(), request("GET", "/", "", foreign))), 403);
}

} // namespace
