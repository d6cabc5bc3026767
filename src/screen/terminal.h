// The terminal behind the screen layer, as the window operations see it:
// they hand it the terminal back at the end. With no terminal up, all of
// this does nothing.
#ifndef KADROVEN_SCREEN_TERMINAL_H
#define KADROVEN_SCREEN_TERMINAL_H

// Brings the terminal up to date with the layer's cells now.
void terminal_flush(void);

// Gives the terminal back: the user's screen returns. The layer's cells no
// longer show from here on.
void terminal_leave(void);

// After terminal_leave (which leaves the cursor visible, in its usual
// shape): put the cursor at a screen position. Nothing when the terminal
// was never taken over.
void terminal_place_cursor(int row, int col);

#endif
