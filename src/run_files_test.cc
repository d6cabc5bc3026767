/*
 * Runs run_files on real files in a scratch directory: a test puts a log and its neighbours in
 * place, calls the steps in a run's order (the opens, write_intent, prepare, the writes, finish,
 * then replacement, archiving or take_back) and checks the contents, bits and names left behind. A
 * step returns a maybe_problem, which is true when something failed, so ASSERT_FALSE around a step
 * means that it went well. Locking failures are produced through a flock defined here and steered
 * by one variable shared by the whole program.
 */
#include "run_files.h"
#include "seams_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The errno the next calls of flock fail with; 0: flock as the system has it.
int flock_fails_with = 0;

} // namespace

// This program's flock, in place of the C library's for every caller in it.
extern "C" int flock(int fd, int operation)
{
	// The value stays in force for every later call, so a test sets it back to 0 before a check
	// that could end the test early.
	if (flock_fails_with) {
		errno = flock_fails_with;
		return -1;
	}
	// Straight to the kernel, since a call of flock here would come back to this function. syscall
	// reports failure as flock does, by -1 and errno.
	return int(syscall(SYS_flock, fd, operation));
}

namespace {

TEST(NamesBeside, PrefixExtensionAndWorkingCopy)
{
	// The last "/" is looked for before the first ".", so the dots of "../logs.d/" never count:
	// the prefix takes 10 characters, and the extension is sought in "ACT.LOG" alone.
	// "ACT.OLD.LOG" is split at its first dot, giving ".OLD.LOG".
	struct {
		const char *log, *prefix, *ext, *working;
	} const cases[] = {
		{"ACT.LOG", "", ".LOG", "act_new.LOG"},
		{"/ACT.LOG", "/", ".LOG", "/act_new.LOG"},
		{"bbs/logs/ACTIVITY.LOG", "bbs/logs/", ".LOG", "bbs/logs/act_new.LOG"},
		{"../logs.d/ACT.LOG", "../logs.d/", ".LOG", "../logs.d/act_new.LOG"},
		{"logs/ACTIVITY", "logs/", "", "logs/act_new"},
		{"ACT.OLD.LOG", "", ".OLD.LOG", "act_new.OLD.LOG"},
	};
	for (const auto &c : cases) {
		log_names n = names_beside(c.log);
		EXPECT_EQ(n.directory_prefix, c.prefix) << c.log;
		EXPECT_EQ(n.extension, c.ext) << c.log;
		EXPECT_EQ(n.working_copy, c.working) << c.log;
	}
}

class RunFiles : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = scratch_directory("run_files_test");
	}
	void TearDown() override
	{
		ASSERT_TRUE(remove_scratch_directory(dir));
	}
	std::string path(const char *name) const { return dir + "/" + name; }
	void put(const char *name, const std::string &text) const
	{
		// The stream is a temporary, closed at the end of the statement, so the text is in the
		// file before the next step opens it. An existing file is rewritten in place and stays the
		// same file; tests that need another file at a name rename one there.
		std::ofstream(path(name), std::ios::binary) << text;
	}
	std::string get(const char *name) const
	{
		// A missing file reads as "", just like an empty one; where the difference matters, tests
		// ask exists().
		std::ifstream in(path(name), std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	bool exists(const char *name) const { return access(path(name).c_str(), F_OK) == 0; }
	// A run's files opened and prepared as main does, up to the pass.
	void prepare_run(run_files &f, const run_plan &plan) const
	{
		// A failed ASSERT returns from this helper only, so callers wrap it in
		// ASSERT_NO_FATAL_FAILURE.
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path("021294.LOG")));
		// Must stand between the opens and prepare(): it records the files as the opens found
		// them, and prepare() makes the first changes to them.
		ASSERT_FALSE(f.write_intent(plan));
		ASSERT_FALSE(f.prepare());
	}
	mode_t mode(const char *name) const
	{
		struct stat st;
		EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
		return st.st_mode & 07777;
	}
	void put(const char *name, const std::string &text, mode_t mode) const
	{
		put(name, text);
		// Set by chmod since the umask cuts the bits a new file gets: 0666 would become 0644 under
		// a umask of 022.
		ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
	}

	std::string dir;
};

