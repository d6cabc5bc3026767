// The terminal behind the screen layer, on ncurses (wide characters).
//
// The layer draws into its own cells (model.cc); this side finds the
// terminal, takes it over on its alternate screen, and sends it the cells
// that changed when asked to, at each refresh of the refresh thread and
// before every wait. Giving the terminal back leaves the alternate screen,
// which brings the user's screen back as it was; the cursor is put back at
// its old place.
#define WINDOW NC_WINDOW
#include <ncurses.h>
#include <term.h>
#undef WINDOW

#include "screen.h"
#include "file_ops.h"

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
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "cp437.h"
#include "model.h"
#include "terminal.h"

namespace {

constexpr int64_t ms = 1000000;
constexpr std::chrono::milliseconds refresh_interval{33}; // about 30 pictures a second

SCREEN *nc_screen;
FILE *term_out, *term_in;
int out_fd = -1;
int key_fd = -1;            // where the keys come from; -1 when there is no keyboard
bool up;                    // the terminal shows the layer's cells
bool given_back;            // srestore gave the terminal back
bool utf8;
bool alternate_screen;      // the terminal keeps the user's screen while ours is up
bool colour;
bool bright_colours;        // 16 colours: bright ones need no bold
int shown_rows, shown_cols;
std::vector<screen_cell> shown;   // what the terminal shows
bool repaint_all = true;
int shown_cursor = -1;      // the cursor's visibility as last set, -1 unknown

// Glyphs and attributes for the terminal, worked out once each.
struct glyph {
	wchar_t wide;           // the character, or 0 when acs is used
	chtype acs;             // an alternate character set line character
};
glyph glyphs[256];
struct look {
	bool known;
	attr_t attrs;
	short pair;
};
look looks[256];
short next_pair = 1;
short pair_of[16][8];       // curses foreground, background -> pair, 0 = none yet

struct sigaction tstp_before;          // the stop signal as it was before the screen came up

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

// The terminal type must be one that terminfo knows and that can place the
// cursor.
bool usable_terminal(const char *type, int fd)
{
	int err = 0;
	if (setupterm(type, fd, &err) != OK || err != 1) {
		if (cur_term)
			del_curterm(cur_term);
		return false;
	}
	bool ok = is_string_cap(tigetstr("cup"));
	del_curterm(cur_term);
	return ok;
}

bool big_enough(int fd)
{
	struct winsize ws {};
	if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
		return true; // size unknown here: ncurses decides below
	return ws.ws_row >= screen_min_rows && ws.ws_col >= screen_min_cols;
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
	if (write_all(out, "\033[6n", 4)) {
		const int64_t deadline = now_ns() + 300 * ms;
		std::string got;
		for (;;) {
			int64_t left = deadline - now_ns();
			if (left <= 0)
				break;
			struct pollfd pfd = {in, POLLIN, 0};
			int r = poll(&pfd, 1, int(left / ms) + 1);
			if (r <= 0)
				break; // no answer, or a signal: give up
			char buf[64];
			ssize_t n = read(in, buf, sizeof buf);
			if (n <= 0)
				break;
			got.append(buf, size_t(n));
			size_t esc = got.rfind("\033[");
			int r1, c1;
			char end;
			if (esc != std::string::npos &&
			    sscanf(got.c_str() + esc, "\033[%d;%d%c", &r1, &c1, &end) == 3 && end == 'R') {
				*row = r1 - 1;
				*col = c1 - 1;
				found = true;
				break;
			}
			if (got.size() > 4096)
				got.erase(0, got.size() - 64);
		}
	}
	tcsetattr(in, TCSANOW, &saved);
	return found;
}

// PC colours (blue in bit 0, green in bit 1, red in bit 2) to curses colours.
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
				    COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

const look &look_of(uint8_t attr)
{
	look &l = looks[attr];
	if (l.known)
		return l;
	const int fg = attr & 15, bg = (attr >> 4) & 7;
	l.attrs = (attr & 128) ? A_BLINK : A_NORMAL;
	l.pair = 0;
	if (colour) {
		int cfg = curses_colour[fg & 7];
		if (fg & 8) {
			if (bright_colours)
				cfg += 8;
			else
				l.attrs |= A_BOLD;
		}
		short cbg = curses_colour[bg];
		short &pair = pair_of[cfg][cbg];
		if (pair == 0 && next_pair < COLOR_PAIRS && init_pair(next_pair, short(cfg), cbg) == OK)
			pair = next_pair++;
		l.pair = pair;
	} else {
		// Monochrome: anything on a background shows in reverse video.
		if (bg != 0)
			l.attrs |= A_REVERSE;
		if (fg & 8)
			l.attrs |= A_BOLD;
	}
	l.known = true;
	return l;
}

void make_glyphs(void)
{
	for (int ch = 0; ch < 256; ++ch) {
		wchar_t wc = wchar_t(cp437_unicode(uint8_t(ch)));
		glyph g = {wc, 0};
		if (!utf8 && wc >= 0x80) {
			// Line characters from the alternate character set, double
			// lines as single ones; the rest as far as the locale has them.
			switch (ch) {
			case 196: case 205: g = {0, ACS_HLINE}; break;
			case 179: case 186: g = {0, ACS_VLINE}; break;
			case 218: case 201: g = {0, ACS_ULCORNER}; break;
			case 191: case 187: g = {0, ACS_URCORNER}; break;
			case 192: case 200: g = {0, ACS_LLCORNER}; break;
			case 217: case 188: g = {0, ACS_LRCORNER}; break;
			case 195: case 204: g = {0, ACS_LTEE}; break;
			case 180: case 185: g = {0, ACS_RTEE}; break;
			case 194: case 203: g = {0, ACS_TTEE}; break;
			case 193: case 202: g = {0, ACS_BTEE}; break;
			case 197: case 206: g = {0, ACS_PLUS}; break;
			default: {
				char mb[MB_LEN_MAX];
				mbstate_t st {};
				if (wcrtomb(mb, wc, &st) == size_t(-1))
					g.wide = L'?';
			}
			}
		}
		if (g.wide && wcwidth(g.wide) != 1)
			g.wide = L'?';
		glyphs[ch] = g;
	}
}

void draw_cell(int row, int col, screen_cell c)
{
	const look &l = look_of(c.attr);
	const glyph &g = glyphs[c.ch];
	if (g.wide) {
		wchar_t text[2] = {g.wide, 0};
		cchar_t cc;
		setcchar(&cc, text, l.attrs, l.pair, nullptr);
		mvwadd_wch(stdscr, row, col, &cc);
	} else {
		mvwaddch(stdscr, row, col, g.acs | l.attrs | COLOR_PAIR(l.pair));
	}
}

void leave_at_exit(void)
{
	screen_stop_refresh();
	if (up) {
		up = false;
		endwin();
	}
}

void close_files(void)
{
	if (term_in)
		fclose(term_in);
	else if (key_fd >= 0)
		close(key_fd);
	if (term_out)
		fclose(term_out);
	else if (out_fd >= 0)
		close(out_fd);
	term_in = term_out = nullptr;
	key_fd = out_fd = -1;
}

} // namespace

