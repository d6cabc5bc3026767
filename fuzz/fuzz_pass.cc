// libFuzzer target over the log's regions, the entry filter and the day numbers.
//
// The first bytes of an input choose the run settings (which rules are on,
// the cutoff day, the user-name and security patterns, whether the dated
// file already ends inside a line) and how the pass runs (its block size,
// with threads or without, its widest instructions or not, the trailer's
// buffer); the rest is the log. The log's regions are checked against the
// lines split out beforehand; then the log goes through filter_log and
// write_trailer, as in a run, and the outcome is checked against a model of
// the pass written here over those lines: lines read and written, the
// working copy before its trailer, the trailer's counts and the dated file,
// byte for byte. day_number is fed a slice of the log (for undefined
// behaviour) and a well-formed date (which must come back through date_text).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dates.h"
#include "dos_text.h"
#include "pass.h"
#include "test_support.h"
#include "trailer.h"

namespace {

constexpr std::string_view sep = "--------------------";

[[noreturn]] void finding(const char *what)
{
	fprintf(stderr, "fuzz_pass: %s\n", what);
	abort();
}

void expect(bool ok, const char *what)
{
	if (!ok)
		finding(what);
}

void show(const char *label, std::string_view s, size_t at)
{
	fprintf(stderr, "  %s:", label);
	for (size_t i = at; i < s.size() && i < at + 48; ++i)
		fprintf(stderr, " %02x", (unsigned char)s[i]);
	fprintf(stderr, "\n");
}

// Fails when have does not start with want, showing where they part.
void expect_prefix(std::string_view have, std::string_view want, const char *what)
{
	if (have.substr(0, want.size()) == want)
		return;
	size_t i = 0;
	while (i < have.size() && i < want.size() && have[i] == want[i])
		++i;
	fprintf(stderr, "fuzz_pass: %s at byte %zu\n", what, i);
	show("has  ", have, i);
	show("wants", want, i);
	abort();
}

// Reads the settings off the front of the input; past its end every byte is 0.
struct input {
	const uint8_t *p;
	size_t n;

