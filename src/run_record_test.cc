#include "run_record.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

run_record replacing_record(const std::string &old_link)
{
	run_record r;
	r.log = {2049, 77};
	r.log_read = 12345;
	r.phase = run_phase::replacing;
	r.replacing = true;
	r.new_log = {2049, 78};
	r.carried_crc = 4242;
	r.carried = 12400;
	r.carried_at = 9000;
	r.old_link = old_link;
	return r;
}

run_record full_record()
{
	run_record r = replacing_record("ACT.LOG.old");
	r.trial = true;
	r.dated = true;
	r.dated_path = "bbs/122226.LOG";
	r.dated_file = {3, 4};
	r.dated_before = 17;
	r.archiving = true;
	r.archive_path = "OLD LOGS/ARC.ZIP";
	r.entry_name = "122226.LOG";
	r.archive_suffix = ".k3a9f1";
	r.archive_temp = "OLD LOGS/ARC.ZIP.k3a9f1";
	r.archive_written = {7, 8};
	return r;
}

TEST(RunRecord, ReadsBackWhatItWrote)
{
	run_record plain;
	plain.log = {1, 2};
	plain.log_read = 0;
	run_record merged = full_record();
	merged.phase = run_phase::done;
	merged.left.dated = merged.left.dated_created = true;
	merged.left.dated_path = "bbs/122126.LOG";
	merged.left.dated_file = {5, 6};
	merged.left.dated_before = 17;
	merged.left.added = 300;
	merged.left.added_crc = 0xfffffff0;
	merged.left.entry = true;
	merged.left.archive_path = "OLD LOGS/ARC.ZIP";
	merged.left.entry_name = "122126.LOG";
	merged.left.archive_suffix = ".x1";
	merged.left.entry_after = {true, 317, 99};
	merged.dated_created = true;
	merged.entry_before = {true, 4000, 0xfffffffe};
	merged.archive_existed = true;
	merged.entry_kept = {true, 4100, 12345};
	merged.replacing = false;
	merged.carried_crc = 0;
	merged.new_log = {};
	merged.carried = merged.carried_at = 0;
	merged.old_link.clear();
	for (const run_record &r : {plain, replacing_record("ACT.LOG.old"), replacing_record("a b\nc 12 end\n"),
				   replacing_record(""), replacing_record("/x/" + std::string(3000, 'y')), full_record(),
				   merged}) {
		run_record back;
		ASSERT_TRUE(parse_record(record_text(r), &back)) << record_text(r);
		EXPECT_EQ(back, r);
	}
}

TEST(RunRecord, OnlyAWholeRecordIsRead)
{
	const std::string whole = record_text(full_record());
	run_record r;
	for (size_t n = 0; n < whole.size(); ++n)
		EXPECT_FALSE(parse_record(whole.substr(0, n), &r)) << n;
	const std::string bad[] = {
		whole + "more",
		"KADROVEN run record 1" + whole.substr(whole.find('\n')),
		"KADROVEN run record 2\nphase done\nlog 1 2 99999999999999999999 0 0\nend\n",
		"KADROVEN run record 2\nphase done\nlog 1 2 -3 0 0\nend\n",
		"KADROVEN run record 2\nphase done\nlog 1 2 3 0 4294967296\nend\n",
		"KADROVEN run record 2\nphase replacing\nlog 1 2 3 0 0\nnew 1 3 4 5 0\nold 99 ACT.LOG.old\nend\n",
		"KADROVEN run record 2\nphase replacing\nlog 1 2 3 0 0\nend\n",
		"KADROVEN run record 2\nphase prepared\nlog 1 2 3 0 0\nnew 1 3 4 5 0\nold 11 ACT.LOG.old\nend\n",
		"KADROVEN run record 2\nphase maybe\nlog 1 2 3 0 0\nend\n",
		"KADROVEN run record 2\nphase done\nlog 1  2 3 0 0\nend\n",
		"KADROVEN run record 2\nphase done\nlog 1 2 3 0 0\narchive 1 A 1 B 1 C 1 D\nentry 5 4294967296 made 0 0 none\nend\n",
	};
	for (const std::string &text : bad)
		EXPECT_FALSE(parse_record(text, &r)) << text;
}

class RecordFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = scratch_directory("run_record_test");
		path_ = dir_ + "/ACT.LOG.run";
	}
	void TearDown() override { remove_scratch_directory(dir_); }

	std::string dir_, path_;
};

