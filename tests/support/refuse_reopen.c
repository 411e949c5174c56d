/* SPDX-License-Identifier: MIT */
/* Preloaded into hashpass by the tests that run it on its fallback path: the
 * open of its standard input by name, the way the program opens its terminal
 * a second time, fails as it fails for another user's terminal, so that the
 * run reads descriptor 0 itself. Every other open goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

/* Puts functions named open, open64, openat and openat64 in front of the C library's own, with one
   path check shared between them. Each takes the optional mode from its arguments, looks up the
   next definition of its own name with dlsym, and passes the call on, unless the path is exactly
   /proc/self/fd/0: then it returns -1 with errno at EACCES. No state is kept between calls, so a
   second try at that name fails the same way. */
static int refused(const char *path)
{
    /* A null path must not reach strcmp; it goes on to the real call. The text alone is compared,
       so /dev/stdin goes through. */
    if (path == NULL || strcmp(path, "/proc/self/fd/0") != 0)
        return 0;
    errno = EACCES;
    return 1;
}

/* With none of these flag bits set, as in open(path, O_RDONLY), the optional argument is not read
   and 0 stands for it. */
static mode_t mode_of(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

typedef int open_call(const char *, int, ...);
typedef int openat_call(int, const char *, int, ...);

/* RTLD_NEXT searches the libraries after this one, so the wrapper does not find itself and
   recurse. The lookup comes before refused(), so that dlsym cannot disturb the errno that
   refused() sets. */
#define OPEN(name)                                                                                                     \
    int name(const char *path, int flags, ...)                                                                         \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const mode_t mode = mode_of(flags, args);                                                                      \
        va_end(args);                                                                                                  \
        open_call *real = (open_call *)dlsym(RTLD_NEXT, #name);                                                        \
        if (refused(path) || real == NULL)                                                                             \
            return -1;                                                                                                 \
        return real(path, flags, mode);                                                                                \
    }

/* The directory plays no part in the check: the refused path is absolute, and openat ignores the
   directory for such a path. */
#define OPENAT(name)                                                                                                   \
    int name(int dir, const char *path, int flags, ...)                                                                \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const mode_t mode = mode_of(flags, args);                                                                      \
        va_end(args);                                                                                                  \
        openat_call *real = (openat_call *)dlsym(RTLD_NEXT, #name);                                                    \
        if (refused(path) || real == NULL)                                                                             \
            return -1;                                                                                                 \
        return real(dir, path, flags, mode);                                                                           \
    }

/* A program built for 64-bit file offsets calls open64 where its source says open, so both names
   are needed. */
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
