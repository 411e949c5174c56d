// SPDX-License-Identifier: MIT
// The stand-in for the crypt library that makes its calls fail on demand.
#ifndef HASHPASS_TESTS_CRYPT_FAULTS_H
#define HASHPASS_TESTS_CRYPT_FAULTS_H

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
// The same, with the stand-in at `library`: a copy that another user can
// reach, at a path without a blank.
std::vector<std::string> failing_crypt(const char *mode, const std::string &library);

} // namespace harness

#endif
