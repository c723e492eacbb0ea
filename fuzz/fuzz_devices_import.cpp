// mrc_devices_import on one server that holds a few devices. Invariants: result 0, -1 or -12
// (-2 only when memory ran out); a refusal leaves the store byte-identical and names the fault
// in the last error; a success leaves a store whose export imports again to the same export,
// with at most 32 devices, distinct ids and hashes, and valid labels.
#include "fuzz_common.h"

#include <string>

namespace {

std::string export_of(mrc_server *s) {
    char *t = mrc_devices_export(s);
    if (!t) abort();
    std::string r = t;
    mrc_free(t);
    return r;
}

void check_store(const mrc_server *s, const std::string &in) {
    int n = 0;
    for (int i = 0; i < MRC_TOKEN_SLOTS; i++) {
        const mrc_token_slot &a = s->auth.tokens[i];
        if (!a.in_use) continue;
        n++;
        FUZZ_CHECK(strlen(a.id) == 16, "device id not 16 characters", in);
        FUZZ_CHECK(memchr(a.label, 0, sizeof a.label) != nullptr, "label unterminated", in);
        FUZZ_CHECK(a.label[0] == '\0' || mrc_auth_label_ok(a.label, strlen(a.label)), "label not clean", in);
        for (int j = 0; j < i; j++) {
            const mrc_token_slot &b = s->auth.tokens[j];
            if (!b.in_use) continue;
            FUZZ_CHECK(strcmp(a.id, b.id) != 0, "two devices share an id", in);
            FUZZ_CHECK(memcmp(a.hash, b.hash, sizeof a.hash) != 0, "two devices share a hash", in);
        }
    }
    FUZZ_CHECK(n <= MRC_TOKEN_SLOTS, "more than 32 devices", in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mrc_server *s = mrc_create();
    if (!s) abort();
    // The same starting store for every input: two paired devices and a host token.
    if (mrc_revoke_tokens(s) != 0 || mrc_add_token(s, "first-token", "phone", 0) != 0 ||
        mrc_add_token(s, "second-token", "tablet", 1) != 0)
        abort();

    std::string json(reinterpret_cast<const char *>(data), size);
    std::string before = export_of(s);
    int rc = mrc_devices_import(s, json.c_str());
    FUZZ_CHECK(rc == 0 || rc == MRC_ERR_INVALID || rc == MRC_ERR_BAD_REQUEST || rc == MRC_ERR_NOMEM,
               "result outside 0/-1/-2/-12", json);
    if (rc != 0) {
        FUZZ_CHECK(export_of(s) == before, "a refused import changed the store", json);
        FUZZ_CHECK(mrc_last_error_code(s) == rc, "last error code differs from the result", json);
        FUZZ_CHECK(strncmp(mrc_last_error(s), "mrc_devices_import: ", 20) == 0, "last error names no fault", json);
        return 0;
    }
    check_store(s, json);
    std::string after = export_of(s);
    FUZZ_CHECK(mrc_devices_import(s, after.c_str()) == 0, "an export does not import again", after);
    FUZZ_CHECK(export_of(s) == after, "an export imported again differs", after);
    return 0;
}
