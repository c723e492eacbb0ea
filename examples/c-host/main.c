/*
 * Minimal C host: a tiny player of its own behind the mrc backend table.
 *
 * It implements four operations (state, play/pause, seek, volume) and leaves the other slots
 * NULL, so the server answers those with 501 and MCP hides their tools. Ownership: every text an
 * operation hands out is allocated here (host_alloc) and released by the server, exactly once,
 * through free_buf (host_free); the counter of outstanding blocks must be 0 at the end.
 *
 * The state document uses the member names of docs/schemas/state.schema.json (see
 * docs/host-guide.md), so clients such as the web remote understand it.
 *
 * The program drives itself in-process with mrc_dispatch_http and checks every answer, so it
 * needs no network. Run it with --serve [PORT] to listen on 127.0.0.1 (port 8787, 0 lets the
 * system choose) until Enter is pressed or standard input ends; clients then pair with the
 * code it prints, and its own remote page at http://127.0.0.1:PORT/ shows only the controls
 * of the four operations.
 */
#include <mrc.h>

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct player {
    pthread_mutex_t mu; /* operations run on server threads, possibly at once */
    int playing;
    double position;
    double duration;
    int volume;
    int muted;
    long outstanding; /* blocks handed to the server and not yet released */
} player;

/* The host's allocator: a formatted, NUL-terminated text in a block the server will free. */
static char *host_alloc(player *p, size_t *out_len, const char *fmt, ...) {
    char tmp[256];
    va_list ap;
    int n;
    char *block;
    va_start(ap, fmt);
    n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof tmp) return NULL;
    block = (char *)malloc((size_t)n + 1);
    if (!block) return NULL;
    memcpy(block, tmp, (size_t)n + 1);
    *out_len = (size_t)n;
    p->outstanding++; /* the caller holds p->mu */
    return block;
}

static void host_free(void *ctx, void *ptr) {
    player *p = (player *)ctx;
    if (!ptr) return;
    free(ptr);
    pthread_mutex_lock(&p->mu);
    p->outstanding--;
    pthread_mutex_unlock(&p->mu);
}

/* Replies with the state document; the caller holds p->mu. */
static int reply_state(player *p, char **out_json, size_t *out_len) {
    *out_json = host_alloc(p, out_len,
                           "{\"ok\":true,\"playing\":%s,\"position_sec\":%.3f,\"duration_sec\":%.3f,\"volume\":%d,"
                           "\"muted\":%s}",
                           p->playing ? "true" : "false", p->position, p->duration, p->volume,
                           p->muted ? "true" : "false");
    return *out_json ? MRC_OK : MRC_ERR_NOMEM;
}

/* A failure with a message: the text is handed out like a result and released the same way. */
static int reply_error(player *p, int code, const char *message, char **out_json, size_t *out_len) {
    *out_json = host_alloc(p, out_len, "%s", message);
    return code;
}

static int op_get_state(void *ctx, char **out_json, size_t *out_len) {
    player *p = (player *)ctx;
    int rc;
    pthread_mutex_lock(&p->mu);
    rc = reply_state(p, out_json, out_len);
    pthread_mutex_unlock(&p->mu);
    return rc;
}

static int op_set_playing(void *ctx, int mode, char **out_json, size_t *out_len) {
    player *p = (player *)ctx;
    (void)out_json; /* no text: the REST side answers {"ok":true} */
    (void)out_len;
    pthread_mutex_lock(&p->mu);
    p->playing = mode == MRC_PLAY_TOGGLE ? !p->playing : mode == MRC_PLAY_RESUME;
    pthread_mutex_unlock(&p->mu);
    return MRC_OK;
}

static int op_seek(void *ctx, double seconds, int accurate, char **out_json, size_t *out_len) {
    player *p = (player *)ctx;
    int rc;
    (void)accurate;
    pthread_mutex_lock(&p->mu);
    if (seconds < 0 || seconds > p->duration) {
        rc = reply_error(p, MRC_ERR_INVALID, "position out of range", out_json, out_len);
    } else {
        p->position = seconds;
        rc = reply_state(p, out_json, out_len);
    }
    pthread_mutex_unlock(&p->mu);
    return rc;
}

static int op_set_volume(void *ctx, int vol, int muted, char **out_json, size_t *out_len) {
    player *p = (player *)ctx;
    int rc;
    pthread_mutex_lock(&p->mu);
    if (vol > 100) {
        rc = reply_error(p, MRC_ERR_INVALID, "volume must be 0..100", out_json, out_len);
    } else {
        if (vol >= 0) p->volume = vol; /* -1: not given, keep */
        if (muted >= 0) p->muted = muted;
        rc = reply_state(p, out_json, out_len);
    }
    pthread_mutex_unlock(&p->mu);
    return rc;
}

