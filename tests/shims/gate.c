/* A preloaded library that holds the log back behind a gate: the first read
 * of a file whose path ends with KGATE_FILE gets at most KGATE_FIRST bytes,
 * and every later read of it waits until a file KGATE_OPEN exists (a signal
 * ends the wait with EINTR, as it would end a read that waits). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int reads;

static int is_held(int fd, const char *name)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t k = readlink(link, path, sizeof path - 1);
    if (k <= 0)
        return 0;
    path[k] = 0;
    size_t n = strlen(name);
    return (size_t)k >= n && strcmp(path + k - n, name) == 0;
}

ssize_t read(int fd, void *buf, size_t n)
{
    static ssize_t (*real_read)(int, void *, size_t);
    if (!real_read)
        real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    const char *name = getenv("KGATE_FILE");
    if (name && is_held(fd, name)) {
        if (reads++ == 0) {
            size_t first = (size_t)atol(getenv("KGATE_FIRST"));
            if (n > first)
                n = first;
        } else {
            const char *gate = getenv("KGATE_OPEN");
            while (access(gate, F_OK) != 0) {
                struct timespec ts = {0, 10000000};
                if (nanosleep(&ts, NULL) != 0) {
                    errno = EINTR;
                    return -1;
                }
            }
        }
    }
    return real_read(fd, buf, n);
}
