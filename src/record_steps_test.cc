/*
 * Takes record_steps through write_intent() and finish() on real files in a scratch directory,
 * then reads the record back from the disk, so that what a later run would find is what gets
 * checked. The fixture keeps the log open throughout, as finish() takes the log's identity from
 * its descriptor. The tests cover the intent for each kind of dated file, a run that keeps no
 * record, and what stays of the record at the end.
 */
#include "record_steps.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "file_ops.h"

namespace {

class RecordSteps : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = scratch_directory("record_steps_test");
		log_ = make("ACT.LOG", "the log\r\n");
		ASSERT_EQ(fstat(log_.get(), &log_stat_), 0);
		steps_.open(record(), "ACT.LOG.run", 0600);
	}
	void TearDown() override { remove_scratch_directory(dir_); }

	std::string at(const char *name) const { return dir_ + "/" + name; }
	std::string record() const { return at("ACT.LOG.run"); }
	// Opened for reading too, since finish() reads the added bytes back through this descriptor
	// for their CRC. Truncating lets a case start afresh under a name used before.
	owned_fd make(const char *name, const std::string &text) const
	{
		owned_fd fd(open(at(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
		if (!fd || pwrite(fd.get(), text.data(), text.size(), 0) != ssize_t(text.size()))
			set_up_failed("a test file");
		return fd;
	}
	// No record at the path gives an empty result and no failure; one that cannot be read or is
	// refused fails the test.
	std::optional<run_record> on_disk() const
	{
		std::optional<run_record> r;
		record_refusal refused;
		if (read_record(record(), &r, &refused) || refused != record_refusal::none)
			ADD_FAILURE() << refusal_reason(refused);
		return r;
	}
	// The intent keeps the pointer, not a copy, so the stat passed in must outlive it.
	run_intent intent(const struct stat *dated_before, bool dated = true) const
	{
		run_intent i;
		i.log = log_stat_;
		// The length of "the log\r\n", the whole log.
		i.log_read = 9;
		i.dated_path = at("010294.LOG");
		i.dated = dated;
		i.dated_before = dated_before;
		return i;
	}

	std::string dir_;
	owned_fd log_;
	struct stat log_stat_ {};
	record_steps steps_;
};

TEST_F(RecordSteps, TheIntentTellsTheDatedFileAsFoundOrAsOneToMake)
{
	// Made-up values will do: write_intent() takes the device, inode and size from the stat and
	// does not open the dated file.
	struct stat existing {};
	existing.st_dev = 7;
	existing.st_ino = 8;
	existing.st_size = 5;
	const struct {
		const char *what;
		run_intent in;
		bool dated, created;
		file_id file;
		int64_t before;
	} cases[] = {
		{"one to add to", intent(&existing), true, false, {7, 8}, 5},
		{"one to make", intent(nullptr), true, true, {}, 0},
		{"none", intent(nullptr, false), false, false, {}, 0},
	};
	for (const auto &c : cases) {
		// A new object for each case, because write_intent() sets the dated fields only when there
		// is a dated file; a reused one would carry dated = true from the second case into the
		// third.
		record_steps steps;
		steps.open(record(), "", 0600);
		// An empty zip_path skips the archive step. A maybe_problem is true when there is a
		// problem, so false means success.
		ASSERT_FALSE(steps.write_intent({false, true, "", "", ""}, c.in)) << c.what;
		const std::optional<run_record> r = on_disk();
		ASSERT_TRUE(r) << c.what;
		EXPECT_EQ(r->phase, run_phase::prepared) << c.what;
		EXPECT_EQ(r->log, id_of(log_stat_)) << c.what;
		EXPECT_EQ(r->log_read, 9) << c.what;
		EXPECT_EQ(r->dated, c.dated) << c.what;
		EXPECT_EQ(r->dated_created, c.created) << c.what;
		EXPECT_EQ(r->dated_file, c.file) << c.what;
		EXPECT_EQ(r->dated_before, c.before) << c.what;
		EXPECT_EQ(r->dated_path, c.dated ? absolute_path(at("010294.LOG")) : "") << c.what;
	}
}

TEST_F(RecordSteps, NoRecordIsWrittenForARunThatKeepsNone)
{
	ASSERT_FALSE(steps_.write_intent({}, intent(nullptr)));
	EXPECT_NE(access(record().c_str(), F_OK), 0);
	// Returns before it looks at the descriptors, so even a saving trial with no dated file leaves
	// nothing on the disk.
	EXPECT_FALSE(steps_.finish(true, -1, "", log_.get(), "ACT.LOG"));
	EXPECT_NE(access(record().c_str(), F_OK), 0);
}

// A saving trial's record keeps what it added to the dated file, while the
// dated file's name still holds it; any other end of the run removes it.
TEST_F(RecordSteps, ARunsEndKeepsOnlyASavingTrialsAdditionsWhereTheyStand)
{
	const struct {
		const char *what;
		bool saving_trial, moved_away;
		bool kept;
	} cases[] = {
		{"a saving trial", true, false, true},
		{"a saving trial whose dated file was moved", true, true, false},
		{"a run that is no trial", false, false, false},
	};
	for (const auto &c : cases) {
		owned_fd dated = make("010294.LOG", "old\r\n");
		struct stat before;
		ASSERT_EQ(fstat(dated.get(), &before), 0);
		record_steps steps;
		steps.open(record(), "", 0600);
		ASSERT_FALSE(steps.write_intent({c.saving_trial, true, "", "", ""}, intent(&before))) << c.what;
		const std::string added = "aged\r\n";
		// Written at offset 5, right after "old\r\n": the file grows to 11 bytes, and finish()
		// works out 11 - 5 = 6 added.
		ASSERT_EQ(pwrite(dated.get(), added.data(), added.size(), 5), ssize_t(added.size()));
		if (c.moved_away) {
			// The descriptor still reaches the file, but its old name no longer does, so no
			// additions are noted and the record goes.
			ASSERT_EQ(rename(at("010294.LOG").c_str(), at("elsewhere").c_str()), 0);
		}
		ASSERT_FALSE(steps.finish(c.saving_trial, dated.get(), at("010294.LOG"), log_.get(), "ACT.LOG")) << c.what;
		const std::optional<run_record> r = on_disk();
		ASSERT_EQ(bool(r), c.kept) << c.what;
		if (c.kept) {
			EXPECT_EQ(r->phase, run_phase::done);
			EXPECT_TRUE(r->left.dated);
			EXPECT_EQ(r->left.dated_before, 5);
			EXPECT_EQ(r->left.added, int64_t(added.size()));
			// The CRC covers the 6 added bytes alone, not the 5 that stood before them.
			EXPECT_EQ(r->left.added_crc,
				  uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(added.data()), added.size())));
		}
		// Only one of the two names exists after a case, so the result of either unlink is
		// ignored.
		unlink(at("010294.LOG").c_str());
		unlink(at("elsewhere").c_str());
	}
}

} // namespace
