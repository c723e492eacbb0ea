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

// Copies a text the library allocated and releases the original with mrc_free, so callers have
// nothing to free. Null becomes an empty string.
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
    // Each test gets a new server with an empty store, so indexes into list() count just the
    // devices that test adds.
    void SetUp() override {
        s.reset(mrc_create());
        ASSERT_TRUE(s);
        clk.install(s.get());
    }

    // Goes through a whole pairing: begin writes a code, verify exchanges it for a token. The
    // buffers hold 6 and 64 characters plus the terminator.
    std::string pair(const char *name = "phone") {
        char code[7], token[65];
        EXPECT_EQ(mrc_pair_begin(s.get(), code, sizeof code, 0), 0);
        EXPECT_EQ(mrc_pair_verify(s.get(), code, name, token, sizeof token), 0);
        return token;
    }
    // Sends the token the way a request does, in an Authorization header. This path counts as a
    // use of the device, unlike mrc_auth_check_token, so calling it can move last_used_ms and
    // bring on a listener call. The read-only flag is written through ro when one is given.
    int knows(const std::string &token, int *ro = nullptr) {
        // make_unique zeroes the request, so everything except the one header is empty.
        auto req = std::make_unique<mrc_http_req>();
        mrc_copy_text(req->headers[0].name, sizeof req->headers[0].name, "Authorization");
        mrc_copy_text(req->headers[0].value, sizeof req->headers[0].value, ("Bearer " + token).c_str());
        req->header_count = 1;
        return mrc_auth_check_request(&s->auth, req.get(), ro);
    }
    // Copies the devices out in the order they are stored, oldest pairing first. The array has
    // room for every slot, so the count returned can't exceed it.
    std::vector<mrc_device_info> list() {
        mrc_device_info d[MRC_TOKEN_SLOTS];
        int n = mrc_auth_devices(&s->auth, d);
        return std::vector<mrc_device_info>(d, d + n);
    }
    // The export is also how the tests take a snapshot of the store: two equal texts mean that
    // nothing in it changed.
    std::string exported() { return take(mrc_devices_export(s.get())); }

    server_ptr s;
    mrct::clock clk;
};

TEST_F(Devices, PairingGivesARandomIdAndKeepsOnlyTheHash) {
    // Set before pairing, because paired_ms is taken from this clock.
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
    // Pairing doesn't count as a use, so the time stays 0 until the token arrives with a request.
    EXPECT_EQ(d[0].last_used_ms, 0);
    // The id is not derived from the token.
    EXPECT_EQ(mrct::sha256_hex(a).find(d[0].id), std::string::npos);

    std::string text = exported();
    EXPECT_EQ(text.find(a), std::string::npos);
    EXPECT_EQ(text.find(b), std::string::npos);
    EXPECT_NE(text.find("\"sha256\":\"" + mrct::sha256_hex(a) + "\""), std::string::npos) << text;
    // A find result of 0 means the export begins with this text, which fixes the order of the
    // members as well as their values.
    EXPECT_EQ(text.find("{\"version\":1,\"devices\":[{\"id\":\"" + std::string(d[0].id) +
                        "\",\"label\":\"Chrome on Android\",\"read_only\":false,\"paired_ms\":1700000000000,"
                        "\"last_used_ms\":0,\"sha256\":\""),
              0u)
        << text;
    // No byte of the store holds the token text.
    const char *raw = reinterpret_cast<const char *>(&s->auth.tokens);
    // The string is built with an explicit length, so the search goes on past zero bytes and
    // covers the whole structure.
    EXPECT_EQ(std::string(raw, sizeof s->auth.tokens).find(a), std::string::npos);
}

TEST_F(Devices, TheStaticTokenIsNoDevice) {
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":"fixed-secret"})"), 0);
    // The fixed token opens the server just as a paired one does, yet it takes no slot and isn't
    // exported.
    EXPECT_EQ(knows("fixed-secret"), 1);
    EXPECT_EQ(exported(), "{\"version\":1,\"devices\":[]}");
}

