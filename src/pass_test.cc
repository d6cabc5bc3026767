/*
 * Feeds logs held in memory files to filter_log and compares the two output files, the end code,
 * the line counts and the errno with what is expected. pass_files holds the descriptors and
 * streams of one pass; run_pass runs it with fresh counts and a stop value set beforehand, and
 * hands back plain numbers. A table of small logs is run under a list of tunings that cut the text
 * at awkward places, and one large mixed log checks that those tunings agree. Expected texts are
 * mostly written with LF alone and go through dos() before they are compared with the files.
 */
#include "pass.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "dates.h"
#include "file_ops.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

// The three files of a pass and their streams. The log is read from its
// start; the dated file is appended to.
struct pass_files {
	// Declared before the streams, so the descriptors are set first and destroyed last: the
	// streams below are built on them.
	owned_fd log_fd, working_fd, dated_fd;
	dos_in log;
	dos_out working, dated;

	// The checks here are EXPECT and not ASSERT, because a fatal assertion returns from its
	// function and cannot be used in a constructor. A test that may be handed a bad descriptor
	// checks for it itself.
	pass_files(int log_fd_, int working_fd_, int dated_fd_)
		: log_fd(log_fd_), working_fd(working_fd_), dated_fd(dated_fd_)
	{
		// Moves to the end of what the dated file already holds, so that saved lines follow the
		// earlier text and do not overwrite it.
		EXPECT_GE(lseek(dated_fd.get(), 0, SEEK_END), 0);
		// Only the descriptor is given. The other members keep their defaults, with which the pass
		// reads to the end of the file; a test that wants an earlier end sets log.end afterwards.
		log = dos_in{log_fd.get()};
		EXPECT_TRUE(dos_out_open(&working, working_fd.get()));
		EXPECT_TRUE(dos_out_open(&dated, dated_fd.get()));
	}
	// The streams are closed in the body, while the descriptors still exist: members are destroyed
	// only after it.
	~pass_files()
	{
		dos_out_close(&working);
		dos_out_close(&dated);
	}
};

struct outcome {
	pass_end end;
	uint64_t read, written;
};

// rules.save_aged alone decides whether the pass gets the dated stream or null, as filter_log
// requires, so a test sets the rule and nothing else. stop_value is in place before the pass
// starts and does not change during it: a nonzero value tests a stop before the first block, not
// one in mid-log.
outcome run_pass(pass_files &files, const pass_rules &rules, const pass_tuning &tuning = {},
		 bool dated_needs_break = false, sig_atomic_t stop_value = 0)
{
	pass_counts counts;
	volatile sig_atomic_t stop = stop_value;
	pass_end end = filter_log(files.log, files.working, rules.save_aged ? &files.dated : nullptr,
				  dated_needs_break, rules, counts, stop, tuning);
	// The counts are loaded after the pass has returned, so their order does not matter here. A
	// thread reading them during the pass must load written first.
	return {end, counts.read.load(), counts.written.load()};
}

// Ways to run a pass that must all give the same result: small blocks put
// a block's end in every line, a keyword and a separator line; the pass
// with and without threads, with the widest instructions and without.
// processors: as many as the pass is told it may use (with threads: two
// or more have the reads and the writes on threads, one has everything
// done inline).
struct tuning_case {
	size_t block_size;
	bool threads, widest;
	unsigned processors;
};
// The first row has the default block size, and GivesTheSameResultHoweverItIsRun takes its result
// as the reference. Sizes 99, 100 and 101 lie at and just past the longest piece, and 199 is one
// byte more than two pieces (2 * 99 + 1), so block ends drift against piece ends. The last row
// asks for threads but allows one processor.
const tuning_case tunings[] = {
	{128 * 1024, true, true, 4}, {1, false, true, 4}, {2, true, false, 2}, {7, true, true, 4},
	{64, false, false, 4},       {99, true, true, 2}, {100, false, true, 4}, {101, true, false, 4},
	{199, true, true, 2},        {4096, false, true, 4}, {7, true, true, 1},
};

