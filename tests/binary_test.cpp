// SPDX-License-Identifier: MIT
// The shipped binary as the dynamic loader sees it: hardened like a
// distribution build, and needing nothing at run time but libc and libcrypt
// (and, where the platform puts the stack protector's guard there, the
// dynamic loader).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

// Runs readelf on the shipped binary and returns its output for the tests to search. A nonzero
// exit fails the test but does not stop it, so callers still parse whatever was printed. With -W
// each program header stays on one line, its flags included.
std::string readelf(const char *what)
{
    const run_result r = run_program({"/usr/bin/readelf", "-W", what, binary}, "");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out;
}

class Binary : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef HASHPASS_SANITIZED
        GTEST_SKIP() << "a sanitized build links the sanitizer runtimes and is built differently";
#endif
    }
};

TEST_F(Binary, NeedsOnlyTheCAndCryptLibraries)
{
    std::istringstream dynamic(readelf("--dynamic"));
    std::vector<std::string> needed;
    for (std::string line; std::getline(dynamic, line);) {
        const size_t open = line.find("(NEEDED)");
        if (open == std::string::npos)
            continue;
        const size_t from = line.find('[');
        // The name sits between the brackets: "[libc.so.6]" yields "libc.so.6", as the length
        // leaves out both of them.
        needed.push_back(line.substr(from + 1, line.find(']') - from - 1));
    }
    std::vector<std::string> expected;
    std::istringstream platform(HASHPASS_RUNTIME_LIBRARIES);
    for (std::string library; platform >> library;)
        expected.push_back(library);
    // The order of the entries does not matter, but a missing, extra or repeated library makes the
    // lists differ.
    std::sort(needed.begin(), needed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(needed, expected);
}

TEST_F(Binary, IsHardened)
{
    const std::string dynamic = readelf("--dynamic");
    const std::string segments = readelf("--segments");
    const std::string symbols = readelf("--dyn-syms");
    // DYN alone would also match a shared library.
    EXPECT_NE(readelf("--file-header").find("DYN (Position-Independent Executable file)"), std::string::npos);
    EXPECT_NE(dynamic.find("PIE"), std::string::npos) << "not a position-independent executable";
    EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << "no RELRO";
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << "RELRO is not full: binding is lazy";
    // The flags read "RWE" only when a segment is writable and executable at once; ordinary code
    // shows "R E".
    EXPECT_EQ(segments.find("RWE"), std::string::npos) << "an executable stack or segment";
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
    // The "@" starts the symbol's version, so __stack_chk_fail cannot satisfy this search.
    EXPECT_NE(symbols.find("_chk@"), std::string::npos) << "no fortified calls";
    EXPECT_NE(segments.find("GNU_STACK"), std::string::npos) << "no stack marking: the stack may be executable";
}

} // namespace
