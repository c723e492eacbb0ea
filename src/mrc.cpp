// Public interface: lifecycle, configuration (record and JSON), backend installation,
// in-process dispatch, the status report, the exported forwarders of pairing and tokens, and
// the self-test. Everything else lives in the modules below it.
#include "mrc_events.h"
#include "mrc_png.h"
#include "mrc_registry.h"
#include "mrc_routes.h"
#include "mrc_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <new>

#include <yyjson.h>

using namespace mrc::internal;

namespace {

// The refusal text in k_ranged_keys spells these two limits out again, so a change here needs the
// same change there.
constexpr int64_t k_events_poll_min = 100;
constexpr int64_t k_events_poll_max = 60000;

using doc_ptr = mrc_doc_ptr;
using mut_doc_ptr = mrc_mut_doc_ptr;

int net_running(mrc_server *s) { return mrc_net_running(&s->net); }

// The object's authentication state; null for a null server, which the auth module refuses
// (recording the error process-wide).
mrc_auth *auth_of(const mrc_server *s) { return s ? &const_cast<mrc_server *>(s)->auth : nullptr; }

// Null and empty both count as not given, which is why the C++ layer can pass c_str() of an unset
// text and still get the library default. The result is one of the two arguments, not a copy.
const char *text_or(const char *v, const char *dflt) { return (v && *v) ? v : dflt; }

// The simulated player's clock: the server's (the host clock when one is installed).
int64_t simulated_clock_now(void *server) { return mrc_auth_now_ms(&static_cast<mrc_server *>(server)->auth); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Version, configuration record, lifecycle

extern "C" MRC_API const char *mrc_version(void) { return k_library_version; }
// mrc_set_backend compares a table's abi_version with this value. backend::table_for asks for it
// at run time, so a C++ backend carries the number of the library it actually runs with.
extern "C" MRC_API int mrc_abi_version(void) { return k_abi_version; }

// Leaves a record that passes the checks of apply_config as it stands, with port 0, the switches
// off and no static token. Call it before setting fields, because the memset wipes whatever was
// there.
extern "C" MRC_API void mrc_config_init(mrc_config *cfg) {
    if (!cfg) return;
    memset(cfg, 0, sizeof *cfg);
    cfg->struct_size = sizeof(mrc_config);
    cfg->bind_host = k_default_host;
    cfg->require_auth = -1;
    cfg->server_name = k_product_name;
    cfg->product_version = k_default_version;
    cfg->max_body_bytes = k_default_max_body;
    cfg->io_timeout_ms = k_default_timeout_ms;
}

extern "C" MRC_API mrc_server *mrc_create(void) {
    mrc_server *s = static_cast<mrc_server *>(calloc(1, sizeof(mrc_server)));
    // Both allocations come before any mutex is initialised, so a failure up to here needs only
    // free(). With s null the events are not created, and free(s) then does nothing.
    mrc_events *ev = s ? mrc_events_create() : nullptr;
    if (!ev) free(s);
    if (!s || !ev) {
        mrc_set_global_err(MRC_ERR_NOMEM, "Failed to allocate mrc_server");
        return nullptr;
    }
    mrc_mutex_init(&s->mu);
    mrc_mutex_init(&s->life_mu);
    mrc_auth_init(&s->auth, &s->err);
    mrc_net_init(&s->net, &s->err);
    mrc_mutex_init(&s->cfg_mu);
    s->events = ev;
    // Revocation and eviction end the event streams that their tokens opened.
    s->auth.on_tokens_dropped = [](void *ctx) { mrc_events_tokens_changed(static_cast<mrc_server *>(ctx)); };
    s->auth.on_tokens_dropped_ctx = s;
    // The event streams send the devices list again whenever the host's listener is told.
    s->auth.on_devices_told = [](void *ctx) { mrc_events_devices_changed(static_cast<mrc_server *>(ctx)); };
    s->auth.on_devices_told_ctx = s;
    // A server is not handed out without a first settings snapshot, since apply_config and
    // mrc_start read the current one without testing for null.
    mrc_settings first;
    mrc_settings_defaults(&first);
    s->settings_cur = mrc_settings_ref_new(first);
    if (!s->settings_cur) {
        // From here on the mutexes and modules are initialised, so the full teardown is used
        // instead of free(). The error is recorded process-wide, as no server remains to hold it.
        mrc_destroy(s);
        mrc_set_global_err(MRC_ERR_NOMEM, "Failed to allocate mrc_server");
        return nullptr;
    }
    return s;
}

// Teardown runs from the outside in: the network and event streams stop first, then the backend
// and settings they use are dropped, and the mutexes go last. The caller must make sure that no
// other thread still uses s.
extern "C" MRC_API void mrc_destroy(mrc_server *s) {
    if (!s) return;
    {
        // Waits for a start or stop in progress. The block ends the lock before life_mu itself is
        // destroyed further down.
        mrc_lock life(&s->life_mu);
        mrc_net_stop(&s->net);
        mrc_events_stop(s);
    }
    mrc_backend_replace(s, nullptr);
    mrc_settings_replace(s, nullptr);
    mrc_events_destroy(s->events);
    // This is the text last returned by mrc_status_json, so a pointer kept from that call dies
    // with the server.
    free(s->status_cache);
    mrc_mutex_destroy(&s->cfg_mu);
    mrc_net_destroy(&s->net);
    mrc_auth_destroy(&s->auth);
    mrc_mutex_destroy(&s->mu);
    mrc_mutex_destroy(&s->life_mu);
    free(s);
}

namespace {

// The keys of the JSON form that the record has no field for; null: keep them.
struct extra_keys {
    // The two flags are int32_t because take_flag writes them through the same pointer type as the
    // flags of mrc_config.
    int32_t web_remote;
    int32_t simulated_clock;
    uint32_t events_poll_ms;
    uint32_t max_backend_calls;
};

// Checks the record and publishes the settings it describes as one new snapshot; the caller
// holds cfg_mu, so no other configuration call is between its read and its publish.
int apply_config(mrc_server *s, const mrc_config *cfg, const extra_keys *extra) {
    // Every check comes before the first change, so a refused call leaves the settings and the
    // token as they were. The size comes first because a record of another layout would put the
    // later fields at other offsets.
    if (cfg->struct_size != sizeof(mrc_config)) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_config: struct_size mismatch (%u != %u)", cfg->struct_size,
                    static_cast<unsigned>(sizeof(mrc_config)));
        return MRC_ERR_INVALID;
    }
    // Port 0 is accepted and is also the default; mrc_bound_port tells the port in use after the
    // start.
    if (cfg->port < 0 || cfg->port > 65535) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_config: invalid port %d", cfg->port);
        return MRC_ERR_INVALID;
    }
    if (cfg->require_auth < -1 || cfg->require_auth > 1) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_config: require_auth must be -1, 0, or 1");
        return MRC_ERR_INVALID;
    }
    // mrc_start copies the host, port and limits once into the network settings, so a change made
    // now would not reach the running listener.
    if (net_running(s)) {
        mrc_set_err(s, MRC_ERR_STATE, "Cannot reconfigure while server is running");
        return MRC_ERR_STATE;
    }
    // Starting from a copy of the current snapshot keeps the fields that mrc_config cannot
    // express. The temporary hold lasts until the end of this statement, which covers the copy.
    mrc_settings n = *mrc_settings_hold(s).get();
    mrc_copy_text(n.bind_host, sizeof n.bind_host, text_or(cfg->bind_host, k_default_host));
    mrc_copy_text(n.server_name, sizeof n.server_name, text_or(cfg->server_name, k_product_name));
    mrc_copy_text(n.product_version, sizeof n.product_version, text_or(cfg->product_version, k_default_version));
    n.port = cfg->port;
    n.require_auth = cfg->require_auth;
    n.enable_mcp = cfg->enable_mcp ? 1 : 0;
    n.read_only = cfg->read_only ? 1 : 0;
    n.allow_unauth_lan = cfg->allow_unauth_lan ? 1 : 0;
    uint32_t mb = cfg->max_body_bytes;
    // 0 selects the default and a value above the cap is lowered to the cap, not refused as a bad
    // port is.
    n.max_body_bytes = mb == 0 ? k_default_max_body : (mb > k_max_body_cap ? k_max_body_cap : mb);
    n.io_timeout_ms = cfg->io_timeout_ms == 0 ? k_default_timeout_ms : cfg->io_timeout_ms;
    // Null when the call came through mrc_set_config; these four settings then keep the values
    // copied from the current snapshot.
    if (extra) {
        n.web_remote = extra->web_remote;
        n.simulated_clock = extra->simulated_clock;
        n.events_poll_ms = extra->events_poll_ms;
        n.max_backend_calls = extra->max_backend_calls;
    }
    // The new snapshot is allocated before anything is published, so running out of memory leaves
    // the old settings and the old token in force.
    mrc_settings_ref *next = mrc_settings_ref_new(n);
    if (!next) {
        mrc_set_err(s, MRC_ERR_NOMEM, "Out of memory");
        return MRC_ERR_NOMEM;
    }
    mrc_settings_replace(s, next);
    // The token lives in the authentication state and not in the snapshot, so it is set
    // separately. That is also why mrc_set_config_json has to read it back first: a record without
    // it would not carry the current token over.
    mrc_auth_set_static_token(&s->auth, cfg->static_bearer_token);
    return MRC_OK;
}

} // namespace

