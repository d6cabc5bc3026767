// Separator lines: the lines that divide the log's entries, those that
// hold twenty hyphens in a row anywhere.
#ifndef KADROVEN_SEPARATOR_H
#define KADROVEN_SEPARATOR_H

#include <cstddef>

constexpr size_t separator_hyphens = 20;

// Whether the run of hyphens through line[i] is twenty long.
bool hyphens_through(const char *line, size_t len, size_t i);

// Whether the len bytes at line hold twenty hyphens in a row.
inline bool is_separator(const char *line, size_t len)
{
	// Twenty hyphens in a row cover one byte of every position modulo 20:
	// only the runs of hyphens through positions 19, 39, ... need looking at.
	for (size_t i = separator_hyphens - 1; i < len; i += separator_hyphens)
		if (line[i] == '-' && hyphens_through(line, len, i))
			return true;
	return false;
}

// The longest line may_be_separator looks at, and the bytes past a line
// it may read (what they hold does not change its answer).
constexpr size_t separator_look_max = 101;
constexpr size_t separator_overread = 59;

// A quick look at a line of at most separator_look_max bytes that ends
// with its CR LF: false when it cannot be a separator line. Twenty hyphens
// in a row in such a line cover one of the places 19, 39, 59 and 79, and
// all four are looked at.
inline bool may_be_separator(const char *line, size_t len)
{
	if (len < separator_hyphens + 2)
		return false;
	const unsigned at = unsigned(line[19] == '-') | (unsigned(line[39] == '-') & unsigned(len > 39)) |
			    (unsigned(line[59] == '-') & unsigned(len > 59)) |
			    (unsigned(line[79] == '-') & unsigned(len > 79));
	return at != 0;
}

#endif
