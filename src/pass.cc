// The filter pass and the summary trailer.
//
// The pass is one loop over the log's lines. What it does with a line
// depends on where in the log the line stands (entry_state), on whether the
// line is a separator line and, for an entry's first line, on the rules.
#include "pass.h"

#include <cstring>
#include <string_view>

#include "find_text.h"
#include "line2.h"
#include "tojul.h"

#ifndef KADROVEN_VERSION
#error "KADROVEN_VERSION (the project's version) must be defined by the build"
#endif

namespace {

const char credit[] = "the KADROVEN developers";

constexpr std::string_view hyphens = "--------------------";

bool is_separator(const char *line, size_t len)
{
	// The usual separator line starts with its hyphens.
	if (len >= hyphens.size() && memcmp(line, hyphens.data(), hyphens.size()) == 0)
		return true;
	// Twenty hyphens in a row cover one byte of every position modulo 20:
	// only the runs of hyphens through positions 19, 39, ... need measuring.
	for (size_t i = hyphens.size() - 1; i < len; i += hyphens.size()) {
		if (line[i] != '-')
			continue;
		size_t first = i, end = i + 1;
		while (first > 0 && line[first - 1] == '-')
			--first;
		while (end < len && line[end] == '-')
			++end;
		if (end - first >= hyphens.size())
			return true;
	}
	return false;
}

bool ends_line(const char *line, size_t len)
{
	return len > 0 && line[len - 1] == '\n';
}

enum class verdict { keep, drop, save };

// An entry is judged by its first line: a keyword anywhere in it drops the
// entry; otherwise, with the age rule, the date that stands around its first
// "/" decides whether it is aged.
verdict judge(const char *line, size_t len, const pass_rules &rules)
{
	char padded[dos_line_max + find_text_padding];
	memcpy(padded, line, len);
	memset(padded + len, 0, find_text_padding);
	for (const std::string &keyword : rules.keywords)
		if (holds_text(padded, len, keyword))
			return verdict::drop;
	if (rules.age) {
		const char *slash = static_cast<const char *>(memchr(line, '/', len));
		if (slash) {
			// The month's two digits stand before the "/".
			size_t at = size_t(slash - line);
			size_t start = at < 2 ? 0 : at - 2;
			if (tojul(std::string_view(line + start, len - start)) < rules.cutoff)
				return rules.save_aged ? verdict::save : verdict::drop;
		}
	}
	return verdict::keep;
}

// Where the pass stands in the log, before it reads the next line.
enum class entry_state {
	before_first_separator, // lines belong to no entry: copied, never tested
	between_entries,        // the last line kept is a separator line: the next
				// other line is an entry's first line
	keeping,                // inside a kept entry
	dropping,               // inside a dropped entry
	saving,                 // inside a saved entry
	kept_separator_rest,    // the further pieces of a long separator line that
				// was kept: copied untested
	saved_separator_rest,   // the further pieces of a long separator line that
				// closed a saved entry: saved untested
};

// Counters with one writer: a plain load and store is enough for the
// readers, who only need to see whole values.
void count(std::atomic<uint64_t> &counter)
{
	counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace

pass_end filter_log(dos_in &log, dos_out &working, dos_out *dated, bool dated_needs_break,
		    const pass_rules &rules, pass_counts &counts, const volatile sig_atomic_t &stop)
{
	entry_state state = entry_state::before_first_separator;
	bool needs_break = dated_needs_break;
	for (;;) {
		if (stop)
			return pass_end::stopped;
		const char *line;
		size_t len;
		dos_status status = dos_read_line(&log, &line, &len);
		if (status == dos_end)
			return pass_end::done;
		if (status == dos_fail)
			return pass_end::read_failed;

		// Each line goes to exactly one place; the read count follows.
		auto keep = [&] {
			if (!dos_write_line(&working, line, len))
				return false;
			count(counts.written);
			count(counts.read);
			return true;
		};
		auto save = [&] {
			if (needs_break) {
				if (!dos_write(dated, "\n", 1))
					return false;
				needs_break = false;
			}
			if (!dos_write_line(dated, line, len))
				return false;
			count(counts.read);
			return true;
		};
		auto drop = [&] { count(counts.read); };

		const bool separator = is_separator(line, len);
		const bool ends = ends_line(line, len);
		switch (state) {
		case entry_state::before_first_separator:
		case entry_state::keeping:
			if (!keep())
				return pass_end::working_failed;
			if (separator)
				state = ends ? entry_state::between_entries : entry_state::kept_separator_rest;
			break;

		case entry_state::between_entries:
			if (separator) {
				// Only the first of adjacent separator lines is kept.
				drop();
				break;
			}
			switch (judge(line, len, rules)) {
			case verdict::keep:
				if (!keep())
					return pass_end::working_failed;
				state = entry_state::keeping;
				break;
			case verdict::drop:
				drop();
				state = entry_state::dropping;
				break;
			case verdict::save:
				if (!save())
					return pass_end::dated_failed;
				state = entry_state::saving;
				break;
			}
			break;

		case entry_state::dropping:
			// The rest of a long closing separator line is read on as
			// lines of its own.
			drop();
			if (separator)
				state = entry_state::between_entries;
			break;

		case entry_state::saving:
			if (!save())
				return pass_end::dated_failed;
			if (separator)
				state = ends ? entry_state::between_entries : entry_state::saved_separator_rest;
			break;

		case entry_state::kept_separator_rest:
			if (!keep())
				return pass_end::working_failed;
			// The last piece decides what follows: with the hyphens the
			// next line is an entry's first line; without them the piece
			// stands as the first line of a kept entry, so the lines
			// after it are copied untested.
			if (ends)
				state = separator ? entry_state::between_entries : entry_state::keeping;
			break;

		case entry_state::saved_separator_rest:
			if (!save())
				return pass_end::dated_failed;
			if (ends)
				state = entry_state::between_entries;
			break;
		}
	}
}

bool write_trailer(dos_out &working, const trailer_facts &facts)
{
	// The trailer starts on a line of its own.
	if (working.line_open && !dos_write(&working, "\n", 1))
		return false;

	std::string text = facts.time_text;
	text += " Activity log stripped by KADROVEN v" KADROVEN_VERSION " on ";
	text += facts.date_text;
	text += " \n";
	if (!dos_write(&working, text.data(), text.size()) || !draw_line(&working, 1, 80, 1))
		return false;

	text.clear();
	if (facts.names_dated_file) {
		if (facts.names_archive)
			text += "      File " + facts.dated_name + " moved into archive file " + facts.archive_name + "\n";
		text += "      Log entries dated on or before " + facts.last_aged_text + " saved in file " +
			facts.dated_name + "\n";
	}
	text += "      Lines read = " + std::to_string(facts.lines_read) +
		", Lines written = " + std::to_string(facts.lines_written) +
		", Lines stripped = " + std::to_string(facts.lines_read - facts.lines_written) + "\n";
	if (!dos_write(&working, text.data(), text.size()) || !draw_line(&working, 1, 80, 1))
		return false;

	text = "      ===>>> Brought to you by ";
	text += credit;
	text += " <<<===\n";
	text += std::string(79, '-') + "\n";
	return dos_write(&working, text.data(), text.size());
}