TEST_F(RecordFile, IsWrittenInPlaceOfTheOldAndRemoved)
{
	std::optional<run_record> got;
	record_refusal refused;
	ASSERT_FALSE(read_record(path_, &got, &refused));
	EXPECT_FALSE(got);
	EXPECT_EQ(refused, record_refusal::none);

	// A half-written one of a run cut off is ours to replace.
	ASSERT_EQ(close(open((path_ + ".new").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
	run_record first;
	first.log = {5, 6};
	bool placed;
	ASSERT_FALSE(write_record(path_, first, 0640, &placed));
	EXPECT_TRUE(placed);
	ASSERT_FALSE(write_record(path_, replacing_record("ACT.LOG.old"), 0640, &placed));
	ASSERT_FALSE(read_record(path_, &got, &refused));
	ASSERT_TRUE(got);
	EXPECT_EQ(*got, replacing_record("ACT.LOG.old"));
	EXPECT_EQ(refused, record_refusal::none);
	struct stat st;
	ASSERT_EQ(stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);

	ASSERT_FALSE(remove_record(path_));
	EXPECT_NE(access(path_.c_str(), F_OK), 0);
	EXPECT_FALSE(remove_record(path_)); // none there

	// A half-written one of anybody else is not ours, whoever owns the log.
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a file to another user needs root";
	const std::string fresh = path_ + ".new";
	ASSERT_EQ(close(open(fresh.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
	ASSERT_EQ(chown(fresh.c_str(), 4321, 4321), 0);
	EXPECT_TRUE(write_record(path_, first, 0640, &placed));
	EXPECT_FALSE(placed);
	EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
}

// What stands at the record's name, and whether the run may act on it.
TEST_F(RecordFile, OnlyAWholeRecordOfOneLinkOfTheRunsOwnUserIsGiven)
{
	const run_record r = replacing_record("ACT.LOG.old");
	const std::string elsewhere = dir_ + "/elsewhere", text = record_text(r);
	auto put = [](const std::string &path, const std::string &data, uid_t owner) {
		const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
		ASSERT_EQ(fchown(fd, owner, owner), 0);
		close(fd);
	};
	struct plant {
		const char *what;
		std::function<void()> make;
		record_refusal want;
		bool needs_root;
	};
	const uid_t me = geteuid();
	const plant plants[] = {
		{"a whole record of the run's user", [&] { put(path_, text, me); }, record_refusal::none, false},
		{"a symbolic link to one", [&] { put(elsewhere, text, me); ASSERT_EQ(symlink("elsewhere", path_.c_str()), 0); },
		 record_refusal::not_regular, false},
		{"a directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, record_refusal::not_regular, false},
		{"a fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, record_refusal::not_regular, false},
		{"a second name of one", [&] { put(elsewhere, text, me); ASSERT_EQ(link(elsewhere.c_str(), path_.c_str()), 0); },
		 record_refusal::other_names, false},
		{"an empty file", [&] { put(path_, "", me); }, record_refusal::damaged, false},
		{"a record cut short", [&] { put(path_, text.substr(0, text.size() - 2), me); }, record_refusal::damaged, false},
		{"a record with more after it", [&] { put(path_, text + text, me); }, record_refusal::damaged, false},
		{"a file too big for a record", [&] { put(path_, text + std::string(70000, 'x'), me); },
		 record_refusal::damaged, false},
		// Root's run trims the board user's log: a record of that user
		// (or of anybody else) is not root's.
		{"a whole record of another user", [&] { put(path_, text, 4321); }, record_refusal::other_user, true},
		{"another user's second name of root's record",
		 [&] { put(elsewhere, text, me); ASSERT_EQ(link(elsewhere.c_str(), path_.c_str()), 0);
			 ASSERT_EQ(chown(elsewhere.c_str(), 4321, 4321), 0); },
		 record_refusal::other_names, true},
	};
	for (const plant &p : plants) {
		SCOPED_TRACE(p.what);
		if (p.needs_root && me != 0)
			continue;
		p.make();
		std::optional<run_record> got;
		record_refusal refused;
		EXPECT_FALSE(read_record(path_, &got, &refused));
		EXPECT_EQ(refused, p.want);
		EXPECT_EQ(bool(got), p.want == record_refusal::none);
		// A file that is not the user's own plain file is not removed
		// either (the run refuses a damaged one before it would).
		const bool own = p.want == record_refusal::none || p.want == record_refusal::damaged;
		EXPECT_FALSE(remove_record(path_));
		struct stat st;
		EXPECT_EQ(lstat(path_.c_str(), &st) != 0, own);
		if (lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			rmdir(path_.c_str());
		unlink(path_.c_str());
		unlink(elsewhere.c_str());
	}
}

} // namespace