// What a live stream keeps of its token: the hash, which is known exactly while the token is.
TEST_F(Devices, AHashIsKnownWhileItsTokenIs) {
    // Returns the raw 32 bytes that mrc_auth_check_hash takes, not the hex text used in exports.
    auto hash_of = [](const std::string &t) {
        uint8_t h[k_sha256_len];
        mrc_sha256(t.data(), t.size(), h);
        return std::vector<uint8_t>(h, h + sizeof h);
    };
    std::string t = pair();
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":"fixed-secret"})"), 0);
    // Paired tokens and the static one are both matched by hash, so a stream can be checked again
    // without keeping the token itself.
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of(t).data()), 1);
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of("fixed-secret").data()), 1);
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of("stranger").data()), 0);
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of("").data()), 0);
    // Once the setting changes, the old static token's hash no longer matches. Revoking the device
    // below does the same for the paired token.
    ASSERT_EQ(mrc_set_config_json(s.get(), R"({"static_bearer_token":""})"), 0);
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of("fixed-secret").data()), 0);
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of("").data()), 0);
    ASSERT_EQ(mrc_revoke_device(s.get(), list()[0].id), 0);
    EXPECT_EQ(mrc_auth_check_hash(&s->auth, hash_of(t).data()), 0);
}

TEST_F(Devices, LastUseMovesByTheMinute) {
    // Five milliseconds past a full minute, so that the rounding shows: the stored time is
    // 60000000, without the 5.
    clk.now = 60000 * 1000 + 5;
    std::string t = pair();
    ASSERT_EQ(knows(t), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1000);
    // Now 60059005, still in minute 1000, so the stored time stays. The 2000 added next give
    // 60061005, which falls in minute 1001 and is stored as 60060000.
    clk.now += 59000;
    ASSERT_EQ(knows(t), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1000);
    clk.now += 2000;
    ASSERT_EQ(knows(t), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1001);
    // A stream's re-check of its token is no use.
    clk.now += 120000;
    // The token is still accepted two minutes later, but this way of checking leaves the time of
    // last use alone.
    EXPECT_EQ(mrc_auth_check_token(&s->auth, t.c_str(), nullptr), 1);
    EXPECT_EQ(list()[0].last_used_ms, 60000 * 1001);
}

// Names given at pairing or by the host are stored without control characters or broken UTF-8,
// cut at a character boundary; the rename rules refuse what would need such repair.
TEST_F(Devices, LabelsAreStoredCleanAndRenamesChecked) {
    // A label holds at most 63 bytes. In the fourth case 62 letters and a two-byte character make
    // 64, so the whole character goes and 62 bytes remain. In the sixth, ff never occurs in UTF-8
    // and c3 begins a sequence that the space after it doesn't continue; both bytes are dropped
    // and the space is kept.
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
        // The same token is added every time, which refreshes one device instead of adding more.
        // That is why index 0 always shows the label just given.
        ASSERT_EQ(mrc_add_token(s.get(), "tok", c.given.c_str(), 0), 0);
        EXPECT_EQ(list()[0].label, c.stored) << c.given;
    }
    std::string id = list()[0].id;
    // Pairing repairs a label, whereas a rename refuses it: 63 bytes pass and 64 don't. The last
    // case is a three-byte character cut off after two bytes.
    struct { std::string label; int rc; } renames[] = {
        {"Living room", MRC_OK}, {std::string(63, 'y'), MRC_OK}, {"", MRC_ERR_BAD_REQUEST},
        {std::string(64, 'y'), MRC_ERR_BAD_REQUEST}, {"new\nline", MRC_ERR_BAD_REQUEST},
        {"bad\xff", MRC_ERR_BAD_REQUEST}, {"\xe2\x80", MRC_ERR_BAD_REQUEST},
    };
    for (auto &r : renames) EXPECT_EQ(mrc_auth_rename_device(&s->auth, id.c_str(), r.label.c_str()), r.rc) << r.label;
    // The second rename was the last one accepted, so the refusals after it left the label alone.
    EXPECT_EQ(list()[0].label, std::string(63, 'y'));
    EXPECT_EQ(mrc_auth_rename_device(&s->auth, "0000000000000000", "x"), MRC_ERR_NOT_FOUND);
}

