// Where the line ends of DOS text stand, found many bytes at a time.
//
// A scan marks each LF of a stretch of bytes in a set of bits and tells
// whether the stretch is canonical DOS text as far as it goes (every LF right
// after a CR, every CR right before an LF) and whether a Ctrl-Z stands in
// it: what the log's reader needs to know of each block it reads
// (dos_text.h). The scans of each width give the same results.
#ifndef KADROVEN_LINE_ENDS_H
#define KADROVEN_LINE_ENDS_H

#include <cstddef>
#include <cstdint>

#include "simd_width.h"

constexpr char dos_end_mark = 0x1A; // Ctrl-Z: an end-of-file mark, left out of the text

// The bytes past the n given that a scan or a search may read; what they
// hold does not change the result.
constexpr size_t line_end_overread = 63;

// Sets bit i % 64 of bits[i / 64] when p[i] is an LF, and clears it when
// not, for i < n (the bits of the last word past n are 0); *ctrl_z tells
// whether a Ctrl-Z is among the n bytes. True when they are canonical as
// far as they go: each LF right after a CR (but for an LF as the first
// byte) and each CR right before an LF (but for a CR as the last byte).
using line_end_scan = bool (*)(const char *p, size_t n, uint64_t *bits, bool *ctrl_z);

bool scan_line_ends_narrow(const char *p, size_t n, uint64_t *bits, bool *ctrl_z);
// The same in AVX2: called only where usable_width(simd_width::wide) is
// wide (elsewhere it is the narrow scan).
bool scan_line_ends_wide(const char *p, size_t n, uint64_t *bits, bool *ctrl_z);

// The scan of the width asked for, where the processor has it.
line_end_scan line_end_scan_for(simd_width asked);

// Offset of the first CR, LF or Ctrl-Z among the n bytes at p, or n when
// there is none.
size_t find_line_end_byte(const char *p, size_t n);

#endif
