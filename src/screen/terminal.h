// The terminal behind the screen layer, as the window operations see it:
// they tell it when the cells change, and hand it the terminal back at the
// end. With no terminal up, all of this does nothing.
#ifndef KADROVEN_SCREEN_TERMINAL_H
#define KADROVEN_SCREEN_TERMINAL_H

#include <atomic>
#include <cstdint>

// A clock of the terminal's own: a thread moves it on about 30 times a
// second while a terminal is up. A change of the cells brings the terminal
// up to date when the clock has moved since the last picture, so a pass
// that writes millions of times pays one load and compare each.
extern std::atomic<uint32_t> terminal_tick;
extern uint32_t terminal_shown_tick;
void terminal_tick_passed(void);

// Called after every change of the cells or of the cursor.
inline void terminal_note_write(void)
{
	if (terminal_tick.load(std::memory_order_relaxed) != terminal_shown_tick)
		terminal_tick_passed();
}

// When the program's own thread stops drawing for a while (a log that is
// a pipe, waiting for its writer), the clock's thread brings the terminal
// up to date itself, but only while the program's thread is outside the
// layer. Every operation therefore marks its stay inside with a
// layer_entry; the clock's thread holds it out while it draws. The marks
// are plain stores: the clock's thread pays for the ordering (membarrier).
extern std::atomic<int> layer_depth;
extern std::atomic<bool> layer_held;
void wait_for_terminal(void);

struct layer_entry {
	layer_entry()
	{
		const int d = layer_depth.load(std::memory_order_relaxed);
		layer_depth.store(d + 1, std::memory_order_relaxed);
		std::atomic_signal_fence(std::memory_order_seq_cst);
		if (d == 0 && layer_held.load(std::memory_order_acquire))
			wait_for_terminal();
	}
	~layer_entry()
	{
		std::atomic_signal_fence(std::memory_order_seq_cst);
		layer_depth.store(layer_depth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
	}
	layer_entry(const layer_entry &) = delete;
	layer_entry &operator=(const layer_entry &) = delete;
};

// Brings the terminal up to date now.
void terminal_flush(void);

// Gives the terminal back: the user's screen returns. The layer's cells no
// longer show from here on.
void terminal_leave(void);

// After terminal_leave: put the cursor at a screen position, make it
// visible. Nothing when the terminal was never taken over.
void terminal_place_cursor(int row, int col);
void terminal_show_cursor(void);

#endif
