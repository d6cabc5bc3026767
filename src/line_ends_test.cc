/*
 * Checks the line-end scans and the search for a first line-end byte against plain models of their
 * results. A byte-by-byte scan builds the LF bits, the stop bits and the two flags for a text, and
 * each scan must produce the same from that text with junk appended. Fixed cases check the flags
 * by hand, the model's canonical flag among them, while random texts compare whole results, stops
 * included. The remaining tests check which scan a requested width selects and where the search
 * ends.
 */
#include "line_ends.h"

#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// What a scan must find, the plain way.
struct scanned {
	std::vector<uint64_t> bits, stops;
	bool canonical, ctrl_z;
	bool operator==(const scanned &) const = default;
};

// GoogleTest calls this hook when a comparison fails: the LF words, then the stop words, in hex.
void PrintTo(const scanned &s, std::ostream *out)
{
	*out << std::hex;
	for (const auto *bits : {&s.bits, &s.stops}) {
		for (uint64_t w : *bits)
			*out << " " << w;
		*out << " |";
	}
	*out << " canonical " << s.canonical << ", Ctrl-Z " << s.ctrl_z;
}

scanned expected(const std::string &bytes)
{
	const size_t n = bytes.size(), words = line_mark_words(n);
	scanned s{std::vector<uint64_t>(words), std::vector<uint64_t>(words), true, false};
	size_t line_start = 0;    // the byte after the last LF (the stretch follows one)
	for (size_t i = 0; i < n; ++i) {
		// Only the two ends of a twenty-byte stretch are compared, so a stop may also mark bytes
		// that are no hyphen run. Hyphens at 0 and 19 set bit 19, whatever lies between.
		if (i >= 19 && bytes[i] == '-' && bytes[i - 19] == '-')
			s.stops[i / 64] |= uint64_t(1) << (i % 64);
		if (bytes[i] == '\n') {
			s.bits[i / 64] |= uint64_t(1) << (i % 64);
			// An LF at the very start passes, since its CR may stand just before the text; a CR as
			// the last byte passes likewise.
			s.canonical = s.canonical && (i == 0 || bytes[i - 1] == '\r');
			// A word's first LF that ends a long line from the word before.
			const bool first_lf = i % 64 == 0 || !(s.bits[i / 64] & ((uint64_t(1) << (i % 64)) - 1));
			// True when the LF before this line lies in the preceding word: LFs at 10 and 120 give
			// 10 / 64 + 1 == 120 / 64.
			const bool lf_in_word_before = line_start > 0 && (line_start - 1) / 64 + 1 == i / 64;
			if (first_lf && i - line_start >= long_line_bytes && lf_in_word_before)
				s.stops[i / 64] |= 1;
			line_start = i + 1;
		}
		if (bytes[i] == '\r')
			s.canonical = s.canonical && (i + 1 == n || bytes[i + 1] == '\n');
		s.ctrl_z = s.ctrl_z || bytes[i] == dos_end_mark;
	}
	// A word without an LF gets a stop at bit 0, which also covers long lines that span a whole
	// word.
	for (size_t w = 0; w < words; ++w)
		if (s.bits[w] == 0)
			s.stops[w] |= 1;
	return s;
}

// The scan of bytes followed by junk it may read: LFs, CRs, Ctrl-Zs and
// hyphens that must not count.
scanned scan(line_end_scan how, const std::string &bytes)
{
	const std::string padded = bytes + std::string(line_end_overread / 2, '\n') + std::string(line_end_overread, '-') + "\r\x1A";
	const size_t n = bytes.size();
	// The words start with all bits set, so a scan that leaves one unwritten, or only adds bits to
	// it, shows stray marks.
	scanned s{std::vector<uint64_t>(line_mark_words(n), ~uint64_t(0)), std::vector<uint64_t>(line_mark_words(n), ~uint64_t(0)),
		  false, false};
	s.canonical = how(padded.data(), n, line_marks{s.bits.data(), s.stops.data()}, &s.ctrl_z);
	return s;
}

