/*
 * Writes through a 16-byte buffer, so that longer text spills over it, and checks the bytes that
 * arrive and how a failed write is remembered.
 */
#include "dos_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "file_ops.h"
#include "test_support.h"

TEST(DosOut, WritesLineEndsAsCrLf)
{
	owned_fd f(memory_file());
	dos_out out;
	ASSERT_TRUE(dos_out_open(&out, f.get(), 16));
	std::string text = "one\ntwo\n\nno end";
	text += std::string(40, 'x');
	ASSERT_TRUE(dos_write(&out, text.data(), text.size()));
	EXPECT_TRUE(out.line_open);
	ASSERT_TRUE(dos_write(&out, "\n", sizeof "\n" - 1));
	EXPECT_FALSE(out.line_open);
	ASSERT_TRUE(dos_flush(&out));
	dos_out_close(&out);
	EXPECT_EQ(contents(f.get()), "one\r\ntwo\r\n\r\nno end" + std::string(40, 'x') + "\r\n");
}

TEST(DosOut, AFailedWriteIsReportedAndSticks)
{
	// /dev/full opens normally but refuses writes with ENOSPC, so the error shows only at a flush.
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	dos_out out;
	ASSERT_TRUE(dos_out_open(&out, fd, 16));
	EXPECT_TRUE(dos_write(&out, "short", sizeof "short" - 1));  // still in the buffer
	// After the 5 bytes of "short", 11 more fill the buffer; the flush needed for the next one
	// fails.
	EXPECT_FALSE(dos_write(&out, "longer than the buffer\n", sizeof "longer than the buffer\n" - 1));
	EXPECT_NE(out.error, 0);
	EXPECT_FALSE(dos_write(&out, "x", sizeof "x" - 1));
	EXPECT_FALSE(dos_flush(&out));
	dos_out_close(&out);
	close(fd);
}
