// SPDX-License-Identifier: MIT
#include "program_text.h"

namespace harness {

const char *const prompt = "Enter password (not echoed): ";

const char *const result_label = "Hashed passphrase is: ";

} // namespace harness
