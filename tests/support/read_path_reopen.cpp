// SPDX-License-Identifier: MIT
// Linked into the test programs whose runs open their terminal again, as
// they do wherever they may.
#include "child.h"

namespace harness {
extern const bool reopen_refused = false;
} // namespace harness
