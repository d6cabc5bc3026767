// The options of a run, read by one table.
#include "options.h"

#include <algorithm>
#include <utility>

using rs = run_settings;

// Searched in this order in each argument: a failure of /N is met before
// one of /D, and /D is handled before /S and /Z are tested.
const option_spec option_table[12] = {
	{.tag = 'N', .flag = &rs::drop_user, .text = &rs::user_name, .test = {0, 33, 90},
	 .problem = {4, "KADROVEN ERROR: Invalid name.\n"}, .text_is_keyword = true, .rule_rank = 5,
	 .screen_label = "Username: ", .screen_shows = screen_value::option_text, .screen_rank = 1},
	{.tag = 'D', .flag = &rs::age_entries, .count = &rs::age_days, .count_max = 32767, .count_ends = " /",
	 .test = {0, '0', '9'}, .problem = {5, "KADROVEN ERROR: Invalid date.\n"},
	 .screen_label = "Entries Before: ", .screen_shows = screen_value::cutoff_text, .screen_rank = 2},
	{.tag = 'S', .flag = &rs::drop_sysop_logons, .text = &rs::security_level, .test = {'[', 48, 90},
	 .problem = {4, "KADROVEN ERROR: Invalid security name.\n"}, .text_is_keyword = true,
	 .rule_rank = 8, .screen_label = "Sysop Logons", .screen_rank = 4},
	{.tag = 'B', .flag = &rs::drop_board_errors, .keywords = {"BBS ERROR"}, .rule_rank = 2,
	 .screen_label = "BBS Errors", .screen_rank = 7},
	{.tag = 'C', .flag = &rs::drop_closed_logons, .keywords = {"CLOSED"}, .rule_rank = 4,
	 .screen_label = "Closed Board Logons", .screen_rank = 9},
	{.tag = 'L', .flag = &rs::drop_local_logons, .keywords = {"on locally"}, .rule_rank = 6,
	 .screen_label = "Local Logons", .screen_rank = 5},
	{.tag = 'R', .flag = &rs::drop_ready_notices, .keywords = {"READY FOR CALLS"}, .rule_rank = 7,
	 .screen_label = "Ready for calls", .screen_rank = 6},
	{.tag = 'E', .flag = &rs::drop_events, .keywords = {"EVENT"}, .rule_rank = 1,
	 .screen_label = "System Events", .screen_rank = 3},
	{.tag = 'T', .flag = &rs::leave_log, .screen_label = "Make Temporary File", .screen_rank = 10},
	{.tag = 'I', .flag = &rs::drop_illegal_logons, .keywords = {"ILLEGAL", "LOG-IN"}, .rule_rank = 3,
	 .screen_label = "Illegal & Failed Logons", .screen_rank = 8},
	{.tag = 'O', .flag = &rs::save_aged, .screen_label = "Make Output File",
	 .shown_when = &rs::saves_aged, .screen_rank = 11, .needs = "D"},
	{.tag = 'Z', .flag = &rs::archive_dated, .text = &rs::archive_name, .test = {0, 48, 90},
	 .problem = {4, "KADROVEN ERROR: Illegal archive name.\n"}, .screen_label = "Make ZIP File",
	 .shown_when = &rs::archives, .screen_rank = 12, .needs = "DO"},
};

namespace {

bool in_range(unsigned char c, const option_text_test &test)
{
	return c >= test.low && c <= test.high;
}

// The byte at i of text, or 0 past its end (where a C string has its NUL).
unsigned char byte_at(std::string_view text, size_t i)
{
	return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

bool passes(const option_text_test &test, std::string_view text)
{
	if (test.lead == 0)
		return in_range(byte_at(text, 0), test);
	return byte_at(text, 0) == static_cast<unsigned char>(test.lead) && in_range(byte_at(text, 1), test);
}

// The run of digits at the start of text, or -1 when it is above max or
// is followed by anything but the end of text or one of ends.
int read_count(std::string_view text, int max, std::string_view ends)
{
	int count = 0;
	size_t i = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
		count = count * 10 + (text[i] - '0');
		if (count > max)
			return -1;
	}
	if (i < text.size() && ends.find(text[i]) == std::string_view::npos)
		return -1;
	return count;
}

void upper_case(std::string &text)
{
	for (char &c : text)
		if (c >= 'a' && c <= 'z')
			c = char(c - 'a' + 'A');
}

// Handles a tag found in an argument; text is what follows the tag, to the
// argument's end. False when the text fails the tag's test.
bool take(const option_spec &option, std::string_view text, run_settings &s)
{
	if (option.text == nullptr && option.count == nullptr) {
		s.*option.flag = true;
		return true;
	}
	if (!passes(option.test, text))
		return false;
	if (option.count != nullptr) {
		int count = read_count(text, option.count_max, option.count_ends);
		if (count < 0)
			return false;
		if (!(s.*option.flag)) {
			s.*option.flag = true;
			s.*option.count = count;
		}
		return true;
	}
	s.*option.flag = true;
	s.*option.text = std::string(text);
	return true;
}

// The table's rows that have a rank, in the order of that rank.
template <typename Rank>
std::vector<const option_spec *> rows_by(Rank rank)
{
	std::vector<const option_spec *> rows;
	for (const option_spec &option : option_table)
		if (option.*rank > 0)
			rows.push_back(&option);
	std::ranges::stable_sort(rows, {}, [rank](const option_spec *o) { return o->*rank; });
	return rows;
}

const option_spec &row_of(char tag)
{
	return *std::ranges::find(option_table, tag, &option_spec::tag);
}

// "/O has no effect without /D" for an option set without all the tags
// it needs, else "".
std::string lacking(const option_spec &option, const run_settings &s)
{
	if (!(s.*option.flag) || option.needs.empty())
		return {};
	bool all = std::ranges::all_of(option.needs, [&s](char tag) { return s.*row_of(tag).flag; });
	if (all)
		return {};
	std::string line = std::string("KADROVEN WARNING: /") + option.tag + " has no effect without ";
	for (size_t i = 0; i < option.needs.size(); ++i) {
		if (i > 0)
			line += i + 1 < option.needs.size() ? ", " : " and ";
		line += '/';
		line += option.needs[i];
	}
	return line + "\n";
}

// "/L inside /ZOLD/LOGS.ZIP would be read as an option; ...": the refusal
// of the tag at at inside the archive name that begins at text_from.
std::string tag_in_archive_name(std::string_view typed, size_t at, size_t text_from)
{
	std::string dos_name(typed.substr(text_from));
	std::ranges::replace(dos_name, '/', '\\');
	return "KADROVEN ERROR: " + std::string(typed.substr(at, 2)) + " inside " + std::string(typed) +
	       " would be read as an option; write the archive's directories with \\ (" + dos_name + ").\n";
}

} // namespace

