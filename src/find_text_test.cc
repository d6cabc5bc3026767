#include "find_text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const simd_width widths[] = {simd_width::wide, simd_width::narrow};

const char *describe(simd_width w)
{
	return w == simd_width::wide ? " (wide)" : " (narrow)";
}

// The line copied into a buffer whose padding is junk that could complete a
// text: a search must not look past the line.
text_found search(const text_set &set, const std::string &line, bool line_end)
{
	std::string padded = line + std::string(find_text_padding, 'E');
	return set.search(padded.data(), line.size(), line_end);
}

// What a search must find, written the plain way.
text_found expected(const std::vector<std::string> &texts, char mark, const std::string &line, bool line_end)
{
	const std::string whole = line_end ? line + "\n" : line;
	bool found = false;
	for (const std::string &t : texts)
		found = found || whole.find(t) != std::string::npos;
	size_t at = line.find(mark);
	return {found, at == std::string::npos ? line.size() : at};
}

} // namespace

TEST(TextSet, FindsAnyTextAnywhereInTheLine)
{
	const std::vector<std::string> keywords = {"EVENT", "ILLEGAL", "LOG-IN", "JOHN", "on locally",
						   "READY FOR CALLS"};
	struct {
		std::vector<std::string> texts;
		std::string line;
		bool line_end, found;
	} const cases[] = {
		{keywords, "03/01/94 EVENT 1", false, true},
		{keywords, "EVENT at the start", false, true},
		{keywords, "at the end READY FOR CALLS", false, true},
		{keywords, "at the end EVEN", false, false}, // the padding must not complete it
		{keywords, "Event, JOHNNY", false, true},
		{keywords, "Event, john, LOG IN, ON LOCALLY", true, false},
		{keywords, std::string(98, 'x') + "JOHN", false, true},
		{keywords, std::string(97, 'x') + "JOH", false, false},
		{{"x"}, "x", false, true},
		{{"x"}, "", true, false},
		{{"anything", ""}, "", false, true},      // an empty text always occurs
		{{"EVENT"}, "nul\0EVENT"s, false, true},  // NULs are data
		{{"\0b"s}, "a\0b"s, false, true},
		{{"BBS ERROR\n"}, "a BBS ERROR", true, true}, // an LF only at the line's end
		{{"BBS ERROR\n"}, "a BBS ERROR", false, false},
		{{"A\nB"}, "A", true, false},
		// Longer than the bytes a step compares, and texts sharing classes.
		{{"A TEXT OF TWENTY-SIX BYTES"}, "so A TEXT OF TWENTY-SIX BYTES it is", false, true},
		{{"A TEXT OF TWENTY-SIX BYTES"}, "so A TEXT OF TWENTY-SIX BYTE", false, false},
		// Past the first sixteen bytes every byte counts, the last too.
		{{"CHRISTOPHER ALLEN"}, "03/01/94 CHRISTOPHER ALLEY logged on", false, false},
		{{"CHRISTOPHER ALLEN"}, "03/01/94 CHRISTOPHER ALLEN logged on", false, true},
		{{"A TEXT OF TWENTY-SIX BYTES"}, "so A TEXT OF TWENTY-SIX BYTEZ it is", false, false},
		{{"A TEXT OF TWENTY-SIX BYTES"}, "so A TEXT OF TWENTY-SIX BYTES", true, true},
		{{"ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE", "TEN"}, "it is TEN", false, true},
		{{"ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE", "TEN"}, "N0NE TW0 THRE SEVE", false, false},
	};
	for (simd_width w : widths)
		for (const auto &c : cases) {
			text_set set(c.texts, '/', w);
			EXPECT_EQ(search(set, c.line, c.line_end).text, c.found)
				<< c.line << describe(w);
		}
}

TEST(TextSet, TellsTheFirstMarkWhenNoTextIsFound)
{
	for (simd_width w : widths) {
		text_set set({"EVENT"}, '/', w);
		EXPECT_EQ(search(set, "03/15/94 caller", true).mark, 2u);
		EXPECT_EQ(search(set, std::string(40, ' ') + "at 03/15/94", true).mark, 45u);
		EXPECT_EQ(search(set, "no date", true).mark, 7u);
		EXPECT_EQ(search(set, "", false).mark, 0u);
		text_set none({}, '/', w);
		EXPECT_EQ(search(none, "a/b", true).mark, 1u);
		EXPECT_FALSE(search(none, "a/b", true).text);
	}
}

TEST(TextSet, AgreesWithAPlainSearchOnRandomLines)
{
	std::mt19937 random(7);
	const char letters[] = "ABE-/ \0\xC4";
	for (simd_width w : widths) {
		for (int round = 0; round < 3000; ++round) {
			std::vector<std::string> texts(1 + random() % 10);
			for (std::string &t : texts) {
				t.resize(1 + random() % 20);
				for (char &c : t)
					c = letters[random() % 8];
			}
			text_set set(texts, '/', w);
			for (int n = 0; n < 10; ++n) {
				std::string line(random() % 100, ' ');
				for (char &c : line)
					c = letters[random() % 8];
				// Now and then a text planted, at a random place.
				const std::string &t = texts[random() % texts.size()];
				if (random() % 3 == 0 && t.size() <= line.size())
					line.replace(random() % (line.size() - t.size() + 1), t.size(), t);
				const bool line_end = random() % 2;
				const text_found want = expected(texts, '/', line, line_end), got = search(set, line, line_end);
				ASSERT_EQ(got.text, want.text) << line;
				if (!want.text) {
					ASSERT_EQ(got.mark, want.mark) << line;
				}
			}
		}
	}
}
