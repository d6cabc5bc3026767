// The ZIP work of the archive step over an open archive: opening and
// writing it through our sources, copying and merging an entry's content,
// and putting new content in as an entry. Failures come back in *why as
// "ZIP: reason" (ZIP the archive's path as given), or a->why when one of
// our calls failed first.
#ifndef KADROVEN_ARCHIVE_ZIP_H
#define KADROVEN_ARCHIVE_ZIP_H

#include <string>
#include <sys/types.h>
#include <zip.h>

#include "archive_file.h"
#include "file_ops.h"

// A nameless file for the merged content in dir, with the permission bits
// mode. Where the file system cannot make one, a named one is made and
// removed at once; when that removal fails its name goes to *left_behind.
owned_fd merge_file(const std::string &dir, const std::string &beside, mode_t mode, const std::string &shown,
		    std::string *left_behind, std::string *why);

// Copies the archived entry at index to out, at most limit bytes of it
// (all when limit is null); *written gets the size, *last the last byte
// copied ('\n' when none), *crc the CRC-32 of what was copied. When the
// whole entry is read, libzip checks its CRC-32.
bool copy_entry(zip_t *za, zip_int64_t index, archive_file *a, const zip_uint64_t *limit, int out,
		zip_uint64_t *written, char *last, uint32_t *crc, std::string *why);

// Fills out with the archived entry at index, a CR LF when that does not
// end with a line end and the file has something to add, then the first
// file_size bytes of file_fd. *written gets the size.
bool merge_entry(zip_t *za, zip_int64_t index, archive_file *a, int file_fd, zip_uint64_t file_size, int out,
		 zip_uint64_t *written, std::string *why);

// Opens the archive in a: for writing (flags ZIP_CREATE or 0) or for
// reading (ZIP_RDONLY | ZIP_CHECKCONS). Null, with *why, when it cannot be
// opened; the source is then freed.
zip_t *open_archive(archive_file *a, int flags, std::string *why);

// Writes the archive open in za: the new one stands at its path once this
// is true. zip_close or zip_discard is done.
bool close_archive(zip_t *za, archive_file *a, const entry_data *data, std::string *why);

// Puts data in as the content of the entry at index (a new one named
// entry_name when index is negative), deflated, with the external
// attributes given (none given: kept), and writes the archive. zip_close
// or zip_discard is done.
bool write_entry(zip_t *za, archive_file *a, zip_int64_t index, entry_data *data, const zip_uint32_t *attributes,
		 std::string *why);

#endif
