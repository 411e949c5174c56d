/* SPDX-License-Identifier: MIT */
/* Preloaded into hashpass by the tests of the bound on its read: the first
 * read of standard input that asks for bytes first sends the process a
 * SIGTERM, which its handler takes before that read begins. The signal lands
 * after the run's last look at what its handler recorded, in the moment
 * before the read where the run makes no system call of its own, and so
 * where strace can land nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

typedef ssize_t read_call(int, void *, size_t);

ssize_t read(int fd, void *into, size_t room)
{
    static int sent;
    read_call *real = (read_call *)dlsym(RTLD_NEXT, "read");
    if (real == NULL)
        return -1;
    if (fd == STDIN_FILENO && room > 0 && !sent) {
        sent = 1;
        /* Unblocked, it is taken before kill returns. */
        (void)kill(getpid(), SIGTERM);
    }
    return real(fd, into, room);
}
