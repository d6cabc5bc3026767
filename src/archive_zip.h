// The ZIP work of the archive step over an open archive: opening and
// writing it through our sources, copying and merging an entry's content,
// and putting new content in as an entry. Failures come back as archive.h
// tells: libzip's told of the archive's path as given, or a->failure when
// one of our calls failed first.
#ifndef KADROVEN_ARCHIVE_ZIP_H
#define KADROVEN_ARCHIVE_ZIP_H

#include <string>
#include <sys/types.h>
#include <zip.h>

#include "archive_file.h"
#include "file_ops.h"
#include "file_problem.h"

// A nameless file for the merged content in the directory of a's archive,
// with the permission bits of a's owner. Where the file system cannot make
// one, a named one is made beside the archive and removed at once; when
// that removal fails its name goes to a->left_behind. None, with *p, when
// it cannot be made.
owned_fd merge_file(archive_file *a, maybe_problem *p);

// Copies the archived entry at index to out, at most limit bytes of it
// (all when limit is null); *written gets the size, *last the last byte
// copied ('\n' when none), *crc the CRC-32 of what was copied. When the
// whole entry is read, libzip checks its CRC-32.
maybe_problem copy_entry(zip_t *za, zip_int64_t index, const archive_file &a, const zip_uint64_t *limit, int out,
			 zip_uint64_t *written, char *last, uint32_t *crc);

// Fills out with the archived entry at index, a CR LF when that does not
// end with a line end and the file has something to add, then the first
// file_size bytes of file_fd. *written gets the size.
maybe_problem merge_entry(zip_t *za, zip_int64_t index, const archive_file &a, int file_fd, zip_uint64_t file_size,
			  int out, zip_uint64_t *written);

// Opens the archive in a: for writing (flags ZIP_CREATE or 0) or for
// reading (ZIP_RDONLY | ZIP_CHECKCONS). Null, with *p, when it cannot be
// opened; the source is then freed.
zip_t *open_archive(archive_file *a, int flags, maybe_problem *p);

// Writes the archive open in za: the new one stands at its path once this
// has no problem. zip_close or zip_discard is done.
maybe_problem close_archive(zip_t *za, archive_file *a, const entry_data *data);

// Puts data in as the content of the entry at index (a new one named
// entry_name when index is negative), deflated, with the external
// attributes given (none given: kept), and writes the archive. zip_close
// or zip_discard is done.
maybe_problem write_entry(zip_t *za, archive_file *a, zip_int64_t index, entry_data *data,
			  const zip_uint32_t *attributes);

#endif
