// genlog: writes a made-up activity log of about a given size, the same for
// the same seed, for timing the trimmer on logs of any size.
//
//   genlog [-o FILE] [-e YYYY-MM-DD] [-n DAYS] SIZE SEED
//
// SIZE is a byte count with an optional K, M or G (1024-based). The log is
// DOS text (CR LF) and ends at the first entry end at or past SIZE bytes.
// Its entries run in time order over DAYS days (60 unless told) that end on
// the -e day (today unless told), so that an age cut of /D30 falls in the
// middle. Dates are written MM/DD/YY with the year's last two digits, as
// the host writes them.
//
// The mix follows a busy board: mostly user calls with a few lines of
// activity each and a ready notice after most calls, then failed and illegal
// logons, events, local and sysop logons, closed-board turn-aways and the odd
// board error. About one entry in a hundred is followed by a second
// separator line, a few user calls carry an upload description longer than
// 99 bytes, and some name an event in a later line (only the first line of
// an entry decides its fate). Long lines never hold a keyword or a hyphen
// run, so a filter that reads whole lines agrees with one that reads 99-byte
// pieces.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// ---- randomness ----------------------------------------------------------

uint64_t rng_state;

uint64_t next_random(void)
{
	// splitmix64
	uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

// A number from 0 to n - 1.
uint32_t below(uint32_t n)
{
	return uint32_t(((next_random() >> 32) * n) >> 32);
}

// A number from low to high.
uint32_t between(uint32_t low, uint32_t high)
{
	return low + below(high - low + 1);
}

bool chance(uint32_t per_thousand)
{
	return below(1000) < per_thousand;
}

template <size_t n>
std::string_view pick(const std::string_view (&list)[n])
{
	return list[below(uint32_t(n))];
}

// ---- output --------------------------------------------------------------

int out_fd = 1;
char out_buf[1 << 20];
size_t out_len;
uint64_t out_total;

void write_all(const char *p, size_t n)
{
	while (n > 0) {
		ssize_t put = write(out_fd, p, n);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0) {
			perror("genlog: write");
			exit(1);
		}
		p += put;
		n -= size_t(put);
	}
}

void flush_out(void)
{
	write_all(out_buf, out_len);
	out_len = 0;
}

// The line being built; lines stay well under its size.
char line[1024];
size_t line_len;

void add(std::string_view s)
{
	memcpy(line + line_len, s.data(), s.size());
	line_len += s.size();
}

void add_number(uint32_t n)
{
	char digits[12];
	int k = 0;
	do {
		digits[k++] = char('0' + n % 10);
		n /= 10;
	} while (n);
	while (k)
		line[line_len++] = digits[--k];
}

void add_two(uint32_t n)
{
	line[line_len++] = char('0' + n / 10 % 10);
	line[line_len++] = char('0' + n % 10);
}

// A count with thousands commas, as the host shows byte counts.
void add_grouped(uint32_t n)
{
	if (n >= 1000) {
		add_grouped(n / 1000);
		line[line_len++] = ',';
		uint32_t r = n % 1000;
		line[line_len++] = char('0' + r / 100);
		add_two(r % 100);
		return;
	}
	add_number(n);
}

void end_line(void)
{
	line[line_len++] = '\r';
	line[line_len++] = '\n';
	if (out_len + line_len > sizeof out_buf)
		flush_out();
	memcpy(out_buf + out_len, line, line_len);
	out_len += line_len;
	out_total += line_len;
	line_len = 0;
}

void separator(void)
{
	add("--------------------");
	end_line();
}

// ---- dates ---------------------------------------------------------------

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
	y -= m <= 2;
	const int64_t era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = unsigned(y - era * 400);
	const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
	z += 719468;
	const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const unsigned doe = unsigned(z - era * 146097);
	const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const unsigned mp = (5 * doy + 2) / 153;
	*d = doy - (153 * mp + 2) / 5 + 1;
	*m = mp < 10 ? mp + 3 : mp - 9;
	*y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// MM/DD/YY of a day.
void format_date(int64_t day, char *out)
{
	int64_t y;
	unsigned m, d;
	civil_from_days(day, &y, &m, &d);
	const unsigned parts[3] = {m, d, unsigned(y % 100)};
	for (int i = 0; i < 3; ++i) {
		out[3 * i] = char('0' + parts[i] / 10);
		out[3 * i + 1] = char('0' + parts[i] % 10);
		if (i < 2)
			out[3 * i + 2] = '/';
	}
}

