// Moving a file into a ZIP archive.
#ifndef KADROVEN_ARCHIVE_H
#define KADROVEN_ARCHIVE_H

#include <string>
#include <sys/types.h>

// Adds the file at file_path to the ZIP archive at zip_path (created when
// absent, with the permission bits new_mode), deflate-compressed, under the
// name entry_name. When the archive already holds an entry of that name, the
// new entry holds the old entry's content, a CR LF when that content does not
// end with a line end, then the file's content. The archive and its directory
// are synced to disk before this returns true. The file itself is left alone;
// removing it is the caller's business.
//
// False when anything failed; the archive is then as it was before the call,
// and *why holds a short reason (for tests and diagnostics).
bool archive_add(const std::string &zip_path, const std::string &file_path,
		 const std::string &entry_name, mode_t new_mode, std::string *why = nullptr);

#endif
