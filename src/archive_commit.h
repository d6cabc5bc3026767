// The new archive's temporary file: made beside the archive with the
// owner's owner and bits, and on commit synced, read back (the entry must
// come back whole, of the length and CRC-32 of the bytes handed over),
// renamed over the archive and its directory synced. A crash at any moment
// leaves the old archive or the complete new one at the archive's path (at
// worst a stray temporary file beside it, at the name the caller chose).
#ifndef KADROVEN_ARCHIVE_COMMIT_H
#define KADROVEN_ARCHIVE_COMMIT_H

#include <string>
#include <sys/stat.h>
#include <zip.h>

#include "archive_file.h"

// Whether the file at name may be taken for a stray temporary file of the
// process's: a regular file with one link that is its user's, or that it
// had already given to the archive's owner. *st gets its lstat.
bool own_stray(const std::string &name, uid_t owner, struct stat *st);

// Makes a's temporary file (the archive's file with a->temp_suffix), never
// through a link, with the owner's owner and bits. 0, or -1 after
// fail_with.
zip_int64_t begin_write(archive_file *a);

// Syncs, reads back and renames the temporary file over the archive, then
// syncs the directory; a->committed once the rename is done. 0, or -1 with
// a->failure.
zip_int64_t commit_write(archive_file *a);

// Closes and removes a's temporary file, if any (named in a->left_behind
// when it cannot be removed).
void drop_temp(archive_file *a);

#endif
