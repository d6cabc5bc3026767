#include "line_walk.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "dos_text_test_support.h"

namespace {

bool plain(const char *s, const char *e)
{
	return size_t(e - s) <= long_line_bytes && std::string(s, e).find(std::string(20, '-')) == std::string::npos;
}

// What walking a region found: the lines passed over at once must all be
// plain, and every line is met once, passed over or taken alone.
struct walked {
	size_t lines = 0, passed = 0, walks = 0;
};

void walk_region(const dos_region &r, walked *out)
{
	const char *s = r.data;
	for (;;) {
		const line_run run = plain_lines<false>(r, s);
		if (run.lines > 0) {
			++out->walks;
			ASSERT_GE(run.end, s);
			for (uint64_t k = 0; k < run.lines; ++k) {
				const char *e = next_line_end(r, s);
				ASSERT_NE(e, nullptr);
				ASSERT_LE(e, run.end);
				ASSERT_TRUE(plain(s, e)) << "passed over: " << std::string(s, e);
				s = e;
			}
			ASSERT_EQ(s, run.end);
			out->lines += run.lines;
			out->passed += run.lines;
		}
		const char *e = next_line_end(r, s);
		if (!e)
			return;
		++out->lines;
		s = e;
	}
}

// The log read in blocks as the pass reads it (dos_text.h), each region
// walked.
walked walk_log(const std::string &log, size_t block, simd_width width)
{
	walked out;
	read_regions(log, block, width, '-', '-', [&](const dos_region &region, bool) { walk_region(region, &out); });
	return out;
}

size_t lf_count(const std::string &log)
{
	size_t n = 0;
	for (char c : log)
		n += c == '\n';
	return n;
}

const size_t blocks[] = {1, 7, 64, 99, 100, 101, 199, 4096, 128 * 1024};

} // namespace

TEST(PlainLines, PassOverOnlyPlainLines)
{
	// Lines of every kind at every place of a word: short ones, ones of
	// 64 to 100 bytes, long ones within two words (101 to 127 bytes, both
	// words with LFs) and longer, separator lines, hyphen runs across a
	// word's edge and across the edge of a line's pieces, and hyphens
	// that only look like a run.
	const std::string kinds[] = {
		"short\r\n",
		std::string(40, 'k') + "\r\n",
		std::string(70, 'm') + "\r\n",
		std::string(98, 'n') + "\r\n",
		std::string(99, 'o') + "\r\n",
		std::string(103, 'y') + "\r\n",
		std::string(125, 'z') + "\r\n",
		std::string(300, 'L') + "\r\n",
		std::string(20, '-') + "\r\n",
		std::string(45, 'x') + std::string(20, '-') + "x\r\n",
		std::string(89, 'p') + std::string(20, '-') + "q\r\n",
		"-..................-\r\n",
		std::string(19, '-') + "\r\n",
		"odd\n",
	};
	std::mt19937 random(3);
	for (int round = 0; round < 60; ++round) {
		std::string log;
		while (log.size() < 3000)
			log += random() % 3 ? kinds[random() % 2] : kinds[random() % std::size(kinds)];
		for (simd_width width : {simd_width::wide, simd_width::narrow})
			for (size_t block : blocks) {
				SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block));
				const walked w = walk_log(log, block, width);
				EXPECT_EQ(w.lines, lf_count(log));
			}
	}
}

TEST(PlainLines, PassOverManyLinesAtOnce)
{
	// Plain lines only, and a separator line every tenth: in blocks of
	// 4096 bytes a walk passes over the lines between stops (a region's
	// first line, one in a block's first or last bytes, is taken alone).
	std::string log;
	for (int i = 0; i < 400; ++i)
		log += i % 10 ? "03/15/94 10:00 Caller logged on at 2400\r\n" : std::string(20, '-') + "\r\n";
	const walked w = walk_log(log, 4096, simd_width::wide);
	EXPECT_EQ(w.lines, 400u);
	EXPECT_GE(w.passed, 400u * 8 / 10);
	EXPECT_LE(w.walks, 40u + log.size() / 4096 + 1);
}

TEST(PlainLines, CountBitsAlikeEitherWay)
{
	std::mt19937_64 random(9);
	for (uint64_t m : {uint64_t(0), ~uint64_t(0), uint64_t(1) << 63, uint64_t(0x8000000000000001)})
		EXPECT_EQ(line_walk_bits<false>(m), line_walk_bits<true>(m)) << m;
	for (int i = 0; i < 1000; ++i) {
		const uint64_t m = random() & random();
		ASSERT_EQ(line_walk_bits<false>(m), line_walk_bits<true>(m)) << m;
	}
}
