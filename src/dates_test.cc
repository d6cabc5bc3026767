/*
 * Checks day_number, date_text and cutoff_dates_for against fixed day numbers and texts, and the
 * clock texts by their shape alone, since their values change from run to run. Where two spellings
 * must mean the same day, day_number is compared with itself. One loop turns each day of 1900 to
 * 1999 into text and back, which ties the two conversions together.
 */
#include "dates.h"

#include <cctype>
#include <climits>
#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;

TEST(DayNumber, ReadsDatesAsLooselyAsScanf)
{
	// Fields that cannot be read stay 0 and still go through the arithmetic: the empty text is
	// month 0, day 0 of 1900, thus 30 November 1899, 2414989. 1900 has no leap day, so 02/29/00
	// and 03/01/00 share 2415080.
	struct {
		std::string text;
		int32_t day;
	} const cases[] = {
		{"01/01/00", 2415021},
		{"12/31/99", 2451544},
		{"05/07/93", 2449115},
		{"01/01/2000", 2451545},
		{"01/01/100", 2488070},
		{"5/7/93", 2449115},
		{" 5/ 7/ 93", 2449115},
		{"05/07/93 JOHN DOE on at 14400", 2449115},
		{"5 /7/93", 2415140},   // blank before the slash ends the reading
		{"12/25", 2415379},
		{"", 2414989},
		{"ON/12/93", 2414989},
		{"02/29/00", 2415080},
		{"03/01/00", 2415080},
		{"02/29/96", 2450143},
		{"00/15/93", 2448972},
		{"03/00/93", 2449047},
		{"13/01/93", 2449354},
		{"02/30/93", 2449049},
		{"+5/+7/+93", 2449115},
		{"05\0/07/93"s, day_number("05")},  // a NUL is not a digit, nor a slash
	};
	for (const auto &c : cases)
		EXPECT_EQ(day_number(c.text), c.day) << '"' << c.text << '"';
}

TEST(DayNumber, HugeAndNegativeFieldsStayInRange)
{
	// A field beyond 65535 is taken as 65535; a minus sign makes it negative.
	EXPECT_EQ(day_number("99999999999999999999/1/1"), day_number("65535/1/1"));
	EXPECT_EQ(day_number("1/1/99999999999999999999"), day_number("1/1/65535"));
	EXPECT_EQ(day_number("-99999999999/1/1"), day_number("-65535/1/1"));
	EXPECT_EQ(day_number("-1/01/93"), day_number("11/01/92"));  // month -1: November of the year before
	EXPECT_LT(day_number("-65535/-65535/-65535"), day_number("01/01/00"));
}

TEST(DayNumber, StopsAtTheEndOfItsText)
{
	std::string text = "05/07/93";
	// In memory "/93" follows the view's end, so reading past it would give 1993 instead of 1900.
	EXPECT_EQ(day_number(std::string_view(text).substr(0, 5)), day_number("05/07"));
	EXPECT_EQ(day_number(std::string_view(text).substr(0, 0)), 2414989);
}

TEST(DateText, WritesTwoDigitFields)
{
	// The text drops the century: 2453561 lies in 2005, 13689325 in 32767.
	struct {
		int32_t day;
		const char *text;
	} const cases[] = {
		{2415021, "01/01/00"}, {2415020, "12/31/99"}, {2451545, "01/01/00"},
		{2449115, "05/07/93"}, {2453561, "07/09/05"}, {1721120, "03/01/00"},
		{13689325, "12/31/67"}, {2450143, "02/29/96"}, {2450144, "03/01/96"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(date_text(c.day), c.text) << c.day;
}

TEST(DateText, RoundTripsEveryDayOfTheTwentiethCentury)
{
	// The round trip ends with 1999 because day_number takes a two-digit year as 19YY.
	for (int32_t day = day_number("01/01/00"); day <= day_number("12/31/99"); ++day) {
		const std::string text = date_text(day);
		ASSERT_EQ(day_number(text), day) << text;
	}
	EXPECT_EQ(date_text(day_number("5/7/93")), "05/07/93");
}

TEST(DateText, IsNeverLongerThanADate)
{
	// Far outside the exact range a field can grow wide, so date_text has to cut its result to 8
	// characters.
	for (int32_t day : {INT32_MIN, -1, 0, INT32_MAX})
		EXPECT_LE(date_text(day).size(), 8u) << day;
}

TEST(Clock, GivesTheDateAndTheTimeInTheirForms)
{
	// A '9' in shape stands for any digit; other characters must match exactly.
	auto shaped = [](const std::string &text, const char *shape) {
		if (text.size() != std::char_traits<char>::length(shape))
			return false;
		for (size_t i = 0; i < text.size(); ++i)
			if (shape[i] == '9' ? !isdigit((unsigned char)text[i]) : text[i] != shape[i])
				return false;
		return true;
	};
	EXPECT_TRUE(shaped(today_text(), "99/99/99")) << today_text();
	EXPECT_TRUE(shaped(time_of_day_text(), "99:99")) << time_of_day_text();
}

TEST(CutoffDates, CountBackFromToday)
{
	// The name comes from the day before the cutoff: 03/15/94 less 30 days is 2449427 - 30 =
	// 2449397, 02/13/94, so the log becomes 021294.LOG.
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
		{"03/05/96", 70, ".LOG", 2450078, "12/26/95", "12/25/95", "122595.LOG"}, // back over 02/29 and a new year
		{"03/15/94", 32767, ".LOG.OLD", 2416660, "06/28/04", "06/27/04", "062704.LOG.OLD"},
	};
	for (const auto &c : cases) {
		cutoff_dates d = cutoff_dates_for(c.today, c.age_days, c.ext);
		std::string what = c.today + " /D" + std::to_string(c.age_days);
		EXPECT_EQ(d.cutoff, c.cutoff) << what;
		EXPECT_EQ(d.cutoff_text, c.cutoff_text) << what;
		EXPECT_EQ(d.last_aged_text, c.last_aged_text) << what;
		EXPECT_EQ(d.dated_name, c.dated_name) << what;
	}
}