TEST_F(Devices, ExportImportRoundTripKeepsEverything) {
    clk.now = 1700000000000;
    std::string a = pair("phone");
    // A minute between pairings gives each device its own paired_ms, so a mixed-up order would
    // show in the export.
    clk.now += 60000;
    ASSERT_EQ(mrc_add_token(s.get(), "host-added-token", "kitchen", 1), 0);
    clk.now += 60000;
    std::string b = pair("laptop");
    // Gives one device a time of last use, so the round trip carries a value other than 0 there.
    ASSERT_EQ(knows(a), 1);
    std::string text = exported();

    s.reset(mrc_create());
    // The clock was installed on the server just released, so the new one needs it again.
    clk.install(s.get());
    EXPECT_EQ(knows(a), 0);
    ASSERT_EQ(mrc_devices_import(s.get(), text.c_str()), 0) << mrc_last_error(s.get());
    // Compared before any imported token is used, since the knows() calls below may move
    // last_used_ms and change the text.
    EXPECT_EQ(exported(), text);
    // Starts at a value that is neither answer, so a flag that was never written can't pass for
    // read-write.
    int ro = -1;
    EXPECT_EQ(knows(a, &ro), 1);
    EXPECT_EQ(ro, 0);
    EXPECT_EQ(knows("host-added-token", &ro), 1);
    EXPECT_EQ(ro, 1);
    EXPECT_EQ(knows(b), 1);
    EXPECT_EQ(knows("never-added"), 0);

    // The order of eviction survives: the oldest imported device goes first.
    for (int i = 0; i < 29; i++) ASSERT_EQ(mrc_add_token(s.get(), ("more-" + std::to_string(i)).c_str(), nullptr, 0), 0);
    // Three imported devices and 29 more fill the 32 slots. This check also makes the first device
    // the one used last, yet the next token still pushes it out: eviction goes by age in the
    // store, not by use.
    EXPECT_EQ(knows(a), 1);
    ASSERT_EQ(mrc_add_token(s.get(), "one-too-many", nullptr, 0), 0);
    EXPECT_EQ(knows(a), 0);
    EXPECT_EQ(knows("host-added-token"), 1);
}

TEST_F(Devices, ImportRefusesFaultyTextsAndChangesNothing) {
    std::string kept = pair();
    const std::string before = exported();
    // Well-formed values, so a case that spoils one field has no second fault that could be
    // reported first.
    const std::string id(16, 'a'), hash(64, 'b'), other_hash(64, 'c');
    auto doc = [](const std::string &entries) { return "{\"devices\":[" + entries + "]}"; };
    std::string many;
    // One entry more than the store holds. The ids and hashes all differ and have the right
    // length, which leaves the count as the one thing to refuse.
    for (int i = 0; i < 33; i++) {
        char idn[17], hn[65];
        snprintf(idn, sizeof idn, "%016x", i);
        snprintf(hn, sizeof hn, "%064x", i);
        many += (i ? "," : "") + entry(idn, hn);
    }
    // The message names the entry and field at fault, counted from 0. 18446744073709551615 is the
    // largest unsigned 64-bit number and doesn't fit a signed time. The last text is valid apart
    // from its padding, and its 70000 spaces alone exceed the limit of 65536 bytes.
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
    // Several texts begin with a correct entry and go wrong in the second. The export has to be
    // unchanged even then, so an import must check the whole list before it touches the store.
    for (auto &c : cases) {
        EXPECT_EQ(mrc_devices_import(s.get(), c.text.c_str()), MRC_ERR_BAD_REQUEST) << c.text.substr(0, 200);
        std::string err = mrc_last_error(s.get());
        EXPECT_EQ(err.find("mrc_devices_import: "), 0u) << err;
        EXPECT_NE(err.find(c.fault), std::string::npos) << err << " / " << c.fault;
        EXPECT_EQ(exported(), before);
    }
    EXPECT_EQ(knows(kept), 1);
    // A null argument is a caller's mistake and has its own code, apart from the one for a faulty
    // text.
    EXPECT_EQ(mrc_devices_import(s.get(), nullptr), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_devices_import(nullptr, "{}"), MRC_ERR_INVALID);

    // Unknown members are ignored; absent optional ones take their defaults.
    ASSERT_EQ(mrc_devices_import(s.get(), doc(entry(id, mrct::sha256_hex("restored"), ",\"colour\":\"blue\"")).c_str()), 0);
    // The imported list replaces the store and isn't merged into it: the device paired at the
    // start is gone, and its token with it.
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
    // Read while the device is still first in the list; after the revoke that index belongs to the
    // other one.
    std::string id_a = list()[0].id;
    ASSERT_EQ(mrc_revoke_device(s.get(), id_a.c_str()), 0);
    EXPECT_EQ(knows(a), 0);
    EXPECT_EQ(knows(b), 1);
    // Ids aren't remembered after a revoke, so a second attempt is the same as an unknown id.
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
    // The listener is a plain function pointer, so the object to record into comes back through
    // ctx. The tests read the counter straight after a change, with no waiting, which means the
    // call has to be over before the changing function returns.
    static void fn(void *ctx, mrc_server *s) {
        heard *h = static_cast<heard *>(ctx);
        h->calls++;
        // Reading the export here proves two things: the change is already in the store when the
        // listener runs, and the store can be read at that point without blocking.
        h->texts.push_back(take(mrc_devices_export(s)));
    }
};

