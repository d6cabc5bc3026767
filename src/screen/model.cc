// The window operations, on the layer's own copy of the screen.
#include "model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "screen.h"
#include "terminal.h"

struct scrn_copy {
	int rows, cols;
	std::vector<screen_cell> cells;
};

namespace {

struct window_rec {
	WINDOW handle;
	int top, left, bottom, right;   // the rectangle, screen positions, corners included
	border_type btype;
	uint8_t battr, wattr;
	int in_top, in_left;            // the first cell of the inside
	int in_rows, in_cols;           // the inside's size
	int row, col;                   // the window cursor, window positions
	std::vector<screen_cell> under; // the cells the rectangle covered
};

bool active;
int n_rows, n_cols;
std::vector<screen_cell> cells;
std::vector<window_rec> windows;
window_rec *top_window;             // the active window, or null
WINDOW last_handle;
int cur_row, cur_col;                // the screen cursor, unless it follows the window's
bool cursor_on_window;               // the screen cursor stands at the active window's cursor
bool cur_visible;

// Code page 437 line characters.
constexpr uint8_t s_h = 196, s_v = 179, s_tl = 218, s_tr = 191, s_bl = 192, s_br = 217;
constexpr uint8_t s_cross = 197, s_up_tee = 193, s_down_tee = 194, s_left_tee = 195, s_right_tee = 180;
constexpr uint8_t d_h = 205, d_v = 186, d_tl = 201, d_tr = 187, d_bl = 200, d_br = 188;
constexpr uint8_t d_cross = 206, d_up_tee = 202, d_down_tee = 203, d_left_tee = 204, d_right_tee = 185;

struct line_style {
	uint8_t h, v, tl, tr, bl, br;
	uint8_t cross, up_tee, down_tee, left_tee, right_tee;
	uint8_t reach_down[7]; // characters with a line leaving them downwards
	uint8_t reach_up[7];   // ... upwards
};

constexpr line_style single_style = {
	s_h, s_v, s_tl, s_tr, s_bl, s_br, s_cross, s_up_tee, s_down_tee, s_left_tee, s_right_tee,
	{s_v, s_right_tee, s_left_tee, s_cross, s_down_tee, s_tr, s_tl},
	{s_v, s_right_tee, s_left_tee, s_cross, s_up_tee, s_bl, s_br},
};
constexpr line_style double_style = {
	d_h, d_v, d_tl, d_tr, d_bl, d_br, d_cross, d_up_tee, d_down_tee, d_left_tee, d_right_tee,
	{d_v, d_right_tee, d_left_tee, d_cross, d_down_tee, d_tr, d_tl},
	{d_v, d_right_tee, d_left_tee, d_cross, d_up_tee, d_bl, d_br},
};

const line_style *style_of(border_type btype)
{
	if (btype == border_type::single_line)
		return &single_style;
	if (btype == border_type::double_line)
		return &double_style;
	return nullptr;
}

bool holds(const uint8_t (&set)[7], uint8_t ch)
{
	return std::find(std::begin(set), std::end(set), ch) != std::end(set);
}

screen_cell &at(int row, int col)
{
	return cells[size_t(row) * size_t(n_cols) + size_t(col)];
}

void put(int row, int col, uint8_t ch, uint8_t attr)
{
	at(row, col) = screen_cell{ch, attr};
}

// From here on the screen cursor follows the active window's cursor.
void cursor_follows_window(void)
{
	cursor_on_window = true;
}

// The screen cursor. Following a window cursor that has passed the last
// column, it stays on the last cell until the text goes on.
void screen_cursor(int *row, int *col)
{
	if (cursor_on_window && top_window) {
		const window_rec &w = *top_window;
		*row = w.in_top + w.row;
		*col = w.in_left + std::min(w.col, w.in_cols - 1);
	} else {
		*row = cur_row;
		*col = cur_col;
	}
}

void draw_top_border(const window_rec &w)
{
	const line_style *s = style_of(w.btype);
	put(w.top, w.left, s->tl, w.battr);
	for (int c = w.left + 1; c < w.right; ++c)
		put(w.top, c, s->h, w.battr);
	put(w.top, w.right, s->tr, w.battr);
}

void draw_border(const window_rec &w)
{
	const line_style *s = style_of(w.btype);
	draw_top_border(w);
	for (int r = w.top + 1; r < w.bottom; ++r) {
		put(r, w.left, s->v, w.battr);
		put(r, w.right, s->v, w.battr);
	}
	put(w.bottom, w.left, s->bl, w.battr);
	for (int c = w.left + 1; c < w.right; ++c)
		put(w.bottom, c, s->h, w.battr);
	put(w.bottom, w.right, s->br, w.battr);
}

void scroll_inside(const window_rec &w)
{
	for (int r = 0; r + 1 < w.in_rows; ++r)
		memmove(&at(w.in_top + r, w.in_left), &at(w.in_top + r + 1, w.in_left),
			size_t(w.in_cols) * sizeof(screen_cell));
	screen_cell *last = &at(w.in_top + w.in_rows - 1, w.in_left);
	std::fill(last, last + w.in_cols, screen_cell{' ', w.wattr});
}

// Writes text from the window cursor on. A character that would pass the
// last column goes to column 0 of the next row; below the last row the
// inside scrolls up. A line feed goes to column 0 of the next row, a
// carriage return to column 0 of the same row.
void put_text(window_rec &w, const char *text, int len)
{
	int row = w.row, col = w.col;
	screen_cell *line = &at(w.in_top + row, w.in_left);
	const uint8_t attr = w.wattr;
	auto next_row = [&] {
		col = 0;
		if (row + 1 < w.in_rows)
			++row;
		else
			scroll_inside(w);
		line = &at(w.in_top + row, w.in_left);
	};
	for (int i = 0; i < len; ++i) {
		uint8_t ch = uint8_t(text[i]);
		if (ch == '\n') {
			next_row();
			continue;
		}
		if (ch == '\r') {
			col = 0;
			continue;
		}
		if (col == w.in_cols)
			next_row();
		line[col++] = screen_cell{ch, attr};
	}
	w.row = row;
	w.col = col;
	cursor_follows_window();
}

} // namespace