TEST_F(RunFiles, AMissingLogIsTold)
{
	run_files f;
	maybe_problem p = f.open_log(path("ACT.LOG"));
	ASSERT_TRUE(p);
	EXPECT_STREQ(p->what, "Cannot open");
	// ENOENT is not among the errors after which open_log tries again read-only, so the first
	// open's errno is the one told.
	EXPECT_EQ(p->error, ENOENT);
}

TEST_F(RunFiles, OpeningChangesNothingAndTakingBackRemovesOnlyWhatTheRunMade)
{
	put("ACT.LOG", "log\r\n");
	put("act_new.LOG", "earlier result\r\n");
	// No line end: the last byte is "y", which is what makes dated_needs_break() true.
	put("021294.LOG", "earlier aged entry");
	{
		// The block's end closes the descriptors and with them drops the locks, which would
		// otherwise stop the second run_files below.
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path("021294.LOG")));
		EXPECT_TRUE(f.dated_needs_break());
		// prepare() has not run, so the working copy was neither created nor emptied by this run
		// and has to stay.
		EXPECT_FALSE(f.take_back());
	}
	EXPECT_EQ(get("act_new.LOG"), "earlier result\r\n");
	EXPECT_EQ(get("021294.LOG"), "earlier aged entry");

	unlink(path("act_new.LOG").c_str());
	unlink(path("021294.LOG").c_str());
	{
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path("021294.LOG")));
		EXPECT_FALSE(exists("021294.LOG")) << "a new dated file is made once the record names it";
		ASSERT_FALSE(f.write_intent(run_plan{false, true, {}, {}, {}}));
		ASSERT_FALSE(f.prepare());
		EXPECT_TRUE(f.created_dated_file());
		EXPECT_FALSE(f.take_back());
	}
	EXPECT_FALSE(exists("act_new.LOG"));
	EXPECT_FALSE(exists("021294.LOG"));
	EXPECT_FALSE(exists("ACT.LOG.run")) << "the take-back's record stays";
}

TEST_F(RunFiles, AnOutputNamedLikeTheLogIsRefused)
{
	put("act_new.LOG", "the log itself\r\n");
	run_files f;
	ASSERT_FALSE(f.open_log(path("act_new.LOG")));
	maybe_problem p = f.open_working_copy(path("act_new.LOG"));
	ASSERT_TRUE(p);
	EXPECT_STREQ(p->what, "Cannot open");
	EXPECT_EQ(get("act_new.LOG"), "the log itself\r\n");
}

TEST_F(RunFiles, AFailedRunCutsAnExistingDatedFileBackAndRemovesTheEmptiedWorkingCopy)
{
	put("ACT.LOG", "log\r\n");
	put("act_new.LOG", "earlier result\r\n");
	put("021294.LOG", "earlier\r\n");
	{
		run_files f;
		ASSERT_NO_FATAL_FAILURE(prepare_run(f, run_plan{false, true, {}, {}, {}}));
		ASSERT_TRUE(dos_write(f.dated_writer(), "saved\n", 6));
		// The "\n" reaches the file as "\r\n".
		ASSERT_TRUE(dos_write(&f.working_writer(), "kept\n", 5));
		// Puts the saved text into the file itself, so that take_back has something to cut: 9
		// bytes before the run, 16 now.
		ASSERT_TRUE(dos_flush(f.dated_writer()));
		EXPECT_FALSE(f.take_back());
	}
	// It goes although an earlier run made it: prepare() has emptied it, so no earlier result is
	// left to keep.
	EXPECT_FALSE(exists("act_new.LOG"));
	EXPECT_EQ(get("021294.LOG"), "earlier\r\n");
}

