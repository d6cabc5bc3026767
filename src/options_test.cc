#include "options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Reads the option arguments args, as the program gets them after its own
// name and the log path.
option_reading read(const std::vector<std::string> &args)
{
	std::vector<std::string> words = {"kadroven", "ACT.LOG"};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	return read_options(int(words.size()), argv.data());
}

// The settings in one line: the tags in force in search order, then the
// count and the texts that are set.
std::string describe(const run_settings &s)
{
	std::string text;
	for (const option_spec &option : option_table)
		if (s.*option.flag)
			text += option.tag;
	if (s.age_entries)
		text += " days=" + std::to_string(s.age_days);
	if (s.drop_user)
		text += " name=" + s.user_name;
	if (s.drop_sysop_logons)
		text += " level=" + s.security_level;
	if (s.archive_dated)
		text += " archive=" + s.archive_name;
	return text;
}

std::string join(const std::vector<std::string> &args)
{
	std::string text;
	for (const std::string &arg : args)
		text += "[" + arg + "]";
	return text;
}

const std::string_view invalid_name = "KADROVEN ERROR: Invalid name.\n";
const std::string_view invalid_date = "KADROVEN ERROR: Invalid date.\n";
const std::string_view invalid_security = "KADROVEN ERROR: Invalid security name.\n";
const std::string_view illegal_archive = "KADROVEN ERROR: Illegal archive name.\n";

} // namespace

TEST(ReadOptions, TakesEveryTagAnywhereInEitherCase)
{
	struct {
		std::vector<std::string> args;
		std::string settings;
	} const cases[] = {
		{{"/E/L/R"}, "LRE"},
		{{"/E", "/L", "/R"}, "LRE"},
		{{"/R/L/E"}, "LRE"},
		{{"x/Ey/Lz"}, "LE"},
		{{"/e", "/b/c/t/i/o"}, "BCETIO"},
		{{"/E/E", "/E"}, "E"},
		{{"FAST"}, ""},
		{{"/njohn"}, "N name=JOHN"},
		{{"/nj\xe9r\xf4me"}, "N name=J\xe9R\xf4ME"},  // only a to z change
		{{"/NBOB/E"}, "NE name=BOB/E"},
		{{"/NBOB/NJIM"}, "N name=BOB/NJIM"},           // the first /N of an argument counts
		{{"/NBOB", "/NJIM"}, "N name=JIM"},
		{{"/N!"}, "N name=!"},
		{{"/NZACK"}, "N name=ZACK"},
		{{"/D30/O"}, "DO days=30"},
		{{"/D007"}, "D days=7"},
		{{"/d0"}, "D days=0"},
		{{"/D32767"}, "D days=32767"},
		{{"/D000000000032767"}, "D days=32767"},
		{{"/D30", "/D40"}, "D days=30"},              // the first /D decides
		{{"/D5X"}, "D days=5"},
		{{"/S[100]"}, "S level=[100]"},
		{{"/S[0"}, "S level=[0"},
		{{"/s[z"}, "S level=[Z"},
		{{"/S[10", "/S[20"}, "S level=[20"},
		{{"/Z0"}, "Z archive=0"},
		{{"/ZZ"}, "Z archive=Z"},
		{{"/zc:\\arc.zip"}, "Z archive=C:\\ARC.ZIP"},
		{{"/ZA.ZIP", "/ZB.ZIP"}, "Z archive=B.ZIP"},   // the last /Z decides
		{{"/ZC:\\LOGS/T"}, "TZ archive=C:\\LOGS/T"},
		{{"/D14/O/ZOLD.ZIP", "/N1/S[9"}, "NDSOZ days=14 name=1/S[9 level=[9 archive=OLD.ZIP"},
	};
	for (const auto &c : cases) {
		option_reading r = read(c.args);
		EXPECT_FALSE(r.bad) << join(c.args);
		EXPECT_EQ(describe(r.settings), c.settings) << join(c.args);
	}
}

