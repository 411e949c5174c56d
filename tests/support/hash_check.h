// SPDX-License-Identifier: MIT
// What the crypt library says of a printed hash, the stand-in that makes its
// calls fail on demand, and passphrases no process image holds by chance.
#ifndef HASHPASS_TESTS_HASH_CHECK_H
#define HASHPASS_TESTS_HASH_CHECK_H

#include <gtest/gtest.h>
#include <stddef.h>

#include <string>
#include <vector>

namespace harness {

// The environment that preloads a stand-in for libcrypt's two calls. The
// stand-in reports each call on standard error ("called crypt_gensalt_ra",
// "called crypt_ra", one line each), which the program itself never writes,
// and then does what `mode` says: "nothing" passes the call through,
// "gensalt" or "crypt" makes that call return null, "crash" makes the process
// crash right after the real hash, and "hold" makes it report "holding" and
// wait for a signal right after the real hash.
std::vector<std::string> failing_crypt(const char *mode);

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

// A passphrase no process image holds by chance: `length` random letters and digits from `seed`.
std::string distinctive(size_t length, unsigned seed);

} // namespace harness

#endif
