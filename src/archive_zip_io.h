// What libzip reads and writes for the archive step, through sources of
// our own (libzip's file sources go through stdio, which gives up on
// EINTR): the archive read with pread, the new one written into a
// temporary beside it, and an entry's data read from a descriptor. Only
// archive_zip.cc uses this.
#ifndef KADROVEN_ARCHIVE_ZIP_IO_H
#define KADROVEN_ARCHIVE_ZIP_IO_H

#include <string>
#include <sys/stat.h>
#include <zip.h>

#include "file_id.h"
#include "file_ops.h"
#include "file_problem.h"

inline file_problem archive_problem(const std::string &file, int error = errno)
{
	return problem("Cannot archive", file, error);
}

inline file_problem archive_problem(const std::string &file, const std::string &reason)
{
	return problem("Cannot archive", file, reason);
}

// The index of the entry whose name is these bytes, -1 when none. (libzip's
// own lookup takes a name that is not UTF-8 for CP437 and compares it
// converted, so it misses such names.)
zip_int64_t find_entry(zip_t *za, const std::string &name);

// An entry's data for libzip: the first size bytes of fd (a descriptor that
// stays its owner's), counted (pos) and summed (crc) as they are handed
// over. name is the file a failed read is told of ("" for the caller's).
struct entry_data {
	int fd = -1;
	zip_uint64_t size = 0;
	time_t mtime = 0;
	std::string name;

	zip_uint64_t pos = 0;
	uint32_t crc = 0;
	zip_error_t error;
	maybe_problem failure; // the first failed read

	entry_data() { zip_error_init(&error); }
	~entry_data() { zip_error_fini(&error); }
	entry_data(const entry_data &) = delete;
	entry_data &operator=(const entry_data &) = delete;
};

// The source over an entry_data (its user data).
zip_int64_t entry_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd);

// The archive's file as libzip sees it. Reads come from the archive found
// at the path (if any); the new archive goes into a temporary file (the
// archive's file with the caller's suffix, made anew with the owner's
// owner and bits), and on commit is synced, read back (the entry expected
// must come back whole, of the length and CRC-32 handed over), renamed
// over the archive and its directory synced. A crash at any moment leaves
// the old archive or the whole new one at the path, at worst with the
// temporary beside it.
class archive_io {
public:
	archive_io(const std::string &shown, const archive_owner &owner, const std::string &temp_suffix);
	~archive_io();
	archive_io(const archive_io &) = delete;
	archive_io &operator=(const archive_io &) = delete;

	// Finds the archive behind the path given and opens it when it is
	// there (see locate_file).
	maybe_problem locate() { return locate_file(shown_, "Cannot archive", &place_); }
	const file_place &place() const { return place_; }
	const std::string &shown() const { return shown_; } // the path as given
	const archive_owner &owner() const { return owner_; }

	// What the archive written must hold under name: entry's data, or
	// (when null) no such entry.
	void expect(const std::string &name, const entry_data *entry)
	{
		entry_name_ = name;
		entry_ = entry;
	}

	// A libzip source over this archive; null with *error set.
	zip_source_t *source(zip_error_t *error);

	// Writes data whole as the new archive and commits it, as libzip's
	// writes are. False with failure() when that failed.
	bool write_whole(const void *data, size_t n);

	// The first failure of one of our calls, and libzip's error for it.
	const maybe_problem &failure() const { return failure_; }
	zip_error_t *error() { return &error_; }

	// Whether the new archive stands at the path, and its stat.
	bool committed() const { return committed_; }
	const struct stat &committed_stat() const { return committed_st_; }

	// A temporary file that could not be removed: the first one named.
	void note_left_behind(const std::string &name)
	{
		if (left_behind_.empty())
			left_behind_ = name;
	}
	const std::string &left_behind() const { return left_behind_; }

	// Closes and removes the temporary file, if any.
	void drop_temp();

private:
	static zip_int64_t callback(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd);
	zip_int64_t command(void *data, zip_uint64_t len, zip_source_cmd_t cmd);
	zip_int64_t fail_with(int zip_code, const std::string &file);
	zip_int64_t begin_write();
	zip_int64_t commit_write();
	maybe_problem reads_back() const;

	const std::string shown_;
	const archive_owner owner_;
	const std::string temp_suffix_;
	file_place place_;
	zip_uint64_t pos_ = 0; // read position
	std::string temp_path_; // the archive being written, "" when none
	owned_fd temp_;
	std::string entry_name_;
	const entry_data *entry_ = nullptr;
	bool committed_ = false;
	struct stat committed_st_ {};
	zip_error_t error_;
	maybe_problem failure_;
	std::string left_behind_;
};

#endif