/* One in-process request; returns the response (release with mrc_free) or NULL. */
static char *request(mrc_server *s, const char *method, const char *path, const char *body) {
    char raw[1024];
    uint8_t *resp = NULL;
    size_t len = 0;
    int n = snprintf(raw, sizeof raw,
                     "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: %zu\r\n\r\n%s",
                     method, path, strlen(body), body);
    if (n < 0 || (size_t)n >= sizeof raw) return NULL;
    if (mrc_dispatch_http(s, (const uint8_t *)raw, (size_t)n, &resp, &len) != MRC_OK) return NULL;
    return (char *)resp;
}

typedef struct check {
    const char *method, *path, *body;
    const char *status; /* expected in the status line */
    const char *expect; /* expected somewhere in the response */
} check;

static const check kChecks[] = {
    {"GET", "/api/v1/health", "", "200 OK", "\"ok\":true"},
    {"GET", "/api/v1/state", "", "200 OK", "\"position_sec\":0.000"},
    {"POST", "/api/v1/seek", "{\"seconds\":12.5}", "200 OK", "\"position_sec\":12.500"},
    {"POST", "/api/v1/seek", "{\"seconds\":-4}", "400 Bad Request", "position out of range"},
    {"POST", "/api/v1/volume", "{\"volume\":30,\"muted\":true}", "200 OK", "\"volume\":30,\"muted\":true"},
    {"POST", "/api/v1/volume", "{\"volume\":101}", "400 Bad Request", "volume must be 0..100"},
    {"POST", "/api/v1/play", "", "200 OK", "{\"ok\":true}"},
    {"GET", "/api/v1/state", "", "200 OK", "\"playing\":true"},
    {"GET", "/api/v1/tracks", "", "501 Not Implemented", "not_implemented"},
    {"POST", "/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"player_get_state\",\"arguments\":{}}}",
     "200 OK", "\\\"position_sec\\\":12.500"},
};

static int run_checks(mrc_server *s) {
    size_t i;
    int failures = 0;
    for (i = 0; i < sizeof kChecks / sizeof kChecks[0]; i++) {
        const check *c = &kChecks[i];
        char *resp = request(s, c->method, c->path, c->body);
        int ok = resp && strstr(resp, c->status) && strstr(resp, c->expect);
        printf("%-4s %-22s %s\n", c->method, c->path, ok ? "ok" : "FAILED");
        if (!ok) {
            failures++;
            fprintf(stderr, "expected %s and %s, got:\n%s\n", c->status, c->expect, resp ? resp : "(nothing)");
        }
        mrc_free(resp);
    }
    return failures;
}

int main(int argc, char **argv) {
    player p;
    mrc_backend b;
    mrc_config cfg;
    mrc_server *s;
    int failures;
    const int serve = argc > 1 && strcmp(argv[1], "--serve") == 0;
    const int port = serve && argc > 2 ? atoi(argv[2]) : 8787;

    memset(&p, 0, sizeof p);
    pthread_mutex_init(&p.mu, NULL);
    p.duration = 3600.0;
    p.volume = 80;

    /* Unused slots stay NULL: not implemented. */
    memset(&b, 0, sizeof b);
    b.struct_size = sizeof b;
    b.abi_version = (uint32_t)mrc_abi_version();
    b.ctx = &p;
    b.free_buf = host_free;
    b.get_state_json = op_get_state;
    b.set_playing = op_set_playing;
    b.seek = op_seek;
    b.set_volume = op_set_volume;

    s = mrc_create();
    if (!s) return 1;
    mrc_config_init(&cfg);
    cfg.enable_mcp = 1;
    if (mrc_set_config(s, &cfg) != MRC_OK || mrc_set_backend(s, &b) != MRC_OK) {
        fprintf(stderr, "setup failed: %s\n", mrc_last_error(s));
        mrc_destroy(s);
        return 1;
    }

    failures = run_checks(s);
    if (serve && failures == 0) {
        char code[16];
        /* Served to the network, clients prove themselves with a token from the pairing code. */
        cfg.port = port;
        cfg.require_auth = 1;
        if (mrc_set_config(s, &cfg) != MRC_OK || mrc_start(s) != MRC_OK) {
            fprintf(stderr, "start failed: %s\n", mrc_last_error(s));
            failures++;
        } else {
            printf("Listening on http://127.0.0.1:%d (press Enter to stop)\n", mrc_bound_port(s));
            if (mrc_pair_begin(s, code, sizeof code, 600) == MRC_OK) printf("Pairing code: %s\n", code);
            fflush(stdout);
            (void)getchar();
        }
    }
    mrc_destroy(s); /* stops first; afterwards no operation runs and nothing is outstanding */

    if (p.outstanding != 0) {
        fprintf(stderr, "%ld handed-out blocks were not released\n", p.outstanding);
        failures++;
    }
    pthread_mutex_destroy(&p.mu);
    printf("%s\n", failures ? "c-host: FAILED" : "c-host: all checks passed");
    return failures ? 1 : 0;
}
