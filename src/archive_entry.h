// An archive's entry as it stands, and taking back what archive_add added
// to it.
#ifndef KADROVEN_ARCHIVE_ENTRY_H
#define KADROVEN_ARCHIVE_ENTRY_H

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "archive.h"

// Failures as archive.h tells them.

// An entry of an archive as it stands: whether it exists, and then its
// length and CRC-32 (as the archive's directory tells them).
struct archive_entry_state {
	bool exists = false;
	uint64_t size = 0;
	uint32_t crc = 0;
	bool operator==(const archive_entry_state &) const = default;
};

// The entry entry_name of the archive at zip_path (a link followed as by
// archive_add) as it stands now: exists is false when the archive or the
// entry is absent. *archive_exists (when not null) tells whether an
// archive stands there. A problem only when the archive cannot be read
// (not a regular file, not a consistent ZIP archive, a failed read).
maybe_problem archive_entry_state_of(const std::string &zip_path, const std::string &entry_name,
				     archive_entry_state *state, bool *archive_exists = nullptr);

// The first size bytes of the entry entry_name of the archive at zip_path,
// as an entry cut back to them would stand (exists false when the archive,
// the entry or that many bytes of it are not there). A problem only when
// the archive cannot be read.
maybe_problem archive_entry_head(const std::string &zip_path, const std::string &entry_name, uint64_t size,
				 archive_entry_state *head);

// What archive_take_back did, whatever it returned.
struct take_back_outcome {
	// The entry was taken back (also when only the last sync of the
	// directory failed).
	bool acted = false;
	// Why an archive that is another's now was left alone: "LOGS.ZIP:
	// replaced since the run wrote it", "LOGS.ZIP: the entry 021294.LOG is
	// not as the run left it" (the archive's path as given); "" otherwise.
	std::string left_alone;
	// A temporary file that could not be removed, as with archive_add.
	std::string left_behind;
};

// Takes back what archive_add added to the entry entry_name of the archive
// at zip_path, given the entry as it was before (before) and whether the
// archive existed then (archive_existed): the entry is cut back to its
// first before.size bytes, or removed when it did not exist; an archive
// that did not exist and holds no other entry is removed (its directory
// synced), one that existed and holds no other entry is left as an empty
// archive. The archive is written as archive_add writes one (temp_suffix,
// owner, the read-back and the durable rename alike).
//
// Only an archive that is still the one the run wrote is changed: the file
// (dev, ino) that archive_add told, when the caller knows it ((0, 0) when
// it does not: then the content alone decides), whose entry starts with
// before.size bytes of CRC-32 before.crc (when before.exists; an entry
// that did not exist is removed whatever it holds). Otherwise nothing is
// changed, and the call has no problem: the entry is already as before
// (absent, when it did not exist), nothing to do; or the archive is
// another's now and is left alone (outcome->left_alone tells why). A
// problem when the archive could not be read or written: it is then as it
// was (a failed last directory sync aside, as with archive_add).
maybe_problem archive_take_back(const std::string &zip_path, const std::string &entry_name,
				const archive_entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
				const std::string &temp_suffix, const archive_owner &owner, take_back_outcome *outcome);

#endif
