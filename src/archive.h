// Moving a file into a ZIP archive.
#ifndef KADROVEN_ARCHIVE_H
#define KADROVEN_ARCHIVE_H

#include <string>
#include <sys/types.h>

// The owner, group and permission bits an archive is given: the log's.
struct archive_owner {
	uid_t uid;
	gid_t gid;
	mode_t mode; // only the permission bits (0777) count
};

// Reasons. Every false result sets *why (when why is not null) to
// "FILE: reason": FILE is the archive's path as given, or the temporary
// file beside it that the failed call was about; the reason is the
// system's error text of that call, or a short text where no call failed
// ("LOGS.ZIP: not a ZIP archive", "LOGS.ZIP: is a directory"). A failure
// that is about the file being archived itself gives the reason alone.
//
// The archive's path: a symlink standing there is followed (the archive
// stays behind the link) unless it stands in a sticky directory that
// others may write and belongs neither to the user the process runs as
// nor to the directory's owner; such a link is refused.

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
// The archive is rewritten into a temporary file beside it, which is
// synced and renamed over it; its directory is synced after that. True
// once all of that is done. False when anything failed: the archive is
// then as it was before the call (or, when only the last sync of the
// directory failed, the complete new archive, not yet known to be on the
// disk).
//
// A temporary file that this call made and could not remove is named in
// *left_behind (when left_behind is not null; "" when none): the caller has
// to tell it, whatever the result.
bool archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
		 const archive_owner &owner, std::string *why, std::string *left_behind);

// Whether archive_add at zip_path may work, checked before a run changes
// anything: a link at zip_path may be followed, the archive's directory
// exists and the process may create a file in it, and an archive standing
// there is a regular file that opens as a consistent ZIP archive, that
// the process may read, and that it may replace (in a sticky directory:
// one it or the directory's owner owns, unless the process is root).
// Nothing is left on the disk. False, with *why, when it may not.
bool archive_usable(const std::string &zip_path, std::string *why);

#endif