// durable is not part of a tuning_case and keeps its default, false.
pass_tuning tuning_of(const tuning_case &t)
{
	pass_tuning tuning;
	tuning.block_size = t.block_size;
	tuning.threads = t.threads;
	tuning.widest = t.widest;
	tuning.processors = t.processors;
	return tuning;
}

std::string describe(const tuning_case &t)
{
	return "blocks of " + std::to_string(t.block_size) + (t.threads ? ", threads" : ", inline") +
	       (t.widest ? ", widest" : ", narrow") + ", " + std::to_string(t.processors) + " processors";
}

// The first day that is not aged: an entry is aged when its day is before this one, so 03/14/94
// goes and 03/15/94 stays.
const int32_t cutoff = day_number("03/15/94");

pass_rules keywords(std::vector<std::string> texts)
{
	pass_rules rules;
	rules.keywords = std::move(texts);
	return rules;
}

// The keywords stay in force beside the age rule. With save_aged false, aged entries are dropped
// and run_pass hands the pass no dated file.
pass_rules by_age(bool save_aged, std::vector<std::string> texts = {})
{
	pass_rules rules = keywords(std::move(texts));
	rules.age = true;
	rules.cutoff = cutoff;
	rules.save_aged = save_aged;
	return rules;
}

const std::string sep = "----------------------------------------\n";
const std::string aged = "03/14/94 10:00 Caller logged on\n";   // the day before the cutoff day
const std::string fresh = "03/15/94 10:00 Caller logged on\n";  // the cutoff day itself
// Fills one piece exactly, so whatever follows it, even its own line end, starts a new piece.
const std::string hyphens99(99, '-');
const std::string sep20(20, '-'); // the shortest separator line

} // namespace

TEST(FilterLog, WorkedExample)
{
	const std::string lines[] = {
		"Host up\n", sep, "03/15/94 02:00 EVENT 1 ran\n", "  event detail\n", sep,
		"03/14/94 09:00 Caller logged on\n", sep, sep, "03/15/94 09:00 Caller logged on\n", sep,
	};
	std::string log;
	for (const std::string &line : lines)
		log += line;
	pass_files files(memory_file(log), memory_file(""), memory_file(""));
	outcome o = run_pass(files, by_age(true, {"EVENT"}));
	ASSERT_EQ(o.end, pass_end::done);
	// Checks that the streams flush without error. The table test below reads the files with no
	// flush, and so shows that the pass leaves nothing behind in the buffers.
	ASSERT_TRUE(dos_flush(&files.working) && dos_flush(&files.dated));
	EXPECT_EQ(contents(files.working_fd.get()), dos(lines[0] + lines[1] + lines[8] + lines[9]));
	EXPECT_EQ(contents(files.dated_fd.get()), dos(lines[5] + lines[6]));
	EXPECT_EQ(o.read, 10u);
	EXPECT_EQ(o.written, 4u);
}