TEST_F(Devices, ListenerHearsEveryChangeWithTheChangeInPlace) {
    heard h;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), heard::fn, &h), 0);
    std::string a = pair("phone");
    ASSERT_EQ(h.calls, 1);
    EXPECT_NE(h.texts.back().find(mrct::sha256_hex(a)), std::string::npos);

    // The steps run in order on one store, and later ones need the earlier: "revoke one" removes
    // the kitchen device added first. Changes that fail or alter nothing add no call. "Revoke all"
    // finds the store already emptied by the import and is announced all the same.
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
    // The new device and the eviction it causes are told in one call, and the text read there
    // already lacks dev-0.
    EXPECT_EQ(h.calls, was + 1);
    EXPECT_EQ(h.texts.back().find(mrct::sha256_hex("dev-0")), std::string::npos);
    EXPECT_NE(h.texts.back().find(mrct::sha256_hex("dev-32")), std::string::npos);

    // Passing null takes the listener away; the pairing that follows is heard by nobody.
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
    // Pairing the devices took two calls. These first uses change the stored times, but the last
    // call was just now, so they wait.
    ASSERT_EQ(knows(b), 1);
    EXPECT_EQ(h.calls, 2);
    // Half a minute after the last call is still too early. The next 30000 ms complete the minute,
    // and the request after them makes the third call.
    clk.now += 30000;
    ASSERT_EQ(knows(a), 1);
    EXPECT_EQ(h.calls, 2);
    // A minute after the last call, the next request tells, once, with both times in place.
    clk.now += 30000;
    ASSERT_EQ(knows(a), 1);
    ASSERT_EQ(h.calls, 3);
    // JSON numbers have no leading zeros, so this text can match only a time of exactly 0. Finding
    // none means both waiting uses arrived in the one call.
    EXPECT_EQ(h.texts.back().find("\"last_used_ms\":0"), std::string::npos) << h.texts.back();
    // The clock stands still during these requests, so the times don't move and no minute passes.
    for (int i = 0; i < 100; i++) ASSERT_EQ(knows(i % 2 ? a : b), 1);
    EXPECT_EQ(h.calls, 3);
    // A minute later a use moves the time again and is told.
    clk.now += 61000;
    ASSERT_EQ(knows(b), 1);
    EXPECT_EQ(h.calls, 4);
    // Nothing moved: nothing to tell.
    clk.now += 61000;
    // A refused token belongs to no device, so no time moves even though more than a minute has
    // gone by.
    ASSERT_EQ(knows("unknown"), 0);
    EXPECT_EQ(h.calls, 4);
}

