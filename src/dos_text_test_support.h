// Tests' reading of text as the pass reads it: each block looked at as it
// is read, then taken, with room before it and slack after filled with
// junk that must not change what is found.
#ifndef KADROVEN_DOS_TEXT_TEST_SUPPORT_H
#define KADROVEN_DOS_TEXT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos_text.h"

// Calls each(region, last) for every region of data read in blocks of
// block bytes, last only for the one finish() gives.
template <class Each>
void read_regions(const std::string &data, size_t block, simd_width width, char junk_before, char junk_after,
		  Each &&each)
{
	dos_regions regions;
	EXPECT_TRUE(regions.open(block, width));
	std::vector<char> facts(regions.facts_size());
	for (size_t at = 0; at < data.size(); at += block) {
		std::string buffer(dos_block_headroom, junk_before);
		buffer += data.substr(at, block);
		const size_t len = buffer.size() - dos_block_headroom;
		buffer += std::string(dos_region_slack, junk_after);
		char *start = buffer.data() + dos_block_headroom;
		dos_regions::look(&regions, start, len, facts.data());
		each(regions.take(start, len, facts.data()), false);
	}
	each(regions.finish(), true);
}

#endif
