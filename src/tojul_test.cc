/*
 * Pins tojul and fromjul to known day numbers and to each other. The tojul tests cover loose
 * reading, out-of-range fields and views that end early. The fromjul tests cover the text and
 * century, the round trip through tojul, and the buffer's bound.
 */
#include "tojul.h"

#include <gtest/gtest.h>
#include <string>

#include "fromjul.h"

using namespace std::string_literals;

TEST(Tojul, ReadsDatesAsLooselyAsScanf)
{
	// Fields off the calendar carry over instead of failing: 13/01/93 is January 1, 1994, and the
	// empty text, read as 0/0/1900, is November 30, 1899.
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
		{"05\0/07/93"s, tojul("05")},  // a NUL is not a digit, nor a slash
	};
	for (const auto &c : cases)
		EXPECT_EQ(tojul(c.text), c.day) << '"' << c.text << '"';
}

TEST(Tojul, HugeAndNegativeFieldsStayInRange)
{
	// A field beyond 65535 is taken as 65535; a minus sign makes it negative.
	EXPECT_EQ(tojul("99999999999999999999/1/1"), tojul("65535/1/1"));
	EXPECT_EQ(tojul("1/1/99999999999999999999"), tojul("1/1/65535"));
	EXPECT_EQ(tojul("-99999999999/1/1"), tojul("-65535/1/1"));
	EXPECT_EQ(tojul("-1/01/93"), tojul("11/01/92"));  // month -1: November of the year before
	EXPECT_LT(tojul("-65535/-65535/-65535"), tojul("01/01/00"));
}

TEST(Tojul, StopsAtTheEndOfItsText)
{
	std::string text = "05/07/93";
	// The string goes on with "/93" past the view, so reading too far would give 1993 instead of
	// 1900.
	EXPECT_EQ(tojul(std::string_view(text).substr(0, 5)), tojul("05/07"));
	EXPECT_EQ(tojul(std::string_view(text).substr(0, 0)), 2414989);
}

TEST(Fromjul, WritesTwoDigitFieldsAndReturnsTheCentury)
{
	struct {
		int32_t day;
		const char *text;
		int cent;
	} const cases[] = {
		{2415021, "01/01/00", 19}, {2415020, "12/31/99", 18}, {2451545, "01/01/00", 20},
		{2449115, "05/07/93", 19}, {2453561, "07/09/05", 20}, {1721120, "03/01/00", 0},
		{13689325, "12/31/67", 327},
	};
	for (const auto &c : cases) {
		char out[9];
		EXPECT_EQ(fromjul(c.day, out), c.cent) << c.day;
		EXPECT_STREQ(out, c.text) << c.day;
	}
}

TEST(Fromjul, RoundTripsEveryDayOfTheTwentiethCentury)
{
	// Only this century comes back: the text drops the century and tojul takes YY as 19YY.
	for (int32_t day = tojul("01/01/00"); day <= tojul("12/31/99"); ++day) {
		char out[9];
		fromjul(day, out);
		ASSERT_EQ(tojul(out), day) << out;
	}
	char out[9];
	fromjul(tojul("5/7/93"), out);
	EXPECT_STREQ(out, "05/07/93");
}

TEST(Fromjul, NeverWritesMoreThanItsBuffer)
{
	for (int32_t day : {INT32_MIN, -1, 0, INT32_MAX}) {
		// Eight characters and a NUL fill out[0] to out[8], so out[9] must keep its x.
		char out[11] = "xxxxxxxxxx";
		fromjul(day, out);
		EXPECT_EQ(out[9], 'x');
		EXPECT_LE(std::string(out).size(), 8u);
	}
}
