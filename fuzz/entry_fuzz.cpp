// SPDX-License-Identifier: MIT
// libFuzzer target: the entry reading one line from arbitrary input and
// taking the passphrase out of it, held to what a passphrase must be.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "enter_passphrase.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The prompt and line feed would only fill the fuzzer's output.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char empty[1];
    FILE *input = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fmemopen(empty, 1, "r");
    if (input == nullptr)
        return 0;
    if (size == 0)
        (void)fgetc(input);  // at its end, as an empty input would be
    FILE *const terminal_input = stdin;
    stdin = input;

    char entry[entry_size];
    const char *passphrase = enter_passphrase(entry);

    stdin = terminal_input;
    (void)fclose(input);

    // The line as fgets takes it: up to a line feed or 1023 bytes.
    size_t line = 0;
    while (line < size && line < entry_size - 1 && data[line] != '\n')
        ++line;
    const size_t until_nul = strnlen(reinterpret_cast<const char *>(data), line);

    if (passphrase == nullptr) {
        if (until_nul != 0)
            abort();  // a passphrase was there and was lost
        return 0;
    }
    if (passphrase != entry)
        abort();  // not the start of the line
    const size_t length = strlen(passphrase);
    if (length != until_nul || length == 0 || length > entry_size - 1 || memchr(passphrase, '\n', length) != nullptr)
        abort();
    if (memcmp(passphrase, data, length) != 0)
        abort();
    return 0;
}
