// The terminal, through ncurses (wide characters).
#include "terminal.h"

#include <ncurses.h>
#include <term.h>

#include <chrono>
#include <clocale>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <langinfo.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "cp437.h"
#include "file_ops.h"

namespace {

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t short_wait_ns = 50 * ns_per_ms; // a poll this short ends on time

int64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool is_string_cap(const char *s)
{
	return s != nullptr && s != reinterpret_cast<char *>(-1) && *s != '\0';
}

// A type that terminfo knows and that can place the cursor, on a terminal
// big enough where its size is known here (else ncurses tells it later).
bool usable(const char *type, int fd)
{
	int err = 0;
	if (setupterm(type, fd, &err) != OK || err != 1) {
		if (cur_term)
			del_curterm(cur_term);
		return false;
	}
	const bool cup = is_string_cap(tigetstr("cup"));
	del_curterm(cur_term);
	struct winsize ws {};
	if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
		return cup;
	return cup && ws.ws_row >= terminal_min_rows && ws.ws_col >= terminal_min_cols;
}

// Asks the terminal where its cursor stands (ESC [ 6 n; it answers
// ESC [ row ; col R). Keys typed meanwhile are dropped. False when no answer
// comes within a short while.
bool ask_cursor(int in, int out, int *row, int *col)
{
	struct termios saved;
	if (tcgetattr(in, &saved) != 0)
		return false;
	struct termios quiet = saved;
	quiet.c_lflag &= tcflag_t(~(ICANON | ECHO));
	quiet.c_cc[VMIN] = 0;
	quiet.c_cc[VTIME] = 0;
	if (tcsetattr(in, TCSANOW, &quiet) != 0)
		return false;
	bool found = false;
	const int64_t deadline = now_ns() + 300 * ns_per_ms;
	std::string got;
	if (write_all(out, "\033[6n", 4)) {
		for (int64_t left; !found && (left = deadline - now_ns()) > 0;) {
			struct pollfd pfd = {in, POLLIN, 0};
			char buf[64];
			ssize_t n;
			if (poll(&pfd, 1, int(left / ns_per_ms) + 1) <= 0 || (n = read(in, buf, sizeof buf)) <= 0)
				break; // no answer, or a signal: give up
			got.append(buf, size_t(n));
			const size_t esc = got.rfind("\033[");
			int r, c;
			char end;
			found = esc != std::string::npos && sscanf(got.c_str() + esc, "\033[%d;%d%c", &r, &c, &end) == 3 &&
				end == 'R';
			if (found) {
				*row = r - 1;
				*col = c - 1;
			}
		}
	}
	tcsetattr(in, TCSANOW, &saved);
	return found;
}

// PC colours (blue in bit 0, green in bit 1, red in bit 2) to curses colours.
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
				    COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

} // namespace

struct terminal::state {
	SCREEN *screen = nullptr;
	FILE *out = nullptr, *in = nullptr; // the terminal's output and its keys (or /dev/null)
	int out_fd = -1, key_fd = -1;       // key_fd: -1 when there is no keyboard
	bool up = false;                    // the terminal shows our pictures
	bool alternate_screen = false;      // it keeps the user's screen while ours is up
	bool utf8 = false;
	bool colour = false, bright_colours = false; // bright_colours: 16 colours, no bold needed
	int rows = 0, cols = 0;
	int user_row = -1, user_col = -1;   // where the user's cursor stood
	struct sigaction tstp_before {};    // the stop signal as it was
	int shown_rows = 0, shown_cols = 0; // the terminal's size at the last picture
	std::vector<screen_cell> shown;     // what the terminal shows
	int shown_cursor_row = -1, shown_cursor_col = -1;
	bool repaint_all = true;
	~state()
	{
		if (screen)
			delscreen(screen);
		if (in)
			fclose(in);
		else if (key_fd >= 0)
			close(key_fd);
		if (out)
			fclose(out);
		else if (out_fd >= 0)
			close(out_fd);
	}

