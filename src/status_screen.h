// The status screen of a run: a blue window over the whole terminal that
// lists the options in force and counts the lines read, written and
// stripped while the pass runs; the pause at the end; the user's screen
// and cursor given back.
//
// With no usable terminal (output redirected, no TERM, smaller than 80
// columns by 22 rows) nothing is drawn, the pause does not wait, and every
// call is cheap.
//
// The calls are made from the program's thread. Between follow and settle
// (or finish) the screen's refresh thread owns the screen layer: nothing
// else draws then.
#ifndef KADROVEN_STATUS_SCREEN_H
#define KADROVEN_STATUS_SCREEN_H

#include <string>
#include <vector>

#include "pass.h"

// Takes the terminal over (keeping the user's screen and cursor) and draws
// the window with the option lines given (screen_option_lines), each cut to
// the 35 cells of the option column. Returns whether a screen is up.
bool status_screen_start(const std::vector<std::string> &option_lines);

// From now on the counters are drawn from counts at each refresh of the
// screen (about 30 a second), by the screen's refresh thread: the pass
// itself draws nothing, and a pass that waits for its log still shows its
// counts. A field stays blank until its count is first above 0. counts
// must outlive the following.
void status_screen_follow(const pass_counts &counts);

// Stops following (waiting for the refresh thread's end) and draws the
// counters once more, so that they show the final counts (the trailer's).
void status_screen_settle(const pass_counts &counts);

// The pause: until a key is pressed or about 5.5 seconds have passed
// (keys typed before it do not count). Returns at once without a screen.
void status_screen_pause(void);

// Stops following if it still runs, then gives the user's screen, cursor
// position and cursor back. Safe to call when no screen was started, and
// more than once.
void status_screen_finish(void);

#endif
