// The dates of a run, counted in day numbers.
#include "run_dates.h"

#include "fromjul.h"
#include "tojul.h"

namespace {

std::string date_text(int32_t day)
{
	char text[9];
	fromjul(day, text);
	return text;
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

run_dates dates_for(std::string_view today, int age_days, std::string_view ext)
{
	run_dates dates;
	dates.cutoff = tojul(today) - int32_t(age_days);
	dates.cutoff_text = date_text(dates.cutoff);
	dates.last_aged_text = date_text(dates.cutoff - 1);
	dates.dated_name = without_slashes(dates.last_aged_text);
	dates.dated_name += ext;
	return dates;
}
