/* Faults the file system does not offer on demand, injected into the program's
 * own calls: KFAULT="call:n:errno:text" makes the n-th read, ftruncate, fsync,
 * close or rename of a file whose path holds text fail with errno; KFAULT_SIGNAL=text
 * sends the program SIGTERM as it opens such a file. Two writers of the
 * board are played here too: KFAULT_OLD (bytes) is written to the log through
 * a descriptor opened just before the rename and written to just after it,
 * and KFAULT_NEW is appended to the new log by its name right before the
 * program's first write to it after the rename. KFAULT_KILL="call:text" kills
 * the program (SIGKILL, as a power cut or the OOM killer would end it) right
 * after its first linkat or rename (call) that succeeded and names a path
 * holding text, before it can do anything more; "fsync:text" kills it as it
 * calls fsync on a file whose path ends with text, before the sync. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char call[16], text[4096];
static long nth, seen;
static int err;
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_close)(int);

static void find_real(void)
{
	real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
}

__attribute__((constructor)) static void setup(void)
{
	find_real();
	const char *s = getenv("KFAULT");
	if (s && sscanf(s, "%15[^:]:%ld:%d:%4095[^\n]", call, &nth, &err, text) != 4)
		call[0] = 0;
}

static int path_of(int fd, char *path, size_t size)
{
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, size - 1);
	if (n < 0)
		return 0;
	path[n] = 0;
	return 1;
}

static int hit(const char *name, int fd, const char *path_given)
{
	char path[4096];
	if (strcmp(call, name) != 0)
		return 0;
	if (path_given)
		snprintf(path, sizeof path, "%s", path_given);
	else if (!path_of(fd, path, sizeof path))
		return 0;
	return strstr(path, text) && ++seen == nth;
}

#define REAL(ret, name, ...) \
	static ret (*real)(__VA_ARGS__); \
	if (!real) real = (ret (*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

int open(const char *path, int flags, ...)
{
	REAL(int, open, const char *, int, ...);
	mode_t mode = 0;
	if (flags & O_CREAT) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, mode_t);
		va_end(ap);
	}
	int fd = real(path, flags, mode);
	const char *at = getenv("KFAULT_SIGNAL");
	if (at && strstr(path, at))
		raise(SIGTERM);
	return fd;
}

static void kill_after(const char *name, int result, const char *a, const char *b);

/* A file made nameless and then linked gets its name here. */
int linkat(int olddir, const char *old, int newdir, const char *path, int flags)
{
	REAL(int, linkat, int, const char *, int, const char *, int);
	int r = real(olddir, old, newdir, path, flags);
	kill_after("linkat", r, old, path);
	const char *at = getenv("KFAULT_SIGNAL");
	if (at && strstr(path, at))
		raise(SIGTERM);
	return r;
}

ssize_t read(int fd, void *buf, size_t n)
{
	REAL(ssize_t, read, int, void *, size_t);
	if (hit("read", fd, NULL)) {
		errno = err;
		return -1;
	}
	return real(fd, buf, n);
}

int ftruncate(int fd, off_t length)
{
	REAL(int, ftruncate, int, off_t);
	if (hit("ftruncate", fd, NULL)) {
		errno = err;
		return -1;
	}
	return real(fd, length);
}

int fsync(int fd)
{
	REAL(int, fsync, int);
	const char *kill = getenv("KFAULT_KILL");
	char path[4096];
	if (kill && strncmp(kill, "fsync:", 6) == 0 && path_of(fd, path, sizeof path)) {
		size_t n = strlen(path), k = strlen(kill + 6);
		if (n >= k && strcmp(path + n - k, kill + 6) == 0)
			raise(SIGKILL);
	}
	if (hit("fsync", fd, NULL)) {
		errno = err;
		return -1;
	}
	return real(fd);
}

int close(int fd)
{
	if (!real_close)
		find_real();
	if (hit("close", fd, NULL)) {
		real_close(fd);
		errno = err;
		return -1;
	}
	return real_close(fd);
}

/* A board of its own process: opens path now (waiting, as a board does, while
 * the run holds the file), appends data and closes it. */
static pid_t board(const char *path, const char *data)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* None of the run's files: a lease belongs to the open file, and a
		 * copy of it here would hold the lease for a run killed meanwhile. */
		syscall(SYS_close_range, 3u, ~0u, 0u);
		int fd = open(path, O_WRONLY | O_APPEND);
		if (fd >= 0) {
			real_write(fd, data, strlen(data));
			real_close(fd);
		}
		_exit(0);
	}
	return pid;
}

static pid_t boards[2];

/* KFAULT_KILL: whether the call just made, naming a and b, is the one after
 * which the program dies. */
static void kill_after(const char *name, int result, const char *a, const char *b)
{
	const char *at = getenv("KFAULT_KILL");
	const char *colon = at ? strchr(at, ':') : NULL;
	if (result != 0 || !colon || strncmp(at, name, (size_t)(colon - at)) != 0 || name[colon - at])
		return;
	if (strstr(a, colon + 1) || strstr(b, colon + 1))
		raise(SIGKILL);
}

/* The run ends only once its boards have written. */
__attribute__((destructor)) static void wait_for_boards(void)
{
	for (int i = 0; i < 2; ++i)
		if (boards[i] > 0)
			waitpid(boards[i], NULL, 0);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	if (!real_write)
		find_real();
	return real_write(fd, buf, n);
}

/* KFAULT_OLD: a board that opened the log just before the working copy's
 * rename writes to the old file; KFAULT_NEW: one that opens the new log
 * right after it. */
int rename(const char *from, const char *to)
{
	REAL(int, rename, const char *, const char *);
	if (hit("rename", -1, to)) {
		errno = err;
		return -1;
	}
	if (!real_write)
		find_real();
	const char *old_data = getenv("KFAULT_OLD"), *new_data = getenv("KFAULT_NEW");
	if (!strstr(from, "act_new")) {
		int r = real(from, to);
		kill_after("rename", r, from, to);
		return r;
	}
	if (old_data && !boards[0]) {
		boards[0] = board(to, old_data);
		usleep(100000); /* it is in its open */
	}
	int r = real(from, to);
	kill_after("rename", r, from, to);
	if (r == 0 && new_data && !boards[1])
		boards[1] = board(to, new_data);
	return r;
}
