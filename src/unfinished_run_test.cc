#include "unfinished_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "file_ops.h"
#include "test_support.h"

namespace {

// A log, its dated file and what a cut-off run's record says of them.
class UnfinishedRun : public ::testing::Test {
protected:
	void SetUp() override { dir_ = scratch_directory("unfinished_run_test"); }
	void TearDown() override { remove_scratch_directory(dir_); }

	std::string at(const std::string &name) const { return dir_ + "/" + name; }
	void put(const std::string &name, const std::string &text) const
	{
		owned_fd fd(open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
		ASSERT_TRUE(fd && write_all(fd.get(), text.data(), text.size()));
	}
	// What the file holds; "(none)" when it is not there.
	std::string get(const std::string &name) const
	{
		owned_fd fd(open(at(name).c_str(), O_RDONLY | O_CLOEXEC));
		return fd ? contents(fd.get()) : "(none)";
	}
	file_id id(const std::string &name) const
	{
		struct stat st {};
		stat(at(name).c_str(), &st);
		return id_of(st);
	}

	// A record of a run over ACT.LOG that added to the dated file 122526.LOG
	// (made by it, or found holding before bytes).
	run_record dated_record(bool made, int64_t before) const
	{
		run_record r;
		r.log = id("ACT.LOG");
		r.log_owner = geteuid();
		r.dated = true;
		r.dated_path = at("122526.LOG");
		r.dated_file = id("122526.LOG");
		r.dated_before = before;
		r.dated_created = made;
		return r;
	}

	// The run records its archive step: the dated file into 122526.LOG of
	// the archive zip, by way of the temporary zip + ".cutoff".
	static void record_archive_step(run_record *r, const std::string &zip)
	{
		r->archiving = true;
		r->archive_path = zip;
		r->entry_name = "122526.LOG";
		r->archive_suffix = ".cutoff";
		r->archive_temp = zip + ".cutoff";
	}

	// The run's working copy takes the log's place, as r tells from now
	// on; the old log's second name is gone already.
	void replace_log(run_record *r) const
	{
		put("act_new.LOG", "log\r\n");
		r->replacing = true;
		r->new_log = id("act_new.LOG");
		r->old_link = at("ACT.LOG.old");
		if (rename(at("act_new.LOG").c_str(), at("ACT.LOG").c_str()) != 0)
			set_up_failed("the working copy's rename");
	}

	// The next run over ACT.LOG, saving aged entries (to the dated file
	// dated) or not ("").
	maybe_problem finish(const run_record &r, const std::string &dated, std::vector<std::string> *notes,
			     trial_additions *left = nullptr)
	{
		log_ = owned_fd(open(at("ACT.LOG").c_str(), O_RDWR | O_CLOEXEC));
		finding_run run;
		run.log = log_.get();
		fstat(log_.get(), &run.log_stat);
		run.log_name = "ACT.LOG";
		run.saves_aged = !dated.empty();
		run.owner = {geteuid(), getegid(), 0644};
		run.stop = &stop_;
		records_.open(at("ACT.LOG.run"), "", 0600);
		run.keeping = record_keeping{&records_, &waits_};
		trial_additions kept;
		return finish_unfinished_run(r, run, notes, left ? left : &kept);
	}

	std::string dir_;
	owned_fd log_;
	volatile sig_atomic_t stop_ = 0;
	journal records_;
	wait_budget waits_{std::chrono::seconds(10)};
};

} // namespace

TEST_F(UnfinishedRun, WhatARunAddedToItsDatedFileGoesUnlessItsLogWasReplacedOrTheFileIsAnotherNow)
{
	struct {
		const char *what;
		bool made;              // the run made the dated file
		bool trial_done;        // a /T trial that was done
		bool replaced;          // the run's working copy took the log's place
		bool another_file;      // the dated file's name stands for another file now
		const char *next_dated; // where the next run adds aged entries
		const char *then;       // what the dated file holds afterwards
		bool told;              // a note tells of a file left as it is
	} const cases[] = {
		{"a dated file the run made goes", true, false, false, false, "122526.LOG", "(none)", false},
		{"one it found is cut back", false, false, false, false, "122526.LOG", "earlier\r\n", false},
		{"whatever the next run's options", false, false, false, false, "", "earlier\r\n", false},
		{"another file at its name is left and told", false, false, false, true, "122526.LOG", "another\r\n",
		 true},
		{"a trial's, where the next run adds", false, true, false, false, "122526.LOG", "earlier\r\n", false},
		{"a trial's, whatever the day of the next run that saves aged entries", false, true, false, false,
		 "010127.LOG", "earlier\r\n", false},
		{"a trial's stays when the next run saves none", false, true, false, false, "", "earlier\r\naged\r\n",
		 false},
		{"a replaced log's dated file holds its aged entries", false, false, true, false, "122526.LOG",
		 "earlier\r\naged\r\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		put("ACT.LOG", "log\r\n");
		put("122526.LOG", c.made ? "" : "earlier\r\n");
		run_record r = dated_record(c.made, c.made ? 0 : 9);
		if (c.trial_done) {
			// What a trial leaves: its additions recorded, to take back.
			r.phase = run_phase::done;
			r.trial = true;
			r.left.dated = true;
			r.left.dated_path = r.dated_path;
			r.left.dated_file = r.dated_file;
			r.left.dated_before = 9;
			r.left.added = 6;
			r.left.added_crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>("aged\r\n"), 6));
			r.dated = false;
		}
		if (c.replaced)
			replace_log(&r);
		owned_fd dated(open(at("122526.LOG").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
		ASSERT_TRUE(dated && write_all(dated.get(), "aged\r\n", 6));
		if (c.another_file) {
			put("other", "another\r\n");
			ASSERT_EQ(rename(at("other").c_str(), at("122526.LOG").c_str()), 0);
		}
		std::vector<std::string> notes;
		maybe_problem p = finish(r, c.next_dated, &notes);
		EXPECT_FALSE(p) << describe(*p);
		EXPECT_EQ(get("122526.LOG"), c.then);
		EXPECT_EQ(get("ACT.LOG"), "log\r\n");
		ASSERT_EQ(notes.size(), c.told ? 1u : 0u);
		if (c.told) {
			EXPECT_EQ(notes[0], at("122526.LOG") + ": not the dated file of the unfinished run; left as it is");
		}
		unlink(at("122526.LOG").c_str());
	}
}

TEST_F(UnfinishedRun, AnEmptyDatedFileThatARunWithAReplacedLogMadeGoes)
{
	for (const bool empty : {true, false}) {
		SCOPED_TRACE(empty ? "empty" : "holding aged entries");
		put("ACT.LOG", "old\r\n");
		put("122526.LOG", empty ? "" : "aged\r\n");
		run_record r = dated_record(true, 0);
		replace_log(&r);
		std::vector<std::string> notes;
		maybe_problem p = finish(r, "122526.LOG", &notes);
		EXPECT_FALSE(p) << describe(*p);
		EXPECT_EQ(get("122526.LOG"), empty ? "(none)" : "aged\r\n");
		EXPECT_TRUE(notes.empty());
		unlink(at("122526.LOG").c_str());
	}
}

TEST_F(UnfinishedRun, ARecordIsOfTheLogItTrimmedOrOfTheOneThatReplacedIt)
{
	put("ACT.LOG", "log\r\n");
	put("act_new.LOG", "log\r\n");
	put("OTHER.LOG", "log\r\n");
	run_record r;
	r.log = id("ACT.LOG");
	r.log_owner = geteuid();
	struct stat st {};
	ASSERT_EQ(stat(at("ACT.LOG").c_str(), &st), 0);
	EXPECT_TRUE(record_is_of(r, st));
	ASSERT_EQ(stat(at("act_new.LOG").c_str(), &st), 0);
	EXPECT_FALSE(record_is_of(r, st)) << "before the record tells of a replacement";
	r.replacing = true;
	r.new_log = id("act_new.LOG");
	EXPECT_TRUE(record_is_of(r, st));
	ASSERT_EQ(stat(at("OTHER.LOG").c_str(), &st), 0);
	EXPECT_FALSE(record_is_of(r, st));
}

namespace {

// The entry 122526.LOG of LOGS.ZIP as it stands.
entry_state entry_in(const std::string &zip)
{
	entry_state state;
	if (archive_entry_state_of(zip, "122526.LOG", &state))
		set_up_failed("an archive's entry read");
	return state;
}

} // namespace

TEST_F(UnfinishedRun, AnArchiveEntryIsPutBackOrFinishedByWhetherTheLogWasReplaced)
{
	const archive_owner owner{geteuid(), getegid(), 0644};
	struct {
		const char *what;
		bool replaced;       // the run's working copy took the log's place
		bool archived;       // the run's archive step was done
		bool archive_copied; // the archive is another file since (same content)
		bool entry_as_before;
		bool told;
	} const cases[] = {
		{"cut off before the replacement: the entry is put back", false, true, false, true, false},
		{"an archive that is another file since is left and told", false, true, true, false, true},
		{"replaced, archive step not done: it is done now", true, false, false, false, false},
		{"replaced, archive step done: the dated file goes", true, true, false, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string zip = at("LOGS.ZIP");
		put("ACT.LOG", "log\r\n");
		put("122526.LOG", "earlier\r\n");
		{
			owned_fd earlier(open(at("122526.LOG").c_str(), O_RDONLY | O_CLOEXEC));
			ASSERT_FALSE(archive_add(zip, earlier.get(), "122526.LOG", owner, ".first", nullptr, nullptr,
						 nullptr));
		}
		const entry_state before = entry_in(zip);
		// The run adds aged entries to its dated file and records the
		// archive step.
		put("122526.LOG", "aged\r\n");
		run_record r = dated_record(true, 0);
		record_archive_step(&r, zip);
		r.entry_before = before;
		r.archive_existed = true;
		if (c.archived) {
			owned_fd dated(open(at("122526.LOG").c_str(), O_RDONLY | O_CLOEXEC));
			dev_t dev = 0;
			ino_t ino = 0;
			ASSERT_FALSE(
				archive_add(zip, dated.get(), "122526.LOG", owner, ".cutoff", &dev, &ino, nullptr));
			r.archive_written = file_id{uint64_t(dev), uint64_t(ino)};
		}
		if (c.archive_copied) {
			const std::string copy = "cp '" + zip + "' '" + zip + ".copy' && mv '" + zip + ".copy' '" + zip + "'";
			ASSERT_EQ(std::system(copy.c_str()), 0);
		}
		if (c.replaced)
			replace_log(&r);
		const entry_state with_aged = c.archived ? entry_in(zip) : entry_state{};
		std::vector<std::string> notes;
		maybe_problem p = finish(r, "122526.LOG", &notes);
		EXPECT_FALSE(p) << describe(*p);
		const entry_state now = entry_in(zip);
		if (c.entry_as_before) {
			EXPECT_EQ(now, before);
		} else {
			EXPECT_TRUE(now.exists);
			EXPECT_EQ(now.size, before.size + 6) << "the entry holds the aged entries once";
			if (c.archived) {
				EXPECT_EQ(now, with_aged);
			}
		}
		EXPECT_EQ(get("122526.LOG"), "(none)") << "the dated file the run made goes";
		ASSERT_EQ(notes.size(), c.told ? 1u : 0u);
		if (c.told) {
			EXPECT_EQ(notes[0], zip + ": replaced since the run wrote it; left as it is");
		}
		unlink(at("122526.LOG").c_str());
		unlink(zip.c_str());
	}
}

TEST_F(UnfinishedRun, ADatedFileGoesAsArchivedOnlyWhenTheEntryIsFoundToHoldIt)
{
	const archive_owner owner{geteuid(), getegid(), 0644};
	for (const bool by_the_run : {true, false}) {
		SCOPED_TRACE(by_the_run ? "the run's archive step was done" : "another changed the entry");
		const std::string zip = at("LOGS.ZIP");
		put("ACT.LOG", "log\r\n");
		put("122526.LOG", "aged\r\n");
		run_record r = dated_record(true, 0);
		record_archive_step(&r, zip);
		// The entry changed since the record was written: by the run's
		// own archive step, or by someone else's text.
		put("other", "other text\r\n");
		owned_fd added(open(at(by_the_run ? "122526.LOG" : "other").c_str(), O_RDONLY | O_CLOEXEC));
		ASSERT_FALSE(archive_add(zip, added.get(), "122526.LOG", owner, ".x", nullptr, nullptr, nullptr));
		replace_log(&r);
		std::vector<std::string> notes;
		maybe_problem p = finish(r, "122526.LOG", &notes);
		EXPECT_FALSE(p) << describe(*p);
		EXPECT_EQ(get("122526.LOG"), by_the_run ? "(none)" : "aged\r\n");
		ASSERT_EQ(notes.size(), by_the_run ? 0u : 1u);
		if (!by_the_run) {
			EXPECT_EQ(notes[0], at("122526.LOG") + ": not found in " + zip + "; left as it is");
		}
		unlink(at("122526.LOG").c_str());
		unlink(zip.c_str());
	}
}

TEST_F(UnfinishedRun, ALogThatDoesNotHoldTheTextJudgedIsAnotherAndNothingIsTakenBack)
{
	// The record's log has the number of the file at the log's path now
	// (a number used again), but the text judged is not in it.
	put("ACT.LOG", "new text\r\n");
	put("122526.LOG", "aged\r\n");
	run_record r = dated_record(true, 0);
	r.log_read = 10;
	r.log_crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>("old text\r\n"), 10));
	std::vector<std::string> notes;
	maybe_problem p = finish(r, "122526.LOG", &notes);
	EXPECT_FALSE(p) << describe(*p);
	EXPECT_EQ(get("122526.LOG"), "aged\r\n");
	ASSERT_EQ(notes.size(), 1u);
	EXPECT_EQ(notes[0], "ACT.LOG: not the log the unfinished run read; " + at("122526.LOG") + " left as it is");
	// The log that does hold it gets its dated file taken back.
	r.log_crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>("new text\r\n"), 10));
	notes.clear();
	EXPECT_FALSE(finish(r, "122526.LOG", &notes));
	EXPECT_EQ(get("122526.LOG"), "(none)");
}

