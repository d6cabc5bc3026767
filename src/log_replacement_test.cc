#include "log_replacement.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_ops.h"
#include "seams_test_support.h"
#include "test_support.h"

namespace {

class Replacement : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A lease holder gets SIGIO when another process opens the file, and by default that
		// signal would end the test.
		signal(SIGIO, SIG_IGN);
		dir_ = scratch_directory("log_replacement_test");
	}
	void TearDown() override { remove_scratch_directory(dir_); }

	std::string at(const std::string &name) const { return dir_ + "/" + name; }
	void put(const std::string &name, const std::string &text) const
	{
		owned_fd fd(open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
		ASSERT_TRUE(fd);
		ASSERT_TRUE(write_all(fd.get(), text.data(), text.size()));
	}
	std::string get(const std::string &name) const
	{
		owned_fd fd(open(at(name).c_str(), O_RDONLY));
		std::string text(1 << 16, '\0');
		ssize_t n = fd ? pread_some(fd.get(), text.data(), text.size(), 0) : -1;
		text.resize(n > 0 ? size_t(n) : 0);
		return text;
	}
	bool exists(const std::string &name) const { return access(at(name).c_str(), F_OK) == 0; }
	file_id id(const std::string &name) const
	{
		struct stat st {};
		stat(at(name).c_str(), &st);
		return id_of(st);
	}

	// The run's replacement of ACT.LOG by act_new.LOG, with the old log's
	// second name ACT.LOG.old.
	maybe_problem replace(bool *replaced, int64_t read_to)
	{
		owned_fd old(open(at("ACT.LOG").c_str(), O_RDWR));
		owned_fd fresh(open(at("act_new.LOG").c_str(), O_RDWR));
		replacement r;
		r.old_log = old.get();
		r.read_to = read_to;
		r.new_log = fresh.get();
		r.log_name = "ACT.LOG";
		r.target = at("ACT.LOG");
		r.working_path = at("act_new.LOG");
		r.old_link = at("ACT.LOG.old");
		r.keeping = keeping();
		run_record record;
		record.log = id("ACT.LOG");
		record.log_read = read_to;
		r.record = &record;
		return replace_log(r, no_stop_, replaced);
	}

	// What a run cut off leaves: the record, the old log's second name
	// holding old, the log at its path holding now.
	run_record cut_off(bool was_replaced, const std::string &old, int64_t carried, const std::string &now)
	{
		put("ACT.LOG.old", old);
		run_record r;
		r.log = id("ACT.LOG.old");
		r.log_owner = geteuid();
		r.phase = run_phase::replacing;
		r.replacing = true;
		r.carried = carried;
		r.carried_crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(old.data()), uInt(carried)));
		r.old_link = at("ACT.LOG.old");
		if (was_replaced) {
			put("ACT.LOG", now);
			r.new_log = id("ACT.LOG");
			r.carried_at = int64_t(now.size());
		} else {
			EXPECT_EQ(link(at("ACT.LOG.old").c_str(), at("ACT.LOG").c_str()), 0);
		}
		return r;
	}
	maybe_problem finish(const run_record &r)
	{
		owned_fd log(open(at("ACT.LOG").c_str(), O_RDWR));
		struct stat st;
		fstat(log.get(), &st);
		return finish_replacement(r, log.get(), st, "ACT.LOG", keeping(), no_stop_);
	}
	record_keeping keeping()
	{
		records_.open(at("ACT.LOG.run"), "", 0600);
		return record_keeping{&records_, &waits_};
	}
	std::optional<run_record> record() const
	{
		std::optional<run_record> r;
		record_refusal refused;
		EXPECT_FALSE(read_record(at("ACT.LOG.run"), &r, &refused));
		return r;
	}

	std::string dir_;
	journal records_;
	volatile sig_atomic_t no_stop_ = 0;
	wait_budget waits_{std::chrono::milliseconds(log_wait_seconds * 1000)};
};