// What a run leaves for the replacement is on the disk first: the working
// copy, the dated file and a new dated file's name; a trial syncs none of
// them. The dated file's removal is on the disk once it is told done.
TEST_F(RunFiles, TheRunsFilesAreSyncedBeforeTheReplacementUnlessTrial)
{
	const std::string real = std::filesystem::canonical(dir).string();
	for (const bool durable : {true, false}) {
		SCOPED_TRACE(durable ? "a run" : "a trial");
		put("ACT.LOG", "log\r\n");
		run_files f;
		ASSERT_NO_FATAL_FAILURE(prepare_run(f, run_plan{!durable, true, {}, {}, {}}));
		ASSERT_TRUE(dos_write(f.dated_writer(), "saved\n", 6));
		ASSERT_TRUE(dos_write(&f.working_writer(), "kept\n", 5));
		// Only what finish() syncs may count; an earlier sync of the directory would pass for the
		// one of the new dated file's name.
		forget_syncs();
		ASSERT_FALSE(f.finish(durable));
		EXPECT_EQ(was_synced(real + "/act_new.LOG"), durable);
		EXPECT_EQ(was_synced(real + "/021294.LOG"), durable);
		EXPECT_EQ(was_synced(real), durable) << "the new dated file's name";
		forget_syncs();
		ASSERT_FALSE(f.remove_dated_file());
		EXPECT_FALSE(exists("021294.LOG"));
		// Expected in both rounds: unlink_dated syncs the directory without asking whether the run
		// is durable.
		EXPECT_TRUE(was_synced(real)) << "the removal";
		EXPECT_FALSE(f.take_back());
		unlink(path("act_new.LOG").c_str());
		unlink(path("ACT.LOG.run").c_str());
	}
}

// A file put at the dated file's name since is not removed for it.
TEST_F(RunFiles, TheDatedFileIsRemovedOnlyWhileItsNameStandsForIt)
{
	put("ACT.LOG", "log\r\n");
	run_files f;
	ASSERT_NO_FATAL_FAILURE(prepare_run(f, run_plan{false, true, {}, {}, {}}));
	ASSERT_TRUE(dos_write(f.dated_writer(), "saved\n", 6));
	ASSERT_FALSE(f.finish(true));
	put("other", "the sysop's notes\r\n");
	// A rename brings a different file to the name. Rewriting the dated file in place would leave
	// it the same file, and the removal would go ahead.
	ASSERT_EQ(rename(path("other").c_str(), path("021294.LOG").c_str()), 0);
	maybe_problem p = f.remove_dated_file();
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot remove " + path("021294.LOG") + ": the name no longer stands for the dated file");
	EXPECT_EQ(get("021294.LOG"), "the sysop's notes\r\n");
}