TEST_F(UnfinishedRun, ATrialsAdditionsGoOnlyWhileTheFileStillEndsWithThem)
{
	struct {
		const char *what;
		const char *since;    // what follows "earlier\r\n" in the dated file by the next run
		const char *next;     // the next run's dated file ("": it saves no aged entries)
		const char *then;     // what the dated file holds afterwards
		bool still_recorded;  // the trial's additions stay recorded
	} const cases[] = {
		{"as the trial left them: taken back", "aged\r\n", "010127.LOG", "earlier\r\n", false},
		{"appended to since: left", "aged\r\nmore\r\n", "010127.LOG", "earlier\r\naged\r\nmore\r\n", false},
		{"rewritten since at their length: left", "AGED\r\n", "010127.LOG", "earlier\r\nAGED\r\n", false},
		{"a run that saves none keeps them recorded", "aged\r\n", "", "earlier\r\naged\r\n", true},
		{"no longer the trial's alone: no longer recorded", "aged\r\nmore\r\n", "", "earlier\r\naged\r\nmore\r\n",
		 false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		put("ACT.LOG", "log\r\n");
		put("122526.LOG", std::string("earlier\r\n") + c.since);
		run_record r;
		r.log = id("ACT.LOG");
		r.phase = run_phase::done;
		trial_additions &t = r.left;
		t.dated = true;
		t.dated_path = at("122526.LOG");
		t.dated_file = id("122526.LOG");
		t.dated_before = 9;
		t.added = 6;
		t.added_crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>("aged\r\n"), 6));
		std::vector<std::string> notes;
		trial_additions left;
		EXPECT_FALSE(finish(r, c.next, &notes, &left));
		EXPECT_EQ(get("122526.LOG"), c.then);
		EXPECT_EQ(left.any(), c.still_recorded);
		EXPECT_TRUE(notes.empty());
	}
}
