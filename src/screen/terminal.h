// The terminal a grid of cells is shown on, and the thread that keeps it
// up to date.
//
// Standard output is taken over when it is a terminal that terminfo knows
// (TERM set, not "dumb"), that can place the cursor and is at least
// terminal_min_rows by terminal_min_cols; on its alternate screen where it
// has one, the cursor hidden, the stop key ignored, the break keys left
// signals, and size changes caught without breaking the program's reads and
// writes. Giving it back brings the user's screen back (a terminal without
// an alternate screen is left blank) and the cursor, visible, where it stood.
#ifndef KADROVEN_SCREEN_TERMINAL_H
#define KADROVEN_SCREEN_TERMINAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "grid.h"

constexpr int terminal_min_rows = 22, terminal_min_cols = 80;

class terminal {
public:
	// The terminal on standard output, taken over; null when there is no
	// usable one (nothing is drawn then).
	static std::unique_ptr<terminal> take_over(void);
	~terminal(); // gives the terminal back

	// Its size in cells when it was taken over.
	int rows(void) const { return rows_; }
	int cols(void) const { return cols_; }

	// Brings the terminal up to date with grid (of rows() by cols()): only
	// the cells that changed since the last picture are sent, all of them
	// after the terminal changed its size; nothing at all when nothing
	// changed.
	void show(const cell_grid &grid);

	// Shows grid, discards the keys typed so far, then waits until a key is
	// pressed (and consumed) or ns nanoseconds have passed on the monotonic
	// clock (ending within about 50 microseconds of that time). A break or
	// termination signal ends the wait at once. Returns the key, or -1.
	int pause(const cell_grid &grid, int64_t ns);

	// Gives the terminal back; nothing is drawn from here on.
	void give_back(void);

private:
	struct state;
	explicit terminal(std::unique_ptr<state> s);
	int rows_, cols_;
	std::unique_ptr<state> s_;
};

// A thread that calls a function once every period until stopped. The
// thread takes no signals: they go to the program's own thread.
class refresh_thread {
public:
	// Calls each once every period_ns nanoseconds (the first call one
	// period after the start). False, and no thread, when one runs already
	// or none can be made.
	bool start(int64_t period_ns, std::function<void()> each);
	// Stops the thread and waits for its end, after its last call. Nothing
	// when none runs. Also done when the object goes.
	void stop(void);
	bool running(void) const { return thread_.joinable(); }

private:
	std::jthread thread_;
};

#endif
