#include "dos_text.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <random>
#include <vector>

#include "dos_text_test_support.h"
#include "file_ops.h"
#include "test_support.h"

namespace {

using lines = std::vector<std::string>;
using namespace std::string_literals;

// What the regions of some data make, read in blocks of a given size: the
// lines (CRs dropped, as the text reads) and the regions' bytes one after
// the other.
struct reading {
	lines text_lines;
	std::string bytes;
};

// Checks a region's promises and adds its lines: its line-end bits stand
// for its LFs, its text is canonical, and it holds whole lines but for the
// last region.
void add_region(const dos_region &r, bool last, reading *out)
{
	const std::string_view text(r.data, r.len);
	ASSERT_LE(r.data, r.line_ends_from);
	for (size_t i = 0; i < r.len; ++i) {
		const char *at = r.data + i;
		if (at < r.line_ends_from) {
			ASSERT_NE(*at, '\n') << "an LF before the bits start, at " << i;
		} else {
			const size_t bit = size_t(at - r.line_ends_from);
			ASSERT_EQ(r.line_ends[bit / 64] >> (bit % 64) & 1, uint64_t(*at == '\n')) << "the bit of byte " << i;
		}
		if (*at == '\r') {
			ASSERT_TRUE(i + 1 < r.len && at[1] == '\n') << "a CR without its LF, at " << i;
		}
		if (*at == '\n') {
			ASSERT_TRUE(i > 0 && at[-1] == '\r') << "an LF without its CR, at " << i;
		}
	}
	std::string line;
	for (char c : text) {
		if (c == '\r')
			continue;
		line += c;
		if (c == '\n' || line.size() == dos_line_max) {
			out->text_lines.push_back(line);
			line.clear();
		}
	}
	if (!line.empty()) {
		ASSERT_TRUE(last) << "a region ends inside a line";
		out->text_lines.push_back(line);
	}
	out->bytes.append(text);
}

// Reads data as the pass does: each block looked at as it is read, then
// taken; blocks have room before them and slack after, filled with junk.
reading read_in_blocks(const std::string &data, size_t block, simd_width width)
{
	reading out;
	read_regions(data, block, width, 'H', '\r',
		     [&](const dos_region &region, bool last) { add_region(region, last, &out); });
	return out;
}

// The text as written out: CRs and Ctrl-Zs dropped, LF as CR LF.
std::string canonical(const std::string &text)
{
	std::string s;
	for (char c : text) {
		if (c == '\r' || c == dos_end_mark)
			continue;
		if (c == '\n')
			s += '\r';
		s += c;
	}
	return s;
}

const size_t block_sizes[] = {1, 2, 63, 64, 99, 100, 101, 199, 4096};

} // namespace

TEST(DosRegions, CutLinesAndDropCarriageReturns)
{
	const std::string x98(98, 'x'), x99(99, 'x'), y(250, 'y');
	struct {
		std::string data;
		lines want;
	} const cases[] = {
		{"", {}},
		{"one\r\ntwo\r\n", {"one\n", "two\n"}},
		{"one\ntwo\n", {"one\n", "two\n"}},
		{"a\rb\r\r\nc", {"ab\n", "c"}},
		{"\r\r\r", {}},
		{"last\r", {"last"}},
		{x98 + "\r\n", {x98 + "\n"}},
		{x99 + "\r\n", {x99, "\n"}},
		{x99, {x99}},
		{y + "\r\n", {y.substr(0, 99), y.substr(99, 99), y.substr(198) + "\n"}},
		{"z\r" + std::string(97, 'z') + "z\r\n", {std::string(99, 'z'), "\n"}}, // 99 once the CR is dropped
		{"kept\r\n\x1A" "after\r\n", {"kept\n", "after\n"}},
		{"\x1A" "all\n", {"all\n"}},
		{"a\r\x1A\n", {"a\n"}},
		{"\x1A\x1A\x1A", {}},
		{x98 + "\x1A" "y\r\n", {x98 + "y", "\n"}}, // a Ctrl-Z takes no place in a piece
		{"nul\0inside\r\n\0"s, {"nul\0inside\n"s, "\0"s}},
	};
	for (simd_width width : {simd_width::wide, simd_width::narrow})
		for (size_t block : block_sizes)
			for (const auto &c : cases) {
				reading r = read_in_blocks(c.data, block, width);
				EXPECT_EQ(r.text_lines, c.want) << "block " << block << ": " << c.data;
			}
}

TEST(DosRegions, HoldTheTextAsWrittenOutWithoutItsCtrlZs)
{
	// Canonical stretches and odd ones, long lines and Ctrl-Zs anywhere.
	std::mt19937 random(11);
	const char bytes[] = "ab-\r\n\r\n";
	for (int round = 0; round < 200; ++round) {
		std::string data(random() % 2000, ' ');
		for (char &c : data)
			c = random() % 4 ? bytes[random() % 7] : 'q';
		if (round % 3 == 0)
			data = std::string(300, 'L') + "\r\n" + data;
		if (round % 4 == 0)
			data.insert(data.size() * 3 / 4, 1, dos_end_mark);
		if (round % 5 == 0)
			data.insert(data.size() / 3, "\r\x1A\n\x1A\x1A");
		for (size_t block : {size_t(7), size_t(64), size_t(333), size_t(4096)}) {
			reading r = read_in_blocks(data, block, round % 2 ? simd_width::wide : simd_width::narrow);
			ASSERT_EQ(r.bytes, canonical(data)) << "round " << round << ", block " << block;
		}
	}
}

TEST(DosCompleteLength, EndsAfterTheLastLineEnd)
{
	const struct {
		std::string file;
		int64_t expected;
	} cases[] = {
		{"", 0},
		{"no line end", 0},
		{"a\r\n", 3},
		{"a\r\nbeing writ", 3},
		{"a\r\nb\r", 3},
		{"a\n" + std::string(200 * 1024, 'x'), 2},
		{std::string(200 * 1024, 'x') + "\n" + std::string(70 * 1024, 'y'), 200 * 1024 + 1},
	};
	for (const auto &c : cases) {
		owned_fd fd(memory_file(c.file));
		EXPECT_EQ(dos_complete_length(fd.get(), int64_t(c.file.size())), c.expected) << c.file.substr(0, 20);
	}
	// Only the size given is looked at.
	owned_fd fd(memory_file("a\nb\nc"));
	EXPECT_EQ(dos_complete_length(fd.get(), 3), 2);
}
