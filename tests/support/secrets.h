// SPDX-License-Identifier: MIT
// Passphrases no process image holds by chance.
#ifndef HASHPASS_TESTS_SECRETS_H
#define HASHPASS_TESTS_SECRETS_H

#include <stddef.h>

#include <string>

namespace harness {

// A passphrase no process image holds by chance: `length` random letters and digits from `seed`.
std::string distinctive(size_t length, unsigned seed);

} // namespace harness

#endif
