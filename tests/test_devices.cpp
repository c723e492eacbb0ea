// Paired devices through the host's functions: identity and labels, the export (hashes, never
// tokens) and the import with its refusals, revoking one device, and the devices listener (what
// it is told, when, and that it may read the store from inside). Time is a settable host clock.
#include "support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>

#include <string>
#include <vector>

namespace {

using mrct::server_ptr;

std::string take(char *text) {
    std::string r = text ? text : "";
    mrc_free(text);
    return r;
}

// One device entry of an import text.
std::string entry(const std::string &id, const std::string &hash, const std::string &extra = "") {
    return "{\"id\":\"" + id + "\",\"sha256\":\"" + hash + "\"" + extra + "}";
}

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        s.reset(mrc_create());
        ASSERT_TRUE(s);
        clk.install(s.get());
    }

    std::string pair(const char *name = "phone") {
        char code[7], token[65];
        EXPECT_EQ(mrc_pair_begin(s.get(), code, sizeof code, 0), 0);
        EXPECT_EQ(mrc_pair_verify(s.get(), code, name, token, sizeof token), 0);
        return token;
    }
    int knows(const std::string &token, int *ro = nullptr) {
        auto req = std::make_unique<mrc_http_req>();
        mrc_copy_text(req->headers[0].name, sizeof req->headers[0].name, "Authorization");
        mrc_copy_text(req->headers[0].value, sizeof req->headers[0].value, ("Bearer " + token).c_str());
        req->header_count = 1;
        return mrc_auth_check_request(&s->auth, req.get(), ro);
    }
    std::vector<mrc_device_info> list() {
        mrc_device_info d[MRC_TOKEN_SLOTS];
        int n = mrc_auth_devices(&s->auth, d);
        return std::vector<mrc_device_info>(d, d + n);
    }
    std::string exported() { return take(mrc_devices_export(s.get())); }

    server_ptr s;
    mrct::clock clk;
};

TEST_F(Devices, PairingGivesARandomIdAndKeepsOnlyTheHash) {
    clk.now = 1700000000000;
    std::string a = pair("Chrome on Android"), b = pair("tablet");
    std::vector<mrc_device_info> d = list();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(strlen(d[0].id), 16u);
    EXPECT_EQ(std::string(d[0].id).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_STRNE(d[0].id, d[1].id);
    EXPECT_STREQ(d[0].label, "Chrome on Android");
    EXPECT_EQ(d[0].read_only, 0);
    EXPECT_EQ(d[0].paired_ms, 1700000000000);
    EXPECT_EQ(d[0].last_used_ms, 0);
    // The id is not derived from the token.
    EXPECT_EQ(mrct::sha256_hex(a).find(d[0].id), std::string::npos);

    std::string text = exported();
    EXPECT_EQ(text.find(a), std::string::npos);
    EXPECT_EQ(text.find(b), std::string::npos);
    EXPECT_NE(text.find("\"sha256\":\"" + mrct::sha256_hex(a) + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find("{\"version\":1,\"devices\":[{\"id\":\"" + std::string(d[0].id) +
                        "\",\"label\":\"Chrome on Android\",\"read_only\":false,\"paired_ms\":1700000000000,"
                        "\"last_used_ms\":0,\"sha256\":\""),
              0u)
        << text;
    // No byte of the store holds the token text.
    const char *raw = reinterpret_cast<const char *>(&s->auth.tokens);
    EXPECT_EQ(std::string(raw, sizeof s->auth.tokens).find(a), std::string::npos);
}

TEST_F(Devices, TheStaticTokenIsNoDevice) {
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":"fixed-secret"})"), 0);
    EXPECT_EQ(knows("fixed-secret"), 1);
    EXPECT_EQ(exported(), "{\"version\":1,\"devices\":[]}");
}

TEST_F(Devices, LastUseMovesByTheMinute) {
    clk.now = 60000 * 1000 + 5;
    std::string t = pair();
    ASSERT_EQ(knows(t), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1000);
    clk.now += 59000;
    ASSERT_EQ(knows(t), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1000);
    clk.now += 2000;
    ASSERT_EQ(knows(t), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1001);
    // A stream's re-check of its token is no use.
    clk.now += 120000;
    EXPECT_EQ(mrc_auth_check_token(&s->auth, t.c_str(), nullptr), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1001);
}