extern "C" MRC_API int mrc_set_config(mrc_server *s, const mrc_config *cfg) {
    if (!s || !cfg) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_config: NULL argument");
        return MRC_ERR_INVALID;
    }
    // Held over the whole read, change and publish, so that two configuration calls cannot both
    // start from the same snapshot and lose one of the changes.
    mrc_lock w(&s->cfg_mu);
    return apply_config(s, cfg, nullptr);
}

namespace {


// A missing key, or a value that is neither a boolean nor an integer, leaves the field alone.
// Integers count by being nonzero, so 5 and -1 both store 1, while the text "true" is ignored.
void take_flag(yyjson_val *obj, const char *key, int32_t *field) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_bool(v))
        *field = yyjson_get_bool(v) ? 1 : 0;
    else if (yyjson_is_int(v))
        *field = (yyjson_is_uint(v) ? yyjson_get_uint(v) != 0 : yyjson_get_sint(v) != 0) ? 1 : 0;
}

// The integer keys of the JSON form with a range of their own.
struct ranged_key {
    const char *key;
    // The member pointer lets one loop check every row and store each value in its own field of
    // extra_keys.
    uint32_t extra_keys::*field;
    uint64_t min, max;
    bool zero_ok; // 0 is taken as well (it switches the feature off)
    const char *refusal;
};
// For events_poll_ms, 0, 100 and 60000 pass while 99 is refused; for max_backend_calls, 0 is
// refused because zero_ok is false.
constexpr ranged_key k_ranged_keys[] = {
    {"events_poll_ms", &extra_keys::events_poll_ms, k_events_poll_min, k_events_poll_max, true,
     "events_poll_ms must be 0 (off) or 100 to 60000"},
    {"max_backend_calls", &extra_keys::max_backend_calls, 1, MRC_WORKER_SLOTS, false,
     "max_backend_calls must be 1 to 16"},
};

