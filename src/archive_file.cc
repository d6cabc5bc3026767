#include "archive_file.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libzip's own failures (no system call of ours failed) in short words.
std::string zip_text(zip_error_t *error)
{
	switch (zip_error_code_zip(error)) {
	case ZIP_ER_NOZIP:
		return "not a ZIP archive";
	case ZIP_ER_INCONS:
		return "a damaged ZIP archive";
	case ZIP_ER_CRC:
		return "a damaged entry (CRC error)";
	case ZIP_ER_MEMORY:
		return strerror(ENOMEM);
	default:
		return zip_error_strerror(error);
	}
}

} // namespace

// The index of the entry whose name is these bytes, -1 when none. (libzip's
// own lookup takes a name that is not UTF-8 for CP437 and compares it
// converted, so it misses such names.)
zip_int64_t find_entry(zip_t *za, const std::string &name)
{
	zip_int64_t n = zip_get_num_entries(za, 0);
	for (zip_int64_t i = 0; i < n; ++i) {
		const char *got = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_RAW);
		if (got && name == got)
			return i;
	}
	return -1;
}

zip_int64_t fail_with(archive_file *a, int zip_code, const std::string &file)
{
	int e = errno;
	zip_error_set(&a->error, zip_code, e);
	if (!a->failure)
		a->failure = archive_problem(file, e);
	return -1;
}

file_problem zip_problem(const archive_file &a, zip_error_t *error)
{
	return archive_problem(a.shown, zip_text(error));
}

file_problem zip_failure(const archive_file &a, zip_error_t *error, const entry_data *data)
{
	if (a.failure)
		return *a.failure;
	if (data && data->failure)
		return *data->failure;
	return zip_problem(a, error);
}

void note_left_behind(std::string *left_behind, const std::string &name)
{
	if (left_behind->empty())
		*left_behind = name;
}

// The read commands of a source over the first size bytes of fd, read at
// *pos with pread. A failed read leaves errno set.
zip_int64_t read_command(int fd, zip_uint64_t size, time_t mtime, zip_uint64_t *pos, zip_error_t *error, void *data,
			 zip_uint64_t len, zip_source_cmd_t cmd)
{
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
		*pos = 0;
		return 0;
	case ZIP_SOURCE_READ: {
		zip_uint64_t want = std::min<zip_uint64_t>({len, size - std::min(size, *pos), SSIZE_MAX});
		if (want == 0)
			return 0;
		ssize_t got = pread_some(fd, data, size_t(want), off_t(*pos));
		if (got < 0) {
			int e = errno;
			zip_error_set(error, ZIP_ER_READ, e);
			errno = e;
			return -1;
		}
		*pos += zip_uint64_t(got);
		return got;
	}
	case ZIP_SOURCE_CLOSE:
		return 0;
	case ZIP_SOURCE_STAT: {
		zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, error);
		if (!st)
			return -1;
		zip_stat_init(st);
		st->size = size;
		st->mtime = mtime;
		st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
		return sizeof(*st);
	}
	case ZIP_SOURCE_SEEK: {
		zip_int64_t to = zip_source_seek_compute_offset(*pos, size, data, len, error);
		if (to < 0)
			return -1;
		*pos = zip_uint64_t(to);
		return 0;
	}
	case ZIP_SOURCE_TELL:
		return zip_int64_t(*pos);
	default:
		zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
		return -1;
	}
}
