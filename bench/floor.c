/* SPDX-License-Identifier: MIT */
/* The floor for the benchmark: the least a program can do for the same
 * result, one line read with fgets and handed straight to libxcrypt. */
#include <crypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    char line[1024];
    if (fgets(line, sizeof line, stdin) == NULL)
        return 1;
    line[strcspn(line, "\n")] = '\0';
    if (line[0] == '\0')
        return 1;

    void *data = NULL;
    int size = 0;
    char *setting = crypt_gensalt_ra(NULL, 0, NULL, 0);
    const char *hash = setting != NULL ? crypt_ra(line, setting, &data, &size) : NULL;
    if (hash != NULL)
        printf("%s\n", hash);
    free(setting);
    free(data);
    return hash != NULL ? 0 : 1;
}
