// Day numbers, date texts and the clock.
#include "dates.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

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
bool read_plain_date(std::string_view s, int32_t *month, int32_t *day, int32_t *year)
{
	if (s.size() < 8 || !is_digit(s[0]) || !is_digit(s[1]) || s[2] != '/' || !is_digit(s[3]) ||
	    !is_digit(s[4]) || s[5] != '/' || !is_digit(s[6]) || !is_digit(s[7]) ||
	    (s.size() > 8 && is_digit(s[8])))
		return false;
	*month = (s[0] - '0') * 10 + (s[1] - '0');
	*day = (s[3] - '0') * 10 + (s[4] - '0');
	*year = (s[6] - '0') * 10 + (s[7] - '0');
	return true;
}

struct tm now_local(void)
{
	time_t t = time(nullptr);
	if (t == time_t(-1))
		t = 0;
	struct tm tm {};
	if (!localtime_r(&t, &tm))
		gmtime_r(&t, &tm);
	return tm;
}

// MMDDYY of a date MM/DD/YY.
std::string without_slashes(std::string_view date)
{
	std::string digits;
	for (size_t at : {0, 1, 3, 4, 6, 7})
		if (at < date.size())
			digits += date[at];
	return digits;
}

} // namespace

// Both conversions count in years that begin on 1 March, so that the leap
// day is the last day of its year: March is month 0, January and February
// are months 10 and 11 of the year before.

int32_t day_number(std::string_view text)
{
	int32_t month = 0, day = 0, year = 0;
	size_t i = 0;
	if (read_plain_date(text, &month, &day, &year)) {
	} else if (read_field(text, &i, &month) && i < text.size() && text[i] == '/') {
		++i;
		if (read_field(text, &i, &day) && i < text.size() && text[i] == '/') {
			++i;
			read_field(text, &i, &year);
		}
	}

	if (year < 100)
		year += 1900;
	if (year < 1000)
		year += 2000;

	const int32_t march_month = month > 2 ? month - 3 : month + 9;
	const int32_t march_year = month > 2 ? year : year - 1;
	const int32_t century = march_year / 100;
	const int32_t year_in_century = march_year - 100 * century;
	return (146097 * century) / 4 + day + (1461 * year_in_century) / 4 + (153 * march_month + 2) / 5 +
	       1721119;
}

std::string date_text(int32_t day)
{
	// Worked in 64 bits so that no day number can overflow; for every day of
	// the years 0 to 32767 the results are those of 32-bit arithmetic.
	int64_t rest = int64_t(day) - 1721119;
	const int64_t century = (4 * rest - 1) / 146097;
	rest = (4 * rest - 1 - 146097 * century) / 4;           // the day within the century
	const int64_t year_in_century = (4 * rest + 3) / 1461;
	rest = (4 * rest + 3 - 1461 * year_in_century + 4) / 4; // the day within the year, from 1
	int64_t month = (5 * rest - 3) / 153;
	const int64_t month_day = (5 * rest - 3 - 153 * month + 5) / 5;
	int64_t year = 100 * century + year_in_century;
	if (month < 10) {
		month += 3;
	} else {
		month -= 9;
		year += 1;
	}
	year -= 100 * int64_t(int16_t(year / 100));

	char text[64];
	snprintf(text, sizeof text, "%2lld/%2lld/%2lld", (long long)month, (long long)month_day, (long long)year);
	std::string out(text, std::min<size_t>(8, std::char_traits<char>::length(text)));
	for (char &c : out)
		if (c == ' ')
			c = '0';
	return out;
}

std::string today_text(void)
{
	char text[16];
	struct tm tm = now_local();
	snprintf(text, sizeof text, "%02u/%02u/%02u", unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
		 unsigned((tm.tm_year + 1900) % 100));
	return text;
}

std::string time_of_day_text(void)
{
	char text[16];
	struct tm tm = now_local();
	snprintf(text, sizeof text, "%02u:%02u", unsigned(tm.tm_hour), unsigned(tm.tm_min));
	return text;
}

cutoff_dates cutoff_dates_for(std::string_view today, int age_days, std::string_view ext)
{
	cutoff_dates dates;
	dates.cutoff = day_number(today) - int32_t(age_days);
	dates.cutoff_text = date_text(dates.cutoff);
	dates.last_aged_text = date_text(dates.cutoff - 1);
	dates.dated_name = without_slashes(dates.last_aged_text);
	dates.dated_name += ext;
	return dates;
}