void add_date(int64_t day)
{
	format_date(day, line + line_len);
	line_len += 8;
}

// The stamp of the entry being written.
int64_t stamp_day = INT64_MIN;
char stamp_date[9]; // MM/DD/YY
uint32_t stamp_second; // of the day
uint32_t stamp_minute; // of the day

void set_stamp(int64_t day, uint32_t second)
{
	if (day != stamp_day) {
		stamp_day = day;
		format_date(day, stamp_date);
	}
	stamp_second = second;
	stamp_minute = second / 60;
}

// "MM/DD/YY HH:MM:SS  Node N  ", the head of every first line.
void add_head(uint32_t node)
{
	add(stamp_date);
	line[line_len++] = ' ';
	add_two(stamp_minute / 60);
	line[line_len++] = ':';
	add_two(stamp_minute % 60);
	line[line_len++] = ':';
	add_two(stamp_second % 60);
	add("  Node ");
	add_number(node);
	add("  ");
}

void add_clock(uint32_t minute)
{
	minute %= 24 * 60;
	add_two(minute / 60);
	line[line_len++] = ':';
	add_two(minute % 60);
}

// ---- the board -----------------------------------------------------------

const std::string_view first_names[] = {
	"JOHN", "ALICE", "BORIS", "DEB", "GREG", "NINA", "OSCAR", "RUTH", "WES",
	"YUKI", "PAT", "TERRY", "MARTA", "HUGO", "IRENE", "KEN", "LUIS", "OLGA",
	"PETER", "SANJAY", "TINA", "VICTOR", "ZOE", "ARNE", "CARMEN", "DMITRI",
	"FAYE", "GIL", "HANNA", "IVAN", "JUNE", "KOFI", "LARS", "MEI", "NOEL",
	"ODETTE", "RAFAEL", "SUSAN", "TOMAS", "URSULA",
};
const std::string_view last_names[] = {
	"DOE", "MERRIVALE", "KALNINS", "ODUYA", "TALLIS", "FERRO", "PELL",
	"ABERNATHY", "CORDELL", "TANABE", "GREENE", "WU", "SOLBERG", "BRANDT",
	"QUILL", "MORROW", "VEGA", "PETROVA", "LINDQVIST", "RAO", "HALVORSEN",
	"MBEKI", "FONTAINE", "OKAFOR", "DRUMMOND", "NAKAMURA", "VOSS", "ESPINOZA",
	"HARLOW", "KOWALSKI", "MCBRIDE", "ROSSI", "STRAND", "THORNE", "WEBER",
	"YATES", "ZIMMER", "BALLARD", "CASTELLANO", "DUNMORE",
};
const std::string_view sysop_name = "LENA HOLT";
const std::string_view speeds[] = {"2400", "9600", "14400", "14400", "16800", "19200", "28800", "28800", "33600"};
const std::string_view levels[] = {"[10]", "[10]", "[10]", "[20]", "[20]", "[30]", "[50]", "[60]"};
const std::string_view conferences[] = {
	"Main Board", "Programming", "Ham Radio", "For Sale", "Genealogy",
	"Astronomy", "Local Politics", "Gardening", "Shareware Authors", "Retro Games",
};
const std::string_view file_stems[] = {
	"STARMAP", "TAXCALC", "FONTPAK", "BUDGET", "CHESSW", "MODTUNE", "QSORT",
	"ZAPDIR", "GENEALG", "WXCHART", "PIANO", "EDLINX", "ORBIT", "KEYMAC",
};
const std::string_view doors[] = {
	"Galactic Trader", "Dungeon of Rime", "Trivia Night", "Lunar Lander",
	"Word Ladder", "Stock Pit",
};
const std::string_view descriptions[] = {
	"A small desktop planetarium: shows the sky for any date and place, with rise and set times for the planets and the moon",
	"Household budget keeper with monthly reports, loan calculator, printable cheque register and a year-end summary for tax time",
	"Collection of forty-two bitmap screen fonts for EGA and VGA text modes, with a loader that stays resident in under 2 KB of memory",
	"Chess program with eight playing levels, an opening book of 3,000 positions, and a tutor mode that explains every move it suggests",
	"Weather chart plotter that reads the hourly reports from the local airport feed and draws pressure, wind and temperature graphs",
};

void add_user(void)
{
	add(pick(first_names));
	line[line_len++] = ' ';
	add(pick(last_names));
}