// ---- bringing the terminal up to date -------------------------------------

void terminal_flush(void)
{
	if (!up)
		return;
	const int rows = model_rows(), cols = model_cols();
	if (LINES != shown_rows || COLS != shown_cols) {
		// The terminal changed its size: draw it all again.
		shown_rows = LINES;
		shown_cols = COLS;
		repaint_all = true;
		clearok(curscr, TRUE);
	}
	const screen_cell *cells = model_cells();
	for (int r = 0; r < rows; ++r) {
		const screen_cell *line = cells + size_t(r) * size_t(cols);
		screen_cell *was = shown.data() + size_t(r) * size_t(cols);
		if (!repaint_all && memcmp(line, was, size_t(cols) * sizeof(screen_cell)) == 0)
			continue;
		for (int c = 0; c < cols; ++c) {
			if (repaint_all || !(line[c] == was[c])) {
				draw_cell(r, c, line[c]);
				was[c] = line[c];
			}
		}
	}
	repaint_all = false;
	int vis = model_cursor_visible() ? 1 : 0;
	if (vis != shown_cursor) {
		curs_set(vis);
		shown_cursor = vis;
	}
	int crow, ccol;
	model_cursor(&crow, &ccol);
	wmove(stdscr, crow, ccol);
	wnoutrefresh(stdscr);
	doupdate();
}

