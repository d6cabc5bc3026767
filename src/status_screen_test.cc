#include "status_screen.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "screen/model.h"
#include "screen/screen.h"

namespace {

constexpr uint8_t blue = 31;

std::string row_text(int row, int col = 0, int len = 80)
{
	std::string s;
	for (int c = col; c < col + len; ++c)
		s += char(model_cell(row, c).ch);
	return s;
}

// The status window as it must stand on screen rows 0 to 21, in code page
// 437: the frame, the title, the headings, their rules and the labels.
std::vector<std::string> expected_window(const std::vector<std::string> &option_lines)
{
	std::vector<std::string> rows(22, "\xb3" + std::string(78, ' ') + "\xb3");
	rows[0] = "\xda" + std::string(78, '\xc4') + "\xbf";
	rows[21] = "\xc0" + std::string(78, '\xc4') + "\xd9";
	auto put = [&rows](int row, int col, const std::string &text) { rows[row].replace(col, text.size(), text); };
	put(0, 32, "[ KADROVEN v2.1 ]");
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

// The user's screen: row r holds the letter 'a' + r all along, in
// attribute 7, the cursor on row 3.
class StatusScreen : public testing::Test {
protected:
	void start_layer(int rows, int cols = 80)
	{
		model_start(rows, cols, 3, 7);
		for (int r = 0; r < rows; ++r)
			for (int c = 0; c < cols; ++c)
				model_set_cell(r, c, screen_cell{uint8_t('a' + r % 26), 7});
		before.assign(model_cells(), model_cells() + rows * cols);
	}
	void SetUp() override { start_layer(25); }
	void TearDown() override { status_screen_finish(); }

	std::vector<screen_cell> before;
};

TEST_F(StatusScreen, DrawsTheLayoutAtEveryTakenSize)
{
	for (int rows : {22, 24, 25, 30}) {
		SCOPED_TRACE(rows);
		start_layer(rows);
		ASSERT_TRUE(status_screen_start({}));
		const std::vector<std::string> window = expected_window({});
		for (int r = 0; r < 22; ++r) {
			EXPECT_EQ(row_text(r), window[size_t(r)]) << "row " << r;
			for (int c = 0; c < 80; ++c)
				ASSERT_EQ(model_cell(r, c).attr, blue) << r << "," << c;
		}
		// Black below the window down to row 24; further rows keep what the
		// user's screen had there.
		for (int r = 22; r < rows; ++r)
			for (int c = 0; c < 80; ++c)
				ASSERT_EQ(model_cell(r, c), (r < 25 ? screen_cell{' ', 0} : screen_cell{uint8_t('a' + r % 26), 7}))
					<< r << "," << c;
		EXPECT_FALSE(model_cursor_visible());

		// The finish gives the user's screen back, every row of it.
		status_screen_finish();
		EXPECT_FALSE(screen_active());
		EXPECT_EQ(std::vector<screen_cell>(model_cells(), model_cells() + rows * 80), before);
		status_screen_finish(); // again: nothing
	}
}

TEST_F(StatusScreen, ListsTheOptionLinesFromRowFourCutToTheColumn)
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
		start_layer(25);
		ASSERT_TRUE(status_screen_start(t.lines));
		const std::vector<std::string> window = expected_window(t.shown);
		for (int r = 0; r < 22; ++r)
			EXPECT_EQ(row_text(r), window[size_t(r)]) << "row " << r;
		status_screen_finish();
	}
}

TEST_F(StatusScreen, SettleShowsTheFinalCounts)
{
	// The thirteen cells from window column 65 of the read, written and
	// stripped rows.
	struct {
		uint64_t read, written;
		const char *read_field, *written_field, *stripped_field;
	} const cases[] = {
		{0, 0, "", "", ""},                   // an empty log: all three stay blank
		{0, 1, "", " 1", ""},                 // the first line written, not yet read
		{7, 7, " 7", " 7", " 0"},
		{42, 0, " 42", "", " 42"},
		{123, 81, " 123", " 81", " 42"},
		{5, 6, " 5", " 6", " 0"},             // a line in hand: never below 0
		{4000000000, 3999999999, " 4000000000", " 3999999999", " 1"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(testing::Message() << t.read << "/" << t.written);
		start_layer(25);
		ASSERT_TRUE(status_screen_start({}));
		pass_counts counts;
		set_counts(counts, t.read, t.written);
		status_screen_settle(counts);
		auto field = [](const char *text) { return (std::string(text) + std::string(13, ' ')).substr(0, 13); };
		EXPECT_EQ(row_text(5, 66, 13), field(t.read_field));
		EXPECT_EQ(row_text(7, 66, 13), field(t.written_field));
		EXPECT_EQ(row_text(9, 66, 13), field(t.stripped_field));
		EXPECT_EQ(row_text(5, 40, 26), "Number of Lines read     :");
		EXPECT_EQ(model_cell(9, 79).ch, 179); // the frame stays
		status_screen_finish();
	}
}

TEST_F(StatusScreen, ALaterShorterCountLeavesNoDigitBehind)
{
	// A picture taken while the pass moves on can show more stripped lines
	// than there are in the end.
	ASSERT_TRUE(status_screen_start({}));
	pass_counts counts;
	set_counts(counts, 150000, 20);
	status_screen_settle(counts);
	EXPECT_EQ(row_text(9, 66, 8), " 149980 ");
	set_counts(counts, 150000, 149995);
	status_screen_settle(counts);
	EXPECT_EQ(row_text(9, 66, 8), " 5      ");
	EXPECT_EQ(row_text(5, 66, 8), " 150000 ");
}

TEST_F(StatusScreen, FollowingEndsInThePicturesOfTheFinalCounts)
{
	ASSERT_TRUE(status_screen_start({"System Events"}));
	pass_counts counts;
	status_screen_follow(counts);
	// The pass counts while the screen's thread draws.
	for (uint64_t line = 1; line <= 200000; ++line) {
		if (line % 3)
			counts.written.store(counts.written.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
		counts.read.store(line, std::memory_order_relaxed);
	}
	status_screen_settle(counts);
	EXPECT_EQ(row_text(5, 66, 13), " 200000      ");
	EXPECT_EQ(row_text(7, 66, 13), " 133334      ");
	EXPECT_EQ(row_text(9, 66, 13), " 66666       ");
	EXPECT_EQ(row_text(5, 5, 13), "System Events");
	status_screen_pause(); // no terminal: at once
	status_screen_finish();
	EXPECT_EQ(std::vector<screen_cell>(model_cells(), model_cells() + 25 * 80), before);
}

TEST_F(StatusScreen, FinishWhileFollowingGivesTheScreenBack)
{
	// A run that fails inside the pass goes to the finish straight away.
	ASSERT_TRUE(status_screen_start({}));
	pass_counts counts;
	set_counts(counts, 9, 9);
	status_screen_follow(counts);
	usleep(100000);
	status_screen_finish();
	EXPECT_EQ(std::vector<screen_cell>(model_cells(), model_cells() + 25 * 80), before);
}

TEST_F(StatusScreen, NoScreenNoDrawing)
{
	if (isatty(STDOUT_FILENO))
		GTEST_SKIP() << "standard output is a terminal: the screen would take it over";
	model_stop();
	EXPECT_FALSE(status_screen_start({"System Events"}));
	pass_counts counts;
	set_counts(counts, 3, 2);
	status_screen_follow(counts);
	status_screen_settle(counts);
	status_screen_pause();
	status_screen_finish();
	EXPECT_FALSE(screen_active());
	EXPECT_EQ(model_cell(0, 0), (screen_cell{'a', 7}));
}

} // namespace
