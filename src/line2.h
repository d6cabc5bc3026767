#ifndef KADROVEN_LINE2_H
#define KADROVEN_LINE2_H

#include "dos_text.h"

// Writes a horizontal rule to output: start - 1 blanks, then one rule
// character for each column from start to end (0xCD, the double line, when
// line_type is nonzero; 0xC4, the single line, when it is 0), then a line end.
// False when the write failed.
bool draw_line(dos_out *output, int start, int end, int line_type);

#endif
