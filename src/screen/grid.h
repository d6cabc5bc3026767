// A text screen as a fixed grid of cells, each a code page 437 character
// and a colour attribute: foreground in bits 0-3, background in bits 4-6,
// blink in bit 7. Positions count from 0 at the top left; whatever is drawn
// outside the grid is cut off.
#ifndef KADROVEN_SCREEN_GRID_H
#define KADROVEN_SCREEN_GRID_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct screen_cell {
	uint8_t ch = ' ';
	uint8_t attr = 0;
	bool operator==(const screen_cell &) const = default;
};

// Code page 437 line characters.
constexpr uint8_t single_horizontal = 196, single_vertical = 179, single_top_left = 218,
		  single_top_right = 191, single_bottom_left = 192, single_bottom_right = 217,
		  double_horizontal = 205;

class cell_grid {
public:
	// rows by cols cells, each a blank in attribute 0 (black on black).
	cell_grid(int rows, int cols)
		: rows_(rows > 0 ? rows : 0), cols_(cols > 0 ? cols : 0), cells_(size_t(rows_) * size_t(cols_))
	{
	}

	int rows() const { return rows_; }
	int cols() const { return cols_; }
	// A blank in attribute 0 outside the grid.
	screen_cell at(int row, int col) const { return inside(row, col) ? cells_[index(row, col)] : screen_cell{}; }
	// The characters of count cells from (row, col) on.
	std::string text(int row, int col, int count) const
	{
		std::string s;
		for (int c = col; c < col + count; ++c)
			s += char(at(row, c).ch);
		return s;
	}

	// The cursor stands after the last text written (on the last column
	// when that is past the grid's edge).
	int cursor_row(void) const { return cursor_row_; }
	int cursor_col(void) const { return cursor_col_; }

	// One cell per byte of text from (row, col) on, in attr.
	void put_text(int row, int col, std::string_view text, uint8_t attr)
	{
		for (size_t i = 0; i < text.size(); ++i)
			put(row, col + int(i), uint8_t(text[i]), attr);
		if (inside(row, col)) {
			cursor_row_ = row;
			cursor_col_ = std::min(col + int(text.size()), cols_ - 1);
		}
	}
	// count cells of the character ch from (row, col) on, in attr.
	void put_rule(int row, int col, int count, uint8_t ch, uint8_t attr)
	{
		for (int c = col; c < col + count; ++c)
			put(row, c, ch, attr);
	}
	// A single-line frame on the edges of the rectangle from (top, left) to
	// (bottom, right), its inside blank, all in attr.
	void put_frame(int top, int left, int bottom, int right, uint8_t attr)
	{
		for (int r = top; r <= bottom; ++r) {
			const bool edge = r == top || r == bottom;
			put_rule(r, left + 1, right - left - 1, edge ? single_horizontal : uint8_t(' '), attr);
			put(r, left, r == top ? single_top_left : r == bottom ? single_bottom_left : single_vertical, attr);
			put(r, right, r == top ? single_top_right : r == bottom ? single_bottom_right : single_vertical, attr);
		}
	}

private:
	bool inside(int row, int col) const { return row >= 0 && row < rows_ && col >= 0 && col < cols_; }
	size_t index(int row, int col) const { return size_t(row) * size_t(cols_) + size_t(col); }
	void put(int row, int col, uint8_t ch, uint8_t attr)
	{
		if (inside(row, col))
			cells_[index(row, col)] = screen_cell{ch, attr};
	}

	int rows_, cols_;
	int cursor_row_ = 0, cursor_col_ = 0;
	std::vector<screen_cell> cells_;
};

#endif
