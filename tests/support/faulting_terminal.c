/* SPDX-License-Identifier: MIT */
/* Preloaded into hashpass by the test of a real fault while echo is off: the
 * first time the terminal is found with its echo off, the C library's call
 * that found it faults, as a bug in it or in the program would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <termios.h>

typedef int tcgetattr_call(int, struct termios *);

int tcgetattr(int fd, struct termios *attrs)
{
    tcgetattr_call *real = (tcgetattr_call *)dlsym(RTLD_NEXT, "tcgetattr");
    const int result = real == NULL ? -1 : real(fd, attrs);
    if (result == 0 && (attrs->c_lflag & ECHO) == 0) {
        /* Read through a pointer the compiler cannot see is null, so that the
         * fault is the processor's own and not a trap put in its place. */
        volatile int *volatile nowhere = NULL;
        /* cppcheck-suppress nullPointer ; the fault is the point */
        *nowhere = 1;
    }
    return result;
}
