/*
 * mrc.h - embeddable remote-control server for media players (C ABI, versions MRC_1.0,
 * MRC_1.1 and MRC_1.2; every earlier function keeps its contract, MRC_1.1 adds
 * mrc_notify_changed, MRC_1.2 adds mrc_notify, mrc_png_encode and the paired-device functions).
 *
 * A host (the player) creates a server object, configures it, installs a backend (a table of
 * callbacks into the player, or the built-in simulated player) and starts it. Clients then
 * drive the player over one IPv4 TCP port: a REST API under /api/v1/ and an MCP (JSON-RPC 2.0)
 * endpoint at POST /mcp, behind bearer tokens obtained by a six-digit pairing code.
 *
 * Conventions
 *  - Integer results are mrc_err codes: MRC_OK (0) on success, a negative code on failure.
 *  - A failing public function records its code and a text (at most 511 characters) as the
 *    last error of the server object, or process-wide when it has no object; successful calls
 *    leave the last error alone. Read it with mrc_last_error / mrc_last_error_code.
 *  - Records that cross the boundary carry struct_size, which must equal sizeof the record.
 *  - Memory the library hands to the host is released with mrc_free; constant texts belong
 *    to the library. Memory a backend hands out is released by the server through free_buf.
 *  - Every function accepts a null server: int results are MRC_ERR_INVALID (0 for
 *    mrc_is_running, mrc_bound_port and mrc_active_token_count).
 *  - Thread-safety: every function may be called from any thread, except that mrc_destroy
 *    must not race with other calls on the same object. Configuration functions fail with
 *    MRC_ERR_STATE while the server is running.
 *
 * This header is valid C99 and C++.
 */
#ifndef MRC_H
#define MRC_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MRC_API
#elif defined(__GNUC__) || defined(__clang__)
#define MRC_API __attribute__((visibility("default")))
#else
#define MRC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque server object. */
typedef struct mrc_server mrc_server;

/** Result codes. The same codes are the result convention of backend callbacks. */
typedef enum mrc_err {
    MRC_OK = 0,
    MRC_ERR_INVALID = -1,     /**< null or invalid argument, wrong struct_size or abi_version */
    MRC_ERR_NOMEM = -2,       /**< allocation failure */
    MRC_ERR_BIND = -3,        /**< socket creation, bind address, bind, listen, port query */
    MRC_ERR_STATE = -4,       /**< starting or reconfiguring a running server */
    MRC_ERR_AUTH = -5,        /**< authentication refused (wrong code, unsafe bind) */
    MRC_ERR_RATE_LIMIT = -6,  /**< too many failed pairing attempts */
    MRC_ERR_READ_ONLY = -7,   /**< read-only mode */
    MRC_ERR_NOT_IMPL = -8,    /**< operation not implemented */
    MRC_ERR_BACKEND = -9,     /**< backend failure */
    MRC_ERR_INTERNAL = -10,   /**< pipe, thread or random-source failure */
    MRC_ERR_NOT_FOUND = -11,  /**< not found */
    MRC_ERR_BAD_REQUEST = -12 /**< malformed input (for example a JSON configuration) */
} mrc_err;

/** Argument of the backend's set_playing. */
typedef enum mrc_play_mode {
    MRC_PLAY_PAUSE = 0,
    MRC_PLAY_RESUME = 1,
    MRC_PLAY_TOGGLE = 2
} mrc_play_mode;

/** Host clock: milliseconds as a signed 64-bit value; only differences matter. */
typedef int64_t (*mrc_clock_fn)(void *ctx);

/**
 * Configuration record. Fill it with mrc_config_init, change what you need, pass it to
 * mrc_set_config. The library copies what it needs and keeps no pointer into it.
 */
