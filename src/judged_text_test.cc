#include "judged_text.h"

#include <gtest/gtest.h>
#include <string>

#include "file_ops.h"
#include "test_support.h"

TEST(JudgedLength, EndsAfterTheLastSeparatorLine)
{
	const std::string sep20(20, '-');
	const struct {
		std::string file;
		size_t expected;
	} cases[] = {
		{"", 0},
		{"no line end", 0},
		{"no separator\r\nat all\r\nhalf", 22},             // no entry: to the last line end
		{"a\r\n" + sep20 + "\r\n", 25},                     // ends with its separator
		{"a\r\n" + sep20 + "\r\nfirst line\r\n", 25},       // an entry still being written
		{"a\r\n" + sep20 + "\r\nfirst\r\nbody\r\nhal", 25},
		{sep20 + "\r\nx\r\n" + sep20 + "\r\ny\r\n", 47},
		{"x\r\n" + std::string(10, '-') + "\r\x1A" + std::string(10, '-') + "\r\ny\r\n", 27}, // CR, Ctrl-Z left out
		{"x\r\n" + std::string(19, '-') + "\r\ny\r\n", 27},   // 19 hyphens: no separator
		{"x\r\n" + std::string(90, 'x') + sep20 + "\r\ny\r\n", 118}, // the hyphens across two pieces
		{"x\r\n" + std::string(120, 'x') + sep20 + "\r\ny\r\n", 145}, // inside the second piece
		{sep20 + "\r\n" + std::string(200 * 1024, 'y') + "\r\nz\r\n", 22}, // back over long lines
		{std::string(100 * 1024, '-') + "\r\nz\r\n", 102405}, // a line too long to be one
	};
	for (const auto &c : cases) {
		owned_fd fd(memory_file(c.file));
		EXPECT_EQ(judged_length(fd.get(), int64_t(c.file.size())), int64_t(c.expected)) << c.file.substr(0, 40);
	}
}

// The log is read back 64 KiB at a time from its last line end: a
// separator line across the boundary of two reads is still found whole.
TEST(JudgedLength, FindsASeparatorLineAcrossTwoReadsBack)
{
	const std::string head = "x\r\n" + std::string(20, '-') + "\r\n"; // hyphens at bytes 3 to 22
	for (size_t cut : {4, 13, 22}) { // the byte where the earlier read ends
		SCOPED_TRACE(cut);
		const std::string file = head + std::string(cut + 64 * 1024 - head.size() - 1, 'z') + "\r\n";
		owned_fd fd(memory_file(file));
		EXPECT_EQ(judged_length(fd.get(), int64_t(file.size())), int64_t(head.size()));
	}
}