// A failed run takes back the entry it added: an archive that stood
// before, empty, is left empty; one the run made goes.
TEST_F(RunFiles, AFailedRunLeavesAnEmptyArchiveEmptyAndRemovesOneItMade)
{
	// The length is given because the text holds zero bytes; without it the string would end after
	// 4 characters.
	const std::string empty("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
	for (const bool existed : {true, false}) {
		SCOPED_TRACE(existed ? "an empty archive" : "no archive");
		put("ACT.LOG", "log\r\n");
		if (existed)
			put("LOGS.ZIP", empty);
		{
			run_files f;
			// With an archive in the plan, write_intent records the entry's state and whether the
			// archive existed. The take-back needs both to tell an archive to be left empty from
			// one to be removed.
			ASSERT_NO_FATAL_FAILURE(prepare_run(f, run_plan{false, true, path("LOGS.ZIP"), "", "021294.LOG"}));
			ASSERT_TRUE(dos_write(f.dated_writer(), "saved\n", 6));
			ASSERT_FALSE(f.finish(true));
			// This also removes the dated file's name, so the run fails at a point where the aged
			// text stands in the archive alone and the log is not replaced yet.
			ASSERT_FALSE(f.archive_dated_file(path("LOGS.ZIP"), "", "021294.LOG"));
			EXPECT_FALSE(f.take_back());
		}
		EXPECT_EQ(exists("LOGS.ZIP"), existed);
		if (existed) {
			EXPECT_EQ(get("LOGS.ZIP"), empty);
		}
		EXPECT_FALSE(exists("ACT.LOG.run"));
		unlink(path("LOGS.ZIP").c_str());
	}
}

TEST_F(RunFiles, TheWorkingCopyTakesTheLogsPlaceThroughALink)
{
	ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
	put("real/ACT.LOG", "old\r\n");
	ASSERT_EQ(symlink("real/ACT.LOG", path("ACT.LOG").c_str()), 0);
	run_files f;
	ASSERT_FALSE(f.open_log(path("ACT.LOG")));
	ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
	ASSERT_FALSE(f.write_intent(run_plan{false, true, {}, {}, {}}));
	ASSERT_FALSE(f.prepare());
	char block[64];
	// Reading moves the descriptor's offset to the log's end, and replace_log takes that offset as
	// how far the pass got. Text left unread would be carried to the end of the new log.
	while (read(f.log_reader().fd, block, sizeof block) > 0) {
	}
	ASSERT_TRUE(dos_write(&f.working_writer(), "trimmed\n", 8));
	ASSERT_FALSE(f.finish(true));
	volatile sig_atomic_t no_stop = 0;
	ASSERT_FALSE(f.replace_log(no_stop));
	struct stat st;
	ASSERT_EQ(lstat(path("ACT.LOG").c_str(), &st), 0);
	// lstat looks at the name itself: the link must still be one, with only its target replaced.
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(get("real/ACT.LOG"), "trimmed\r\n");
	EXPECT_FALSE(exists("act_new.LOG"));
}

TEST_F(RunFiles, ALockOnlyAnotherRunHoldsStopsTheRun)
{
	put("ACT.LOG", "log\r\n");
	{
		// Two objects in one process are enough, as a flock lock belongs to the open file, and
		// each open_log opens the log anew.
		run_files first, second;
		ASSERT_FALSE(first.open_log(path("ACT.LOG")));
		maybe_problem p = second.open_log(path("ACT.LOG"));
		ASSERT_TRUE(p);
		EXPECT_EQ(describe(*p), "Cannot lock " + path("ACT.LOG") + ": another run holds it");
	}
	// A file system without locks (or out of them) does not stop the run.
	for (int error : {ENOLCK, EINVAL, EOPNOTSUPP}) {
		SCOPED_TRACE(error);
		flock_fails_with = error;
		run_files f;
		const maybe_problem log = f.open_log(path("ACT.LOG"));
		const maybe_problem working = f.open_working_copy(path("act_new.LOG"));
		flock_fails_with = 0;
		EXPECT_FALSE(log);
		EXPECT_FALSE(working);
		EXPECT_FALSE(f.take_back());
	}
	// What a non-blocking flock reports when the lock is held elsewhere; unlike the errors above,
	// this one must stop the run.
	flock_fails_with = EWOULDBLOCK;
	run_files f;
	const maybe_problem held = f.open_log(path("ACT.LOG"));
	flock_fails_with = 0;
	ASSERT_TRUE(held);
	EXPECT_EQ(held->reason, "another run holds it");
}

TEST_F(RunFiles, TheWorkingCopyTakesTheLogsBitsAnExistingDatedFileIsNeverWidened)
{
	put("ACT.LOG", "log\r\n", 0644);
	put("act_new.LOG", "earlier result\r\n", 0600);
	put("021294.LOG", "earlier\r\n", 0600);
	put("021394.LOG", "earlier\r\n", 0666);
	// An existing dated file gets its own bits masked by the log's: 0600 & 0644 is 0600, 0666 &
	// 0644 is 0644. The third name is not there, so prepare() makes that file.
	for (const char *dated : {"021294.LOG", "021394.LOG", "021494.LOG"}) {
		SCOPED_TRACE(dated);
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path(dated)));
		ASSERT_FALSE(f.write_intent(run_plan{true, true, {}, {}, {}}));
		ASSERT_FALSE(f.prepare());
		EXPECT_EQ(mode("act_new.LOG"), 0644u); // it becomes the log
		// The aged entries no more readable than they were, nor than in
		// the log; a new dated file has the log's bits.
		EXPECT_EQ(mode(dated), std::string(dated) == "021294.LOG" ? 0600u : 0644u);
		ASSERT_FALSE(f.finish(false));
		// Nothing is taken back, so act_new.LOG stays at 0644 for the later rounds; only the first
		// shows it changing from 0600.
		ASSERT_FALSE(f.close_all());
	}
}

