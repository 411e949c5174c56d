// SPDX-License-Identifier: MIT
// The program's own texts, as the tests look for them.
#ifndef HASHPASS_TESTS_PROGRAM_TEXT_H
#define HASHPASS_TESTS_PROGRAM_TEXT_H

namespace harness {

extern const char *const prompt;
extern const char *const result_label;

} // namespace harness

#endif
