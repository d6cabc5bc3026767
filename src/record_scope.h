// Whether a run's record found beside the log is one this run may act on:
// a record of this log that names only files a run of this log makes and
// holds only numbers such a run can have written. A record is read as a
// list of the run's own outputs, never as a list of paths to act on: one
// naming anything else is refused whole, before any file changes.
#ifndef KADROVEN_RECORD_SCOPE_H
#define KADROVEN_RECORD_SCOPE_H

#include <string>
#include <sys/stat.h>

#include "run_record.h"

// What the run that finds the record knows of its own names. Directories
// are compared as files, so that a record written by a run that named the
// log by another path (another working directory, a linked directory)
// is still the run's.
struct record_expectations {
	struct stat log_stat {};       // the log at the log's path
	struct stat log_directory {};  // the directory the log's path names it in
	std::string extension;         // of the log's file name as found, from its first "." ("" when none)
	struct stat target_directory {}; // the directory of the log's file (behind a link at its path)
	std::string target_name;       // the log's file's own name there
};

// What a run of the log at log_path (as found, with a link at it followed;
// log_stat its stat, extension its file name's) expects. False (errno set)
// when the directories cannot be looked at.
bool expectations_of(const std::string &log_path, const struct stat &log_stat, const std::string &extension,
		     record_expectations *e);

// The refusal of r (none when it may be acted on).
record_refusal check_record(const run_record &r, const record_expectations &e);

// Whether name is a dated file's name of a log with extension ext: six
// digits MMDDYY that form a date, then ext.
bool is_dated_name(const std::string &name, const std::string &ext);

// Whether suffix is one archive_temp_suffix() gives: "." and six lower
// case letters or digits.
bool is_temp_suffix(const std::string &suffix);

#endif
