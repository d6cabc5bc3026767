/* Holds the program once, at one moment, until the test lets it go.
 * KHOLD_FILE is the log's file as /proc/self/fd shows it; KHOLD_AT is the
 * moment: "read" (the default), right after the first read of the log
 * (read or readv: a look at the log's end by pread does not count);
 * "lease", just before the first request of a write lease on the log.
 * KHOLD_DIR is a directory holding the FIFO "go": the shim writes "held"
 * there (the byte count that read returned; 0 at a lease), then waits for
 * a byte from "go". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int held;

static int holds_at(const char *moment)
{
	const char *at = getenv("KHOLD_AT");
	return strcmp(at ? at : "read", moment) == 0;
}

static int is_log(int fd)
{
	const char *want = getenv("KHOLD_FILE");
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, sizeof path - 1);
	if (!want || n < 0)
		return 0;
	path[n] = 0;
	return strcmp(path, want) == 0;
}

static void hold(ssize_t got)
{
	const char *dir = getenv("KHOLD_DIR");
	char temp[4096], name[4096], text[32];
	held = 1;
	if (!dir)
		return;
	snprintf(temp, sizeof temp, "%s/held.tmp", dir);
	snprintf(name, sizeof name, "%s/held", dir);
	int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	if (fd < 0)
		return;
	int len = snprintf(text, sizeof text, "%zd", got);
	if (write(fd, text, (size_t)len) != len || close(fd) != 0 || rename(temp, name) != 0)
		return;
	snprintf(name, sizeof name, "%s/go", dir);
	fd = open(name, O_RDONLY);
	if (fd >= 0) {
		char c;
		while (read(fd, &c, 1) < 0)
			;
		close(fd);
	}
}

#define REAL(ret, name, ...) \
	static ret (*real)(__VA_ARGS__); \
	if (!real) real = (ret (*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

ssize_t read(int fd, void *buf, size_t n)
{
	REAL(ssize_t, read, int, void *, size_t);
	ssize_t got = real(fd, buf, n);
	if (!held && got > 0 && holds_at("read") && is_log(fd))
		hold(got);
	return got;
}

ssize_t readv(int fd, const struct iovec *iov, int count)
{
	REAL(ssize_t, readv, int, const struct iovec *, int);
	ssize_t got = real(fd, iov, count);
	if (!held && got > 0 && holds_at("read") && is_log(fd))
		hold(got);
	return got;
}

#define FCNTL(name) \
	int name(int fd, int cmd, ...) \
	{ \
		REAL(int, name, int, int, long); \
		va_list ap; \
		va_start(ap, cmd); \
		long arg = va_arg(ap, long); \
		va_end(ap); \
		if (!held && cmd == F_SETLEASE && arg == F_WRLCK && holds_at("lease") && is_log(fd)) \
			hold(0); \
		return real(fd, cmd, arg); \
	}

FCNTL(fcntl)
FCNTL(fcntl64)

/* KBOARD_LATE: a board that opens the log just before the working copy is
 * renamed over it (and so waits while the run holds the log), then
 * appends that text and closes it (KBOARD_LINGER: that many seconds
 * later). It makes the file KBOARD_MARK first, holding its pid. */
int rename(const char *from, const char *to)
{
	REAL(int, rename, const char *, const char *);
	const char *late = getenv("KBOARD_LATE"), *mark = getenv("KBOARD_MARK");
	static int done;
	if (late && mark && !done && strstr(from, "act_new")) {
		done = 1;
		volatile int *opening = mmap(NULL, sizeof *opening, PROT_READ | PROT_WRITE,
					     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		pid_t pid = opening == MAP_FAILED ? -1 : fork();
		if (pid == 0) {
			/* None of the run's files: a lease belongs to the open file,
			 * and a copy of it here would hold the lease for the run. */
			syscall(SYS_close_range, 3u, ~0u, 0u);
			int fd = open(mark, O_WRONLY | O_CREAT, 0600);
			if (fd >= 0) {
				dprintf(fd, "%d", (int)getpid());
				close(fd);
			}
			*opening = 1;
			fd = open(to, O_WRONLY);
			*opening = 2;
			if (fd >= 0 && lseek(fd, 0, SEEK_END) >= 0) {
				ssize_t n = write(fd, late, strlen(late));
				(void)n;
			}
			*opening = 3;
			const char *linger = getenv("KBOARD_LINGER");
			if (linger)
				sleep((unsigned)atoi(linger));
			_exit(0);
		}
		/* Until it is in its open, and 30 ms more for the open to wait
		 * on the run's lease; an open that no lease holds up is let
		 * finish its write first, however loaded the machine (only
		 * sleeps: the calls of the run from here on are counted). */
		struct timespec t = {0, 1000 * 1000};
		for (int i = 0; pid > 0 && !*opening && i < 5000; i++)
			nanosleep(&t, NULL);
		for (int i = 0; pid > 0 && *opening < 2 && i < 30; i++)
			nanosleep(&t, NULL);
		for (int i = 0; pid > 0 && *opening == 2 && i < 5000; i++)
			nanosleep(&t, NULL);
	}
	return real(from, to);
}