	void draw_cell(int row, int col, screen_cell c)
	{
		const int fg = c.attr & 15, bg = (c.attr >> 4) & 7;
		attr_t attrs = (c.attr & 128) ? A_BLINK : A_NORMAL;
		int pair = 0;
		if (colour) {
			const int cfg = curses_colour[fg & 7] + ((fg & 8) && bright_colours ? 8 : 0);
			if ((fg & 8) && !bright_colours)
				attrs |= A_BOLD;
			pair = std::max(alloc_pair(cfg, curses_colour[bg]), 0);
		} else {
			// Monochrome: anything on a background shows in reverse video.
			attrs |= (bg != 0 ? A_REVERSE : 0) | (fg & 8 ? A_BOLD : 0);
		}
		wchar_t wide = wchar_t(cp437_unicode(c.ch));
		if (!utf8 && wide >= 0x80) {
			// The frame's and the rules' lines from the alternate character
			// set (the double line as a single one), the rest as far as the
			// locale has them.
			const chtype line = c.ch == 196 || c.ch == 205 ? ACS_HLINE : c.ch == 179 ? ACS_VLINE
					  : c.ch == 218 ? ACS_ULCORNER : c.ch == 191 ? ACS_URCORNER
					  : c.ch == 192 ? ACS_LLCORNER : c.ch == 217 ? ACS_LRCORNER : 0;
			char mb[MB_LEN_MAX];
			mbstate_t st {};
			if (line) {
				mvwaddch(stdscr, row, col, line | attrs | COLOR_PAIR(pair));
				return;
			}
			if (wcrtomb(mb, wide, &st) == size_t(-1))
				wide = L'?';
		}
		const wchar_t text[2] = {wcwidth(wide) == 1 ? wide : L'?', 0};
		cchar_t cc;
		setcchar(&cc, text, attrs, short(pair), nullptr);
		mvwadd_wch(stdscr, row, col, &cc);
	}
};

terminal::terminal(std::unique_ptr<state> s) : rows_(s->rows), cols_(s->cols), s_(std::move(s)) {}

terminal::~terminal()
{
	give_back();
}

std::unique_ptr<terminal> terminal::take_over(void)
{
	const char *type = getenv("TERM");
	if (!isatty(STDOUT_FILENO) || !type || !*type || strcmp(type, "dumb") == 0)
		return nullptr;
	fflush(stdout);
	// Box characters need to know the character set of the terminal.
	const char *locale = setlocale(LC_CTYPE, nullptr);
	if (!locale || strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0)
		setlocale(LC_CTYPE, "");
	auto t = std::make_unique<state>();
	t->utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
	t->out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
	if (t->out_fd < 0 || !usable(type, t->out_fd))
		return nullptr;
	t->key_fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (t->key_fd < 0 && isatty(STDIN_FILENO))
		t->key_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
	if (t->key_fd < 0 || !ask_cursor(t->key_fd, t->out_fd, &t->user_row, &t->user_col))
		t->user_row = t->user_col = -1;
	const int in_fd = t->key_fd >= 0 ? t->key_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
	t->out = fdopen(t->out_fd, "w");
	t->in = in_fd >= 0 ? fdopen(in_fd, "r") : nullptr;
	if (!t->in && in_fd >= 0 && in_fd != t->key_fd)
		close(in_fd);
	if (!t->out || !t->in)
		return nullptr;

	// The stop key is ignored while the screen is up: ncurses would give the
	// terminal back and take it again from inside a signal handler, which
	// the refresh thread must not meet.
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGTSTP, nullptr, &t->tstp_before);
	if (t->tstp_before.sa_handler == SIG_DFL)
		sigaction(SIGTSTP, &ignore, nullptr);
	t->screen = newterm(type, t->out, t->in);
	if (t->screen) {
		set_term(t->screen);
		if (LINES >= terminal_min_rows && COLS >= terminal_min_cols)
			t->up = true;
		else
			endwin();
	}
	if (!t->up) {
		sigaction(SIGTSTP, &t->tstp_before, nullptr);
		return nullptr;
	}
	cbreak(); // keys one at a time; the break keys stay signals
	noecho();
	nonl();
	intrflush(stdscr, FALSE);
	keypad(stdscr, TRUE);
	set_escdelay(50);
	curs_set(0);
	// ncurses catches size changes without SA_RESTART; the pass's reads and
	// writes should not see them.
	struct sigaction sa;
	if (sigaction(SIGWINCH, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
		sa.sa_flags |= SA_RESTART;
		sigaction(SIGWINCH, &sa, nullptr);
	}

	t->alternate_screen = is_string_cap(tigetstr("smcup"));
	t->colour = has_colors();
	if (t->colour)
		start_color();
	t->bright_colours = t->colour && COLORS >= 16;
	// Without an answer from the terminal, the cursor is taken to be where
	// giving the terminal back leaves it: the bottom row's first column.
	if (t->user_row < 0) {
		t->user_row = LINES - 1;
		t->user_col = 0;
	}
	t->rows = t->shown_rows = LINES;
	t->cols = t->shown_cols = COLS;
	t->shown.assign(size_t(t->rows) * size_t(t->cols), screen_cell{});
	return std::unique_ptr<terminal>(new terminal(std::move(t)));
}