// Each row gives a log and what must come of it. In the log the line ends are part of the test: LF
// alone, CR LF or a mixture. The expected texts use LF alone, since the output has CR LF whatever
// the log had. Rules written as {} have no keyword and no age rule, so only repeated separator
// lines are dropped.
TEST(FilterLog, SendsEachLineWhereItsEntryGoes)
{
	struct {
		const char *what;
		pass_rules rules;
		std::string log, working, dated;
		// These count pieces, not lines of text. A first line of 94 x's and EVENT is 99 bytes, so
		// its LF is a second piece and the line adds two to read. Likewise 89 x's before twenty
		// hyphens leave ten hyphens in the first piece and ten in the next, and neither piece is a
		// separator line.
		uint64_t read, written;
	} const cases[] = {
		{"a keyword drops the entry through its closing separator line", keywords({"EVENT"}),
		 sep + "03/15/94 EVENT 1\n" + "detail\n" + sep + "kept\n" + sep, sep + "kept\n" + sep, "", 6, 3},
		{"keywords are matched case by case", keywords({"EVENT", "on locally"}),
		 sep + "Event 3 ran\n" + sep + "Caller ON LOCALLY\n" + sep,
		 sep + "Event 3 ran\n" + sep + "Caller ON LOCALLY\n" + sep, "", 5, 5},
		{"NULs are data, in the line and in a keyword", keywords({"EVENT", "A\0B"s}),
		 sep + "x\0EVENT\n"s + sep + "xA\0B\n"s + sep + "A B\n", sep + "A B\n", "", 6, 2},
		{"the rules after the first look at an entry's first line only", keywords({"EVENT"}),
		 sep + "Caller logged on\n" + "EVENT 1\n" + sep, sep + "Caller logged on\n" + "EVENT 1\n" + sep, "", 4,
		 4},
		{"a blank first line matches nothing", keywords({"EVENT"}), sep + "\n" + "EVENT 1\n" + sep,
		 sep + "\n" + "EVENT 1\n" + sep, "", 4, 4},
		{"lines before the first separator line are not tested", keywords({"EVENT"}),
		 "EVENT first\n" "EVENT second\n" + sep + "EVENT third\n" + sep, "EVENT first\n" "EVENT second\n" + sep,
		 "", 5, 3},
		{"of adjacent separator lines only the first is kept", {}, sep + sep + sep + "a\n" + sep + sep,
		 sep + "a\n" + sep, "", 6, 3},
		{"two dropped entries leave one separator line", keywords({"EVENT"}),
		 "a\n" + sep + "EVENT 1\n" + sep + "EVENT 2\n" + sep + "b\n", "a\n" + sep + "b\n", "", 7, 3},
		{"twenty hyphens anywhere make a separator line, nineteen do not", keywords({"EVENT"}),
		 sep + "EVENT " + std::string(20, '-') + "\n" + "EVENT 1\n" + std::string(19, '-') + "\n" + "== " +
			 std::string(20, '-') + " ==\n" + "kept\n",
		 sep + "kept\n", "", 6, 2},
		{"aged entries are dropped", by_age(false), sep + aged + "detail\n" + sep + fresh + sep,
		 sep + fresh + sep, "", 6, 3},
		{"aged entries are saved", by_age(true), sep + aged + "detail\n" + sep + fresh + sep, sep + fresh + sep,
		 aged + "detail\n" + sep, 6, 3},
		{"an aged entry holding a keyword is dropped, not saved", by_age(true, {"EVENT"}),
		 sep + "03/14/94 EVENT 1\n" + sep + aged + sep, sep, aged + sep, 5, 1},
		{"the date stands two bytes before the first slash, or at the start", by_age(false),
		 sep + "no date at all\n" + sep + "4/01/94 kept\n" + sep + "/5/94\n" + sep + "and/or 04/01/94\n" + sep +
			 "at 03/14/94\n" + sep + "at 04/01/94\n",
		 sep + "no date at all\n" + sep + "4/01/94 kept\n" + sep + "at 04/01/94\n", "", 12, 6},
		{"a separator line of exactly twenty hyphens", keywords({"EVENT"}),
		 sep20 + "\n" + "EVENT 1\n" + sep20 + "\n" + "kept\n" + sep20 + "\n", sep20 + "\n" + "kept\n" + sep20 + "\n", "",
		 5, 3},
		{"an 80-byte line whose twenty hyphens end it is a separator line", keywords({"EVENT"}),
		 "a\n" + std::string(60, 'x') + sep20 + "\n" + "EVENT 1\n" + sep + "b\n",
		 "a\n" + std::string(60, 'x') + sep20 + "\n" + "b\n", "", 5, 3},
		{"a first line of 98 bytes is one line, of 99 two: the second its line end alone", keywords({"EVENT"}),
		 sep + std::string(93, 'x') + "EVENT\n" + sep + std::string(94, 'x') + "EVENT\n" + "detail\n" + sep +
			 "kept\n",
		 sep + "kept\n", "", 8, 2},
		{"a 99-byte line inside an entry is two lines", {}, sep + std::string(99, 'y') + "\n" + sep,
		 sep + std::string(99, 'y') + "\n" + sep, "", 4, 4},
		{"after a kept separator line of 99 hyphens its line end is a kept entry's first line",
		 keywords({"EVENT"}), "a\n" + hyphens99 + "\n" + "EVENT 1\n" + sep + "EVENT 2\n" + sep + "b\n",
		 "a\n" + hyphens99 + "\n" + "EVENT 1\n" + sep + "b\n", "", 8, 6},
		{"a keyword past the first 99 bytes is not seen", keywords({"EVENT"}),
		 sep + std::string(99, 'x') + "EVENT\n" + sep, sep + std::string(99, 'x') + "EVENT\n" + sep, "", 4, 4},
		{"the data ends inside a dropped entry", keywords({"EVENT"}), "a\n" + sep + "EVENT 1\n" + "rest",
		 "a\n" + sep, "", 4, 2},
		{"the data ends inside a saved entry", by_age(true), sep + aged + "rest\n", sep, aged + "rest\n", 3, 1},
		{"a last line without a line end is kept as it is", {}, sep + "last", sep + "last", "", 2, 2},
		{"CRs and Ctrl-Zs are dropped and the text goes on after them", keywords({"EVENT"}),
		 "a\r\n" + dos(sep) + "EVENT\r\n" + dos(sep) + "b\r\r\n" + "\x1A" + "c\r\n" + "\x1A", "a\n" + sep + "b\nc\n",
		 "", 6, 4},
		{"a Ctrl-Z inside a separator and a keyword is left out", keywords({"EVENT"}),
		 "a\r\n" + std::string(10, '-') + "\x1A" + std::string(10, '-') + "\r\nEV\x1A" "\x1A" "ENT\r\n" + dos(sep) + "b\n",
		 "a\n" + std::string(20, '-') + "\nb\n", "", 5, 3},
		{"a stray CR inside a keyword is dropped before the search", keywords({"EVENT"}),
		 dos("a\n" + sep) + "EV\rENT 1\r\n" + dos(sep + "b\n"), "a\n" + sep + "b\n", "", 5, 3},
		{"lines ending in LF alone, among CR LF lines", by_age(true, {"EVENT"}),
		 "a\n" + dos(sep) + aged + "more\r\n" + sep + dos(fresh) + sep, "a\n" + sep + fresh + sep, aged + "more\n" + sep,
		 7, 4},
		{"a CR at the very end is dropped", {}, dos(sep) + "last\r", sep + "last", "", 2, 2},
		{"a Ctrl-Z inside a saved entry", by_age(true), dos(sep + aged) + "cut \x1A here\r\n", sep,
		 aged + "cut  here\n", 3, 1},
		{"a long first line with CRs: the pieces count the text without them", keywords({"EVENT"}),
		 dos(sep) + std::string(98, 'x') + "\r\r" + "EVENT\r\n" + dos(sep),
		 sep + std::string(98, 'x') + "EVENT\n" + sep, "", 4, 4},

		// Separator lines longer than one piece.
		{"a kept long separator line comes out whole, its further pieces untested", keywords({"EVENT"}),
		 "a\n" + hyphens99 + "EVENT" + std::string(94, 'x') + std::string(30, '-') + "\n" + "EVENT next\n" +
			 sep + "b\n",
		 "a\n" + hyphens99 + "EVENT" + std::string(94, 'x') + std::string(30, '-') + "\n" + "b\n", "", 7, 5},
		{"a kept long separator line whose last piece has no hyphens: the lines after it are copied",
		 keywords({"EVENT"}), "a\n" + sep.substr(0, 20) + std::string(79, 'x') + "tail\n" + "EVENT next\n" + sep,
		 "a\n" + sep.substr(0, 20) + std::string(79, 'x') + "tail\n" + "EVENT next\n" + sep, "", 5, 5},
		{"a long separator line closing a saved entry is saved whole", by_age(true, {"EVENT"}),
		 sep + aged + sep.substr(0, 20) + std::string(79, 'y') + "tail\n" + "EVENT next\n" + sep + "b\n",
		 sep + "b\n", aged + sep.substr(0, 20) + std::string(79, 'y') + "tail\n", 7, 2},
		{"a long separator line closing a dropped entry: its last piece is judged", keywords({"EVENT"}),
		 sep + "EVENT 1\n" + sep.substr(0, 20) + std::string(79, 'y') + "tail\n" + "EVENT next\n" + sep,
		 sep + "tail\n" + "EVENT next\n" + sep, "", 6, 4},
		{"a long separator line closing a dropped entry: a last piece with hyphens is dropped",
		 keywords({"EVENT"}), sep + "EVENT 1\n" + hyphens99 + std::string(30, '-') + "\n" + "b\n" + sep,
		 sep + "b\n" + sep, "", 6, 3},

		// Lines passed over many at a time, in DOS text as the board writes
		// it: where the walk must stop and where it may not.
		{"a separator line whose hyphens cross a 64-byte word ends a dropped entry", keywords({"EVENT"}),
		 dos(sep + "EVENT 1\n" + "1234567" + sep20 + "\n" + "kept\n" + sep), sep + "kept\n" + sep, "", 5, 3},
		{"a long line within two words that both hold LFs counts as its pieces", keywords({"EVENT"}),
		 dos(sep + std::string(40, 'k') + "\n" + std::string(103, 'y') + "\n" + sep + "EVENT\n" + sep + "b\n"),
		 sep + std::string(40, 'k') + "\n" + std::string(103, 'y') + "\n" + sep + "b\n", "", 8, 6},
		{"twenty hyphens across the edge of two pieces make no separator line", keywords({"EVENT"}),
		 dos(sep + "EVENT 1\n" + std::string(89, 'x') + sep20 + "z\n" + "more\n" + sep + "b\n"), sep + "b\n", "",
		 7, 2},
		{"hyphens that only look like twenty in a row", keywords({"EVENT"}),
		 dos(sep + "a\n" + "x-..................-y\n" + "EVENT\n" + sep + "EVENT 2\n" + sep + "b\n"),
		 sep + "a\n" + "x-..................-y\n" + "EVENT\n" + sep + "b\n", "", 8, 6},
		{"a saved entry passed over runs to its separator line across the blocks", by_age(true),
		 dos(sep + aged + std::string(60, 'd') + "\n" + std::string(70, 'e') + "\n" + sep + fresh + sep),
		 sep + fresh + sep, aged + std::string(60, 'd') + "\n" + std::string(70, 'e') + "\n" + sep, 7, 3},
	};
	// The whole table is run once under each tuning, so a row must not depend on where blocks end.
	// The trace names both the tuning and the row, without which a failure could not be placed.
	for (const tuning_case &t : tunings)
		for (const auto &c : cases) {
			SCOPED_TRACE(describe(t) + ": " + c.what);
			// New files for each run: a pass moves the log's offset to its end and adds to the
			// outputs, so files used once would spoil the next run.
			pass_files files(memory_file(c.log), memory_file(""), memory_file(""));
			outcome o = run_pass(files, c.rules, tuning_of(t));
			EXPECT_EQ(o.end, pass_end::done);
			// Everything is written, and the trailer knows where it starts.
			EXPECT_EQ(contents(files.working_fd.get()), dos(c.working));
			EXPECT_EQ(contents(files.dated_fd.get()), dos(c.dated));
			// The working copy ends inside a line exactly when its text is not empty and lacks a
			// last LF. The test for empty must come first, since back() on an empty string is
			// undefined.
			EXPECT_EQ(files.working.line_open, !c.working.empty() && c.working.back() != '\n');
			EXPECT_EQ(o.read, c.read);
			EXPECT_EQ(o.written, c.written);
		}
}