TEST_F(Replacement, CarriesTheTailAndLeavesNoSecondName)
{
	put("ACT.LOG", "judged\r\nafter\r\nhalf a li");
	put("act_new.LOG", "trimmed\r\n");
	bool replaced;
	ASSERT_FALSE(replace(&replaced, 8));
	EXPECT_TRUE(replaced);
	EXPECT_EQ(get("ACT.LOG"), "trimmed\r\nafter\r\nhalf a li");
	EXPECT_FALSE(exists("act_new.LOG"));
	EXPECT_FALSE(exists("ACT.LOG.old"));
	// The record stays for the caller, saying what was carried.
	const std::optional<run_record> r = record();
	ASSERT_TRUE(r);
	EXPECT_TRUE(r->replacing);
	EXPECT_EQ(r->carried, 24);    // all of the old log
	EXPECT_EQ(r->carried_at, 25); // the end of the new one
}

// What stands at the second name already is taken for it only when it is
// another name of the old log; anything else stops the replacement.
TEST_F(Replacement, AFileInTheWayOfTheSecondNameIsNotTakenForIt)
{
	for (const bool the_log : {false, true}) {
		SCOPED_TRACE(the_log ? "a name of the old log" : "the sysop's file");
		put("ACT.LOG", "judged\r\nafter\r\n");
		put("act_new.LOG", "trimmed\r\n");
		if (the_log) {
			ASSERT_EQ(link(at("ACT.LOG").c_str(), at("ACT.LOG.old").c_str()), 0);
		} else {
			put("ACT.LOG.old", "notes\r\n");
		}
		bool replaced;
		maybe_problem p = replace(&replaced, 8);
		EXPECT_EQ(replaced, the_log);
		if (the_log) {
			EXPECT_FALSE(p);
			EXPECT_EQ(get("ACT.LOG"), "trimmed\r\nafter\r\n");
			EXPECT_FALSE(exists("ACT.LOG.old"));
		} else {
			ASSERT_TRUE(p);
			EXPECT_EQ(describe(*p), "Cannot link " + at("ACT.LOG.old") + ": " + strerror(EEXIST));
			EXPECT_EQ(get("ACT.LOG"), "judged\r\nafter\r\n");
			EXPECT_EQ(get("ACT.LOG.old"), "notes\r\n");
			unlink(at("ACT.LOG.old").c_str());
		}
		unlink(at("act_new.LOG").c_str());
	}
}

// A file put at the old log's second name after the rename is not removed
// for it: the run says so and leaves it.
TEST_F(Replacement, TheSecondNameIsRemovedOnlyWhileItStandsForTheOldLog)
{
	put("ACT.LOG", "judged\r\nafter\r\n");
	put("act_new.LOG", "trimmed\r\n");
	put("notes", "notes\r\n");
	// The directory is opened to sync it once the rename is done.
	at_next_open() = [this](const char *path) {
		if (path != dir_ || !exists("ACT.LOG.old") || exists("act_new.LOG"))
			return false;
		EXPECT_EQ(rename(at("notes").c_str(), at("ACT.LOG.old").c_str()), 0);
		return true;
	};
	bool replaced;
	maybe_problem p = replace(&replaced, 8);
	at_next_open() = nullptr;
	EXPECT_TRUE(replaced);
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot remove " + at("ACT.LOG.old") + ": the name no longer stands for the old log");
	EXPECT_EQ(get("ACT.LOG"), "trimmed\r\nafter\r\n");
	EXPECT_EQ(get("ACT.LOG.old"), "notes\r\n");
}

TEST_F(Replacement, ABoardThatHasTheLogOpenIsWaitedForThenRefused)
{
	put("ACT.LOG", "judged\r\n");
	put("act_new.LOG", "trimmed\r\n");
	const pid_t board = fork();
	if (board == 0) {
		int fd = open(at("ACT.LOG").c_str(), O_WRONLY);
		// Longer than log_wait_seconds, so the wait runs out while the board still has the log
		// open.
		sleep(30);
		_exit(fd >= 0 ? 0 : 1);
	}
	usleep(100000);
	bool replaced;
	maybe_problem p = replace(&replaced, 8);
	// The board is ended before the first ASSERT, which could otherwise return and leave it
	// running.
	kill(board, SIGKILL);
	waitpid(board, nullptr, 0);
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot replace ACT.LOG: another process holds it open");
	EXPECT_FALSE(replaced);
	EXPECT_EQ(get("ACT.LOG"), "judged\r\n");
	EXPECT_EQ(get("act_new.LOG"), "trimmed\r\n");
}

