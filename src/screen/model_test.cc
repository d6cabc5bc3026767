#include "model.h"

#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "screen.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t blue = 31;

std::string row_text(int row, int col, int len)
{
	std::string s;
	for (int c = col; c < col + len; ++c)
		s += char(model_cell(row, c).ch);
	return s;
}

// Every cell of a screen row in one attribute?
bool row_attr(int row, int col, int len, uint8_t attr)
{
	for (int c = col; c < col + len; ++c)
		if (model_cell(row, c).attr != attr)
			return false;
	return true;
}

// A screen with a recognisable picture on it: row r holds the letter 'a' + r
// all along, in attribute 7.
void start_with_picture(int rows = 25, int cols = 80)
{
	model_start(rows, cols);
	for (int r = 0; r < rows; ++r)
		for (int c = 0; c < cols; ++c)
			model_set_cell(r, c, screen_cell{uint8_t('a' + r % 26), 7});
}

TEST(Wopen, DrawsEachBorderTypeAndFillsTheInside)
{
	struct {
		border_type btype;
		const char *corners; // top left, top right, bottom left, bottom right
		uint8_t h, v;
	} const cases[] = {
		{border_type::single_line, "\xda\xbf\xc0\xd9", 196, 179},
		{border_type::double_line, "\xc9\xbb\xc8\xbc", 205, 186},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(int(t.btype));
		model_start(25, 80);
		ASSERT_EQ(wopen(2, 10, 6, 20, t.btype, 0x4e, blue), 1);
		EXPECT_EQ(model_cell(2, 10).ch, uint8_t(t.corners[0]));
		EXPECT_EQ(model_cell(2, 20).ch, uint8_t(t.corners[1]));
		EXPECT_EQ(model_cell(6, 10).ch, uint8_t(t.corners[2]));
		EXPECT_EQ(model_cell(6, 20).ch, uint8_t(t.corners[3]));
		EXPECT_EQ(row_text(2, 11, 9), std::string(9, char(t.h)));
		EXPECT_EQ(row_text(6, 11, 9), std::string(9, char(t.h)));
		for (int r = 3; r <= 5; ++r) {
			EXPECT_EQ(model_cell(r, 10).ch, t.v);
			EXPECT_EQ(model_cell(r, 20).ch, t.v);
			EXPECT_EQ(row_text(r, 11, 9), std::string(9, ' '));
			EXPECT_TRUE(row_attr(r, 11, 9, blue));
		}
		EXPECT_TRUE(row_attr(2, 10, 11, 0x4e));
		EXPECT_TRUE(row_attr(6, 10, 11, 0x4e));
		// Outside the rectangle nothing changed.
		EXPECT_EQ(model_cell(2, 9), (screen_cell{' ', 0}));
		EXPECT_EQ(model_cell(7, 15), (screen_cell{' ', 0}));
		// The cursor starts at the inside's first cell.
		int row, col;
		model_cursor(&row, &col);
		EXPECT_EQ(row, 3);
		EXPECT_EQ(col, 11);
	}
}

TEST(Wopen, WithoutBorderTheWholeRectangleIsInside)
{
	model_start(25, 80);
	ASSERT_EQ(wopen(0, 0, 24, 79, border_type::none, 0, 0), 1);
	ASSERT_EQ(wopen(0, 0, 21, 79, border_type::single_line, blue, blue), 2);
	wcloseall();
	ASSERT_EQ(wopen(3, 5, 3, 9, border_type::none, blue, blue), 3);
	EXPECT_EQ(row_text(3, 4, 7), std::string(7, ' '));
	EXPECT_TRUE(row_attr(3, 5, 5, blue));
	EXPECT_EQ(model_cell(3, 4).attr, 0);
	EXPECT_EQ(model_cell(3, 10).attr, 0);
	EXPECT_EQ(wgotoxy(0, 4), screen_done);
	EXPECT_EQ(wgotoxy(0, 5), screen_refused);
	EXPECT_EQ(wgotoxy(1, 0), screen_refused);
}

