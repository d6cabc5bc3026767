/*
 * Checks the trailer byte for byte as it lands in a file. Facts go through write_trailer into a
 * dos_out over a memory file, which is flushed, closed and read back, then compared with text
 * assembled from the expected lines below. A last test writes to a device that refuses data, to
 * see the failure returned.
 */
#include "trailer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "file_ops.h"
#include "test_support.h"

namespace {

// What write_trailer makes of facts after before, as the file holds it.
std::string trailer_of(const trailer_facts &facts, const std::string &before = "")
{
	owned_fd fd(memory_file());
	dos_out out;
	// The checks here are EXPECT, not ASSERT, because a fatal assertion cannot be used in a
	// function that returns a value.
	EXPECT_TRUE(dos_out_open(&out, fd.get()));
	EXPECT_TRUE(dos_write(&out, before.data(), before.size()));
	EXPECT_TRUE(write_trailer(out, facts));
	EXPECT_TRUE(dos_flush(&out));
	dos_out_close(&out);
	return contents(fd.get());
}

// The names and dates are filled in whatever the flags say, so a line missing from the output is
// due to its flag and not to an empty text.
trailer_facts sample_facts(bool names_dated_file, bool names_archive)
{
	trailer_facts f;
	f.time_text = "09:05";
	f.date_text = "03/15/94";
	f.names_dated_file = names_dated_file;
	f.names_archive = names_archive;
	f.dated_name = "031394.LOG";
	f.last_aged_text = "03/13/94";
	f.archive_name = "C:\\WILDCAT\\LOGS.ZIP";
	f.lines_read = 10;
	f.lines_written = 4;
	return f;
}

// Expected lines end in \r\n although write_trailer puts only \n in its text: the comparison
// covers the conversion on the way out too.
const std::string rule = std::string(80, '\xCD') + "\r\n";
const std::string stamp =
	"09:05 Activity log stripped by KADROVEN v" + std::string(kadroven_version) + " on 03/15/94 \r\n";
const std::string archive_line = "      File 031394.LOG moved into archive file C:\\WILDCAT\\LOGS.ZIP\r\n";
const std::string dated_line = "      Log entries dated on or before 03/13/94 saved in file 031394.LOG\r\n";
const std::string counts_line = "      Lines read = 10, Lines written = 4, Lines stripped = 6\r\n";
const std::string credit_end = "      ===>>> Brought to you by the KADROVEN developers <<<===\r\n" +
			       std::string(79, '-') + "\r\n";

} // namespace

TEST(WriteTrailer, WritesItsShapes)
{
	// The last case expects the same text as the first, since the archive flag alone adds no line.
	struct {
		const char *what;
		trailer_facts facts;
		std::string text;
	} const cases[] = {
		{"no dated file", sample_facts(false, false), stamp + rule + counts_line + rule + credit_end},
		{"the dated file", sample_facts(true, false), stamp + rule + dated_line + counts_line + rule + credit_end},
		{"the dated file in an archive", sample_facts(true, true),
		 stamp + rule + archive_line + dated_line + counts_line + rule + credit_end},
		{"an archive without a dated file", sample_facts(false, true), stamp + rule + counts_line + rule + credit_end},
	};
	for (const auto &c : cases)
		EXPECT_EQ(trailer_of(c.facts), c.text) << c.what;

	trailer_facts empty = sample_facts(false, false);
	empty.lines_read = empty.lines_written = 0;
	EXPECT_NE(trailer_of(empty).find("      Lines read = 0, Lines written = 0, Lines stripped = 0\r\n"),
		  std::string::npos);
}

TEST(WriteTrailer, StartsOnALineOfItsOwn)
{
	const std::string trailer = stamp + rule + counts_line + rule + credit_end;
	// Text that already ends its line gets no blank line before the trailer; the unended one below
	// gets exactly one line end.
	EXPECT_EQ(trailer_of(sample_facts(false, false), "last line\n"), "last line\r\n" + trailer);
	EXPECT_EQ(trailer_of(sample_facts(false, false), "no line end"), "no line end\r\n" + trailer);
}

TEST(WriteTrailer, ReportsAFailedWrite)
{
	// On Linux /dev/full opens normally but fails writes with ENOSPC. Nothing is flushed in this
	// test, so the failure has to come back from write_trailer itself.
	owned_fd fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
	ASSERT_GE(fd.get(), 0);
	dos_out out;
	ASSERT_TRUE(dos_out_open(&out, fd.get(), 16));
	EXPECT_FALSE(write_trailer(out, sample_facts(true, true)));
	dos_out_close(&out);
}