// The break belongs before the first line really saved, not at the start of the pass. In the
// second row a kept entry lies between two saved runs, yet only one CR LF follows "earlier"; in
// the third nothing is saved and the file stays as it was.
TEST(FilterLog, BreaksTheDatedFilesLastLineBeforeTheFirstSavedLineOnly)
{
	struct {
		const char *what;
		std::string before;
		bool needs_break;
		// Here dated is the exact content of the file, with the earlier text in front and CR LF
		// already applied, so it is compared without dos().
		std::string log, dated;
	} const cases[] = {
		{"two saved entries", "earlier", true, sep + aged + sep + aged + "more\n" + sep,
		 "earlier\r\n" + dos(aged + sep + aged + "more\n" + sep)},
		{"two saved runs with a kept entry between", "earlier", true,
		 sep + aged + sep + fresh + sep + aged + "more\n" + sep,
		 "earlier\r\n" + dos(aged + sep + aged + "more\n" + sep)},
		{"nothing saved", "earlier", true, sep + fresh + sep, "earlier"},
		{"no break needed", "earlier\r\n", false, sep + aged + sep, "earlier\r\n" + dos(aged + sep)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		pass_files files(memory_file(c.log), memory_file(""), memory_file(c.before));
		ASSERT_EQ(run_pass(files, by_age(true), {}, c.needs_break).end, pass_end::done);
		EXPECT_EQ(contents(files.dated_fd.get()), c.dated);
	}
}

TEST(FilterLog, ReportsWhatStoppedIt)
{
	// Kinds of file that make one chosen operation fail. A write to /dev/full gives ENOSPC;
	// reading a descriptor opened for writing only, or writing one opened for reading only, gives
	// EBADF.
	enum file_kind { memory, full, read_only, write_only };
	auto open_kind = [](file_kind kind, const std::string &text) {
		switch (kind) {
		case memory:
			return memory_file(text);
		case full:
			return open("/dev/full", O_WRONLY | O_CLOEXEC);
		case read_only:
			return open("/dev/null", O_RDONLY | O_CLOEXEC);
		case write_only:
			return open("/dev/null", O_WRONLY | O_CLOEXEC);
		}
		// Reached only by a value outside the enum. The ASSERT_GE checks below would refuse such a
		// descriptor.
		return -1;
	};
	// Holds one kept and one aged entry, so both outputs get something to write and either can be
	// the one that fails.
	const std::string log = sep + fresh + sep + aged + sep;
	struct {
		const char *what;
		file_kind log, working, dated;
		sig_atomic_t stop;
		pass_end end;
	} const cases[] = {
		{"the log cannot be read", write_only, memory, memory, 0, pass_end::read_failed},
		{"the working copy is full", memory, full, memory, 0, pass_end::working_failed},
		{"the working copy is not writable", memory, read_only, memory, 0, pass_end::working_failed},
		{"the dated file is not writable", memory, memory, read_only, 0, pass_end::dated_failed},
		{"stopped before the first line", memory, memory, memory, SIGINT, pass_end::stopped},
	};
	for (bool threads : {true, false})
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.what) + (threads ? ", threads" : ", inline"));
			pass_files files(open_kind(c.log, log), open_kind(c.working, ""), open_kind(c.dated, ""));
			ASSERT_GE(files.log_fd.get(), 0);
			ASSERT_GE(files.working_fd.get(), 0);
			ASSERT_GE(files.dated_fd.get(), 0);
			pass_tuning tuning;
			tuning.threads = threads;
			outcome o = run_pass(files, by_age(true), tuning, false, c.stop);
			EXPECT_EQ(o.end, c.end);
			// Only these two ends have fixed counts: the pass halts before any block has been
			// judged. When a write fails, lines may already have been counted, so no number is
			// expected.
			if (c.end == pass_end::stopped || c.end == pass_end::read_failed) {
				EXPECT_EQ(o.read, 0u);
				EXPECT_EQ(o.written, 0u);
			}
			// The errno is where the caller looks for it.
			if (c.end == pass_end::read_failed) {
				EXPECT_EQ(files.log.error, EBADF);
			} else if (c.end == pass_end::working_failed) {
				// The two rows with this end fail with different errnos, ENOSPC from /dev/full and
				// EBADF from the read-only descriptor, so the test only asks that one is set.
				EXPECT_NE(files.working.error, 0);
			} else if (c.end == pass_end::dated_failed) {
				EXPECT_EQ(files.dated.error, EBADF);
			}
		}
}

