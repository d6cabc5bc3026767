#include "dos_text.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A file holding data, opened for reading.
int file_with(const std::string &data)
{
	FILE *f = tmpfile();
	fwrite(data.data(), 1, data.size(), f);
	fflush(f);
	int fd = dup(fileno(f));
	fclose(f);
	lseek(fd, 0, SEEK_SET);
	return fd;
}

std::vector<std::string> lines_of(const std::string &data, size_t cap)
{
	int fd = file_with(data);
	dos_in in;
	EXPECT_TRUE(dos_in_open(&in, fd, cap));
	std::vector<std::string> lines;
	const char *line;
	size_t len;
	dos_status st;
	while ((st = dos_read_line(&in, &line, &len)) == dos_line)
		lines.emplace_back(line, len);
	EXPECT_EQ(st, dos_end);
	dos_in_close(&in);
	close(fd);
	return lines;
}

using lines = std::vector<std::string>;
using namespace std::string_literals;

} // namespace

TEST(DosIn, CutsLinesAndDropsCarriageReturns)
{
	const std::string x98(98, 'x'), x99(99, 'x'), y(250, 'y');
	struct {
		std::string data;
		lines want;
	} const cases[] = {
		{"", {}},
		{"one\r\ntwo\r\n", {"one\n", "two\n"}},
		{"a\rb\r\r\nc", {"ab\n", "c"}},
		{"\r\r\r", {}},
		{x98 + "\r\n", {x98 + "\n"}},
		{x99 + "\r\n", {x99, "\n"}},
		{y + "\n", {y.substr(0, 99), y.substr(99, 99), y.substr(198) + "\n"}},
		{"kept\n\x1A" "after\n", {"kept\n"}},
		{"\x1A" "all\n", {}},
		{"nul\0inside\n\0"s, {"nul\0inside\n"s, "\0"s}},
	};
	// The smallest buffer makes every case cross block boundaries.
	for (size_t cap : {size_t(1), size_t(200), size_t(4096)})
		for (const auto &c : cases)
			EXPECT_EQ(lines_of(c.data, cap), c.want) << "cap " << cap << ": " << c.data;
}

TEST(DosIn, CountsLengthAfterCarriageReturnsAreDropped)
{
	// 98 bytes of text with a CR between each: still one line.
	std::string data;
	for (int i = 0; i < 98; ++i)
		data += "z\r";
	data += "\r\n";
	EXPECT_EQ(lines_of(data, 200), lines{std::string(98, 'z') + "\n"});
}

TEST(DosIn, ReadsAgainAfterTheEnd)
{
	// A log the board appends to while it is read.
	char name[] = "/tmp/dos_text_test.XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	FILE *f = fopen(name, "a");
	unlink(name);
	dos_in in;
	ASSERT_TRUE(dos_in_open(&in, fd));
	const char *line;
	size_t len;
	fputs("first\r\n", f);
	fflush(f);
	ASSERT_EQ(dos_read_line(&in, &line, &len), dos_line);
	EXPECT_EQ(dos_read_line(&in, &line, &len), dos_end);
	fputs("second\r\n", f);
	fflush(f);
	ASSERT_EQ(dos_read_line(&in, &line, &len), dos_line);
	EXPECT_EQ(std::string(line, len), "second\n");
	EXPECT_EQ(dos_read_line(&in, &line, &len), dos_end);
	dos_in_close(&in);
	close(fd);
	fclose(f);
}

TEST(DosIn, ReportsAFailedRead)
{
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	dos_in in;
	ASSERT_TRUE(dos_in_open(&in, fd));
	const char *line;
	size_t len;
	EXPECT_EQ(dos_read_line(&in, &line, &len), dos_fail);
	EXPECT_NE(in.error, 0);
	dos_in_close(&in);
	close(fd);
}

TEST(DosOut, WritesLineEndsAsCrLf)
{
	FILE *f = tmpfile();
	dos_out out;
	ASSERT_TRUE(dos_out_open(&out, fileno(f), 16));
	std::string text = "one\ntwo\n\nno end";
	text += std::string(40, 'x');
	ASSERT_TRUE(dos_write(&out, text.data(), text.size()));
	EXPECT_TRUE(out.line_open);
	ASSERT_TRUE(dos_puts(&out, "\n"));
	EXPECT_FALSE(out.line_open);
	ASSERT_TRUE(dos_flush(&out));
	dos_out_close(&out);
	std::string got(200, '\0');
	got.resize(size_t(pread(fileno(f), got.data(), got.size(), 0)));
	fclose(f);
	EXPECT_EQ(got, "one\r\ntwo\r\n\r\nno end" + std::string(40, 'x') + "\r\n");
}

TEST(DosOut, AFailedWriteIsReportedAndSticks)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	dos_out out;
	ASSERT_TRUE(dos_out_open(&out, fd, 16));
	EXPECT_TRUE(dos_puts(&out, "short"));  // still in the buffer
	EXPECT_FALSE(dos_puts(&out, "longer than the buffer\n"));
	EXPECT_NE(out.error, 0);
	EXPECT_FALSE(dos_puts(&out, "x"));
	EXPECT_FALSE(dos_flush(&out));
	dos_out_close(&out);
	close(fd);
}
