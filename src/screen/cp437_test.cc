/*
 * Checks cp437_unicode at both ends of its range, on plain ASCII and on the frame characters, with
 * 255 as a no-break space.
 */
#include "cp437.h"

#include <gtest/gtest.h>

TEST(Cp437, ShowsThePcCharacters)
{
	struct {
		uint8_t ch;
		char32_t unicode;
	} const cases[] = {
		{0, U' '}, {1, U'☺'}, {31, U'▼'}, {' ', U' '}, {'A', U'A'}, {'~', U'~'}, {127, U'⌂'},
		{128, U'Ç'}, {179, U'│'}, {191, U'┐'}, {192, U'└'}, {196, U'─'}, {205, U'═'},
		{217, U'┘'}, {218, U'┌'}, {254, U'■'}, {255, U'\u00a0'},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cp437_unicode(c.ch), c.unicode) << int(c.ch);
}