TEST(Wopen, RefusesWhatDoesNotFit)
{
	model_start(25, 80);
	EXPECT_EQ(wopen(0, 0, 25, 79, border_type::none, 0, 0), 0);   // below the screen
	EXPECT_EQ(wopen(0, 0, 24, 80, border_type::none, 0, 0), 0);   // right of it
	EXPECT_EQ(wopen(-1, 0, 24, 79, border_type::none, 0, 0), 0);
	EXPECT_EQ(wopen(5, 0, 4, 79, border_type::none, 0, 0), 0);    // upside down
	EXPECT_EQ(wopen(0, 0, 1, 79, border_type::single_line, 0, 0), 0);  // a border and no inside
	EXPECT_EQ(wopen(0, 0, 9, 1, border_type::double_line, 0, 0), 0);
	EXPECT_EQ(wopen(0, 0, 9, 9, border_type(3), 0, 0), 0); // no such border
	EXPECT_EQ(model_cell(0, 0), (screen_cell{' ', 0}));
	EXPECT_EQ(wopen(0, 0, 2, 2, border_type::single_line, 0, 0), 1);   // the smallest bordered window
}

TEST(Wcloseall, PutsBackWhatEachWindowCovered)
{
	start_with_picture();
	std::vector<screen_cell> before(model_cells(), model_cells() + 25 * 80);
	wopen(0, 0, 24, 79, border_type::none, 0, 0);
	wopen(0, 0, 21, 79, border_type::single_line, blue, blue);
	wopen(5, 5, 10, 30, border_type::double_line, 0x70, 0x70);
	wgotoxy(1, 1);
	wprintf("over everything");
	EXPECT_EQ(wcloseall(), screen_done);
	EXPECT_EQ(std::vector<screen_cell>(model_cells(), model_cells() + 25 * 80), before);
	// No window is left to draw into.
	EXPECT_EQ(wgotoxy(0, 0), screen_no_window);
	EXPECT_EQ(wprintf("x"), screen_no_window);
	EXPECT_EQ(whline(0, 0, 3, border_type::single_line, blue), screen_no_window);
	EXPECT_EQ(wtitle("x", title_at::centre, blue), screen_no_window);
}

TEST(Wtitle, CentresInTheTopBorder)
{
	model_start(25, 80);
	wopen(0, 0, 21, 79, border_type::single_line, blue, blue);
	ASSERT_EQ(wtitle("[ KADROVEN v2.1 ]", title_at::centre, blue), screen_done);
	EXPECT_EQ(row_text(0, 32, 17), "[ KADROVEN v2.1 ]");
	EXPECT_EQ(model_cell(0, 31).ch, 196);
	EXPECT_EQ(model_cell(0, 49).ch, 196);
	EXPECT_EQ(model_cell(0, 0).ch, 218);
	EXPECT_EQ(model_cell(0, 79).ch, 191);
	EXPECT_TRUE(row_attr(0, 0, 80, blue));

	// Start column left + 1 + W/2 - L/2 while L <= W - 2, else left + 1;
	// longer than W, cut. Here the inside is W = 10 wide, from column 11.
	struct {
		const char *title;
		int start;
		const char *shown;
	} const cases[] = {
		{"", 16, ""},
		{"A", 16, "A"},
		{"AB", 15, "AB"},
		{"ABC", 15, "ABC"},
		{"ABCDEFGH", 12, "ABCDEFGH"},      // L = W - 2
		{"ABCDEFGHI", 11, "ABCDEFGHI"},    // L = W - 1
		{"ABCDEFGHIJ", 11, "ABCDEFGHIJ"},
		{"ABCDEFGHIJKLM", 11, "ABCDEFGHIJ"},
	};
	model_start(25, 80);
	wopen(4, 10, 8, 21, border_type::single_line, 0x17, blue);
	for (const auto &t : cases) {
		SCOPED_TRACE(t.title);
		ASSERT_EQ(wtitle(t.title, title_at::centre, 0x1e), screen_done);
		std::string expected(10, char(196));
		expected.replace(size_t(t.start - 11), strlen(t.shown), t.shown);
		EXPECT_EQ(row_text(4, 11, 10), expected); // an earlier title is gone
		EXPECT_EQ(model_cell(4, 10).ch, 218);
		EXPECT_EQ(model_cell(4, 21).ch, 191);
		EXPECT_TRUE(row_attr(4, t.start, int(strlen(t.shown)), 0x1e));
	}
}

