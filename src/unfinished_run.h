// What a run that was cut off (a kill, a power loss) or that failed left
// undone, finished or taken back by the next run before it does anything
// else, whatever that run's options: so that every line ends up in
// exactly one place, as after one run that went well.
//
// The run's record (run_record.h) says what the run was doing:
// - its log is still at the log's path, not replaced: what it added is
//   taken back (the dated file cut back to its size before, or removed
//   when the run made it; an archive entry it changed put back);
// - its log was replaced: what the old log got after the run last read it
//   is carried to the new log (log_replacement.h); a dated file that is
//   already in the archive is removed, one that is not yet there goes in;
// - a "/T" trial that was done: what it added to the dated file or the
//   archive entry that this run adds to is taken back, so that the trial
//   and this run store each aged entry once; a trial's other files stay.
// Temporary files of the run (beside the archive) are removed either way.
#ifndef KADROVEN_UNFINISHED_RUN_H
#define KADROVEN_UNFINISHED_RUN_H

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "file_problem.h"
#include "log_replacement.h"
#include "run_record.h"

// The run that finds the record.
struct next_run {
	int log = -1; // the log at the log's path: the process's only descriptor of it
	struct stat log_stat {};
	std::string log_name;   // as typed, for messages
	std::string dated_path; // the dated file it adds aged entries to; "" when none
	std::string archive_path, entry_name; // the archive entry it adds to; "" when none
	archive_owner owner{};  // of an archive written
	const volatile sig_atomic_t *stop = nullptr;
	record_keeping keeping; // the record, advanced while the old log is carried, and the wait budget
};

// Whether the record is of the log the next run trims (its old log or the
// one that replaced it).
bool record_is_of(const run_record &r, const struct stat &log_stat);

// Finishes or takes back what the record says; the record itself is left
// to the caller. Things found other than the record says (a dated file
// that is another file now, an archive changed since) are left alone and
// told in *notes ("NAME: reason").
maybe_problem finish_unfinished_run(const run_record &r, const next_run &run, std::vector<std::string> *notes);

#endif
