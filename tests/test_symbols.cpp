// The shared library exports exactly the 26 public functions, each as name@@MRC_1.0, and nothing
// else (no internal mrc_ helpers, no C++ runtime or template symbols).
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>

TEST(Symbols, ExactlyThePublicFunctionsUnderMRC_1_0) {
    std::string cmd = std::string(MRC_NM " -D --defined-only '") + MRC_SO_PATH + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> funcs, other;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", addr, type, name) != 3) continue;
        std::string n = name, t = type;
        if (t == "A" && n == "MRC_1.0") continue;
        if (t == "T" && n.size() > 9 && n.compare(n.size() - 9, 9, "@@MRC_1.0") == 0 && n.rfind("mrc_", 0) == 0)
            funcs.insert(n.substr(0, n.size() - 9));
        else
            other.insert(t + " " + n);
    }
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> expected = {
        "mrc_version", "mrc_abi_version", "mrc_config_init", "mrc_create", "mrc_destroy", "mrc_set_config",
        "mrc_set_config_json", "mrc_set_backend", "mrc_install_fake_backend", "mrc_start", "mrc_stop",
        "mrc_is_running", "mrc_bound_port", "mrc_status_json", "mrc_dispatch_http", "mrc_pair_begin",
        "mrc_pair_verify", "mrc_add_token", "mrc_revoke_tokens", "mrc_active_token_count", "mrc_set_clock",
        "mrc_free", "mrc_last_error", "mrc_last_error_code", "mrc_strerror", "mrc_selftest"};
    EXPECT_EQ(funcs, expected);
    EXPECT_EQ(funcs.size(), 26u);
    EXPECT_TRUE(other.empty()) << "unexpected exported symbol: " << *other.begin();
}
