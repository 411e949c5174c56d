/* SPDX-License-Identifier: MIT */
/* Preloaded into hashpass by the tests in place of libcrypt's two calls. Each
 * call is reported on standard error, which the program itself never writes,
 * and then HASHPASS_TEST_FAIL says what happens: "gensalt" or "crypt" makes
 * that call return null; "crash" makes the process crash right after the
 * real hash, while the passphrase is still in its memory; "hold" makes it
 * report "holding" right after the real hash and wait there until a signal
 * ends it; anything else passes the call through. */
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failing(const char *which)
{
    const char *fail = getenv("HASHPASS_TEST_FAIL");
    return fail != NULL && strcmp(fail, which) == 0;
}

static void say(const char *line) { (void)!write(2, line, strlen(line)); }

char *crypt_gensalt_ra(const char *prefix, unsigned long count, const char *rbytes, int nrbytes)
{
    say("called crypt_gensalt_ra\n");
    if (failing("gensalt")) {
        errno = ENOMEM;
        return NULL;
    }
    char *(*real)(const char *, unsigned long, const char *, int) =
        (char *(*)(const char *, unsigned long, const char *, int))dlsym(RTLD_NEXT, "crypt_gensalt_ra");
    return real(prefix, count, rbytes, nrbytes);
}

char *crypt_ra(const char *phrase, const char *setting, void **data, int *size)
{
    say("called crypt_ra\n");
    if (failing("crypt")) {
        errno = EINVAL;
        return NULL;
    }
    char *(*real)(const char *, const char *, void **, int *) =
        (char *(*)(const char *, const char *, void **, int *))dlsym(RTLD_NEXT, "crypt_ra");
    char *hash = real(phrase, setting, data, size);
    /* As a fault would: the default action of SIGSEGV dumps core. */
    if (failing("crash"))
        (void)raise(SIGSEGV);
    if (failing("hold")) {
        say("holding\n");
        for (;;)
            (void)pause();
    }
    return hash;
}
