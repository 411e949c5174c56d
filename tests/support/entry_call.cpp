// SPDX-License-Identifier: MIT
#include "entry_call.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace entry_call {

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
        result.passphrase = std::string(passphrase);
        result.in_the_buffer = passphrase == entry;
    }
    return result;
}

} // namespace

outcome enter_from(const std::string &input)
{
    // A stream of no bytes cannot be made, so an empty input is a stream of
    // one byte that has been read.
    static char empty[1];
    FILE *in = input.empty() ? fmemopen(empty, 1, "r") : fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    // Opened once: the fuzzer calls this a million times.
    static FILE *const out = fopen("/dev/null", "w");
    if (in == nullptr || out == nullptr)
        abort();
    if (input.empty())
        (void)fgetc(in);
    FILE *const own_in = stdin;
    FILE *const own_out = stdout;
    stdin = in;
    stdout = out;
    const outcome result = call_entry();
    stdin = own_in;
    stdout = own_out;
    (void)fclose(in);
    return result;
}

outcome enter_on(int fd)
{
    (void)fflush(stdout);
    const int own_in = dup(0);
    const int own_out = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own_in < 0 || own_out < 0 || null < 0)
        abort();
    dup2(fd, 0);
    dup2(null, 1);
    close(null);
    clearerr(stdin);
    const outcome result = call_entry();
    (void)fflush(stdout);
    dup2(own_in, 0);
    dup2(own_out, 1);
    close(own_in);
    close(own_out);
    clearerr(stdin);
    return result;
}

} // namespace entry_call
