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
#include <unistd.h>

#include "block_pipe.h"
#include "entry_judge.h"
#include "find_text.h"
#include "line_walk.h"
#include "separator.h"

static_assert(pipe_headroom >= dos_block_headroom, "the pipe's blocks leave room for the rest of a line");
static_assert(pipe_slack >= dos_region_slack && dos_region_slack >= find_text_padding,
	      "a line may be searched past its end");
static_assert(judged_text_max >= dos_line_max, "a line's text may be judged");
static_assert(dos_region_slack >= separator_overread, "a line may be looked at past its end");
static_assert(dos_line_max + 1 <= separator_look_max, "a line of one piece may be looked at for hyphens");
static_assert(long_line_bytes == dos_line_max + 1, "a plain line is one piece");

namespace {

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

// In these states a whole line that is not a separator line goes where the
// one before went and leaves the state as it is.
bool goes_as_before(entry_state state)
{
	return state == entry_state::before_first_separator || state == entry_state::keeping ||
	       state == entry_state::dropping || state == entry_state::saving;
}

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
			const size_t room = block_->cap - block_->len;
			const size_t now = n < room ? n : room;
			memcpy(block_->data + block_->len, p, now);
			block_->len += now;
			p += now;
			n -= now;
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

// The pass over the regions of the log: each line goes to one place (the
// working copy, the dated file or none) by the state, and the lines that go
// to one file one after another are copied there as one run of bytes.
class scanner {
public:
	scanner(const pass_rules &rules, simd_width width, block_pipe &pipe, bool dated_needs_break)
		: judge_(rules, width), counted_(line_walk_counts_bits(width)), working_(pipe, working_file),
		  dated_(pipe, dated_file), needs_break_(dated_needs_break)
	{
	}

	// Sends the region's lines where they go. False when a write could
	// not be handed over (the pipe failed).
	bool scan(const dos_region &region) { return counted_ ? scan_counted(region) : scan_lines<false>(region); }

	// Hands the blocks filled so far to the pipe.
	void hand_over() { working_.hand_over(), dated_.hand_over(); }

	uint64_t lines_read() const { return lines_read_; }
	uint64_t lines_written() const { return lines_written_; }
	bool wrote_working() const { return working_.wrote(); }
	bool working_ends_line() const { return working_last_ == '\n'; }
	bool wrote_dated() const { return dated_.wrote(); }
	bool dated_ends_line() const { return dated_last_ == '\n'; }

private:
	enum class place { working, dated, none };

	// The scan with the processor's own count of bits, where it has one.
	line_walk_target bool scan_counted(const dos_region &region) { return scan_lines<true>(region); }

	template <bool hardware_count> __attribute__((always_inline)) bool scan_lines(const dos_region &region)
	{
		const char *const d = region.data, *const end = d + region.len;
		// Whole lines that went as the one before are only counted as
		// they come: the run of them since gathered_from is placed at once
		// before any other line. The plain lines among them are passed
		// over many at a time.
		const char *s = d, *gathered_from = d;
		uint64_t gathered = 0;
		bool as_before = goes_as_before(state_);
		for (;;) {
			if (as_before) {
				const line_run plain = plain_lines<hardware_count>(region, s);
				gathered += plain.lines;
				s = plain.end;
			}
			const char *const e = next_line_end(region, s);
			if (!e)
				break;
			const size_t len = size_t(e - s);
			if (len > dos_line_max + 1) {
				place_gathered(gathered_from, s, gathered);
				gathered = 0;
				long_line(s, e);
				as_before = goes_as_before(state_);
				gathered_from = e;
				s = e;
				continue;
			}
			const bool separator = may_be_separator(s, len) && is_separator(s, len);
			if (as_before) {
				++gathered;
				if (separator) {
					place_gathered(gathered_from, e, gathered);
					gathered = 0;
					gathered_from = e;
					state_ = after(state_, true, true);
					as_before = false;
				}
			} else {
				// Nothing is gathered here.
				if (state_ == entry_state::between_entries)
					begin_entry(s, e, true, separator);
				else
					line(s, e, true, separator);
				as_before = goes_as_before(state_);
				gathered_from = e;
			}
			s = e;
		}
		place_gathered(gathered_from, s, gathered);
		// Pieces of a line whose end is yet to come, or the last line.
		while (s < end) {
			const char *const e = end - s > ptrdiff_t(dos_line_max) ? s + dos_line_max : end;
			line(s, e, false, is_separator(s, size_t(e - s)));
			s = e;
		}
		return end_run();
	}

	// A line with more text than one piece: cut into pieces, the last one
	// with the CR LF.
	void long_line(const char *s, const char *e)
	{
		const char *text_end = e - 2;
		for (; size_t(text_end - s) >= dos_line_max; s += dos_line_max)
			line(s, s + dos_line_max, false, is_separator(s, dos_line_max));
		line(s, e, true, is_separator(s, size_t(e - s)));
	}