// From inside the listener: the store can be read and changed (the change is told by a further
// call, not a nested one), and installing a listener is refused instead of waiting for itself.
TEST_F(Devices, ListenerMayUseTheLibrary) {
    // The fields hold what the first call saw. They are checked after pairing returns, outside the
    // listener.
    struct inside {
        int calls = 0;
        int set_rc = 0;
        int count = 0;
        static void fn(void *ctx, mrc_server *s) {
            inside *in = static_cast<inside *>(ctx);
            // Only the first call makes a change. Without this condition each added token would
            // bring a further call, which would add again.
            if (++in->calls == 1) {
                in->set_rc = mrc_set_devices_listener(s, fn, ctx);
                in->count = mrc_active_token_count(s);
                mrc_add_token(s, "added-inside", "inner", 0);
            }
            take(mrc_devices_export(s));
            // The status text is duplicated first, so take() frees the copy and not the text
            // mrc_status_json returned.
            take(mrc_strdup(mrc_status_json(s)));
        }
    } in;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), inside::fn, &in), 0);
    pair();
    // One call for the pairing and one for the token added inside. The count of 1 was read before
    // that token was added.
    EXPECT_EQ(in.calls, 2);
    EXPECT_EQ(in.set_rc, MRC_ERR_STATE);
    EXPECT_EQ(in.count, 1);
    EXPECT_EQ(knows("added-inside"), 1);
}

} // namespace

// ---- over REST ------------------------------------------------------------------------------

namespace {

// A server with three devices (read-write "rw", read-only "ro", read-write "other") and a fixed
// token, the simulated player behind it.
struct rest_fixture {
    server_ptr s;
    std::string id_rw, id_ro, id_other;

    // Sets the server up in order: player, settings, then the three devices. MCP is on because one
    // test checks that a revoked token fails there too.
    rest_fixture(int require_auth, bool read_only) : s(mrc_create()) {
        mrc_install_fake_backend(s.get());
        std::string cfg = "{\"enable_mcp\":true,\"require_auth\":" + std::to_string(require_auth) + ",\"read_only\":" +
                          (read_only ? "true" : "false") + ",\"static_bearer_token\":\"static-token\"}";
        mrc_set_config_json(s.get(), cfg.c_str());
        mrc_add_token(s.get(), "rw-token", "rw", 0);
        mrc_add_token(s.get(), "ro-token", "ro", 1);
        mrc_add_token(s.get(), "other-token", "other", 0);
        mrc_device_info d[MRC_TOKEN_SLOTS];
        mrc_auth_devices(&s->auth, d);
        // Devices are listed in the order they were added, so the ids can be told apart by index.
        id_rw = d[0].id;
        id_ro = d[1].id;
        id_other = d[2].id;
    }
    // Sends one request in process as the given caller. A null token leaves the Authorization
    // header out altogether, which isn't the same as sending a wrong token.
    std::string call(const char *method, const char *path, const std::string &body, const char *token) {
        std::string auth = token ? std::string("Authorization: Bearer ") + token + "\r\n" : "";
        return mrct::dispatch(s.get(), mrct::request(method, path, body, auth));
    }
};

// Counts the places where the needle occurs. The search resumes one character further on, so the
// needle mustn't be empty.
int count_of(const std::string &body, const char *needle) {
    int n = 0;
    for (size_t p = body.find(needle); p != std::string::npos; p = body.find(needle, p + 1)) n++;
    return n;
}

} // namespace