typedef struct mrc_config {
    uint32_t struct_size;            /**< sizeof(mrc_config); set by mrc_config_init */
    const char *bind_host;           /**< IPv4 address to listen on; null/"" = "127.0.0.1" */
    int32_t port;                    /**< 0..65535; 0 lets the system choose */
    int32_t enable_mcp;              /**< non-zero enables POST /mcp */
    int32_t read_only;               /**< non-zero refuses every operation that changes the player */
    int32_t require_auth;            /**< -1 automatic (off loopback), 0 never, 1 always */
    int32_t allow_unauth_lan;        /**< non-zero allows a non-loopback bind with require_auth 0 */
    const char *server_name;         /**< reported name; null/"" = "halden-player-2027" */
    const char *product_version;     /**< reported host version; null/"" = "1.0.0" */
    const char *static_bearer_token; /**< one fixed accepted token; null/"" = none */
    uint32_t max_body_bytes;         /**< largest request body; 0 = 1048576, capped at 16777216 */
    uint32_t io_timeout_ms;          /**< time for one connection to deliver its request, and again to take its whole answer; 0 = 10000 */
    uint32_t reserved[8];            /**< zero; never read */
} mrc_config;

/**
 * Backend callback table: the only way the server reaches the player.
 *
 * Every operation takes ctx first and returns an mrc_err code. JSON operations end with
 * out_json/out_len: on success they may hand out a NUL-terminated UTF-8 JSON text allocated by
 * the backend (out_len may be left 0; the server then measures the text). No text means a plain
 * acknowledgement ({"ok":true} on the REST side, the tool result text {"ok":true} on MCP). On
 * failure a handed-out text is a plain human-readable message, the answer's message. Captures
 * hand out PNG bytes through out_buf/out_len (mrc_png_encode makes them from raw pixels); on
 * failure a NUL-terminated text there is the message, as for the JSON operations.
 *
 * Changes ("Answers the state" below): an operation that changes the player either hands out
 * the state document after the change (a synchronous player), or hands out nothing at once (the
 * plain acknowledgement) and announces the new state with mrc_notify once the player has done it
 * (an asynchronous player, whose commands complete in its own event loop).
 *
 * Ownership: whatever an operation hands out is released by the server exactly once, on the
 * calling thread, through free_buf(ctx, ptr), or with free() when free_buf is NULL.
 * Text arguments are valid only during the call.
 *
 * A NULL slot means the operation is not implemented (REST answers 501; MCP hides the tool).
 * Operations may run concurrently on up to 16 worker threads plus host threads in
 * mrc_dispatch_http (and, while event streams are open, get_state_json, get_tracks_json,
 * get_chapters_json and get_queue_json on the server's event reader thread); a
 * backend must make every operation and free_buf thread-safe. At most max_backend_calls (see
 * mrc_set_config_json) requests of the listener are inside operations at once; more player
 * operations are answered busy without a call. A call cannot be cut short, and mrc_stop waits
 * for the calls that run: keep every call short (answer from state the player keeps, never wait
 * in a call for slow work to finish).
 *
 * docs/host-guide.md says what each operation receives (ranges, units, what the library checks
 * before the call) and must hand out; docs/schemas/ has a JSON Schema per document named below.
 * A success text that is not well-formed JSON, and capture bytes without the PNG signature, are
 * refused (REST 500, MCP tool error) rather than passed on. Texts in ill-formed UTF-8 (a file
 * name in Latin-1, say) are passed on repaired: each maximal ill-formed subsequence becomes one
 * U+FFFD; well-formed UTF-8 passes byte for byte.
 */
