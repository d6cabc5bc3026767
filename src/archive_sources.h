// The libzip sources of the archive step. libzip reaches every file
// through these rather than its file sources (which go through stdio, and
// stdio gives up on EINTR):
// - archive_source (user data: an archive_file) reads the existing archive
//   with pread and writes the new one into its temporary file, committed
//   as archive_commit.h tells;
// - entry_source (user data: an entry_data) is a read-only source over the
//   first size bytes of a descriptor: the entry's data, counted and
//   summed as handed over.
#ifndef KADROVEN_ARCHIVE_SOURCES_H
#define KADROVEN_ARCHIVE_SOURCES_H

#include <zip.h>

#include "archive_file.h"

zip_int64_t archive_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd);
zip_int64_t entry_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd);

#endif
