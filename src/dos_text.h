// DOS text files read on a POSIX host.
//
// Reading drops every CR and every Ctrl-Z byte wherever it stands: the
// text is every other byte of the file. The text read is cut into lines of
// at most dos_line_max bytes: the bytes up to and including the next LF, or the
// first dos_line_max bytes of a longer line (the rest follows as further
// lines). Writing is dos_out.h's.
//
// The reading side works on blocks of the file (block_pipe.h) and hands out
// regions of canonical DOS text: every LF has a CR right before it and
// there is no other CR, nor a Ctrl-Z. Canonical text is what writing makes
// of the text read, so the lines of a region can be copied out as they
// stand. Memory does not depend on the size of the file or of a line.
#ifndef KADROVEN_DOS_TEXT_H
#define KADROVEN_DOS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "line_ends.h"
#include "simd_width.h"

constexpr size_t dos_line_max = 99;

// The file read: its descriptor (owned by the caller), where its reading
// stops, and how it failed. Made as dos_in{fd} or dos_in{fd, end}.
struct dos_in {
	int fd = -1;
	int64_t end = -1; // the offset the reading stops at; < 0: the end of the file
	int error = 0;    // errno of a failed read (or of the pass's start), 0 when none
};

// The length of the file's text up to and including its last LF, among its
// first size bytes (0 when there is none): what follows it is a line still
// being written. -1 when a read failed (errno tells).
int64_t dos_complete_length(int fd, int64_t size);

// The bytes of a block the caller may write before it, and the bytes of a
// region readable after its end (whatever they hold).
constexpr size_t dos_block_headroom = dos_line_max + 1;
constexpr size_t dos_region_slack = 64;

// A stretch of canonical text that holds whole lines: in it each line is
// the bytes through a CR LF, or dos_line_max bytes of text of a longer
// line (so the bytes between two line ends, their CR aside, make a line
// each dos_line_max bytes and one with the rest and the CR LF). Only the
// last region of the data may end with an unfinished line, of fewer than
// dos_line_max bytes.
struct dos_region {
	const char *data = nullptr;
	size_t len = 0;
	// Bit i % 64 of word i / 64 is set when line_ends_from[i] is an LF; no
	// LF stands in [data, line_ends_from).
	const uint64_t *line_ends = nullptr;
	const char *line_ends_from = nullptr;
	// The same bits where a line needs a look of its own, from
	// line_ends_from: line_marks' stops (line_ends.h), the bytes before
	// line_ends_from taken to end a line.
	const uint64_t *stops = nullptr;
};

// Turns the blocks of a file, read in order, into regions. Each block is
// first looked at by look(), as soon as it is read (block_pipe.h), which
// notes what it finds in the block's side area of facts_size() bytes.
class dos_regions {
public:
	// Blocks of up to max_block bytes, scanned with instructions of the
	// width asked for where the processor has it. False when the memory
	// cannot be had.
	bool open(size_t max_block, simd_width width = simd_width::wide);

	size_t facts_size() const;
	// Notes where the block's LFs stand and whether it is canonical. self
	// is the dos_regions the block goes to; it may look at one block while
	// take() works on another.
	static void look(const void *self, const char *data, size_t len, void *facts);

	// The whole lines through the block (looked at, with its facts), with the rest of a line left by the blocks before at its
	// start. The dos_block_headroom bytes before block may be written, and
	// dos_region_slack bytes after its end read; the region is valid until
	// the next call and while the block and its facts are.
	dos_region take(char *block, size_t len, const void *facts);
	// At the end of the data: what was left of its last line, without a
	// line end.
	dos_region finish();

private:
	struct free_memory {
		void operator()(void *p) const;
	};
	std::unique_ptr<char, free_memory> canonical_; // a block rewritten in canonical form
	std::unique_ptr<uint64_t, free_memory> bits_; // its marks
	line_marks marks_{};
	line_end_scan scan_ = nullptr;
	size_t max_block_ = 0;
	char rest_[dos_line_max + dos_region_slack] = {}; // an unfinished line
	size_t rest_len_ = 0;
};

#endif
