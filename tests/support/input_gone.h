// SPDX-License-Identifier: MIT
// For the entry called in the test's own process: the input its wait found
// taken away just before its next read of a terminal (see input_gone.c).
#ifndef HASHPASS_TESTS_INPUT_GONE_H
#define HASHPASS_TESTS_INPUT_GONE_H

#ifdef __cplusplus
extern "C" {
#endif

// The next read of a terminal, by any thread, finds its input discarded.
void discard_the_input_at_the_next_read(void);
// Whether that read has come.
int the_input_was_discarded(void);

#ifdef __cplusplus
}
#endif

#endif
