// The screen layer's own copy of the screen: a grid of cells, the windows
// opened over it and the cursor. The window operations of screen.h work on
// it alone; the terminal side reads it to bring the terminal up to date.
// Tests start it at a size of their choosing, with no terminal behind it.
#ifndef KADROVEN_SCREEN_MODEL_H
#define KADROVEN_SCREEN_MODEL_H

#include <cstdint>

struct screen_cell {
	uint8_t ch;   // a code page 437 character
	uint8_t attr; // foreground in bits 0-3, background in bits 4-6, blink in bit 7
};

inline bool operator==(screen_cell a, screen_cell b)
{
	return a.ch == b.ch && a.attr == b.attr;
}

// What the window operations return.
enum {
	screen_done = 0,
	screen_no_window = 1,   // no active window, or the layer is not started
	screen_refused = 2,     // a position or argument outside what the window takes
	screen_no_memory = 3,
};

// Starts the layer on a screen of rows by cols cells: every cell a blank in
// attribute 0, no window open, the cursor visible at the given position.
// Starting it again throws away everything of the earlier start.
void model_start(int rows, int cols, int cursor_row = 0, int cursor_col = 0);
// Stops the layer: the operations do nothing from here on. The cells stay
// readable until the next start.
void model_stop(void);
bool model_active(void);

int model_rows(void);
int model_cols(void);
// The cells, row after row (model_rows() * model_cols() of them).
const screen_cell *model_cells(void);
screen_cell model_cell(int row, int col);
// Puts a cell straight on the screen, under any window: what the screen
// showed before the layer started.
void model_set_cell(int row, int col, screen_cell c);

// The screen cursor.
void model_cursor(int *row, int *col);
bool model_cursor_visible(void);
// The active window's cursor in window positions. A cursor that has just
// passed the inside's last column stands at column == the inside's width
// until the next character moves it on. False when no window is open.
bool model_window_cursor(int *row, int *col);

#endif
