// SPDX-License-Identifier: MIT
#ifndef HASHPASS_ENTER_PASSPHRASE_H
#define HASHPASS_ENTER_PASSPHRASE_H

#include <stddef.h>

// The buffer that holds the line as it is read: at most 1023 bytes and a NUL.
constexpr size_t entry_size = 1024;

// Writes the prompt, reads one line from standard input with the terminal's
// echo switched off, restores the terminal and moves the output to a new line.
// Returns the passphrase, a view into entry, or null when none was entered.
char *enter_passphrase(char (&entry)[entry_size]);

// Takes the passphrase out of a line as fgets stores it: the text up to its
// line feed, or up to its first NUL byte. Null when that text is empty.
char *take_passphrase(char *line);

#endif
