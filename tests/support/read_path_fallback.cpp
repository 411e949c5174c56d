// SPDX-License-Identifier: MIT
// Linked into the test programs that run the same tests on the fallback
// path: each run is kept from opening its terminal again (see
// refuse_reopen.c), and reads descriptor 0 itself.
#include "child.h"

namespace harness {
extern const bool reopen_refused = true;
} // namespace harness