// Names given at pairing or by the host are stored without control characters or broken UTF-8,
// cut at a character boundary; the rename rules refuse what would need such repair.
TEST_F(Devices, LabelsAreStoredCleanAndRenamesChecked) {
    struct { std::string given, stored; } cases[] = {
        {"Chrome on Android", "Chrome on Android"},
        {"tab\there\x01\x7f", "tabhere"},
        {std::string(100, 'x'), std::string(63, 'x')},
        {std::string(62, 'a') + "\xc3\xa9", std::string(62, 'a')},           // é would end at byte 64
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},        // multi-byte kept
        {"bad\xff\xc3 byte", "bad byte"},                                     // not UTF-8: dropped
        {"c1\xc2\x85" "control", "c1control"},                                   // U+0085 is a control
    };
    for (auto &c : cases) {
        ASSERT_EQ(mrc_add_token(s.get(), "tok", c.given.c_str(), 0), 0);
        EXPECT_EQ(list()[0].label, c.stored) << c.given;
    }
    std::string id = list()[0].id;
    struct { std::string label; int rc; } renames[] = {
        {"Living room", MRC_OK}, {std::string(63, 'y'), MRC_OK}, {"", MRC_ERR_BAD_REQUEST},
        {std::string(64, 'y'), MRC_ERR_BAD_REQUEST}, {"new\nline", MRC_ERR_BAD_REQUEST},
        {"bad\xff", MRC_ERR_BAD_REQUEST}, {"\xe2\x80", MRC_ERR_BAD_REQUEST},
    };
    for (auto &r : renames) EXPECT_EQ(mrc_auth_rename_device(&s->auth, id.c_str(), r.label.c_str()), r.rc) << r.label;
    EXPECT_EQ(list()[0].label, std::string(63, 'y'));
    EXPECT_EQ(mrc_auth_rename_device(&s->auth, "0000000000000000", "x"), MRC_ERR_NOT_FOUND);
}

TEST_F(Devices, ExportImportRoundTripKeepsEverything) {
    clk.now = 1700000000000;
    std::string a = pair("phone");
    clk.now += 60000;
    ASSERT_EQ(mrc_add_token(s.get(), "host-added-token", "kitchen", 1), 0);
    clk.now += 60000;
    std::string b = pair("laptop");
    ASSERT_EQ(knows(a), 1);
    std::string text = exported();

    s.reset(mrc_create());
    clk.install(s.get());
    EXPECT_EQ(knows(a), 0);
    ASSERT_EQ(mrc_devices_import(s.get(), text.c_str()), 0) << mrc_last_error(s.get());
    EXPECT_EQ(exported(), text);
    int ro = -1;
    EXPECT_EQ(knows(a, &ro), 1);
    EXPECT_EQ(ro, 0);
    EXPECT_EQ(knows("host-added-token", &ro), 1);
    EXPECT_EQ(ro, 1);
    EXPECT_EQ(knows(b), 1);
    EXPECT_EQ(knows("never-added"), 0);

    // The order of eviction survives: the oldest imported device goes first.
    for (int i = 0; i < 29; i++) ASSERT_EQ(mrc_add_token(s.get(), ("more-" + std::to_string(i)).c_str(), nullptr, 0), 0);
    EXPECT_EQ(knows(a), 1);
    ASSERT_EQ(mrc_add_token(s.get(), "one-too-many", nullptr, 0), 0);
    EXPECT_EQ(knows(a), 0);
    EXPECT_EQ(knows("host-added-token"), 1);
}

