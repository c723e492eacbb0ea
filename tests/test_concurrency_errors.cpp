// Last-error records under concurrent failures: whichever failure wins, the stored text is
// complete, at most 511 characters, and belongs to the stored code.
#include "support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each thread fails with its own code and a text that names that code, of a length that varies
// up to beyond the record's capacity.
void fail_many(mrc_server *s, int id, int rounds) {
    std::string pad(static_cast<size_t>(id) * 97 % 700, 'a' + id % 26);
    for (int i = 0; i < rounds; i++) {
        int code = -1 - id % 12;
        if (s)
            mrc_set_err(s, code, "code=%d|%s|end", code, pad.c_str());
        else
            mrc_set_global_err(code, "code=%d|%s|end", code, pad.c_str());
        mrc_config bad;
        mrc_config_init(&bad);
        bad.port = -1 - i % 1000;
        mrc_set_config(s, &bad); // a real public failure as well
    }
}

void expect_consistent(const mrc_server *s) {
    const char *t = mrc_last_error(s);
    size_t n = strlen(t);
    ASSERT_LE(n, 511u);
    int code = mrc_last_error_code(s);
    int named = 0;
    if (sscanf(t, "code=%d|", &named) == 1) {
        EXPECT_EQ(named, code) << t;
        if (n < 511) {
            EXPECT_EQ(std::string(t + n - 4), "|end") << "text complete";
        }
    } else {
        EXPECT_EQ(code, MRC_ERR_INVALID);
        EXPECT_EQ(strncmp(t, "mrc_set_config: ", 16), 0) << t;
    }
}

} // namespace

TEST(ConcurrentErrors, ObjectAndProcessRecordsStayConsistent) {
    mrc_server *s = mrc_create();
    ASSERT_NE(s, nullptr);
    for (mrc_server *target : {s, static_cast<mrc_server *>(nullptr)}) {
        for (int round = 0; round < 20; round++) {
            std::vector<std::thread> ts;
            for (int id = 0; id < 8; id++) ts.emplace_back(fail_many, target, id + round, 200);
            for (auto &t : ts) t.join();
            expect_consistent(target);
        }
    }
    mrc_destroy(s);
}