// Only a string replaces the field, cut to cap if it is longer. An empty string is taken too: for
// the host, name and version, apply_config then falls back to the default, and for the token it
// means none.
void take_text(yyjson_val *obj, const char *key, char *field, size_t cap) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_str(v)) mrc_copy_text(field, cap, yyjson_get_str(v));
}

} // namespace

// Partial update: the current settings are loaded into a record, the keys present in the JSON are
// laid over it, and apply_config checks and publishes the result. Until that last step only locals
// change, so any earlier refusal has no effect. Unknown keys are ignored.
extern "C" MRC_API int mrc_set_config_json(mrc_server *s, const char *json) {
    if (!s || !json) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_config_json: NULL argument");
        return MRC_ERR_INVALID;
    }
    // The values read below point into this document, so it must live to the end of the function;
    // doc_ptr frees it on every return path. A parse failure and a valid non-object such as [1]
    // end in the same refusal.
    doc_ptr doc(yyjson_read(json, strlen(json), 0));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        mrc_set_err(s, MRC_ERR_BAD_REQUEST, "mrc_set_config_json: invalid JSON object");
        return MRC_ERR_BAD_REQUEST;
    }
    // Work on private copies of the text fields, so the record never points into the object
    // that mrc_set_config is about to overwrite.
    char host[sizeof(mrc_settings::bind_host)], name[sizeof(mrc_settings::server_name)],
        ver[sizeof(mrc_settings::product_version)], tok[sizeof s->auth.static_bearer_token];
    // The initialiser is needed for struct_size, which apply_config checks; the other fields are
    // overwritten from the current settings below.
    mrc_config c;
    mrc_config_init(&c);
    extra_keys extra;
    // Taken before the current settings are read. Otherwise one call changing the port and another
    // changing read_only could start from the same snapshot, and the later publish would undo the
    // earlier one.
    mrc_lock w(&s->cfg_mu);
    {
        // All four fields of extra are filled in this block, and they have no value before it. A
        // field added to extra_keys must be loaded here too, or a JSON without its key would
        // publish garbage.
        mrc_settings_hold cur(s);
        memcpy(host, cur->bind_host, sizeof host);
        memcpy(name, cur->server_name, sizeof name);
        memcpy(ver, cur->product_version, sizeof ver);
        c.port = cur->port;
        c.enable_mcp = cur->enable_mcp;
        c.read_only = cur->read_only;
        c.require_auth = cur->require_auth;
        c.allow_unauth_lan = cur->allow_unauth_lan;
        c.max_body_bytes = cur->max_body_bytes;
        c.io_timeout_ms = cur->io_timeout_ms;
        extra.web_remote = cur->web_remote;
        extra.simulated_clock = cur->simulated_clock;
        extra.events_poll_ms = cur->events_poll_ms;
        extra.max_backend_calls = cur->max_backend_calls;
    }
    {
        // The token is not part of the snapshot, so it is read under the lock of the
        // authentication state.
        mrc_lock g(&s->auth.auth_mu);
        memcpy(tok, s->auth.static_bearer_token, sizeof tok);
    }
    take_text(root, "bind_host", host, sizeof host);
    take_text(root, "server_name", name, sizeof name);
    take_text(root, "product_version", ver, sizeof ver);
    take_text(root, "static_bearer_token", tok, sizeof tok);
    take_flag(root, "enable_mcp", &c.enable_mcp);
    take_flag(root, "read_only", &c.read_only);
    take_flag(root, "allow_unauth_lan", &c.allow_unauth_lan);
    yyjson_val *v = yyjson_obj_get(root, "port");
    if (yyjson_is_int(v)) c.port = mrc_json_low32(v);
    v = yyjson_obj_get(root, "require_auth");
    // Both forms are accepted because a boolean cannot express -1 (automatic): true gives 1, false
    // gives 0, and integers are range-checked in apply_config.
    if (yyjson_is_bool(v))
        c.require_auth = yyjson_get_bool(v) ? 1 : 0;
    else if (yyjson_is_int(v))
        c.require_auth = mrc_json_low32(v);
    v = yyjson_obj_get(root, "max_body_bytes");
    if (yyjson_is_uint(v)) c.max_body_bytes = static_cast<uint32_t>(yyjson_get_uint(v));
    v = yyjson_obj_get(root, "io_timeout_ms");
    if (yyjson_is_uint(v)) c.io_timeout_ms = static_cast<uint32_t>(yyjson_get_uint(v));
    // The record only borrows these local arrays, so they have to stay alive until apply_config
    // returns.
    c.bind_host = host;
    c.server_name = name;
    c.product_version = ver;
    c.static_bearer_token = tok[0] ? tok : nullptr;
    // Keys of their own, outside the record: a value out of range is refused, a mistyped one
    // included, since a silently kept setting would be hard to notice.
    for (const ranged_key &k : k_ranged_keys) {
        v = yyjson_obj_get(root, k.key);
        if (!v) continue;
        // UINT64_MAX lies above the maximum of each row, so a mistyped value fails the range test
        // below without a branch of its own. That covers -5, "250", 250.0 and null.
        uint64_t n = yyjson_is_uint(v) ? yyjson_get_uint(v) : UINT64_MAX;
        if (!(n == 0 && k.zero_ok) && (n < k.min || n > k.max)) {
            mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_config_json: %s", k.refusal);
            return MRC_ERR_INVALID;
        }
        // The value is 0 or inside the row's range by now, so the cast to 32 bits loses nothing.
        extra.*k.field = static_cast<uint32_t>(n);
    }
    take_flag(root, "web_remote", &extra.web_remote);
    take_flag(root, "simulated_clock", &extra.simulated_clock);
    int rc = apply_config(s, &c, &extra);
    if (rc != MRC_OK) return rc;
    // A simulated player that is already installed keeps its own clock choice and must be told of
    // the new one, after the settings are published. A host's backend has no fake state and is
    // skipped. The acquired reference keeps the player alive meanwhile, even if another thread
    // replaces the backend.
    mrc_backend_ref *cur = mrc_backend_acquire(s);
    if (cur && cur->fake) mrc_fake_set_clock(cur->fake, extra.simulated_clock, simulated_clock_now, s);
    mrc_backend_release(cur);
    return MRC_OK;
}

