/*
 * Runs check_record() over records built in memory, with a scratch directory on the disk because
 * names are judged by the stat of the directory they lie in. The fixture makes the log and the
 * expectations, genuine() gives a record that passes, and additions() fills in what a trial left.
 * One test varies the genuine record in ways that must still pass; the other spoils it case by
 * case and names the refusal wanted. Since check_record() looks at numbers, then the log's
 * identity, then names, a case meant for a later check must keep the earlier ones satisfied. The
 * last test takes the two name helpers alone.
 */
#include "record_scope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

class RecordScope : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = scratch_directory("record_scope_test");
		// Only the log and its directory have to exist: the dated file and the second name are
		// judged by directory and base name, the archive by its text alone.
		const std::string log = dir_ + "/ACT.LOG";
		const int fd = open(log.c_str(), O_CREAT | O_WRONLY, 0600);
		if (fd < 0 || fstat(fd, &expect_.log_stat) != 0)
			set_up_failed("the log");
		close(fd);
		// The directory below serves both ways: "x/.." must resolve to the log's own directory,
		// while a file inside "x" must be refused.
		if (stat(dir_.c_str(), &expect_.log_directory) != 0 || mkdir((dir_ + "/x").c_str(), 0700) != 0)
			set_up_failed("the log's directory");
		expect_.extension = ".LOG";
		// The log is no link here, so the directory of its path and that of its file are the same.
		expect_.target_directory = expect_.log_directory;
		expect_.target_name = "ACT.LOG";
	}
	void TearDown() override { remove_scratch_directory(dir_); }

	// A record as a run of ACT.LOG writes it once its log is replaced and
	// its archive step has begun.
	run_record genuine() const
	{
		run_record r;
		r.log = id_of(expect_.log_stat);
		r.log_read = 5000;
		r.dated = true;
		r.dated_path = dir_ + "/022826.LOG";
		// The inode numbers are made up from the log's, +1 here and +2 for the new log, because
		// numbers_hold() refuses a dated file that is the log or the new log. They are compared
		// only within the record, never with a file on the disk.
		r.dated_file = {r.log.dev, r.log.ino + 1};
		// With a size before the run, dated_created has to stay false: a file the run made starts
		// at 0 bytes.
		r.dated_before = 300;
		r.archiving = true;
		r.archive_path = "/srv/old logs/ARC.ZIP";
		r.entry_name = "022826.LOG";
		r.archive_suffix = ".k3a9f1";
		// Exactly archive_path followed by archive_suffix, the first of the two forms names_hold()
		// takes, so no link at the archive's path matters.
		r.archive_temp = "/srv/old logs/ARC.ZIP.k3a9f1";
		r.entry_before = {true, 4000, 0xfffffffe};
		r.entry_kept = {true, 4100, 12};
		r.replacing = true;
		r.new_log = {r.log.dev, r.log.ino + 2};
		// The old log's bytes from 5000 to 5100 were carried, 100 in all, so the new log must have
		// held at least 100 bytes by then; 900 does.
		r.carried = 5100;
		r.carried_at = 900;
		// The second name must be the log file's own name with ".old" after it, in the directory
		// of that file.
		r.old_link = dir_ + "/ACT.LOG.old";
		return r;
	}

	// What a trial of ACT.LOG left to take back.
	trial_additions additions(const run_record &r) const
	{
		// Both dated and entry are set, since the checks pass over the fields of a part that is
		// not.
		trial_additions t;
		t.dated = true;
		t.dated_path = dir_ + "/022726.LOG";
		t.dated_file = r.dated_file;
		t.dated_before = 20;
		t.added = 700;
		t.entry = true;
		t.archive_path = r.archive_path;
		t.entry_name = "022726.LOG";
		t.archive_suffix = ".zz0912";
		t.entry_before = t.entry_kept = t.entry_after = {true, 900, 3};
		return t;
	}

	std::string dir_;
	record_expectations expect_;
};

