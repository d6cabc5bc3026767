#include "judged_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "dos_text.h"
#include "file_ops.h"
#include "separator.h"

namespace {

constexpr size_t block_size = 64 * 1024;
constexpr size_t longest_separator = 64 * 1024;

// Whether a line (without its LF) is a separator line: a piece of its
// text holds the twenty hyphens.
bool is_separator_line(std::string_view raw, std::string *text)
{
	if (std::count(raw.begin(), raw.end(), '-') < ptrdiff_t(separator_hyphens))
		return false;
	text->clear();
	for (char c : raw)
		if (c != '\r' && c != dos_end_mark)
			*text += c;
	for (size_t at = 0; at < text->size(); at += dos_line_max)
		if (is_separator(text->data() + at, std::min(dos_line_max, text->size() - at)))
			return true;
	return false;
}

} // namespace

int64_t judged_length(int fd, int64_t size)
{
	const int64_t complete = dos_complete_length(fd, size);
	if (complete <= 0)
		return complete;
	// The lines before the last line end, last first, read back a block at
	// a time, until a separator line.
	std::string block;               // the file's bytes [block_start, the end of the last block read)
	int64_t line_end = complete - 1; // the LF that ends the line looked at
	int64_t pos = line_end;          // its bytes before pos are still to be seen
	int64_t block_start = pos;
	std::string line;                // its bytes from pos on
	std::string text;                // a line's text, looked at
	bool too_long = false;
	for (;;) {
		if (pos == block_start) {
			if (block_start == 0)
				return !too_long && is_separator_line(line, &text) ? line_end + 1 : complete;
			const int64_t start = block_start > int64_t(block_size) ? block_start - int64_t(block_size) : 0;
			block.resize(size_t(block_start - start));
			const ssize_t got = pread_some(fd, block.data(), block.size(), off_t(start));
			if (got < 0)
				return -1;
			if (got != ssize_t(block.size())) {
				errno = EIO; // the file got shorter meanwhile
				return -1;
			}
			block_start = start;
		}
		const char *data = block.data();
		const char *lf = static_cast<const char *>(memrchr(data, '\n', size_t(pos - block_start)));
		const int64_t from = lf ? block_start + (lf - data) + 1 : block_start;
		if (!too_long) {
			if (line.size() + size_t(pos - from) > longest_separator) {
				too_long = true;
				line.clear();
			} else {
				line.insert(0, data + (from - block_start), size_t(pos - from));
			}
		}
		pos = from;
		if (!lf)
			continue;
		if (!too_long && is_separator_line(line, &text))
			return line_end + 1;
		line_end = from - 1;
		pos = line_end;
		line.clear();
		too_long = false;
	}
}
