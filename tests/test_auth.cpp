// Pairing and the token store: slot refresh and eviction, the bearer header forms, the static
// token, counting and revoking; pairing lifetimes, single use, the failure window and the issued
// token. Time is driven by a settable host clock.
#include "support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mrct::server_ptr;

// Exercises the token store and the pairing functions directly on a server object, without
// dispatching a request. The fixture gives a test a fresh server whose time is clk.now, so a test
// sets the exact millisecond at which something is added, tried or expires. Tokens enter through
// mrc_add_token, a begin/verify pair or the configuration. They are then read back by presenting
// them in a hand-built request, or by looking into s->auth. Failed pairing attempts pile up in
// that same shared state, so the order and number of verify calls within a test matter.
class Auth : public ::testing::Test {
protected:
    // The clock goes in before the test body runs, so tokens and codes are stamped from clk, which
    // starts at 1000000.
    void SetUp() override {
        s.reset(mrc_create());
        ASSERT_TRUE(s);
        clk.install(s.get());
    }

    // Runs the bearer check on a request whose only header is name: value.
    int check(const char *value, int *ro = nullptr, const char *name = "Authorization") {
        // With a null value no header is filled in, which gives the request that carries no
        // credentials at all.
        auto req = std::make_unique<mrc_http_req>();
        if (value) {
            mrc_copy_text(req->headers[0].name, sizeof req->headers[0].name, name);
            mrc_copy_text(req->headers[0].value, sizeof req->headers[0].value, value);
            req->header_count = 1;
        }
        return mrc_auth_check_request(&s->auth, req.get(), ro);
    }
    // Sends the token bytes unchanged after "Bearer ", so blanks inside or at the end of the token
    // reach the check. The result is 1 for a match and 0 otherwise.
    int knows(const std::string &token, int *ro = nullptr) { return check(("Bearer " + token).c_str(), ro); }

    // Compares hashes slot by slot, because the slots hold no plain token. The pointer leads into
    // the live store: it shows later changes to the slot and must not be kept after s is reset.
    const mrc_token_slot *slot_of(const std::string &token) const {
        for (const mrc_token_slot &t : s->auth.tokens)
            if (mrct::holds_token(t, token)) return &t;
        return nullptr;
    }

    // A ttl of 0 selects the default lifetime, five minutes as CodeLifetimes checks. The buffer
    // fits six digits and the terminator exactly. A further call replaces the outstanding code.
    std::string begin(int ttl = 0) {
        char code[7];
        EXPECT_EQ(mrc_pair_begin(s.get(), code, sizeof code, ttl), 0);
        return code;
    }
    // Returns the result code instead of asserting, since many tests want a refusal. 65 bytes is
    // the smallest capacity accepted: 64 hex digits and the terminator.
    int verify(const std::string &code, std::string *token = nullptr, const char *name = "phone") {
        char out[65] = {0};
        int rc = mrc_pair_verify(s.get(), code.c_str(), name, out, sizeof out);
        if (token) *token = out;
        return rc;
    }
    // Wrong codes are six digits the outstanding code is not.
    std::string wrong(const std::string &right) const { return right == "000000" ? "000001" : "000000"; }

    // mrc_config_init fills the other fields with defaults, so the static token is the one setting
    // chosen here. A failed ASSERT leaves only this helper, not the calling test.
    void set_static(const char *token) {
        mrc_config c;
        mrc_config_init(&c);
        c.static_bearer_token = token;
        ASSERT_EQ(mrc_set_config(s.get(), &c), 0);
    }

    server_ptr s;
    // The server is given this object's address, so assigning clk.now takes effect at the next
    // call. A newly created server needs its own install.
    mrct::clock clk;
};

// Numbers start at 1, so after an ascending fill tok(1) is the token added longest ago.
std::string tok(int i) { return "token-" + std::to_string(i); }

} // namespace

// ---- token store ----

