// SPDX-License-Identifier: MIT
#include <crypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include "enter_passphrase.h"

namespace {

// Status 0 promises that the line reached the output, so it is flushed and
// checked here rather than left to the end of the process.
bool write_result(const char *hash)
{
    if (printf("Hashed passphrase is: %s\n", hash) < 0)
        return false;
    return fflush(stdout) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // The command takes no arguments; any that are given are ignored.
    (void)argc;
    (void)argv;

    // Not dumpable from the start: no core file can hold the passphrase, and
    // no other unprivileged process, of this user or another, can attach to
    // the run or read its memory. Without it the run is no less correct, so
    // a refusal does not stop it.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    char entry[entry_size];
    char *setting = nullptr;
    void *work = nullptr;
    int work_size = 0;
    int status = 1;

    const char *passphrase = enter_passphrase(entry);
    if (passphrase != nullptr) {
        // The library's preferred method, its default cost, and salt bytes it
        // draws from the operating system itself.
        setting = crypt_gensalt_ra(nullptr, 0, nullptr, 0);
        // Without a setting or a hash there is nothing a caller could store.
        const char *hash = setting == nullptr ? nullptr : crypt_ra(passphrase, setting, &work, &work_size);
        if (hash != nullptr && write_result(hash))
            status = 0;
    }

    // The entry buffer holds the passphrase, or what is left of a line that
    // gave none, and that copy may not outlive this point. The work area
    // needs no erasing: it holds the hash and nothing else, since libxcrypt
    // erases its own scratch space before crypt_ra returns and never copies
    // the passphrase into the area; the core-image test of the ending run
    // would find it there if a later version did.
    explicit_bzero(entry, sizeof entry);
    free(setting);
    free(work);
    return status;
}
