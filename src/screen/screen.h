// The text-window layer: an 80 by 25 text screen of cells (a code page 437
// character and a colour attribute each), windows opened over it, and the
// clock strings. Drawing goes into the layer's own copy of the screen; the
// terminal is brought up to date at a bounded rate, and before every wait.
//
// When there is no usable terminal (standard output not a terminal, TERM unset
// or "dumb", no terminfo entry, a terminal smaller than 80 by 25), videoinit
// reports so, nothing is ever drawn, and waitkeyt returns at once.
#ifndef KADROVEN_SCREEN_H
#define KADROVEN_SCREEN_H

#include <cstdint>

typedef int16_t WINDOW;     // window handle: 1, 2, ... in opening order; 0 = failed

struct scrn_copy;           // a copy of the whole screen, taken by ssave

// Border types.
constexpr int brd_single = 0;
constexpr int brd_double = 1;
constexpr int brd_none = 5;

// Title positions.
constexpr int tit_centre = 2;

// Finds the terminal and takes it over for drawing. Returns 1 when there is a
// usable screen, 0 when there is none (everything below then does nothing).
int videoinit(void);
// True between a successful videoinit and the end of srestore.
bool screen_active(void);

void readcur(int *row, int *col);
scrn_copy *ssave(void);
void srestore(scrn_copy *copy);
void hidecur(void);
void showcur(void);
void gotoxy_(int row, int col);

WINDOW wopen(int srow, int scol, int erow, int ecol, int btype, int battr, int wattr);
int wtitle(const char *str, int tpos, int tattr);
int wgotoxy(int wrow, int wcol);
int wprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int whline(int wsrow, int wscol, int count, int btype, int attr);
int wcloseall(void);

// Discards the keys typed so far, then waits until a key is pressed or the
// given number of clock ticks (18.2 a second) have passed. Returns the key,
// or -1 when the time ran out (or a signal interrupted the wait).
int waitkeyt(int ticks);

// Today's date as "MM/DD/YY" and the time of day as "HH:MM" from the local
// clock (format 5), each in a static area of its own that the next call of
// the same function overwrites.
const char *sysdate(int dtype);
const char *systime(int ttype);

#endif