TEST(ReadOptions, EndsAtTheFirstBadText)
{
	struct {
		std::vector<std::string> args;
		int exit_code;
		std::string_view message;
		bool dated_before_problem;
		std::string settings; // what was read before the bad text
	} const cases[] = {
		{{"/N"}, 4, invalid_name, false, ""},
		{{"/N "}, 4, invalid_name, false, ""},
		{{"/N["}, 4, invalid_name, false, ""},
		{{"/N\x80"}, 4, invalid_name, false, ""},
		{{"/N\xff"}, 4, invalid_name, false, ""},
		{{"/D"}, 5, invalid_date, false, ""},
		{{"/DX"}, 5, invalid_date, false, ""},
		{{"/D-5"}, 5, invalid_date, false, ""},
		{{"/D+5"}, 5, invalid_date, false, ""},
		{{"/D32768"}, 5, invalid_date, false, ""},
		{{"/D99999999999999999999"}, 5, invalid_date, false, ""},
		{{"/D\xb0"}, 5, invalid_date, false, ""},
		{{"/S"}, 4, invalid_security, false, ""},
		{{"/S100"}, 4, invalid_security, false, ""},
		{{"/S["}, 4, invalid_security, false, ""},
		{{"/S[/"}, 4, invalid_security, false, ""},
		{{"/S[["}, 4, invalid_security, false, ""},
		{{"/S[\x80"}, 4, invalid_security, false, ""},
		{{"/S\xdb" "0"}, 4, invalid_security, false, ""},
		{{"/Z"}, 4, illegal_archive, false, ""},
		{{"/Z/"}, 4, illegal_archive, false, ""},
		{{"/Z["}, 4, illegal_archive, false, ""},
		{{"/Z.ZIP"}, 4, illegal_archive, false, ""},
		{{"/Z\\ARC.ZIP"}, 4, illegal_archive, false, ""},
		{{"/Z\xc4"}, 4, illegal_archive, false, ""},
		// /N is tested before /D, /D before /S, the plain tags and /Z, in
		// one argument whatever the order of the text.
		{{"/DX/N"}, 4, invalid_name, false, ""},
		{{"/D30/N"}, 4, invalid_name, false, ""},
		{{"/N/D"}, 5, invalid_date, false, "N name=/D"},
		{{"/S100/D30"}, 4, invalid_security, true, "D days=30"},
		{{"/D30/S100"}, 4, invalid_security, true, "D days=30"},
		{{"/Z[/E/D1"}, 4, illegal_archive, true, "DE days=1"},
		// Across arguments the earlier one decides; what came before stays.
		{{"/DX", "/N"}, 5, invalid_date, false, ""},
		{{"/N", "/DX"}, 4, invalid_name, false, ""},
		{{"/D30", "/N"}, 4, invalid_name, true, "D days=30"},
		{{"/N", "/D30"}, 4, invalid_name, false, ""},
		{{"/D30", "/DX"}, 5, invalid_date, true, "D days=30"},   // every /D is tested
		{{"/D30", "/D32768"}, 5, invalid_date, true, "D days=30"},
		{{"/E", "/Z", "/L"}, 4, illegal_archive, false, "E"},
	};
	for (const auto &c : cases) {
		option_reading r = read(c.args);
		EXPECT_TRUE(r.bad) << join(c.args);
		EXPECT_EQ(r.problem.exit_code, c.exit_code) << join(c.args);
		EXPECT_EQ(r.problem.message, c.message) << join(c.args);
		EXPECT_EQ(r.settings.age_entries, c.dated_before_problem) << join(c.args);
		EXPECT_EQ(describe(r.settings), c.settings) << join(c.args);
	}
}

TEST(ReadOptions, ListsTheArgumentsWithoutTags)
{
	option_reading r = read({"FAST", "-E", "--help", "/X", "/EXTRA", "fast/e", "a/q/9", "/", "/t", "x/b"});
	EXPECT_EQ(r.untagged, (std::vector<std::string>{"FAST", "-E", "--help", "/X", "a/q/9", "/"}));
	EXPECT_EQ(describe(r.settings), "BET");

	// Reading stops at a bad text.
	r = read({"one", "/N", "two"});
	EXPECT_EQ(r.untagged, std::vector<std::string>{"one"});
}

TEST(RuleKeywords, FollowThePassOrder)
{
	struct {
		std::vector<std::string> args;
		std::vector<std::string> keywords;
	} const cases[] = {
		{{"/D3/O/T/ZA"}, {}},
		{{"/S[50", "/NBOB", "/R/L/I/C/B/E"},
		 {"EVENT", "BBS ERROR", "ILLEGAL", "LOG-IN", "CLOSED", "BOB", "on locally", "READY FOR CALLS", "[50"}},
		{{"/S[9/NBOB"}, {"BOB", "[9/NBOB"}},
		{{"/I"}, {"ILLEGAL", "LOG-IN"}},
		{{"/S[9", "/NBOB", "/C"}, {"CLOSED", "BOB", "[9"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rule_keywords(read(c.args).settings), c.keywords) << join(c.args);
}

TEST(ScreenOptionLines, FollowTheScreenOrderAndConditions)
{
	const std::string long_name(60, 'Q');
	struct {
		std::vector<std::string> args;
		std::vector<std::string> lines;
	} const cases[] = {
		{{"FAST"}, {}},
		{{"/Z1/O/T/C/I/B/R/L/S[9/E/D30/N" + long_name},
		 {"Username: " + long_name, "Entries Before: 02/13/94", "System Events", "Sysop Logons",
		  "Local Logons", "Ready for calls", "BBS Errors", "Illegal & Failed Logons",
		  "Closed Board Logons", "Make Temporary File", "Make Output File", "Make ZIP File"}},
		// Saving needs /D, archiving /D and /O.
		{{"/O/ZA"}, {}},
		{{"/D1/ZA"}, {"Entries Before: 02/13/94"}},
		{{"/D1/O"}, {"Entries Before: 02/13/94", "Make Output File"}},
		{{"/O", "/D1", "/ZA"}, {"Entries Before: 02/13/94", "Make Output File", "Make ZIP File"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(screen_option_lines(read(c.args).settings, "02/13/94"), c.lines) << join(c.args);
}