typedef struct mrc_backend {
    uint32_t struct_size; /**< sizeof(mrc_backend) */
    uint32_t abi_version; /**< must equal mrc_abi_version() (1) */
    void *ctx;            /**< passed unchanged to every operation and to free_buf */
    void (*free_buf)(void *ctx, void *ptr);

    /** Hands out the state document (schemas/state.schema.json). */
    int (*get_state_json)(void *ctx, char **out_json, size_t *out_len);
    /** url: non-empty; options_json: compact JSON, "{}" when none. Leaves the play queue as it is
     *  (its items and current index). Answers the state. */
    int (*open_media)(void *ctx, const char *url, const char *options_json, char **out_json, size_t *out_len);
    /** mode: an mrc_play_mode. Answers the state. */
    int (*set_playing)(void *ctx, int mode, char **out_json, size_t *out_len);
    /** seconds: finite, not clamped by the library; accurate: 0 or 1. Answers the state. */
    int (*seek)(void *ctx, double seconds, int accurate, char **out_json, size_t *out_len);
    /** rate: finite, not range-checked by the library. Answers the state. */
    int (*set_rate)(void *ctx, double rate, char **out_json, size_t *out_len);
    /** vol: truncated and saturated to int; vol or muted -1: not given, keep the current value.
     *  Answers the state. */
    int (*set_volume)(void *ctx, int vol, int muted, char **out_json, size_t *out_len);
    /** Hands out the tracks document (schemas/tracks.schema.json); a track's "lang" is an ISO 639
     *  code of two or three letters ("en", "eng", "fre"), or empty when unknown. */
    int (*get_tracks_json)(void *ctx, char **out_json, size_t *out_len);
    /** kind: "audio", "subtitle" or "video" (unchecked); index -1: subtitles off. Answers the state. */
    int (*select_track)(void *ctx, const char *kind, int index, char **out_json, size_t *out_len);
    /** Hands out the chapters document (schemas/chapters.schema.json). */
    int (*get_chapters_json)(void *ctx, char **out_json, size_t *out_len);
    /** index: zero-based, not range-checked by the library. Answers the state. */
    int (*jump_chapter)(void *ctx, int index, char **out_json, size_t *out_len);
    /** query_json: well-formed JSON, "{}" when none. */
    int (*sub_search)(void *ctx, const char *query_json, char **out_json, size_t *out_len);
    /** path_or_url: non-empty. */
    int (*sub_load)(void *ctx, const char *path_or_url, char **out_json, size_t *out_len);
    /** delay_ms: any sign, positive shows subtitles later. Answers the state. */
    int (*sub_set_delay)(void *ctx, int delay_ms, char **out_json, size_t *out_len);
    /** Hands out the home document (schemas/home.schema.json). */
    int (*get_home_json)(void *ctx, char **out_json, size_t *out_len);
    /** Hands out the sources document (schemas/sources.schema.json). */
    int (*get_sources_json)(void *ctx, char **out_json, size_t *out_len);
    /** source: non-empty; path: "/" when not given. Hands out schemas/browse.schema.json. */
    int (*browse)(void *ctx, const char *source, const char *path, char **out_json, size_t *out_len);
    /** template_name: non-empty; page: 0 or more. Hands out schemas/template.schema.json. */
    int (*tpl_render)(void *ctx, const char *template_name, int page, char **out_json, size_t *out_len);
    /** value_json: compact JSON, "null" when none. */
    int (*tpl_click)(void *ctx, const char *path, const char *value_json, char **out_json, size_t *out_len);
    /** args_json: compact JSON, "{}" when none. */
    int (*menu_invoke)(void *ctx, const char *handler, const char *args_json, char **out_json, size_t *out_len);
    /** PNG bytes starting with the PNG signature. */
    int (*capture_frame_png)(void *ctx, uint8_t **out_buf, size_t *out_len);
    int (*capture_ui_png)(void *ctx, uint8_t **out_buf, size_t *out_len);
    /** limit: 1 to 2000. Hands out schemas/logs.schema.json, oldest line first. */
    int (*get_logs_json)(void *ctx, int limit, char **out_json, size_t *out_len);
    /** args_json: compact JSON, "{}" when none. */
    int (*custom_action)(void *ctx, const char *name, const char *args_json, char **out_json, size_t *out_len);

    /* The slots below took the place of reserved words of the first layout: a table built against
     * that header leaves them NULL, which reads as "not implemented". */

    /** Stops playback: paused at position 0, the current item kept. Answers the state. */
    int (*stop)(void *ctx, char **out_json, size_t *out_len);
    /** delta: +1 the next item of the queue, -1 the previous one (relative to the current index;
     *  with none, next is the first item); the new item becomes current, opens at position 0 and
     *  plays. MRC_ERR_INVALID with a message when there is none. Answers the state. */
    int (*step)(void *ctx, int delta, char **out_json, size_t *out_len);
    /** Hands out the queue document {"ok":true,"current":INDEX or -1,"items":[{"url","title"},...]}. */
    int (*get_queue_json)(void *ctx, char **out_json, size_t *out_len);
    /** edit_json: one edit as compact JSON, checked by the library before the call:
     *  {"op":"add","url":TEXT,"at":INDEX?}, {"op":"remove","index":N}, {"op":"move","from":N,"to":M},
     *  {"op":"clear"} or {"op":"play","index":N}; indexes are non-negative ints (not range-checked
     *  against the queue: refuse those outside it with MRC_ERR_INVALID, changing nothing).
     *  add: a new item at index "at" (0 to the item count; at the end without it), later items
     *  move up. remove: the item goes, later items move down. move: the item "from" ends at index
     *  "to" of the result, the others keep their order. clear: no items. In all four the current
     *  index follows its item (-1 once it is removed or cleared) and playback goes on unchanged.
     *  play: the item becomes current, opens at position 0 and plays. Answers the queue
     *  document. */
    int (*edit_queue)(void *ctx, const char *edit_json, char **out_json, size_t *out_len);

    void *reserved[4]; /**< set to NULL; never read */
} mrc_backend;

