// mrc_set_config_json on one server. The input is split at NUL bytes into up to four JSON
// texts applied in turn, starting from the defaults, so sequences of updates are explored.
// Invariants: result 0, -1, -4 or -12; a refusal leaves every setting byte-identical; a success
// leaves settings that obey the defaulting rules, and keys absent from the object unchanged.
#include "fuzz_common.h"

#include <stddef.h>

#include <string>

namespace {

using fuzzsup::doc_ptr;

// The settings block of the published settings: bind_host through io_timeout_ms.
constexpr size_t k_cfg_begin = offsetof(mrc_settings, bind_host);
constexpr size_t k_cfg_end = offsetof(mrc_settings, io_timeout_ms) + sizeof(uint32_t);

// The fixed token is kept with the authentication state, apart from the block.
struct snapshot {
    unsigned char bytes[k_cfg_end - k_cfg_begin];
    char token[sizeof(mrc_auth::static_bearer_token)];
    explicit snapshot(const mrc_server *s) {
        memcpy(bytes, reinterpret_cast<const char *>(&s->settings_cur->values) + k_cfg_begin, sizeof bytes);
        memcpy(token, s->auth.static_bearer_token, sizeof token);
    }
    bool operator==(const snapshot &o) const {
        return memcmp(bytes, o.bytes, sizeof bytes) == 0 && memcmp(token, o.token, sizeof token) == 0;
    }
};

bool text_ok(const char *field, size_t cap, bool non_empty) {
    const void *nul = memchr(field, 0, cap);
    return nul && (!non_empty || field[0] != '\0');
}

void check_valid(const mrc_server *s, std::string_view in) {
    const mrc_settings *c = &s->settings_cur->values;
    FUZZ_CHECK(c->port >= 0 && c->port <= 65535, "port out of range", in);
    FUZZ_CHECK(c->require_auth >= -1 && c->require_auth <= 1, "require_auth out of range", in);
    FUZZ_CHECK(c->max_body_bytes >= 1 && c->max_body_bytes <= 16777216, "max_body_bytes out of range", in);
    FUZZ_CHECK(c->io_timeout_ms > 0, "io_timeout_ms is 0", in);
    for (int32_t flag : {c->enable_mcp, c->read_only, c->allow_unauth_lan})
        FUZZ_CHECK(flag == 0 || flag == 1, "on/off flag not stored as 0 or 1", in);
    FUZZ_CHECK(text_ok(c->bind_host, sizeof c->bind_host, true), "bind_host", in);
    FUZZ_CHECK(text_ok(c->server_name, sizeof c->server_name, true), "server_name", in);
    FUZZ_CHECK(text_ok(c->product_version, sizeof c->product_version, true), "product_version", in);
    FUZZ_CHECK(text_ok(s->auth.static_bearer_token, sizeof s->auth.static_bearer_token, false), "static_bearer_token", in);
}

// Settings that a key stands for, compared before and after a successful update when the key
// does not occur in the object at all.
struct key_field {
    const char *key;
    size_t offset;
    size_t size;
};
#define FIELD(k, f) {k, offsetof(mrc_settings, f), sizeof(mrc_settings::f)}
constexpr key_field k_fields[] = {
    FIELD("bind_host", bind_host),
    FIELD("port", port),
    FIELD("enable_mcp", enable_mcp),
    FIELD("read_only", read_only),
    FIELD("require_auth", require_auth),
    FIELD("allow_unauth_lan", allow_unauth_lan),
    FIELD("server_name", server_name),
    FIELD("product_version", product_version),
    FIELD("max_body_bytes", max_body_bytes),
    FIELD("io_timeout_ms", io_timeout_ms),
};
#undef FIELD

void check_absent_keys(const mrc_server *s, const snapshot &before, const std::string &json) {
    doc_ptr d(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
    FUZZ_CHECK(yyjson_is_obj(root), "accepted a text that is not a JSON object", json);
    for (const key_field &f : k_fields) {
        if (yyjson_obj_get(root, f.key)) continue;
        const unsigned char *was = before.bytes + (f.offset - k_cfg_begin);
        FUZZ_CHECK(memcmp(was, reinterpret_cast<const char *>(&s->settings_cur->values) + f.offset, f.size) == 0, f.key, json);
    }
    if (!yyjson_obj_get(root, "static_bearer_token"))
        FUZZ_CHECK(memcmp(before.token, s->auth.static_bearer_token, sizeof before.token) == 0, "static_bearer_token",
                   json);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mrc_server *s = mrc_create();
    mrc_config defaults;
    mrc_config_init(&defaults);
    if (!s || mrc_set_config(s, &defaults) != 0) abort();

    std::string in(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (int part = 0; part < 4 && start <= in.size(); part++) {
        size_t nul = in.find('\0', start);
        std::string json = in.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        snapshot before(s);
        int rc = mrc_set_config_json(s, json.c_str());
        FUZZ_CHECK(rc == 0 || rc == MRC_ERR_INVALID || rc == MRC_ERR_STATE || rc == MRC_ERR_BAD_REQUEST,
                   "result outside 0/-1/-4/-12", json);
        if (rc != 0) {
            FUZZ_CHECK(snapshot(s) == before, "a refused update changed the settings", json);
            FUZZ_CHECK(mrc_last_error_code(s) == rc, "last error code differs from the result", json);
            FUZZ_CHECK(memchr(mrc_last_error(s), 0, 512) != nullptr && mrc_last_error(s)[0] != '\0',
                       "last error text empty or unterminated", json);
        } else {
            check_valid(s, json);
            check_absent_keys(s, before, json);
        }
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return 0;
}