void screen_update(void)
{
	terminal_flush();
}

// ---- the refresh thread -------------------------------------------------

namespace {

struct refresher {
	pthread_t thread;
	std::mutex lock;
	std::condition_variable wake;
	bool stop = false;      // under lock
	void (*draw)(void *);
	void *context;
};
refresher *refreshing;      // the refresh thread that runs, or null

void *run_refresh(void *arg)
{
	refresher &r = *static_cast<refresher *>(arg);
	std::unique_lock<std::mutex> hold(r.lock);
	while (!r.wake.wait_for(hold, refresh_interval, [&r] { return r.stop; })) {
		hold.unlock();
		r.draw(r.context);
		terminal_flush();
		hold.lock();
	}
	return nullptr;
}

} // namespace

bool screen_start_refresh(void (*draw)(void *context), void *context)
{
	if (refreshing || !draw || !model_active())
		return false;
	refresher *r = new (std::nothrow) refresher;
	if (!r)
		return false;
	r->draw = draw;
	r->context = context;
	// The thread takes no signal: they all go to the program's own thread,
	// whose waits they are meant to end.
	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0) {
		delete r;
		return false;
	}
	sigset_t all;
	sigfillset(&all);
	bool made = pthread_attr_setsigmask_np(&attr, &all) == 0 &&
		    pthread_create(&r->thread, &attr, run_refresh, r) == 0;
	pthread_attr_destroy(&attr);
	if (!made) {
		delete r;
		return false;
	}
	refreshing = r;
	return true;
}

void screen_stop_refresh(void)
{
	refresher *r = refreshing;
	if (!r)
		return;
	{
		std::lock_guard<std::mutex> hold(r->lock);
		r->stop = true;
	}
	r->wake.notify_one();
	if (pthread_join(r->thread, nullptr) != 0)
		return; // not known to have ended: the layer stays the thread's
	refreshing = nullptr;
	delete r;
}

// ---- taking the terminal and giving it back ------------------------------

int videoinit(void)
{
	if (up || given_back || model_active())
		return up ? 1 : 0;
	if (!isatty(STDOUT_FILENO))
		return 0;
	const char *type = getenv("TERM");
	if (!type || !*type || strcmp(type, "dumb") == 0)
		return 0;
	fflush(stdout);

	// Box characters need to know the character set of the terminal.
	const char *locale = setlocale(LC_CTYPE, nullptr);
	if (!locale || strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0)
		setlocale(LC_CTYPE, "");
	utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

	out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
	if (out_fd < 0)
		return 0;
	if (!usable_terminal(type, out_fd) || !big_enough(out_fd)) {
		close_files();
		return 0;
	}
	key_fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (key_fd < 0 && isatty(STDIN_FILENO))
		key_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);

	int crow = -1, ccol = -1;
	if (key_fd < 0 || !ask_cursor(key_fd, out_fd, &crow, &ccol))
		crow = ccol = -1;

	int in_fd = key_fd >= 0 ? key_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
	term_out = fdopen(out_fd, "w");
	term_in = in_fd >= 0 ? fdopen(in_fd, "r") : nullptr;
	if (!term_out || !term_in) {
		if (!term_in && in_fd >= 0 && in_fd != key_fd)
			close(in_fd);
		close_files();
		return 0;
	}
	// The stop key is ignored while the screen is up: ncurses would give the
	// terminal back and take it again from inside a signal handler, which
	// the refresh thread must not meet.
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGTSTP, nullptr, &tstp_before);
	if (tstp_before.sa_handler == SIG_DFL)
		sigaction(SIGTSTP, &ignore, nullptr);
	nc_screen = newterm(type, term_out, term_in);
	if (!nc_screen) {
		sigaction(SIGTSTP, &tstp_before, nullptr);
		close_files();
		return 0;
	}
	set_term(nc_screen);
	if (LINES < screen_min_rows || COLS < screen_min_cols) {
		endwin();
		delscreen(nc_screen);
		nc_screen = nullptr;
		sigaction(SIGTSTP, &tstp_before, nullptr);
		close_files();
		return 0;
	}
	cbreak(); // keys one at a time; the break key stays a signal
	noecho();
	nonl();
	intrflush(stdscr, FALSE);
	keypad(stdscr, TRUE);
	set_escdelay(50);

	// ncurses catches window size changes without SA_RESTART; the pass's
	// reads and writes should not see them.
	struct sigaction sa;
	if (sigaction(SIGWINCH, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
		sa.sa_flags |= SA_RESTART;
		sigaction(SIGWINCH, &sa, nullptr);
	}

	alternate_screen = is_string_cap(tigetstr("smcup"));
	colour = has_colors();
	if (colour) {
		start_color();
		bright_colours = COLORS >= 16;
	}
	make_glyphs();

	// Without an answer from the terminal, the cursor is taken to be where
	// giving the terminal back leaves it: the bottom row's first column.
	if (crow < 0) {
		crow = LINES - 1;
		ccol = 0;
	}
	model_start(LINES, COLS, crow, ccol);
	shown.assign(size_t(LINES) * size_t(COLS), screen_cell{' ', 0});
	shown_rows = LINES;
	shown_cols = COLS;
	repaint_all = true;
	up = true;
	static bool at_exit_set;
	if (!at_exit_set && atexit(leave_at_exit) == 0)
		at_exit_set = true;
	return 1;
}

