// The verdict on an entry of the log, by its first line: a keyword anywhere
// in the line drops the entry; otherwise, with the age rule, the date that
// stands around the line's first "/" decides whether the entry is aged, and
// an aged entry is saved (to the dated file) or dropped.
#ifndef KADROVEN_ENTRY_JUDGE_H
#define KADROVEN_ENTRY_JUDGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "find_text.h"
#include "simd_width.h"

// What the pass acts on, derived from the run's settings.
struct pass_rules {
	std::vector<std::string> keywords; // an entry whose first line holds any of these is dropped
	bool age = false;                  // /D: entries dated before cutoff are aged
	int32_t cutoff = 0;
	bool save_aged = false;            // aged entries go to the dated file, else nowhere
};

enum class verdict { keep, drop, save };

constexpr size_t judged_text_max = 99; // the most text a first line judged holds

class entry_judge {
public:
	// The keywords are searched with instructions of the width asked for,
	// where the processor has it.
	entry_judge(const pass_rules &rules, simd_width width);

	// The line is its text of len bytes (at most judged_text_max, no CR,
	// no LF) and, when line_end, an LF; find_text_padding bytes after the
	// text may be read. The date is the text from two bytes before the
	// first "/" (or from the start), read as day_number reads it, line end
	// included.
	verdict of(const char *text, size_t len, bool line_end);

private:
	bool aged(const char *date, size_t len, bool line_end);

	text_set keywords_;
	bool age_;
	int32_t cutoff_;
	bool save_aged_;
	uint64_t last_date_ = 0; // never a date: the digits are not NULs
	bool last_aged_ = false;
};

#endif