TEST_F(RecordScope, AGenuineRecordIsActedOn)
{
	EXPECT_EQ(check_record(genuine(), expect_), record_refusal::none);
	// Before the replacement, without an archive step, and a trial.
	run_record r = genuine();
	// Carried lengths and the second name are checked only while replacing is set; with it on, a
	// carried of 0 would fall below log_read and be refused.
	r.replacing = false;
	r.new_log = {};
	r.carried = r.carried_at = 0;
	r.old_link.clear();
	EXPECT_EQ(check_record(r, expect_), record_refusal::none);
	// A trial is accepted only because replacing is already off. The archive fields keep their
	// values, but go unchecked once archiving is false.
	r.trial = true;
	r.archiving = false;
	EXPECT_EQ(check_record(r, expect_), record_refusal::none);
	// Done, with a trial's additions left to take back; and a replacement
	// whose old log could not be given a second name.
	r = genuine();
	r.left = additions(r);
	EXPECT_EQ(check_record(r, expect_), record_refusal::none);
	// An empty second name is allowed; any other must pass the directory and name checks.
	r.old_link.clear();
	EXPECT_EQ(check_record(r, expect_), record_refusal::none);
	// Named by another path to the same directory.
	r = genuine();
	// Directories are compared by stat, not by spelling, and the base name is taken after the last
	// slash, so both of these detours lead to the same names.
	r.dated_path = dir_ + "/x/../022826.LOG";
	r.old_link = dir_ + "/./ACT.LOG.old";
	EXPECT_EQ(check_record(r, expect_), record_refusal::none);
	// Of the log that replaced the one it trimmed.
	r = genuine();
	// The log at the path is now the record's new log, and the trimmed one gets another inode.
	// With the log's inode as n, the record holds n+7 for the old log, n for the new and n+1 for
	// the dated file, still three different files.
	r.new_log = r.log;
	r.log.ino += 7;
	EXPECT_EQ(check_record(r, expect_), record_refusal::none);
}

