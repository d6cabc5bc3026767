/* A board that appends numbered entries to its activity log the ways a DOS
 * program does, for the tests that trim the log while it is written.
 *
 *   board_writer LOG [-m MODE] [-p] [-b] [-r RATE] [-n COUNT] [-t SECONDS]
 *                [-s FIRST] [-a EVERY] [-O OLDDATE] [-N NEWDATE]
 *
 * MODE (default open):
 *   open    per entry: open the log O_WRONLY (no O_APPEND), seek to its
 *           end, write the entry, close;
 *   split   the same, the entry in two writes, cut inside one of its lines
 *           (never right after a line end);
 *   hold    the log opened once and kept open: one seek to its end, then
 *           each entry written at the handle's running offset;
 *   buffer  the entries gathered and written only in chunks of 4096 bytes
 *           (cut anywhere), each chunk by open, seek to the end, write,
 *           close; what is left goes out when the writer stops.
 * -b        with hold: write in 4096-byte chunks as buffer does, through
 *           the handle kept open.
 * -p        pauses of about 1 ms after the open, after the seek and between
 *           the two writes of split, as a DOS program under an emulator
 *           makes them.
 * -r RATE   at most RATE entries a second (0: as fast as it can; default
 *           2000); the writer waits between entries with the log closed.
 * -n COUNT  stop after COUNT entries; -t SECONDS stop after that time
 *           (neither: until a signal).
 * -s FIRST  the first entry's number (default 1).
 * -a EVERY  every EVERY-th entry is dated OLDDATE (default 01/02/94), the
 *           others NEWDATE (default 03/15/94); 0 (default): all NEWDATE.
 *
 * Entry n, in DOS text (CR LF):
 *   DATE 10:00:00  Node 1  BOARD WRITER n logged on at 9600 bps  [20]
 *       Logged off entry n at 10:05, 5 min used
 *   --------------------
 * (an entry is judged by its first line; the body, like a real one, would
 * be judged as an entry of its own if a trailer ever came before it).
 *
 * SIGTERM or SIGINT stops it cleanly: the entry in hand is finished, the
 * buffer written out, the log closed. At the start it prints "ready" and at
 * the end "wrote COUNT last NUMBER waited OPENS longest MS ms" on stdout
 * (OPENS: the opens that took more than 2 ms, as while a trim held the log;
 * MS: the longest); on a failure a message on stderr and exit 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum mode { mode_open, mode_split, mode_hold, mode_buffer };

enum { chunk_size = 4096, entry_max = 256 };

static volatile sig_atomic_t stop_asked;

static void on_stop(int sig)
{
	(void)sig;
	stop_asked = 1;
}

static void fail(const char *what, const char *path)
{
	fprintf(stderr, "board_writer: %s %s: %s\n", what, path, strerror(errno));
	exit(1);
}

static void pause_ms(int on)
{
	if (!on)
		return;
	struct timespec t = {0, 1000 * 1000};
	/* A signal only cuts the pause short. */
	nanosleep(&t, NULL);
}

static double now_s(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_until(double when)
{
	double left = when - now_s();
	if (left <= 0)
		return;
	struct timespec t = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
	nanosleep(&t, NULL);
}

/* Opens that waited (a trim holding a lease on the log), and the longest. */
static unsigned long waited_opens;
static double longest_wait;

static int open_log(const char *path)
{
	double start = now_s();
	for (;;) {
		/* A trim that holds a lease on the log makes this open wait. */
		int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
		if (fd >= 0) {
			double took = now_s() - start;
			if (took > 0.002)
				waited_opens++;
			if (took > longest_wait)
				longest_wait = took;
			return fd;
		}
		if (errno != EINTR)
			fail("cannot open", path);
	}
}

static void write_all(int fd, const char *p, size_t n, const char *path)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			fail("cannot write", path);
		}
		p += w;
		n -= (size_t)w;
	}
}

static void seek_end(int fd, const char *path)
{
	if (lseek(fd, 0, SEEK_END) < 0)
		fail("cannot seek", path);
}

static void close_log(int fd, const char *path)
{
	if (close(fd) != 0)
		fail("cannot close", path);
}

/* One write of text at the end of the log, by open, seek, write, close. */
static void append_once(const char *path, const char *p, size_t n, int pauses)
{
	int fd = open_log(path);
	pause_ms(pauses);
	seek_end(fd, path);
	pause_ms(pauses);
	write_all(fd, p, n, path);
	close_log(fd, path);
}

static size_t format_entry(char *buf, unsigned long n, const char *date)
{
	int len = snprintf(buf, entry_max,
			   "%s 10:00:00  Node 1  BOARD WRITER %lu logged on at 9600 bps  [20]\r\n"
			   "    Logged off entry %lu at 10:05, 5 min used\r\n"
			   "--------------------\r\n",
			   date, n, n);
	if (len < 0 || len >= entry_max) {
		fprintf(stderr, "board_writer: an entry does not fit\n");
		exit(1);
	}
	return (size_t)len;
}