TEST_F(Replacement, ARunCutOffIsFinishedOnceAndNoMore)
{
	// The run had carried old[0, 17); a board wrote the rest after that.
	const std::string old = "judged\r\ncarried\r\nwritten after the cut\r\n";
	const std::string done = "trimmed\r\ncarried\r\nwritten after the cut\r\n";
	struct {
		const char *what;
		bool was_replaced;
		std::string now;
		std::string then;
	} const cases[] = {
		{"before the rename: the log whole", false, "", old},
		{"after it, the rest not carried", true, "trimmed\r\ncarried\r\n", done},
		{"after it, the rest carried, the second name not yet gone", true, done, done},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(at("ACT.LOG").c_str());
		run_record r = cut_off(c.was_replaced, old, 17, c.now);
		r.carried_at = 18; // the new log's end when old[0, 17) was in it
		EXPECT_FALSE(finish(r));
		EXPECT_EQ(get("ACT.LOG"), c.then);
		EXPECT_FALSE(exists("ACT.LOG.old"));
		EXPECT_FALSE(finish(r)) << "a second time finds nothing to do";
		EXPECT_EQ(get("ACT.LOG"), c.then);
	}
}

TEST_F(Replacement, AFinishingRunPutsTheRestAfterWhatTheBoardAppendedSinceTheRename)
{
	// The run had carried old[0, 17) to the new log's end, 18; then the
	// board appended to the new log, and the old one got a line more.
	const std::string old = "judged\r\ncarried\r\nwritten after the cut\r\n";
	for (const std::string appended : {"board\r\n", "the board wrote a longer line since\r\n"}) {
		SCOPED_TRACE(appended);
		unlink(at("ACT.LOG").c_str());
		run_record r = cut_off(true, old, 17, "trimmed\r\ncarried\r\n" + appended);
		r.carried_at = 18;
		EXPECT_FALSE(finish(r));
		EXPECT_EQ(get("ACT.LOG"), "trimmed\r\ncarried\r\n" + appended + "written after the cut\r\n");
		EXPECT_FALSE(exists("ACT.LOG.old"));
	}
}

TEST_F(Replacement, ASecondNameHeldOpenPastTheBudgetGetsWhatStandsCarriedAndStaysForTheNextRun)
{
	const std::string old = "judged\r\ncarried\r\n";
	run_record r = cut_off(true, old, 17, "trimmed\r\ncarried\r\n");
	r.carried_at = 18;
	// A board that opened the old log before the rename writes to it, and
	// keeps it open.
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	const pid_t board = fork();
	if (board == 0) {
		const int fd = open(at("ACT.LOG.old").c_str(), O_WRONLY | O_APPEND);
		const bool wrote = fd >= 0 && write(fd, "late\r\n", 6) == 6;
		(void)!write(ready[1], wrote ? "y" : "n", 1);
		sleep(30);
		_exit(0);
	}
	char c = 0;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	close(ready[1]);
	waits_ = wait_budget(std::chrono::milliseconds(300));
	maybe_problem p = finish(r);
	kill(board, SIGKILL);
	waitpid(board, nullptr, 0);
	ASSERT_EQ(c, 'y');
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot remove " + at("ACT.LOG.old") + ": " + second_name_held_reason);
	EXPECT_EQ(get("ACT.LOG"), "trimmed\r\ncarried\r\nlate\r\n");
	EXPECT_TRUE(exists("ACT.LOG.old"));
	// The record says what was carried: the next run, with nobody holding
	// the file, carries nothing twice.
	const std::optional<run_record> advanced = record();
	ASSERT_TRUE(advanced);
	EXPECT_EQ(advanced->carried, 23);
	EXPECT_EQ(advanced->carried_at, 24);
	waits_ = wait_budget(std::chrono::milliseconds(300));
	EXPECT_FALSE(finish(*advanced));
	EXPECT_EQ(get("ACT.LOG"), "trimmed\r\ncarried\r\nlate\r\n");
	EXPECT_FALSE(exists("ACT.LOG.old"));
}

