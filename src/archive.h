// Moving a file into a ZIP archive (taking that step back: archive_entry.h).
#ifndef KADROVEN_ARCHIVE_H
#define KADROVEN_ARCHIVE_H

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "file_problem.h"

// The owner, group and permission bits an archive is given: the log's.
struct archive_owner {
	uid_t uid;
	gid_t gid;
	mode_t mode; // only the permission bits (0777) count
};

// Failures. A call that can fail returns a maybe_problem (file_problem.h):
// what is "Cannot archive" ("Cannot remove" for remove_archive_temp), name
// the file the reason is about: the archive's path as given, or the
// temporary file beside it that the failed call was about, or "" when it
// is about the file being archived itself. It holds the errno of the
// failed call, or a reason of its own where no call failed ("not a ZIP
// archive", "is a directory"). named_reason() tells it as the reason of a
// message about another file: "LOGS.ZIP: not a ZIP archive", "Bad file
// descriptor".
//
// The archive's path: a symlink standing there is followed (the archive
// stays behind the link) unless it stands in a sticky directory that
// others may write and belongs neither to the user the process runs as
// nor to the directory's owner; such a link is refused.

// The temporary file an archive is written into: the archive's file (the
// target of a link at zip_path that would be followed) with suffix added,
// so beside the file it replaces. The caller chooses the suffix (not
// empty, no "/"), so that it can note the name before the archive is
// written and remove a stray one later.
std::string archive_temp_path(const std::string &zip_path, const std::string &suffix);

// A suffix no earlier run left, for archive_temp_path: "." and six
// random letters or digits.
std::string archive_temp_suffix();

// Adds the content of file_fd, read from offset 0 to the size it has when
// the call starts, to the ZIP archive at zip_path, deflate-compressed,
// under the name entry_name, recorded with file_fd's permission bits.
// file_fd stays open and the caller's; its position is not used.
//
// When the archive already holds an entry of that name, the new entry
// holds the old entry's content, a CR LF when that content does not end
// with a line end, then the file's content; an empty file then leaves the
// archive untouched.
//
// The archive written gets owner's uid and gid; an archive created gets
// owner's permission bits, an archive replaced keeps only those of its
// permission bits that owner's bits also hold. Owner and group are set
// where the process may (EPERM is taken as "may not"); permission bits
// always.
//
// The archive is rewritten into its temporary file,
// archive_temp_path(zip_path, temp_suffix) as the call finds the path,
// made anew (never opened through a link). A file already standing at that
// name is taken for a stray of an earlier call and removed first when it
// is a regular file with one link belonging to the user the process runs
// as or to owner.uid; anything else there fails the call (EEXIST, about
// that name). The temporary file is synced; then the new entry is read
// back from it and must be whole, of the length and CRC-32 of the bytes
// that went into it ("the archived entry does not read back as written",
// about the archive, otherwise); only then is it renamed over the archive,
// and the directory synced after that. No problem once all of that is
// done. A problem when anything failed: the archive is then as it was
// before the call (or, when only the last sync of the directory failed,
// the complete new archive, not yet known to be on the disk).
//
// *dev and *ino (when not null) get the identity (st_dev, st_ino) of the
// archive file the call wrote, also when only the last sync of the
// directory failed; when it wrote none because there was nothing to add,
// that of the archive left as it was; 0 and 0 otherwise.
//
// A temporary file that this call made and could not remove is named in
// *left_behind (when left_behind is not null; "" when none): the caller has
// to tell it, whatever the result.
maybe_problem archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
			  const archive_owner &owner, const std::string &temp_suffix, dev_t *dev, ino_t *ino,
			  std::string *left_behind);

// How a temporary file that archive_add or archive_take_back left behind
// is told: "Cannot remove NAME: a temporary file of the archive step".
inline file_problem left_behind_problem(const std::string &name)
{
	return problem("Cannot remove", name, "a temporary file of the archive step");
}

// Removes a stray temporary file of an earlier call at temp_path (as
// archive_temp_path named it) and syncs its directory. Only a regular file
// with one link belonging to the user the process runs as, or to owner
// (the archive's owner, whom the call gave it), is removed; anything else
// there is left and fails the call ("not a temporary file of this
// user's"). No problem when nothing stands there (nothing synced then).
maybe_problem remove_archive_temp(const std::string &temp_path, uid_t owner);

// Whether archive_add at zip_path may work, checked before a run changes
// anything: a link at zip_path may be followed, the archive's directory
// exists and the process may create a file in it, and an archive standing
// there is a regular file that opens as a consistent ZIP archive, that
// the process may read, and that it may replace (in a sticky directory:
// one it or the directory's owner owns, unless the process is root).
// Nothing is left on the disk. A problem when it may not.
maybe_problem archive_usable(const std::string &zip_path);

#endif