/* Where split cuts entry n: inside a line, never at its start (that is,
 * never right after a line end), spread over all three lines. */
static size_t split_point(const char *e, size_t len, unsigned long n)
{
	size_t at = 1 + (size_t)((n * 2654435761u) % (len - 2));
	while (at < len && (e[at - 1] == '\n' || e[at - 1] == '\r'))
		at++;
	return at < len ? at : len / 2;
}

int main(int argc, char **argv)
{
	if (argc < 2 || argv[1][0] == '-') {
		fprintf(stderr, "usage: board_writer LOG [-m open|split|hold|buffer] [-p] [-b] [-r RATE] "
				"[-n COUNT] [-t SECONDS] [-s FIRST] [-a EVERY] [-O OLDDATE] [-N NEWDATE]\n");
		return 2;
	}
	const char *path = argv[1];
	enum mode mode = mode_open;
	int pauses = 0, hold_buffered = 0;
	double rate = 2000, seconds = 0;
	unsigned long count = 0, first = 1, every = 0;
	const char *old_date = "01/02/94", *new_date = "03/15/94";
	int opt;
	optind = 2;
	while ((opt = getopt(argc, argv, "m:pbr:n:t:s:a:O:N:")) != -1) {
		switch (opt) {
		case 'm':
			if (!strcmp(optarg, "open"))
				mode = mode_open;
			else if (!strcmp(optarg, "split"))
				mode = mode_split;
			else if (!strcmp(optarg, "hold"))
				mode = mode_hold;
			else if (!strcmp(optarg, "buffer"))
				mode = mode_buffer;
			else {
				fprintf(stderr, "board_writer: no mode %s\n", optarg);
				return 2;
			}
			break;
		case 'p': pauses = 1; break;
		case 'b': hold_buffered = 1; break;
		case 'r': rate = strtod(optarg, NULL); break;
		case 'n': count = strtoul(optarg, NULL, 10); break;
		case 't': seconds = strtod(optarg, NULL); break;
		case 's': first = strtoul(optarg, NULL, 10); break;
		case 'a': every = strtoul(optarg, NULL, 10); break;
		case 'O': old_date = optarg; break;
		case 'N': new_date = optarg; break;
		default: return 2;
		}
	}

	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; /* no restart: a wait ends at once */
	if (sigaction(SIGTERM, &sa, NULL) != 0 || sigaction(SIGINT, &sa, NULL) != 0)
		fail("cannot catch signals for", path);

	int held = -1;
	if (mode == mode_hold) {
		held = open_log(path);
		pause_ms(pauses);
		seek_end(held, path);
	}
	static char chunk[chunk_size + entry_max];
	size_t chunked = 0;
	int chunks = mode == mode_buffer || (mode == mode_hold && hold_buffered);

	printf("ready\n");
	fflush(stdout);

	double start = now_s();
	unsigned long written = 0, n = first;
	while (!stop_asked && (count == 0 || written < count) &&
	       (seconds <= 0 || now_s() - start < seconds)) {
		if (rate > 0)
			sleep_until(start + (double)written / rate);
		if (stop_asked)
			break;
		char e[entry_max];
		const char *date = every && n % every == 0 ? old_date : new_date;
		size_t len = format_entry(e, n, date);
		if (chunks) {
			memcpy(chunk + chunked, e, len);
			chunked += len;
			if (chunked >= chunk_size) {
				if (mode == mode_hold)
					write_all(held, chunk, chunk_size, path);
				else
					append_once(path, chunk, chunk_size, pauses);
				chunked -= chunk_size;
				memmove(chunk, chunk + chunk_size, chunked);
			}
		} else if (mode == mode_hold) {
			write_all(held, e, len, path);
		} else if (mode == mode_open) {
			append_once(path, e, len, pauses);
		} else {
			size_t at = split_point(e, len, n);
			int fd = open_log(path);
			pause_ms(pauses);
			seek_end(fd, path);
			pause_ms(pauses);
			write_all(fd, e, at, path);
			pause_ms(pauses);
			write_all(fd, e + at, len - at, path);
			close_log(fd, path);
		}
		written++;
		n++;
	}
	if (chunked > 0) {
		if (mode == mode_hold)
			write_all(held, chunk, chunked, path);
		else
			append_once(path, chunk, chunked, pauses);
	}
	if (held >= 0)
		close_log(held, path);
	printf("wrote %lu last %lu waited %lu longest %.0f ms\n", written, written ? n - 1 : 0, waited_opens,
	       longest_wait * 1000);
	return fflush(stdout) == 0 ? 0 : 1;
}
