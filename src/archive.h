// The archive step: the dated file moved into a ZIP archive (an entry of
// the same name is extended), an entry's state read, and what a run added
// taken back. Each write leaves the old archive or the whole new one at
// the path, whatever happens (archive_zip.h tells how).
//
// Problems are "Cannot archive" ones ("Cannot remove" for
// remove_archive_temp), about the archive's path as given, a temporary
// file beside it, or ("") the file being archived; named_reason() tells
// them as the reason of a message about another file.
//
// A link at the archive's path is followed, unless someone else may have
// planted it (file_ops' link rule): it is refused then.
#ifndef KADROVEN_ARCHIVE_H
#define KADROVEN_ARCHIVE_H

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "file_id.h"
#include "file_problem.h"

// The temporary file an archive is written into: the archive's file (a
// link's target) with suffix added. The caller chooses the suffix (not
// empty, no "/") so that it can note the name first and remove a stray
// one later.
std::string archive_temp_path(const std::string &zip_path, const std::string &suffix);

// A suffix no earlier run left: "." and six random letters or digits.
std::string archive_temp_suffix();

// Adds file_fd's content (from offset 0 to its size now) to the archive at
// zip_path as the deflated entry entry_name with file_fd's bits; an entry
// of that name gets a CR LF (when it does not end with a line end) and the
// content after its own, and an empty file then changes nothing. The
// archive gets owner's owner and group (where the process may) and bits
// (one replaced keeps only the bits both have). A file of the process's at
// the temporary's name is taken for a stray and removed; anything else
// there fails the call (EEXIST, about that name).
//
// *dev and *ino (when not null) get the archive written, or the one left
// as it was when there was nothing to add; 0 0 when none. *left_behind
// (when not null) names a temporary that could not be removed: the
// caller tells it, whatever the result.
maybe_problem archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
			  const archive_owner &owner, const std::string &temp_suffix, dev_t *dev, ino_t *ino,
			  std::string *left_behind);

// How a temporary file the archive step left behind is told.
inline file_problem left_behind_problem(const std::string &name)
{
	return problem("Cannot remove", name, "a temporary file of the archive step");
}

// The archive step's problem p told of the dated file: "Cannot archive
// DATED: ZIP: reason", the archive named as shown where p is about the
// path handed to the step (zip_path) or about the temporary file (temp)
// the archive is written to, which the sysop never sees.
file_problem archiving_problem(file_problem p, const std::string &dated, const std::string &zip_path,
			       const std::string &shown, const std::string &temp = {});

// Removes a stray temporary at temp_path and syncs its directory, when it
// is one of ours (a regular file with one link, of the process's user or
// of owner); anything else there is left and told. None there: no problem.
maybe_problem remove_archive_temp(const std::string &temp_path, uid_t owner);

// Whether archive_add at zip_path may work, checked before a run changes
// anything: the link rule, a directory the process may create a file in,
// and an archive there that opens as a consistent ZIP archive and that it
// may replace (in a sticky directory: its own or the directory owner's).
maybe_problem archive_usable(const std::string &zip_path);

// The entry entry_name of the archive at zip_path now (not existing when
// the archive or the entry is absent); *archive_exists (when not null)
// whether an archive stands there. A problem when it cannot be read.
maybe_problem archive_entry_state_of(const std::string &zip_path, const std::string &entry_name,
				     entry_state *state, bool *archive_exists = nullptr);

// The entry entry_name cut back to its first size bytes, as it would
// stand (not existing when the archive, the entry or that many bytes are
// not there).
maybe_problem archive_entry_head(const std::string &zip_path, const std::string &entry_name, uint64_t size,
				 entry_state *head);

// What archive_take_back did, whatever it returned.
struct take_back_outcome {
	bool acted = false; // the entry was taken back (perhaps not yet synced)
	// Why an archive that is another's now was left alone: "LOGS.ZIP:
	// replaced since the run wrote it", "LOGS.ZIP: the entry 021294.LOG is
	// not as the run left it"; "" otherwise.
	std::string left_alone;
	std::string left_behind; // as with archive_add
};

// Takes back what archive_add added to entry_name: cut back to before's
// length, or removed when it did not exist (with the archive when it
// holds nothing else and did not exist before, else left empty). Only an
// archive that is still the run's is changed: the file (dev, ino) when
// known ((0, 0): the content alone decides), whose entry starts with
// before's bytes. Otherwise no problem: nothing to do, or left_alone.
maybe_problem archive_take_back(const std::string &zip_path, const std::string &entry_name,
				const entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
				const std::string &temp_suffix, const archive_owner &owner, take_back_outcome *outcome);

#endif
