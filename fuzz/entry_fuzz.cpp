// SPDX-License-Identifier: MIT
// libFuzzer target: the entry reading one line from arbitrary input and
// taking the passphrase out of it, held to the rule the model test states.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "entry_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const entry_call::outcome got = entry_call::enter_from(input);
    if (got.passphrase != entry_call::expected_passphrase(input))
        abort(); // a passphrase lost, cut wrongly, or made up
    if (!got.in_the_buffer)
        abort(); // not a view into the start of the entry buffer
    return 0;
}