TEST(FilterLog, WritesNothingAfterAFailure)
{
	// Kept and saved entries by turns.
	std::string log, working;
	// Each round has an aged entry that is saved and a fresh one that is kept, so both outputs are
	// in use all along. The separator line closing a fresh entry is the one that opens the next
	// round. working ends with one separator line more than a full pass would write; that does not
	// matter, as only its beginning is compared.
	for (int i = 0; i < 2000; ++i) {
		log += sep + aged + sep + fresh;
		working += (i == 0 ? sep : "") + fresh + sep;
	}
	// Four and two processors: the reads and the writes on threads; one:
	// everything inline.
	for (unsigned processors : {4u, 2u, 1u}) {
		SCOPED_TRACE(std::to_string(processors) + " processors");
		pass_tuning tuning;
		tuning.processors = processors;
		// Blocks far smaller than the log, so that a failure comes early with most of the text
		// still ahead.
		tuning.block_size = 64;
		// The dated file is full.
		{
			pass_files files(memory_file(log), memory_file(""), open("/dev/full", O_WRONLY | O_CLOEXEC));
			ASSERT_GE(files.dated_fd.get(), 0);
			EXPECT_EQ(run_pass(files, by_age(true), tuning).end, pass_end::dated_failed);
			EXPECT_EQ(files.dated.error, ENOSPC);
			// The working copy stopped short: at most the blocks handed
			// over before the failed one.
			const std::string written = contents(files.working_fd.get());
			// Sixteen blocks of 64 bytes, 1024 in all, are the limit for what was under way when
			// the write failed. The full working copy is many times longer, so a pass that carried
			// on would exceed it. A change that lets more blocks be in flight may need a higher
			// limit.
			EXPECT_LT(written.size(), 64u * 16);
			// What was written must be an unbroken beginning of the right text, with no block
			// missing or out of order.
			EXPECT_EQ(written, dos(working).substr(0, written.size()));
		}
		// The log stops coming after some blocks and its read fails: a
		// socket that waits in vain for more.
		{
			int ends[2];
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
			// Stays open until the pass has returned. Were it closed earlier, the read would meet
			// the end of the data and the pass would end as done.
			owned_fd feed(ends[1]);
			// 20000 microseconds, or 20 ms: once the data is used up, a read waits that long and
			// then fails with EAGAIN.
			const struct timeval wait = {0, 20000};
			ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
			// Already in CR LF form and without adjacent separator lines, so under the empty rules
			// used below the output would equal the input. That is why start itself serves as the
			// expected text.
			const std::string start = dos(log.substr(0, 3000));
			ASSERT_EQ(write(feed.get(), start.data(), start.size()), ssize_t(start.size()));
			pass_counts counts;
			volatile sig_atomic_t stop = 0;
			owned_fd out(memory_file(""));
			dos_in in{ends[0]};
			dos_out work;
			ASSERT_TRUE(dos_out_open(&work, out.get()));
			EXPECT_EQ(filter_log(in, work, nullptr, false, {}, counts, stop, tuning), pass_end::read_failed);
			EXPECT_EQ(in.error, EAGAIN);
			dos_out_close(&work);
			close(ends[0]);
			const std::string written = contents(out.get());
			// Strictly less: text still waiting to be written when the read fails must not be
			// written afterwards.
			EXPECT_LT(written.size(), start.size());
			EXPECT_EQ(written, start.substr(0, written.size()));
		}
	}
}

