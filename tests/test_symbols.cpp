// The shared library exports exactly the public functions and nothing else (no internal mrc_
// helpers, no C++ runtime or template symbols): the 26 of MRC_1.0 as name@@MRC_1.0, unchanged,
// the one added in MRC_1.1 as name@@MRC_1.1 and those of MRC_1.2 as name@@MRC_1.2.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <set>
#include <string>

TEST(Symbols, ExactlyThePublicFunctionsUnderTheirVersions) {
    std::string cmd = std::string(MRC_NM " -D --defined-only '") + MRC_SO_PATH + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    const std::set<std::string> nodes = {"MRC_1.0", "MRC_1.1", "MRC_1.2"};
    std::map<std::string, std::set<std::string>> funcs; // version node -> functions
    std::set<std::string> other;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", addr, type, name) != 3) continue;
        std::string n = name, t = type;
        if (t == "A" && nodes.count(n)) continue;
        size_t at = n.find("@@");
        std::string node = at == std::string::npos ? "" : n.substr(at + 2);
        if (t == "T" && nodes.count(node) && n.rfind("mrc_", 0) == 0)
            funcs[node].insert(n.substr(0, at));
        else
            other.insert(t + " " + n);
    }
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> v1_0 = {
        "mrc_version", "mrc_abi_version", "mrc_config_init", "mrc_create", "mrc_destroy", "mrc_set_config",
        "mrc_set_config_json", "mrc_set_backend", "mrc_install_fake_backend", "mrc_start", "mrc_stop",
        "mrc_is_running", "mrc_bound_port", "mrc_status_json", "mrc_dispatch_http", "mrc_pair_begin",
        "mrc_pair_verify", "mrc_add_token", "mrc_revoke_tokens", "mrc_active_token_count", "mrc_set_clock",
        "mrc_free", "mrc_last_error", "mrc_last_error_code", "mrc_strerror", "mrc_selftest"};
    const std::set<std::string> v1_1 = {"mrc_notify_changed"};
    EXPECT_EQ(funcs["MRC_1.0"], v1_0);
    EXPECT_EQ(funcs["MRC_1.0"].size(), 26u);
    EXPECT_EQ(funcs["MRC_1.1"], v1_1);
    const std::set<std::string> v1_2 = {"mrc_notify",         "mrc_png_encode",     "mrc_set_devices_listener",
                                        "mrc_devices_export", "mrc_devices_import", "mrc_revoke_device"};
    EXPECT_EQ(funcs["MRC_1.2"], v1_2);
    EXPECT_TRUE(other.empty()) << "unexpected exported symbol: " << *other.begin();
}