TEST(Wtitle, NoBorderNoTitle)
{
	model_start(25, 80);
	wopen(0, 0, 24, 79, border_type::none, 0, 0);
	EXPECT_EQ(wtitle("[ KADROVEN v2.1 ]", title_at::centre, blue), screen_done);
	EXPECT_EQ(row_text(0, 0, 80), std::string(80, ' '));
}

TEST(Wgotoxy, RefusesPositionsOutsideTheInside)
{
	model_start(25, 80);
	wopen(0, 0, 21, 79, border_type::single_line, blue, blue);
	ASSERT_EQ(wgotoxy(4, 65), screen_done);
	struct {
		int row, col;
		bool valid;
	} const cases[] = {
		{0, 0, true}, {19, 77, true}, {19, 0, true}, {0, 77, true},
		{20, 0, false}, {0, 78, false}, {-1, 0, false}, {0, -1, false}, {21, 79, false},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(testing::Message() << t.row << "," << t.col);
		ASSERT_EQ(wgotoxy(4, 65), screen_done);
		EXPECT_EQ(wgotoxy(t.row, t.col), t.valid ? screen_done : screen_refused);
		int row, col, srow, scol;
		ASSERT_TRUE(model_window_cursor(&row, &col));
		model_cursor(&srow, &scol);
		EXPECT_EQ(row, t.valid ? t.row : 4);
		EXPECT_EQ(col, t.valid ? t.col : 65);
		// The screen cursor follows: a window position plus one.
		EXPECT_EQ(srow, row + 1);
		EXPECT_EQ(scol, col + 1);
	}
}

TEST(Wprintf, WritesInTheTextAttributeAndLeavesTheCursorAfterIt)
{
	model_start(25, 80);
	wopen(0, 0, 21, 79, border_type::single_line, 0x1e, blue);
	wgotoxy(4, 39);
	EXPECT_EQ(wprintf("Number of Lines read     :"), screen_done);
	EXPECT_EQ(wprintf(" %-2lld", 7LL), screen_done);
	EXPECT_EQ(row_text(5, 40, 30), "Number of Lines read     : 7  ");
	EXPECT_TRUE(row_attr(5, 40, 29, blue));
	int row, col;
	model_window_cursor(&row, &col);
	EXPECT_EQ(row, 4);
	EXPECT_EQ(col, 68);
	// A redraw from the same column covers the old value.
	for (long long n : {42LL, 123LL, 20000000LL}) {
		wgotoxy(4, 65);
		wprintf(" %-2lld", n);
	}
	EXPECT_EQ(row_text(5, 66, 10), " 20000000 ");
}

TEST(Wprintf, WrapsAtTheLastColumnAndScrollsBelowTheLastRow)
{
	model_start(25, 80);
	wopen(2, 2, 5, 9, border_type::single_line, blue, 0x70); // inside: rows 3-4, columns 3-8
	wgotoxy(0, 4);
	wprintf("abcd");
	EXPECT_EQ(row_text(3, 3, 6), "    ab");
	EXPECT_EQ(row_text(4, 3, 6), "cd    ");
	// Filling the last row to its end does not scroll yet.
	wprintf("efgh");
	EXPECT_EQ(row_text(4, 3, 6), "cdefgh");
	EXPECT_EQ(row_text(3, 3, 6), "    ab");
	int row, col;
	model_window_cursor(&row, &col);
	EXPECT_EQ(row, 1);
	EXPECT_EQ(col, 6);
	// The next character does.
	wprintf("i");
	EXPECT_EQ(row_text(3, 3, 6), "cdefgh");
	EXPECT_EQ(row_text(4, 3, 6), "i     ");
	EXPECT_TRUE(row_attr(4, 3, 6, 0x70));
	// The border stays.
	EXPECT_EQ(model_cell(3, 2).ch, 179);
	EXPECT_EQ(model_cell(4, 9).ch, 179);
	EXPECT_EQ(row_text(2, 3, 6), std::string(6, char(196)));
	// A long text wraps and scrolls as often as it needs to.
	wgotoxy(0, 0);
	wprintf("%s", "0123456789ABCDEFGHIJ");
	EXPECT_EQ(row_text(3, 3, 6), "CDEFGH");
	EXPECT_EQ(row_text(4, 3, 6), "IJ    ");
	// A line feed starts the next row.
	wgotoxy(0, 3);
	wprintf("x\ny");
	EXPECT_EQ(row_text(3, 3, 6), "CDExGH");
	EXPECT_EQ(row_text(4, 3, 6), "yJ    ");
}