// Every kind of caller against every device route: a read-only token never gains a right here,
// and the device routes follow their own rights instead of the read-only refusal of other POSTs.
TEST(DevicesRest, RightsByCallerAndRoute) {
    // Which device the request names, seen from the caller: its own, somebody else's or one that
    // doesn't exist. Listing names none.
    enum target { none, self, other, unknown };
    // Three rules run through the rows. A read-only caller gets 403 even for an unknown id, so it
    // can't learn which ids exist. On a server that needs no token, a wrong one counts as none. On
    // a read-only server signing out one's own device still works, while renaming it doesn't.
    struct row {
        int require_auth;
        bool ro_server;
        const char *token; // null: no token
        const char *route; // "list", "revoke", "rename"
        target on;
        int status;
        // A change answers with the list left afterwards, as far as the caller may see it:
        // rw-token revoking another device gets 2, while ro-token revoking itself gets 0, as its
        // own entry was the only one it could see.
        int listed; // devices in the answer's list (200 only)
    } rows[] = {
        // A read-write server that requires tokens.
        {1, false, "rw-token", "list", none, 200, 3},
        {1, false, "ro-token", "list", none, 200, 1},
        {1, false, "static-token", "list", none, 200, 3},
        {1, false, nullptr, "list", none, 401, 0},
        {1, false, "stranger", "list", none, 401, 0},
        {1, false, "rw-token", "revoke", other, 200, 2},
        {1, false, "rw-token", "revoke", self, 200, 2},
        {1, false, "rw-token", "revoke", unknown, 404, 0},
        {1, false, "ro-token", "revoke", self, 200, 0},
        {1, false, "ro-token", "revoke", other, 403, 0},
        {1, false, "ro-token", "revoke", unknown, 403, 0},
        {1, false, "static-token", "revoke", other, 200, 2},
        {1, false, nullptr, "revoke", other, 401, 0},
        {1, false, "rw-token", "rename", other, 200, 3},
        {1, false, "ro-token", "rename", self, 200, 1},
        {1, false, "ro-token", "rename", other, 403, 0},
        {1, false, "static-token", "rename", other, 200, 3},
        {1, false, "static-token", "rename", unknown, 404, 0},
        // No token needed: a request without one sees and changes all; a token still limits.
        {0, false, nullptr, "list", none, 200, 3},
        {0, false, nullptr, "revoke", other, 200, 2},
        {0, false, nullptr, "rename", other, 200, 3},
        {0, false, "stranger", "revoke", other, 200, 2},
        {0, false, "ro-token", "list", none, 200, 1},
        {0, false, "ro-token", "revoke", other, 403, 0},
        {0, false, "ro-token", "rename", other, 403, 0},
        // A read-only server: everyone may only sign their own device out.
        {1, true, "rw-token", "list", none, 200, 3},
        {1, true, "ro-token", "list", none, 200, 1},
        {1, true, "rw-token", "revoke", self, 200, 2},
        {1, true, "ro-token", "revoke", self, 200, 0},
        {1, true, "rw-token", "revoke", other, 403, 0},
        {1, true, "static-token", "revoke", other, 403, 0},
        {1, true, "rw-token", "rename", self, 403, 0},
        {1, true, "ro-token", "rename", self, 403, 0},
        {1, true, "static-token", "rename", other, 403, 0},
        {0, true, nullptr, "revoke", other, 403, 0},
        {0, true, nullptr, "list", none, 200, 3},
    };
    for (const row &r : rows) {
        // Every row gets a new server, because a revoke or rename that succeeds would change what
        // the next row finds.
        rest_fixture f(r.require_auth, r.ro_server);
        // The static token and a missing token have no device, so their id stays empty. No row
        // asks them to act on themselves.
        std::string own = r.token && std::string(r.token) == "rw-token" ? f.id_rw
                          : r.token && std::string(r.token) == "ro-token" ? f.id_ro : "";
        std::string id = r.on == self ? own : r.on == other ? f.id_other : "0000000000000000";
        // Names the row in failure messages; the target appears as its number in the enum.
        std::string name = std::string(r.token ? r.token : "no token") + " " + r.route + " " +
                           std::to_string(r.on) + (r.ro_server ? " read-only server" : "") +
                           (r.require_auth ? "" : " no auth");
        std::string resp;
        if (std::string(r.route) == "list")
            resp = f.call("GET", "/api/v1/devices", "", r.token);
        else if (std::string(r.route) == "revoke")
            resp = f.call("POST", "/api/v1/devices/revoke", "{\"id\":\"" + id + "\"}", r.token);
        else
            resp = f.call("POST", "/api/v1/devices/rename", "{\"id\":\"" + id + "\",\"label\":\"Sofa\"}", r.token);
        std::string body = mrct::body_of(resp);
        EXPECT_EQ(mrct::status_of(resp), r.status) << name << "\n" << resp;
        if (r.status == 200) {
            EXPECT_EQ(body.find("{\"ok\":true,\"devices\":["), 0u) << name << body;
            EXPECT_EQ(count_of(body, "\"id\":"), r.listed) << name << body;
            // The list for clients leaves out the hash that the host's export contains. The next
            // check looks for "-token", the ending shared by all the tokens of the fixture.
            EXPECT_EQ(body.find("sha256"), std::string::npos) << name;
            EXPECT_EQ(body.find("-token"), std::string::npos) << name;
        } else if (r.status == 403) {
            // The code is the same whether the caller's token or the whole server is read-only.
            EXPECT_EQ(mrct::json_member(body, "code"), "read_only") << name;
        }
        // What a refused request changes: nothing.
        if (r.status != 200) {
            // After a refusal the read-only device has to exist and still be read-only, the other
            // device has to exist, and no label may have become "Sofa". The list is fetched with
            // the static token because it sees all devices and is accepted on each of these
            // servers.
            int ro = -1;
            EXPECT_EQ(mrc_auth_check_token(&f.s->auth, "ro-token", &ro), 1) << name;
            EXPECT_EQ(ro, 1) << name;
            EXPECT_EQ(mrc_auth_check_token(&f.s->auth, "other-token", nullptr), 1) << name;
            EXPECT_EQ(count_of(mrct::body_of(f.call("GET", "/api/v1/devices", "", "static-token")), "\"label\":\"Sofa\""),
                      0) << name;
        }
    }
}

