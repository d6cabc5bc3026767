// The run's journal: its record (run_record.h) beside the log, advanced
// through the phases below, each a durable step (the new copy written and
// synced, renamed over the record, the directory synced), and the one
// play-back (unfinished_run.h) that both a failed run and the run after a
// cut-off one apply to it.
//
//   phase       written by                    a run that finds it
//   ---------   ---------------------------   ------------------------------------
//   (none)      -                             nothing to finish
//   prepared    run_files::prepare(), before  the log at the log's path is the
//               the working copy is emptied   one read (and holds the piece of it
//               and the dated file made or    recorded): the dated file cut back
//               added to; holds the whole     or removed, the archive entry put
//               intent: the log and bytes     back, the archive's temporary
//               judged, the dated file and    removed. Another log there: the
//               its state, the archive, its   files are left as they are.
//               entry's state, the temporary
//   replacing   replace_log(), leased or not, the old log still at the path: as
//               once the tail is carried and  prepared, its second name removed.
//               before the old log gets its   The new log there: the old log's
//               second name and the rename    rest carried, then the recorded
//                                             archive step (the dated file into
//                                             the entry, or removed once the
//                                             entry is found to hold it), an
//                                             empty dated file the run made
//                                             removed, the temporary removed.
//   done        the end of a run that leaves  a run that saves aged entries takes
//               a trial's additions standing  back the trial's additions (where
//               (a trial's own, or one        they still stand as added); any
//               carried from the record it    other run keeps them recorded.
//               found)
//   (removed)   the end of every other run
//
// A record's trial additions (run_record::left) ride along in every phase:
// whatever the run, it keeps them in its own record until a run that saves
// aged entries takes them back. A run that fails while the log's path
// still holds the log it read plays its own record back at once; only when
// that fails too does the record stay for the next run.
#ifndef KADROVEN_JOURNAL_H
#define KADROVEN_JOURNAL_H

#include <string>
#include <sys/types.h>

#include "file_problem.h"
#include "run_record.h"

class journal {
public:
	// The record at path (shown: as messages name it), a file of the user
	// the run runs as with at most the permission bits given.
	void open(const std::string &path, const std::string &shown, mode_t mode);

	// The run's own record on the disk, whole, before the step it guards.
	maybe_problem write_own(const run_record &r);
	// The record found, advanced (whole, as write_own) while its run's work
	// is finished: it stays the record of that run, not this one's to drop.
	maybe_problem write_found(const run_record &r);
	// The run is over: a record that holds only trial additions left
	// (phase done), or none when there are none.
	maybe_problem settle(const run_record &r);
	// The record goes (its directory synced), when it is the run's.
	maybe_problem drop();
	// A new copy of the record that a run cut off while writing one left
	// (a regular file of one link of the user the run runs as) goes.
	maybe_problem clear_stale_copy();

	// The record found at the path is the run's to replace or remove.
	void adopt() { ours_ = true; }
	// The record at the path is one this run wrote (or adopted).
	bool ours() const { return ours_; }
	const std::string &path() const { return path_; }
	const std::string &shown() const { return shown_; }

private:
	std::string path_, shown_;
	mode_t mode_ = 0600;
	bool ours_ = false;
};

// What a finished run's record keeps: its trial additions alone (phase
// done) for the log now at the log's path.
run_record leftover_record(const run_record &r, const file_id &log);

#endif