	uint8_t byte()
	{
		if (n == 0)
			return 0;
		--n;
		return *p++;
	}
	std::string text(size_t len)
	{
		len = len < n ? len : n;
		std::string s(reinterpret_cast<const char *>(p), len);
		p += len;
		n -= len;
		return s;
	}
};

// The memory file fd holds content alone, read from its start.
void fill_memory_file(int fd, std::string_view content)
{
	if (ftruncate(fd, 0) != 0 || pwrite(fd, content.data(), content.size(), 0) != ssize_t(content.size()) ||
	    lseek(fd, 0, SEEK_SET) != 0)
		finding("cannot set up a memory file");
}

// The lines of the log as the reader must hand them out: its text (CRs and
// Ctrl-Zs dropped) cut after each LF and after every 99 bytes.
std::vector<std::string> lines_of(std::string_view raw)
{
	std::string text;
	for (char c : raw)
		if (c != '\r' && c != 0x1A)
			text += c;
	std::vector<std::string> lines;
	std::string line;
	for (char c : text) {
		line += c;
		if (c == '\n' || line.size() == dos_line_max) {
			lines.push_back(line);
			line.clear();
		}
	}
	if (!line.empty())
		lines.push_back(line);
	return lines;
}

struct settings {
	bool event, bbs, illegal, closed, name, local, ready, sysop, date, out;
	std::string user, security;
	int32_t cutoff;
};

struct expected {
	std::string kept, saved;
	uint64_t read = 0, written = 0;
};

bool holds(std::string_view line, std::string_view text)
{
	return line.find(text) != std::string_view::npos;
}

enum place { kept, saved, dropped, none };

place judge(std::string_view line, const settings &s)
{
	if ((s.event && holds(line, "EVENT")) || (s.bbs && holds(line, "BBS ERROR")) ||
	    (s.illegal && (holds(line, "ILLEGAL") || holds(line, "LOG-IN"))) ||
	    (s.closed && holds(line, "CLOSED")) || (s.name && holds(line, s.user)) ||
	    (s.local && holds(line, "on locally")) || (s.ready && holds(line, "READY FOR CALLS")) ||
	    (s.sysop && holds(line, s.security)))
		return dropped;
	if (s.date) {
		size_t slash = line.find('/');
		if (slash != std::string_view::npos &&
		    day_number(line.substr(slash < 2 ? 0 : slash - 2)) < s.cutoff)
			return s.out ? saved : dropped;
	}
	return kept;
}

// Where each line goes: between entries a separator line is written once,
// an entry's first line decides for the entry, and the rest of a separator
// line too long for one line follows its first piece.
expected model(const std::vector<std::string> &lines, const settings &s)
{
	expected e;
	auto put = [&](place where, const std::string &line) {
		++e.read;
		if (where == kept) {
			e.kept += line;
			++e.written;
		} else if (where == saved) {
			e.saved += line;
		}
	};
	bool delim = false;
	place entry = none, rest = none;
	for (const std::string &line : lines) {
		bool is_sep = holds(line, sep), ends = line.back() == '\n';
		if (rest != none) {
			put(rest, line);
			if (ends) {
				delim = rest == kept ? is_sep : true;
				rest = none;
			}
		} else if (entry != none) {
			put(entry, line);
			if (is_sep) {
				if (entry == saved && !ends)
					rest = saved;
				entry = none;
			}
		} else if (is_sep) {
			if (delim) {
				put(dropped, line);
			} else {
				put(kept, line);
				delim = true;
				if (!ends)
					rest = kept;
			}
		} else if (!delim) {
			put(kept, line);
		} else {
			place v = judge(line, s);
			put(v, line);
			if (v == kept)
				delim = false;
			else
				entry = v;
		}
	}
	return e;
}

// The regions of the log, read in blocks as the pass reads them, hold
// canonical text with its LFs marked, cut into the lines of the model.
void check_regions(std::string_view log, size_t block, bool widest, const std::vector<std::string> &lines)
{
	dos_regions regions;
	if (!regions.open(block, widest ? simd_width::wide : simd_width::narrow))
		finding("dos_regions::open failed");
	std::vector<char> facts(regions.facts_size()), buffer(dos_block_headroom + block + dos_region_slack, '\r');
	std::vector<std::string> got;
	std::string line;
	auto take = [&](const dos_region &r, bool last) {
		for (size_t i = 0; i < r.len; ++i) {
			const char *at = r.data + i;
			const bool lf = *at == '\n';
			if (at < r.line_ends_from) {
				expect(!lf, "an LF before a region's line-end bits start");
			} else {
				const size_t bit = size_t(at - r.line_ends_from);
				expect((r.line_ends[bit / 64] >> (bit % 64) & 1) == lf, "a region's line-end bit is wrong");
			}
			if (*at == '\r') {
				expect(i + 1 < r.len && at[1] == '\n', "a region holds a CR without its LF");
				continue;
			}
			expect(!lf || (i > 0 && at[-1] == '\r'), "a region holds an LF without its CR");
			line += *at;
			if (lf || line.size() == dos_line_max) {
				got.push_back(line);
				line.clear();
			}
		}
		expect(last || line.empty(), "a region ends inside a line");
	};
	for (size_t at = 0; at < log.size(); at += block) {
		const size_t len = std::min(block, log.size() - at);
		char *start = buffer.data() + dos_block_headroom;
		memcpy(start, log.data() + at, len);
		dos_regions::look(&regions, start, len, facts.data());
		take(regions.take(start, len, facts.data()), false);
	}
	take(regions.finish(), true);
	if (!line.empty())
		got.push_back(line);
	expect(got == lines, "the regions' lines are not the log's lines");
}

void check_day_number(input &in, std::string_view log)
{
	// Any text at all: only that it is read without undefined behaviour.
	size_t from = log.empty() ? 0 : in.byte() % log.size();
	(void)day_number(log.substr(from, 24));

	// A date written as the host writes it comes back through date_text.
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	int mo = in.byte() % 12 + 1, yy = in.byte() % 100;
	int last = days[mo - 1] + (mo == 2 && yy % 4 == 0 && yy != 0);
	int da = in.byte() % last + 1;
	char date[16];
	snprintf(date, sizeof date, "%02d/%02d/%02d", mo, da, yy);
	expect(date_text(day_number(date)) == date, "a date does not come back through day_number and date_text");
}

const size_t block_sizes[] = {1, 7, 64, 99, 100, 199, 4096, 128 * 1024};
const size_t out_caps[] = {16, 17, 99, 100, 101, 102, 4096, 256 * 1024};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int in_fd = memory_file(), out_fd = memory_file(), log_fd = memory_file();
	input in{data, size};

