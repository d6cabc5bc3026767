#include "status_screen.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

constexpr uint8_t blue = 31;

// The status window as it must stand on screen rows 0 to 21, in code page
// 437: the frame, the title, the headings, their rules and the labels.
std::vector<std::string> expected_window(const std::vector<std::string> &option_lines)
{
	std::vector<std::string> rows(22, "\xb3" + std::string(78, ' ') + "\xb3");
	rows[0] = "\xda" + std::string(78, '\xc4') + "\xbf";
	rows[21] = "\xc0" + std::string(78, '\xc4') + "\xd9";
	auto put = [&rows](int row, int col, const std::string &text) { rows[row].replace(col, text.size(), text); };
	// The title centred in the top edge.
	const std::string title = "[ KADROVEN v" + std::string(kadroven_version) + " ]";
	put(0, 40 - int(title.size()) / 2, title);
	put(3, 5, "OPTIONS");
	put(3, 40, "STATISTICS");
	put(4, 5, std::string(26, '\xcd'));
	put(4, 40, std::string(34, '\xcd'));
	put(5, 40, "Number of Lines read     :");
	put(7, 40, "Number of Lines written  :");
	put(9, 40, "Number of Lines stripped :");
	for (size_t i = 0; i < option_lines.size(); ++i)
		put(5 + int(i), 5, option_lines[i]);
	return rows;
}

void set_counts(pass_counts &counts, uint64_t read, uint64_t written)
{
	counts.read.store(read);
	counts.written.store(written);
}

// The thirteen cells from window column 65 (screen column 66) of a row:
// the counter fields.
std::string field(const status_picture &p, int row)
{
	return p.grid().text(row, 66, 13);
}

std::string padded(const char *text)
{
	return (std::string(text) + std::string(13, ' ')).substr(0, 13);
}

TEST(StatusPicture, DrawsTheLayoutAtEveryTakenSize)
{
	for (auto [rows, cols] : {std::pair{22, 80}, {24, 80}, {25, 80}, {30, 100}}) {
		SCOPED_TRACE(testing::Message() << rows << "x" << cols);
		const status_picture p(rows, cols, {});
		const std::vector<std::string> window = expected_window({});
		for (int r = 0; r < 22; ++r) {
			EXPECT_EQ(p.grid().text(r, 0, 80), window[size_t(r)]) << "row " << r;
			for (int c = 0; c < 80; ++c)
				ASSERT_EQ(p.grid().at(r, c).attr, blue) << r << "," << c;
		}
		// Black blanks everywhere else.
		for (int r = 0; r < rows; ++r)
			for (int c = r < 22 ? 80 : 0; c < cols; ++c)
				ASSERT_EQ(p.grid().at(r, c), (screen_cell{' ', 0})) << r << "," << c;
	}
}

TEST(StatusPicture, ListsTheOptionLinesFromRowFourCutToTheColumn)
{
	const std::vector<std::string> twelve = {
		"Username: JOHN", "Entries Before: 03/05/94", "System Events", "Sysop Logons",
		"Local Logons", "Ready for calls", "BBS Errors", "Illegal & Failed Logons",
		"Closed Board Logons", "Make Temporary File", "Make Output File", "Make ZIP File"};
	struct {
		const char *name;
		std::vector<std::string> lines;
		std::vector<std::string> shown;
	} const cases[] = {
		{"none", {}, {}},
		{"some", {"Entries Before: 03/05/94", "Sysop Logons"}, {"Entries Before: 03/05/94", "Sysop Logons"}},
		{"all twelve", twelve, twelve},
		{"long user name", {"Username: " + std::string(40, 'X'), "System Events"},
		 {"Username: " + std::string(25, 'X'), "System Events"}},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		const status_picture p(25, 80, t.lines);
		const std::vector<std::string> window = expected_window(t.shown);
		for (int r = 0; r < 22; ++r)
			EXPECT_EQ(p.grid().text(r, 0, 80), window[size_t(r)]) << "row " << r;
	}
	// More lines than the window has rows: those that fit, the frame kept.
	const status_picture p(25, 80, std::vector<std::string>(30, "line"));
	EXPECT_EQ(p.grid().text(20, 0, 10), "\xb3    line ");
	EXPECT_EQ(p.grid().text(21, 0, 10), "\xc0" + std::string(9, '\xc4'));
}