// ---------------------------------------------------------------------------------------------
// Backend

extern "C" MRC_API int mrc_set_backend(mrc_server *s, const mrc_backend *backend) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_set_backend: NULL server");
        return MRC_ERR_INVALID;
    }
    if (!backend) {
        // Null removes the current backend and succeeds, also when none was installed.
        mrc_backend_replace(s, nullptr);
        return MRC_OK;
    }
    if (backend->struct_size != sizeof(mrc_backend)) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_backend: struct_size mismatch (%u != %u)", backend->struct_size,
                    static_cast<unsigned>(sizeof(mrc_backend)));
        return MRC_ERR_INVALID;
    }
    if (backend->abi_version != static_cast<uint32_t>(k_abi_version)) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_set_backend: unsupported abi_version %u", backend->abi_version);
        return MRC_ERR_INVALID;
    }
    // The null second argument marks a host's table; mrc_set_config_json tests this field to
    // recognise the simulated player. The reference is built before the swap, so a failed
    // allocation leaves the old backend in place.
    mrc_backend_ref *r = mrc_backend_ref_new(backend, nullptr);
    if (!r) {
        mrc_set_err(s, MRC_ERR_NOMEM, "Failed to allocate backend");
        return MRC_ERR_NOMEM;
    }
    mrc_backend_replace(s, r);
    return MRC_OK;
}