/** Library version text, "1.0.0". Constant; thread-safe. */
MRC_API const char *mrc_version(void);

/** ABI version a backend table must declare: 1. Thread-safe. */
MRC_API int mrc_abi_version(void);

/** Zero-fills cfg and sets struct_size and the defaults. Null: no effect. Thread-safe. */
MRC_API void mrc_config_init(mrc_config *cfg);

/**
 * Creates a server object with the default settings, not running, without backend.
 * Result: the object (release with mrc_destroy), or NULL on allocation failure
 * (process-wide last error MRC_ERR_NOMEM).
 */
MRC_API mrc_server *mrc_create(void);

/**
 * Stops the server if running (as mrc_stop: connections end within about 100 ms, and it waits
 * for the backend calls already running to return), releases everything and frees s.
 * Null: no effect. Must not race with any other call on the same object.
 */
MRC_API void mrc_destroy(mrc_server *s);

/**
 * Validates cfg and replaces the whole configuration; text fields are copied (cut to their
 * capacity) and null/empty texts take their defaults.
 * Result: 0; MRC_ERR_INVALID (null argument, struct_size mismatch, port outside 0..65535,
 * require_auth not -1/0/1); MRC_ERR_STATE while running. A refused call changes nothing.
 */
MRC_API int mrc_set_config(mrc_server *s, const mrc_config *cfg);

/**
 * Partial update from a JSON object with the keys of mrc_config ("bind_host", "port",
 * "enable_mcp", "read_only", "require_auth", "allow_unauth_lan", "server_name",
 * "product_version", "static_bearer_token", "max_body_bytes", "io_timeout_ms"). Missing keys
 * and values of an unaccepted type keep the current setting. json is NUL-terminated UTF-8.
 * Keys without a field in mrc_config, kept until named again ("web_remote" and
 * "simulated_clock" take booleans, or integers read as non-zero):
 *   "web_remote" (default true): serve the built-in remote page at "/" and "/remote/..."; false
 *     answers those addresses as unknown (404, or 401 while a token is required);
 *   "simulated_clock" (default false): the simulated player's position advances with time while
 *     playing, at the playback rate, up to the duration; no effect on a host backend.
 *   "events_poll_ms" (default 1000): the period in milliseconds of the state re-read while an
 *     event stream (GET /api/v1/events) is open: 0 turns it off, else an integer from 100 to
 *     60000; any other value is refused with MRC_ERR_INVALID.
 *   "max_backend_calls" (default 12): how many requests of the listener's connections may be
 *     inside backend calls at once, an integer from 1 to 16 (the number of connections served at
 *     once); any other value is refused with MRC_ERR_INVALID. A player operation that finds that
 *     many waiting on the player is answered at once, without calling the backend: REST 503
 *     "backend_busy" "The player is busy; retry shortly" with "Retry-After: 1", MCP a tool error
 *     with the same text. So a slow player never takes the slots that health, pairing, the page,
 *     pre-flights and new event streams need. The host's own mrc_dispatch_http calls are not
 *     counted.
 * Result: as mrc_set_config, plus MRC_ERR_BAD_REQUEST when json is not a JSON object.
 * Nothing changes unless the whole update is accepted.
 */