TEST(StatusPicture, DrawsTheCounts)
{
	struct {
		uint64_t read, written;
		const char *read_field, *written_field, *stripped_field;
	} const cases[] = {
		{0, 0, "", "", ""},                   // an empty log: all three stay blank
		{0, 1, "", " 1", ""},                 // more written than read (no pass stores that)
		{7, 7, " 7", " 7", " 0"},
		{42, 0, " 42", "", " 42"},
		{123, 81, " 123", " 81", " 42"},
		{5, 6, " 5", " 6", " 0"},             // stripped never below 0
		{4000000000, 3999999999, " 4000000000", " 3999999999", " 1"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(testing::Message() << t.read << "/" << t.written);
		status_picture p(25, 80, {});
		pass_counts counts;
		set_counts(counts, t.read, t.written);
		p.draw_counts(counts);
		EXPECT_EQ(field(p, 5), padded(t.read_field));
		EXPECT_EQ(field(p, 7), padded(t.written_field));
		EXPECT_EQ(field(p, 9), padded(t.stripped_field));
		for (int row : {5, 7, 9})
			for (int c = 66; c < 79; ++c)
				ASSERT_EQ(p.grid().at(row, c).attr, blue) << row << "," << c;
		EXPECT_EQ(p.grid().text(5, 40, 26), "Number of Lines read     :");
		EXPECT_EQ(p.grid().at(9, 79).ch, 179); // the frame stays
	}
	// A field ends at the frame.
	status_picture p(25, 80, {});
	pass_counts counts;
	set_counts(counts, 12345678901234567890u, 0);
	p.draw_counts(counts);
	EXPECT_EQ(field(p, 5), " 123456789012");
	EXPECT_EQ(p.grid().at(5, 79).ch, 179);
	EXPECT_EQ(p.grid().at(6, 1).ch, ' ');
}

TEST(StatusPicture, ALaterShorterCountLeavesNoDigitBehind)
{
	// A picture taken while the pass moves on can show more stripped lines
	// than there are in the end.
	status_picture p(25, 80, {});
	pass_counts counts;
	set_counts(counts, 150000, 20);
	p.draw_counts(counts);
	EXPECT_EQ(p.grid().text(9, 66, 8), " 149980 ");
	set_counts(counts, 150000, 149995);
	p.draw_counts(counts);
	EXPECT_EQ(p.grid().text(9, 66, 8), " 5      ");
	EXPECT_EQ(p.grid().text(5, 66, 8), " 150000 ");
}

TEST(StatusPicture, TellsWhetherAFieldChanged)
{
	// The refresh thread sends a picture only when this says it changed.
	status_picture p(25, 80, {});
	pass_counts counts;
	struct {
		uint64_t read, written;
		bool changed;
	} const steps[] = {
		{0, 0, false},  // nothing counted: the fields stay blank
		{0, 1, true},   // written first, as the pass counts a kept line
		{0, 1, false},
		{1, 1, true},
		{1, 1, false},
		{2, 1, true},   // read and stripped
		{2, 2, true},   // written and stripped, read as it was
		{2, 2, false},
	};
	for (const auto &t : steps) {
		SCOPED_TRACE(testing::Message() << t.read << "/" << t.written);
		set_counts(counts, t.read, t.written);
		const cell_grid before = p.grid();
		EXPECT_EQ(p.draw_counts(counts), t.changed);
		bool same = true;
		for (int r = 0; r < 25; ++r)
			for (int c = 0; c < 80; ++c)
				same = same && p.grid().at(r, c) == before.at(r, c);
		EXPECT_EQ(same, !t.changed);
	}
	EXPECT_EQ(field(p, 5), padded(" 2"));
	EXPECT_EQ(field(p, 7), padded(" 2"));
	EXPECT_EQ(field(p, 9), padded(" 0"));
}

TEST(StatusPicture, DrawnWhileThePassCountsItEndsWithTheFinalCounts)
{
	// As the screen follows a pass: the refresh thread draws while the
	// pass counts (until it has drawn a few pictures), then the final
	// counts are drawn once more.
	status_picture p(25, 80, {"System Events"});
	pass_counts counts;
	std::atomic<int> pictures{0};
	refresh_thread refresh;
	ASSERT_TRUE(refresh.start(2000000, [&] {
		p.draw_counts(counts);
		pictures.fetch_add(1);
	}));
	uint64_t line = 0, written_so_far = 0;
	while (line < 200000 || (pictures.load() < 3 && line < 4000000000u)) {
		++line;
		if (line % 3)
			++written_so_far;
		// In the order the pass stores them.
		counts.read.store(line, std::memory_order_relaxed);
		counts.written.store(written_so_far, std::memory_order_release);
	}
	refresh.stop();
	ASSERT_GE(pictures.load(), 3);
	p.draw_counts(counts);
	const uint64_t written = line - line / 3;
	EXPECT_EQ(field(p, 5), padded((" " + std::to_string(line)).c_str()));
	EXPECT_EQ(field(p, 7), padded((" " + std::to_string(written)).c_str()));
	EXPECT_EQ(field(p, 9), padded((" " + std::to_string(line - written)).c_str()));
	EXPECT_EQ(p.grid().text(5, 5, 13), "System Events");
}

TEST(StatusScreen, NoScreenNoDrawingNoPause)
{
	if (isatty(STDOUT_FILENO))
		GTEST_SKIP() << "standard output is a terminal: the screen would take it over";
	status_screen screen;
	EXPECT_FALSE(screen.start({"System Events"}));
	pass_counts counts;
	set_counts(counts, 3, 2);
	screen.follow(counts);
	screen.settle(counts);
	const auto before = std::chrono::steady_clock::now();
	screen.pause();
	EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
	screen.finish();
	screen.finish();
}

} // namespace