extern "C" MRC_API int mrc_install_fake_backend(mrc_server *s) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_install_fake_backend: NULL server");
        return MRC_ERR_INVALID;
    }
    mrc_fake_state *st = mrc_fake_create();
    // The table is a local, so the reference has to take over its contents and not its address.
    mrc_backend table;
    mrc_fake_fill_vtable(st, &table);
    mrc_backend_ref *r = st ? mrc_backend_ref_new(&table, st) : nullptr;
    if (!r) {
        mrc_set_err(s, MRC_ERR_NOMEM, "Failed to allocate fake backend");
        return MRC_ERR_NOMEM;
    }
    // The clock is chosen before the player is published, so its first request already runs on the
    // configured one.
    mrc_fake_set_clock(st, mrc_settings_hold(s)->simulated_clock, simulated_clock_now, s);
    mrc_backend_replace(s, r);
    return MRC_OK;
}

// ---------------------------------------------------------------------------------------------
// Network lifecycle and simple queries

extern "C" MRC_API int mrc_start(mrc_server *s) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_start: NULL server");
        return MRC_ERR_INVALID;
    }
    // Start, stop and destroy take turns on this lock. It makes the running test and the start one
    // step, so two callers cannot both get past the test.
    mrc_lock life(&s->life_mu);
    if (net_running(s)) {
        mrc_set_err(s, MRC_ERR_STATE, "Server is already running");
        return MRC_ERR_STATE;
    }
    mrc_net_settings cfg{};
    {
        mrc_settings_hold cur(s);
        // The host is copied as text because the hold on the snapshot ends with this block, while
        // cfg is used after it.
        mrc_copy_text(cfg.host, sizeof cfg.host, cur->bind_host);
        cfg.port = cur->port;
        cfg.require_auth = cur->require_auth;
        cfg.allow_unauth_lan = cur->allow_unauth_lan;
        cfg.max_body_bytes = cur->max_body_bytes;
        cfg.io_timeout_ms = cur->io_timeout_ms;
    }
    // The callbacks capture nothing, so they convert to plain C function pointers; the server
    // reaches both of them through serve_ctx.
    cfg.serve = [](void *ctx, mrc_buf *raw, int is_loopback, mrc_buf *out, mrc_conn *conn) {
        mrc_serve_buf(static_cast<mrc_server *>(ctx), raw, is_loopback, out, conn);
    };
    cfg.head_policy = [](void *ctx, mrc_http_req *head, mrc_buf *out) {
        mrc_serve_head(static_cast<mrc_server *>(ctx), head, out);
    };
    cfg.serve_ctx = s;
    return mrc_net_start(&s->net, &cfg);
}

extern "C" MRC_API int mrc_stop(mrc_server *s) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_stop: NULL server");
        return MRC_ERR_INVALID;
    }
    mrc_lock life(&s->life_mu);
    // The result reported is that of the network stop, saved here because the streams must still
    // be ended after it whatever it says.
    int rc = mrc_net_stop(&s->net);
    // Every worker is joined: no stream is being handed over any more.
    mrc_events_stop(s);
    return rc;
}

extern "C" MRC_API int mrc_is_running(const mrc_server *s) {
    if (!s) return 0;
    return net_running(const_cast<mrc_server *>(s));
}

// 0 stands for a null server and is reported without recording an error.
extern "C" MRC_API int mrc_bound_port(const mrc_server *s) {
    if (!s) return 0;
    return mrc_net_bound_port(&const_cast<mrc_server *>(s)->net);
}

extern "C" MRC_API void mrc_set_clock(mrc_server *s, mrc_clock_fn fn, void *ctx) {
    if (!s) return;
    // The authentication state holds the one clock of the server, and simulated_clock_now reads it
    // too, so this call also moves the simulated player's time.
    mrc_auth_set_clock(&s->auth, fn, ctx);
}

// Releases buffers the library hands over, such as the response of mrc_dispatch_http; null is
// harmless. The text of mrc_status_json must not be passed, since the server keeps and frees it.
extern "C" MRC_API void mrc_free(void *ptr) { free(ptr); }

// ---------------------------------------------------------------------------------------------
// Pairing and tokens, forwarded unchanged

extern "C" MRC_API int mrc_pair_begin(mrc_server *s, char *out_code_buf, size_t out_code_cap, int ttl_seconds) {
    return mrc_auth_pair_begin(auth_of(s), out_code_buf, out_code_cap, ttl_seconds);
}

