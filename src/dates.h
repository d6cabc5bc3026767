// Dates as the host's log writes them and as day numbers: the day number of
// a date text, the date text of a day number, today's date and the time of
// day from the local clock, and the dates a run ages entries by.
//
// A day number is the Julian Day Number of the date in the Gregorian
// calendar extended backwards (1 January 1900 is 2415021): an earlier day
// has the smaller number, and counting days back is a subtraction. A date
// text is MM/DD/YY, each field two digits; the year is the year modulo 100.
#ifndef KADROVEN_DATES_H
#define KADROVEN_DATES_H

#include <cstdint>
#include <string>
#include <string_view>

// The day number of the date "MM/DD/YY" at the start of text. The reading
// is as loose as "%d/%d/%d": each field may have white space and a sign
// before its digits, a field that cannot be read counts as 0 (and so do the
// ones after it), a "/" must follow the month and the day directly, and
// whatever follows the year's digits is ignored. A year below 100 is 19YY,
// one from 100 to 999 is 2000 + YYY. A field beyond 65535 counts as 65535
// (with its sign). Nothing is checked: month 13 is January of the year
// after, day 0 the last day of the month before. Every text gives a day
// number; a NUL byte is just a character that is not a digit.
int32_t day_number(std::string_view text);

// The date text of day, MM/DD/YY. Exact for every day from 1 March of the
// year 0 (1721120) through 31 December 32767 (13689325); for any day the
// text is at most 8 characters. day_number of it gives day back for every
// day of the years 1900 to 1999.
std::string date_text(int32_t day);

// Today's date as MM/DD/YY and the time of day as HH:MM (24-hour clock),
// from the local clock. A clock that cannot be read gives the start of the
// epoch.
std::string today_text(void);
std::string time_of_day_text(void);

// What a run ages entries by (/D).
struct cutoff_dates {
	int32_t cutoff = 0;          // entries dated before this day number are aged
	std::string cutoff_text;     // the cutoff day as MM/DD/YY (the status screen)
	std::string last_aged_text;  // the day before it, MM/DD/YY: the last aged day (the trailer)
	std::string dated_name;      // MMDDYY of the last aged day, then the log's extension
};

// The dates for age_days days counted back from today (MM/DD/YY, as
// today_text gives it), for a log whose file name has the extension ext
// (from its first ".", or "").
cutoff_dates cutoff_dates_for(std::string_view today, int age_days, std::string_view ext);

#endif
