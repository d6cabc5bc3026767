// Where an archive stands: its path vetted and the file behind it opened.
//
// A symlink at the archive's path is followed only where file_ops'
// link rule allows it (link_may_be_followed); the file behind it must be
// a regular file, opened without following a link that turned up since.
#ifndef KADROVEN_ARCHIVE_PLACE_H
#define KADROVEN_ARCHIVE_PLACE_H

#include <string>
#include <sys/stat.h>

#include "file_ops.h"
#include "file_problem.h"

// A problem of the archive step about file (see archive.h): with the errno
// of the call that failed, or a reason of its own.
inline file_problem archive_problem(const std::string &file, int error = errno)
{
	return problem("Cannot archive", file, error);
}

inline file_problem archive_problem(const std::string &file, const std::string &reason)
{
	return problem("Cannot archive", file, reason);
}

// Where the archive stands and what stands there.
struct archive_place {
	std::string path; // the archive's file (a link at the path given resolved)
	owned_fd fd;      // the existing archive, read-only; none when absent
	struct stat st {};
};

// Finds the archive's file behind zip_path (following a link there only
// where the link rule allows it) and opens it when it exists. A missing
// file (or directory) is no failure here. A problem about zip_path (as
// given) when the path is refused or the file cannot be opened.
maybe_problem locate_archive(const std::string &zip_path, archive_place *place);

// Whether the process may create a file in dir: one is made and dropped
// (it never has a name); where the file system cannot make nameless
// files, the permission is asked for. False with errno set.
bool may_create_in(const std::string &dir);

#endif