MRC_API int mrc_set_config_json(mrc_server *s, const char *json);

/**
 * Installs a copy of the host's backend table (the host's record may be discarded after the
 * call; its ctx and functions must stay valid while installed), or removes the backend when
 * backend is NULL. Replaces (and destroys) an installed simulated player. Safe while requests
 * are served: each request uses the old or the new table whole, and an old simulated player
 * lives until the last request using it is done.
 * Result: 0; MRC_ERR_INVALID for a null server, a struct_size mismatch or abi_version != 1
 * (the installed backend then stays).
 */
MRC_API int mrc_set_backend(mrc_server *s, const mrc_backend *backend);

/**
 * Installs a fresh simulated player as the backend (replacing any backend).
 * Result: 0; MRC_ERR_INVALID (null server); MRC_ERR_NOMEM.
 */
MRC_API int mrc_install_fake_backend(mrc_server *s);

/**
 * Binds, listens and starts the accept thread. Serves up to 16 connections at once, one
 * request each; beyond them a connection gets 503 "server_busy", or takes the place of one whose
 * request head has been incomplete for over a second when that one's peer address holds more of
 * the 16 than its own. An answer sent before its request was read to the end (a refusal, the
 * busy answer) is followed by a lingering close: what the client still sends is read and dropped
 * for up to 2 s (0.5 s of silence), so the client gets the answer instead of a reset.
 * Result: 0; MRC_ERR_INVALID (null); MRC_ERR_STATE (already running); MRC_ERR_AUTH
 * (non-loopback bind with require_auth 0 and allow_unauth_lan 0); MRC_ERR_BIND (bad IPv4
 * address, bind/listen failure); MRC_ERR_INTERNAL (pipe, thread).
 */
MRC_API int mrc_start(mrc_server *s);

/**
 * Stops the network server: every connection ends within about 100 ms (its client sees it
 * close; lingering ones are closed at once), and the call returns once every thread is
 * joined, that is once the backend calls already running have returned (the library cannot cut
 * a host call short: keep calls short).
 * Result: 0 whether or not it was running; MRC_ERR_INVALID for a null server.
 */
MRC_API int mrc_stop(mrc_server *s);

/** 1 while started, else 0 (0 for null). */
MRC_API int mrc_is_running(const mrc_server *s);

/** Port actually bound while running, else 0 (0 for null). */
MRC_API int mrc_bound_port(const mrc_server *s);

/**
 * Status report as compact JSON (configuration, state, counters, token count). The text is
 * owned by the library and valid until the next mrc_status_json on the same object or
 * mrc_destroy; copy it before calling again from another thread. Never fails: on failure a
 * constant text such as {"ok":false,"error":"null server"} is returned.
 */
MRC_API const char *mrc_status_json(mrc_server *s);

/**
 * Runs one complete raw HTTP request through the server in-process (as from a loopback peer;
 * the server need not be running) and hands back the complete response bytes.
 * out_resp receives a heap block (release with mrc_free) with one NUL after the last byte;
 * out_resp_len its length. raw_req may be NULL (answered as an empty request).
 * Result: 0 (every problem of the request itself is an HTTP answer); MRC_ERR_INVALID for
 * null s/out_resp/out_resp_len; MRC_ERR_NOMEM. Thread-safe; may run concurrently.
 */
