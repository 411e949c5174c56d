/* SPDX-License-Identifier: MIT */
/* Linked into the tests that call the entry in their own process: when asked
 * for, the next read of a terminal first discards what the terminal holds, as
 * a signal key typed between the entry's wait and its read does, so that the
 * read finds the input the wait found gone. Every other read goes through. */
#define _GNU_SOURCE
#include "input_gone.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <termios.h>
#include <unistd.h>

static atomic_int armed;

void discard_the_input_at_the_next_read(void) { atomic_store(&armed, 1); }

int the_input_was_discarded(void) { return atomic_load(&armed) == 0; }

typedef ssize_t read_call(int, void *, size_t);

ssize_t read(int fd, void *into, size_t room)
{
    read_call *real = (read_call *)dlsym(RTLD_NEXT, "read");
    if (real == NULL)
        return -1;
    if (atomic_load(&armed) != 0 && isatty(fd) && atomic_exchange(&armed, 0) != 0)
        (void)tcflush(fd, TCIFLUSH);
    return real(fd, into, room);
}
