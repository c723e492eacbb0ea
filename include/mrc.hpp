// mrc.hpp - header-only C++17 layer over the C ABI of mrc.h.
//
//   mrc::server      owns one mrc_server (RAII, move-only)
//   mrc::result<T>   a value or an mrc::error {code, message}; no exception unless asked for
//   mrc::backend     base class of a host player; its virtual methods are bridged to the
//                    mrc_backend callback table, and only the methods a derived class overrides
//                    become implemented slots
//
// Everything here is inline over the 26 exported C functions, so it adds no ABI of its own: a
// program built with this header runs against any libmrc.so.1. Exceptions never reach the C
// library: a backend method that throws is answered as MRC_ERR_BACKEND with the exception's text.
// result<T>::value() throws mrc::exception when exceptions are enabled (otherwise it aborts);
// ok()/error()/operator* never throw.
#ifndef MRC_HPP
#define MRC_HPP

#include "mrc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define MRC_HPP_EXCEPTIONS 1
#include <stdexcept>
#else
#define MRC_HPP_EXCEPTIONS 0
#endif

namespace mrc {

/** A failure: an mrc_err code (negative) and a text. */
struct error {
    int code = MRC_ERR_INTERNAL;
    std::string message;
};

#if MRC_HPP_EXCEPTIONS
/** Thrown only by result<T>::value() on a failed result. */
class exception : public std::runtime_error {
public:
    explicit exception(const error &e) : std::runtime_error(e.message), code_(e.code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};
#endif

namespace detail {
[[noreturn]] inline void fail(const error &e) {
#if MRC_HPP_EXCEPTIONS
    throw exception(e);
#else
    (void)e;
    std::abort();
#endif
}
} // namespace detail

/** A value of type T, or an error. */
template <class T>
class [[nodiscard]] result {
public:
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U &&> &&
                                                !std::is_same_v<std::decay_t<U>, error> &&
                                                !std::is_same_v<std::decay_t<U>, result>>>
    result(U &&value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    /** The error; meaningful only when !ok(). */
    const error &err() const noexcept {
        static const error none{MRC_OK, "ok"};
        return ok() ? none : std::get<1>(v_);
    }
    int code() const noexcept { return ok() ? MRC_OK : std::get<1>(v_).code; }

    /** Unchecked access; only when ok(). */
    T &operator*() & noexcept { return *std::get_if<0>(&v_); }
    const T &operator*() const & noexcept { return *std::get_if<0>(&v_); }
    T *operator->() noexcept { return std::get_if<0>(&v_); }
    const T *operator->() const noexcept { return std::get_if<0>(&v_); }

    /** Checked access: throws mrc::exception (or aborts without exceptions) when !ok(). */
    T &value() & {
        if (!ok()) detail::fail(std::get<1>(v_));
        return std::get<0>(v_);
    }
    const T &value() const & {
        if (!ok()) detail::fail(std::get<1>(v_));
        return std::get<0>(v_);
    }
    T value() && {
        if (!ok()) detail::fail(std::get<1>(v_));
        return std::move(std::get<0>(v_));
    }
    T value_or(T fallback) const & { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, error> v_;
};

/** Success without a value, or an error. */
template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(error e) : err_(std::move(e)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const error &err() const noexcept { return err_; }
    int code() const noexcept { return failed_ ? err_.code : MRC_OK; }
    void value() const {
        if (failed_) detail::fail(err_);
    }

private:
    error err_{MRC_OK, "ok"};
    bool failed_ = false;
};

/** Builds an error for backend results: fail(MRC_ERR_NOT_FOUND, "no such chapter"). */
inline error fail(int code, std::string message = {}) { return error{code, std::move(message)}; }

/** Settings of a server; mirrors mrc_config with owned texts. */
struct config {
    std::string bind_host = "127.0.0.1";
    int port = 0;
    bool enable_mcp = false;
    bool read_only = false;
    int require_auth = -1; // -1 automatic (required off loopback), 0 never, 1 always
    bool allow_unauth_lan = false;
    std::string server_name;     // "" = library default
    std::string product_version; // "" = library default
    std::string static_bearer_token;
    uint32_t max_body_bytes = 0; // 0 = library default
    uint32_t io_timeout_ms = 0;  // 0 = library default
};

class server;

/**
 * Base class of a host player. Override the operations the player supports; each returns a
 * JSON text (empty: plain acknowledgement) or an error. Methods run on server threads, possibly
 * at the same time: make them thread-safe. Text arguments are views valid during the call.
 */
class backend {
public:
    using json = result<std::string>;
    using png = result<std::vector<uint8_t>>;

    virtual ~backend() = default;

    virtual json get_state() { return none(); }
    virtual json open_media(std::string_view /*url*/, std::string_view /*options_json*/) { return none(); }
    virtual json set_playing(mrc_play_mode /*mode*/) { return none(); }
    virtual json seek(double /*seconds*/, bool /*accurate*/) { return none(); }
    virtual json set_rate(double /*rate*/) { return none(); }
    /** volume or muted -1: not given by the client, keep the current value. */
    virtual json set_volume(int /*volume*/, int /*muted*/) { return none(); }
    virtual json get_tracks() { return none(); }
    virtual json select_track(std::string_view /*kind*/, int /*index*/) { return none(); }
    virtual json get_chapters() { return none(); }
    virtual json jump_chapter(int /*index*/) { return none(); }
    virtual json sub_search(std::string_view /*query_json*/) { return none(); }
    virtual json sub_load(std::string_view /*path_or_url*/) { return none(); }
    virtual json sub_set_delay(int /*delay_ms*/) { return none(); }
    virtual json get_home() { return none(); }
    virtual json get_sources() { return none(); }
    virtual json browse(std::string_view /*source*/, std::string_view /*path*/) { return none(); }
    virtual json tpl_render(std::string_view /*template_name*/, int /*page*/) { return none(); }
    virtual json tpl_click(std::string_view /*path*/, std::string_view /*value_json*/) { return none(); }
    virtual json menu_invoke(std::string_view /*handler*/, std::string_view /*args_json*/) { return none(); }
    virtual png capture_frame() { return error{MRC_ERR_NOT_IMPL, {}}; }
    virtual png capture_ui() { return error{MRC_ERR_NOT_IMPL, {}}; }
    virtual json get_logs(int /*limit*/) { return none(); }
    virtual json custom_action(std::string_view /*name*/, std::string_view /*args_json*/) { return none(); }
    /** Pause at position 0, keeping the current item. */
    virtual json stop() { return none(); }
    /** delta +1: next item of the queue, -1: previous; an error with a message when there is none. */
    virtual json step(int /*delta*/) { return none(); }
    /** The queue document {"ok":true,"current":N,"items":[...]}. */
    virtual json get_queue() { return none(); }
    /** One edit, already checked by the library (see mrc_backend::edit_queue); answers the queue. */
    virtual json edit_queue(std::string_view /*edit_json*/) { return none(); }

    /**
     * The C table for this object: a slot is set where B overrides the method (all slots when
     * B is mrc::backend itself). The table refers to *self, which must outlive its installation.
     */
    template <class B>
    static mrc_backend table_for(B &self);

private:
    static json none() { return error{MRC_ERR_NOT_IMPL, {}}; }
};

namespace detail {

inline std::string_view view(const char *p) { return p ? std::string_view(p) : std::string_view(); }

// Hands a text to the server in a malloc'd NUL-terminated block; free_slot releases it.
inline void hand_out(const std::string &text, char **out, size_t *out_len) {
    if (text.empty()) return;
    char *p = static_cast<char *>(std::malloc(text.size() + 1));
    if (p == nullptr) return;
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    *out = p;
    *out_len = text.size();
}

inline void free_slot(void *, void *ptr) { std::free(ptr); }

// Runs one backend call and turns its result into the C convention. No exception escapes.
template <class F>
int deliver_json(F &&call, char **out_json, size_t *out_len) noexcept {
#if MRC_HPP_EXCEPTIONS
    try {
#endif
        backend::json r = call();
        if (r.ok()) {
            hand_out(*r, out_json, out_len);
            return MRC_OK;
        }
        hand_out(r.err().message, out_json, out_len);
        return r.err().code != MRC_OK ? r.err().code : MRC_ERR_BACKEND;
#if MRC_HPP_EXCEPTIONS
    } catch (const std::exception &e) {
        try {
            hand_out(e.what(), out_json, out_len);
        } catch (...) {
        }
        return MRC_ERR_BACKEND;
    } catch (...) {
        return MRC_ERR_BACKEND;
    }
#endif
}

template <class F>
int deliver_png(F &&call, uint8_t **out_buf, size_t *out_len) noexcept {
#if MRC_HPP_EXCEPTIONS
    try {
#endif
        backend::png r = call();
        if (!r.ok()) {
            // The failure's text is the answer's message, as for the JSON operations.
            hand_out(r.err().message, reinterpret_cast<char **>(out_buf), out_len);
            return r.err().code != MRC_OK ? r.err().code : MRC_ERR_BACKEND;
        }
        if (r->empty()) return MRC_ERR_BACKEND;
        auto *p = static_cast<uint8_t *>(std::malloc(r->size()));
        if (p == nullptr) return MRC_ERR_NOMEM;
        std::memcpy(p, r->data(), r->size());
        *out_buf = p;
        *out_len = r->size();
        return MRC_OK;
#if MRC_HPP_EXCEPTIONS
    } catch (const std::exception &e) {
        try {
            hand_out(e.what(), reinterpret_cast<char **>(out_buf), out_len);
        } catch (...) {
        }
        return MRC_ERR_BACKEND;
    } catch (...) {
        return MRC_ERR_BACKEND;
    }
#endif
}

// True when B declares (overrides) the member itself, or B is the base class. A member that is
// only inherited from mrc::backend has the type "pointer to member of backend".
#define MRC_HPP_OVERRIDES(B, member) \
    (std::is_same_v<B, ::mrc::backend> || !std::is_same_v<decltype(&B::member), decltype(&::mrc::backend::member)>)

// ctx back to the object: ctx was made from a B*, so it returns through B* to its backend base.
template <class B>
struct self {
    static backend &of(void *ctx) { return *static_cast<backend *>(static_cast<B *>(ctx)); }
};

} // namespace detail

template <class B>
mrc_backend backend::table_for(B &self) {
    static_assert(std::is_base_of_v<backend, B>, "table_for needs a class derived from mrc::backend");
    using detail::deliver_json;
    using detail::deliver_png;
    using detail::view;
    using me = detail::self<B>;

    mrc_backend t;
    std::memset(&t, 0, sizeof t);
    t.struct_size = sizeof(mrc_backend);
    t.abi_version = static_cast<uint32_t>(mrc_abi_version());
    t.ctx = static_cast<void *>(&self);
    t.free_buf = &detail::free_slot;

    if constexpr (MRC_HPP_OVERRIDES(B, get_state))
        t.get_state_json = [](void *c, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_state(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, open_media))
        t.open_media = [](void *c, const char *url, const char *opt, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).open_media(view(url), view(opt)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, set_playing))
        t.set_playing = [](void *c, int mode, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).set_playing(static_cast<mrc_play_mode>(mode)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, seek))
        t.seek = [](void *c, double sec, int accurate, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).seek(sec, accurate != 0); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, set_rate))
        t.set_rate = [](void *c, double rate, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).set_rate(rate); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, set_volume))
        t.set_volume = [](void *c, int vol, int muted, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).set_volume(vol, muted); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, get_tracks))
        t.get_tracks_json = [](void *c, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_tracks(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, select_track))
        t.select_track = [](void *c, const char *kind, int index, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).select_track(view(kind), index); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, get_chapters))
        t.get_chapters_json = [](void *c, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_chapters(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, jump_chapter))
        t.jump_chapter = [](void *c, int index, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).jump_chapter(index); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, sub_search))
        t.sub_search = [](void *c, const char *q, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).sub_search(view(q)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, sub_load))
        t.sub_load = [](void *c, const char *p, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).sub_load(view(p)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, sub_set_delay))
        t.sub_set_delay = [](void *c, int ms, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).sub_set_delay(ms); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, get_home))
        t.get_home_json = [](void *c, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_home(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, get_sources))
        t.get_sources_json = [](void *c, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_sources(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, browse))
        t.browse = [](void *c, const char *src, const char *path, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).browse(view(src), view(path)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, tpl_render))
        t.tpl_render = [](void *c, const char *name, int page, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).tpl_render(view(name), page); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, tpl_click))
        t.tpl_click = [](void *c, const char *path, const char *val, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).tpl_click(view(path), view(val)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, menu_invoke))
        t.menu_invoke = [](void *c, const char *h, const char *args, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).menu_invoke(view(h), view(args)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, capture_frame))
        t.capture_frame_png = [](void *c, uint8_t **o, size_t *n) {
            return deliver_png([&] { return me::of(c).capture_frame(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, capture_ui))
        t.capture_ui_png = [](void *c, uint8_t **o, size_t *n) {
            return deliver_png([&] { return me::of(c).capture_ui(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, get_logs))
        t.get_logs_json = [](void *c, int limit, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_logs(limit); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, custom_action))
        t.custom_action = [](void *c, const char *name, const char *args, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).custom_action(view(name), view(args)); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, stop))
        t.stop = [](void *c, char **o, size_t *n) { return deliver_json([&] { return me::of(c).stop(); }, o, n); };
    if constexpr (MRC_HPP_OVERRIDES(B, step))
        t.step = [](void *c, int delta, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).step(delta); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, get_queue))
        t.get_queue_json = [](void *c, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).get_queue(); }, o, n);
        };
    if constexpr (MRC_HPP_OVERRIDES(B, edit_queue))
        t.edit_queue = [](void *c, const char *edit, char **o, size_t *n) {
            return deliver_json([&] { return me::of(c).edit_queue(view(edit)); }, o, n);
        };
    return t;
}

