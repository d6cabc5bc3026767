// One search of a short line for many texts at once.
//
// A text_set holds the texts; a search tells whether any of them occurs in
// a line (case-sensitive, every byte data, NULs included; an empty text
// always occurs) and, on the way, where the line's first mark byte stands.
#ifndef KADROVEN_FIND_TEXT_H
#define KADROVEN_FIND_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simd_width.h"

// The bytes after a line that a search may read; their values do not matter.
constexpr size_t find_text_padding = 32;

struct text_found {
	bool text;   // one of the texts occurs in the line
	size_t mark; // offset of the first mark byte, the line's length when
		     // none (looked for only up to where a text is found)
};

class text_set {
public:
	// One step of a search compares 32 places of the line with the wide
	// width (where the processor has it), else 16.
	text_set(const std::vector<std::string> &texts, char mark, simd_width width = simd_width::wide);

	// The line is the len bytes at line, which hold no LF, followed by an
	// LF when line_end (which need not stand in memory after them).
	text_found search(const char *line, size_t len, bool line_end) const;

private:
	// A text, and its first 16 bytes ready for one compare.
	struct text_at {
		std::string text;
		size_t second_at; // the byte it is also looked for by (see probe)
		alignas(16) char head[16];
		unsigned head_mask; // a bit for each byte of head that counts
	};
	// Sixteen places a step: each text is looked for by two of its bytes,
	// its first and its last or the one 15 after the first (so that a
	// step reads at most 31 bytes past the line's end), each repeated for
	// every place. The probes come in pairs, the last one made up when need
	// be (a byte 0 and a byte 1 at one place: never found).
	struct probe {
		alignas(32) char first[32];
		char second[32];
		size_t second_at;
	};
	// Thirty-two places a step: every place is given a class by its byte
	// and one by the byte second_at_ after it, from tables of the bytes'
	// halves (for the first bytes of the texts, and for their bytes at
	// second_at_); a place whose classes share a bit may hold the texts
	// of that bit (text k has bit k % 8). The same classes, byte by byte,
	// tell which texts to compare at such a place.
	struct classes {
		alignas(32) unsigned char first_low[32], first_high[32], second_low[32], second_high[32];
	};

	text_found search16(const char *line, size_t len) const;
	text_found search32(const char *line, size_t len) const;
	// Some text starts at line[at]: by all texts, or by those of a class.
	bool holds_at(const char *line, size_t len, size_t at) const;
	bool class_holds_at(const char *line, size_t len, size_t at) const;
	static bool starts(const text_at &t, const char *line, size_t len, size_t at);

	bool always_ = false;           // an empty text
	std::vector<text_at> texts_;    // the texts without an LF
	std::vector<probe> probes_;     // one for each of them, in pairs
	std::vector<std::string> ends_; // texts that end with the LF: the bytes before it
	size_t shortest_ = 0;           // of texts_
	classes classes_;
	unsigned char first_class_[256] = {}, second_class_[256] = {};
	std::vector<unsigned> of_class_[8]; // the texts of each class bit
	size_t second_at_ = 0;              // at most shortest_ - 1
	char mark_;
	bool wide_ = false;
};

#endif