TEST(Wprintf, FormatsLikeTheCLibrary)
{
	model_start(25, 80);
	wopen(0, 0, 24, 79, border_type::none, 7, 7);
	wprintf("%05d|%hd|%hhu|%u|%s|100%%", 42, 70000, 300, 4000000000u, "ok");
	EXPECT_EQ(row_text(0, 0, 33), "00042|4464|44|4000000000|ok|100% ");
	wgotoxy(1, 0);
	wprintf("%hd|%hhu|%lu|%-4d|%3lld", 70000, 300, 4000000000ul, -7, 5LL);
	EXPECT_EQ(row_text(1, 0, 30), "4464|44|4000000000|-7  |  5   ");
	// A format in memory that changes between calls.
	char format[16];
	strcpy(format, "<%d>");
	wgotoxy(2, 0);
	wprintf(format, 1);
	strcpy(format, "[%d]");
	wprintf(format, 2);
	EXPECT_EQ(row_text(2, 0, 7), "<1>[2] ");
}

TEST(Wprintf, AShorterValueLeavesTheEndOfTheLongerOne)
{
	model_start(25, 80);
	wopen(0, 0, 21, 79, border_type::single_line, blue, blue);
	wgotoxy(4, 65);
	wprintf(" %-2lld", 100LL);
	wgotoxy(4, 65);
	wprintf(" %-2lld", 5LL);
	EXPECT_EQ(row_text(5, 66, 5), " 5 0 ");
}

TEST(Wprintf, WritesAtMost255Characters)
{
	model_start(25, 80);
	wopen(0, 0, 24, 79, border_type::none, 7, 7);
	std::string text(300, 'x');
	wprintf("%s", text.c_str());
	int row, col;
	model_window_cursor(&row, &col);
	EXPECT_EQ(row * 80 + col, 255);
	EXPECT_EQ(model_cell(3, 14).ch, 'x');
	EXPECT_EQ(model_cell(3, 15).ch, ' ');
}

TEST(Whline, DrawsFromTheGivenPositionAndKeepsTheCursor)
{
	model_start(25, 80);
	wopen(0, 0, 21, 79, border_type::single_line, blue, blue);
	wgotoxy(2, 4);
	ASSERT_EQ(whline(3, 4, 26, border_type::double_line, blue), screen_done);
	ASSERT_EQ(whline(3, 39, 34, border_type::double_line, blue), screen_done);
	EXPECT_EQ(row_text(4, 4, 28), " " + std::string(26, char(205)) + " ");
	EXPECT_EQ(row_text(4, 39, 36), " " + std::string(34, char(205)) + " ");
	EXPECT_EQ(model_cell(4, 0).ch, 179); // a single border does not join a double line
	int row, col;
	model_window_cursor(&row, &col);
	EXPECT_EQ(row, 2);
	EXPECT_EQ(col, 4);
	// A line is cut at the inside's edge; a start outside it is refused.
	EXPECT_EQ(whline(5, 70, 20, border_type::double_line, 0x1e), screen_done);
	EXPECT_EQ(row_text(6, 71, 9), std::string(8, char(205)) + char(179));
	EXPECT_EQ(whline(20, 0, 3, border_type::single_line, blue), screen_refused);
	EXPECT_EQ(whline(0, 78, 1, border_type::single_line, blue), screen_refused);
	EXPECT_EQ(whline(0, 0, 1, border_type::none, blue), screen_refused);
}