// The offset matters because a caller may go on from where the pass stopped. A pass that reads
// ahead, on a thread or in whole blocks, must still leave it at the end given.
TEST(FilterLog, ReadsTheLogToItsEndOrTheOffsetGiven)
{
	for (bool threads : {true, false}) {
		pass_tuning tuning;
		tuning.threads = threads;
		tuning.block_size = 100;
		// The last 1000 bytes have no line end, so the log spans several blocks and ends inside a
		// line.
		const std::string log = dos(sep + fresh) + std::string(1000, 'x');
		pass_files whole(memory_file(log), memory_file(""), memory_file(""));
		ASSERT_EQ(run_pass(whole, {}, tuning).end, pass_end::done);
		EXPECT_EQ(lseek(whole.log_fd.get(), 0, SEEK_CUR), off_t(log.size()));

		// Nothing past the end given is read, wherever it falls in a block.
		for (int64_t end : {int64_t(0), int64_t(1), int64_t(22), int64_t(250)}) {
			pass_files cut(memory_file(log), memory_file(""), memory_file(""));
			cut.log.end = end;
			ASSERT_EQ(run_pass(cut, {}, tuning).end, pass_end::done);
			EXPECT_EQ(lseek(cut.log_fd.get(), 0, SEEK_CUR), off_t(end));
			std::string text = log.substr(0, size_t(end));
			std::string expected;
			// Does what the pass does to the text: CRs are dropped here and dos() puts one before
			// each LF. The empty rules drop no line of this log.
			for (char c : text)
				if (c != '\r')
					expected += c;
			EXPECT_EQ(contents(cut.working_fd.get()), dos(expected)) << end;
		}
	}
}

