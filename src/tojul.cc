// Date string to day number.
#include "tojul.h"

namespace {

constexpr int32_t field_max = 65535;

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Reads one field as "%d" would, from s[*i]: white space, an optional sign,
// digits. A value beyond field_max is taken as field_max (with its sign).
// False when there is no digit.
bool read_field(std::string_view s, size_t *i, int32_t *value)
{
	size_t k = *i;
	while (k < s.size() && is_space(s[k]))
		++k;
	bool negative = false;
	if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
		negative = s[k] == '-';
		++k;
	}
	if (k >= s.size() || !is_digit(s[k]))
		return false;
	int32_t v = 0;
	for (; k < s.size() && is_digit(s[k]); ++k) {
		v = v * 10 + (s[k] - '0');
		if (v > field_max)
			v = field_max;
	}
	*value = negative ? -v : v;
	*i = k;
	return true;
}

// The date as every entry writes it, "MM/DD/YY" and then no digit: read
// at once.
bool read_plain_date(std::string_view s, int32_t *mo, int32_t *da, int32_t *yr)
{
	if (s.size() < 8 || !is_digit(s[0]) || !is_digit(s[1]) || s[2] != '/' || !is_digit(s[3]) ||
	    !is_digit(s[4]) || s[5] != '/' || !is_digit(s[6]) || !is_digit(s[7]) ||
	    (s.size() > 8 && is_digit(s[8])))
		return false;
	*mo = (s[0] - '0') * 10 + (s[1] - '0');
	*da = (s[3] - '0') * 10 + (s[4] - '0');
	*yr = (s[6] - '0') * 10 + (s[7] - '0');
	return true;
}

} // namespace

int32_t tojul(std::string_view sdat)
{
	int32_t mo = 0, da = 0, yr = 0;
	size_t i = 0;
	if (read_plain_date(sdat, &mo, &da, &yr)) {
	} else if (read_field(sdat, &i, &mo) && i < sdat.size() && sdat[i] == '/') {
		++i;
		if (read_field(sdat, &i, &da) && i < sdat.size() && sdat[i] == '/') {
			++i;
			read_field(sdat, &i, &yr);
		}
	}

	if (yr < 100)
		yr += 1900;
	if (yr < 1000)
		yr += 2000;

	int32_t mtmp, ytmp;
	if (mo > 2) {
		mtmp = mo - 3;
		ytmp = yr;
	} else {
		mtmp = mo + 9;
		ytmp = yr - 1;
	}
	int32_t ctmp = ytmp / 100;
	int32_t dtmp = ytmp - 100 * ctmp;
	int32_t result1 = (146097 * ctmp) / 4;
	int32_t result2 = (1461 * dtmp) / 4;
	int32_t result3 = (153 * mtmp + 2) / 5;
	return result1 + da + result2 + result3 + 1721119;
}
