// SPDX-License-Identifier: MIT
// The entry called in this process, and the rule it must follow, for the
// tests that call it directly and for the fuzzer.
#ifndef HASHPASS_TESTS_ENTRY_CALL_H
#define HASHPASS_TESTS_ENTRY_CALL_H

#include <optional>
#include <string>

#include "enter_passphrase.h"

namespace entry_call {

// What the entry must make of its input, stated without the program's code:
// the read takes bytes up to and including the first line feed, or 1023
// bytes, or all there is; the passphrase is what comes before the first line
// feed or NUL byte of that, and there is none when that is empty.
std::optional<std::string> expected_passphrase(const std::string &input);

// What one call of the entry gave: the passphrase, or none, and whether it
// was a view into the entry buffer, at its start.
struct outcome {
    std::optional<std::string> passphrase;
    bool in_the_buffer = true;
};

// Calls the entry with `input` as standard input and its prompt and line feed
// sent nowhere.
outcome enter_from(const std::string &input);
// Calls the entry with standard input on `fd` (a terminal, say) and its
// prompt and line feed sent nowhere; both descriptors are put back after.
outcome enter_on(int fd);

} // namespace entry_call

#endif
