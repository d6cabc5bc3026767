// What the run's record (journal.h) says of this run, step by step: its
// whole intent before the first change, a trial's additions before its
// dated file goes, what is left once the run is over; and the play-back
// that finishes a record found beside the log or takes back a run that
// failed. It is told the facts of the run's files and changes none of
// them but through the play-back (unfinished_run.h).
#ifndef KADROVEN_RECORD_STEPS_H
#define KADROVEN_RECORD_STEPS_H

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "file_problem.h"
#include "journal.h"
#include "run_record.h"
#include "unfinished_run.h"

// What the run records before its first change: a "/T" trial or not,
// whether it keeps a record, and the archive step it ends with (zip_path
// "" when none).
struct run_plan {
	bool trial = false, keeps_record = false;
	std::string zip_path, zip_shown, entry_name;
};

// The files the intent names: the log as opened, the bytes of it judged
// and the CRC-32 of their recorded piece (log_piece), and the dated file
// (dated_path as given): one the run adds to (dated_before: its stat as
// opened) or makes (dated_before null), or none (dated false).
struct run_intent {
	struct stat log {};
	int64_t log_read = 0;
	uint32_t log_crc = 0;
	std::string dated_path;
	bool dated = false;
	const struct stat *dated_before = nullptr;
};

class record_steps {
public:
	// The record at path (shown: as messages name it), with at most the
	// permission bits of mode.
	void open(const std::string &path, const std::string &shown, mode_t mode) { journal_.open(path, shown, mode); }

	// The run's whole intent, on the disk when plan keeps a record. An
	// archive whose entry cannot be read is a "Cannot archive" problem of
	// the dated file.
	maybe_problem write_intent(const run_plan &plan, const run_intent &intent);
	// The dated file the run made once the intent was written.
	void dated_made(const struct stat &st) { record_.dated_file = id_of(st); }
	// The archive written by the archive step.
	void archive_written(const file_id &archive) { record_.archive_written = archive; }
	// A trial's archive step: what it leaves in the entry entry_name of
	// the archive at zip_path, the dated file (dated_before bytes before
	// the run, dated_now now) having gone in. A problem of the archive
	// step, as archive.h tells it.
	maybe_problem note_trial_entry(const std::string &zip_path, const std::string &entry_name, int64_t dated_before,
				       int64_t dated_now);
	// Then, before the dated file (dated_fd, at dated_path) goes: the
	// trial's additions recorded, the record in its done phase.
	maybe_problem trial_archived(int dated_fd, const std::string &dated_path);

	// The record found beside the log at log_path (extension: of its file
	// name) checked, then finished or taken back for run, its problems
	// told of the log as run.log_name. A record not to be trusted, of
	// another log or naming files no run of this log makes is refused
	// ("Cannot use RECORD: reason"), with nothing changed. *log_now gets
	// the log's stat after (it may have grown by what was carried).
	maybe_problem finish_found(const std::string &log_path, const std::string &extension, const finding_run &run,
				   std::vector<std::string> *warnings, struct stat *log_now);
	// The run is over: what is left of the record for the log now at the
	// log's path (log_fd, named log_name) stays, in its done phase, or the
	// record goes. A saving trial first records its additions to the dated
	// file (dated_fd, at dated_path; -1 when none).
	maybe_problem finish(bool saving_trial, int dated_fd, const std::string &dated_path, int log_fd,
			     const std::string &log_name);
	// A failed run's own record played back as the next run would for run,
	// then settled as finish() does.
	maybe_problem play_back(const finding_run &run);

	// The record this run keeps, advanced in place by the log's
	// replacement (log_replacement.h).
	run_record &record() { return record_; }
	const run_record &record() const { return record_; }
	journal &records() { return journal_; }
	const journal &records() const { return journal_; }

private:
	maybe_problem record_archive_intent(const run_plan &plan, const std::string &dated_path);
	maybe_problem note_trial_additions(int dated_fd, const std::string &dated_path);
	maybe_problem settle(const file_id &log_now) { return journal_.settle(leftover_record(record_, log_now)); }

	run_record record_;
	journal journal_;
	bool keeps_record_ = false;
	entry_state entry_after_; // a trial's archive entry as it left it
};

#endif
