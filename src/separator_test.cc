#include "separator.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The line as the pass holds it, CR LF at its end, followed by bytes a
// look may read: hyphens, which must not count.
bool both_say_separator(const std::string &text)
{
	const std::string line = text + "\r\n" + std::string(separator_overread, '-');
	const size_t len = text.size() + 2;
	const bool may = may_be_separator(line.data(), len), is = is_separator(line.data(), len);
	EXPECT_TRUE(may || !is) << "the quick look missed a separator line: " << text;
	return may && is;
}

} // namespace

TEST(Separator, TwentyHyphensInARowAnywhere)
{
	const std::string x20(20, 'x'), h20(20, '-');
	struct {
		std::string text;
		bool separator;
	} const cases[] = {
		{h20, true},                          // exactly twenty: the shortest
		{std::string(19, '-'), false},
		{"", false},
		// Each place the quick look checks, the hyphens ending there.
		{x20 + h20, true},                    // through 39
		{x20 + x20 + h20, true},              // through 59
		{x20 + x20 + x20 + h20, true},        // through 79: an 80-byte line
		{std::string(61, 'x') + std::string(19, '-') + "x", false},
		// Runs that cover a place without starting or ending there.
		{"ab" + h20 + "cd", true},
		{std::string(30, 'x') + std::string(22, '-'), true},
		{std::string(10, '-') + "x" + std::string(10, '-'), false},
		{std::string(19, '-') + " " + std::string(19, '-') + " " + std::string(19, '-'), false},
		{std::string(79, 'x') + h20, true},  // a text of 99 bytes: past the quick look's places
	};
	for (const auto &c : cases) {
		const std::string line = c.text + "\r\n";
		EXPECT_EQ(is_separator(line.data(), line.size()), c.separator) << c.text;
		if (line.size() <= separator_look_max) {
			EXPECT_EQ(both_say_separator(c.text), c.separator) << c.text;
		}
	}
}
