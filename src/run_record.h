// The run's record: a small file beside the log (the log's file name plus
// ".run") that tells the next run what this one was doing, should it be
// cut off (a kill, a power loss) before it is done. It is on the disk
// (synced, its directory synced) before the step it guards begins, is
// replaced whole (a new file renamed over it) when the run moves on, and
// goes only once the whole result is on the disk. Its phases and who
// writes each: journal.h.
//
// A record is text, a line per fact, so that a sysop can read it. It is
// written by and for runs of one user: one found is trusted only when it is
// a regular file with one name, belonging to the user the run runs as (not
// the log's owner, whose files the run may be trimming for someone else),
// and reads whole. One that is not is neither acted on nor written over.
#ifndef KADROVEN_RUN_RECORD_H
#define KADROVEN_RUN_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "file_id.h"
#include "file_problem.h"

file_id id_of(const struct stat &st);

// How far the run got (journal.h tells what each phase means).
enum class run_phase { prepared, replacing, done };

// What a "/T" trial added and left standing (a dated file's end, an
// archive entry), for a later run that saves aged entries to take back:
// only where the file still ends with exactly the added bytes (added of
// them, added_crc the CRC-32 of their pieces: see journal.h) and the entry
// is still as the trial left it (entry_after).
struct trial_additions {
	bool dated = false;
	std::string dated_path;
	file_id dated_file;
	int64_t dated_before = 0, added = 0;
	uint32_t added_crc = 0;
	bool dated_created = false;

	bool entry = false;
	std::string archive_path, entry_name, archive_suffix;
	entry_state entry_before, entry_kept, entry_after;
	bool archive_existed = false;
	file_id archive_written;

	bool any() const { return dated || entry; }
	bool operator==(const trial_additions &) const = default;
};

struct run_record {
	run_phase phase = run_phase::prepared;
	file_id log;          // the log the run trims
	int64_t log_read = 0; // the bytes of it the pass judged
	uint64_t log_owner = 0; // the log's owner
	// CRC-32 of a small piece of the text judged (log_piece() tells
	// which): a log at the log's path that does not hold it is not the
	// one the run read.
	uint32_t log_crc = 0;

	// A "/T" trial: the log is left as it is.
	bool trial = false;

	// The dated file the run adds aged entries to: its path, the file
	// (0 0 while a file the run makes is not made yet), its size before
	// the run, and whether the run made it.
	bool dated = false;
	std::string dated_path;
	file_id dated_file;
	int64_t dated_before = 0;
	bool dated_created = false;

	// The archive step: the dated file goes into entry_name of the archive
	// at archive_path, written by way of archive_temp (the archive's file
	// and archive_suffix); the entry before, whether the archive was there,
	// and once known (a trial's), the archive written.
	bool archiving = false;
	std::string archive_path, entry_name, archive_suffix, archive_temp;
	entry_state entry_before;
	bool archive_existed = false;
	file_id archive_written;
	// A trial's, once the dated file it moved into the archive held text
	// of an earlier run: the entry with that text but without the trial's
	// aged entries (the dated file itself is gone).
	entry_state entry_kept;

	// Once the log is being replaced: the working copy that takes its
	// place, holding the old log's bytes [0, carried); what follows them
	// in the old log goes at offset carried_at of the new one. The old
	// log keeps a second name (old_link) until then.
	// carried_crc: the CRC-32 of the old log's bytes [log_read, carried).
	// old_link is "" where the old log could not be given one.
	bool replacing = false;
	file_id new_log;
	int64_t carried = 0, carried_at = 0;
	uint32_t carried_crc = 0;
	std::string old_link;

	// An earlier trial's additions, not yet taken back.
	trial_additions left;

	bool operator==(const run_record &) const = default;
};

std::string record_text(const run_record &r);
// False when the text is not a whole record.
bool parse_record(const std::string &text, run_record *r);

// The record's name beside a log: the log's path + ".run".
std::string record_path(const std::string &log_path);

// The piece of the text judged (the first log_read bytes) that log_crc is
// of: its last bytes, up to 4 KiB.
struct byte_range {
	int64_t at = 0, size = 0;
};
byte_range log_piece(int64_t log_read);

// Why a record found is not acted on.
enum class record_refusal {
	none,
	not_regular,   // not a regular file (a symbolic link, a directory, ...)
	other_names,   // it has more than one link
	other_user,    // it belongs to a user other than the one the run runs as
	damaged,       // it does not read whole, or a number in it is out of range
	other_log,     // it tells of another log
	not_own_name,  // it names a file that no run of this log makes
};
// The refusal as the run's message tells it ("owned by another user").
const char *refusal_reason(record_refusal why);

// Writes the record at path (in place of the one there), synced with its
// directory: a file of the user the run runs as, with at most the bits
// mode gives. *placed tells whether the record stands at path now (also
// when syncing its directory failed).
maybe_problem write_record(const std::string &path, const run_record &r, mode_t mode, bool *placed);

// Reads the record at path: nothing when none is there; a problem when it
// cannot be read. One that is not to be trusted is not given: *refused
// says why (none otherwise).
maybe_problem read_record(const std::string &path, std::optional<run_record> *r, record_refusal *refused);

// Removes the record at path (and its directory synced) when it is the
// run's (a regular file of one link of the user the run runs as); none
// there is no problem.
maybe_problem remove_record(const std::string &path);

#endif
