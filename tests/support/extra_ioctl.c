/* SPDX-License-Identifier: MIT */
/* Preloaded into hashpass by the tests: a C library that makes one call more,
 * as an upgraded one may. Each tcgetattr asks the terminal twice. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <termios.h>

int tcgetattr(int fd, struct termios *attrs)
{
    static int (*real)(int, struct termios *);
    if (real == NULL)
        real = (int (*)(int, struct termios *))dlsym(RTLD_NEXT, "tcgetattr");
    (void)real(fd, attrs);
    return real(fd, attrs);
}