// ---- the model as such -----------------------------------------------------

void model_start(int rows, int cols, int cursor_row, int cursor_col)
{
	n_rows = std::max(rows, 1);
	n_cols = std::max(cols, 1);
	cells.assign(size_t(n_rows) * size_t(n_cols), screen_cell{' ', 0});
	windows.clear();
	top_window = nullptr;
	last_handle = 0;
	cur_row = std::clamp(cursor_row, 0, n_rows - 1);
	cur_col = std::clamp(cursor_col, 0, n_cols - 1);
	cursor_on_window = false;
	cur_visible = true;
	active = true;
}

void model_stop(void)
{
	screen_cursor(&cur_row, &cur_col);
	cursor_on_window = false;
	active = false;
	windows.clear();
	top_window = nullptr;
}

bool model_active(void)
{
	return active;
}

int model_rows(void)
{
	return n_rows;
}

int model_cols(void)
{
	return n_cols;
}

const screen_cell *model_cells(void)
{
	return cells.data();
}

screen_cell model_cell(int row, int col)
{
	if (row < 0 || row >= n_rows || col < 0 || col >= n_cols || cells.empty())
		return screen_cell{0, 0};
	return at(row, col);
}

void model_set_cell(int row, int col, screen_cell c)
{
	if (row >= 0 && row < n_rows && col >= 0 && col < n_cols)
		at(row, col) = c;
}

void model_cursor(int *row, int *col)
{
	screen_cursor(row, col);
}

bool model_cursor_visible(void)
{
	return cur_visible;
}

bool model_window_cursor(int *row, int *col)
{
	if (!top_window)
		return false;
	*row = top_window->row;
	*col = top_window->col;
	return true;
}

// ---- the operations --------------------------------------------------------

bool screen_active(void)
{
	return active;
}

void screen_size(int *rows, int *cols)
{
	*rows = active ? n_rows : 0;
	*cols = active ? n_cols : 0;
}

void readcur(int *row, int *col)
{
	if (!active) {
		*row = 0;
		*col = 0;
		return;
	}
	model_cursor(row, col);
}

scrn_copy *ssave(void)
{
	if (!active)
		return nullptr;
	scrn_copy *copy = new (std::nothrow) scrn_copy;
	if (!copy)
		return nullptr;
	try {
		copy->rows = n_rows;
		copy->cols = n_cols;
		copy->cells = cells;
	} catch (const std::bad_alloc &) {
		delete copy;
		return nullptr;
	}
	return copy;
}

// Writes the copy back and releases it, then gives the terminal back: the
// user's own screen returns even when there is no copy.
void srestore(scrn_copy *copy)
{
	if (active && copy && copy->rows == n_rows && copy->cols == n_cols)
		cells = copy->cells;
	delete copy;
	if (!active)
		return;
	terminal_leave();
	model_stop();
}

void hidecur(void)
{
	if (!active)
		return;
	cur_visible = false;
}

void showcur(void)
{
	// Giving the terminal back left the cursor visible, in its usual
	// shape.
	if (!active)
		return;
	cur_visible = true;
}

void gotoxy_(int row, int col)
{
	if (!active) {
		terminal_place_cursor(row, col);
		return;
	}
	if (row < 0 || row >= n_rows || col < 0 || col >= n_cols)
		return;
	cur_row = row;
	cur_col = col;
	cursor_on_window = false;
}