	unsigned flags = in.byte() | unsigned(in.byte()) << 8;
	settings s{};
	s.event = flags & 1;
	s.bbs = flags & 2;
	s.illegal = flags & 4;
	s.closed = flags & 8;
	s.name = flags & 16;
	s.local = flags & 32;
	s.ready = flags & 64;
	s.sysop = flags & 128;
	s.date = flags & 256;
	s.out = flags & 512;
	bool zip = flags & 1024;
	bool dated_break = flags & 2048, dated_earlier = flags & 4096;
	char cutoff[16];
	snprintf(cutoff, sizeof cutoff, "%02d/%02d/%02d", in.byte() % 14, in.byte() % 33, in.byte() % 100);
	s.cutoff = day_number(cutoff);
	unsigned caps = in.byte();
	pass_tuning tuning;
	tuning.block_size = block_sizes[caps & 7];
	tuning.threads = caps & 64;
	// With threads: the reads on a thread and the writes inline (two
	// processors), or both on threads (four).
	tuning.processors = caps & 1 ? 4 : 2;
	tuning.widest = !(caps & 128);
	size_t out_cap = out_caps[caps >> 3 & 7];
	s.user = in.text(in.byte() % 8);
	s.security = in.text(in.byte() % 8);
	uint8_t date_bytes[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
	std::string_view log(reinterpret_cast<const char *>(in.p), in.n);

	std::vector<std::string> lines = lines_of(log);
	check_regions(log, tuning.block_size, tuning.widest, lines);
	input dates{date_bytes, sizeof date_bytes};
	check_day_number(dates, log);

	// The rules as the run derives them from its settings, in the order
	// the run tries them.
	pass_rules rules;
	const struct {
		bool on;
		std::string text;
	} keywords[] = {
		{s.event, "EVENT"}, {s.bbs, "BBS ERROR"}, {s.illegal, "ILLEGAL"}, {s.illegal, "LOG-IN"},
		{s.closed, "CLOSED"}, {s.name, s.user}, {s.local, "on locally"}, {s.ready, "READY FOR CALLS"},
		{s.sysop, s.security},
	};
	for (const auto &k : keywords)
		if (k.on)
			rules.keywords.push_back(k.text);
	rules.age = s.date;
	rules.cutoff = s.cutoff;
	rules.save_aged = s.out;

	// A dated file left by an earlier run, maybe without its last line end.
	const std::string earlier = dated_break ? "EARLIER" : dated_earlier ? "EARLIER\r\n" : "";
	fill_memory_file(in_fd, log);
	fill_memory_file(out_fd, "");
	fill_memory_file(log_fd, earlier);
	if (lseek(log_fd, 0, SEEK_END) < 0)
		finding("cannot set up a memory file");
	dos_in log_in{in_fd};
	dos_out working_copy, dated_file;
	if (!dos_out_open(&working_copy, out_fd, out_cap) ||
	    !dos_out_open(&dated_file, log_fd, out_cap))
		finding("cannot open the streams");

	pass_counts counts;
	volatile sig_atomic_t stop = 0;
	pass_end end = filter_log(log_in, working_copy, rules.save_aged ? &dated_file : nullptr, dated_break,
				  rules, counts, stop, tuning);
	expect(end == pass_end::done, "the pass fails on a memory file");
	const uint64_t lines_read = counts.read.load(), lines_written = counts.written.load();
	trailer_facts facts;
	facts.time_text = "12:34";
	facts.date_text = "02/14/94";
	facts.names_dated_file = s.date && s.out;
	facts.names_archive = zip;
	facts.dated_name = "021294.LOG";
	facts.last_aged_text = "02/12/94";
	facts.archive_name = "LOGS.ZIP";
	facts.lines_read = lines_read;
	facts.lines_written = lines_written;
	expect(write_trailer(working_copy, facts), "the trailer fails on a memory file");
	expect(dos_flush(&working_copy) && dos_flush(&dated_file), "a flush fails on a memory file");
	dos_out_close(&working_copy);
	dos_out_close(&dated_file);

	expected e = model(lines, s);
	std::string out = contents(out_fd), dated = contents(log_fd);
	std::string kept = dos(e.kept);
	if (!e.kept.empty() && e.kept.back() != '\n')
		kept += "\r\n";
	expect_prefix(out, kept, "the working copy is not the kept lines");
	std::string want_dated = earlier;
	if (dated_break && !e.saved.empty())
		want_dated += "\r\n";
	want_dated += dos(e.saved);
	expect_prefix(dated, want_dated, "the dated file is not the saved lines");
	expect(dated.size() == want_dated.size(), "the dated file holds more than the saved lines");
	expect(lines_read == lines.size() && lines_read == e.read, "lines read are miscounted");
	expect(lines_written == e.written, "lines written are miscounted");
	std::string_view trailer = std::string_view(out).substr(kept.size());
	const std::string stamp = " Activity log stripped by KADROVEN v" + std::string(kadroven_version) + " on ";
	expect(trailer.substr(0, 5) == facts.time_text && trailer.substr(5, stamp.size()) == stamp,
	       "the trailer does not follow the kept lines");
	std::string count_line = "      Lines read = " + std::to_string(e.read) +
			     ", Lines written = " + std::to_string(e.written) +
			     ", Lines stripped = " + std::to_string(e.read - e.written) + "\r\n";
	expect(holds(trailer, count_line), "the trailer's counts are wrong");
	expect(trailer.size() >= 81 && trailer.substr(trailer.size() - 81) == std::string(79, '-') + "\r\n",
	       "the trailer does not end with its hyphen line");
	return 0;
}