void add_file_name(void)
{
	add(pick(file_stems));
	add_number(between(1, 9));
	add(chance(800) ? ".ZIP" : ".ARJ");
}

// ---- entries -------------------------------------------------------------

void user_call(bool sysop)
{
	uint32_t node = between(1, 4);
	add_head(node);
	if (sysop)
		add(sysop_name);
	else
		add_user();
	add(" logged on at ");
	add(pick(speeds));
	add(" bps  ");
	add(sysop ? "[100]" : pick(levels));
	end_line();

	uint32_t used = 0;
	uint32_t lines = between(1, 9);
	bool event_note = chance(50);
	for (uint32_t i = 0; i < lines; ++i) {
		add("    ");
		switch (below(8)) {
		case 0:
		case 1:
			add("Read ");
			add_number(between(1, 140));
			add(" messages in ");
			add(pick(conferences));
			break;
		case 2:
			add("Entered message ");
			add_number(between(1000, 29999));
			add(" in ");
			add(pick(conferences));
			add(", to ALL");
			break;
		case 3:
		case 4:
			add("Downloaded ");
			add_file_name();
			add(", ");
			add_grouped(between(20000, 1400000));
			add(" bytes, ");
			add_grouped(between(200, 3400));
			add(" cps");
			break;
		case 5:
			add("Uploaded ");
			add_file_name();
			add(", ");
			add_grouped(between(20000, 900000));
			add(" bytes");
			if (chance(300)) {
				end_line();
				add("    Description: ");
				add(pick(descriptions));
			}
			break;
		case 6: {
			uint32_t door = below(uint32_t(sizeof doors / sizeof doors[0]));
			add("Opened door ");
			add_number(door + 1);
			add(" (");
			add(doors[door]);
			add("), ");
			add_number(between(2, 40));
			add(" min");
			break;
		}
		default:
			add("Last call ");
			add_date(stamp_day - between(1, 40)); // a date in a later line is never read
			add(", ");
			add_number(between(2, 900));
			add(" calls in all");
			break;
		}
		end_line();
		used += between(1, 9);
	}
	if (event_note) {
		add("    Time cut to ");
		add_number(between(2, 15));
		add(" min for the coming EVENT ");
		add_number(between(1, 4));
		end_line();
	}
	if (chance(100)) {
		add("    Carrier lost after ");
		add_number(used + 1);
		add(" min");
	} else {
		add("    Logged off at ");
		add_clock(stamp_minute + used + 1);
		add(", ");
		add_number(used + 1);
		add(" min used, ");
		add_number(between(0, 60));
		add(" left");
	}
	end_line();
}

void local_logon(void)
{
	add_head(0);
	bool sysop = chance(800);
	if (sysop)
		add(sysop_name);
	else
		add_user();
	add(" logged on locally  ");
	add(sysop ? "[100]" : pick(levels));
	end_line();
	uint32_t lines = between(1, 5);
	for (uint32_t i = 0; i < lines; ++i) {
		add("    ");
		switch (below(4)) {
		case 0:
			add("Edited user record of ");
			add_user();
			break;
		case 1:
			add("Read ");
			add_number(between(1, 60));
			add(" messages in ");
			add(pick(conferences));
			break;
		case 2:
			add("Validated upload ");
			add_file_name();
			break;
		default:
			add("Ran the file area check, ");
			add_number(between(0, 5));
			add(" missing");
			break;
		}
		end_line();
	}
	add("    Logged off at ");
	add_clock(stamp_minute + between(2, 50));
	end_line();
}

void ready_notice(void)
{
	add_head(between(1, 4));
	add("READY FOR CALLS");
	end_line();
}

void event_run(void)
{
	uint32_t event = between(1, 4);
	add_head(1);
	add("EVENT ");
	add_number(event);
	static const std::string_view names[] = {
		"(nightly mail pack)", "(message base renumber)", "(echo mail exchange)", "(backup to tape)",
	};
	add(" ");
	add(names[event - 1]);
	add(" starting");
	end_line();
	uint32_t lines = between(1, 4);
	for (uint32_t i = 0; i < lines; ++i) {
		add("    ");
		add(chance(500) ? "Processed " : "Packed ");
		add_number(between(10, 9000));
		add(" messages in ");
		add(pick(conferences));
		end_line();
	}
	add("    Event finished, errorlevel ");
	add_number(chance(900) ? 0 : between(1, 9));
	end_line();
}