#undef MRC_HPP_OVERRIDES

/** Owns one server object. Move-only; the destructor stops and destroys it. */
class server {
public:
    /** A new server with default settings, or the allocation failure. */
    static result<server> create() {
        mrc_server *s = mrc_create();
        if (s == nullptr) return error{mrc_last_error_code(nullptr), mrc_last_error(nullptr)};
        return server(s);
    }

    server(server &&o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    server &operator=(server &&o) noexcept {
        if (this != &o) {
            mrc_destroy(s_);
            s_ = std::exchange(o.s_, nullptr);
        }
        return *this;
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server() { mrc_destroy(s_); }

    /** The C object, for calls this layer does not wrap. Still owned by *this. */
    mrc_server *native() const noexcept { return s_; }

    result<void> configure(const config &c) {
        mrc_config cfg;
        mrc_config_init(&cfg);
        cfg.bind_host = c.bind_host.c_str();
        cfg.port = c.port;
        cfg.enable_mcp = c.enable_mcp ? 1 : 0;
        cfg.read_only = c.read_only ? 1 : 0;
        cfg.require_auth = c.require_auth;
        cfg.allow_unauth_lan = c.allow_unauth_lan ? 1 : 0;
        cfg.server_name = c.server_name.c_str();
        cfg.product_version = c.product_version.c_str();
        cfg.static_bearer_token = c.static_bearer_token.c_str();
        cfg.max_body_bytes = c.max_body_bytes;
        cfg.io_timeout_ms = c.io_timeout_ms;
        return check(mrc_set_config(s_, &cfg));
    }
    /** Partial update from a JSON object (keys of mrc_config). */
    result<void> configure_json(const std::string &json) { return check(mrc_set_config_json(s_, json.c_str())); }

    /** Installs the built-in simulated player. */
    result<void> use_simulated_player() { return check(mrc_install_fake_backend(s_)); }

    /** Installs b (which must outlive its installation and the server's use of it). */
    template <class B>
    result<void> use_backend(B &b) {
        mrc_backend t = backend::table_for(b);
        return check(mrc_set_backend(s_, &t));
    }
    /** Removes the backend (every player endpoint then answers 501). */
    result<void> remove_backend() { return check(mrc_set_backend(s_, nullptr)); }

    result<void> start() { return check(mrc_start(s_)); }
    result<void> stop() { return check(mrc_stop(s_)); }
    bool running() const noexcept { return mrc_is_running(s_) != 0; }
    int port() const noexcept { return mrc_bound_port(s_); }
    /** The player changed on its own: event streams get the new state (MRC_1.1; never blocks). */
    void notify_changed() noexcept { mrc_notify_changed(s_); }
    /** These documents changed (MRC_CHANGED_* bits): event streams and MCP subscribers get each
     *  one that differs (MRC_1.2; never blocks). */
    void notify(unsigned what) noexcept { mrc_notify(s_, what); }

    /** Status report (a copy; safe to keep). */
    std::string status_json() { return mrc_status_json(s_); }

    /** One complete raw HTTP request in, the complete response bytes out. */
    result<std::string> dispatch(std::string_view raw) {
        uint8_t *resp = nullptr;
        size_t len = 0;
        int rc = mrc_dispatch_http(s_, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), &resp, &len);
        if (rc != MRC_OK) return last(rc);
        std::string out(reinterpret_cast<const char *>(resp), len);
        mrc_free(resp);
        return out;
    }

    /** A new six-digit pairing code valid for ttl_seconds (<= 0: 300; at most 3600). */
    result<std::string> pair_begin(int ttl_seconds = 300) {
        char code[16] = {0};
        int rc = mrc_pair_begin(s_, code, sizeof code, ttl_seconds);
        if (rc != MRC_OK) return last(rc);
        return std::string(code);
    }
    /** Trades a pairing code for a bearer token. */
    result<std::string> pair_verify(const std::string &code, const std::string &client = "paired") {
        char token[128] = {0};
        int rc = mrc_pair_verify(s_, code.c_str(), client.c_str(), token, sizeof token);
        if (rc != MRC_OK) return last(rc);
        return std::string(token);
    }
    result<void> add_token(const std::string &token, const std::string &label = {}, bool read_only = false) {
        // mrc_add_token records no last error, so its failure text is the code's.
        int rc = mrc_add_token(s_, token.c_str(), label.c_str(), read_only ? 1 : 0);
        if (rc == MRC_OK) return {};
        return error{rc, mrc_strerror(rc)};
    }
    result<void> revoke_tokens() { return check(mrc_revoke_tokens(s_)); }
    int active_tokens() const noexcept { return mrc_active_token_count(s_); }

    void set_clock(mrc_clock_fn fn, void *ctx) noexcept { mrc_set_clock(s_, fn, ctx); }

private:
    explicit server(mrc_server *s) noexcept : s_(s) {}

    error last(int rc) const {
        // The recorded text belongs to this failure when its code matches; otherwise the code's.
        const char *msg = mrc_last_error_code(s_) == rc ? mrc_last_error(s_) : mrc_strerror(rc);
        return error{rc, msg ? msg : ""};
    }
    result<void> check(int rc) const {
        if (rc == MRC_OK) return {};
        return last(rc);
    }

    mrc_server *s_ = nullptr;
};

/** Runs the library's self-test; 0, or the negative number of the failed step. */
inline int selftest() noexcept { return mrc_selftest(); }
inline std::string_view version() noexcept { return mrc_version(); }

} // namespace mrc

#endif // MRC_HPP
