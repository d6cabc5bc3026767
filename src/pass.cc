// The filter pass.
//
// The pass takes the log a region at a time: canonical DOS text (every
// line end a CR LF, no other CR) with a bit for each LF, from the file's
// blocks (dos_text.h, read ahead by block_pipe.h). Lines are the stretches
// between LFs, and the pieces of a longer one. What the pass does with a
// line depends on where in the log the line stands (entry_state), on
// whether it is a separator line and, for an entry's first line, on the
// rules. Since canonical text is its own DOS text, the lines that go to one
// file one after another are copied there as one run of bytes.
#include "pass.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "block_pipe.h"
#include "dates.h"
#include "find_text.h"

static_assert(pipe_headroom >= dos_block_headroom, "the pipe's blocks leave room for the rest of a line");
static_assert(pipe_slack >= dos_region_slack && dos_region_slack >= find_text_padding,
	      "a line may be searched past its end");

namespace {

constexpr size_t hyphens = 20; // a separator line holds this many in a row

uint64_t load8(const char *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

uint32_t load4(const char *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

// The 20 bytes at p are hyphens.
bool hyphens_at(const char *p)
{
	constexpr uint64_t eight = 0x2d2d2d2d2d2d2d2dull;
	return load8(p) == eight && load8(p + 8) == eight && load4(p + 16) == uint32_t(eight);
}

// Whether the run of hyphens through line[i] is twenty long.
__attribute__((noinline)) bool hyphens_through(const char *line, size_t len, size_t i)
{
	// Most separator lines start with their hyphens.
	if (hyphens_at(line + i - (hyphens - 1)))
		return true;
	size_t first = i, end = i + 1;
	while (first > 0 && line[first - 1] == '-')
		--first;
	while (end < len && line[end] == '-')
		++end;
	return end - first >= hyphens;
}

bool is_separator(const char *line, size_t len)
{
	// Twenty hyphens in a row cover one byte of every position modulo 20:
	// only the runs of hyphens through positions 19, 39, ... need looking at.
	for (size_t i = hyphens - 1; i < len; i += hyphens)
		if (line[i] == '-' && hyphens_through(line, len, i))
			return true;
	return false;
}

// For a line of at most dos_line_max + 1 bytes that ends with its CR LF:
// whether it may be a separator line, by the places 19, 39, 59 and 79 (one
// of which a run of twenty hyphens covers), all looked at. At most 59
// bytes past the line are read: within its region's slack.
bool may_be_separator(const char *line, size_t len)
{
	if (len < hyphens + 2)
		return false;
	const unsigned at = unsigned(line[19] == '-') | (unsigned(line[39] == '-') & unsigned(len > 39)) |
			    (unsigned(line[59] == '-') & unsigned(len > 59)) |
			    (unsigned(line[79] == '-') & unsigned(len > 79));
	return at != 0;
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

enum class verdict { keep, drop, save };

// An entry is judged by its first line: a keyword anywhere in it drops the
// entry; otherwise, with the age rule, the date that stands around its first
// "/" decides whether it is aged.
class entry_judge {
public:
	entry_judge(const pass_rules &rules, bool widest)
		: keywords_(rules.keywords, '/', widest ? text_set::width::best : text_set::width::places16),
		  age_(rules.age), cutoff_(rules.cutoff),
		  save_aged_(rules.save_aged)
	{
	}

	// The line is its text (no CR, no LF) and, when line_end, an LF.
	verdict of(const char *text, size_t len, bool line_end)
	{
		const text_found found = keywords_.search(text, len, line_end);
		if (found.text)
			return verdict::drop;
		if (!age_ || found.mark == len)
			return verdict::keep;
		// The month's two digits stand before the "/".
		const size_t start = found.mark < 2 ? 0 : found.mark - 2;
		if (aged(text + start, len - start, line_end))
			return save_aged_ ? verdict::save : verdict::drop;
		return verdict::keep;
	}

private:
	bool aged(const char *date, size_t len, bool line_end)
	{
		// The date as the host writes it, MM/DD/YY and then no digit, is
		// mostly the one of the entry before: its verdict is kept.
		if (len >= 8 && (len == 8 || !is_digit(date[8]))) {
			const uint64_t key = load8(date);
			if (key == last_date_)
				return last_aged_;
			if (is_digit(date[0]) && is_digit(date[1]) && date[2] == '/' && is_digit(date[3]) &&
			    is_digit(date[4]) && date[5] == '/' && is_digit(date[6]) && is_digit(date[7])) {
				last_date_ = key;
				last_aged_ = day_number(std::string_view(date, 8)) < cutoff_;
				return last_aged_;
			}
		}
		// Any other text is read as loosely as day_number reads it, line end
		// included.
		char line[dos_line_max];
		memcpy(line, date, len);
		if (line_end)
			line[len] = '\n';
		return day_number(std::string_view(line, len + line_end)) < cutoff_;
	}

	text_set keywords_;
	bool age_;
	int32_t cutoff_;
	bool save_aged_;
	uint64_t last_date_ = 0; // never a date: the digits are not NULs
	bool last_aged_ = false;
};

// Where the pass stands in the log, before it takes the next line.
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

// The bytes for one file, gathered into the pipe's blocks.
class file_out {
public:
	file_out(block_pipe &pipe, unsigned file) : pipe_(pipe), file_(file) {}

	// False once the pipe has failed.
	bool put(const char *p, size_t n)
	{
		while (n > 0) {
			if (!block_) {
				block_ = pipe_.take_block();
				if (!block_)
					return false;
				block_->file = file_;
			}
			size_t take = block_->cap - block_->len;
			if (take > n)
				take = n;
			memcpy(block_->data + block_->len, p, take);
			block_->len += take;
			p += take;
			n -= take;
			if (block_->len == block_->cap)
				hand_over();
		}
		wrote_ = true;
		return true;
	}
	void hand_over()
	{
		if (block_)
			pipe_.hand_block(block_);
		block_ = nullptr;
	}
	bool wrote() const { return wrote_; }

private:
	block_pipe &pipe_;
	unsigned file_;
	pipe_block *block_ = nullptr;
	bool wrote_ = false;
};

enum file_index : unsigned { working_file = 0, dated_file = 1 };

// The pass over the regions of the log.
class scanner {
public:
	scanner(const pass_rules &rules, bool widest, block_pipe &pipe, bool dated_needs_break)
		: judge_(rules, widest), working_(pipe, working_file), dated_(pipe, dated_file),
		  needs_break_(dated_needs_break)
	{
	}

	// False when a write could not be handed over (the pipe failed).
	bool take(const dos_region &region)
	{
		const char *const d = region.data, *const from = region.line_ends_from, *const end = d + region.len;
		const size_t words = end > from ? (size_t(end - from) + 63) / 64 : 0;
		// The lines since quick_from that only went where the one before
		// went, not yet settled.
		const char *s = d, *quick_from = d;
		uint64_t pending = 0;
		bool quick = is_quick(state_);
		for (size_t w = 0; w < words; ++w) {
			for (uint64_t m = region.line_ends[w]; m; m &= m - 1) {
				const char *const e = from + w * 64 + size_t(__builtin_ctzll(m)) + 1;
				const size_t len = size_t(e - s);
				if (len > dos_line_max + 1) {
					settle(quick_from, s, pending);
					pending = 0;
					long_line(s, e);
					quick = is_quick(state_);
					quick_from = e;
					s = e;
					continue;
				}
				// The ways of a whole line of one piece, as line() has
				// them, for the states most lines meet.
				const bool separator = may_be_separator(s, len) && is_separator(s, len);
				if (quick) {
					// The line goes where the one before went; a
					// separator line ends the entry with it.
					++pending;
					if (separator) {
						settle(quick_from, e, pending);
						pending = 0;
						state_ = entry_state::between_entries;
						quick = false;
					}
				} else if (state_ == entry_state::between_entries) {
					if (separator) {
						// Only the first of adjacent separator lines is kept.
						++read_;
					} else {
						// An entry's first line: it goes where its entry
						// goes, and starts the lines that follow it there.
						state_ = state_of(judge_.of(s, len - 2, true));
						quick = true;
						quick_from = s;
						pending = 1;
					}
				} else {
					line(s, e, true, separator);
					quick = is_quick(state_);
					quick_from = e;
				}
				s = e;
			}
		}
		settle(quick_from, s, pending);
		// Pieces of a line whose end is yet to come, or the last line.
		while (s < end) {
			const char *const e = end - s > ptrdiff_t(dos_line_max) ? s + dos_line_max : end;
			line(s, e, false, is_separator(s, size_t(e - s)));
			s = e;
		}
		return end_run();
	}

	// Hands over what is gathered for the files.
	void hand_over()
	{
		working_.hand_over();
		dated_.hand_over();
	}

	uint64_t read() const { return read_; }
	uint64_t written() const { return written_; }
	bool wrote_working() const { return working_.wrote(); }
	bool working_ends_line() const { return working_last_ == '\n'; }
	bool wrote_dated() const { return dated_.wrote(); }
	bool dated_ends_line() const { return dated_last_ == '\n'; }

private:
	enum class place { working, dated, none };

	// A line with more text than one piece: cut into pieces, the last one
	// with the CR LF.
	void long_line(const char *s, const char *e)
	{
		const char *text_end = e - 2;
		for (; size_t(text_end - s) >= dos_line_max; s += dos_line_max)
			line(s, s + dos_line_max, false, is_separator(s, dos_line_max));
		line(s, e, true, is_separator(s, size_t(e - s)));
	}

	// Each line goes to exactly one place; the read count follows.
	void to(place where, const char *s, const char *e)
	{
		if (where != run_place_ || s != run_end_) {
			end_run();
			run_place_ = where;
			run_start_ = s;
		}
		run_end_ = e;
	}
	void keep(const char *s, const char *e)
	{
		to(place::working, s, e);
		++written_;
		++read_;
	}
	void save(const char *s, const char *e)
	{
		to(place::dated, s, e);
		++read_;
	}
	void drop() { ++read_; }

	// In these states a whole line that is not a separator line only
	// goes where the one before went and leaves the state as it is: such
	// lines are just counted as they come, and settled as one run, [from,
	// to), before any other line.
	static entry_state state_of(verdict v)
	{
		return v == verdict::keep ? entry_state::keeping
		       : v == verdict::drop ? entry_state::dropping
					    : entry_state::saving;
	}
	static bool is_quick(entry_state state)
	{
		return state == entry_state::before_first_separator || state == entry_state::keeping ||
		       state == entry_state::dropping || state == entry_state::saving;
	}
	void settle(const char *from, const char *to, uint64_t lines)
	{
		if (lines == 0)
			return;
		read_ += lines;
		if (state_ == entry_state::saving) {
			this->to(place::dated, from, to);
		} else if (state_ != entry_state::dropping) {
			this->to(place::working, from, to);
			written_ += lines;
		}
	}

	// Copies the run of lines gathered to its file.
	bool end_run()
	{
		bool ok = true;
		const size_t n = size_t(run_end_ - run_start_);
		if (run_place_ == place::working && n > 0) {
			ok = working_.put(run_start_, n);
			working_last_ = run_end_[-1];
		} else if (run_place_ == place::dated && n > 0) {
			if (needs_break_) {
				ok = dated_.put("\r\n", 2);
				needs_break_ = false;
			}
			ok = ok && dated_.put(run_start_, n);
			dated_last_ = run_end_[-1];
		}
		run_place_ = place::none;
		run_start_ = run_end_ = nullptr;
		ok_ = ok_ && ok;
		return ok_;
	}

	// The line [s, e): its text, then a CR LF when line_end.
	__attribute__((noinline)) void line(const char *s, const char *e, bool line_end, bool separator)
	{
		switch (state_) {
		case entry_state::before_first_separator:
		case entry_state::keeping:
			keep(s, e);
			if (separator)
				state_ = line_end ? entry_state::between_entries : entry_state::kept_separator_rest;
			break;

		case entry_state::between_entries:
			if (separator) {
				// Only the first of adjacent separator lines is kept.
				drop();
				break;
			}
			switch (judge_.of(s, size_t(e - s) - (line_end ? 2 : 0), line_end)) {
			case verdict::keep:
				keep(s, e);
				state_ = entry_state::keeping;
				break;
			case verdict::drop:
				drop();
				state_ = entry_state::dropping;
				break;
			case verdict::save:
				save(s, e);
				state_ = entry_state::saving;
				break;
			}
			break;

		case entry_state::dropping:
			// The rest of a long closing separator line is read on as
			// lines of its own.
			drop();
			if (separator)
				state_ = entry_state::between_entries;
			break;

		case entry_state::saving:
			save(s, e);
			if (separator)
				state_ = line_end ? entry_state::between_entries : entry_state::saved_separator_rest;
			break;

		case entry_state::kept_separator_rest:
			keep(s, e);
			// The last piece decides what follows: with the hyphens the
			// next line is an entry's first line; without them the piece
			// stands as the first line of a kept entry, so the lines
			// after it are copied untested.
			if (line_end)
				state_ = separator ? entry_state::between_entries : entry_state::keeping;
			break;

		case entry_state::saved_separator_rest:
			save(s, e);
			if (line_end)
				state_ = entry_state::between_entries;
			break;
		}
	}

	entry_judge judge_;
	file_out working_, dated_;
	bool needs_break_;
	entry_state state_ = entry_state::before_first_separator;
	place run_place_ = place::none;
	const char *run_start_ = nullptr, *run_end_ = nullptr;
	bool ok_ = true;
	uint64_t read_ = 0, written_ = 0;
	char working_last_ = 0, dated_last_ = 0;
};

// Where a failure of the pipe is told.
pass_end failed(const block_pipe &pipe, dos_in &log, dos_out &working, dos_out *dated)
{
	switch (pipe.failure()) {
	case pipe_failure::read:
		log.error = pipe.error();
		return pass_end::read_failed;
	case pipe_failure::write:
		if (pipe.failed_file() == working_file) {
			working.error = pipe.error();
			return pass_end::working_failed;
		}
		dated->error = pipe.error();
		return pass_end::dated_failed;
	case pipe_failure::none:
	case pipe_failure::aborted:
		break;
	}
	return pass_end::stopped;
}

} // namespace

pass_end filter_log(dos_in &log, dos_out &working, dos_out *dated, bool dated_needs_break,
		    const pass_rules &rules, pass_counts &counts, const volatile sig_atomic_t &stop,
		    const pass_tuning &tuning)
{
	if (stop)
		return pass_end::stopped;
	// What the streams hold comes before what the pass writes.
	if (!dos_flush(&working))
		return pass_end::working_failed;
	if (dated && !dos_flush(dated))
		return pass_end::dated_failed;

	dos_regions regions;
	block_pipe pipe;
	pipe_shape shape;
	shape.block_size = tuning.block_size > 0 ? tuning.block_size : 1;
	shape.threads = tuning.threads;
	shape.write_back_every = tuning.durable ? 8 << 20 : 0;
	shape.read_limit = log.end;
	if (log.end >= 0) {
		const off_t at = lseek(log.fd, 0, SEEK_CUR);
		if (at < 0) {
			log.error = errno;
			return pass_end::read_failed;
		}
		shape.read_limit = log.end > at ? log.end - at : 0;
	}
	std::vector<int> files{working.fd};
	if (dated)
		files.push_back(dated->fd);
	if (!regions.open(shape.block_size, tuning.widest)) {
		log.error = ENOMEM;
		return pass_end::read_failed;
	}
	shape.side_size = regions.facts_size();
	if (!pipe.start(log.fd, files, shape, dos_regions::look, &regions)) {
		log.error = ENOMEM;
		return pass_end::read_failed;
	}

	scanner scan(rules, tuning.widest, pipe, dated_needs_break);
	for (;;) {
		if (stop) {
			pipe.abort();
			return pass_end::stopped;
		}
		pipe_read block;
		const pipe_input got = pipe.next_block(&block);
		if (got == pipe_input::failed)
			break;
		const bool more = scan.take(got == pipe_input::data ? regions.take(block.data, block.len, block.side)
								      : regions.finish());
		counts.read.store(scan.read(), std::memory_order_relaxed);
		counts.written.store(scan.written(), std::memory_order_relaxed);
		if (!more)
			break;
		if (got == pipe_input::end) {
			scan.hand_over();
			if (!pipe.finish())
				break;
			if (scan.wrote_working())
				working.line_open = !scan.working_ends_line();
			if (dated && scan.wrote_dated())
				dated->line_open = !scan.dated_ends_line();
			return pass_end::done;
		}
	}
	pipe.abort();
	return failed(pipe, log, working, dated);
}