TEST_F(RunFiles, WhatStandsAtAnOutputsNameIsUsedOnlyWhenItIsTheUsersPlainFile)
{
	put("ACT.LOG", "log\r\n");
	put("other", "another file\r\n");
	struct {
		const char *what;
		std::function<void(const std::string &)> plant;
		// Either an errno with an empty reason, or 0 with a reason in words.
		int error;
		const char *reason;
	} const cases[] = {
		{"a symbolic link", [&](const std::string &at) { ASSERT_EQ(symlink(path("other").c_str(), at.c_str()), 0); },
		 ELOOP, ""},
		{"a file with a second name", [&](const std::string &at) { ASSERT_EQ(link(path("other").c_str(), at.c_str()), 0); },
		 0, "the file has other names (hard links)"},
		{"a FIFO", [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, 0, "not a regular file"},
		{"a directory", [](const std::string &at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }, EISDIR, ""},
		{"another name of the log", [&](const std::string &at) { ASSERT_EQ(link(path("ACT.LOG").c_str(), at.c_str()), 0); },
		 0, "it is the log itself"},
	};
	for (const char *output : {"act_new.LOG", "021294.LOG"})
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(output) + ": " + c.what);
			const std::string at = path(output);
			// A failed ASSERT in plant returns from the lambda only; the lstat below ends the test
			// when nothing was planted.
			c.plant(at);
			struct stat before, after;
			ASSERT_EQ(lstat(at.c_str(), &before), 0);
			run_files f;
			ASSERT_FALSE(f.open_log(path("ACT.LOG")));
			const bool working = std::string(output) == "act_new.LOG";
			if (!working) {
				// Opened first as in a run, since the dated file is also compared with the working
				// copy.
				ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
			}
			// Something stands at the dated name, so open_dated_file opens it now instead of
			// leaving it to prepare(), and the refusal comes before any change.
			maybe_problem p = working ? f.open_working_copy(at) : f.open_dated_file(at);
			ASSERT_TRUE(p);
			EXPECT_STREQ(p->what, "Cannot open");
			EXPECT_EQ(p->error, c.error);
			EXPECT_EQ(p->reason, c.reason);
			EXPECT_FALSE(f.take_back());
			// Left as it stood.
			ASSERT_EQ(lstat(at.c_str(), &after), 0);
			EXPECT_TRUE(same_file(before, after));
			EXPECT_EQ(get("other"), "another file\r\n");
			EXPECT_EQ(get("ACT.LOG"), "log\r\n");
			// What was planted may be a directory, which unlink would not remove.
			ASSERT_TRUE(remove_scratch_directory(at));
			unlink(path("act_new.LOG").c_str());
		}
	// Another user's file, where the test may make one.
	if (geteuid() == 0) {
		// Giving a file away takes root, and root could open it regardless of its bits, so the
		// refusal must come from the check of the owner.
		put("act_new.LOG", "theirs\r\n");
		ASSERT_EQ(chown(path("act_new.LOG").c_str(), 65534, 65534), 0);
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		maybe_problem p = f.open_working_copy(path("act_new.LOG"));
		ASSERT_TRUE(p);
		EXPECT_EQ(p->reason, "the file belongs to another user");
		EXPECT_EQ(get("act_new.LOG"), "theirs\r\n");
	}
}

