// KADROVEN: trims the activity log of a bulletin-board host.
//
// One pass copies the log into a working copy next to it, leaving out whole
// entries of the kinds the options name; entries dropped for their age can be
// saved in a dated file, which can then go into a ZIP archive. The working
// copy gets a summary trailer and takes the log's place.
#include "kadroven.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "archive.h"
#include "file_ops.h"
#include "find_text.h"
#include "fromjul.h"
#include "line2.h"
#include "screen/screen.h"
#include "status_screen.h"
#include "tojul.h"

int16_t name_flag, date_flag, sysop_flag, bbs_flag, closed_flag, local_flag;
int16_t ready_flag, event_flag, tmp_flag, illegal_flag, out_flag, zip_flag;
int16_t idate;
int32_t system_date;
std::string user_pattern, security_pattern, archive_pattern;
std::string out_name, log_name, test, test1, test4, zipname;
int64_t line_read, line_write;
namespace streams {
dos_in in;
dos_out out;
dos_out log;
} // namespace streams
volatile sig_atomic_t broken_by;

namespace {

using streams::in;
using streams::log;
using streams::out;

const char credit[] = "the KADROVEN developers";

// The files of the run, as main opened them.
const char *log_path;           // the log, as typed
struct stat log_stat;           // the log when it was opened
int in_fd = -1;
int out_fd = -1;
int out_lock_fd = -1;           // keeps the working copy locked once it is closed
int log_fd = -1;
bool log_created;               // this run created the dated file
off_t log_size_before;          // its size before the run
bool log_needs_break;           // its old content does not end with a line end
bool screen_started;            // initialize has run, normal_exit has not
pass_counts counts;             // line_read and line_write, for the status screen

[[noreturn]] void fail(int code, const char *what, const std::string &name)
{
	fprintf(stderr, "KADROVEN ERROR: %s %s\n", what, name.c_str());
	exit(code);
}

[[noreturn]] void option_fail(int code, const char *text)
{
	fputs(text, stdout);
	exit(code);
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens an output file by name without following a link standing there and
// refuses anything but a regular file that is not the log. Returns the
// descriptor, or -1.
int open_output(const std::string &name, bool *created)
{
	if (name == log_path)
		return -1;
	int base = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	int fd = open(name.c_str(), base | O_CREAT | O_EXCL, log_stat.st_mode & 0777);
	*created = fd >= 0;
	if (fd < 0 && errno == EEXIST)
		fd = open(name.c_str(), base);
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || same_file(st, log_stat)) {
		close(fd);
		return -1;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	if (*created) {
		// A new file gets the log's owner, group and permission bits, where
		// the process may give them.
		if (fchown(fd, log_stat.st_uid, log_stat.st_gid) != 0) {
		}
		fchmod(fd, log_stat.st_mode & 0777);
	}
	return fd;
}

// ---- the start of the run ------------------------------------------------

void open_log(void)
{
	in_fd = open(log_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (in_fd < 0 || fstat(in_fd, &log_stat) != 0 || S_ISDIR(log_stat.st_mode))
		fail(2, "Cannot open", log_path);
	fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);
	if (flock(in_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
		fail(2, "Cannot lock", log_path);
	if (!dos_in_open(&in, in_fd))
		fail(2, "Cannot open", log_path);
}

void create_working_copy(const std::string &prefix, const std::string &ext)
{
	out_name = prefix + "act_new" + ext;
	bool created;
	out_fd = open_output(out_name, &created);
	if (out_fd < 0)
		fail(3, "Cannot open", out_name);
	// Two logs of one directory share the working copy's name.
	if (flock(out_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
		fail(3, "Cannot lock", out_name);
	if (!created) {
		if (ftruncate(out_fd, 0) != 0)
			fail(3, "Cannot open", out_name);
		if (fchown(out_fd, log_stat.st_uid, log_stat.st_gid) != 0) {
		}
		fchmod(out_fd, log_stat.st_mode & 0777);
	}
	if (!dos_out_open(&out, out_fd))
		fail(3, "Cannot open", out_name);
}

// Creates the dated file, or opens the one an earlier run of the day left
// to append to it.
void create_dated_file(void)
{
	log_fd = open_output(log_name, &log_created);
	struct stat st;
	if (log_fd < 0 || fstat(log_fd, &st) != 0)
		fail(3, "Cannot open", log_name);
	struct stat out_st;
	if (fstat(out_fd, &out_st) == 0 && same_file(st, out_st))
		fail(3, "Cannot open", log_name);
	log_size_before = st.st_size;
	if (st.st_size > 0) {
		char last = '\n';
		if (pread(log_fd, &last, 1, st.st_size - 1) != 1)
			fail(3, "Cannot open", log_name);
		log_needs_break = last != '\n';
	}
	if (lseek(log_fd, 0, SEEK_END) < 0 || !dos_out_open(&log, log_fd))
		fail(3, "Cannot open", log_name);
}

bool in_range(unsigned char c, int low, int high)
{
	return c >= low && c <= high;
}

void age_option(const char *text, const std::string &prefix, const std::string &ext)
{
	if (!in_range(text[0], '0', '9'))
		option_fail(5, "KADROVEN ERROR: Invalid date.\n");
	long count = 0;
	for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
		count = count * 10 + (*p - '0');
		if (count > INT16_MAX)
			option_fail(5, "KADROVEN ERROR: Invalid date.\n");
	}
	if (date_flag)
		return; // the first /D decides the count and the dated file
	date_flag = 1;
	idate = int16_t(count);

	system_date = tojul(today_text()) - int32_t(idate);
	char date[16];
	fromjul(system_date, date);
	test = date;
	fromjul(system_date - 1, date);
	test4 = date;
	test1 = test4.substr(0, 2) + test4.substr(3, 2) + test4.substr(6, 2);
	log_name = prefix + test1 + ext;
	test1 += ext;
	create_dated_file();
}

void scan_option(char *arg, const std::string &prefix, const std::string &ext)
{
	for (char *p = arg; *p; ++p)
		if (*p >= 'a' && *p <= 'z')
			*p = char(*p - 'a' + 'A');

	if (const char *p = strstr(arg, "/N")) {
		if (!in_range(p[2], 33, 90))
			option_fail(4, "KADROVEN ERROR: Invalid name.\n");
		name_flag = 1;
		user_pattern = p + 2;
	}
	if (const char *p = strstr(arg, "/D"))
		age_option(p + 2, prefix, ext);
	if (const char *p = strstr(arg, "/S")) {
		if (p[2] != '[' || !in_range(p[3], 48, 90))
			option_fail(4, "KADROVEN ERROR: Invalid security name.\n");
		sysop_flag = 1;
		security_pattern = p + 2;
	}
	struct {
		const char *tag;
		int16_t *flag;
	} const plain[] = {
		{"/B", &bbs_flag},   {"/C", &closed_flag}, {"/L", &local_flag},
		{"/R", &ready_flag}, {"/E", &event_flag},  {"/T", &tmp_flag},
		{"/I", &illegal_flag}, {"/O", &out_flag},
	};
	for (const auto &option : plain)
		if (strstr(arg, option.tag))
			*option.flag = 1;
	if (const char *p = strstr(arg, "/Z")) {
		if (!in_range(p[2], 48, 90))
			option_fail(4, "KADROVEN ERROR: Illegal archive name.\n");
		zip_flag = 1;
		archive_pattern = p + 2;
		zipname = archive_pattern;
	}
}

// ---- the pass ------------------------------------------------------------

constexpr std::string_view delim = "--------------------";

bool is_separator(const char *line, size_t len)
{
	// The usual separator line starts with its hyphens.
	if (len >= delim.size() && memcmp(line, delim.data(), delim.size()) == 0)
		return true;
	// Twenty hyphens in a row cover one byte of every position modulo 20:
	// only the runs of hyphens through positions 19, 39, ... need measuring.
	for (size_t i = delim.size() - 1; i < len; i += delim.size()) {
		if (line[i] != '-')
			continue;
		size_t first = i, end = i + 1;
		while (first > 0 && line[first - 1] == '-')
			--first;
		while (end < len && line[end] == '-')
			++end;
		if (end - first >= delim.size())
			return true;
	}
	return false;
}

bool ends_line(const char *line, size_t len)
{
	return len > 0 && line[len - 1] == '\n';
}

enum verdict { keep_entry, drop_entry, save_entry };

// The keyword rules of the options given, in the order they are tried;
// filled by get_info.
std::vector<std::string_view> rules;

// An entry is judged by its first line.
verdict judge(const char *line, size_t len)
{
	char padded[dos_line_max + find_text_padding];
	memcpy(padded, line, len);
	memset(padded + len, 0, find_text_padding);
	for (std::string_view text : rules)
		if (holds_text(padded, len, text))
			return drop_entry;
	if (date_flag) {
		const char *slash = static_cast<const char *>(memchr(line, '/', len));
		if (slash) {
			size_t start = size_t(slash - line) < 2 ? 0 : size_t(slash - line) - 2;
			int32_t rec_date = tojul(std::string_view(line + start, len - start));
			if (rec_date < system_date)
				return out_flag ? save_entry : drop_entry;
		}
	}
	return keep_entry;
}

// Where the pass stands after handing on the rest of a long line.
enum rest { rest_done, rest_end, rest_read_failed, rest_write_failed };

// The rest of a long separator line that went to `to` follows it there,
// piece by piece, untested. *last_held_delim tells whether its last piece
// holds the twenty hyphens.
rest copy_rest_of_line(dos_out *to, bool *last_held_delim)
{
	for (;;) {
		const char *line;
		size_t len;
		dos_status st = dos_read_line(&in, &line, &len);
		if (st == dos_end)
			return rest_end;
		if (st == dos_fail)
			return rest_read_failed;
		if (!dos_write_line(to, line, len))
			return rest_write_failed;
		if (to == &out)
			write_line();
		read_line();
		if (ends_line(line, len)) {
			*last_held_delim = is_separator(line, len);
			return rest_done;
		}
	}
}

pass_result rest_failure(rest r, dos_out *to)
{
	return r == rest_read_failed ? pass_read_failed : to == &out ? pass_out_failed : pass_log_failed;
}

// Writes one line to the working copy and counts it.
bool copy_line(const char *line, size_t len)
{
	if (!dos_write_line(&out, line, len))
		return false;
	write_line();
	return true;
}

pass_result filter(void)
{
	int delim_flag = 0;
	const char *line;
	size_t len;
	for (;;) {
		if (broken_by)
			return pass_broken;
		dos_status st = dos_read_line(&in, &line, &len);
		if (st == dos_end)
			return pass_done;
		if (st == dos_fail)
			return pass_read_failed;

		if (is_separator(line, len)) {
			if (delim_flag) {
				read_line();
				continue;
			}
			if (!copy_line(line, len))
				return pass_out_failed;
			delim_flag = 1;
			read_line();
			if (!ends_line(line, len)) {
				bool held = true;
				rest r = copy_rest_of_line(&out, &held);
				if (r == rest_end)
					return pass_done;
				if (r != rest_done)
					return rest_failure(r, &out);
				delim_flag = held ? 1 : 0;
			}
			continue;
		}

		verdict v = delim_flag ? judge(line, len) : keep_entry;
		if (v == keep_entry) {
			if (!copy_line(line, len))
				return pass_out_failed;
			delim_flag = 0;
			read_line();
			continue;
		}

		// Drop or save the whole entry, through its closing separator line.
		dos_out *to = v == save_entry ? &log : nullptr;
		if (to && log_needs_break) {
			if (!dos_write(to, "\n", 1))
				return pass_log_failed;
			log_needs_break = false;
		}
		if (to && !dos_write_line(to, line, len))
			return pass_log_failed;
		read_line();
		for (;;) {
			st = dos_read_line(&in, &line, &len);
			if (st == dos_end)
				return pass_done;
			if (st == dos_fail)
				return pass_read_failed;
			if (to && !dos_write_line(to, line, len))
				return pass_log_failed;
			read_line();
			if (is_separator(line, len)) {
				if (to && !ends_line(line, len)) {
					bool held;
					rest r = copy_rest_of_line(to, &held);
					if (r == rest_end)
						return pass_done;
					if (r != rest_done)
						return rest_failure(r, to);
				}
				break;
			}
		}
	}
}

bool write_trailer(void)
{
	// The trailer starts on a line of its own.
	if (out.line_open && !dos_write(&out, "\n", 1))
		return false;

	std::string text = time_of_day_text();
	text += " Activity log stripped by KADROVEN v2.1 on ";
	text += today_text();
	text += " \n";
	if (!dos_write(&out, text.data(), text.size()) || !draw_line(&out, 1, 80, 1))
		return false;

	text.clear();
	if (date_flag && out_flag) {
		if (zip_flag)
			text += "      File " + test1 + " moved into archive file " + zipname + "\n";
		text += "      Log entries dated on or before " + test4 + " saved in file " + test1 + "\n";
	}
	text += "      Lines read = " + std::to_string(line_read) +
		", Lines written = " + std::to_string(line_write) +
		", Lines stripped = " + std::to_string(line_read - line_write) + "\n";
	if (!dos_write(&out, text.data(), text.size()) || !draw_line(&out, 1, 80, 1))
		return false;
	text = "      ===>>> Brought to you by ";
	text += credit;
	text += " <<<===\n";
	text += std::string(79, '-') + "\n";
	return dos_write(&out, text.data(), text.size());
}

// ---- the end of the run --------------------------------------------------

// Takes back what a run that did not finish wrote: the partial working copy
// goes, and the dated file returns to what it was before the run.
void discard_outputs(void)
{
	if (out_fd >= 0 || out_lock_fd >= 0)
		unlink(out_name.c_str());
	if (log_fd >= 0) {
		if (log_created)
			unlink(log_name.c_str());
		else if (ftruncate(log_fd, log_size_before) == 0)
			fsync(log_fd);
	}
}

[[noreturn]] void give_up(const char *what, const std::string &name, bool discard = true)
{
	if (discard)
		discard_outputs();
	if (screen_started)
		normal_exit();
	fail(6, what, name);
}

[[noreturn]] void end_on_signal(bool discard)
{
	if (discard)
		discard_outputs();
	if (screen_started)
		normal_exit();
	int sig = broken_by;
	exit(128 + sig);
}

// Flushes and closes an output file, after syncing it to the disk when the
// log is to be replaced by it or relies on it. False when any of it failed.
bool finish_output(dos_out *stream, int *fd, bool durable)
{
	bool ok = dos_flush(stream) && (!durable || fsync(*fd) == 0);
	dos_out_close(stream);
	if (close(*fd) != 0)
		ok = false;
	*fd = -1;
	return ok;
}

void close_streams(void)
{
	// With /T the log stays as it is and still holds every line: nothing
	// then waits for the copies to reach the disk.
	bool durable = !tmp_flag;
	dos_in_close(&in); // the descriptor stays open: it holds the lock
	out_lock_fd = dup(out_fd);
	if (out_lock_fd < 0 || !finish_output(&out, &out_fd, durable))
		give_up("Cannot write", out_name);
	if (log_fd >= 0) {
		// The descriptor stays open, to cut the file back should the run
		// still fail.
		bool ok = dos_flush(&log) && (!durable || fsync(log_fd) == 0);
		dos_out_close(&log);
		if (!ok)
			give_up("Cannot write", log_name);
		if (log_created && durable)
			sync_directory(directory_of(log_name));
	}
}

// Whatever reached the old log after the pass read its end (a writer that
// had it open) goes, unchanged, to the end of the new log.
bool carry_tail(void)
{
	if (in.ended)
		return true;
	char block[64 * 1024];
	bool carried = false;
	for (;;) {
		ssize_t got = read(in_fd, block, sizeof block);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		// The board may append to the new log meanwhile: each block goes
		// to the end the file has when it is written, over nothing.
		if (!carried) {
			int flags = fcntl(out_lock_fd, F_GETFL);
			if (flags < 0 || fcntl(out_lock_fd, F_SETFL, flags | O_APPEND) != 0)
				return false;
		}
		carried = true;
		if (!write_all(out_lock_fd, block, size_t(got)))
			return false;
	}
	return !carried || fsync(out_lock_fd) == 0;
}

void replace_log(void)
{
	std::string target = log_path;
	struct stat st;
	if (lstat(log_path, &st) == 0 && S_ISLNK(st.st_mode)) {
		char *resolved = realpath(log_path, nullptr);
		if (!resolved)
			give_up("Cannot replace", log_path, false);
		target = resolved;
		free(resolved);
	}
	if (rename(out_name.c_str(), target.c_str()) != 0)
		give_up("Cannot replace", log_path, false);
	sync_directory(directory_of(target));
	if (!carry_tail())
		give_up("Cannot write", log_path, false);
}

void archive_dated_file(void)
{
	std::string zip_path = archive_pattern;
	for (char &c : zip_path)
		if (c == '\\')
			c = '/';
	struct stat zst, lst;
	bool same = zip_path == log_name ||
		    (stat(zip_path.c_str(), &zst) == 0 && stat(log_name.c_str(), &lst) == 0 && same_file(zst, lst));
	if (same || !archive_add(zip_path, log_name, test1, log_stat.st_mode & 0777))
		fail(6, "Cannot archive", log_name);
	if (unlink(log_name.c_str()) == 0)
		sync_directory(directory_of(log_name));
}

void on_signal(int sig)
{
	if (!broken_by)
		broken_by = sig;
}

void catch_signals(void)
{
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no restart: a wait ends at once
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
	sigaction(SIGQUIT, &sa, nullptr);
}

// The status screen's option lines of the options in force.
std::vector<std::string> option_lines(void)
{
	struct {
		bool shown;
		std::string text;
	} const lines[] = {
		{name_flag == 1, "Username: " + user_pattern},
		{date_flag == 1, "Entries Before: " + test},
		{event_flag == 1, "System Events"},
		{sysop_flag == 1, "Sysop Logons"},
		{local_flag == 1, "Local Logons"},
		{ready_flag == 1, "Ready for calls"},
		{bbs_flag == 1, "BBS Errors"},
		{illegal_flag == 1, "Illegal & Failed Logons"},
		{closed_flag == 1, "Closed Board Logons"},
		{tmp_flag == 1, "Make Temporary File"},
		{out_flag == 1 && date_flag == 1, "Make Output File"},
		{zip_flag == 1 && date_flag == 1 && out_flag == 1, "Make ZIP File"},
	};
	std::vector<std::string> shown;
	for (const auto &line : lines)
		if (line.shown)
			shown.push_back(line.text);
	return shown;
}

} // namespace

// ---- the main module's own operations -----------------------------------

void message(void)
{
	fputs("\n"
	      "KADROVEN - Wildcat! 3.x Activity Log Stripper Version 2.1\n"
	      "\n"
	      "Usage: KADROVEN [path]logfile [options]\n"
	      "Options summary - consult KADROVEN documentation for additional information\n"
	      "   /L = delete local logons     /T = create temporary file\n"
	      "   /E = delete events           /R = delete ready for calls\n"
	      "   /B = delete BBS errors       /I = delete illegal & failed logons\n"
	      "   /C = delete closed BBS logons\n"
	      "   /S[security] = delete sysop logons, security = sysop security level\n"
	      "   /Dnn = delete entries older than nn days\n"
	      "   /O = save entries deleted by /D in a separate file\n"
	      "   /Nusername = delete all entries with username\n"
	      "   /Zfilename = store deleted entries in a zip file named filename\n",
	      stdout);
}

void read_line(void)
{
	++line_read;
	counts.read.store(uint64_t(line_read), std::memory_order_relaxed);
}

void write_line(void)
{
	++line_write;
	counts.written.store(uint64_t(line_write), std::memory_order_relaxed);
}

pass_result get_info(const std::string &name, const std::string &sysop_name)
{
	rules.clear();
	rules.reserve(9);
	for (auto [flag, text] : {std::pair<const int16_t *, std::string_view>
		     {&event_flag, "EVENT"}, {&bbs_flag, "BBS ERROR"}, {&illegal_flag, "ILLEGAL"},
		     {&illegal_flag, "LOG-IN"}, {&closed_flag, "CLOSED"}, {&name_flag, name},
		     {&local_flag, "on locally"}, {&ready_flag, "READY FOR CALLS"}, {&sysop_flag, sysop_name}})
		if (*flag)
			rules.emplace_back(text);
	pass_result r = filter();
	if (r != pass_done)
		return r;
	return write_trailer() ? pass_done : pass_out_failed;
}

void initialize(void)
{
	screen_started = true;
	status_screen_start(option_lines());
}

void normal_exit(void)
{
	status_screen_finish();
	screen_started = false;
}

int main(int argc, char **argv)
{
	// A file-size limit makes a write fail instead of ending the process.
	signal(SIGXFSZ, SIG_IGN);
	// A break from the very start is taken at the run's next step, so that
	// what the start created is taken back too.
	catch_signals();

	if (argc < 3) {
		message();
		exit(1);
	}
	log_path = argv[1];
	open_log();

	std::string path = log_path;
	size_t slash = path.rfind('/');
	std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
	std::string file = path.substr(prefix.size());
	size_t dot = file.find('.');
	std::string ext = dot == std::string::npos ? "" : file.substr(dot);

	create_working_copy(prefix, ext);
	for (int i = 2; i < argc; ++i)
		scan_option(argv[i], prefix, ext);
	if (broken_by)
		end_on_signal(true);

	initialize();
	status_screen_follow(counts);
	pass_result passed = get_info(user_pattern, security_pattern);
	status_screen_settle(counts);
	switch (passed) {
	case pass_done:
		break;
	case pass_read_failed:
		give_up("Cannot read", log_path);
	case pass_out_failed:
		give_up("Cannot write", out_name);
	case pass_log_failed:
		give_up("Cannot write", log_name);
	case pass_broken:
		end_on_signal(true);
	}
	if (broken_by)
		end_on_signal(true);
	close_streams();
	if (broken_by)
		end_on_signal(true);
	if (!tmp_flag)
		replace_log();

	if (!broken_by)
		status_screen_pause();
	normal_exit();

	if (broken_by)
		end_on_signal(false);
	if (zip_flag && date_flag && out_flag)
		archive_dated_file();
	if (broken_by)
		end_on_signal(false);
	if (date_flag && !out_flag && log_created && unlink(log_name.c_str()) == 0)
		sync_directory(directory_of(log_name));
	exit(0);
}
