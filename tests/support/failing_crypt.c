/* Preloaded into hashpass by the fault tests: HASHPASS_TEST_FAIL names the
 * crypt call that returns null ("gensalt" or "crypt"). A call to crypt_ra
 * after a failed crypt_gensalt_ra is reported on standard error, which the
 * program itself never writes. */
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failing(const char *which)
{
    const char *fail = getenv("HASHPASS_TEST_FAIL");
    return fail != NULL && strcmp(fail, which) == 0;
}

char *crypt_gensalt_ra(const char *prefix, unsigned long count, const char *rbytes, int nrbytes)
{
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
    static const char called[] = "crypt_ra called after a failed crypt_gensalt_ra\n";
    if (failing("gensalt"))
        (void)!write(2, called, sizeof called - 1);
    if (failing("crypt")) {
        errno = EINVAL;
        return NULL;
    }
    char *(*real)(const char *, const char *, void **, int *) =
        (char *(*)(const char *, const char *, void **, int *))dlsym(RTLD_NEXT, "crypt_ra");
    return real(phrase, setting, data, size);
}
