// SPDX-License-Identifier: MIT
// What the crypt library says of a printed hash.
#ifndef HASHPASS_TESTS_HASH_CHECK_H
#define HASHPASS_TESTS_HASH_CHECK_H

#include <gtest/gtest.h>
#include <string>

namespace harness {

// The hash on the result line of a run's output, or "" when there is none.
std::string printed_hash(const std::string &out);

// crypt_ra's answer for phrase and setting, or "" when it returns null.
std::string crypt_of(const std::string &phrase, const std::string &setting);
// Whether `hash` is a hash of `phrase`, as the crypt library judges it. An
// empty hash fails: the library makes "" of an empty setting, so comparing
// crypt_of(phrase, hash) with hash alone would pass when nothing was printed.
testing::AssertionResult verifies(const std::string &phrase, const std::string &hash);
// The method and cost of a fresh setting from the library's own preference:
// the setting up to and including its last '$', where the salt begins.
std::string preferred_parameters();

} // namespace harness

#endif
