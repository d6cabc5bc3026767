// The options of a run: what the sysop asked for on the command line.
//
// Every option argument is upper-cased and searched for the twelve tags in
// one fixed order (N D S B C L R E T I O Z); a tag may stand anywhere in an
// argument, one argument may hold several, and the text of /N, /S and /Z
// runs to the end of its argument (so it takes in any tags after it).
// Reading the options opens no file and ends no process: the caller gets
// the settings and the warnings for the run, or the reason the run is
// refused and its message, and decides.
#ifndef KADROVEN_OPTIONS_H
#define KADROVEN_OPTIONS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct run_settings {
	// Kinds of entries dropped, each by its tag.
	bool drop_user = false;           // /N: the entries of user_name
	bool drop_sysop_logons = false;   // /S: entries holding security_level
	bool drop_board_errors = false;   // /B
	bool drop_closed_logons = false;  // /C
	bool drop_local_logons = false;   // /L
	bool drop_ready_notices = false;  // /R
	bool drop_events = false;         // /E
	bool drop_illegal_logons = false; // /I
	bool age_entries = false;         // /D: entries older than age_days go
	bool leave_log = false;           // /T: the log stays; the result stays in the working copy
	bool save_aged = false;           // /O: with /D, aged entries go to the dated file
	bool archive_dated = false;       // /Z: with /D and /O, the dated file goes into archive_name

	int age_days = 0;                 // 0 to 32767; the first /D decides
	std::string user_name;            // /N text, upper case; the last /N decides
	std::string security_level;       // /S text from its "[", upper case; the last /S decides
	std::string archive_name;         // /Z text, upper case, as typed (DOS "\" kept); the last /Z decides

	// The options in force that the run's files and the trailer act on.
	bool saves_aged() const { return age_entries && save_aged; }
	bool archives() const { return age_entries && save_aged && archive_dated; }
};

// What a bad option text makes the run end with.
struct option_problem {
	int exit_code;            // 4 (name, security level, archive name) or 5 (day count)
	std::string_view message; // printed on standard output as it stands, line end included
};

// The test of the text right after a tag: its first byte (after lead, when
// there is one) must lie in low..high. Bytes are taken unsigned, so 128 to
// 255 fail every test, and so does the end of the argument.
struct option_text_test {
	char lead;          // the byte that must come first ("[" of /S), or 0 for none
	unsigned char low;  // the range of the byte after the tag, or after the lead
	unsigned char high;
};

// What a line of the status screen's option column shows after its label.
enum class screen_value {
	none,        // the label alone
	option_text, // the tag's text (the user name)
	cutoff_text, // the cutoff day as MM/DD/YY
};

// One row of the option table: everything the program derives from a tag.
struct option_spec {
	char tag;                          // the letter after "/"
	bool run_settings::*flag;          // the switch the tag sets

	// The text after the tag, for a tag that takes one (else text and count
	// are both null and the tag is not tested). A text runs to the end of
	// its argument and the last one decides; a count is the run of digits
	// after the tag, at most count_max, and the first one decides (every
	// count is still tested). What follows a count must be the end of the
	// argument or one of count_ends: so a letter typed for a digit (/D3O
	// for /D30) is a bad text, not a count of 3.
	std::string run_settings::*text = nullptr; // where the text goes, or null
	int run_settings::*count = nullptr;        // where the count goes, or null
	int count_max = 0;
	std::string_view count_ends = {};
	option_text_test test{0, 0, 0};
	option_problem problem{0, {}};     // what a text failing the test (or count_max) ends with

	// The drop rule: its fixed keywords (none, one or two), or the tag's text.
	std::string_view keywords[2] = {};
	bool text_is_keyword = false;
	int rule_rank = 0;                 // order of the rule in the pass (0 = no keyword rule)

	// The line in the status screen's option column.
	std::string_view screen_label = {};           // "" = no line
	screen_value screen_shows = screen_value::none; // what follows the label
	bool (run_settings::*shown_when)() const = nullptr; // the line's condition; null: the flag alone
	int screen_rank = 0;                          // order of the line (0 = none)

	// The tags without which this option has no effect ("D" for /O): a
	// run that has it without all of them is warned (unless it is refused:
	// /Z with /D but without /O would delete the aged entries).
	std::string_view needs = {};
};

// The table, in the order in which the tags are searched in each argument.
extern const option_spec option_table[12];

// What a refused run ends with: the option table's problem of a bad text,
// or a refusal of what the options hold together.
struct option_refusal {
	int exit_code = 0;   // 4 or 5, as option_problem
	std::string message; // printed on standard output as it stands, line end included
};

struct option_reading {
	// Everything read up to the first bad text (every option, when the
	// texts were good and the run is refused for what they hold). So
	// settings.age_entries tells whether a good /D came before it: the run
	// opens the dated file at that point, and a dated file that cannot be
	// opened is reported before the refusal.
	run_settings settings;
	// The run is refused: problem says why. First a text failing its
	// tag's test (the table's problem); else, with exit 4, in this order:
	// the first argument (as typed) that holds no tag ("FAST holds no
	// option."); /Z with /D but without /O (the aged entries would be
	// lost); the first argument holding a tag inside the text of its /Z
	// (the first such tag in table order), which would drop entries the
	// sysop never asked to drop ("/L inside /ZOLD/LOGS.ZIP would be read
	// as an option; ...").
	bool bad = false;
	option_refusal problem;
	// The warnings for a run that goes on, each a line of standard error,
	// line end included; none when bad. In this order: each option set
	// without the tags it needs (table order: /O without /D, /Z without
	// /D); each tag that stands inside the text of /N or /S in its argument
	// and so is read as an option of its own (argument order, then place in
	// the argument; the tag and the argument as typed, once per tag and
	// argument).
	std::vector<std::string> warnings;
};

// Reads the option arguments (argv[2] on) in order. Never fails as a call.
option_reading read_options(int argc, char *const *argv);

// The drop rules' keywords of the options in force, in the order the pass
// tries them (the user name and the security level among them).
std::vector<std::string> rule_keywords(const run_settings &s);

// The status screen's option lines of the options in force, in screen
// order. cutoff_text is the cutoff day as MM/DD/YY ("Entries Before: ...").
std::vector<std::string> screen_option_lines(const run_settings &s, std::string_view cutoff_text);

#endif