TEST_F(Devices, ImportRefusesFaultyTextsAndChangesNothing) {
    std::string kept = pair();
    const std::string before = exported();
    const std::string id(16, 'a'), hash(64, 'b'), other_hash(64, 'c');
    auto doc = [](const std::string &entries) { return "{\"devices\":[" + entries + "]}"; };
    std::string many;
    for (int i = 0; i < 33; i++) {
        char idn[17], hn[65];
        snprintf(idn, sizeof idn, "%016x", i);
        snprintf(hn, sizeof hn, "%064x", i);
        many += (i ? "," : "") + entry(idn, hn);
    }
    struct { std::string text; const char *fault; } cases[] = {
        {"not json", "not JSON"},
        {"[1]", "not a JSON object"},
        {"{}", "devices: expected an array"},
        {"{\"devices\":{}}", "devices: expected an array"},
        {"{\"version\":2,\"devices\":[]}", "version: expected 1"},
        {doc(many), "more than 32 entries"},
        {doc("7"), "devices[0]: not an object"},
        {doc(entry(id, hash) + ",{\"sha256\":\"" + other_hash + "\"}"), "devices[1].id: expected 16"},
        {doc(entry("AAAAAAAAAAAAAAAA", hash)), "devices[0].id: expected 16 lower-case hex digits"},
        {doc(entry(std::string(15, 'a'), hash)), "devices[0].id"},
        {doc(entry(std::string(17, 'a'), hash)), "devices[0].id"},
        {doc(entry(id, std::string(63, 'b'))), "devices[0].sha256: expected 64 lower-case hex digits"},
        {doc(entry(id, std::string(64, 'B'))), "devices[0].sha256"},
        {doc(entry(id, std::string(63, 'b') + "g")), "devices[0].sha256"},
        {doc("{\"id\":\"" + id + "\",\"sha256\":7}"), "devices[0].sha256"},
        {doc(entry(id, hash, ",\"label\":7")), "devices[0].label"},
        {doc(entry(id, hash, ",\"label\":\"a\\u0001b\"")), "devices[0].label"},
        {doc(entry(id, hash, ",\"label\":\"a\\u0000b\"")), "devices[0].label"},
        {doc(entry(id, hash, ",\"label\":\"" + std::string(64, 'x') + "\"")), "devices[0].label"},
        {doc(entry(id, hash, ",\"read_only\":1")), "devices[0].read_only: expected true or false"},
        {doc(entry(id, hash, ",\"paired_ms\":1.5")), "devices[0].paired_ms: expected an integer"},
        {doc(entry(id, hash, ",\"paired_ms\":18446744073709551615")), "devices[0].paired_ms"},
        {doc(entry(id, hash, ",\"last_used_ms\":\"0\"")), "devices[0].last_used_ms: expected an integer"},
        {doc(entry(id, hash) + "," + entry(id, other_hash)), "devices[1].id: the same as an earlier device's"},
        {doc(entry(id, hash) + "," + entry(std::string(16, 'b'), hash)), "devices[1].sha256: the same"},
        {"{\"devices\":[]," + std::string(70000, ' ') + "}", "longer than 65536 bytes"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mrc_devices_import(s.get(), c.text.c_str()), MRC_ERR_BAD_REQUEST) << c.text.substr(0, 200);
        std::string err = mrc_last_error(s.get());
        EXPECT_EQ(err.find("mrc_devices_import: "), 0u) << err;
        EXPECT_NE(err.find(c.fault), std::string::npos) << err << " / " << c.fault;
        EXPECT_EQ(exported(), before);
    }
    EXPECT_EQ(knows(kept), 1);
    EXPECT_EQ(mrc_devices_import(s.get(), nullptr), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_devices_import(nullptr, "{}"), MRC_ERR_INVALID);

    // Unknown members are ignored; absent optional ones take their defaults.
    ASSERT_EQ(mrc_devices_import(s.get(), doc(entry(id, mrct::sha256_hex("restored"), ",\"colour\":\"blue\"")).c_str()), 0);
    EXPECT_EQ(exported(), "{\"version\":1,\"devices\":[{\"id\":\"" + id +
                              "\",\"label\":\"\",\"read_only\":false,\"paired_ms\":0,\"last_used_ms\":0,\"sha256\":\"" +
                              mrct::sha256_hex("restored") + "\"}]}");
    EXPECT_EQ(knows(kept), 0);
    EXPECT_EQ(knows("restored"), 1);
    // An empty list clears the store.
    ASSERT_EQ(mrc_devices_import(s.get(), "{\"devices\":[]}"), 0);
    EXPECT_EQ(mrc_active_token_count(s.get()), 0);
}

TEST_F(Devices, RevokeOneLeavesTheOthers) {
    std::string a = pair("a"), b = pair("b");
    std::string id_a = list()[0].id;
    ASSERT_EQ(mrc_revoke_device(s.get(), id_a.c_str()), 0);
    EXPECT_EQ(knows(a), 0);
    EXPECT_EQ(knows(b), 1);
    EXPECT_EQ(mrc_revoke_device(s.get(), id_a.c_str()), MRC_ERR_NOT_FOUND);
    EXPECT_NE(std::string(mrc_last_error(s.get())).find("mrc_revoke_device"), std::string::npos);
    EXPECT_EQ(mrc_revoke_device(s.get(), nullptr), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_revoke_device(nullptr, "x"), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_active_token_count(s.get()), 1);
}

// What the listener was told: the number of calls and the export it read from inside each.
struct heard {
    int calls = 0;
    std::vector<std::string> texts;
    static void fn(void *ctx, mrc_server *s) {
        heard *h = static_cast<heard *>(ctx);
        h->calls++;
        h->texts.push_back(take(mrc_devices_export(s)));
    }
};

