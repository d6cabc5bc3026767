// The archive read and the new archive written and committed for libzip,
// and an entry's data handed to it, each counted as it goes.
#include "archive_zip_io.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

bool suffix_usable(const std::string &suffix)
{
	return !suffix.empty() && suffix.find('/') == std::string::npos;
}

// The archive just written, read back through its descriptor.
struct written_archive {
	int fd = -1;
	zip_uint64_t size = 0;
	zip_uint64_t pos = 0;
	int read_errno = 0; // a read that failed
	zip_error_t error;

	written_archive() { zip_error_init(&error); }
	~written_archive() { zip_error_fini(&error); }
	written_archive(const written_archive &) = delete;
	written_archive &operator=(const written_archive &) = delete;
};

zip_int64_t written_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	written_archive *w = static_cast<written_archive *>(user);
	switch (cmd) {
	case ZIP_SOURCE_ERROR:
		return zip_error_to_data(&w->error, data, len);
	case ZIP_SOURCE_SUPPORTS:
		return ZIP_SOURCE_SUPPORTS_SEEKABLE;
	case ZIP_SOURCE_FREE:
		return 0;
	default: {
		zip_int64_t r = read_command(w->fd, w->size, 0, &w->pos, &w->error, data, len, cmd);
		if (r < 0 && cmd == ZIP_SOURCE_READ && w->read_errno == 0)
			w->read_errno = errno;
		return r;
	}
	}
}

// Whether the archive open in za holds the entry name as entry says: its
// length and CRC-32 in the directory, and its data read whole (libzip
// checks the CRC-32 at the end) of that length and CRC-32. No entry of
// that name when entry is null.
bool entry_as_written(zip_t *za, const std::string &name, const entry_data *entry)
{
	zip_int64_t index = find_entry(za, name);
	if (!entry)
		return index < 0;
	if (entry->pos != entry->size)
		return false;
	zip_stat_t st;
	if (index < 0 || zip_stat_index(za, zip_uint64_t(index), 0, &st) != 0)
		return false;
	if ((st.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) != (ZIP_STAT_SIZE | ZIP_STAT_CRC) || st.size != entry->size ||
	    st.crc != entry->crc)
		return false;
	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf)
		return false;
	char buf[65536];
	zip_uint64_t count = 0;
	uLong crc = crc32_z(0, nullptr, 0);
	bool ok = true;
	for (;;) {
		zip_int64_t got = zip_fread(zf, buf, sizeof buf);
		if (got < 0) {
			ok = false;
			break;
		}
		if (got == 0)
			break;
		count += zip_uint64_t(got);
		crc = crc32_z(crc, reinterpret_cast<const Bytef *>(buf), size_t(got));
	}
	if (zip_fclose(zf) != 0)
		ok = false;
	return ok && count == entry->size && uint32_t(crc) == entry->crc;
}

} // namespace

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

