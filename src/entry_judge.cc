#include "entry_judge.h"

#include <cstring>
#include <string_view>

#include "dates.h"

namespace {

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

uint64_t load8(const char *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

} // namespace

entry_judge::entry_judge(const pass_rules &rules, simd_width width)
	: keywords_(rules.keywords, '/', width), age_(rules.age), cutoff_(rules.cutoff), save_aged_(rules.save_aged)
{
}

inline bool entry_judge::aged(const char *date, size_t len, bool line_end)
{
	// The date as the host writes it, MM/DD/YY and then no digit, is
	// mostly the one of the entry before: its verdict is kept.
	if (len >= 8 && (len == 8 || !is_digit(date[8]))) {
		const uint64_t key = load8(date);
		if (key == last_date_)
			return last_aged_;
		if (is_digit(date[0]) && is_digit(date[1]) && date[2] == '/' && is_digit(date[3]) &&
		    is_digit(date[4]) && date[5] == '/' && is_digit(date[6]) && is_digit(date[7])) {
			last_date_ = key;
			last_aged_ = day_number(std::string_view(date, 8)) < cutoff_;
			return last_aged_;
		}
	}
	// Any other text is read as loosely as day_number reads it, line end
	// included.
	char line[judged_text_max + 1]; // the text and its LF
	memcpy(line, date, len);
	if (line_end)
		line[len] = '\n';
	return day_number(std::string_view(line, len + line_end)) < cutoff_;
}

verdict entry_judge::of(const char *text, size_t len, bool line_end)
{
	const text_found found = keywords_.search(text, len, line_end);
	if (found.text)
		return verdict::drop;
	if (!age_ || found.mark == len)
		return verdict::keep;
	// The month's two digits stand before the "/".
	const size_t start = found.mark < 2 ? 0 : found.mark - 2;
	if (aged(text + start, len - start, line_end))
		return save_aged_ ? verdict::save : verdict::drop;
	return verdict::keep;
}
