// pass_perf: runs the filter pass alone over a log, for timing it and for
// counting its instructions (valgrind --tool=callgrind), without the rest
// of a run (no options, no screen, no replacement).
//
//   pass_perf [-r RUNS] [-d CUTOFF] [-s] [-b BLOCK] [-n] LOG WORKING [DATED]
//
// The rules are those of "/E /L /R /I /NJOHN /D30 /O": the keywords EVENT,
// ILLEGAL, LOG-IN, JOHN, "on locally" and READY FOR CALLS, and entries
// dated before CUTOFF (MM/DD/YY, 30 days before the log's last day unless
// told) saved to DATED (/dev/null unless told). WORKING receives the kept
// lines and the trailer. -s runs the pass on one thread, -b sets its block
// size in bytes, -n keeps it to the instructions every x86-64 has. Each run
// reads the log from its start; the time of each run goes to standard error.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dates.h"
#include "dos_text.h"
#include "pass.h"
#include "trailer.h"

namespace {

[[noreturn]] void fail(const char *what, const char *name)
{
	fprintf(stderr, "pass_perf: %s %s: %s\n", what, name, strerror(errno));
	exit(1);
}

// The date of the log's last entry: the first "MM/DD/YY" of its last 4 KiB
// that is followed by the most text, i.e. the last one found.
int32_t last_day_of(int fd)
{
	off_t size = lseek(fd, 0, SEEK_END);
	char tail[4096];
	off_t from = size > off_t(sizeof tail) ? size - off_t(sizeof tail) : 0;
	ssize_t got = pread(fd, tail, sizeof tail, from);
	int32_t day = 0;
	for (ssize_t i = 0; i + 8 <= got; ++i)
		if (tail[i + 2] == '/' && tail[i + 5] == '/' && (i == 0 || tail[i - 1] == '\n'))
			day = day_number(std::string_view(tail + i, 8));
	return day;
}

// The processor time of the calling thread so far, in seconds.
double thread_seconds(void)
{
	struct rusage u;
	if (getrusage(RUSAGE_THREAD, &u) != 0)
		return 0;
	return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
	int runs = 1;
	const char *cutoff_text = nullptr;
	pass_tuning tuning;
	int opt;
	while ((opt = getopt(argc, argv, "r:d:sb:n")) != -1) {
		switch (opt) {
		case 'r':
			runs = atoi(optarg);
			break;
		case 'd':
			cutoff_text = optarg;
			break;
		case 's':
			tuning.threads = false;
			break;
		case 'b':
			tuning.block_size = size_t(atol(optarg));
			break;
		case 'n':
			tuning.widest = false;
			break;
		default:
			fprintf(stderr, "usage: pass_perf [-r RUNS] [-d MM/DD/YY] [-s] [-b BLOCK] [-n] LOG WORKING [DATED]\n");
			return 2;
		}
	}
	if (argc - optind < 2) {
		fprintf(stderr, "usage: pass_perf [-r RUNS] [-d MM/DD/YY] [-s] [-b BLOCK] [-n] LOG WORKING [DATED]\n");
		return 2;
	}
	const char *log_name = argv[optind], *working_name = argv[optind + 1];
	const char *dated_name = argc - optind > 2 ? argv[optind + 2] : "/dev/null";

	int log_fd = open(log_name, O_RDONLY | O_CLOEXEC);
	if (log_fd < 0)
		fail("cannot open", log_name);
	pass_rules rules;
	rules.keywords = {"EVENT", "ILLEGAL", "LOG-IN", "JOHN", "on locally", "READY FOR CALLS"};
	rules.age = true;
	rules.cutoff = cutoff_text ? day_number(cutoff_text) : last_day_of(log_fd) - 30;
	rules.save_aged = true;
	const std::string cutoff_shown = date_text(rules.cutoff);

	for (int run = 0; run < runs; ++run) {
		if (lseek(log_fd, 0, SEEK_SET) != 0)
			fail("cannot rewind", log_name);
		int working_fd = open(working_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (working_fd < 0)
			fail("cannot create", working_name);
		int dated_fd = open(dated_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (dated_fd < 0)
			fail("cannot create", dated_name);
		dos_in log{log_fd};
		dos_out working, dated;
		if (!dos_out_open(&working, working_fd) || !dos_out_open(&dated, dated_fd))
			fail("no memory for", "the streams");

		pass_counts counts;
		volatile sig_atomic_t stop = 0;
		auto t0 = std::chrono::steady_clock::now();
		const double cpu0 = thread_seconds();
		pass_end end = filter_log(log, working, &dated, false, rules, counts, stop, tuning);
		trailer_facts facts;
		facts.time_text = "12:00";
		facts.date_text = "01/01/00";
		facts.lines_read = counts.read.load();
		facts.lines_written = counts.written.load();
		bool trailer = end == pass_end::done && write_trailer(working, facts) && dos_flush(&working) &&
			       dos_flush(&dated);
		auto t1 = std::chrono::steady_clock::now();
		const double cpu = thread_seconds() - cpu0;
		if (!trailer) {
			fprintf(stderr, "pass_perf: the pass failed (end %d)\n", int(end));
			return 1;
		}
		fprintf(stderr, "run %d: %.4f s (%.4f s in the pass's thread), cutoff %s, %llu lines read, %llu written\n",
			run + 1, std::chrono::duration<double>(t1 - t0).count(), cpu, cutoff_shown.c_str(),
			(unsigned long long)counts.read.load(), (unsigned long long)counts.written.load());
		dos_out_close(&working);
		dos_out_close(&dated);
		close(working_fd);
		close(dated_fd);
	}
	close(log_fd);
	return 0;
}