TEST_F(Auth, ThirtyThirdTokenEvictsTheOldest) {
    // One more than the 32 slots. The 10 ms steps give each token its own creation time, so
    // tok(33) can displace only tok(1).
    for (int i = 1; i <= 33; i++) {
        clk.now += 10;
        ASSERT_EQ(mrc_add_token(s.get(), tok(i).c_str(), nullptr, 0), 0);
    }
    EXPECT_EQ(mrc_active_token_count(s.get()), 32);
    EXPECT_EQ(knows(tok(1)), 0);
    for (int i = 2; i <= 33; i++) EXPECT_EQ(knows(tok(i)), 1) << tok(i);
}

TEST_F(Auth, AddingAKnownTokenRefreshesItsSlot) {
    ASSERT_EQ(mrc_add_token(s.get(), "first", "old label", 0), 0);
    // With "first" in slot 0, these 31 tokens fill the store. Adding "first" again would therefore
    // push a token out if it took a new slot.
    for (int i = 2; i <= 32; i++) {
        clk.now += 10;
        ASSERT_EQ(mrc_add_token(s.get(), tok(i).c_str(), nullptr, 0), 0);
    }
    clk.now += 10;
    ASSERT_EQ(mrc_add_token(s.get(), "first", "new label", 1), 0);
    EXPECT_EQ(mrc_active_token_count(s.get()), 32);
    const mrc_token_slot *t = slot_of("first");
    ASSERT_NE(t, nullptr);
    // The refresh happens in place: same slot, with label, creation time and read-only flag all
    // replaced.
    EXPECT_EQ(t, &s->auth.tokens[0]);
    EXPECT_STREQ(t->label, "new label");
    EXPECT_EQ(t->created_ms, clk.now);
    int ro = 0;
    EXPECT_EQ(knows("first", &ro), 1);
    EXPECT_EQ(ro, 1);

    // Refreshed, it is now the newest: the next token evicts token-2 instead.
    clk.now += 10;
    ASSERT_EQ(mrc_add_token(s.get(), "newcomer", nullptr, 0), 0);
    EXPECT_EQ(knows("first"), 1);
    EXPECT_EQ(knows(tok(2)), 0);
    EXPECT_EQ(knows("newcomer"), 1);

    // A refresh takes over all the values of the new call and merges nothing: the null label
    // clears "new label", and the flag falls back from 1 to 0.
    ASSERT_EQ(mrc_add_token(s.get(), "first", nullptr, 0), 0);
    EXPECT_EQ(knows("first", &ro), 1);
    EXPECT_EQ(ro, 0);
    EXPECT_STREQ(slot_of("first")->label, "");
}

// The clock stands still, so all 32 creation times are equal and cannot decide. Slot 0 goes
// because it was filled first.
TEST_F(Auth, EqualCreationTimesEvictSlotZero) {
    for (int i = 1; i <= 32; i++) ASSERT_EQ(mrc_add_token(s.get(), tok(i).c_str(), nullptr, 0), 0);
    ASSERT_EQ(mrc_add_token(s.get(), "late", nullptr, 0), 0);
    EXPECT_TRUE(mrct::holds_token(s->auth.tokens[0], "late"));
    EXPECT_EQ(knows(tok(1)), 0);
    EXPECT_EQ(knows(tok(2)), 1);
}

// The token added or refreshed longest ago goes, whatever the clock says: tokens that share a
// millisecond keep the order in which they were added or refreshed, and a clock that steps back
// does not make the newest token look the oldest.
struct eviction_case {
    const char *name;
    // At -10 the first token is stamped 999990 and the 32nd 999680, so the newest token carries
    // the smallest time.
    int64_t fill_step_ms;       // clock step before each of the 32 first adds
    std::vector<int> refreshed; // tokens added again, in this order, after the fill
    int evicted;                // the token the 33rd distinct token replaces
};

