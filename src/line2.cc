// The rule line.
#include "line2.h"

bool draw_line(dos_out *output, int start, int end, int line_type)
{
	const char rule = line_type ? '\xCD' : '\xC4';
	bool ok = true;
	for (int col = 1; col < start && ok; ++col)
		ok = dos_write(output, " ", 1);
	// An end below start draws no rule: 4 to 2 leaves three blanks and the line end.
	for (int col = start; col <= end && ok; ++col)
		ok = dos_write(output, &rule, 1);
	return ok && dos_write(output, "\n", 1);
}
