// SPDX-License-Identifier: MIT
#include "crypt_faults.h"

#include <fcntl.h>
#include <stdlib.h>

namespace harness {

std::vector<std::string> failing_crypt(const char *call)
{
    // The dynamic loader splits LD_PRELOAD at blanks, so a build tree whose
    // path holds one cannot be named there: the library is named by a
    // descriptor that every run inherits instead.
    static const int library = open(FAILING_CRYPT, O_RDONLY);
    if (library < 0)
        abort();
    return {"LD_PRELOAD=/proc/self/fd/" + std::to_string(library), std::string("HASHPASS_TEST_FAIL=") + call};
}

std::vector<std::string> failing_crypt(const char *call, const std::string &library)
{
    if (library.find_first_of(" \t\n:") != std::string::npos)
        abort();
    return {"LD_PRELOAD=" + library, std::string("HASHPASS_TEST_FAIL=") + call};
}

} // namespace harness
