// The status screen of a run: a blue window over the terminal that lists
// the options in force and counts the lines read, written and stripped
// while the pass runs; the pause at the end; the user's screen and cursor
// given back.
#ifndef KADROVEN_STATUS_SCREEN_H
#define KADROVEN_STATUS_SCREEN_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pass_counts.h"
#include "screen/grid.h"
#include "screen/terminal.h"

// The picture, on a grid of rows by cols (at least 22 by 80), black but for
// the window on rows 0 to 21, columns 0 to 79: bright white on blue in a
// single-line frame, the title centred in its top edge, the headings
// "OPTIONS" and "STATISTICS" over double rules, the counters' labels and
// the option lines (screen_option_lines), one a row from row 5 on, each cut
// to the 35 cells of the option column.
class status_picture {
public:
	status_picture(int rows, int cols, const std::vector<std::string> &option_lines);

	// The counter fields from counts as they stand, each written over its
	// last value from the cell after its label's colon: " %-2d", then blanks
	// over the rest of a longer earlier value. A field stays blank until its
	// count is first above 0; stripped is read - written, and never below 0.
	// Returns whether any field changed.
	bool draw_counts(const pass_counts &counts);

	const cell_grid &grid(void) const { return grid_; }

private:
	void put(int row, int col, std::string_view text);
	bool draw_field(int field, uint64_t value);

	cell_grid grid_;
	// read, written, stripped: the cells each showed last (0: none yet) and
	// the value they showed.
	int shown_length_[3] = {};
	uint64_t shown_value_[3] = {};
};

// The screen itself, used from the program's thread; between follow and
// settle (or finish) the refresh thread owns the picture and the terminal.
// With no usable terminal (output redirected, no TERM, smaller than 80
// columns by 22 rows) nothing is drawn, the pause does not wait, and every
// call is cheap.
class status_screen {
public:
	~status_screen() { finish(); }

	// Takes the terminal over and shows the picture with option_lines.
	// Returns whether a screen is up.
	bool start(const std::vector<std::string> &option_lines);
	// From now on the counters are drawn from counts by the refresh thread
	// at the PC clock's tick rate, 18.2 times a second, and only when they
	// changed: the pass itself draws nothing, and a pass that waits for its
	// log still shows its counts. counts must outlive the following.
	void follow(const pass_counts &counts);
	// Stops following and shows the counts once more: the final ones.
	void settle(const pass_counts &counts);
	// The pause: until a key is pressed or 100 ticks of the PC's clock
	// (100 / 18.2 seconds) have passed (keys typed before it do not count).
	// At once without a screen.
	void pause(void);
	// Stops following, then gives the user's screen, cursor position and
	// cursor back. Safe to call when no screen was started, and again.
	void finish(void);

private:
	std::unique_ptr<terminal> terminal_;
	std::unique_ptr<status_picture> picture_;
	refresh_thread refresh_;
};

#endif
