/*
 * Checks what run record is left on disk once a run is settled, and which leftover ".new" copy may
 * be deleted. The fixture opens a journal in a scratch directory; the tests act through that
 * journal and then look at the files themselves. A false result from write_own, settle and
 * clear_stale_copy counts as success.
 */
#include "journal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

class Journal : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = scratch_directory("journal_test");
		records_.open(path(), "ACT.LOG.run", 0640);
	}
	void TearDown() override { remove_scratch_directory(dir_); }
	std::string path() const { return dir_ + "/ACT.LOG.run"; }
	// Reads the record from the file, not from records_. A failed or refused read marks the test
	// failed but lets it go on; an empty result means no record is there.
	std::optional<run_record> on_disk() const
	{
		std::optional<run_record> r;
		record_refusal refused;
		if (read_record(path(), &r, &refused) || refused != record_refusal::none)
			ADD_FAILURE() << refusal_reason(refused);
		return r;
	}

	std::string dir_;
	journal records_;
};

run_record prepared_with_a_trials_additions()
{
	run_record r;
	r.log = {1, 2};
	r.log_read = 300;
	r.log_owner = 42;
	r.dated = r.dated_created = true;
	r.dated_path = "/bbs/122226.LOG";
	// A different path from the run's own dated_path, so the checks can tell the trial's additions
	// from the run's intent.
	r.left.dated = true;
	r.left.dated_path = "/bbs/122126.LOG";
	r.left.dated_file = {1, 9};
	r.left.added = 77;
	return r;
}

} // namespace

TEST_F(Journal, ARunEndsWithNoRecordOrOneHoldingOnlyATrialsAdditions)
{
	run_record r = prepared_with_a_trials_additions();
	ASSERT_FALSE(records_.write_own(r));
	EXPECT_EQ(on_disk(), r);
	EXPECT_TRUE(records_.ours());

	// The run is over; the trial's additions are still to be taken back.
	ASSERT_FALSE(records_.settle(leftover_record(r, {1, 3})));
	std::optional<run_record> left = on_disk();
	ASSERT_TRUE(left);
	EXPECT_EQ(left->phase, run_phase::done);
	EXPECT_EQ(left->log, (file_id{1, 3})) << "the log now at the log's path";
	EXPECT_EQ(left->left, r.left);
	EXPECT_FALSE(left->dated) << "nothing of the run's own intent is kept";

	// Once they are taken back, nothing is left.
	r.left = {};
	ASSERT_FALSE(records_.settle(leftover_record(r, {1, 3})));
	EXPECT_FALSE(on_disk());
	EXPECT_FALSE(records_.ours());
}

TEST_F(Journal, AStaleNewCopyGoesOnlyWhenItIsTheUsersPlainFile)
{
	const std::string fresh = path() + ".new";
	enum class kind { plain, another_name, another_user };
	for (const kind k : {kind::plain, kind::another_name, kind::another_user}) {
		SCOPED_TRACE(k == kind::plain ? "a plain file" : k == kind::another_name ? "a file with another name"
											: "another user's file");
		if (k == kind::another_user && geteuid() != 0)
			continue; // only root can give a file away
		// O_EXCL makes the open fail if the copy of the round before is still there, hence the
		// unlink that ends each round.
		owned_fd fd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
		ASSERT_TRUE(fd && write_all(fd.get(), "KADROVEN run", 12));
		if (k == kind::another_name) {
			ASSERT_EQ(link(fresh.c_str(), (dir_ + "/notes").c_str()), 0);
		}
		if (k == kind::another_user) {
			ASSERT_EQ(fchown(fd.get(), 65534, 65534), 0);
		}
		ASSERT_FALSE(records_.clear_stale_copy());
		// Gone for the plain file, still there for the other two.
		EXPECT_EQ(access(fresh.c_str(), F_OK) == 0, k != kind::plain);
		unlink(fresh.c_str());
	}
	EXPECT_FALSE(records_.clear_stale_copy()) << "none there";
}
