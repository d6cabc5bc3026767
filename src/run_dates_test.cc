/*
 * Checks dates_for against a table of fixed dates, among them steps back over a month's end, a
 * year's end and a leap day.
 */
#include "run_dates.h"

#include <gtest/gtest.h>
#include <string>

TEST(DatesFor, CountsBackFromToday)
{
	// In the last row 2449427 - 32767 gives 2416660, a day in June 1904: the texts keep two digits
	// of the year, so just the day number tells it from 2004.
	struct {
		std::string today;
		int age_days;
		std::string ext;
		int32_t cutoff;
		std::string cutoff_text, last_aged_text, dated_name;
	} const cases[] = {
		{"03/15/94", 30, ".LOG", 2449397, "02/13/94", "02/12/94", "021294.LOG"},
		{"03/15/94", 0, ".LOG", 2449427, "03/15/94", "03/14/94", "031494.LOG"}, // named after yesterday
		{"01/10/95", 15, ".LOG", 2449713, "12/26/94", "12/25/94", "122594.LOG"},
		{"01/01/95", 1, "", 2449718, "12/31/94", "12/30/94", "123094"},
		{"01/01/95", 0, ".TXT", 2449719, "01/01/95", "12/31/94", "123194.TXT"},
		{"03/01/96", 0, ".LOG", 2450144, "03/01/96", "02/29/96", "022996.LOG"},
		{"03/15/94", 32767, ".LOG.OLD", 2416660, "06/28/04", "06/27/04", "062704.LOG.OLD"},
	};
	for (const auto &c : cases) {
		run_dates d = dates_for(c.today, c.age_days, c.ext);
		// Names the failing row, since EXPECT_EQ lets the loop go on.
		std::string what = c.today + " /D" + std::to_string(c.age_days);
		EXPECT_EQ(d.cutoff, c.cutoff) << what;
		EXPECT_EQ(d.cutoff_text, c.cutoff_text) << what;
		EXPECT_EQ(d.last_aged_text, c.last_aged_text) << what;
		EXPECT_EQ(d.dated_name, c.dated_name) << what;
	}
}