	// Lines [s, e) that go to where: added to the run of bytes for that
	// place when they follow it; else that run is copied out and a new one
	// starts.
	void add_to_run(place where, const char *s, const char *e)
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
		add_to_run(place::working, s, e);
		++lines_written_;
		++lines_read_;
	}
	void save(const char *s, const char *e)
	{
		add_to_run(place::dated, s, e);
		++lines_read_;
	}
	void drop() { ++lines_read_; }

	// The lines of [s, e) went as the one before them, in the state as it
	// stands.
	void place_gathered(const char *s, const char *e, uint64_t lines)
	{
		if (lines == 0)
			return;
		lines_read_ += lines;
		if (state_ == entry_state::saving) {
			add_to_run(place::dated, s, e);
		} else if (state_ != entry_state::dropping) {
			add_to_run(place::working, s, e);
			lines_written_ += lines;
		}
	}

	// Copies the run of bytes gathered to its file.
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

	// The line after a separator line ([s, e): its text, then a CR LF when
	// line_end). Another separator line is dropped: only the first of
	// adjacent ones is kept. Any other line is the first line of an entry:
	// judged, it goes where its entry goes.
	void begin_entry(const char *s, const char *e, bool line_end, bool separator)
	{
		if (separator) {
			drop();
			return;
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
	}

	// The state after a line in any state but between_entries (where
	// begin_entry decides): a separator line ends the entry, and the
	// further pieces of a long one go as its first piece.
	static entry_state after(entry_state state, bool line_end, bool separator)
	{
		switch (state) {
		case entry_state::before_first_separator:
		case entry_state::keeping:
			return !separator ? state : line_end ? entry_state::between_entries : entry_state::kept_separator_rest;
		case entry_state::dropping:
			// The rest of a long closing separator line is read on as
			// lines of its own.
			return separator ? entry_state::between_entries : state;
		case entry_state::saving:
			return !separator ? state : line_end ? entry_state::between_entries : entry_state::saved_separator_rest;
		case entry_state::kept_separator_rest:
			// The last piece decides what follows: with the hyphens the
			// next line is an entry's first line; without them the piece
			// stands as the first line of a kept entry, so the lines
			// after it are copied untested.
			return !line_end ? state : separator ? entry_state::between_entries : entry_state::keeping;
		case entry_state::saved_separator_rest:
			return line_end ? entry_state::between_entries : state;
		case entry_state::between_entries:
			break;
		}
		return state;
	}

	// Any line in any state: [s, e) is its text, then a CR LF when line_end.
	__attribute__((noinline)) void line(const char *s, const char *e, bool line_end, bool separator)
	{
		switch (state_) {
		case entry_state::between_entries:
			begin_entry(s, e, line_end, separator);
			return;
		case entry_state::before_first_separator:
		case entry_state::keeping:
		case entry_state::kept_separator_rest:
			keep(s, e);
			break;
		case entry_state::saving:
		case entry_state::saved_separator_rest:
			save(s, e);
			break;
		case entry_state::dropping:
			drop();
			break;
		}
		state_ = after(state_, line_end, separator);
	}

	entry_judge judge_;
	bool counted_; // scan_counted is usable
	file_out working_, dated_;
	bool needs_break_;
	entry_state state_ = entry_state::before_first_separator;
	// The run of bytes to be copied to one file, not yet copied.
	place run_place_ = place::none;
	const char *run_start_ = nullptr, *run_end_ = nullptr;
	bool ok_ = true;
	uint64_t lines_read_ = 0, lines_written_ = 0;
	char working_last_ = 0, dated_last_ = 0; // the last byte copied to each file
};

// Where a failure of the pipe is told.
pass_end failed(const block_pipe &pipe, dos_in &log, dos_out &working, dos_out *dated)
{
	switch (pipe.failure()) {
	case pipe_failure::memory:
	case pipe_failure::signal_mask:
		log.error = pipe.error();
		return pass_end::setup_failed;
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
	shape.processors = tuning.processors;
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
	const simd_width width = tuning.widest ? simd_width::wide : simd_width::narrow;
	if (!regions.open(shape.block_size, width)) {
		log.error = ENOMEM;
		return pass_end::setup_failed;
	}
	shape.side_size = regions.facts_size();
	if (!pipe.start(log.fd, files, shape, dos_regions::look, &regions))
		return failed(pipe, log, working, dated);

	scanner scan(rules, width, pipe, dated_needs_break);
	for (;;) {
		if (stop) {
			pipe.abort();
			return pass_end::stopped;
		}
		pipe_read block;
		const pipe_input got = pipe.next_block(&block);
		if (got == pipe_input::failed)
			break;
		const bool more = scan.scan(got == pipe_input::data ? regions.take(block.data, block.len, block.side)
								      : regions.finish());
		// The order pass_counts promises: read, then written, released.
		counts.read.store(scan.lines_read(), std::memory_order_relaxed);
		counts.written.store(scan.lines_written(), std::memory_order_release);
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