extern "C" MRC_API int mrc_pair_verify(mrc_server *s, const char *code, const char *client_name,
                                       char *out_token_buf, size_t out_token_cap) {
    return mrc_auth_pair_verify(auth_of(s), code, client_name, out_token_buf, out_token_cap);
}

extern "C" MRC_API int mrc_add_token(mrc_server *s, const char *token, const char *label, int read_only) {
    return mrc_auth_add_token(auth_of(s), token, label, read_only);
}

extern "C" MRC_API int mrc_revoke_tokens(mrc_server *s) { return mrc_auth_revoke_all(auth_of(s)); }

extern "C" MRC_API int mrc_active_token_count(const mrc_server *s) { return mrc_auth_count(auth_of(s)); }

// ---------------------------------------------------------------------------------------------
// Paired devices

extern "C" MRC_API int mrc_set_devices_listener(mrc_server *s, mrc_devices_fn fn, void *ctx) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_set_devices_listener: NULL server");
        return MRC_ERR_INVALID;
    }
    int rc = mrc_auth_set_listener(&s->auth, fn, ctx, s);
    // The text names a single cause for every failure, so a new error code in
    // mrc_auth_set_listener would need its own message here.
    if (rc != MRC_OK) mrc_set_err(s, rc, "mrc_set_devices_listener: called from the listener itself");
    return rc;
}

extern "C" MRC_API char *mrc_devices_export(mrc_server *s) {
    if (!s) {
        mrc_set_global_err(MRC_ERR_INVALID, "mrc_devices_export: NULL server");
        return nullptr;
    }
    char *text = mrc_auth_devices_export(&s->auth);
    if (!text) mrc_set_err(s, MRC_ERR_NOMEM, "mrc_devices_export: out of memory");
    return text;
}

extern "C" MRC_API int mrc_devices_import(mrc_server *s, const char *json) {
    if (!s || !json) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_devices_import: NULL argument");
        return MRC_ERR_INVALID;
    }
    // Zeroed so that the message below prints a valid, if empty, text should the import give no
    // reason.
    char why[256] = {0};
    // The scan stops one byte past the limit: enough to show that a text is too long without
    // reading all of it. With a limit of 10, a text of 5000 bytes is passed as 11.
    int rc = mrc_auth_devices_import(&s->auth, json, strnlen(json, k_devices_import_max + 1), why, sizeof why);
    if (rc == MRC_ERR_NOMEM) mrc_set_err(s, rc, "mrc_devices_import: out of memory");
    else if (rc != MRC_OK) mrc_set_err(s, rc, "mrc_devices_import: %s", why);
    return rc;
}

extern "C" MRC_API int mrc_revoke_device(mrc_server *s, const char *id) {
    if (!s || !id) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_revoke_device: NULL argument");
        return MRC_ERR_INVALID;
    }
    int rc = mrc_auth_revoke_device(&s->auth, id);
    // Only this code gets a text here; other failures are returned with their code alone.
    if (rc == MRC_ERR_NOT_FOUND) mrc_set_err(s, rc, "mrc_revoke_device: no device with this id");
    return rc;
}