MRC_API int mrc_dispatch_http(mrc_server *s, const uint8_t *raw_req, size_t raw_req_len,
                              uint8_t **out_resp, size_t *out_resp_len);

/**
 * Creates a new six-digit pairing code (replacing an outstanding one) valid for ttl_seconds
 * (<= 0: 300; capped at 3600). out_code_buf (at least 7 bytes) receives the code and a NUL.
 * Result: 0; MRC_ERR_INVALID; MRC_ERR_INTERNAL (random source failed).
 */
MRC_API int mrc_pair_begin(mrc_server *s, char *out_code_buf, size_t out_code_cap, int ttl_seconds);

/**
 * Trades a pairing code for a new 64-character bearer token, labelled client_name ("paired"
 * when NULL). out_token_buf (at least 65 bytes) receives the token and a NUL. The code works
 * once. Result: 0; MRC_ERR_INVALID; MRC_ERR_AUTH (wrong, expired or no code);
 * MRC_ERR_RATE_LIMIT (5 failures within 60 s, counted with those of clients that send no web
 * page's Origin; pages of other origins fail in a window of their own); MRC_ERR_INTERNAL.
 */
MRC_API int mrc_pair_verify(mrc_server *s, const char *code, const char *client_name,
                            char *out_token_buf, size_t out_token_cap);

/**
 * Adds a bearer token (1 to 127 bytes) with a label (cut to 63 bytes; may be NULL). Adding a
 * known token refreshes it and sets its label and read-only flag; with all 32 slots in use
 * the oldest token is evicted. Result: 0; MRC_ERR_INVALID (no last error recorded).
 * The token becomes a paired device (see mrc_devices_export): only its SHA-256 is kept, with a
 * new random id (kept on refresh); control characters and bytes that are not UTF-8 are dropped
 * from the label, and a cut falls between characters. (MRC_ERR_INTERNAL if the system's random
 * source cannot be read for the id.)
 */
MRC_API int mrc_add_token(mrc_server *s, const char *token, const char *label, int read_only);

/** Revokes every stored token and cancels an outstanding pairing code (the static token
 *  stays). Result: 0; MRC_ERR_INVALID for null. */
MRC_API int mrc_revoke_tokens(mrc_server *s);

/** Number of valid tokens, the static token counting as one (0..33); 0 for null. */
MRC_API int mrc_active_token_count(const mrc_server *s);

/**
 * Installs (or, with a NULL fn, removes) a host clock used for every time reading of s.
 * Set it while no request is being served, normally before mrc_start. Null s: no effect.
 */
MRC_API void mrc_set_clock(mrc_server *s, mrc_clock_fn fn, void *ctx);

/** Releases memory the library handed to the host (the mrc_dispatch_http response). */
MRC_API void mrc_free(void *ptr);

/**
 * Last error text of s, or the process-wide one for NULL. Owned by the library; valid as long
 * as the object (or the process); its contents change with the next recorded failure.
 */
MRC_API const char *mrc_last_error(const mrc_server *s);

/** Code matching mrc_last_error (0 when nothing failed yet). */
MRC_API int mrc_last_error_code(const mrc_server *s);

/** Constant text of a result code ("ok", "invalid argument", ...; "unknown error" otherwise). */
MRC_API const char *mrc_strerror(int code);

/**
 * Scripted end-to-end check with a private server and the simulated player: health,
 * authentication refusal, pairing, a PNG download, an MCP tool call, one call of each queue
 * operation (next, previous, stop, queue list and edit), then one start and stop of the
 * listener. Result: 0, or the negative number (-1 to -12) of the first failed step.
 * Leaves nothing behind.
 */
MRC_API int mrc_selftest(void);

/* ---- MRC_1.1 ------------------------------------------------------------------------- */