TEST(DevicesRest, ListMarksTheCallerAndChangesTakeEffect) {
    rest_fixture f(1, false);
    std::string body = mrct::body_of(f.call("GET", "/api/v1/devices", "", "rw-token"));
    EXPECT_EQ(body.find("{\"ok\":true,\"devices\":[{\"id\":\"" + f.id_rw +
                        "\",\"label\":\"rw\",\"read_only\":false,\"paired_ms\":"),
              0u)
        << body;
    // The mark belongs to the device whose token made the request, so it has to appear exactly
    // once.
    EXPECT_EQ(count_of(body, "\"this\":true"), 1);
    EXPECT_NE(body.find("\"label\":\"rw\",\"read_only\":false,\"paired_ms\":"), std::string::npos);
    body = mrct::body_of(f.call("GET", "/api/v1/devices", "", "ro-token"));
    // The read-only caller finds its own entry, complete with its flag.
    EXPECT_NE(body.find("\"id\":\"" + f.id_ro + "\",\"label\":\"ro\",\"read_only\":true"), std::string::npos) << body;
    EXPECT_EQ(count_of(body, "\"this\":true"), 1);

    // Rename stores the label; revoke cuts the token off at once, on REST and MCP alike.
    std::string resp = f.call("POST", "/api/v1/devices/rename", "{\"id\":\"" + f.id_other + "\",\"label\":\"Caf\\u00e9\"}", "rw-token");
    ASSERT_EQ(mrct::status_of(resp), 200) << resp;
    EXPECT_NE(mrct::body_of(resp).find("\"label\":\"Caf\xc3\xa9\""), std::string::npos);
    ASSERT_EQ(mrct::status_of(f.call("POST", "/api/v1/devices/revoke", "{\"id\":\"" + f.id_other + "\"}", "rw-token")), 200);
    EXPECT_EQ(mrct::status_of(f.call("GET", "/api/v1/state", "", "other-token")), 401);
    EXPECT_EQ(mrct::status_of(f.call("POST", "/mcp", mrct::tool_call_body("player_get_state"), "other-token")), 401);
    // The caller that did the revoking is still let in, so just the named device was cut off.
    EXPECT_EQ(mrct::status_of(f.call("GET", "/api/v1/state", "", "rw-token")), 200);
}