TEST_F(Replacement, ASecondNameThatIsNotTheOldLogIsNotActedOn)
{
	run_record r = cut_off(true, "x\r\n", 0, "trimmed\r\n");
	r.log.dev += 1000; // another file than the second name's
	maybe_problem p = finish(r);
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot read " + at("ACT.LOG.old") + ": it is not the log the run replaced");
	EXPECT_TRUE(exists("ACT.LOG.old"));
	EXPECT_EQ(get("ACT.LOG"), "trimmed\r\n");
}

} // namespace

TEST_F(Replacement, AFileAtTheSecondNameIsTakenForTheOldLogOnlyWhenItHoldsWhatWasCarried)
{
	// The old log's file, but not holding the bytes the record says were
	// carried from it, or no longer of the log's owner alone: not the
	// run's.
	const struct {
		const char *what;
		std::function<void(run_record &)> change;
	} cases[] = {
		{"other bytes carried", [](run_record &r) { r.carried_crc ^= 1; }},
		{"another owner", [](run_record &r) { r.log_owner += 1; }},
		{"another name", [this](run_record &) { EXPECT_EQ(link(at("ACT.LOG.old").c_str(), at("notes").c_str()), 0); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		run_record r = cut_off(true, "judged\r\ncarried\r\nrest\r\n", 17, "trimmed\r\ncarried\r\n");
		c.change(r);
		maybe_problem p = finish(r);
		ASSERT_TRUE(p);
		EXPECT_EQ(describe(*p), "Cannot read " + at("ACT.LOG.old") + ": it is not the log the run replaced");
		EXPECT_EQ(get("ACT.LOG"), "trimmed\r\ncarried\r\n");
		EXPECT_TRUE(exists("ACT.LOG.old"));
		unlink(at("notes").c_str());
	}
}

TEST_F(Replacement, WithoutALeaseTheRecordTellsOfTheReplacementBeforeTheRename)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving the log to another user needs root";
	// A log of another user: no lease to be had, so the tail is carried
	// around the rename unheld; the record says so all the same.
	put("ACT.LOG", "judged\r\nafter\r\n");
	put("act_new.LOG", "trimmed\r\n");
	ASSERT_EQ(chown(at("ACT.LOG").c_str(), 4321, 4321), 0);
	ASSERT_EQ(chmod(at("ACT.LOG").c_str(), 0666), 0);
	ASSERT_EQ(chown(at("act_new.LOG").c_str(), 1234, 1234), 0);
	ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
	const file_id old = id("ACT.LOG"), fresh = id("act_new.LOG");
	const pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1234) != 0 || setuid(1234) != 0)
			_exit(2);
		bool replaced = false;
		const maybe_problem p = replace(&replaced, 8);
		_exit(!p && replaced ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_EQ(status, 0);
	EXPECT_EQ(get("ACT.LOG"), "trimmed\r\nafter\r\n");
	EXPECT_FALSE(exists("ACT.LOG.old"));
	// The record is the file of the user the run ran as.
	struct stat st;
	ASSERT_EQ(stat(at("ACT.LOG.run").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 1234u);
	run_record r;
	ASSERT_TRUE(parse_record(get("ACT.LOG.run"), &r));
	EXPECT_EQ(r.phase, run_phase::replacing);
	EXPECT_EQ(r.log, old);
	EXPECT_EQ(r.new_log, fresh);
	EXPECT_EQ(r.carried, 15);
	EXPECT_EQ(r.carried_at, 16); // the new log's end: the rest goes after it
}