/**
 * Announces that the player's state may have changed (since MRC_1.1): the server re-reads
 * get_state_json and sends the new document to every open event stream (GET /api/v1/events)
 * if it differs from the one each stream was sent last (after a change of url, the tracks,
 * chapters and queue as well: see mrc_notify). Changes made through the server's own
 * REST and MCP operations are announced by the server itself; hosts call this for changes of
 * their own (the player's track ending, a local key press).
 * Never blocks on clients: it only marks the state and wakes the event thread; calls in quick
 * succession are folded into one re-read. With no stream open, or a stopped server, nothing
 * is sent. Thread-safe: callable from any thread at any time, also from backend callbacks,
 * until mrc_destroy.
 * Result: 0; MRC_ERR_INVALID for a null server.
 */
MRC_API int mrc_notify_changed(mrc_server *s);

/* ---- MRC_1.2 ------------------------------------------------------------------------- */

/** Documents a change may concern, for mrc_notify (bits of its mask). */
enum {
    MRC_CHANGED_STATE = 1u << 0,    /**< the state document (get_state_json) */
    MRC_CHANGED_TRACKS = 1u << 1,   /**< the tracks document (get_tracks_json) */
    MRC_CHANGED_CHAPTERS = 1u << 2, /**< the chapters document (get_chapters_json) */
    MRC_CHANGED_QUEUE = 1u << 3     /**< the queue document (get_queue_json) */
};

/**
 * Announces which of the player's documents may have changed (since MRC_1.2): what is a mask
 * of MRC_CHANGED_* bits (other bits are ignored). The server re-reads each named document once
 * and sends it to the open event streams (event: state, tracks, chapters, queue) and MCP
 * resource subscribers when it differs from the one last sent. mrc_notify_changed(s) is
 * mrc_notify(s, MRC_CHANGED_STATE); when a re-read state names another url than the last one
 * read, tracks, chapters and queue are read again as well. A list the backend cannot read is
 * not announced. The server's own player operations announce what they change themselves.
 * Never blocks on clients or on the player: it marks the documents and wakes the event thread.
 * Thread-safe: callable from any thread at any time, also from backend callbacks, until
 * mrc_destroy.
 * Result: 0; MRC_ERR_INVALID for a null server.
 */
MRC_API int mrc_notify(mrc_server *s, unsigned what);

/** Pixel layouts for mrc_png_encode: the order of the bytes of one pixel in memory. */
typedef enum mrc_pixel_format {
    MRC_PIXEL_RGB = 0,  /**< 3 bytes: red, green, blue */
    MRC_PIXEL_RGBA = 1, /**< 4 bytes: red, green, blue, alpha (straight, not premultiplied) */
    MRC_PIXEL_BGRA = 2, /**< 4 bytes: blue, green, red, alpha */
    MRC_PIXEL_BGRX = 3  /**< 4 bytes: blue, green, red, unused (written as opaque RGB) */
} mrc_pixel_format;

/**
 * Encodes pixels as a PNG image (since MRC_1.2), for the capture slots: a host that has a raw
 * frame (libmpv's screenshot-raw gives BGRX rows, for example) hands its rows here and the
 * result out of capture_frame_png / capture_ui_png as it is (with free_buf calling mrc_free).
 * format: an mrc_pixel_format value (passed as int, so that any value a caller passes is
 * well defined and an unknown one is refused);
 * pixels: height rows of width pixels in format, row r starting at pixels + r * stride; only
 * the first width pixels of each row are read (padding after them is not);
 * stride: bytes from one row to the next, at least width times the pixel size;
 * width, height: 1 to 16384. The image is 8-bit RGB (RGB, BGRX) or RGBA (RGBA, BGRA), each
 * row filtered and the whole compressed with zlib; no gamma or colour-space chunk is written.
 * On success *out_png receives the PNG bytes (release with mrc_free) and *out_len their count.
 * Result: 0; MRC_ERR_INVALID (a null pointer, width or height outside 1..16384, an unknown
 * format, a stride shorter than a row, or rows that would end beyond the address space);
 * MRC_ERR_NOMEM; MRC_ERR_INTERNAL (compression failure). On every failure *out_png is NULL and
 * *out_len 0 (where the pointers are given), and the process-wide last error names the reason
 * ("mrc_png_encode: stride shorter than a row of pixels").
 * Thread-safe; needs no server; allocates the file plus a few rows of working memory.
 */
