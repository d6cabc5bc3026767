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
		{{"/D30 /O"}, "DO days=30"},                   // one argument, as a quoted one
		{{"/D30 "}, "D days=30"},
		{{"/S[100]"}, "S level=[100]"},
		{{"/S[0"}, "S level=[0"},
		{{"/s[z"}, "S level=[Z"},
		{{"/S[10", "/S[20"}, "S level=[20"},
		{{"/Z0"}, "Z archive=0"},
		{{"/ZZ"}, "Z archive=Z"},
		{{"/zc:\\arc.zip"}, "Z archive=C:\\ARC.ZIP"},
		{{"/ZA.ZIP", "/ZB.ZIP"}, "Z archive=B.ZIP"},   // the last /Z decides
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
		{{"/D5X"}, 5, invalid_date, false, ""},        // a count ends at a blank, a "/" or the end
		{{"/D5\xb0"}, 5, invalid_date, false, ""},
		{{"/D5-"}, 5, invalid_date, false, ""},
		{{"/NBOB/D3O"}, 5, invalid_date, false, "N name=BOB/D3O"},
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

// Options that would delete what the sysop meant to keep end the run
// before any file changes, one reason told: a bad text first, then an
// argument without a tag, /Z with /D but without /O, a tag inside an
// archive name.
TEST(ReadOptions, RefusesWhatWouldDeleteWhatWasMeantToBeKept)
{
	const std::string z_needs_o = "/Z needs /O: the aged entries would be deleted, not archived.";
	const auto tag_in = [](std::string tag, std::string arg, std::string dos_name) {
		return tag + " inside " + arg + " would be read as an option; write the archive's directories with \\ (" +
		       dos_name + ").";
	};
	struct {
		std::vector<std::string> args;
		int exit_code;
		std::string message; // without "KADROVEN ERROR: " and the line end
		bool dated_before_problem;
	} const cases[] = {
		// No tag in an argument: the first one is named, as typed.
		{{"FAST"}, 4, "FAST holds no option.", false},
		{{"/E", "-E", "/X", "--help"}, 4, "-E holds no option.", false},
		{{"/T", "a/q/9", "/"}, 4, "a/q/9 holds no option.", false},
		{{"/", "/D30"}, 4, "/ holds no option.", true},          // all read: the dated file is opened
		{{"/ZOLD/LOGS.ZIP", "/0", "/D30", "/ZA"}, 4, "/0 holds no option.", true},
		// /Z with /D and no /O: the aged entries would go for good.
		{{"/D30", "/ZLOGS.ZIP"}, 4, z_needs_o, true},
		{{"/ZLOGS.ZIP/D30/E"}, 4, z_needs_o, true},
		{{"/D30", "/ZOLD/LOGS.ZIP"}, 4, z_needs_o, true},
		// A tag inside an archive name, the name suggested with "\".
		{{"/D30", "/O", "/ZOLD/LOGS.ZIP"}, 4, tag_in("/L", "/ZOLD/LOGS.ZIP", "OLD\\LOGS.ZIP"), true},
		{{"/zold/logs.zip", "/d30/o"}, 4, tag_in("/l", "/zold/logs.zip", "old\\logs.zip"), true},
		{{"/ZOLD/LOGS.ZIP"}, 4, tag_in("/L", "/ZOLD/LOGS.ZIP", "OLD\\LOGS.ZIP"), false},
		{{"/ZA/T/E"}, 4, tag_in("/E", "/ZA/T/E", "A\\T\\E"), false},          // the first in table order
		{{"/ZA/B", "/ZC/R"}, 4, tag_in("/B", "/ZA/B", "A\\B"), false},        // the first argument
		{{"/ZC:\\LOGS/T"}, 4, tag_in("/T", "/ZC:\\LOGS/T", "C:\\LOGS\\T"), false},
		{{"/NBOB/ZX/L/L"}, 4, tag_in("/L", "/NBOB/ZX/L/L", "X\\L\\L"), false}, // inside both texts
		// A bad text is told before all of these.
		{{"FAST", "/DX"}, 5, "Invalid date.", false},
		{{"/ZOLD/LOGS.ZIP", "/N"}, 4, "Invalid name.", false},
		{{"/D30", "/ZA", "/S["}, 4, "Invalid security name.", true},
	};
	for (const auto &c : cases) {
		option_reading r = read(c.args);
		EXPECT_TRUE(r.bad) << join(c.args);
		EXPECT_EQ(r.problem.exit_code, c.exit_code) << join(c.args);
		EXPECT_EQ(r.problem.message, "KADROVEN ERROR: " + c.message + "\n") << join(c.args);
		EXPECT_EQ(r.settings.age_entries, c.dated_before_problem) << join(c.args);
		EXPECT_EQ(r.warnings, std::vector<std::string>{}) << join(c.args);
	}

	// What stays a run: a tag anywhere in an argument, an archive name
	// with "\", a tag before the archive name.
	for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
		     {"/EXTRA"}, {"fast/e"}, {"x/b", "/t"}, {"/D30", "/O", "/ZOLD\\LOGS.ZIP"}, {"/E/D1/O/ZA"}, {"/ZA", "/O"}})
		EXPECT_FALSE(read(args).bad) << join(args);
}