zip_int64_t entry_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	entry_data *d = static_cast<entry_data *>(user);
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
		d->pos = 0;
		d->crc = uint32_t(crc32_z(0, nullptr, 0));
		return 0;
	case ZIP_SOURCE_READ: {
		zip_uint64_t want = std::min<zip_uint64_t>({len, d->size - d->pos, SSIZE_MAX});
		if (want == 0)
			return 0;
		ssize_t got = pread_some(d->fd, data, size_t(want), off_t(d->pos));
		if (got <= 0) {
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

archive_io::archive_io(const std::string &shown, const archive_owner &owner, const std::string &temp_suffix)
	: shown_(shown), owner_(owner), temp_suffix_(temp_suffix)
{
	zip_error_init(&error_);
}

archive_io::~archive_io()
{
	drop_temp();
	zip_error_fini(&error_);
}

zip_source_t *archive_io::source(zip_error_t *error)
{
	return zip_source_function_create(callback, this, error);
}

zip_int64_t archive_io::callback(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	return static_cast<archive_io *>(user)->command(data, len, cmd);
}

zip_int64_t archive_io::command(void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	const int fd = place_.fd.get();
	const zip_uint64_t size = zip_uint64_t(place_.st.st_size);
	const time_t mtime = place_.st.st_mtime;
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
	case ZIP_SOURCE_CLOSE:
	case ZIP_SOURCE_SEEK:
	case ZIP_SOURCE_TELL:
		return read_command(fd, size, mtime, &pos_, &error_, data, len, cmd);
	case ZIP_SOURCE_READ: {
		if (!place_.fd) {
			zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
			return -1;
		}
		zip_int64_t got = read_command(fd, size, mtime, &pos_, &error_, data, len, cmd);
		if (got < 0)
			return fail_with(ZIP_ER_READ, shown_);
		return got;
	}
	case ZIP_SOURCE_STAT:
		if (!place_.fd) {
			// libzip takes this for "no archive yet".
			zip_error_set(&error_, ZIP_ER_READ, ENOENT);
			return -1;
		}
		return read_command(fd, size, mtime, &pos_, &error_, data, len, cmd);
	case ZIP_SOURCE_ERROR:
		return zip_error_to_data(&error_, data, len);
	case ZIP_SOURCE_SUPPORTS:
		return ZIP_SOURCE_SUPPORTS_WRITABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
	case ZIP_SOURCE_ACCEPT_EMPTY:
		// An empty file is not an archive: it is refused, not overwritten.
		return 0;
	case ZIP_SOURCE_BEGIN_WRITE:
		return begin_write();
	case ZIP_SOURCE_WRITE:
		if (!write_all(temp_.get(), data, size_t(len)))
			return fail_with(ZIP_ER_WRITE, temp_path_);
		return zip_int64_t(len);
	case ZIP_SOURCE_SEEK_WRITE: {
		zip_source_args_seek_t *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
		if (!args)
			return -1;
		if (lseek(temp_.get(), off_t(args->offset), args->whence) < 0)
			return fail_with(ZIP_ER_SEEK, temp_path_);
		return 0;
	}
	case ZIP_SOURCE_TELL_WRITE: {
		off_t at = lseek(temp_.get(), 0, SEEK_CUR);
		if (at < 0)
			return fail_with(ZIP_ER_TELL, temp_path_);
		return zip_int64_t(at);
	}
	case ZIP_SOURCE_COMMIT_WRITE:
		return commit_write();
	case ZIP_SOURCE_ROLLBACK_WRITE:
		drop_temp();
		return 0;
	case ZIP_SOURCE_REMOVE:
		// An archive left without entries is written or removed by the
		// take-back itself; libzip is never asked to.
		zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
		return -1;
	case ZIP_SOURCE_FREE:
		drop_temp();
		return 0;
	default:
		zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
		return -1;
	}
}

// Records a failure of a call about file (errno) for libzip (zip_code)
// and, when it is the first, as failure(). -1, for the source to return.
zip_int64_t archive_io::fail_with(int zip_code, const std::string &file)
{
	int e = errno;
	zip_error_set(&error_, zip_code, e);
	if (!failure_)
		failure_ = archive_problem(file, e);
	return -1;
}

void archive_io::drop_temp()
{
	temp_.close();
	if (!temp_path_.empty()) {
		if (unlink(temp_path_.c_str()) != 0 && errno != ENOENT)
			note_left_behind(temp_path_);
		temp_path_.clear();
	}
}

zip_int64_t archive_io::begin_write()
{
	if (!suffix_usable(temp_suffix_)) {
		errno = EINVAL;
		return fail_with(ZIP_ER_TMPOPEN, shown_);
	}
	std::string name = place_.path + temp_suffix_;
	owned_fd fd = make_fresh_file(name, owner_.uid);
	if (!fd) // a name in the way is told; other failures are the archive's
		return fail_with(ZIP_ER_TMPOPEN, errno == EEXIST ? name : shown_);
	temp_ = std::move(fd);
	temp_path_ = name;
	// The archive is the log's: its owner and group, and no bits the log
	// does not have (one replaced keeps only the bits it shares with the
	// log).
	mode_t mode = owner_.mode & 0777;
	if (place_.fd)
		mode &= place_.st.st_mode;
	const int t = temp_.get();
	if ((fchown(t, owner_.uid, owner_.gid) != 0 && errno != EPERM) || fchmod(t, mode) != 0) {
		zip_int64_t r = fail_with(ZIP_ER_TMPOPEN, name);
		drop_temp();
		return r;
	}
	return 0;
}

// Reads the archive just written back from the temporary file: it must
// open as a consistent ZIP archive holding the entry as it was handed
// over. A problem when it does not.
maybe_problem archive_io::reads_back() const
{
	struct stat st;
	if (fstat(temp_.get(), &st) != 0)
		return archive_problem(temp_path_);
	written_archive w;
	w.fd = temp_.get();
	w.size = zip_uint64_t(st.st_size);
	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = zip_source_function_create(written_source, &w, &error);
	zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
	bool ok = za != nullptr;
	bool no_memory = !za && zip_error_code_zip(&error) == ZIP_ER_MEMORY;
	zip_error_fini(&error);
	if (!za && src)
		zip_source_free(src);
	if (za) {
		ok = entry_as_written(za, entry_name_, entry_);
		no_memory = !ok && zip_error_code_zip(zip_get_error(za)) == ZIP_ER_MEMORY;
		zip_discard(za);
	}
	if (ok)
		return {};
	if (w.read_errno != 0)
		return archive_problem(temp_path_, w.read_errno);
	if (no_memory)
		return archive_problem(temp_path_, ENOMEM);
	return archive_problem(shown_, "the archived entry does not read back as written");
}

zip_int64_t archive_io::commit_write()
{
	struct stat st;
	maybe_problem unread;
	const replace_step failed = replace_with_temp(&temp_, temp_path_, place_.path, [&](int fd) {
		unread = reads_back();
		return !unread && fstat(fd, &st) == 0;
	});
	switch (failed) {
	case replace_step::check:
		if (unread) {
			failure_ = std::move(unread);
			zip_error_set(&error_, ZIP_ER_INCONS, 0);
			return -1;
		}
		return fail_with(ZIP_ER_WRITE, temp_path_);
	case replace_step::sync:
	case replace_step::close:
		return fail_with(ZIP_ER_WRITE, temp_path_);
	case replace_step::rename:
		return fail_with(ZIP_ER_RENAME, shown_);
	case replace_step::directory:
	case replace_step::done:
		break;
	}
	temp_path_.clear();
	committed_ = true;
	committed_st_ = st;
	// The new archive stands; a failure from here on cannot bring the old
	// one back, but it is still told.
	if (failed == replace_step::directory)
		return fail_with(ZIP_ER_WRITE, shown_);
	return 0;
}

bool archive_io::write_whole(const void *data, size_t n)
{
	if (begin_write() != 0)
		return false;
	if (!write_all(temp_.get(), data, n)) {
		fail_with(ZIP_ER_WRITE, temp_path_);
		return false;
	}
	return commit_write() == 0;
}
