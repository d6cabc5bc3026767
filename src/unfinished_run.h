// What a run that was cut off (a kill, a power loss) or that failed left
// undone, finished or taken back by the next run before it does anything
// else, whatever that run's options: so that every line ends up in
// exactly one place, as after one run that went well.
//
// The same play-back serves a run that failed, at once, on its own record.
//
// The run's record (run_record.h, its phases: journal.h) says what the run
// was doing:
// - its log is still at the log's path, not replaced, and still holds the
//   piece of the text judged that the record names: what it added is taken
//   back (the dated file cut back to its size before, or removed when the
//   run made it; an archive entry it changed put back). A log there that
//   does not hold it is another: the run's files are left as they are;
// - its log was replaced: what the old log got after the run last read it
//   is carried to the new log (log_replacement.h); a dated file that the
//   archive entry is found to hold (read back) is removed, one that is not
//   yet there goes in;
// - a "/T" trial's additions (the record's left) are taken back by a run
//   that saves aged entries, where they still stand as the trial added
//   them, so that the trial and this run store each aged entry once; any
//   other run keeps them for later (*left).
// Temporary files of the run (beside the archive) are removed either way.
#ifndef KADROVEN_UNFINISHED_RUN_H
#define KADROVEN_UNFINISHED_RUN_H

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive.h"
#include "file_problem.h"
#include "log_replacement.h"
#include "run_record.h"

// The run that finds the record.
struct finding_run {
	int log = -1; // the log at the log's path: the process's only descriptor of it
	struct stat log_stat {};
	std::string log_name;   // as typed, for messages
	archive_owner owner{};  // of an archive written
	bool saves_aged = false; // takes back a trial's additions
	const volatile sig_atomic_t *stop = nullptr;
	record_keeping keeping; // the record, advanced while the old log is carried, and the wait budget
};

// Whether the record is of the log the next run trims (its old log or the
// one that replaced it).
bool record_is_of(const run_record &r, const struct stat &log_stat);

// Finishes or takes back what the record says; the record itself is left
// to the caller. Things found other than the record says (a dated file
// that is another file now, an archive changed since) are left alone and
// told in *notes ("NAME: reason"). *left gets the trial additions that are
// still to be kept recorded (none once taken back).
maybe_problem finish_unfinished_run(const run_record &r, const finding_run &run, std::vector<std::string> *notes,
				    trial_additions *left);

#endif
