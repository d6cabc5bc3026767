/*
 * Draws each rule into a pipe and compares the exact bytes, CR LF included.
 */
#include "line2.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string drawn(int start, int end, int line_type)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	dos_out out;
	dos_out_open(&out, fds[1]);
	EXPECT_TRUE(draw_line(&out, start, end, line_type));
	EXPECT_TRUE(dos_flush(&out));
	dos_out_close(&out);
	// The read loop ends only when no write end is open; otherwise it would block after the last
	// byte.
	close(fds[1]);
	std::string got;
	char buf[512];
	for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
		got.append(buf, size_t(n));
	close(fds[0]);
	return got;
}

} // namespace

TEST(DrawLine, WritesTheRuleAfterItsIndent)
{
	EXPECT_EQ(drawn(1, 80, 1), std::string(80, '\xCD') + "\r\n");
	EXPECT_EQ(drawn(3, 5, 0), "  \xC4\xC4\xC4\r\n");
	EXPECT_EQ(drawn(4, 2, 1), "   \r\n");
}
