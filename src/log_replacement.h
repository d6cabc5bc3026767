// The log's replacement by the working copy, while a board may be writing
// to the log, and the finishing of one that a run cut off left undone.
//
// Where leases can be had (lease.h), the replacement holds both files
// against the board: with no one else having the old log open and anyone
// who opens either file waiting, it carries what reached the old log
// after the text the pass judged to the end of the working copy, gives the
// old log a second name and writes the run's record (run_record.h), and
// renames the working copy over the log. A board that opened the old log
// just before the rename then gets to write to it, and what it wrote is
// carried too; only then do the second name and the record go and the
// board get the new log. So every entry that reached the old log is in the
// new one once, none of it is written over, and a run cut off after the
// rename leaves what the next run needs to carry the rest.
//
// Without leases (a log of another user, a file system without them) the
// tail is carried before the rename and once more after it, as it stands
// then; the record is written alike (the second name where the old log
// can be given one).
//
// All the waits of one run share one budget (log_wait_seconds): a process
// that opens the files again and again cannot keep the run waiting. One
// that still holds the old log open when the budget is spent, after the
// rename, gets what it wrote so far carried; the second name and the
// record, advanced to what was carried, stay for the next run, which
// carries the rest (second_name_held_reason).
#ifndef KADROVEN_LOG_REPLACEMENT_H
#define KADROVEN_LOG_REPLACEMENT_H

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "file_problem.h"
#include "journal.h"
#include "lease.h"
#include "run_record.h"

// How long a board that has the log open is waited for, and the reason
// told when it still has it open then.
constexpr int log_wait_seconds = 10;
constexpr char log_held_open_reason[] = "another process holds it open";
// Told of the old log's second name, once the log is replaced.
constexpr char second_name_held_reason[] = "another process holds it open; the next run carries the rest";

// The run's record, advanced as the old log's bytes are carried, and the
// run's wait budget.
struct record_keeping {
	journal *records = nullptr;
	wait_budget *waits = nullptr;
};

struct replacement {
	int old_log = -1;     // the log read: the process's only descriptor of it
	int64_t read_to = 0;  // the bytes of it the pass judged
	int new_log = -1;     // the working copy, written and synced: the only descriptor of it
	std::string log_name; // the log as typed, for the messages
	std::string target;   // where the new log goes: the log's path, or its symlink's target
	std::string working_path;
	std::string old_link;    // the old log's second name while it is replaced
	record_keeping keeping;  // the run's record and its wait budget
	run_record *record = nullptr; // the run's record so far, advanced in place
};

// Replaces the log. *replaced tells whether the working copy took the
// log's name, whatever the result; a problem after that leaves the old
// log's second name and the record for the next run.
maybe_problem replace_log(replacement &r, const volatile sig_atomic_t &stop, bool *replaced);

// What a run cut off in its replacement left: the record says the log
// identified as record.log was being replaced by record.new_log. log is the
// descriptor of the file now at the log's path (the process's only one,
// open for reading and writing), log_stat its stat. When the replacement
// was done, what the old log's second name holds beyond what was carried
// goes to the end of the log; either way the second name goes. A file at
// the second name is taken for the old log only when it is the run's: the
// recorded file, of the recorded owner, of one name, holding the recorded
// bytes [log_read, carried) (CRC-32). The record is left to the caller,
// unless the second name is still held open when the budget is spent: what
// it holds then is carried, and the record is advanced to that, for the
// run after.
maybe_problem finish_replacement(const run_record &record, int log, const struct stat &log_stat,
				 const std::string &log_name, const record_keeping &keeping,
				 const volatile sig_atomic_t &stop);

#endif
