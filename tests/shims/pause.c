/* A preloaded library that records the program's long waits (a poll or
 * ppoll with a timeout of 2 seconds or more: the pause, and none of the
 * short waits of the terminal's input) in the file KPAUSE_LOG: a line as a
 * wait begins, with the monotonic clock's nanoseconds and the timeout, and
 * one as it ends, with the clock and the call's result (0: its time ran
 * out). So the pause's length and what ended it are judged by the
 * program's own clock and calls, not by when a busy machine let the test
 * look. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void note(const char *what, long long a, long long b)
{
    const char *name = getenv("KPAUSE_LOG");
    if (!name)
        return;
    char line[96];
    int n = snprintf(line, sizeof line, "%s %lld %lld\n", what, a, b);
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) != n)
            abort();
        close(fd);
    }
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
    static int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    if (!real)
        real = (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))dlsym(RTLD_NEXT, "ppoll");
    long long t = timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1;
    int longer = t >= 2000000000LL;
    if (longer)
        note("wait", now_ns(), t);
    int r = real(fds, n, timeout, mask);
    if (longer)
        note("woke", now_ns(), r);
    return r;
}

int poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    static int (*real)(struct pollfd *, nfds_t, int);
    if (!real)
        real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    int longer = timeout_ms >= 2000;
    if (longer)
        note("wait", now_ns(), timeout_ms * 1000000LL);
    int r = real(fds, n, timeout_ms);
    if (longer)
        note("woke", now_ns(), r);
    return r;
}