TEST_F(RunFiles, ALogThatIsNoPlainFileIsRefused)
{
	ASSERT_EQ(mkfifo(path("FIFO.LOG").c_str(), 0644), 0);
	ASSERT_EQ(mkdir(path("DIR.LOG").c_str(), 0755), 0);
	// The local dir hides the fixture's string of that name, but path() is a member and still uses
	// the fixture's.
	run_files fifo, dir;
	maybe_problem p = fifo.open_log(path("FIFO.LOG"));
	ASSERT_TRUE(p);
	EXPECT_EQ(p->reason, "not a regular file");
	p = dir.open_log(path("DIR.LOG"));
	ASSERT_TRUE(p);
	// Opening a directory for writing fails with EISDIR by itself, and open_log does not retry
	// read-only after that error.
	EXPECT_EQ(p->error, EISDIR);
}

namespace {

// A run of the files up to its replacement of the log: the log read, the
// trimmed copy written and finished.
void run_to_the_replacement(run_files &f, const std::string &log, const std::string &working)
{
	ASSERT_FALSE(f.open_log(log));
	ASSERT_FALSE(f.open_working_copy(working));
	ASSERT_FALSE(f.write_intent(run_plan{false, true, {}, {}, {}}));
	ASSERT_FALSE(f.prepare());
	char block[64];
	while (read(f.log_reader().fd, block, sizeof block) > 0) {
	}
	ASSERT_TRUE(dos_write(&f.working_writer(), "trimmed\n", 8));
	ASSERT_FALSE(f.finish(true));
}

} // namespace

TEST_F(RunFiles, TheLogIsReplacedOnlyWhileItAndTheWorkingCopyAreAsTheRunLeftThem)
{
	// Each case trips one check of replace_log: the log's size, the file at its name, the file at
	// the working copy's name. The pass has read all 19 bytes of the log, so a log cut to 2 is too
	// short.
	struct {
		const char *what;
		std::function<void()> change;
		std::string reason;
	} const cases[] = {
		{"the log cut shorter than the pass read",
		 [this] { ASSERT_EQ(truncate(path("ACT.LOG").c_str(), 2), 0); },
		 "the log was changed by another process"},
		{"another file put at the log's name",
		 [this] {
			 put("new", "another log\r\n");
			 ASSERT_EQ(rename(path("new").c_str(), path("ACT.LOG").c_str()), 0);
		 },
		 "the log was changed by another process"},
		{"another file put at the working copy's name",
		 [this] {
			 put("new", "planted\r\n");
			 ASSERT_EQ(rename(path("new").c_str(), path("act_new.LOG").c_str()), 0);
		 },
		 ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		put("ACT.LOG", "a line of the log\r\n");
		std::string before;
		{
			run_files f;
			run_to_the_replacement(f, path("ACT.LOG"), path("act_new.LOG"));
			c.change();
			// Taken after the change: what the other process left at the log's name must survive,
			// not the text put there first.
			before = get("ACT.LOG");
			volatile sig_atomic_t no_stop = 0;
			maybe_problem p = f.replace_log(no_stop);
			ASSERT_TRUE(p);
			EXPECT_STREQ(p->what, "Cannot replace");
			EXPECT_EQ(p->reason, c.reason.empty() ? path("act_new.LOG") + " was changed by another process" : c.reason);
			EXPECT_FALSE(f.log_replaced());
			// No problem in any case. With the log cut or exchanged, log_still_read() is false and
			// nothing is touched; with the working copy exchanged, the planted file is not the
			// run's and its name is left alone.
			EXPECT_FALSE(f.take_back());
		}
		EXPECT_EQ(get("ACT.LOG"), before);
		// The take-back has left a file at this name in each case, and the next round needs the
		// name free.
		unlink(path("act_new.LOG").c_str());
	}
}

} // namespace