TEST_F(Devices, ListenerHearsEveryChangeWithTheChangeInPlace) {
    heard h;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), heard::fn, &h), 0);
    std::string a = pair("phone");
    ASSERT_EQ(h.calls, 1);
    EXPECT_NE(h.texts.back().find(mrct::sha256_hex(a)), std::string::npos);

    struct step {
        const char *what;
        std::function<void()> change;
        int calls; // added by the change
    } steps[] = {
        {"host adds a token", [&] { mrc_add_token(s.get(), "t1", "kitchen", 0); }, 1},
        {"refresh", [&] { mrc_add_token(s.get(), "t1", "kitchen", 1); }, 1},
        {"rename", [&] { mrc_auth_rename_device(&s->auth, list()[0].id, "renamed"); }, 1},
        {"rename to the same label", [&] { mrc_auth_rename_device(&s->auth, list()[0].id, "renamed"); }, 0},
        {"revoke one", [&] { mrc_revoke_device(s.get(), list()[1].id); }, 1},
        {"revoke unknown", [&] { mrc_revoke_device(s.get(), "ffffffffffffffff"); }, 0},
        {"failed import", [&] { mrc_devices_import(s.get(), "{}"); }, 0},
        {"import", [&] { mrc_devices_import(s.get(), "{\"devices\":[]}"); }, 1},
        {"failed pairing", [&] { char t[65]; mrc_pair_verify(s.get(), "000000", "x", t, sizeof t); }, 0},
        {"revoke all", [&] { mrc_revoke_tokens(s.get()); }, 1},
    };
    for (auto &st : steps) {
        int was = h.calls;
        st.change();
        EXPECT_EQ(h.calls - was, st.calls) << st.what;
    }

    // Eviction: the 33rd device pushes the first out, and the export says so.
    for (int i = 0; i < 32; i++) mrc_add_token(s.get(), ("dev-" + std::to_string(i)).c_str(), nullptr, 0);
    int was = h.calls;
    ASSERT_EQ(mrc_add_token(s.get(), "dev-32", nullptr, 0), 0);
    EXPECT_EQ(h.calls, was + 1);
    EXPECT_EQ(h.texts.back().find(mrct::sha256_hex("dev-0")), std::string::npos);
    EXPECT_NE(h.texts.back().find(mrct::sha256_hex("dev-32")), std::string::npos);

    ASSERT_EQ(mrc_set_devices_listener(s.get(), nullptr, nullptr), 0);
    was = h.calls;
    pair();
    EXPECT_EQ(h.calls, was);
    EXPECT_EQ(mrc_set_devices_listener(nullptr, heard::fn, &h), MRC_ERR_INVALID);
}

TEST_F(Devices, LastUseIsToldAtMostOnceAMinute) {
    heard h;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), heard::fn, &h), 0);
    clk.now = 1700000000000;
    std::string a = pair("a"), b = pair("b");
    ASSERT_EQ(h.calls, 2);
    // First uses within the minute of the pairing: stored, not told yet.
    ASSERT_EQ(knows(a), 1);
    ASSERT_EQ(knows(b), 1);
    EXPECT_EQ(h.calls, 2);
    clk.now += 30000;
    ASSERT_EQ(knows(a), 1);
    EXPECT_EQ(h.calls, 2);
    // A minute after the last call, the next request tells, once, with both times in place.
    clk.now += 30000;
    ASSERT_EQ(knows(a), 1);
    ASSERT_EQ(h.calls, 3);
    EXPECT_EQ(h.texts.back().find("\"last_used_ms\":0"), std::string::npos) << h.texts.back();
    for (int i = 0; i < 100; i++) ASSERT_EQ(knows(i % 2 ? a : b), 1);
    EXPECT_EQ(h.calls, 3);
    // A minute later a use moves the time again and is told.
    clk.now += 61000;
    ASSERT_EQ(knows(b), 1);
    EXPECT_EQ(h.calls, 4);
    // Nothing moved: nothing to tell.
    clk.now += 61000;
    ASSERT_EQ(knows("unknown"), 0);
    EXPECT_EQ(h.calls, 4);
}

// From inside the listener: the store can be read and changed (the change is told by a further
// call, not a nested one), and installing a listener is refused instead of waiting for itself.
TEST_F(Devices, ListenerMayUseTheLibrary) {
    struct inside {
        int calls = 0;
        int set_rc = 0;
        int count = 0;
        static void fn(void *ctx, mrc_server *s) {
            inside *in = static_cast<inside *>(ctx);
            if (++in->calls == 1) {
                in->set_rc = mrc_set_devices_listener(s, fn, ctx);
                in->count = mrc_active_token_count(s);
                mrc_add_token(s, "added-inside", "inner", 0);
            }
            take(mrc_devices_export(s));
            take(mrc_strdup(mrc_status_json(s)));
        }
    } in;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), inside::fn, &in), 0);
    pair();
    EXPECT_EQ(in.calls, 2);
    EXPECT_EQ(in.set_rc, MRC_ERR_STATE);
    EXPECT_EQ(in.count, 1);
    EXPECT_EQ(knows("added-inside"), 1);
}

} // namespace
