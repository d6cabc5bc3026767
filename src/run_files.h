// The files of one run: the log (read), the working copy (the trimmed log
// being written, "act_new" plus the log's extension beside the log) and the
// dated file (aged entries, MMDDYY plus the log's extension beside the log).
//
// Opening checks and locks each file without changing it; only prepare()
// empties the working copy and makes the dated file, once the run's record
// (journal.h) holds the run's whole intent, so a run that ends before it
// leaves every file as it found it once take_back() has removed what the
// run created. Every operation returns what failed, if anything, and never
// ends the process.
#ifndef KADROVEN_RUN_FILES_H
#define KADROVEN_RUN_FILES_H

#include <csignal>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "dos_out.h"
#include "dos_text.h"
#include "file_ops.h"
#include "file_problem.h"
#include "log_replacement.h"
#include "record_steps.h"
#include "run_record.h"

// The names beside a log, from the path of its file (as found: the file's
// own letter case, not the one typed).
struct log_names {
	std::string directory_prefix; // up to and including the last "/", or ""
	std::string extension;        // of the file name, from its first ".", or ""
	std::string working_copy;     // prefix + "act_new" + extension
};
log_names names_beside(const std::string &log_path);

// What the run that finds a record does itself.
struct unfinished_intents {
	bool saves_aged = false; // it saves aged entries (a trial's additions are taken back)
};

class run_files {
public:
	run_files() = default;
	run_files(const run_files &) = delete;
	run_files &operator=(const run_files &) = delete;
	~run_files();

	// The log at path, opened for reading and locked against a second run.
	// Messages about the log name it as shown (the path as typed; path
	// itself when shown is "").
	maybe_problem open_log(const std::string &path, const std::string &shown = {});
	// The working copy, created or an existing one opened, and locked; it
	// is not emptied yet.
	maybe_problem open_working_copy(const std::string &path);
	// At the start: the dated file at path could be opened (an existing
	// one is one the run may add to, or one may be made there); nothing
	// is left open or made.
	maybe_problem check_dated_file(const std::string &path);
	// The dated file, an existing one (of an earlier run of the day)
	// opened to append to; not changed yet. None there: prepare() makes it.
	maybe_problem open_dated_file(const std::string &path);
	// The text the pass judges fixed, and the run's record with its whole
	// intent on the disk (when plan says it keeps one: record_steps.h).
	maybe_problem write_intent(const run_plan &plan);
	// Then the dated file made where none was there, the working copy
	// emptied, and the new files given the log's owner, group and
	// permission bits; the streams are ready for the pass.
	maybe_problem prepare();

	dos_in &log_reader() { return log_in_; }
	dos_out &working_writer() { return working_out_; }
	dos_out *dated_writer() { return dated_ ? &dated_out_ : nullptr; }
	// The dated file holds text that does not end with a line end.
	bool dated_needs_break() const { return dated_needs_break_; }
	bool created_dated_file() const { return dated_created_; }

	// Hands everything written to the files, syncs them to the disk when
	// durable, and closes them (the working copy stays locked).
	maybe_problem finish(bool durable);
	// After the start's checks, before the dated file is opened: what a
	// run that was cut off left undone is finished or taken back (see
	// unfinished_run.h). A record found that is not to be trusted, that is
	// of another log or that names files no run of this log makes is a
	// problem ("Cannot use RECORD: reason"), with nothing changed.
	maybe_problem finish_unfinished_run(const unfinished_intents &intents, const volatile sig_atomic_t &stop,
					    std::vector<std::string> *warnings);
	// Once the whole result is on the disk: the run's record goes; one
	// that keeps a trial's additions (this trial's, when saving_trial: a
	// "/T" run that saves aged entries; or an earlier one's carried)
	// stays, in its done phase.
	maybe_problem finish_record(bool saving_trial);
	// The working copy takes the log's place (a symlinked log keeps its
	// link: the target is replaced); what reached the old log after the
	// text the pass judged follows, unchanged, at the end of the new log
	// (see log_replacement.h). Waits for a board that has the log open.
	maybe_problem replace_log(const volatile sig_atomic_t &stop);
	// The working copy has taken the log's place.
	bool log_replaced() const { return log_replaced_; }
	// Before anything is changed: the archive at zip_path can take the
	// dated file (its directory exists and may be written, an archive
	// there is one the run may replace). Messages name the archive as
	// zip_shown (the path as typed; zip_path itself when "").
	maybe_problem check_archive(const std::string &zip_path, const std::string &zip_shown = {}) const;
	// Moves the dated file into the ZIP archive at zip_path (as named with
	// "/", links followed) under its bare name entry_name: its content goes
	// in through the run's own descriptor, and its name is removed only
	// while it still names that file. Messages as for check_archive.
	maybe_problem archive_dated_file(const std::string &zip_path, const std::string &zip_shown,
					 const std::string &entry_name);
	// Removes the dated file this run created (it stayed empty).
	maybe_problem remove_dated_file();
	// Closes what is still open at the end of a run that went well.
	maybe_problem close_all();

	// Takes back what the run has not finished, while the log's path
	// still holds the log read: the working copy goes when this run
	// created it or emptied it; the run's record is played back (as the
	// next run would: the dated file as before, the second name gone) and
	// goes. A problem when the play-back failed: the record stays for the
	// next run then.
	maybe_problem take_back();

	const std::string &working_path() const { return working_path_; }
	// The run's record as messages name it.
	const std::string &record_shown() const { return record_.records().shown(); }
	const std::string &dated_path() const { return dated_path_; }

private:
	maybe_problem take_dated_file();
	maybe_problem make_dated_file();
	maybe_problem unlink_dated(const char *what);
	bool log_still_read() const;
	// This run as the play-back of a record sees it (unfinished_run.h),
	// its log as log_stat tells it.
	finding_run as_finding_run(const struct stat &log_stat, bool saves_aged,
				   const volatile sig_atomic_t &stop);
	// An archive the run writes is given the log's owner, group and bits.
	archive_owner archive_owner_of_log() const
	{
		return {log_stat_.st_uid, log_stat_.st_gid, mode_t(log_stat_.st_mode & 0777)};
	}

	std::string log_path_, working_path_, dated_path_;
	std::string log_shown_; // the log's path in messages
	log_names names_;
	std::string old_link_; // the old log's second name while it is replaced
	record_steps record_;  // the run's record, and what it says
	wait_budget waits_{std::chrono::seconds(log_wait_seconds)}; // for the log, all of the run's waits
	bool log_replaced_ = false;
	bool dated_to_make_ = false; // none stood at dated_path_: prepare() makes it
	// The files as the run opened them (the dated file's size and bits
	// before the run).
	struct stat log_stat_ {}, working_stat_ {}, dated_stat_ {};
	owned_fd log_, working_, working_lock_, dated_;
	dos_in log_in_;
	dos_out working_out_, dated_out_;
	bool working_created_ = false, working_emptied_ = false;
	bool dated_created_ = false, dated_needs_break_ = false;
};

#endif
