/*
 * Checks cell_grid by drawing and reading the cells back through text, at and the cursor calls.
 * Each test builds its own grid, so none depends on another. Much of it concerns the edges: what
 * is cut off, and what a read outside returns.
 */
#include "grid.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Every cell of count from (row, col) on in attr?
bool all_in(const cell_grid &g, int row, int col, int count, uint8_t attr)
{
	// Cells outside the grid read as attribute 0, so a span that runs off the edge fails for any
	// other attr.
	for (int c = col; c < col + count; ++c)
		if (g.at(row, c).attr != attr)
			return false;
	return true;
}

TEST(CellGrid, StartsBlackAndReadsBlankOutside)
{
	cell_grid g(3, 5);
	EXPECT_EQ(g.rows(), 3);
	EXPECT_EQ(g.cols(), 5);
	for (int r = 0; r < 3; ++r)
		EXPECT_EQ(g.text(r, 0, 5), "     ");
	EXPECT_TRUE(all_in(g, 2, 0, 5, 0));
	g.put_text(0, 0, "x", 7);
	// One step past each of the four edges.
	for (auto [row, col] : {std::pair{-1, 0}, {0, -1}, {3, 0}, {0, 5}})
		EXPECT_EQ(g.at(row, col), (screen_cell{' ', 0})) << row << "," << col;
	EXPECT_EQ(cell_grid(-2, 4).rows(), 0);
}

TEST(CellGrid, WritesTextAndRulesAndCutsThemAtTheEdge)
{
	cell_grid g(4, 10);
	g.put_text(1, 2, "abc", 0x1f);
	EXPECT_EQ(g.text(1, 0, 10), "  abc     ");
	EXPECT_TRUE(all_in(g, 1, 2, 3, 0x1f));
	EXPECT_EQ(g.at(1, 5), (screen_cell{' ', 0}));
	// Bytes are characters of their own: no control moves the text.
	g.put_text(2, 0, std::string("\n\r\0\xcd", 4), 7);
	// The explicit length keeps the NUL, at which a plain literal would end.
	EXPECT_EQ(g.text(2, 0, 5), std::string("\n\r\0\xcd ", 5));
	g.put_text(3, 7, "overflow", 7);
	// The x and y fall on columns -2 and -1 and are dropped; z lands on column 0.
	g.put_text(0, -2, "xyz", 7);
	EXPECT_EQ(g.text(3, 0, 10), "       ove");
	EXPECT_EQ(g.text(0, 0, 10), "z         ");
	// Of the five cells from column 8, only columns 8 and 9 exist.
	g.put_rule(1, 8, 5, double_horizontal, 0x1e);
	EXPECT_EQ(g.text(1, 0, 10), "  abc   \xcd\xcd");
	EXPECT_TRUE(all_in(g, 1, 8, 2, 0x1e));
}

TEST(CellGrid, TheCursorStandsAfterTheLastText)
{
	cell_grid g(4, 10);
	g.put_text(1, 2, "abc", 7);
	EXPECT_EQ(g.cursor_row(), 1);
	EXPECT_EQ(g.cursor_col(), 5);
	g.put_rule(3, 0, 4, double_horizontal, 7);
	g.put_frame(0, 0, 3, 9, 7);
	EXPECT_EQ(g.cursor_row(), 1); // rules and frames leave it
	EXPECT_EQ(g.cursor_col(), 5);
	// Column 6 plus four characters gives 10, which is held to 9.
	g.put_text(2, 6, "wxyz", 7);
	EXPECT_EQ(g.cursor_row(), 2);
	EXPECT_EQ(g.cursor_col(), 9); // past the edge: on the last column
}

TEST(CellGrid, FramesARectangleWithASingleLine)
{
	cell_grid g(6, 12);
	// Lies inside the coming frame, which must blank it.
	g.put_text(2, 3, "gone", 7);
	g.put_frame(1, 2, 4, 8, 0x1f);
	EXPECT_EQ(g.text(0, 0, 12), std::string(12, ' '));
	EXPECT_EQ(g.text(1, 0, 12), "  \xda\xc4\xc4\xc4\xc4\xc4\xbf   ");
	EXPECT_EQ(g.text(2, 0, 12), "  \xb3     \xb3   ");
	EXPECT_EQ(g.text(3, 0, 12), "  \xb3     \xb3   ");
	EXPECT_EQ(g.text(4, 0, 12), "  \xc0\xc4\xc4\xc4\xc4\xc4\xd9   ");
	for (int r = 1; r <= 4; ++r) {
		// Columns 2 to 8 are seven cells; their neighbours 1 and 9 must stay untouched.
		EXPECT_TRUE(all_in(g, r, 2, 7, 0x1f)) << r;
		EXPECT_EQ(g.at(r, 1).attr, 0);
		EXPECT_EQ(g.at(r, 9).attr, 0);
	}
}

} // namespace
