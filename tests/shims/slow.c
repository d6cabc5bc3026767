/* Slows the program's threads where they hand work to one another, so that
 * whatever a thread does right after it lets the others go comes late:
 * - after each pthread_mutex_unlock made by a thread other than the main
 *   one, that thread sleeps KSLOW_US microseconds (default 2000), as on a
 *   loaded machine where it loses its processor at that moment;
 * - every pthread_cond_wait wakes as a spurious wakeup would, about 0.1 ms
 *   later, the mutex locked again: a waiter looks at what it waits for far
 *   more often than it is woken (which a condition variable allows).
 * The sleeps are the kernel's own, not a clock library's (which may be
 * preloaded too). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int (*real_unlock)(pthread_mutex_t *);
static int (*real_lock)(pthread_mutex_t *);
static long pause_ns = 2000 * 1000L;

static void find_real(void)
{
	real_unlock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_unlock");
	real_lock = (int (*)(pthread_mutex_t *))dlsym(RTLD_NEXT, "pthread_mutex_lock");
}

__attribute__((constructor)) static void setup(void)
{
	find_real();
	const char *us = getenv("KSLOW_US");
	if (us)
		pause_ns = atol(us) * 1000L;
}

static void nap(long ns)
{
	struct timespec t = {ns / 1000000000L, ns % 1000000000L};
	syscall(SYS_nanosleep, &t, NULL);
}

int pthread_mutex_unlock(pthread_mutex_t *m)
{
	if (!real_unlock)
		find_real();
	int r = real_unlock(m);
	if (pause_ns > 0 && syscall(SYS_gettid) != getpid())
		nap(pause_ns);
	return r;
}

int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
	(void)c;
	if (!real_unlock)
		find_real();
	real_unlock(m);
	nap(100 * 1000L);
	return real_lock(m);
}