// What the sysop typed beside what was meant: a typo either ends the run
// before any file changes, or the run goes on (where the typo deletes
// nothing) and says what it took the typo for; the intended form runs
// without a word.
TEST(ReadOptions, TyposBesideTheirIntendedForms)
{
	const std::string o_alone = "/O has no effect without /D";
	const std::string z_alone = "/Z has no effect without /D and /O";
	const std::string z_needs_o = "/Z needs /O: the aged entries would be deleted, not archived.";
	struct {
		std::vector<std::string> args;
		int exit_code; // 0: the run goes on
		std::string settings;
		std::vector<std::string> warnings; // without "KADROVEN WARNING: " and the line end
		std::string refusal = {};          // with exit 4: the message without "KADROVEN ERROR: "
	} const cases[] = {
		// The letter O for the zero of /D30 /O, and other letters after the count.
		{{"/D3O"}, 5, "", {}},
		{{"/D30", "/O"}, 0, "DO days=30", {}},
		{{"/d3o"}, 5, "", {}},
		{{"/D30O"}, 5, "", {}},
		{{"/D30/O"}, 0, "DO days=30", {}},
		{{"/D30X"}, 5, "", {}},
		{{"/D30"}, 0, "D days=30", {}},
		{{"/D30", "/O", "/D3O"}, 5, "DO days=30", {}},  // every /D is tested
		// The digit 0 for the letter O: nothing saved, nothing archived.
		{{"/E", "/D30", "/0", "/ZLOGS.ZIP"}, 4, "DEZ days=30 archive=LOGS.ZIP", {}, "/0 holds no option."},
		{{"/E", "/D30", "/O", "/ZLOGS.ZIP"}, 0, "DEOZ days=30 archive=LOGS.ZIP", {}},
		// /O or /Z without what they need.
		{{"/O"}, 0, "O", {o_alone}},
		{{"/O", "/D1"}, 0, "DO days=1", {}},
		{{"/ZA", "/O"}, 0, "OZ archive=A", {o_alone, z_alone}},
		{{"/D1", "/ZA"}, 4, "DZ days=1 archive=A", {}, z_needs_o},
		{{"/ZA", "/O", "/D1"}, 0, "DOZ days=1 archive=A", {}},
		// A Linux-style "/" in an archive name: its /L would drop local logons.
		{{"/D30", "/O", "/ZOLD/LOGS.ZIP"}, 4, "DLOZ days=30 archive=OLD/LOGS.ZIP", {},
		 "/L inside /ZOLD/LOGS.ZIP would be read as an option; write the archive's directories with \\ (OLD\\LOGS.ZIP)."},
		{{"/D30", "/O", "/ZOLD\\LOGS.ZIP"}, 0, "DOZ days=30 archive=OLD\\LOGS.ZIP", {}},
		// Tags inside the texts of /N and /S, in the order they stand.
		{{"/NBOB/E"}, 0, "NE name=BOB/E", {"/E inside /NBOB/E is read as an option"}},
		{{"/NBOB", "/E"}, 0, "NE name=BOB", {}},
		{{"/E/NBOB"}, 0, "NE name=BOB", {}},
		{{"/NBOB/D30"}, 0, "ND days=30 name=BOB/D30", {"/D inside /NBOB/D30 is read as an option"}},
		{{"/S[9/NBOB"}, 0, "NS name=BOB level=[9/NBOB", {"/N inside /S[9/NBOB is read as an option"}},
		{{"/NBOB/ZX"}, 0, "NZ name=BOB/ZX archive=X", {z_alone, "/Z inside /NBOB/ZX is read as an option"}},
		{{"/NBOB/NJIM"}, 0, "N name=BOB/NJIM", {}},           // the second /N is not read
		// The order: /O, /Z, then the tags inside texts.
		{{"/NA/E", "/O", "/ZA"}, 0, "NEOZ name=A/E archive=A",
		 {o_alone, z_alone, "/E inside /NA/E is read as an option"}},
		{{"/NA/T", "/NB/T"}, 0, "NT name=B/T",
		 {"/T inside /NA/T is read as an option", "/T inside /NB/T is read as an option"}},
	};
	for (const auto &c : cases) {
		option_reading r = read(c.args);
		EXPECT_EQ(r.bad ? r.problem.exit_code : 0, c.exit_code) << join(c.args);
		if (c.exit_code == 5) {
			EXPECT_EQ(r.problem.message, invalid_date) << join(c.args);
		}
		if (c.exit_code == 4) {
			EXPECT_EQ(r.problem.message, "KADROVEN ERROR: " + c.refusal + "\n") << join(c.args);
		}
		EXPECT_EQ(describe(r.settings), c.settings) << join(c.args);
		std::vector<std::string> lines;
		for (const std::string &w : c.warnings)
			lines.push_back("KADROVEN WARNING: " + w + "\n");
		EXPECT_EQ(r.warnings, lines) << join(c.args);
	}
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
