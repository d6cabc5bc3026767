/*
 * Answers libzip's source commands with two callbacks, each a switch over the command.
 * archive_source serves two files through one object: reads and stat use the existing archive in
 * place.fd, while the write commands from BEGIN_WRITE on go to temp, until they are committed or
 * rolled back. entry_source hands over the entry's bytes front to back with a running CRC-32. A
 * failing command leaves its error in the user data, where libzip fetches it with
 * ZIP_SOURCE_ERROR.
 */
#include "archive_sources.h"
#include "archive_commit.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

zip_int64_t archive_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	archive_file *a = static_cast<archive_file *>(user);
	const int fd = a->place.fd.get();
	const zip_uint64_t size = zip_uint64_t(a->place.st.st_size);
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
	case ZIP_SOURCE_CLOSE:
	case ZIP_SOURCE_SEEK:
	case ZIP_SOURCE_TELL:
		return read_command(fd, size, a->place.st.st_mtime, &a->pos, &a->error, data, len, cmd);
	case ZIP_SOURCE_READ: {
		if (!a->place.fd) {
			zip_error_set(&a->error, ZIP_ER_INTERNAL, 0);
			return -1;
		}
		zip_int64_t got = read_command(fd, size, a->place.st.st_mtime, &a->pos, &a->error, data, len, cmd);
		// The failed read left errno set, and fail_with takes it from there, so no other call may
		// come between.
		if (got < 0)
			return fail_with(a, ZIP_ER_READ, a->shown);
		return got;
	}
	case ZIP_SOURCE_STAT:
		if (!a->place.fd) {
			// libzip takes this for "no archive yet".
			zip_error_set(&a->error, ZIP_ER_READ, ENOENT);
			return -1;
		}
		return read_command(fd, size, a->place.st.st_mtime, &a->pos, &a->error, data, len, cmd);
	case ZIP_SOURCE_ERROR:
		return zip_error_to_data(&a->error, data, len);
	case ZIP_SOURCE_SUPPORTS:
		// The writable set lacks ACCEPT_EMPTY; without the added bit libzip would not ask and
		// would take an empty file for an empty archive.
		return ZIP_SOURCE_SUPPORTS_WRITABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
	case ZIP_SOURCE_ACCEPT_EMPTY:
		// An empty file is not an archive: it is refused, not overwritten.
		return 0;
	case ZIP_SOURCE_BEGIN_WRITE:
		return begin_write(a);
	case ZIP_SOURCE_WRITE:
		if (!write_all(a->temp.get(), data, size_t(len)))
			return fail_with(a, ZIP_ER_WRITE, a->temp_path);
		return zip_int64_t(len);
	case ZIP_SOURCE_SEEK_WRITE: {
		zip_source_args_seek_t *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &a->error);
		if (!args)
			return -1;
		if (lseek(a->temp.get(), off_t(args->offset), args->whence) < 0)
			return fail_with(a, ZIP_ER_SEEK, a->temp_path);
		return 0;
	}
	case ZIP_SOURCE_TELL_WRITE: {
		off_t at = lseek(a->temp.get(), 0, SEEK_CUR);
		if (at < 0)
			return fail_with(a, ZIP_ER_TELL, a->temp_path);
		return zip_int64_t(at);
	}
	case ZIP_SOURCE_COMMIT_WRITE:
		return commit_write(a);
	case ZIP_SOURCE_ROLLBACK_WRITE:
		drop_temp(a);
		return 0;
	case ZIP_SOURCE_REMOVE:
		// An archive left without entries is written or removed by
		// take_back itself; libzip is never asked to.
		zip_error_set(&a->error, ZIP_ER_INTERNAL, 0);
		return -1;
	case ZIP_SOURCE_FREE:
		// Catches a temporary file whose write was neither committed nor rolled back.
		drop_temp(a);
		return 0;
	default:
		zip_error_set(&a->error, ZIP_ER_OPNOTSUPP, 0);
		return -1;
	}
}

zip_int64_t entry_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	entry_data *d = static_cast<entry_data *>(user);
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
		// pos and crc restart together, so that after a reopening the sum covers just the bytes
		// handed over since.
		d->pos = 0;
		d->crc = uint32_t(crc32_z(0, nullptr, 0));
		return 0;
	case ZIP_SOURCE_READ: {
		// With size 100000, pos 65536 and len 65536 this is 34464; bytes appended beyond size are
		// never read, and 0 tells libzip the data has ended.
		zip_uint64_t want = std::min<zip_uint64_t>({len, d->size - d->pos, SSIZE_MAX});
		if (want == 0)
			return 0;
		ssize_t got = pread_some(d->fd, data, size_t(want), off_t(d->pos));
		if (got <= 0) {
			// End of file before size bytes sets no errno, so it gets a reason in words instead.
			int e = got < 0 ? errno : 0;
			zip_error_set(&d->error, ZIP_ER_READ, e);
			if (!d->failure)
				d->failure = got < 0 ? archive_problem(d->name, e)
						     : archive_problem(d->name, "got shorter while it was read");
			return -1;
		}
		d->pos += zip_uint64_t(got);
		d->crc = uint32_t(crc32_z(d->crc, static_cast<const Bytef *>(data), size_t(got)));
		return got;
	}
	case ZIP_SOURCE_CLOSE:
	case ZIP_SOURCE_FREE:
		return 0;
	case ZIP_SOURCE_STAT: {
		zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &d->error);
		if (!st)
			return -1;
		zip_stat_init(st);
		st->size = d->size;
		st->mtime = d->mtime;
		// Describes the bytes as handed over, uncompressed; it does not decide how the archive
		// stores them.
		st->comp_method = ZIP_CM_STORE;
		st->encryption_method = ZIP_EM_NONE;
		st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
		return sizeof(*st);
	}
	case ZIP_SOURCE_ERROR:
		return zip_error_to_data(&d->error, data, len);
	case ZIP_SOURCE_SUPPORTS:
		return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
						       ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
	default:
		zip_error_set(&d->error, ZIP_ER_OPNOTSUPP, 0);
		return -1;
	}
}
