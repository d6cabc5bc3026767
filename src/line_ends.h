// Where the line ends of DOS text stand, found many bytes at a time.
//
// A scan marks each LF of a stretch of bytes in a set of bits and tells
// whether the stretch is canonical DOS text as far as it goes (every LF right
// after a CR, every CR right before an LF) and whether a Ctrl-Z stands in
// it: what the log's reader needs to know of each block it reads
// (dos_text.h). On the way it marks the places where twenty hyphens in a
// row may end and the 64-byte words that may hold part of a long line, so
// that the lines between those places can be passed over without a look at
// each. The scans of each width give the same results.
#ifndef KADROVEN_LINE_ENDS_H
#define KADROVEN_LINE_ENDS_H

#include <cstddef>
#include <cstdint>

#include "simd_width.h"

constexpr char dos_end_mark = 0x1A; // Ctrl-Z: an end-of-file mark, left out of the text

// The bytes past the n given that a scan or a search may read; what they
// hold does not change the result.
constexpr size_t line_end_overread = 63;

// A line of more than this many bytes through its LF is a long line.
constexpr unsigned long_line_bytes = 100;

// What a scan marks, for the stretch of n bytes at p: bit i % 64 of word
// i / 64, for (n + 63) / 64 words (every bit past the stretch is 0).
//   lf:    p[i] is an LF.
//   stops: a line through p[i] needs a look of its own: p[i] and p[i - 19]
//          are hyphens (so wherever twenty hyphens in a row end), or i
//          starts a 64-byte word that holds no LF, or whose first LF ends a
//          line of more than long_line_bytes that starts in the word before
//          (the stretch taken to follow an LF). So a line of more than
//          long_line_bytes through its LF has a stop at the start of a word
//          it touches, at or before its LF.
struct line_marks {
	uint64_t *lf, *stops;
};

// The words each array of line_marks needs for a stretch of n bytes.
constexpr size_t line_mark_words(size_t n)
{
	return (n + 63) / 64;
}

// Marks the n bytes at p; *ctrl_z tells whether a Ctrl-Z is among them.
// True when they are canonical as far as they go: each LF right after a CR
// (but for an LF as the first byte) and each CR right before an LF (but
// for a CR as the last byte).
using line_end_scan = bool (*)(const char *p, size_t n, const line_marks &marks, bool *ctrl_z);

bool scan_line_ends_narrow(const char *p, size_t n, const line_marks &marks, bool *ctrl_z);
// The same in AVX2: called only where usable_width(simd_width::wide) is
// wide (elsewhere it is the narrow scan).
bool scan_line_ends_wide(const char *p, size_t n, const line_marks &marks, bool *ctrl_z);

// The scan of the width asked for, where the processor has it.
line_end_scan line_end_scan_for(simd_width asked);

// Offset of the first CR, LF or Ctrl-Z among the n bytes at p, or n when
// there is none.
size_t find_line_end_byte(const char *p, size_t n);

#endif
