// Day number to date string.
#include "fromjul.h"

#include <cstddef>
#include <cstdio>

int fromjul(int32_t jul, char *outstr)
{
	// Worked in 64 bits so that no day number can overflow; for every day of
	// the years 0 to 32767 the results are those of 32-bit arithmetic.
	int64_t mtmp = int64_t(jul) - 1721119;
	int64_t yr = (4 * mtmp - 1) / 146097;
	mtmp = 4 * mtmp - 1 - 146097 * yr;
	int64_t da = mtmp / 4;
	mtmp = (4 * da + 3) / 1461;
	da = 4 * da + 3 - 1461 * mtmp;
	da = (da + 4) / 4;
	int64_t mo = (5 * da - 3) / 153;
	da = 5 * da - 3 - 153 * mo;
	da = (da + 5) / 5;
	yr = 100 * yr + mtmp;
	if (mo < 10) {
		mo += 3;
	} else {
		mo -= 9;
		yr += 1;
	}
	int16_t cent = int16_t(yr / 100);
	yr -= 100 * int64_t(cent);

	char text[64];
	snprintf(text, sizeof text, "%2lld/%2lld/%2lld", (long long)mo, (long long)da, (long long)yr);
	size_t i = 0;
	for (; i < 8 && text[i]; ++i)
		outstr[i] = text[i] == ' ' ? '0' : text[i];
	outstr[i] = '\0';
	return cent;
}
