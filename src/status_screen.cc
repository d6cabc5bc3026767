// The status screen: its layout, the counters, the pause and the finish.
#include "status_screen.h"

#include <algorithm>
#include <atomic>

#ifndef KADROVEN_VERSION
#error "KADROVEN_VERSION (the project's version) must be defined by the build"
#endif

namespace {

constexpr uint8_t window_attr = 31; // bright white on blue: everything in the window
constexpr int window_bottom = 21, window_right = 79;
constexpr int inside_rows = window_bottom - 1, inside_cols = window_right - 1;
constexpr char title[] = "[ KADROVEN v" KADROVEN_VERSION " ]";

// Positions inside the window, from its first cell inside the frame (screen
// row 1, column 1).
constexpr int heading_row = 2, first_option_row = 4;
constexpr int option_col = 4, option_width = 35; // columns 4 to 38: the statistics start at 39
constexpr int statistics_col = 39;
constexpr int counter_col = 65;                  // just after the labels' colons
enum { read_field, written_field, stripped_field };
constexpr int field_row[] = {4, 6, 8};
constexpr const char *field_label[] = {
	"Number of Lines read     :", "Number of Lines written  :", "Number of Lines stripped :"};

// The PC's clock ticks 18.2 times a second.
constexpr int64_t tick_ns = int64_t(1e9 / 18.2 + 0.5);
constexpr int64_t pause_ns = int64_t(100 * 1e9 / 18.2 + 0.5); // 100 ticks

} // namespace

status_picture::status_picture(int rows, int cols, const std::vector<std::string> &option_lines)
	: grid_(rows, cols)
{
	grid_.put_frame(0, 0, window_bottom, window_right, window_attr);
	// The title stands centred in the top edge.
	grid_.put_text(0, 1 + inside_cols / 2 - int(sizeof title - 1) / 2, title, window_attr);
	put(heading_row, option_col, "OPTIONS");
	grid_.put_rule(heading_row + 2, option_col + 1, 26, double_horizontal, window_attr);
	put(heading_row, statistics_col, "STATISTICS");
	grid_.put_rule(heading_row + 2, statistics_col + 1, 34, double_horizontal, window_attr);
	for (int field : {read_field, stripped_field, written_field})
		put(field_row[field], statistics_col, field_label[field]);
	int row = first_option_row;
	for (const std::string &line : option_lines) {
		if (row >= inside_rows)
			break;
		put(row++, option_col, std::string_view(line).substr(0, option_width));
	}
}

// Text at a window position, cut at the frame.
void status_picture::put(int row, int col, std::string_view text)
{
	grid_.put_text(row + 1, col + 1, text.substr(0, size_t(inside_cols - col)), window_attr);
}

bool status_picture::draw_field(int field, uint64_t value)
{
	if (shown_length_[field] > 0 && shown_value_[field] == value)
		return false;
	std::string text = " " + std::to_string(value); // " %-2d": at least three cells
	const int length = std::max(int(text.size()), 3);
	text.resize(size_t(std::max(length, shown_length_[field])), ' ');
	put(field_row[field], counter_col, text);
	shown_length_[field] = length;
	shown_value_[field] = value;
	return true;
}

// Written is loaded first, with acquire, then read: the order pass_counts
// states, so that written is never above read. Stripped is kept at 0 or
// more all the same, whatever the counts hold.
bool status_picture::draw_counts(const pass_counts &counts)
{
	const uint64_t written = counts.written.load(std::memory_order_acquire);
	const uint64_t read = counts.read.load(std::memory_order_relaxed);
	bool changed = false;
	if (read > 0) {
		changed |= draw_field(read_field, read);
		changed |= draw_field(stripped_field, read - std::min(written, read));
	}
	if (written > 0)
		changed |= draw_field(written_field, written);
	return changed;
}

bool status_screen::start(const std::vector<std::string> &option_lines)
{
	if (!terminal_ && (terminal_ = terminal::take_over())) {
		picture_ = std::make_unique<status_picture>(terminal_->rows(), terminal_->cols(), option_lines);
		terminal_->show(picture_->grid());
	}
	return terminal_ != nullptr;
}

void status_screen::follow(const pass_counts &counts)
{
	if (terminal_ && !refresh_.running())
		refresh_.start(tick_ns, [this, &counts] {
			if (picture_->draw_counts(counts))
				terminal_->show(picture_->grid());
		});
}

void status_screen::settle(const pass_counts &counts)
{
	refresh_.stop();
	if (!terminal_)
		return;
	picture_->draw_counts(counts);
	terminal_->show(picture_->grid());
}

void status_screen::pause(void)
{
	if (terminal_)
		terminal_->pause(picture_->grid(), pause_ns);
}

void status_screen::finish(void)
{
	refresh_.stop();
	terminal_.reset(); // gives the terminal back
	picture_.reset();
}