// In same_ms_refresh_first the order after the refresh is 2, 3, ... 32, 1, so token 2 goes. After
// the full reverse refresh, 32 was refreshed first and is the oldest again. In clock_steps_back,
// choosing the smallest creation time would evict token 32, while the expected victim is token 1.
const eviction_case k_evictions[] = {
    {"same_ms_refresh_first", 0, {1}, 2},
    {"same_ms_refresh_first_two", 0, {1, 2}, 3},
    {"same_ms_refresh_all_in_reverse", 0, {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                            16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 32},
    {"clock_steps_back", -10, {}, 1},
    {"clock_steps_back_refresh_first", -10, {1}, 2},
    {"rising_clock_refresh_first", 10, {1}, 2},
    {"same_ms_no_refresh", 0, {}, 1},
};

TEST_F(Auth, EvictionFollowsTheOrderOfAddsAndRefreshes) {
    for (const eviction_case &c : k_evictions) {
        // Each case needs an empty store and the same starting time, and the new server has to be
        // given the clock again.
        s.reset(mrc_create());
        ASSERT_TRUE(s);
        clk.now = 1000000;
        clk.install(s.get());
        for (int i = 1; i <= 32; i++) {
            clk.now += c.fill_step_ms;
            ASSERT_EQ(mrc_add_token(s.get(), tok(i).c_str(), nullptr, 0), 0);
        }
        for (int i : c.refreshed) ASSERT_EQ(mrc_add_token(s.get(), tok(i).c_str(), nullptr, 0), 0);
        ASSERT_EQ(mrc_add_token(s.get(), "newcomer", nullptr, 0), 0);
        EXPECT_EQ(knows("newcomer"), 1) << c.name;
        // Looks at all 32 tokens, so evicting a second one by mistake would show as well as
        // evicting the wrong one.
        for (int i = 1; i <= 32; i++) EXPECT_EQ(knows(tok(i)), i == c.evicted ? 0 : 1) << c.name << ": " << tok(i);
    }
}

TEST_F(Auth, TokenLengthAndArgumentLimits) {
    const std::string t127(127, 'a'), t128(128, 'b');
    // 127 bytes is the longest token taken. At 128 the call is refused, and the count of 1 below
    // shows that nothing was stored in a shortened form.
    EXPECT_EQ(mrc_add_token(s.get(), t127.c_str(), nullptr, 0), 0);
    EXPECT_EQ(mrc_add_token(s.get(), t128.c_str(), nullptr, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_add_token(s.get(), "", nullptr, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_add_token(s.get(), nullptr, nullptr, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_add_token(nullptr, "x", nullptr, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_active_token_count(s.get()), 1);
    EXPECT_EQ(knows(t127), 1);
    EXPECT_EQ(knows(t127 + "a"), 0); // a presented token of 128 bytes never matches
    EXPECT_STREQ(mrc_last_error(s.get()), ""); // no last error from the token functions
}

// An overlong label is shortened and the token still added, unlike an overlong token, which is
// refused.
TEST_F(Auth, LabelIsCutTo63Bytes) {
    const std::string label(100, 'L');
    ASSERT_EQ(mrc_add_token(s.get(), "labelled", label.c_str(), 0), 0);
    EXPECT_EQ(std::string(slot_of("labelled")->label), label.substr(0, 63));
}

TEST_F(Auth, AuthorizationHeaderForms) {
    ASSERT_EQ(mrc_add_token(s.get(), "tok-abc", nullptr, 0), 0);
    // Stored with its trailing blank, so that the cases can show that blanks at the end of the
    // header value are part of the token.
    ASSERT_EQ(mrc_add_token(s.get(), "spaced ", nullptr, 0), 0);
    struct {
        const char *value;
        int expected;
    } cases[] = {
        {"Bearer tok-abc", 1},
        {"bearer tok-abc", 1},
        {"BEARER tok-abc", 1},
        {"bearer     tok-abc", 1},
        {"Bearer \t tok-abc", 1},    // spaces and tabs after the first space are skipped
        {"Bearer tok-abc ", 0},      // a trailing space belongs to the token
        {"Bearer spaced ", 1},       // ... and matches a token that has it
        {"Bearer spaced", 0},
        {"Bearer\ttok-abc", 0},      // the word must be followed by a space
        {"Bearertok-abc", 0},
        {"Basic tok-abc", 0},
        {"Token tok-abc", 0},
        {"Bearer", 0},
        {"Bearer ", 0},
        {"Bearer  \t ", 0},
        {"Bearer tok-ab", 0},
        {"Bearer tok-abcd", 0},
        {"Bearer TOK-ABC", 0},       // the token itself is case-sensitive
        {" Bearer tok-abc", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(check(c.value), c.expected) << "[" << c.value << "]";
    EXPECT_EQ(check(nullptr), 0);
    // The header name is compared without regard to case, but as a whole: a longer name that ends
    // in it does not count.
    EXPECT_EQ(check("Bearer tok-abc", nullptr, "authorization"), 1);
    EXPECT_EQ(check("Bearer tok-abc", nullptr, "X-Authorization"), 0);
}

TEST_F(Auth, FirstAuthorizationHeaderDecides) {
    ASSERT_EQ(mrc_add_token(s.get(), "good", nullptr, 0), 0);
    auto req = std::make_unique<mrc_http_req>();
    // The two spellings name the same header. The valid token in second place must not rescue a
    // request whose first one is wrong; after the swap the same pair is accepted.
    const char *pairs[][2] = {{"AUTHORIZATION", "Bearer bad"}, {"Authorization", "Bearer good"}};
    for (int i = 0; i < 2; i++) {
        mrc_copy_text(req->headers[i].name, sizeof req->headers[i].name, pairs[i][0]);
        mrc_copy_text(req->headers[i].value, sizeof req->headers[i].value, pairs[i][1]);
    }
    req->header_count = 2;
    EXPECT_EQ(mrc_auth_check_request(&s->auth, req.get(), nullptr), 0);
    std::swap(req->headers[0], req->headers[1]);
    EXPECT_EQ(mrc_auth_check_request(&s->auth, req.get(), nullptr), 1);
}

TEST_F(Auth, ReadOnlyFlagAndNullArguments) {
    ASSERT_EQ(mrc_add_token(s.get(), "viewer", "tv", 1), 0);
    ASSERT_EQ(mrc_add_token(s.get(), "admin", "app", 0), 0);
    // 7 is neither flag value, so a 0 or 1 afterwards proves that the check wrote the output. It
    // must write 0 on a refusal too, or a caller would read a stale flag.
    int ro = 7;
    EXPECT_EQ(knows("viewer", &ro), 1);
    EXPECT_EQ(ro, 1);
    ro = 7;
    EXPECT_EQ(knows("admin", &ro), 1);
    EXPECT_EQ(ro, 0);
    ro = 7;
    EXPECT_EQ(knows("stranger", &ro), 0);
    EXPECT_EQ(ro, 0);
    EXPECT_EQ(knows("viewer", nullptr), 1);

    auto req = std::make_unique<mrc_http_req>();
    ro = 7;
    EXPECT_EQ(mrc_auth_check_request(nullptr, req.get(), &ro), 0);
    EXPECT_EQ(ro, 0);
    EXPECT_EQ(mrc_auth_check_request(&s->auth, nullptr, nullptr), 0);
    EXPECT_EQ(mrc_active_token_count(nullptr), 0);
    EXPECT_EQ(mrc_revoke_tokens(nullptr), MRC_ERR_INVALID);
}

TEST_F(Auth, StaticTokenAndAReadOnlySlotOfTheSameText) {
    set_static("static-1");
    int ro = 7;
    EXPECT_EQ(knows("static-1", &ro), 1);
    EXPECT_EQ(ro, 0);
    // The same text is now both the static token, which gives full access, and a read-only slot.
    // The slot's flag wins, so the narrower right applies.
    ASSERT_EQ(mrc_add_token(s.get(), "static-1", nullptr, 1), 0);
    EXPECT_EQ(knows("static-1", &ro), 1);
    EXPECT_EQ(ro, 1);
}

TEST_F(Auth, CountIncludesTheStaticTokenWhichSurvivesRevoke) {
    EXPECT_EQ(mrc_active_token_count(s.get()), 0);
    set_static("static-1");
    EXPECT_EQ(mrc_active_token_count(s.get()), 1);
    ASSERT_EQ(mrc_add_token(s.get(), "a", nullptr, 0), 0);
    ASSERT_EQ(mrc_add_token(s.get(), "b", nullptr, 1), 0);
    // One static token and two slots. Revoking empties the slots, but the static token belongs to
    // the settings and remains, which brings the count back to 1.
    EXPECT_EQ(mrc_active_token_count(s.get()), 3);
    EXPECT_EQ(mrc_revoke_tokens(s.get()), 0);
    EXPECT_EQ(mrc_active_token_count(s.get()), 1);
    EXPECT_EQ(knows("a"), 0);
    EXPECT_EQ(knows("b"), 0);
    EXPECT_EQ(knows("static-1"), 1);
}

TEST_F(Auth, RevokeCancelsTheCodeAndEmptiesTheFailureWindow) {
    std::string code = begin();
    EXPECT_EQ(mrc_revoke_tokens(s.get()), 0);
    // This refusal is itself a failure. With the four below, the window holds five when the second
    // revoke comes, so without the emptying the next attempt would return MRC_ERR_RATE_LIMIT.
    EXPECT_EQ(verify(code), MRC_ERR_AUTH);

    code = begin();
    for (int i = 0; i < 4; i++) EXPECT_EQ(verify(wrong(code)), MRC_ERR_AUTH);
    EXPECT_EQ(mrc_revoke_tokens(s.get()), 0);
    code = begin();
    for (int i = 0; i < 4; i++) EXPECT_EQ(verify(wrong(code)), MRC_ERR_AUTH);
    EXPECT_EQ(verify(code), 0); // eight failures in all, but at most four since the revoke
}

// ---- pairing ----

TEST_F(Auth, CodeLifetimes) {
    struct {
        int ttl_sec;
        int64_t lifetime_ms;
    } cases[] = {{0, 300000}, {-1, 300000}, {10000, 3600000}, {90, 90000}, {3600, 3600000}, {1, 1000}};
    // Zero and negative values mean the default of 300 s, and 10000 s is cut to the maximum of
    // 3600 s. The last valid millisecond is start plus lifetime: for 1 s, a code begun at t works
    // at t + 1000 and is refused at t + 1001.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ttl_sec);
        const int64_t t = clk.now;
        std::string code = begin(c.ttl_sec);
        clk.now = t + c.lifetime_ms + 1;
        EXPECT_EQ(verify(code), MRC_ERR_AUTH);
        // Goes back to the same start, so that the second code is tried exactly on the boundary
        // the first one overstepped.
        clk.now = t;
        code = begin(c.ttl_sec);
        clk.now = t + c.lifetime_ms;
        EXPECT_EQ(verify(code), 0);
        // Drops the issued token and any failures, and the clock then moves on by more than the
        // 60-second window, so the cases do not influence one another.
        mrc_revoke_tokens(s.get());
        clk.now += 100000;
    }
}

TEST_F(Auth, BeginNeedsSevenBytes) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // Six bytes hold the digits but not the terminator. The refusal comes before any effect: no
    // code becomes active and the buffer keeps its filling.
    EXPECT_EQ(mrc_pair_begin(s.get(), buf, 6, 0), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(s.get()), "mrc_pair_begin: invalid buffer (need >= 7 bytes)");
    EXPECT_EQ(mrc_last_error_code(s.get()), MRC_ERR_INVALID);
    EXPECT_EQ(s->auth.pair_active, 0);
    EXPECT_EQ(buf[0], 'x');

    ASSERT_EQ(mrc_pair_begin(s.get(), buf, 7, 0), 0);
    EXPECT_EQ(strlen(buf), 6u);
    // The eighth byte lies beyond the stated capacity of 7 and must stay untouched.
    EXPECT_EQ(buf[7], 'x');

    EXPECT_EQ(mrc_pair_begin(s.get(), nullptr, 7, 0), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_pair_begin(nullptr, buf, 7, 0), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), "mrc_pair_begin: invalid buffer (need >= 7 bytes)");
}

TEST_F(Auth, CodesAreSixDigits) {
    // Many draws make a code with leading zeros likely, which must still come out six characters
    // long.
    for (int i = 0; i < 200; i++) {
        std::string code = begin();
        ASSERT_EQ(code.size(), 6u);
        for (char ch : code) ASSERT_TRUE(ch >= '0' && ch <= '9') << code;
    }
}

TEST_F(Auth, VerifyRefusesBadArgumentsWithoutTouchingState) {
    const std::string code = begin();
    // Four failures are one short of the limit. If a single bad call below were counted, the final
    // verify would be refused; if one used up the code, it would fail as well.
    for (int i = 0; i < 4; i++) ASSERT_EQ(verify(wrong(code)), MRC_ERR_AUTH);
    char out[65];
    const char *msg = "mrc_pair_verify: invalid arguments (need token cap >= 65)";
    EXPECT_EQ(mrc_pair_verify(s.get(), code.c_str(), nullptr, out, 64), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(s.get()), msg);
    EXPECT_EQ(mrc_pair_verify(s.get(), wrong(code).c_str(), nullptr, out, 64), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_pair_verify(s.get(), nullptr, nullptr, out, sizeof out), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_pair_verify(s.get(), code.c_str(), nullptr, nullptr, sizeof out), MRC_ERR_INVALID);
    EXPECT_EQ(mrc_pair_verify(nullptr, code.c_str(), nullptr, out, sizeof out), MRC_ERR_INVALID);
    EXPECT_STREQ(mrc_last_error(nullptr), msg);
    // Neither the code nor the window moved: four failures, and the code still works.
    EXPECT_EQ(s->auth.pair_fail_count, 4);
    EXPECT_EQ(verify(code), 0);
}

TEST_F(Auth, CodeMustMatchAsAWholeText) {
    const std::string code = begin();
    // A prefix, an extension, a leading blank and the empty text. Exactly four wrong attempts fit
    // before the right code, since a fifth would close the window.
    const std::string variants[] = {code.substr(0, 5), code + "0", " " + code, ""};
    for (const std::string &v : variants) EXPECT_EQ(verify(v), MRC_ERR_AUTH) << "[" << v << "]";
    EXPECT_STREQ(mrc_last_error(s.get()), "Invalid or expired pairing code");
    EXPECT_EQ(mrc_last_error_code(s.get()), MRC_ERR_AUTH);
    EXPECT_EQ(verify(code), 0);
}

TEST_F(Auth, VerifyWithoutACodeFails) { EXPECT_EQ(verify("123456"), MRC_ERR_AUTH); }

TEST_F(Auth, CodeWorksOnceAndTheSecondUseCounts) {
    const std::string code = begin();
    ASSERT_EQ(verify(code), 0);
    EXPECT_EQ(s->auth.pair_active, 0);
    // The success has cleared the count, so this is failure one and the loop adds four more. The
    // attempt after that is refused although its code is new and right.
    EXPECT_EQ(verify(code), MRC_ERR_AUTH);
    for (int i = 0; i < 4; i++) EXPECT_EQ(verify(code), MRC_ERR_AUTH);
    EXPECT_EQ(verify(begin()), MRC_ERR_RATE_LIMIT); // the second use was the first of five
}

TEST_F(Auth, FiveFailuresCloseTheWindowForSixtySeconds) {
    const int64_t t = clk.now;
    // An hour's lifetime keeps expiry out of the picture, so that the refusals below come from the
    // failure window alone.
    const std::string code = begin(3600);
    for (int i = 0; i < 5; i++) {
        clk.now = t + i * 1000;
        ASSERT_EQ(verify(wrong(code)), MRC_ERR_AUTH);
    }
    clk.now = t + 10000;
    // Attempts refused for the limit are not counted as failures. Otherwise these, at t + 10000,
    // would still fill the window at t + 60000.
    for (int i = 0; i < 3; i++) EXPECT_EQ(verify(code), MRC_ERR_RATE_LIMIT); // even the right code
    EXPECT_STREQ(mrc_last_error(s.get()), "Too many failed pairing attempts");
    EXPECT_EQ(mrc_last_error_code(s.get()), MRC_ERR_RATE_LIMIT);
    EXPECT_EQ(verify(begin(3600)), MRC_ERR_RATE_LIMIT); // a new code opens nothing

    const std::string code2 = begin(3600);
    clk.now = t + 59999;
    EXPECT_EQ(verify(code2), MRC_ERR_RATE_LIMIT);
    clk.now = t + 60000; // the first failure has left the window
    EXPECT_EQ(verify(wrong(code2)), MRC_ERR_AUTH);
    EXPECT_EQ(verify(code2), MRC_ERR_RATE_LIMIT); // ... and the wrong attempt filled it again
    // The failure at t + 1000 has now left too. Those at t + 2000, 3000, 4000 and 60000 remain,
    // four in all, so the right code is judged and accepted. Success then clears the count at
    // once, without waiting for these four to age out.
    clk.now = t + 61000;
    EXPECT_EQ(verify(code2), 0);
    EXPECT_EQ(s->auth.pair_fail_count, 0);
}

TEST_F(Auth, SecondBeginReplacesTheFirstCode) {
    std::string first = begin(), second = begin();
    // Two random codes can coincide, so the second is drawn again up to five times. The last one
    // drawn is the outstanding code.
    for (int i = 0; i < 5 && second == first; i++) second = begin();
    ASSERT_NE(first, second);
    EXPECT_EQ(verify(first), MRC_ERR_AUTH);
    EXPECT_EQ(verify(second), 0);
}

TEST_F(Auth, IssuedTokenIsFreshHexAndAuthenticates) {
    struct {
        const char *client_name;
        const char *label;
    } cases[] = {{nullptr, "paired"}, {"living-room tablet", "living-room tablet"}};
    std::vector<std::string> issued;
    // A null client name gives the label "paired"; a given name becomes the label itself. Either
    // way the token has full access.
    for (const auto &c : cases) {
        std::string token;
        ASSERT_EQ(verify(begin(), &token, c.client_name), 0);
        ASSERT_EQ(token.size(), 64u);
        for (char ch : token) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << token;
        int ro = 7;
        EXPECT_EQ(knows(token, &ro), 1);
        EXPECT_EQ(ro, 0);
        const mrc_token_slot *t = slot_of(token);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->label, c.label);
        EXPECT_EQ(t->created_ms, clk.now);
        issued.push_back(token);
    }
    EXPECT_NE(issued[0], issued[1]);
    EXPECT_EQ(mrc_active_token_count(s.get()), 2);
}

TEST_F(Auth, PairedTokenEvictsTheOldestWhenTheStoreIsFull) {
    for (int i = 1; i <= 32; i++) {
        clk.now += 10;
        ASSERT_EQ(mrc_add_token(s.get(), tok(i).c_str(), nullptr, 0), 0);
    }
    // Pairing stores its token under the same eviction rule as mrc_add_token: the full store gives
    // up tok(1) and stays at 32.
    clk.now += 10;
    std::string token;
    ASSERT_EQ(verify(begin(), &token), 0);
    EXPECT_EQ(knows(token), 1);
    EXPECT_EQ(knows(tok(1)), 0);
    EXPECT_EQ(mrc_active_token_count(s.get()), 32);
}

TEST_F(Auth, ClockNearTheLimitsDoesNotWrap) {
    // Only 1000 ms remain before the largest time value, while the code asks for 3600000 ms.
    clk.now = INT64_MAX - 1000;
    std::string code = begin(3600);
    clk.now = INT64_MAX;
    EXPECT_EQ(verify(code), 0); // the expiry saturates instead of wrapping into the past

    // The other extreme: from here to INT64_MAX the elapsed time itself does not fit into 64
    // signed bits, yet the code must count as expired.
    clk.now = INT64_MIN + 10;
    code = begin();
    clk.now = INT64_MAX;
    EXPECT_EQ(verify(code), MRC_ERR_AUTH); // expired
    clk.now = INT64_MIN; // the earlier failure, stamped "in the future", stays in the window
    EXPECT_EQ(verify(wrong(code)), MRC_ERR_AUTH);
    // The two failures are stamped INT64_MAX and INT64_MIN. Their plain difference would overflow,
    // and both must still be counted.
    EXPECT_EQ(s->auth.pair_fail_count, 2);
}
