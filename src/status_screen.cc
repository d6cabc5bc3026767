// The status screen: its layout, the counters drawn by the screen's refresh
// thread from the pass's counts, the pause and the finish.
#include "status_screen.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "screen/screen.h"

#ifndef KADROVEN_VERSION
#error "KADROVEN_VERSION (the project's version) must be defined by the build"
#endif

namespace {

// ---- the layout -------------------------------------------------------------

constexpr int window_attr = 31;   // bright white on blue: everything in the window
constexpr int backdrop_attr = 0;  // black on black

// Screen positions of the two windows. The backdrop ends at the screen's
// edge on a terminal of fewer rows.
constexpr int backdrop_top = 0, backdrop_left = 0, backdrop_bottom = 24, backdrop_right = 79;
constexpr int window_top = 0, window_left = 0, window_bottom = 21, window_right = 79;
constexpr int window_last_row = window_bottom - window_top - 2; // the inside's last row

constexpr char title[] = "[ KADROVEN v" KADROVEN_VERSION " ]";

// Window positions from here on.
constexpr int heading_row = 2;
constexpr int option_col = 4;
constexpr int option_width = 35;      // window columns 4 to 38: the statistics start at 39
constexpr int first_option_row = 4;
constexpr int statistics_col = 39;
constexpr int counter_col = 65;       // just after the labels' colons
constexpr int read_row = 4, written_row = 6, stripped_row = 8;

struct rule_line {
	int row, col, width;
};
constexpr rule_line option_rule = {heading_row + 1, option_col, 26};
constexpr rule_line statistics_rule = {heading_row + 1, statistics_col, 34};

struct label {
	int row;
	const char *text;
};
constexpr label counter_labels[] = {
	{read_row, "Number of Lines read     :"},
	{stripped_row, "Number of Lines stripped :"},
	{written_row, "Number of Lines written  :"},
};

constexpr int pause_ticks = 100;      // about 5.5 seconds

// ---- the run's screen -------------------------------------------------------

bool started;           // start drew the screen; finish has not run
bool following;         // the refresh thread draws the counters
int start_row, start_col;
scrn_copy *users_screen;

// The counter fields, by where they stand, and how many cells each showed
// last.
enum { read_field, written_field, stripped_field, n_fields };
constexpr int field_row[n_fields] = {read_row, written_row, stripped_row};
int shown_length[n_fields];

void write_at(int row, int col, const char *text)
{
	wgotoxy(row, col);
	wprintf("%s", text);
}

void draw_rule(const rule_line &rule)
{
	whline(rule.row, rule.col, rule.width, border_type::double_line, window_attr);
}

void draw_layout(const std::vector<std::string> &option_lines)
{
	int rows, cols;
	screen_size(&rows, &cols);
	wopen(backdrop_top, backdrop_left, std::min(backdrop_bottom, rows - 1), std::min(backdrop_right, cols - 1),
	      border_type::none, backdrop_attr, backdrop_attr);
	wopen(window_top, window_left, window_bottom, window_right, border_type::single_line, window_attr, window_attr);
	wtitle(title, title_at::centre, window_attr);
	write_at(heading_row, option_col, "OPTIONS");
	draw_rule(option_rule);
	write_at(heading_row, statistics_col, "STATISTICS");
	draw_rule(statistics_rule);
	for (const label &l : counter_labels)
		write_at(l.row, statistics_col, l.text);

	int row = first_option_row;
	for (const std::string &line : option_lines) {
		if (row > window_last_row)
			break;
		wgotoxy(row++, option_col);
		wprintf("%.*s", option_width, line.c_str());
	}
}

// Writes value at its field, " %-2llu"; where the field showed a longer
// text before, the rest of that goes blank.
void draw_field(int field, uint64_t value)
{
	char text[32];
	const int length = snprintf(text, sizeof text, " %-2llu", (unsigned long long)value);
	wgotoxy(field_row[field], counter_col);
	wprintf("%s%*s", text, std::max(shown_length[field] - length, 0), "");
	shown_length[field] = length;
}

// The three fields from the counts as they stand. A field stays blank until
// its count is first above 0. A line is counted written before it is
// counted read, so written is taken first: the picture then never shows a
// written line that is not also read or in hand. One taken while a line is
// in hand would show stripped as one less, below 0 at the most: it shows
// 0 then, and the next picture puts it right.
void draw_counters(const pass_counts &counts)
{
	const uint64_t written = counts.written.load(std::memory_order_acquire);
	const uint64_t read = counts.read.load(std::memory_order_relaxed);
	if (read > 0) {
		draw_field(read_field, read);
		draw_field(stripped_field, read - std::min(written, read));
	}
	if (written > 0)
		draw_field(written_field, written);
}

void draw_counters_from(void *counts)
{
	draw_counters(*static_cast<const pass_counts *>(counts));
}

} // namespace

bool status_screen_start(const std::vector<std::string> &option_lines)
{
	if (started)
		return true;
	videoinit();
	if (!screen_active())
		return false;
	started = true;
	readcur(&start_row, &start_col);
	users_screen = ssave();
	hidecur();
	std::fill(std::begin(shown_length), std::end(shown_length), 0);
	draw_layout(option_lines);
	screen_update();
	return true;
}

void status_screen_follow(const pass_counts &counts)
{
	if (!started || following)
		return;
	following = screen_start_refresh(draw_counters_from, const_cast<void *>(static_cast<const void *>(&counts)));
}

void status_screen_settle(const pass_counts &counts)
{
	if (following) {
		screen_stop_refresh();
		following = false;
	}
	if (!started)
		return;
	draw_counters(counts);
	screen_update();
}

void status_screen_pause(void)
{
	if (started)
		waitkeyt(pause_ticks);
}

void status_screen_finish(void)
{
	if (following) {
		screen_stop_refresh();
		following = false;
	}
	if (!started)
		return;
	wcloseall();
	srestore(users_screen);
	users_screen = nullptr;
	gotoxy_(start_row, start_col);
	showcur();
	started = false;
}