void terminal::show(const cell_grid &grid)
{
	state &t = *s_;
	if (!t.up || grid.rows() != t.rows || grid.cols() != t.cols)
		return;
	if (LINES != t.shown_rows || COLS != t.shown_cols) {
		// The terminal changed its size: draw it all again.
		t.shown_rows = LINES;
		t.shown_cols = COLS;
		t.repaint_all = true;
		clearok(curscr, TRUE);
	}
	bool changed = t.repaint_all || grid.cursor_row() != t.shown_cursor_row ||
		grid.cursor_col() != t.shown_cursor_col;
	for (int r = 0; r < t.rows; ++r) {
		for (int c = 0; c < t.cols; ++c) {
			screen_cell &was = t.shown[size_t(r) * size_t(t.cols) + size_t(c)];
			if (t.repaint_all || !(grid.at(r, c) == was)) {
				t.draw_cell(r, c, was = grid.at(r, c));
				changed = true;
			}
		}
	}
	if (!changed)
		return; // the terminal shows this picture already: nothing to send
	t.repaint_all = false;
	t.shown_cursor_row = grid.cursor_row();
	t.shown_cursor_col = grid.cursor_col();
	wmove(stdscr, grid.cursor_row(), grid.cursor_col());
	wnoutrefresh(stdscr);
	doupdate();
}

int terminal::pause(const cell_grid &grid, int64_t ns)
{
	state &t = *s_;
	if (!t.up)
		return -1;
	// The signals that end the run are held while the picture goes out and
	// the keys typed so far are dropped; the wait itself lets them in and
	// ends at once when one comes. Size changes wait until after the pause.
	sigset_t held, before;
	sigemptyset(&held);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH})
		sigaddset(&held, sig);
	pthread_sigmask(SIG_BLOCK, &held, &before);
	sigset_t during = before;
	sigaddset(&during, SIGWINCH);

	show(grid);
	flushinp();
	nodelay(stdscr, TRUE);
	const int64_t deadline = now_ns() + std::max(ns, int64_t(0));
	int key = -1;
	bool keys = t.key_fd >= 0;
	for (int64_t left; key < 0 && (left = deadline - now_ns()) > 0;) {
		// The kernel may end a poll late by a thousandth of its timeout
		// (5.5 ms of the pause); a long wait stops short by that much, and
		// the wait after it, short, ends within the timer's usual slack.
		const int64_t wait = left > short_wait_ns ? left - left / 999 : left;
		const struct timespec ts = {time_t(wait / 1000000000), long(wait % 1000000000)};
		struct pollfd pfd = {t.key_fd, POLLIN, 0};
		const int ready = ppoll(keys ? &pfd : nullptr, keys ? 1 : 0, &ts, &during);
		if (ready < 0)
			break; // a signal came
		if (ready == 0)
			continue; // this wait's time is up: the next one, if any is left
		if (!(pfd.revents & POLLIN)) {
			keys = false; // the keyboard went away: wait out the time
			continue;
		}
		wint_t wc;
		const int got = wget_wch(stdscr, &wc);
		if (got == OK || (got == KEY_CODE_YES && wc != KEY_RESIZE))
			key = int(wc);
		else if (got == KEY_CODE_YES)
			show(grid); // a new size: the picture again
		else if (pfd.revents & (POLLHUP | POLLERR))
			keys = false;
	}
	nodelay(stdscr, FALSE);
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return key;
}

void terminal::give_back(void)
{
	state &t = *s_;
	if (!t.up)
		return;
	// A terminal without an alternate screen cannot give the user's screen
	// back: it is left blank.
	if (!t.alternate_screen)
		show(cell_grid(t.rows, t.cols));
	t.up = false;
	endwin();
	sigaction(SIGTSTP, &t.tstp_before, nullptr);
	// The cursor to where the user's stood (endwin left it visible).
	const char *cup = tigetstr("cup");
	if (t.user_row < LINES && t.user_col < COLS && is_string_cap(cup)) {
		tputs(tiparm(cup, t.user_row, t.user_col), 1, putchar);
		fflush(stdout);
	}
}

bool refresh_thread::start(int64_t period_ns, std::function<void()> each)
{
	if (running() || !each || period_ns <= 0)
		return false;
	// The thread starts with every signal blocked, and keeps them so.
	sigset_t all, before;
	sigfillset(&all);
	if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0)
		return false;
	try {
		thread_ = std::jthread([period_ns, each = std::move(each)](std::stop_token stopping) {
			std::mutex lock;
			std::condition_variable_any wake;
			std::unique_lock<std::mutex> hold(lock);
			const std::chrono::nanoseconds period(period_ns);
			while (!wake.wait_for(hold, stopping, period, [] { return false; }) &&
			       !stopping.stop_requested())
				each();
		});
	} catch (const std::system_error &) {
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return running();
}

void refresh_thread::stop(void)
{
	if (!running())
		return;
	thread_.request_stop();
	thread_.join();
}