WINDOW wopen(int srow, int scol, int erow, int ecol, border_type btype, int battr, int wattr)
{
	if (!active)
		return 0;
	const bool framed = btype != border_type::none;
	if (framed && !style_of(btype))
		return 0;
	if (srow < 0 || scol < 0 || erow >= n_rows || ecol >= n_cols || srow > erow || scol > ecol)
		return 0;
	if (framed && (erow - srow < 2 || ecol - scol < 2))
		return 0;
	if (last_handle == INT16_MAX)
		return 0;

	window_rec w;
	w.top = srow;
	w.left = scol;
	w.bottom = erow;
	w.right = ecol;
	w.btype = btype;
	w.battr = uint8_t(battr);
	w.wattr = uint8_t(wattr);
	w.in_top = framed ? srow + 1 : srow;
	w.in_left = framed ? scol + 1 : scol;
	w.in_rows = framed ? erow - srow - 1 : erow - srow + 1;
	w.in_cols = framed ? ecol - scol - 1 : ecol - scol + 1;
	w.row = 0;
	w.col = 0;
	try {
		const size_t width = size_t(ecol - scol + 1);
		w.under.resize(size_t(erow - srow + 1) * width);
		for (int r = srow; r <= erow; ++r)
			std::copy_n(&at(r, scol), width, &w.under[size_t(r - srow) * width]);
		windows.reserve(windows.size() + 1);
	} catch (const std::bad_alloc &) {
		return 0;
	}

	if (framed)
		draw_border(w);
	for (int r = 0; r < w.in_rows; ++r) {
		screen_cell *line = &at(w.in_top + r, w.in_left);
		std::fill(line, line + w.in_cols, screen_cell{' ', w.wattr});
	}
	w.handle = ++last_handle;
	windows.push_back(std::move(w));
	top_window = &windows.back();
	cursor_follows_window();
	return top_window->handle;
}

int wtitle(const char *str, title_at tpos, int tattr)
{
	window_rec *w = top_window;
	if (!w)
		return screen_no_window;
	if (!str || (tpos != title_at::left && tpos != title_at::right && tpos != title_at::centre))
		return screen_refused;
	if (w->btype == border_type::none)
		return screen_done; // no border, no title
	const int width = w->right - w->left - 1;
	const int len = int(std::min(strlen(str), size_t(width)));
	int start;
	if (tpos == title_at::centre)
		start = len <= width - 2 ? w->left + 1 + width / 2 - len / 2 : w->left + 1;
	else if (tpos == title_at::left)
		start = w->left + 1;
	else
		start = w->right - len;
	draw_top_border(*w); // an earlier title goes
	for (int i = 0; i < len; ++i)
		put(w->top, start + i, uint8_t(str[i]), uint8_t(tattr));
	return screen_done;
}

int wgotoxy(int wrow, int wcol)
{
	window_rec *w = top_window;
	if (!w)
		return screen_no_window;
	if (wrow < 0 || wrow >= w->in_rows || wcol < 0 || wcol >= w->in_cols)
		return screen_refused;
	w->row = wrow;
	w->col = wcol;
	cursor_follows_window();
	return screen_done;
}

int wprintf(const char *format, ...)
{
	window_rec *w = top_window;
	if (!w)
		return screen_no_window;
	if (!format)
		return screen_refused;
	char text[256];
	va_list ap;
	va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	const int len = vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
	va_end(ap);
	if (len < 0)
		return screen_refused;
	put_text(*w, text, std::min(len, int(sizeof text) - 1));
	return screen_done;
}

int whline(int wsrow, int wscol, int count, border_type btype, int attr)
{
	window_rec *w = top_window;
	if (!w)
		return screen_no_window;
	const line_style *s = style_of(btype);
	if (!s || wsrow < 0 || wsrow >= w->in_rows || wscol < 0 || wscol >= w->in_cols || count < 0)
		return screen_refused;
	const int n = std::min(count, w->in_cols - wscol); // the line ends at the inside's edge
	const int row = w->in_top + wsrow;
	for (int i = 0; i < n; ++i) {
		const int col = w->in_left + wscol + i;
		// Lines of the same style above or below, within the window.
		bool up = row - 1 >= w->top && holds(s->reach_down, at(row - 1, col).ch);
		bool down = row + 1 <= w->bottom && holds(s->reach_up, at(row + 1, col).ch);
		uint8_t ch = up && down ? s->cross : up ? s->up_tee : down ? s->down_tee : s->h;
		put(row, col, ch, uint8_t(attr));
	}
	// Where the line runs into a border of its own style.
	if (n > 0 && w->btype == btype) {
		if (wscol == 0)
			put(row, w->left, s->left_tee, uint8_t(attr));
		if (wscol + n == w->in_cols)
			put(row, w->right, s->right_tee, uint8_t(attr));
	}
	return screen_done;
}

int wcloseall(void)
{
	if (!active)
		return screen_no_window;
	screen_cursor(&cur_row, &cur_col); // it stays where the window had it
	cursor_on_window = false;
	for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
		const size_t width = size_t(w->right - w->left + 1);
		for (int r = w->top; r <= w->bottom; ++r)
			std::copy_n(&w->under[size_t(r - w->top) * width], width, &at(r, w->left));
	}
	windows.clear();
	top_window = nullptr;
	return screen_done;
}
