// The filter pass: one streaming read of the log that sends every line to
// the working copy, to the dated file or nowhere.
//
// The log is a run of entries divided by separator lines (lines holding
// twenty hyphens). An entry is judged by its first line (the first line
// after a separator line); a dropped or saved entry goes with all its lines
// through its closing separator line. Only the first of adjacent separator
// lines is kept. Lines are the reader's pieces of at most 99 bytes.
#ifndef KADROVEN_PASS_H
#define KADROVEN_PASS_H

#include <csignal>
#include <cstdint>

#include "dos_out.h"
#include "dos_text.h"
#include "entry_judge.h"
#include "pass_counts.h"

enum class pass_end {
	done,             // the whole log was read
	setup_failed,     // the pass could not start: no memory for it, or the
			  // signal mask of the caller's thread could not be put
			  // back after its threads started (errno in log.error)
	read_failed,      // reading the log failed (errno in the reader)
	working_failed,   // a write to the working copy failed
	dated_failed,     // a write to the dated file failed
	stopped,          // *stop became nonzero
};

// How the pass does its file work; the result is the same either way.
struct pass_tuning {
	size_t block_size = 128 * 1024; // bytes of each read and each write
	bool threads = true;            // reads and writes on threads beside the pass, as
					// the processors allow (block_pipe.h)
	unsigned processors = 0;        // how many the process may use; 0: as the system tells
	bool widest = true;             // the processor's widest instructions, where it has them
	bool durable = false;           // the files written are synced when the pass is done: their
					// write-back to the disk starts as the pass goes
};

// Runs the pass from log into working and, when rules.save_aged, into
// dated (which must then be open; null otherwise). dated_needs_break: the
// dated file already holds text without a last line end, so a line end is
// written before the first saved line. stop is looked at between blocks of
// the log; the counts grow as the pass goes.
//
// The pass reads log.fd from its offset to log.end (or to the end of the
// file, if it comes first, or when log.end < 0): on return the offset
// stands after the last byte read. A last piece without a line end is
// judged as a line. What the streams' buffers held is written first; the
// pass's own writes go straight to the descriptors, all done on return, so
// the streams' buffers are empty and working.line_open tells whether the
// working copy ends inside a line. On a failure the errno is in log.error
// (setup_failed, read_failed), working.error or dated->error, and nothing
// is read or written after it; the pass's threads have ended whatever it
// returns.
pass_end filter_log(dos_in &log, dos_out &working, dos_out *dated, bool dated_needs_break,
		    const pass_rules &rules, pass_counts &counts, const volatile sig_atomic_t &stop,
		    const pass_tuning &tuning = {});

#endif
