// SPDX-License-Identifier: MIT
#include "entry_call.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace entry_call {

// Works out what the entry should make of an input, and calls the real entry in this process for
// comparison. enter_from() puts the input into a reused memory file and passes it to enter_on(),
// which swaps descriptors 0 and 1 around the call.
std::optional<std::string> expected_passphrase(const std::string &input)
{
    std::string read;
    for (char c : input) {
        if (read.size() == 1023)
            break;
        read.push_back(c);
        if (c == '\n')
            break;
    }
    std::string passphrase;
    for (char c : read) {
        if (c == '\n' || c == '\0')
            break;
        passphrase.push_back(c);
    }
    if (passphrase.empty())
        return std::nullopt;
    return passphrase;
}

namespace {

outcome call_entry()
{
    char entry[entry_size];
    const char *passphrase = enter_passphrase(entry);
    outcome result;
    if (passphrase != nullptr) {
        // Copied here, because the entry buffer goes out of scope with this function.
        result.passphrase = std::string(passphrase);
        result.in_the_buffer = passphrase == entry;
    }
    return result;
}

} // namespace

outcome enter_from(const std::string &input)
{
    // A file in memory, made once: the fuzzer calls this a million times.
    static const int file = memfd_create("entry input", MFD_CLOEXEC);
    if (file < 0 || ftruncate(file, 0) != 0 ||
        (!input.empty() && pwrite(file, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) ||
        lseek(file, 0, SEEK_SET) != 0)
        abort();
    return enter_on(file);
}

outcome enter_on(int fd)
{
    (void)fflush(stdout);
    // Output is flushed before the swap and again before the return swap, so that earlier text
    // reaches the real output and the prompt goes to /dev/null.
    const int own_in = dup(0);
    const int own_out = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own_in < 0 || own_out < 0 || null < 0)
        abort();
    dup2(fd, 0);
    dup2(null, 1);
    close(null);
    const outcome result = call_entry();
    (void)fflush(stdout);
    dup2(own_in, 0);
    dup2(own_out, 1);
    close(own_in);
    close(own_out);
    return result;
}

} // namespace entry_call
