// The dates of a run: today, the cutoff day of /D, the last aged day and the
// dated file's name.
#ifndef KADROVEN_RUN_DATES_H
#define KADROVEN_RUN_DATES_H

#include <cstdint>
#include <string>
#include <string_view>

struct run_dates {
	int32_t cutoff = 0;          // entries dated before this day number are aged
	std::string cutoff_text;     // the cutoff day as MM/DD/YY (the status screen)
	std::string last_aged_text;  // the day before it, MM/DD/YY: the last aged day (the trailer)
	std::string dated_name;      // MMDDYY of the last aged day, then the log's extension
};

// The dates for a day count of age_days counted back from today (MM/DD/YY,
// as the clock gives it), for a log whose file name has the extension ext
// (from its first ".", or "").
run_dates dates_for(std::string_view today, int age_days, std::string_view ext);

#endif
