// The text-window layer: a text screen of cells (a code page 437 character
// and a colour attribute each), windows opened over it, and the clock
// strings. Drawing goes into the layer's own copy of the screen; the
// terminal shows it when screen_update is called, at each refresh while a
// refresh thread runs, and before every wait.
//
// One thread at a time uses the layer: the program's thread, except from
// screen_start_refresh until screen_stop_refresh returns, when the layer
// belongs to the refresh thread alone.
//
// When there is no usable terminal (standard output not a terminal, TERM unset
// or "dumb", no terminfo entry, a terminal smaller than 80 columns by 22
// rows), videoinit reports so, nothing is ever drawn, and waitkeyt returns
// at once.
#ifndef KADROVEN_SCREEN_H
#define KADROVEN_SCREEN_H

#include <cstdint>
#include <string>

typedef int16_t WINDOW;     // window handle: 1, 2, ... in opening order; 0 = failed

struct scrn_copy;           // a copy of the whole screen, taken by ssave

// The lines a window's border or a drawn line is made of. The values are
// the layer's border type numbers.
enum class border_type : int {
	single_line = 0,        // ┌ ─ ┐ │ └ ┘
	double_line = 1,        // ╔ ═ ╗ ║ ╚ ╝
	none = 5,               // no border: the inside is the whole rectangle
};

// Where a title stands in the top border.
enum class title_at : int {
	left = 0,
	right = 1,
	centre = 2,
};

// The smallest terminal the layer takes.
constexpr int screen_min_rows = 22, screen_min_cols = 80;

// Finds the terminal and takes it over for drawing. Returns 1 when there is a
// usable screen, 0 when there is none (everything below then does nothing).
int videoinit(void);
// True between a successful videoinit and the end of srestore.
bool screen_active(void);
// The screen's size in cells; 0 by 0 when the layer is not started.
void screen_size(int *rows, int *cols);

void readcur(int *row, int *col);
scrn_copy *ssave(void);
void srestore(scrn_copy *copy);
void hidecur(void);
void showcur(void);
void gotoxy_(int row, int col);

WINDOW wopen(int srow, int scol, int erow, int ecol, border_type btype, int battr, int wattr);
int wtitle(const char *str, title_at tpos, int tattr);
int wgotoxy(int wrow, int wcol);
// Formats like snprintf, keeps at most 255 characters of the result and
// writes them from the window cursor on.
int wprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int whline(int wsrow, int wscol, int count, border_type btype, int attr);
int wcloseall(void);

// Brings the terminal up to date with the cells and the cursor now.
void screen_update(void);

// Starts the refresh thread: about 30 times a second it calls draw(context),
// which may use the window operations, then brings the terminal up to date.
// The caller's thread uses no operation of the layer until
// screen_stop_refresh. False, and no thread, when the layer is not started,
// a refresh thread already runs, or none can be made.
bool screen_start_refresh(void (*draw)(void *context), void *context);
// Stops the refresh thread and waits for its end: the layer, with whatever
// it drew last, is the caller's again. Nothing when none runs.
void screen_stop_refresh(void);

// Discards the keys typed so far, then waits until a key is pressed or the
// given number of clock ticks (18.2 a second) have passed. Returns the key,
// or -1 when the time ran out (or a signal interrupted the wait).
int waitkeyt(int ticks);

#endif