TEST(DevicesRest, RefusedBodiesAndLabels) {
    rest_fixture f(1, false);
    // In the rename cases about labels the id is a real one, so the label is all there is to
    // refuse. A string with a zero character inside counts as missing, as a C string would end
    // there and name a different id.
    struct { const char *path; std::string body; int status; const char *message; } cases[] = {
        {"/api/v1/devices/revoke", "", 400, "Expected JSON object body"},
        {"/api/v1/devices/revoke", "[1]", 400, "Invalid JSON object body"},
        {"/api/v1/devices/revoke", "{\"id\":7}", 400, "Missing string field 'id'"},
        {"/api/v1/devices/revoke", "{\"id\":\"a\\u0000b\"}", 400, "Missing string field 'id'"},
        {"/api/v1/devices/rename", "{\"id\":\"" + f.id_rw + "\"}", 400, "Missing string field 'label'"},
        {"/api/v1/devices/rename", "{\"id\":\"" + f.id_rw + "\",\"label\":\"\"}", 400,
         "Label must be 1 to 63 bytes of UTF-8 without control characters"},
        {"/api/v1/devices/rename", "{\"id\":\"" + f.id_rw + "\",\"label\":\"tab\\there\"}", 400,
         "Label must be 1 to 63 bytes of UTF-8 without control characters"},
        {"/api/v1/devices/rename", "{\"id\":\"" + f.id_rw + "\",\"label\":\"" + std::string(64, 'x') + "\"}", 400,
         "Label must be 1 to 63 bytes of UTF-8 without control characters"},
        {"/api/v1/devices/rename", "{\"id\":\"0000000000000000\",\"label\":\"x\"}", 404, "Unknown device"},
    };
    for (auto &c : cases) {
        std::string resp = f.call("POST", c.path, c.body, "rw-token");
        EXPECT_EQ(mrct::status_of(resp), c.status) << c.body;
        // The whole message is compared here, not a part of it, so a new wording has to be made in
        // this table too.
        EXPECT_EQ(mrct::json_member(mrct::body_of(resp), "error"), c.message) << c.body;
    }
    // A known path asked for with the wrong method is answered with 404, like a path that doesn't
    // exist.
    EXPECT_EQ(mrct::status_of(f.call("GET", "/api/v1/devices/revoke", "", "rw-token")), 404);
    EXPECT_EQ(mrct::status_of(f.call("POST", "/api/v1/devices", "", "rw-token")), 404);
}

// A label given at pairing is stored clean; the pairing answer itself is as it always was.
TEST(DevicesRest, PairingLabelStoredClean) {
    rest_fixture f(1, false);
    // Starting a pairing takes a token on this server. The verify request below goes without one,
    // since a new device has none yet.
    std::string code = mrct::json_member(mrct::body_of(f.call("POST", "/api/v1/pair/start", "", "rw-token")), "code");
    std::string resp = f.call("POST", "/api/v1/pair/verify",
                              "{\"code\":\"" + code + "\",\"client\":\"Chrome\\u0007 on\\nAndroid\"}", nullptr);
    ASSERT_EQ(mrct::status_of(resp), 200);
    // The token is random, so it is read from the answer first and then put into the text the
    // whole answer must equal.
    std::string token = mrct::json_member(mrct::body_of(resp), "token");
    EXPECT_EQ(mrct::body_of(resp), "{\"ok\":true,\"token\":\"" + token + "\",\"token_type\":\"Bearer\",\"read_only\":false}");
    std::string list = mrct::body_of(f.call("GET", "/api/v1/devices", "", token.c_str()));
    // The bell and the line feed are removed and nothing takes their place, which is why "on" and
    // "Android" run together. The space before "on" is an ordinary character and stays.
    EXPECT_NE(list.find("\"label\":\"Chrome onAndroid\",\"read_only\":false"), std::string::npos) << list;
    EXPECT_EQ(count_of(list, "\"this\":true"), 1);
}
