// The walk over the lines of a region of the log (dos_text.h) by its marks:
// the end of the next line, and the lines that need no look of their own
// passed over many at a time.
//
// A line here is the bytes from a line start through the next LF (a long
// one is cut into pieces by its taker). A plain line is one of at most
// long_line_bytes through its LF (one piece) without twenty hyphens in a
// row: one that can be neither a separator line nor a long one.
#ifndef KADROVEN_LINE_WALK_H
#define KADROVEN_LINE_WALK_H

#include <cstddef>
#include <cstdint>

#include "dos_text.h"
#include "simd_width.h"

// A function whose plain_lines should count with the processor's own
// instruction is declared line_walk_target, and called only where
// line_walk_counts_bits says the processor has it.
#if defined(__x86_64__)
#define line_walk_target __attribute__((target("popcnt")))
#else
#define line_walk_target
#endif

// Whether the processor has the instruction, with the widest instructions
// asked for.
inline bool line_walk_counts_bits(simd_width width)
{
#if defined(__x86_64__)
	return usable_width(width) == simd_width::wide && __builtin_cpu_supports("popcnt");
#else
	(void)width;
	return false;
#endif
}

// The byte after the first LF of r at or after s (a place in r), or null
// when there is none.
inline const char *next_line_end(const dos_region &r, const char *s)
{
	const char *const from = r.line_ends_from, *const end = r.data + r.len;
	if (s >= end || from >= end)
		return nullptr;
	const size_t n = size_t(end - from);
	const size_t i = s > from ? size_t(s - from) : 0;
	const size_t words = line_mark_words(n);
	size_t w = i / 64;
	// Most lines end in the word where they start or in the next: both are
	// looked at without a branch on which.
	const uint64_t here = r.line_ends[w] & (~uint64_t(0) << (i % 64));
	const uint64_t next = w + 1 < words ? r.line_ends[w + 1] : 0;
	if (here | next) {
		const uint64_t m = here ? here : next;
		return from + (w + (here ? 0 : 1)) * 64 + size_t(__builtin_ctzll(m)) + 1;
	}
	for (w += 2; w < words; ++w)
		if (const uint64_t m = r.line_ends[w])
			return from + w * 64 + size_t(__builtin_ctzll(m)) + 1;
	return nullptr;
}

// The bits set in m: by the processor's instruction, or a few steps of
// arithmetic (where a call to the compiler's own count would cost more).
template <bool hardware_count> __attribute__((always_inline)) inline uint64_t line_walk_bits(uint64_t m)
{
	if (hardware_count)
		return uint64_t(__builtin_popcountll(m));
	m -= (m >> 1) & 0x5555555555555555ull;
	m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
	m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0full;
	return (m * 0x0101010101010101ull) >> 56;
}

// Plain lines passed over: how many, and where the next line starts.
struct line_run {
	const char *end;
	uint64_t lines;
};

// The plain lines that follow one another from s, a line start in r: the
// walk stops before the first line that may be a separator line or a long
// one (it may stop before a plain line too, never after one that is not),
// or after the last LF. None when s stands before r's marks.
//
// The lines are counted a word at a time up to the first stop at or after
// s. A stop at a word's start that stands for a long line which ended
// before s lies before s in that word (an LF stands right before s), so
// it is passed over with the bytes before s. Inlined where it is used:
// with hardware_count in a line_walk_target function, the count takes the
// processor's own instruction.
template <bool hardware_count> __attribute__((always_inline)) inline line_run plain_lines(const dos_region &r, const char *s)
{
	const char *const from = r.line_ends_from, *const end = r.data + r.len;
	if (s < from || s >= end)
		return {s, 0};
	const size_t i = size_t(s - from), words = line_mark_words(size_t(end - from));
	size_t w = i / 64;
	const uint64_t from_i = ~uint64_t(0) << (i % 64);
	uint64_t stops = r.stops[w] & from_i, lf = r.line_ends[w] & from_i;
	uint64_t lines = 0, last_lf = 0;
	size_t last_word = 0;
	for (;;) {
		if (stops) {
			// The LFs before the stop.
			lf &= (stops & (~stops + 1)) - 1;
			break;
		}
		lines += line_walk_bits<hardware_count>(lf);
		if (lf)
			last_word = w, last_lf = lf;
		if (++w == words) {
			lf = 0;
			break;
		}
		stops = r.stops[w];
		lf = r.line_ends[w];
	}
	lines += line_walk_bits<hardware_count>(lf);
	if (lf)
		last_word = w, last_lf = lf;
	if (lines == 0)
		return {s, 0};
	return {from + last_word * 64 + 63 - size_t(__builtin_clzll(last_lf)) + 1, lines};
}

#endif