extern "C" MRC_API int mrc_png_encode(const uint8_t *pixels, int width, int height, size_t stride,
                                      int format, uint8_t **out_png, size_t *out_len) {
    // The encoder takes no server, so a failure is recorded process-wide. The reason is printed
    // with %s, so each failure path of the encoder has to set it.
    const char *why = nullptr;
    int rc = mrc_png_encode_pixels(pixels, width, height, stride, format, out_png, out_len, &why);
    if (rc != MRC_OK) mrc_set_global_err(rc, "mrc_png_encode: %s", why);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// In-process dispatch and status

extern "C" MRC_API int mrc_dispatch_http(mrc_server *s, const uint8_t *raw_req, size_t raw_req_len,
                                         uint8_t **out_resp, size_t *out_resp_len) {
    if (!s || !out_resp || !out_resp_len) {
        mrc_set_err(s, MRC_ERR_INVALID, "mrc_dispatch_http: NULL argument");
        return MRC_ERR_INVALID;
    }
    *out_resp = nullptr;
    *out_resp_len = 0;
    mrc_buf resp;
    mrc_buf_init(&resp);
    mrc_serve_raw(s, raw_req, raw_req_len, 1, &resp);
    // Only an empty buffer is a failure of the call. A refusal such as 401 is a complete response
    // and returns MRC_OK, so the caller has to read the status line.
    if (!resp.data) {
        mrc_set_err(s, MRC_ERR_NOMEM, "Out of memory building HTTP response");
        return MRC_ERR_NOMEM;
    }
    *out_resp = resp.data;
    *out_resp_len = resp.len;
    // The buffer now belongs to the caller, who releases it with mrc_free; that is why resp is not
    // freed here.
    return MRC_OK;
}

// The text stays valid only until the next call for the same server or its destruction, so callers
// that keep it must copy it, as server::status_json does. The fixed answers for failures are
// literals and are not cached.
extern "C" MRC_API const char *mrc_status_json(mrc_server *s) {
    if (!s) return "{\"ok\":false,\"error\":\"null server\"}";
    mut_doc_ptr doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return "{\"ok\":false,\"error\":\"nomem\"}";
    int running, port;
    {
        // Both values are read under one lock so that they belong together, and it is released
        // before s->mu is taken, so the two are not nested.
        mrc_lock g(&s->net.net_mu);
        running = s->net.running;
        port = s->net.bound_port;
    }
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    mrc_settings_hold cfg(s);
    // Guards the backend pointer read below and the exchange of the cached text at the end.
    mrc_lock g(&s->mu);
    yyjson_mut_obj_add_true(d, root, "ok");
    yyjson_mut_obj_add_str(d, root, "version", mrc_version());
    yyjson_mut_obj_add_int(d, root, "abi_version", mrc_abi_version());
    yyjson_mut_obj_add_bool(d, root, "running", running != 0);
    // The copying variant puts the text into the document, whereas add_str keeps just the pointer,
    // which suits the constant version text.
    yyjson_mut_obj_add_strcpy(d, root, "bind_host", cfg->bind_host);
    yyjson_mut_obj_add_int(d, root, "bound_port", port);
    yyjson_mut_obj_add_bool(d, root, "mcp_enabled", cfg->enable_mcp != 0);
    yyjson_mut_obj_add_bool(d, root, "read_only", cfg->read_only != 0);
    // Reports whether authentication is in effect, not the raw setting, which may be -1 for
    // automatic.
    yyjson_mut_obj_add_bool(d, root, "auth_required", mrc_auth_is_active(cfg.get()) != 0);
    yyjson_mut_obj_add_bool(d, root, "has_backend", s->backend_cur != nullptr);
    yyjson_mut_obj_add_uint(d, root, "requests_total", mrc_count_get(&s->req_total));
    yyjson_mut_obj_add_uint(d, root, "mcp_requests_total", mrc_count_get(&s->mcp_total));
    yyjson_mut_obj_add_int(d, root, "active_tokens", mrc_auth_count(&s->auth));
    // With no allocator given, yyjson uses malloc, so the text can be released with free(). If
    // writing fails, the old text is dropped as well and the cache becomes null.
    char *text = yyjson_mut_write(d, 0, nullptr);
    free(s->status_cache);
    s->status_cache = text;
    return text ? text : "{\"ok\":false}";
}

// ---------------------------------------------------------------------------------------------
// Self-test

namespace {

// Lets unique_ptr tear the server down on every early return of the self-test.
struct server_del {
    void operator()(mrc_server *s) const { mrc_destroy(s); }
};

// Dispatches `req` and reports whether the response holds every one of `needles`.
bool dispatch_has(mrc_server *s, const char *req, size_t len, std::initializer_list<const char *> needles) {
    uint8_t *resp = nullptr;
    size_t resp_len = 0;
    if (mrc_dispatch_http(s, reinterpret_cast<const uint8_t *>(req), len, &resp, &resp_len) != 0) return false;
    bool ok = true;
    // strstr relies on a zero byte after the response and stops at the first one, so this helper
    // suits text answers only. After one miss the rest are not searched, but the loop still ends
    // at the free below.
    for (const char *n : needles) ok = ok && strstr(reinterpret_cast<char *>(resp), n) != nullptr;
    mrc_free(resp);
    return ok;
}

// Dispatches one call of the operation over REST with the token (and `body` when not null) and
// reports whether the answer holds `needle`.
bool op_answers(mrc_server *s, const char *token, mrc_op_id id, const char *body, const char *needle) {
    const mrc_rest_route &r = k_ops[id].rest[0];
    char req[512];
    size_t blen = body ? strlen(body) : 0;
    int n = snprintf(req, sizeof req,
                     "%s %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\nContent-Length: %zu\r\n\r\n%s",
                     r.method, r.path, token, blen, body ? body : "");
    // snprintf returns the length it needed, so a value of 512 or more means the request was cut;
    // that counts as a failure and the request is not sent.
    return n > 0 && static_cast<size_t>(n) < sizeof req && dispatch_has(s, req, static_cast<size_t>(n), {needle});
}

} // namespace

// Each step returns its own negative number, and the numbers do not follow the running order: -12
// comes before -10 and -11. The steps build on each other: pairing supplies the token for later
// requests, and in the queue step "next" and "previous" must return to item 0 before "current":0
// is expected and the queue is cleared.
extern "C" MRC_API int mrc_selftest(void) {
    std::unique_ptr<mrc_server, server_del> srv(mrc_create());
    mrc_server *s = srv.get();
    if (!s) return -1;
    if (mrc_install_fake_backend(s) != 0) return -2;
    mrc_config cfg;
    mrc_config_init(&cfg);
    // MCP is needed for the tools/call step, and required authentication makes the request for the
    // state without a token fail as expected. The port stays 0.
    cfg.enable_mcp = 1;
    cfg.require_auth = 1;
    if (mrc_set_config(s, &cfg) != 0) return -3;

    static const char health[] = "GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The health request carries no token although authentication is required, so it must be
    // answered openly. The - 1 leaves out the literal's terminating zero.
    if (!dispatch_has(s, health, sizeof health - 1, {"200 OK", "\"mcp_enabled\":true"})) return -4;
    static const char state[] = "GET /api/v1/state HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (!dispatch_has(s, state, sizeof state - 1, {"401 Unauthorized"})) return -5;

    char code[16], token[128];
    if (mrc_auth_pair_begin(&s->auth, code, sizeof code, 60) != 0 ||
        mrc_auth_pair_verify(&s->auth, code, "selftest", token, sizeof token) != 0)
        return -6;

    char req[1024];
    const mrc_op &frame = k_ops[MRC_OP_capture_frame_png];
    int n = snprintf(req, 512, "GET %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\n\r\n",
                     frame.rest[0].path, token);
    uint8_t *resp = nullptr;
    size_t resp_len = 0;
    // The limit matches the 512 given to snprintf above, not the size of req, so a cut request is
    // caught here.
    if (n < 0 || n >= 512) return -7;
    if (mrc_dispatch_http(s, reinterpret_cast<uint8_t *>(req), static_cast<size_t>(n), &resp, &resp_len) != 0) return -7;
    static constexpr uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const char *hdr_end = strstr(reinterpret_cast<char *>(resp), "\r\n\r\n");
    // The 4 skips the blank line that ends the headers. If it begins at offset 200 of a 230-byte
    // response, the body has 230 - 204 = 26 bytes and fails. The length test comes first so that
    // memcmp stays inside the buffer.
    bool png_ok = hdr_end && resp_len - static_cast<size_t>(hdr_end + 4 - reinterpret_cast<char *>(resp)) >= 32 &&
                  memcmp(hdr_end + 4, sig, sizeof sig) == 0;
    // Freed before the verdict is tested, so the failing return does not leak it; hdr_end points
    // into this buffer and is dead from here on.
    mrc_free(resp);
    if (!png_ok) return -8;

    // Asks for the same frame as the REST step, this time as an MCP tool call, to cover the second
    // way to the operation.
    char body[160];
    int body_len = snprintf(body, sizeof body,
                            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"%s\",\"arguments\":{}}}",
                            frame.tool);
    if (body_len < 0 || static_cast<size_t>(body_len) >= sizeof body) return -9;
    n = snprintf(req, sizeof req,
                 "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer %s\r\nContent-Type: "
                 "application/json\r\nContent-Length: %zu\r\n\r\n%s",
                 token, static_cast<size_t>(body_len), body);
    if (n < 0 || static_cast<size_t>(n) >= sizeof req) return -9;
    if (!dispatch_has(s, req, static_cast<size_t>(n), {"\"type\":\"image\"", "\"mimeType\":\"image/png\""})) return -9;

    // The queue: one call of each of its operations.
    if (!op_answers(s, token, MRC_OP_next, nullptr, "\"title\":\"episode_02.mkv\"") ||
        !op_answers(s, token, MRC_OP_previous, nullptr, "\"title\":\"sample_4k.mkv\"") ||
        !op_answers(s, token, MRC_OP_stop, nullptr, "\"playing\":false") ||
        !op_answers(s, token, MRC_OP_get_queue_json, nullptr, "\"current\":0") ||
        !op_answers(s, token, MRC_OP_edit_queue, "{\"op\":\"clear\"}", "\"items\":[]"))
        return -12;

    // The configuration asked for port 0, so a bound port of at least 1 shows that the listener
    // really obtained one.
    if (mrc_start(s) != 0 || mrc_bound_port(s) < 1 || mrc_is_running(s) != 1) return -10;
    if (mrc_stop(s) != 0 || mrc_is_running(s) != 0) return -11;
    return 0;
}