// No expected text is written down: the runs are only compared with each other. Whether the result
// is right is the business of the table test above.
TEST(FilterLog, GivesTheSameResultHoweverItIsRun)
{
	// A log of every kind of line, with odd stretches between canonical
	// ones: LFs alone, stray CRs, long lines, runs of separator lines.
	std::string log;
	// The remainders overlap, so the odd lines meet in changing combinations. For i = 17 two more
	// separator lines come before the one that opens round 18, making three in a row. For i = 65
	// the long line is 215 hyphens: pieces of 99, 99 and 17, the last too short to be a separator
	// line.
	for (int i = 0; i < 300; ++i) {
		log += dos(sep) + (i % 3 ? aged : fresh);
		log += i % 7 == 0 ? "detail\n" : i % 11 == 0 ? "de\rtail\r\n" : "detail\r\n";
		if (i % 13 == 0)
			log += std::string(150 + i, i % 2 ? '-' : 'y') + "\r\n";
		if (i % 17 == 0)
			log += dos(sep + sep);
		// Mostly a later line of an entry, which the keyword must not touch. When i is also a
		// multiple of 17, as for 85, it follows a separator line, becomes a first line and is
		// dropped.
		if (i % 5 == 0)
			log += "03/14/94 EVENT " + std::string(size_t(i % 120), 'e') + "\r\n";
	}
	std::string want_working, want_dated;
	uint64_t want_read = 0, want_written = 0;
	for (const tuning_case &t : tunings) {
		SCOPED_TRACE(describe(t));
		pass_files files(memory_file(log), memory_file(""), memory_file(""));
		outcome o = run_pass(files, by_age(true, {"EVENT", "JOHN"}), tuning_of(t));
		ASSERT_EQ(o.end, pass_end::done);
		const std::string working = contents(files.working_fd.get()), dated = contents(files.dated_fd.get());
		// Zero marks the first run: the log is not empty, so any finished pass has read something.
		if (want_read == 0) {
			want_working = working, want_dated = dated, want_read = o.read, want_written = o.written;
			// Makes sure the log really exercises the rules: were nearly everything copied, the
			// runs could agree without showing much.
			ASSERT_GT(o.read - o.written, 300u);
			continue;
		}
		EXPECT_EQ(working, want_working);
		EXPECT_EQ(dated, want_dated);
		EXPECT_EQ(o.read, want_read);
		EXPECT_EQ(o.written, want_written);
	}
}