option_reading read_options(int argc, char *const *argv)
{
	option_reading reading;
	std::string untagged;        // the first argument that holds no tag, as typed
	std::string in_archive_name; // the refusal of the first tag inside an archive name
	std::vector<std::string> inside;
	for (int i = 2; i < argc; ++i) {
		const std::string_view typed = argv[i];
		std::string arg(typed);
		upper_case(arg);
		std::vector<size_t> found;                // where each tag found stands, in table order
		size_t text_from = std::string::npos;     // where the first text of /N, /S, /Z begins
		size_t archive_from = std::string::npos;  // where the text of /Z begins
		for (const option_spec &option : option_table) {
			const char tag[] = {'/', option.tag, '\0'};
			size_t at = arg.find(tag);
			if (at == std::string::npos)
				continue;
			if (!take(option, std::string_view(arg).substr(at + 2), reading.settings)) {
				reading.bad = true;
				reading.problem = {option.problem.exit_code, std::string(option.problem.message)};
				return reading;
			}
			found.push_back(at);
			if (option.text != nullptr)
				text_from = std::min(text_from, at + 2);
			if (option.text == &rs::archive_name)
				archive_from = at + 2;
		}
		if (found.empty() && untagged.empty())
			untagged = typed;
		if (in_archive_name.empty())
			for (size_t at : found)
				if (at >= archive_from) {
					in_archive_name = tag_in_archive_name(typed, at, archive_from);
					break;
				}
		std::ranges::sort(found);
		for (size_t at : found)
			if (at >= text_from)
				inside.push_back("KADROVEN WARNING: " + std::string(typed.substr(at, 2)) + " inside " +
						 std::string(typed) + " is read as an option\n");
	}
	// What the options hold together would delete what was meant to be
	// kept: the run is refused, one reason told.
	const run_settings &s = reading.settings;
	std::string refusal;
	if (!untagged.empty())
		refusal = "KADROVEN ERROR: " + untagged + " holds no option.\n";
	else if (s.archive_dated && s.age_entries && !s.save_aged)
		refusal = "KADROVEN ERROR: /Z needs /O: the aged entries would be deleted, not archived.\n";
	else
		refusal = std::move(in_archive_name);
	if (!refusal.empty()) {
		reading.bad = true;
		reading.problem = {4, std::move(refusal)};
		return reading;
	}
	for (const option_spec &option : option_table)
		if (std::string line = lacking(option, reading.settings); !line.empty())
			reading.warnings.push_back(std::move(line));
	reading.warnings.insert(reading.warnings.end(), inside.begin(), inside.end());
	return reading;
}

std::vector<std::string> rule_keywords(const run_settings &s)
{
	std::vector<std::string> keywords;
	for (const option_spec *option : rows_by(&option_spec::rule_rank)) {
		if (!(s.*option->flag))
			continue;
		if (option->text_is_keyword)
			keywords.push_back(s.*option->text);
		for (std::string_view keyword : option->keywords)
			if (!keyword.empty())
				keywords.emplace_back(keyword);
	}
	return keywords;
}

std::vector<std::string> screen_option_lines(const run_settings &s, std::string_view cutoff_text)
{
	std::vector<std::string> lines;
	for (const option_spec *option : rows_by(&option_spec::screen_rank)) {
		bool shown = option->shown_when ? (s.*option->shown_when)() : s.*option->flag;
		if (!shown)
			continue;
		std::string line(option->screen_label);
		if (option->screen_shows == screen_value::option_text)
			line += s.*option->text;
		else if (option->screen_shows == screen_value::cutoff_text)
			line += cutoff_text;
		lines.push_back(std::move(line));
	}
	return lines;
}