void failed_logon(void)
{
	add_head(between(1, 4));
	add("LOG-IN failed: ");
	if (chance(500)) {
		add("name \"");
		add_user();
		add("\" not on file");
	} else {
		add("caller hung up at the name prompt");
	}
	end_line();
	if (chance(400)) {
		add("    Connect was ");
		add(pick(speeds));
		add(" bps");
		end_line();
	}
}

void illegal_logon(void)
{
	add_head(between(1, 4));
	add("ILLEGAL password: ");
	add_number(between(3, 5));
	add(" tries for ");
	add_user();
	end_line();
	add("    Caller disconnected");
	end_line();
	if (chance(500)) {
		add("    Account flagged for the sysop");
		end_line();
	}
}

void board_error(void)
{
	add_head(between(1, 4));
	add("BBS ERROR ");
	add_number(between(1, 200));
	static const std::string_view what[] = {
		": message base index damaged", ": drive D: not ready", ": out of file handles",
		": user file locked by node 3", ": modem did not answer init string",
	};
	add(pick(what));
	end_line();
	add("    Node restarted");
	end_line();
}

void closed_turn_away(void)
{
	add_head(between(1, 4));
	add("New caller ");
	add_user();
	add(" turned away, board CLOSED to new users");
	end_line();
}

void entry(void)
{
	uint32_t r = below(1000);
	if (r < 450)
		user_call(false);
	else if (r < 740)
		ready_notice();
	else if (r < 800)
		failed_logon();
	else if (r < 850)
		event_run();
	else if (r < 890)
		local_logon();
	else if (r < 920)
		user_call(true);
	else if (r < 950)
		illegal_logon();
	else if (r < 980)
		closed_turn_away();
	else
		board_error();
}

[[noreturn]] void usage(void)
{
	fputs("usage: genlog [-o FILE] [-e YYYY-MM-DD] [-n DAYS] SIZE SEED\n"
	      "  SIZE  bytes, with an optional K, M or G (1024-based)\n"
	      "  -e    the last day of the log (today)\n"
	      "  -n    the number of days the log spans (60)\n",
	      stderr);
	exit(2);
}

bool parse_size(const char *text, uint64_t *size)
{
	char *end;
	errno = 0;
	unsigned long long n = strtoull(text, &end, 10);
	if (errno || end == text)
		return false;
	int shift = 0;
	switch (*end) {
	case 'k': case 'K': shift = 10; ++end; break;
	case 'm': case 'M': shift = 20; ++end; break;
	case 'g': case 'G': shift = 30; ++end; break;
	default: break;
	}
	if (*end || n > (UINT64_MAX >> shift))
		return false;
	*size = uint64_t(n) << shift;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const char *out_path = nullptr;
	int64_t last_day;
	{
		time_t t = time(nullptr);
		struct tm tm {};
		localtime_r(&t, &tm);
		last_day = days_from_civil(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
	}
	int64_t span = 60;
	int opt;
	while ((opt = getopt(argc, argv, "o:e:n:")) != -1) {
		switch (opt) {
		case 'o':
			out_path = optarg;
			break;
		case 'e': {
			int y, m, d;
			char rest;
			if (sscanf(optarg, "%d-%d-%d%c", &y, &m, &d, &rest) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
				usage();
			last_day = days_from_civil(y, unsigned(m), unsigned(d));
			break;
		}
		case 'n':
			span = atol(optarg);
			if (span < 1 || span > 30000)
				usage();
			break;
		default:
			usage();
		}
	}
	if (argc - optind != 2)
		usage();
	uint64_t size;
	if (!parse_size(argv[optind], &size) || size > (uint64_t(1) << 44))
		usage();
	char *end;
	rng_state = strtoull(argv[optind + 1], &end, 10);
	if (*end)
		usage();

	if (out_path) {
		out_fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (out_fd < 0) {
			perror(out_path);
			return 1;
		}
	}

	const int64_t first_day = last_day - span + 1;
	separator();
	while (out_total < size) {
		// The clock runs with the bytes written: day and second of the day.
		uint64_t at = out_total * uint64_t(span);
		set_stamp(first_day + int64_t(at / size), uint32_t((at % size) * 86400 / size));
		entry();
		separator();
		if (chance(10))
			separator();
	}
	flush_out();
	if (out_path && close(out_fd) != 0) {
		perror(out_path);
		return 1;
	}
	return 0;
}
