// The remote page that the library serves itself: the files of web/remote/, compiled
// in at build time (cmake/embed-files.cmake), answered at "/" and under "/remote/". The page
// holds no data, so it needs no token; everything it shows comes from the token-checked API.
#ifndef MRC_WEBUI_H
#define MRC_WEBUI_H

#include "mrc_server.h"

#include <stddef.h>

// One embedded file: its name in the page's folder, its bytes (NUL after the last one, not
// counted) and its strong ETag, quotes included.
struct mrc_webui_file {
    const char *name;
    const unsigned char *data;
    size_t size;
    const char *etag;
};

// The generated table (absent when the library is built without the page).
extern const mrc_webui_file mrc_webui_files[];
extern const size_t mrc_webui_file_count;

// The prefix of the page's assets; "/" answers the page itself.
#define MRC_WEBUI_PREFIX "/remote/"

namespace mrc::internal {

// Answers a GET of the page or one of its files into out_resp and returns true; returns false
// without writing anything for every other request, or while the page is switched off
// ("web_remote": false) or not built in. Reads only constant data and the request's settings;
// takes no lock and is safe on any request thread.
bool mrc_webui_serve(const mrc_settings *cfg, const mrc_http_req *req, mrc_buf *out_resp);

// Whether mrc_webui_serve answers this request (the same decision, nothing written).
bool mrc_webui_claims(const mrc_settings *cfg, const mrc_http_req *req);

// Whether this build carries the page.
bool mrc_webui_built_in(void);

} // namespace mrc::internal

#endif // MRC_WEBUI_H