// Both widths, where the processor has the wide one.
std::vector<line_end_scan> scans()
{
	// Without the wide instructions the second entry is the narrow scan again.
	return {scan_line_ends_narrow, line_end_scan_for(simd_width::wide)};
}

} // namespace

TEST(ScanLineEnds, MarksTheLineEndsAndTellsWhetherTheTextIsCanonical)
{
	struct {
		const char *what;
		std::string bytes;
		bool canonical, ctrl_z;
	} const cases[] = {
		{"nothing", "", true, false},
		{"lines ending in CR LF", "one\r\ntwo\r\n", true, false},
		{"an LF alone", "one\r\ntwo\n", false, false},
		{"an LF first and a CR last, whose partners may stand beyond", "\nmiddle\r\n\r", true, false},
		{"a CR inside a line", "a\rb\r\n", false, false},
		{"a Ctrl-Z", "a\x1A\r\n", true, true},
		{"a CR LF across the 64-byte words", std::string(63, 'x') + "\r\n" + std::string(70, 'y'), true, false},
		{"an LF alone just after a word", std::string(64, 'x') + "\n", false, false},
		{"a Ctrl-Z as the last of 128 bytes", std::string(127, 'x') + "\x1A", true, true},
	};
	for (line_end_scan how : scans())
		for (const auto &c : cases) {
			SCOPED_TRACE(c.what);
			const scanned got = scan(how, c.bytes), want = expected(c.bytes);
			EXPECT_EQ(got.bits, want.bits);
			EXPECT_EQ(got.canonical, c.canonical);
			EXPECT_EQ(want.canonical, c.canonical);
			EXPECT_EQ(got.ctrl_z, c.ctrl_z);
		}
}

TEST(ScanLineEnds, AgreesWithAPlainScanOnRandomBytes)
{
	std::mt19937 random(5);
	// The index stays below 7, so the terminating zero is never drawn.
	const char bytes[] = "ab\r\n\r\n\x1A";
	for (int round = 0; round < 2000; ++round) {
		std::string data(random() % 300, ' ');
		// Mostly canonical, now and then not.
		for (size_t i = 0; i < data.size(); ++i)
			data[i] = random() % 8 ? "ab-"[random() % 3] : bytes[random() % 7];
		// Odd rounds lose every CR, LF and Ctrl-Z, leaving canonical texts in which each word has
		// a stop at bit 0.
		if (round % 2)
			for (size_t i = 0; i < data.size(); ++i)
				if (data[i] == '\r' || data[i] == '\n' || data[i] == '\x1A')
					data[i] = 'c';
		for (line_end_scan how : scans())
			ASSERT_EQ(scan(how, data), expected(data)) << "round " << round;
	}
}

TEST(ScanLineEnds, TheWideScanRunsWhereTheProcessorHasIt)
{
	EXPECT_EQ(line_end_scan_for(simd_width::narrow), scan_line_ends_narrow);
#if defined(__x86_64__)
	const bool avx2 = __builtin_cpu_supports("avx2");
#else
	const bool avx2 = false;
#endif
	EXPECT_EQ(usable_width(simd_width::wide), avx2 ? simd_width::wide : simd_width::narrow);
	EXPECT_EQ(usable_width(simd_width::narrow), simd_width::narrow);
	EXPECT_EQ(line_end_scan_for(simd_width::wide), avx2 ? scan_line_ends_wide : scan_line_ends_narrow);
}

TEST(FindLineEndByte, FindsTheFirstCrLfOrCtrlZ)
{
	struct {
		std::string bytes;
		size_t at;
	} const cases[] = {
		{"", 0},
		{"no end", 6},
		{"a\r\n", 1},
		{"ab\n", 2},
		{"abc\x1A\r", 3},
		{std::string(64, 'x') + "\r", 64},
		{std::string(200, 'x'), 200},
	};
	for (const auto &c : cases) {
		const std::string padded = c.bytes + std::string(line_end_overread, '\r');
		EXPECT_EQ(find_line_end_byte(padded.data(), c.bytes.size()), c.at) << c.bytes.size();
	}
}
