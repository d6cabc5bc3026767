#include "find_text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace std::string_literals;

namespace {

// The line copied into a padded buffer whose padding is junk.
bool holds(const std::string &line, const std::string &text)
{
	std::string padded = line + std::string(find_text_padding, 'E');
	return holds_text(padded.data(), line.size(), text);
}

} // namespace

TEST(HoldsText, FindsTextAnywhereInTheLine)
{
	struct {
		std::string line, text;
		bool found;
	} const cases[] = {
		{"03/01/94 EVENT 1", "EVENT", true},
		{"EVENT at the start", "EVENT", true},
		{"at the end EVENT", "EVENT", true},
		{"EVEN", "EVENT", false},
		{"at the end EVEN", "EVENT", false},  // the padding must not complete it
		{"Event", "EVENT", false},
		{"x", "x", true},
		{"", "x", false},
		{"anything", "", true},
		{"nul\0EVENT"s, "EVENT", true},
		{"a\0b"s, "\0b"s, true},
		{std::string(98, 'x') + "READY FOR CALLS", "READY FOR CALLS", true},
		{std::string(98, 'x') + "READY FOR CALL", "READY FOR CALLS", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(holds(c.line, c.text), c.found) << c.line << " / " << c.text;
}

TEST(HoldsText, AgreesWithMemmemOnRandomLines)
{
	std::mt19937 random(7);
	const char letters[] = "ABE-/ \0";
	for (int round = 0; round < 20000; ++round) {
		std::string line(random() % 100, ' '), text(1 + random() % 6, ' ');
		for (char &c : line)
			c = letters[random() % 7];
		for (char &c : text)
			c = letters[random() % 7];
		bool want = memmem(line.data(), line.size(), text.data(), text.size()) != nullptr;
		ASSERT_EQ(holds(line, text), want) << line << " / " << text;
	}
}
