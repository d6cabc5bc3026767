/*
 * Checks the short formatting path against snprintf, which serves as the reference for text,
 * padding and sign. Formats outside the short kind must be refused, as must text that could grow
 * past 255 characters. The lookup is tried with constant and with changing text, since only a
 * constant format's parse may be kept. The digit count behind format_int_length is tested at each
 * power of ten.
 */
#include "format.h"

#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ShortFormat, FormatsLikeTheCLibrary)
{
	char want[300], got[300];
	struct {
		const char *format;
		long long value;
	} const cases[] = {
		{" %-2lld", 0}, {" %-2lld", 7}, {" %-2lld", 42}, {" %-2lld", 123},
		{" %-2lld", -5}, {" %-2lld", LLONG_MIN}, {" %-2lld", LLONG_MAX},
		{"%d", 0}, {"%5d", -12}, {"[%-5i]", 3}, {"%ld", -1234567890123L}, {"%2d", 123456},
		{"%--3d|", 1}, {"%99d", 1}, {"OPTIONS", 0}, {"", 0},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.format);
		int_format f;
		// An assertion, because f is unset after a refusal and format_int would read it.
		ASSERT_TRUE(parse_int_format(t.format, &f));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
		// The argument's type must match the conversion's length, or snprintf's behaviour is
		// undefined.
		if (strstr(t.format, "ll"))
			snprintf(want, sizeof want, t.format, t.value);
		else if (strchr(t.format, 'l'))
			snprintf(want, sizeof want, t.format, long(t.value));
		else
			snprintf(want, sizeof want, t.format, int(t.value));
#pragma GCC diagnostic pop
		int n = format_int(f, t.value, 0, got);
		// Built from the length, as format_int does not terminate its output.
		EXPECT_EQ(std::string(got, size_t(n)), want);
		EXPECT_EQ(format_int_length(f, t.value, 0), n);
	}

	int_format f;
	ASSERT_TRUE(parse_int_format("%-3llu", &f));
	EXPECT_EQ(std::string(got, size_t(format_int(f, 0, ULLONG_MAX, got))), "18446744073709551615");
	ASSERT_TRUE(parse_int_format("%-3u", &f));
	EXPECT_EQ(std::string(got, size_t(format_int(f, 0, 7, got))), "7  ");
	EXPECT_EQ(format_int_length(f, 0, 7), 3);
}

TEST(ShortFormat, LeavesEverythingElseToTheCLibrary)
{
	for (const char *other : {"%05d", "%+d", "% d", "%.3d", "%x", "%s", "%%d", "%d%d", "%*d",
				  "%123d", "%lf", "%zd", "100%"}) {
		int_format f;
		EXPECT_FALSE(parse_int_format(other, &f)) << other;
	}
	// Text that could pass 255 characters.
	std::string long_text(230, 'x');
	int_format f;
	// The longest number takes 21 characters: 230 + 21 = 251 fits, while 235 + 21 = 256 in the
	// next check does not.
	EXPECT_TRUE(parse_int_format((long_text + "%d").c_str(), &f));
	EXPECT_FALSE(parse_int_format((long_text + std::string(5, 'y') + "%d").c_str(), &f));
	EXPECT_FALSE(parse_int_format(std::string(256, 'x').c_str(), &f));
}

TEST(ShortFormat, TellsTextThatCannotChange)
{
	static const char kept[] = " %-2lld";
	// An array on the stack lies in no loaded segment of the program.
	char changing[16] = " %-2lld";
	std::string heap = " %-2lld";
	EXPECT_TRUE(in_read_only_image(kept));
	EXPECT_TRUE(in_read_only_image("%d"));
	EXPECT_FALSE(in_read_only_image(changing));
	EXPECT_FALSE(in_read_only_image(heap.c_str()));

	int_format scratch;
	bool lasting = false;
	const int_format *f = short_format(kept, &scratch, &lasting);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(lasting);
	EXPECT_EQ(f->prefix_len, 1);
	// The same pointer again: the parse comes from the kept entry, not from scratch.
	EXPECT_EQ(short_format(kept, &scratch, &lasting), f);

	// A changing format is looked at afresh every time.
	f = short_format(changing, &scratch, &lasting);
	ASSERT_NE(f, nullptr);
	EXPECT_FALSE(lasting);
	// New text at the same address, so a lookup that trusted the address alone would still report
	// a prefix of 1.
	strcpy(changing, "ab%d");
	f = short_format(changing, &scratch, &lasting);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->prefix_len, 2);
	strcpy(changing, "%s");
	EXPECT_EQ(short_format(changing, &scratch, &lasting), nullptr);
}

TEST(ShortFormat, CountsDecimalDigits)
{
	EXPECT_EQ(decimal_digits(0), 1);
	unsigned long long p = 1;
	for (int n = 1; n <= 20; ++n) {
		EXPECT_EQ(decimal_digits(p), n) << p;
		// Skipped for p = 1, since 0 counts one digit and not n - 1 = 0.
		if (p > 1) {
			EXPECT_EQ(decimal_digits(p - 1), n - 1) << p - 1;
		}
		// After 10^19, the power with 20 digits, another factor of ten would overflow.
		if (n < 20)
			p *= 10;
	}
	EXPECT_EQ(decimal_digits(ULLONG_MAX), 20);
	for (unsigned long long m : {7ULL, 99ULL, 1023ULL, 1024ULL, 65535ULL, 4294967295ULL})
		EXPECT_EQ(decimal_digits(m), int(std::to_string(m).size())) << m;
}

} // namespace
