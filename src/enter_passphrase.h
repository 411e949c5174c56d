// SPDX-License-Identifier: MIT
#ifndef HASHPASS_ENTER_PASSPHRASE_H
#define HASHPASS_ENTER_PASSPHRASE_H

#include <stddef.h>

// The buffer that holds the line as it is read: at most 1023 bytes and a NUL.
constexpr size_t entry_size = 1024;

// Writes the prompt, reads one line from descriptor 0 with the terminal's
// echo switched off, restores the terminal and moves the output to a new line.
// Returns the passphrase, a view into entry, or null when none was entered.
//
// At a terminal, the read is the terminal's: echo is off only while the run
// is in the foreground and reading; every signal that would end or stop the
// process gives the terminal back first, without what was typed, and a run
// continued after a stop takes the terminal again as it finds it then and
// reads the line afresh. Outside the foreground the run stops for input as
// any reader does. The caller's signal handling and mask are in force again
// on return, and signals the caller blocked or ignored stay so throughout.
// The entry keeps the first 1,023 bytes of a line: at a terminal the rest of
// a longer line is read and dropped, up to its line feed; from a pipe or a
// file it is left unread, as is anything after the line. Input that has not
// come yet is waited for, on a descriptor left non-blocking too.
char *enter_passphrase(char (&entry)[entry_size]);

#endif
