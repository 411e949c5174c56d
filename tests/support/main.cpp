// SPDX-License-Identifier: MIT
// The tests' main. CTest runs each test by a name listed when the tests were
// built; a table's rows are made from what the machine does, so a name can
// stop matching any test, and GoogleTest would run nothing and pass. A run
// whose filter selects no test fails here instead.
#include <gtest/gtest.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (!GTEST_FLAG_GET(list_tests) && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        fprintf(stderr, "no test matches the filter %s\n", GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    return status;
}
