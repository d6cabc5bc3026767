// The archive file as libzip sees it through our sources, and the data of
// the entry being written: the state the archive step's parts share, and
// the small libzip helpers they all use.
#ifndef KADROVEN_ARCHIVE_FILE_H
#define KADROVEN_ARCHIVE_FILE_H

#include <string>
#include <sys/stat.h>
#include <zip.h>

#include "archive.h"
#include "archive_place.h"
#include "file_ops.h"
#include "file_problem.h"

// The index of the entry whose name is these bytes, -1 when none. (libzip's
// own lookup takes a name that is not UTF-8 for CP437 and compares it
// converted, so it misses such names.)
zip_int64_t find_entry(zip_t *za, const std::string &name);

// An entry's data as libzip reads it: the first size bytes of a descriptor
// that stays its owner's. pos counts the bytes handed to libzip, crc is
// their CRC-32.
struct entry_data {
	int fd = -1;
	zip_uint64_t size = 0;
	time_t mtime = 0;
	std::string name; // the file a failed read is told of: "" for the caller's
	zip_uint64_t pos = 0;
	uint32_t crc = 0;
	zip_error_t error;
	maybe_problem failure; // the first failed read

	entry_data() { zip_error_init(&error); }
	~entry_data() { zip_error_fini(&error); }
	entry_data(const entry_data &) = delete;
	entry_data &operator=(const entry_data &) = delete;
};

// The archive file as libzip sees it: reads come from the existing archive
// (if any), writes go to a temporary file that replaces it on commit.
struct archive_file {
	const std::string &shown; // the archive's path as given, for reasons
	archive_place place;
	archive_owner owner{};
	std::string temp_suffix;
	zip_uint64_t pos = 0;   // read position
	std::string temp_path;  // the archive being written, "" when none
	owned_fd temp;
	// What the archive written must hold under entry_name: the data
	// handed over for it, or (when null) no such entry.
	std::string entry_name;
	const entry_data *entry = nullptr;
	bool committed = false; // the new archive stands at the path
	struct stat committed_st {};
	zip_error_t error;
	maybe_problem failure;   // the first failure of one of our calls
	std::string left_behind; // a temporary file that could not be removed

	explicit archive_file(const std::string &zip_path) : shown(zip_path) { zip_error_init(&error); }
	~archive_file() { zip_error_fini(&error); }
	archive_file(const archive_file &) = delete;
	archive_file &operator=(const archive_file &) = delete;
};

// Records a failure of a call about file (errno) for libzip (zip_code) and,
// when it is the first, in a->failure. -1, for the source to return.
zip_int64_t fail_with(archive_file *a, int zip_code, const std::string &file);

// libzip's failure, told of a's archive: "LOGS.ZIP: not a ZIP archive".
file_problem zip_problem(const archive_file &a, zip_error_t *error);

// What a failed libzip call is told as: the first failure of one of our
// calls (data's, when given, after a's), else libzip's own.
file_problem zip_failure(const archive_file &a, zip_error_t *error, const entry_data *data = nullptr);

// Names a temporary file that could not be removed, unless one is named.
void note_left_behind(std::string *left_behind, const std::string &name);

// The read commands of a source over the first size bytes of fd, read at
// *pos with pread. A failed read leaves errno set.
zip_int64_t read_command(int fd, zip_uint64_t size, time_t mtime, zip_uint64_t *pos, zip_error_t *error, void *data,
			 zip_uint64_t len, zip_source_cmd_t cmd);

#endif