void terminal_leave(void)
{
	if (!up)
		return;
	screen_stop_refresh();
	// A terminal without an alternate screen cannot give the user's screen
	// back: it shows what the layer knows of it, blanks.
	if (!alternate_screen)
		terminal_flush();
	up = false;
	given_back = true;
	endwin();
	sigaction(SIGTSTP, &tstp_before, nullptr);
}

namespace {

std::string pending_output;

int collect_char(int ch)
{
	pending_output += char(ch);
	return ch;
}

void send_capability(const char *cap)
{
	if (!is_string_cap(cap))
		return;
	pending_output.clear();
	tputs(cap, 1, collect_char);
	write_all(out_fd, pending_output.data(), pending_output.size());
}

} // namespace

void terminal_place_cursor(int row, int col)
{
	if (!given_back || row < 0 || col < 0 || row >= LINES || col >= COLS)
		return;
	const char *cup = tigetstr("cup");
	if (is_string_cap(cup))
		send_capability(tiparm(cup, row, col));
}

// ---- the pause -----------------------------------------------------------

int waitkeyt(int ticks)
{
	if (!up)
		return -1;
	// The signals that end the run are held while the picture goes out and
	// the keys typed so far are dropped; the wait itself lets them in and
	// ends at once when one comes. Size changes wait until after the pause.
	sigset_t held, before;
	sigemptyset(&held);
	sigaddset(&held, SIGINT);
	sigaddset(&held, SIGTERM);
	sigaddset(&held, SIGHUP);
	sigaddset(&held, SIGQUIT);
	sigaddset(&held, SIGWINCH);
	pthread_sigmask(SIG_BLOCK, &held, &before);
	sigset_t during = before;
	sigaddset(&during, SIGWINCH);

	terminal_flush();
	flushinp();
	nodelay(stdscr, TRUE);
	// 18.2 ticks a second.
	const int64_t deadline = now_ns() + (ticks > 0 ? int64_t(ticks) * 10000000000 / 182 : 0);
	int key = -1;
	bool keys = key_fd >= 0;
	for (;;) {
		const int64_t left = deadline - now_ns();
		if (left <= 0)
			break;
		struct timespec ts = {time_t(left / 1000000000), long(left % 1000000000)};
		struct pollfd pfd = {key_fd, POLLIN, 0};
		int r = ppoll(keys ? &pfd : nullptr, keys ? 1 : 0, &ts, &during);
		if (r <= 0)
			break; // the time is up, or a signal came
		if (!(pfd.revents & POLLIN)) {
			keys = false; // the keyboard went away: wait out the time
			continue;
		}
		wint_t wc;
		int got = wget_wch(stdscr, &wc);
		if (got == OK) {
			key = int(wc);
			break;
		}
		if (got == KEY_CODE_YES && wc != KEY_RESIZE) {
			key = int(wc);
			break;
		}
		if (got == KEY_CODE_YES)
			terminal_flush(); // a new size: the picture again
		else if (pfd.revents & (POLLHUP | POLLERR))
			keys = false;
	}
	nodelay(stdscr, FALSE);
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return key;
}
