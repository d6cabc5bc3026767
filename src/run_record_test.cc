#include "run_record.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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
	std::string distrust;
	ASSERT_FALSE(read_record(path_, geteuid(), &got, &distrust));
	EXPECT_FALSE(got);

	// A half-written one of a run cut off is ours to replace.
	ASSERT_EQ(close(open((path_ + ".new").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
	run_record first;
	first.log = {5, 6};
	bool placed;
	ASSERT_FALSE(write_record(path_, first, geteuid(), getegid(), 0640, &placed));
	EXPECT_TRUE(placed);
	ASSERT_FALSE(write_record(path_, replacing_record("ACT.LOG.old"), geteuid(), getegid(), 0640, &placed));
	ASSERT_FALSE(read_record(path_, geteuid(), &got, &distrust));
	ASSERT_TRUE(got);
	EXPECT_EQ(*got, replacing_record("ACT.LOG.old"));
	EXPECT_TRUE(distrust.empty());
	struct stat st;
	ASSERT_EQ(stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_NE(access((path_ + ".new").c_str(), F_OK), 0);

	ASSERT_FALSE(remove_record(path_, geteuid()));
	EXPECT_NE(access(path_.c_str(), F_OK), 0);
	EXPECT_FALSE(remove_record(path_, geteuid())); // none there

	// One left half-written after it was given to the log's owner is the
	// run's too; one of anybody else is not.
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a file to another user needs root";
	for (uid_t left_by : {uid_t(4321), uid_t(1234)}) {
		const std::string fresh = path_ + ".new";
		ASSERT_EQ(close(open(fresh.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
		ASSERT_EQ(chown(fresh.c_str(), left_by, left_by), 0);
		maybe_problem p = write_record(path_, first, 4321, 4321, 0640, &placed);
		EXPECT_EQ(bool(p), left_by != 4321) << left_by;
		unlink(fresh.c_str());
	}
}

TEST_F(RecordFile, OneNotToBeTrustedIsNotGiven)
{
	bool placed;
	const run_record r = replacing_record("ACT.LOG.old");
	std::optional<run_record> got;
	std::string distrust;

	// A symlink at its name.
	ASSERT_FALSE(write_record(dir_ + "/elsewhere", r, geteuid(), getegid(), 0600, &placed));
	ASSERT_EQ(symlink("elsewhere", path_.c_str()), 0);
	EXPECT_FALSE(read_record(path_, geteuid(), &got, &distrust));
	EXPECT_FALSE(got);
	EXPECT_NE(distrust.find("a symbolic link"), std::string::npos) << distrust;
	ASSERT_EQ(unlink(path_.c_str()), 0);

	// A second name.
	ASSERT_EQ(link((dir_ + "/elsewhere").c_str(), path_.c_str()), 0);
	EXPECT_FALSE(read_record(path_, geteuid(), &got, &distrust));
	EXPECT_FALSE(got);
	EXPECT_NE(distrust.find("other names"), std::string::npos) << distrust;
	ASSERT_EQ(unlink(path_.c_str()), 0);

	// Not a record.
	ASSERT_EQ(close(open(path_.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
	EXPECT_FALSE(read_record(path_, geteuid(), &got, &distrust));
	EXPECT_FALSE(got);
	EXPECT_NE(distrust.find("not a record"), std::string::npos) << distrust;

	// Another user's: not read, and not removed.
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a file to another user needs root";
	ASSERT_FALSE(write_record(path_, r, 4321, 4321, 0600, &placed));
	EXPECT_FALSE(read_record(path_, 1234, &got, &distrust));
	EXPECT_NE(distrust.find("another user"), std::string::npos) << distrust;
	EXPECT_FALSE(remove_record(path_, 1234));
	EXPECT_EQ(access(path_.c_str(), F_OK), 0);
	// The log's owner's is the run's.
	EXPECT_FALSE(read_record(path_, 4321, &got, &distrust));
	EXPECT_TRUE(got);
}

} // namespace