MRC_API int mrc_png_encode(const uint8_t *pixels, int width, int height, size_t stride,
                           int format, uint8_t **out_png, size_t *out_len);

/**
 * Called after the set of paired devices changed (paired, added, refreshed, revoked, evicted,
 * imported, renamed, or a last-use time moved; last-use changes are reported at most once a
 * minute, at the first request a minute after the previous call). Runs on the thread that made
 * the change (a request thread, or the host's own in a host call), before that request's answer
 * is sent, outside every other lock of the library; calls are serialised by a lock of their own
 * and folded: a change made while a call runs is reported by that call's export or by one more
 * call. The host typically calls mrc_devices_export and stores the text. It may call any
 * function of s but mrc_set_devices_listener (refused with MRC_ERR_STATE), mrc_stop and
 * mrc_destroy; a change it makes itself is reported by a further call once it returns.
 */
typedef void (*mrc_devices_fn)(void *ctx, mrc_server *s);

/**
 * Installs (or, with fn NULL, removes) the devices listener (since MRC_1.2); ctx is handed to
 * every call. After it returns, no call of an earlier listener is running or will start; the
 * new one hears of changes made after it was installed.
 * Result: 0; MRC_ERR_INVALID for a null server; MRC_ERR_STATE when called from the listener.
 * Thread-safe.
 */
MRC_API int mrc_set_devices_listener(mrc_server *s, mrc_devices_fn fn, void *ctx);

/**
 * The stored devices as JSON text (since MRC_1.2), oldest first:
 *   {"version":1,"devices":[{"id":"<16 hex digits>","label":"...","read_only":false,
 *    "paired_ms":N,"last_used_ms":N,"sha256":"<64 hex digits>"}, ...]}
 * Every device's id, label, read-only flag, times and the SHA-256 of its token: everything
 * mrc_devices_import needs, and nothing that lets a reader in (no token, not the static one).
 * paired_ms and last_used_ms are milliseconds since 1970 (the host clock's when one is set);
 * last_used_ms is whole minutes, 0 for a device never used.
 * Result: a NUL-terminated text to release with mrc_free; NULL for a null server or when out of
 * memory (last error set). Thread-safe.
 */
MRC_API char *mrc_devices_export(mrc_server *s);

/**
 * Replaces every stored device with those of a text from mrc_devices_export (since MRC_1.2);
 * tokens added with mrc_add_token are devices like the others. Members other than those of the
 * export are ignored; "id" and "sha256" are required, the others default to "", false and 0.
 * Refused: a text over 65536 bytes, not JSON, "version" other than 1, more than 32 devices, a
 * member of the wrong type, an id that is not 16 lower-case hex digits, a hash that is not 64,
 * a label over 63 bytes or with control characters, two devices with the same id or hash.
 * Live streams of devices that are no longer stored end. A refused text changes nothing.
 * Result: 0; MRC_ERR_INVALID (null argument); MRC_ERR_BAD_REQUEST (the last error names the
 * first fault, as "mrc_devices_import: devices[2].sha256: ..."); MRC_ERR_NOMEM.
 * Thread-safe; allowed while running.
 */
MRC_API int mrc_devices_import(mrc_server *s, const char *json);

/**
 * Revokes one paired device by its id (16 hex characters, since MRC_1.2): its token stops
 * working at once and its live event streams and MCP listens end; the others stay.
 * Result: 0; MRC_ERR_INVALID (null argument); MRC_ERR_NOT_FOUND (no such device).
 * Thread-safe; allowed while running.
 */
MRC_API int mrc_revoke_device(mrc_server *s, const char *id);

#ifdef __cplusplus
}
#endif

#endif /* MRC_H */