TEST_F(RecordScope, EachForgedFieldRefusesTheRecord)
{
	using R = record_refusal;
	// The numbers sit close to the limits where they can: carried_at of 99 is one short of the 100
	// bytes carried, and carried is one below log_read. The case of another log shifts both inodes
	// by 9, so that the two logs still differ and the refusal is other_log, not damaged.
	const struct {
		const char *what;
		// A std::function, because some of the lambdas capture the fixture to reach dir_ and so
		// cannot be plain function pointers.
		std::function<void(run_record &)> forge;
		record_refusal want;
	} cases[] = {
		// Numbers no run writes.
		{"a log read past any file", [](run_record &r) { r.log_read = INT64_MAX; }, R::damaged},
		{"a size before past any file", [](run_record &r) { r.dated_before = INT64_MAX - 1; }, R::damaged},
		{"a made dated file with a size before", [](run_record &r) { r.dated_created = true; }, R::damaged},
		{"an entry past what the archive holds", [](run_record &r) { r.entry_before.size = INT64_MAX; },
		 R::damaged},
		{"a kept entry past it", [](run_record &r) { r.entry_kept.size = uint64_t(UINT32_MAX) + 1; }, R::damaged},
		{"a carried length before the text judged", [](run_record &r) { r.carried = r.log_read - 1; }, R::damaged},
		{"a carried length past any file", [](run_record &r) { r.carried = INT64_MAX; }, R::damaged},
		{"the rest going before what was carried", [](run_record &r) { r.carried_at = 99; }, R::damaged},
		{"a place for the rest past any file", [](run_record &r) { r.carried_at = INT64_MAX; }, R::damaged},
		{"the new log the old one", [](run_record &r) { r.new_log = r.log; }, R::damaged},
		{"a trial that replaced its log", [](run_record &r) { r.trial = true; }, R::damaged},
		{"the dated file the log", [](run_record &r) { r.dated_file = r.log; }, R::damaged},
		{"the dated file the new log", [](run_record &r) { r.dated_file = r.new_log; }, R::damaged},
		{"an archive step without a dated file", [](run_record &r) { r.dated = false; }, R::damaged},
		// Another log's.
		{"another log", [](run_record &r) { r.log.ino += 9; r.new_log.ino += 9; }, R::other_log},
		// Names that are not the run's.
		{"a dated file elsewhere", [](run_record &r) { r.dated_path = "/etc/022826.LOG"; }, R::not_own_name},
		{"a dated file in a directory below", [&](run_record &r) { r.dated_path = dir_ + "/x/022826.LOG"; },
		 R::not_own_name},
		{"a dated file not of a date", [&](run_record &r) { r.dated_path = dir_ + "/023026.LOG"; },
		 R::not_own_name},
		{"a dated file of month 13", [&](run_record &r) { r.dated_path = dir_ + "/130126.LOG"; },
		 R::not_own_name},
		{"a dated file of another extension", [&](run_record &r) { r.dated_path = dir_ + "/022826.TXT"; },
		 R::not_own_name},
		{"the log as the dated file", [&](run_record &r) { r.dated_path = dir_ + "/ACT.LOG"; }, R::not_own_name},
		{"an entry of another name", [](run_record &r) { r.entry_name = "secrets"; }, R::not_own_name},
		{"a relative archive", [](run_record &r) { r.archive_path = "ARC.ZIP"; r.archive_temp = "ARC.ZIP.k3a9f1"; },
		 R::not_own_name},
		{"a temporary elsewhere", [](run_record &r) { r.archive_temp = "/etc/shadow"; }, R::not_own_name},
		{"a temporary of another suffix", [](run_record &r) { r.archive_temp = "/srv/old logs/ARC.ZIP.other"; },
		 R::not_own_name},
		{"a suffix not of the run's form",
		 [](run_record &r) { r.archive_suffix = "/../../etc/passwd"; r.archive_temp = r.archive_path + r.archive_suffix; },
		 R::not_own_name},
		{"an upper case suffix", [](run_record &r) { r.archive_suffix = ".K3A9F1"; r.archive_temp = r.archive_path + ".K3A9F1"; },
		 R::not_own_name},
		{"a second name elsewhere", [](run_record &r) { r.old_link = "/home/board/notes"; }, R::not_own_name},
		{"the log as the second name", [&](run_record &r) { r.old_link = dir_ + "/ACT.LOG"; }, R::not_own_name},
		{"a second name in a directory below", [&](run_record &r) { r.old_link = dir_ + "/x/ACT.LOG.old"; },
		 R::not_own_name},
		{"a relative second name", [](run_record &r) { r.old_link = "ACT.LOG.old"; }, R::not_own_name},
		{"a relative dated file", [](run_record &r) { r.dated_path = "022826.LOG"; }, R::not_own_name},
		// A trial's additions.
		{"an owner past any user", [](run_record &r) { r.log_owner = uint64_t(1) << 40; }, R::damaged},
		{"an addition past any file", [](run_record &r) { r.left.added = INT64_MAX; }, R::damaged},
		{"a trial's size before past any file", [](run_record &r) { r.left.dated_before = -1; }, R::damaged},
		{"a trial's entry past the archive", [](run_record &r) { r.left.entry_after.size = INT64_MAX; }, R::damaged},
		{"a trial's dated file elsewhere", [](run_record &r) { r.left.dated_path = "/etc/passwd"; }, R::not_own_name},
		{"a trial's entry of another name", [](run_record &r) { r.left.entry_name = "KEYS"; }, R::not_own_name},
		{"a trial's relative archive", [](run_record &r) { r.left.archive_path = "A.ZIP"; }, R::not_own_name},
		{"a trial's suffix of a path", [](run_record &r) { r.left.archive_suffix = "/../x"; }, R::not_own_name},
	};
	for (const auto &c : cases) {
		run_record r = genuine();
		// The additions go in before the forging, so that a forged field of r.left belongs to a
		// part marked present; a dated_before of -1 would pass unseen if left.dated were false.
		r.left = additions(r);
		c.forge(r);
		EXPECT_EQ(check_record(r, expect_), c.want) << c.what;
	}
}

TEST(DatedNames, AreSixDigitsOfADateAndTheLogsExtension)
{
	EXPECT_TRUE(is_dated_name("022828.LOG", ".LOG"));
	EXPECT_TRUE(is_dated_name("022928.LOG", ".LOG")); // 1928 was a leap year
	// A log without an extension has dated names of just the six digits.
	EXPECT_TRUE(is_dated_name("123199", ""));
	// In turn: 29 February in a year without one, month 0, day 0, a digit too many, one too few, a
	// letter among the digits, the extension in another case, text after it, and no extension at
	// all.
	for (const char *name : {"022926.LOG", "000126.LOG", "010026.LOG", "0101260.LOG", "01012.LOG", "0a0126.LOG",
				 "010126.log", "010126.LOG.old", "010126"})
		EXPECT_FALSE(is_dated_name(name, ".LOG")) << name;
	EXPECT_TRUE(is_temp_suffix(".k3a9f1"));
	// The length must be exactly 7 with the dot, so 6 and 8 fail; "k3a9f1x" has the length but no
	// dot, and a slash would let the suffix lead to another directory.
	for (const char *suffix : {"", ".k3a9f", ".k3a9f12", "k3a9f1x", ".k3a/f1", ".K3A9F1"})
		EXPECT_FALSE(is_temp_suffix(suffix)) << suffix;
}

} // namespace