TEST(Whline, JoinsLinesOfItsOwnStyle)
{
	model_start(25, 80);
	wopen(0, 0, 10, 20, border_type::single_line, blue, blue);
	// A vertical bar on window rows 2 and 4, column 5, in the inside.
	for (int r : {2, 4}) {
		wgotoxy(r, 5);
		wprintf("\xb3");
	}
	whline(3, 0, 19, border_type::single_line, blue);
	EXPECT_EQ(model_cell(4, 6).ch, 197);  // ┼ where the bar crosses
	EXPECT_EQ(model_cell(4, 0).ch, 195);  // ├ at the left border
	EXPECT_EQ(model_cell(4, 20).ch, 180); // ┤ at the right border
	whline(1, 0, 19, border_type::single_line, blue);
	EXPECT_EQ(model_cell(2, 6).ch, 194);  // ┬ over the bar on row 2
	whline(5, 3, 5, border_type::single_line, blue);
	EXPECT_EQ(model_cell(6, 6).ch, 193);  // ┴ under the bar on row 4
	EXPECT_EQ(model_cell(6, 0).ch, 179);  // not at the border: no join
	whline(7, 0, 5, border_type::double_line, blue);
	EXPECT_EQ(model_cell(8, 0).ch, 179);  // another style: no join
	EXPECT_EQ(model_cell(8, 1).ch, 205);
}

TEST(Ssave, SrestorePutsTheWholeScreenBackAndEndsTheLayer)
{
	start_with_picture(30, 100);
	std::vector<screen_cell> before(model_cells(), model_cells() + 30 * 100);
	gotoxy_(27, 3);
	int row, col;
	readcur(&row, &col);
	EXPECT_EQ(row, 27);
	EXPECT_EQ(col, 3);
	scrn_copy *copy = ssave();
	ASSERT_NE(copy, nullptr);
	hidecur();
	EXPECT_FALSE(model_cursor_visible());
	wopen(0, 0, 24, 79, border_type::none, 0, 0);
	wopen(0, 0, 21, 79, border_type::single_line, blue, blue);
	srestore(copy);
	EXPECT_FALSE(screen_active());
	EXPECT_EQ(std::vector<screen_cell>(model_cells(), model_cells() + 30 * 100), before);
	// Nothing draws any more.
	EXPECT_EQ(wopen(0, 0, 24, 79, border_type::none, 0, 0), 0);
	EXPECT_EQ(wprintf("x"), screen_no_window);
	EXPECT_EQ(ssave(), nullptr);
	EXPECT_EQ(model_cell(0, 0).ch, 'a');
}

TEST(Gotoxy, MovesTheScreenCursorWithinTheScreen)
{
	model_start(25, 80);
	gotoxy_(24, 79);
	int row, col;
	model_cursor(&row, &col);
	EXPECT_EQ(row, 24);
	EXPECT_EQ(col, 79);
	gotoxy_(25, 0);
	model_cursor(&row, &col);
	EXPECT_EQ(row, 24);
	EXPECT_EQ(col, 79);
	hidecur();
	showcur();
	EXPECT_TRUE(model_cursor_visible());
}

TEST(Refresh, DrawsFromItsOwnThreadUntilStopped)
{
	struct pictures {
		std::atomic<int> taken{0};
	} state;
	auto draw = [](void *context) {
		auto &p = *static_cast<pictures *>(context);
		wgotoxy(0, 0);
		wprintf("picture %d", p.taken.load() + 1);
		p.taken.fetch_add(1);
	};
	model_start(25, 80);
	EXPECT_EQ(wopen(0, 0, 24, 79, border_type::none, 7, 7), 1);
	ASSERT_TRUE(screen_start_refresh(draw, &state));
	EXPECT_FALSE(screen_start_refresh(draw, &state)); // one at a time
	for (int waited = 0; state.taken.load() < 3 && waited < 500; ++waited)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	screen_stop_refresh();
	const int taken = state.taken.load();
	ASSERT_GE(taken, 3);
	const std::string last = "picture " + std::to_string(taken);
	EXPECT_EQ(row_text(0, 0, int(last.size()) + 1), last + " ");
	// Stopped means stopped: the layer is the caller's alone again.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(state.taken.load(), taken);
	wprintf("!");
	EXPECT_EQ(model_cell(0, int(last.size())).ch, '!');
	screen_stop_refresh(); // none runs: nothing

	model_stop();
	EXPECT_FALSE(screen_start_refresh(draw, &state)); // no layer, no thread
}

} // namespace
