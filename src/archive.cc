// Moving a file into a ZIP archive with libzip.
//
// libzip reaches every file through sources of our own rather than its
// file sources (which go through stdio, and stdio gives up on EINTR):
//
// - The archive source reads the existing archive with pread and writes
//   the new one the way the rest of the program writes files: into a
//   temporary file beside the archive that gets its owner and permission
//   bits from the start, is synced and closed before it is renamed over
//   the archive, and whose directory is synced after the rename. A crash at
//   any moment leaves either the old archive or the complete new one at
//   the archive's path (and at worst a stray temporary file beside it, at
//   the name the caller chose). Before the rename the new archive is read
//   back from the temporary file: the entry written must come back whole,
//   of the length and CRC-32 of the bytes that libzip was given.
// - A read-only source over a descriptor gives libzip the entry's data:
//   the caller's file, or the merged content.
//
// When the archive already holds an entry of the same name, the merged
// content is built in an unnamed temporary file in the archive's
// directory, so memory does not grow with the sizes of the entry or of the
// file.
#include "archive.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string reason_of(const std::string &file, int e)
{
	return file + ": " + strerror(e);
}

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

// Where the archive stands and what stands there.
struct archive_place {
	std::string path; // the archive's file (a link at the path given resolved)
	owned_fd fd;      // the existing archive, read-only; none when absent
	struct stat st {};
};

// Finds the archive's file behind zip_path (following a link there only
// where the link rule allows it) and opens it when it exists. A missing
// file (or directory) is no failure here.
bool locate_archive(const std::string &zip_path, archive_place *place, std::string *why)
{
	place->path = zip_path;
	struct stat st;
	if (lstat(zip_path.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return true;
		*why = reason_of(zip_path, errno);
		return false;
	}
	if (S_ISLNK(st.st_mode)) {
		if (!link_may_be_followed(zip_path)) {
			*why = zip_path + ": a link of another user in a directory others may write";
			return false;
		}
		if (!follow_link(zip_path, &place->path)) {
			*why = reason_of(zip_path, errno);
			return false;
		}
		if (lstat(place->path.c_str(), &st) != 0) {
			if (errno == ENOENT)
				return true;
			*why = reason_of(zip_path, errno);
			return false;
		}
	}
	if (S_ISDIR(st.st_mode)) {
		*why = zip_path + ": is a directory";
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		*why = zip_path + ": not a regular file";
		return false;
	}
	// Not following a link that turned up since, nor waiting on anything
	// that is not a plain file.
	owned_fd fd(open(place->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!fd) {
		*why = reason_of(zip_path, errno);
		return false;
	}
	struct stat now;
	if (fstat(fd.get(), &now) != 0) {
		*why = reason_of(zip_path, errno);
		return false;
	}
	if (!S_ISREG(now.st_mode) || !same_file(now, st)) {
		*why = zip_path + ": replaced while it was opened";
		return false;
	}
	place->fd = std::move(fd);
	place->st = now;
	return true;
}

// Whether the file at name may be taken for a stray temporary file of the
// process's: a regular file with one link that is its user's, or that it
// had already given to the archive's owner.
bool own_stray(const std::string &name, uid_t owner, struct stat *st)
{
	return lstat(name.c_str(), st) == 0 && S_ISREG(st->st_mode) && st->st_nlink == 1 &&
	       (st->st_uid == geteuid() || st->st_uid == owner);
}

// An entry's data as libzip reads it: the first size bytes of a descriptor
// that stays its owner's. pos counts the bytes handed to libzip, crc is
// their CRC-32.
struct entry_data {
	int fd = -1;
	zip_uint64_t size = 0;
	time_t mtime = 0;
	std::string label; // put before a reason: "" for the caller's file
	zip_uint64_t pos = 0;
	uint32_t crc = 0;
	zip_error_t error;
	std::string why;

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
	std::string why;         // the first failure, told in our own words
	std::string left_behind; // a temporary file that could not be removed

	explicit archive_file(const std::string &zip_path) : shown(zip_path) { zip_error_init(&error); }
	~archive_file() { zip_error_fini(&error); }
	archive_file(const archive_file &) = delete;
	archive_file &operator=(const archive_file &) = delete;
};

zip_int64_t fail_with(archive_file *a, int zip_code, const std::string &file)
{
	int e = errno;
	zip_error_set(&a->error, zip_code, e);
	if (a->why.empty())
		a->why = reason_of(file, e);
	return -1;
}

void note_left_behind(std::string *left_behind, const std::string &name)
{
	if (left_behind->empty())
		*left_behind = name;
}

void drop_temp(archive_file *a)
{
	a->temp.close();
	if (!a->temp_path.empty()) {
		if (unlink(a->temp_path.c_str()) != 0 && errno != ENOENT)
			note_left_behind(&a->left_behind, a->temp_path);
		a->temp_path.clear();
	}
}

bool suffix_usable(const std::string &suffix)
{
	return !suffix.empty() && suffix.find('/') == std::string::npos;
}

// Makes the temporary file at name, never through a link: a stray of the
// process's standing there (see own_stray) is removed first, anything else
// fails it (EEXIST).
owned_fd make_temp(const std::string &name, uid_t owner)
{
	for (bool retried = false;; retried = true) {
		owned_fd fd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (fd || errno != EEXIST || retried)
			return fd;
		struct stat st;
		if (!own_stray(name, owner, &st)) {
			errno = EEXIST;
			return fd;
		}
		if (unlink(name.c_str()) != 0 && errno != ENOENT) {
			errno = EEXIST; // still in the way
			return fd;
		}
	}
}

zip_int64_t begin_write(archive_file *a)
{
	if (!suffix_usable(a->temp_suffix)) {
		errno = EINVAL;
		return fail_with(a, ZIP_ER_TMPOPEN, a->shown);
	}
	std::string name = a->place.path + a->temp_suffix;
	owned_fd fd = make_temp(name, a->owner.uid);
	if (!fd) // a name in the way is told; other failures are the archive's
		return fail_with(a, ZIP_ER_TMPOPEN, errno == EEXIST ? name : a->shown);
	a->temp = std::move(fd);
	a->temp_path = name;
	// The archive is the log's: its owner and group, and no bits the log
	// does not have (one replaced keeps only the bits it shares with the
	// log).
	mode_t mode = a->owner.mode & 0777;
	if (a->place.fd)
		mode &= a->place.st.st_mode;
	const int t = a->temp.get();
	if ((fchown(t, a->owner.uid, a->owner.gid) != 0 && errno != EPERM) || fchmod(t, mode) != 0) {
		zip_int64_t r = fail_with(a, ZIP_ER_TMPOPEN, name);
		drop_temp(a);
		return r;
	}
	return 0;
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

// Whether the archive open in za holds the entry as a->entry says: its
// length and CRC-32 in the directory, and its data read whole (libzip
// checks the CRC-32 at the end) of that length and CRC-32.
bool entry_as_written(zip_t *za, const archive_file *a)
{
	zip_int64_t index = find_entry(za, a->entry_name);
	if (!a->entry)
		return index < 0;
	if (a->entry->pos != a->entry->size)
		return false;
	zip_stat_t st;
	if (index < 0 || zip_stat_index(za, zip_uint64_t(index), 0, &st) != 0)
		return false;
	if ((st.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) != (ZIP_STAT_SIZE | ZIP_STAT_CRC) || st.size != a->entry->size ||
	    st.crc != a->entry->crc)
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
	return ok && count == a->entry->size && uint32_t(crc) == a->entry->crc;
}

// Reads the archive just written back from the temporary file: it must
// open as a consistent ZIP archive holding the entry as it was handed
// over. False, with a->why (empty until now), when it does not.
bool reads_back(archive_file *a)
{
	struct stat st;
	if (fstat(a->temp.get(), &st) != 0) {
		a->why = reason_of(a->temp_path, errno);
		return false;
	}
	written_archive w;
	w.fd = a->temp.get();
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
		ok = entry_as_written(za, a);
		no_memory = !ok && zip_error_code_zip(zip_get_error(za)) == ZIP_ER_MEMORY;
		zip_discard(za);
	}
	if (ok)
		return true;
	if (w.read_errno != 0)
		a->why = reason_of(a->temp_path, w.read_errno);
	else if (no_memory)
		a->why = reason_of(a->temp_path, ENOMEM);
	else
		a->why = a->shown + ": the archived entry does not read back as written";
	return false;
}

zip_int64_t commit_write(archive_file *a)
{
	if (!sync_fd(a->temp.get()))
		return fail_with(a, ZIP_ER_WRITE, a->temp_path);
	if (!reads_back(a)) {
		zip_error_set(&a->error, ZIP_ER_INCONS, 0);
		return -1;
	}
	struct stat st;
	if (fstat(a->temp.get(), &st) != 0 || !a->temp.close())
		return fail_with(a, ZIP_ER_WRITE, a->temp_path);
	if (rename(a->temp_path.c_str(), a->place.path.c_str()) != 0)
		return fail_with(a, ZIP_ER_RENAME, a->shown);
	a->temp_path.clear();
	a->committed = true;
	a->committed_st = st;
	// The new archive stands; a failure from here on cannot bring the old
	// one back, but it is still told.
	if (!sync_directory(directory_of(a->place.path)))
		return fail_with(a, ZIP_ER_WRITE, a->shown);
	return 0;
}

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
			if (d->why.empty())
				d->why = d->label + (got < 0 ? strerror(e) : "got shorter while it was read");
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

// A nameless file for the merged content in dir, with the permission bits
// mode. Where the file system cannot make one, a named one is made and
// removed at once; when that removal fails its name goes to *left_behind.
owned_fd merge_file(const std::string &dir, const std::string &beside, mode_t mode, const std::string &shown,
		    std::string *left_behind, std::string *why)
{
	owned_fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
	if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		std::string name = beside + ".XXXXXX";
		fd = owned_fd(mkostemp(name.data(), O_CLOEXEC));
		if (fd && unlink(name.c_str()) != 0)
			note_left_behind(left_behind, name);
	}
	if (!fd || fchmod(fd.get(), mode) != 0) {
		*why = reason_of(shown, errno);
		return owned_fd();
	}
	return fd;
}

// Copies the archived entry at index to out, at most limit bytes of it
// (all when limit is null); *written gets the size, *last the last byte
// copied ('\n' when none), *crc the CRC-32 of what was copied. When the
// whole entry is read, libzip checks its CRC-32.
bool copy_entry(zip_t *za, zip_int64_t index, archive_file *a, const zip_uint64_t *limit, int out,
		zip_uint64_t *written, char *last, uint32_t *crc, std::string *why)
{
	const std::string &shown = a->shown;
	*written = 0;
	*last = '\n'; // empty content needs no line end
	uLong sum = crc32_z(0, nullptr, 0);
	char buf[65536];

	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf) {
		*why = !a->why.empty() ? a->why : shown + ": " + zip_text(zip_get_error(za));
		return false;
	}
	bool ok = true;
	for (;;) {
		zip_uint64_t want = sizeof buf;
		if (limit)
			want = std::min(want, *limit - *written);
		if (want == 0)
			break;
		zip_int64_t got = zip_fread(zf, buf, want);
		if (got < 0) {
			*why = !a->why.empty() ? a->why : shown + ": " + zip_text(zip_file_get_error(zf));
			ok = false;
			break;
		}
		if (got == 0)
			break;
		*last = buf[got - 1];
		if (!write_all(out, buf, size_t(got))) {
			*why = reason_of(shown, errno);
			ok = false;
			break;
		}
		*written += zip_uint64_t(got);
		sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
	}
	if (zip_fclose(zf) != 0 && ok && !limit) {
		*why = shown + ": a damaged entry (CRC error)";
		ok = false;
	}
	*crc = uint32_t(sum);
	return ok;
}

// Fills out with the archived entry at index, a CR LF when that does not
// end with a line end and the file has something to add, then the first
// file_size bytes of file_fd. *written gets the size.
bool merge_entry(zip_t *za, zip_int64_t index, archive_file *a, int file_fd, zip_uint64_t file_size, int out,
		 zip_uint64_t *written, std::string *why)
{
	const std::string &shown = a->shown;
	auto write_out = [&](const void *data, size_t n) {
		if (!write_all(out, data, n)) {
			*why = reason_of(shown, errno);
			return false;
		}
		*written += n;
		return true;
	};
	char last;
	uint32_t crc;
	if (!copy_entry(za, index, a, nullptr, out, written, &last, &crc, why))
		return false;

	char buf[65536];
	for (zip_uint64_t done = 0; done < file_size;) {
		ssize_t got = pread_some(file_fd, buf, size_t(std::min<zip_uint64_t>(sizeof buf, file_size - done)),
					 off_t(done));
		if (got <= 0) {
			*why = got < 0 ? strerror(errno) : "got shorter while it was read";
			return false;
		}
		if (done == 0 && last != '\n' && !write_out("\r\n", 2))
			return false;
		if (!write_out(buf, size_t(got)))
			return false;
		done += zip_uint64_t(got);
	}
	return true;
}

// Opens the archive in a: for writing (flags ZIP_CREATE or 0) or for
// reading (ZIP_RDONLY | ZIP_CHECKCONS). Null, with *why, when it cannot be
// opened; the source is then freed.
zip_t *open_archive(archive_file *a, int flags, std::string *why)
{
	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = zip_source_function_create(archive_source, a, &error);
	zip_t *za = src ? zip_open_from_source(src, flags, &error) : nullptr;
	if (!za) {
		*why = !a->why.empty() ? a->why : a->shown + ": " + zip_text(&error);
		if (src)
			zip_source_free(src);
	}
	zip_error_fini(&error);
	return za;
}

// Writes the archive open in za: the new one stands at its path once this
// is true. zip_close or zip_discard is done.
bool close_archive(zip_t *za, archive_file *a, const entry_data *data, std::string *why)
{
	if (zip_close(za) != 0) {
		*why = !a->why.empty()		   ? a->why
		       : data && !data->why.empty() ? data->why
						    : a->shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	return true;
}

// Puts data in as the content of the entry at index (a new one named
// entry_name when index is negative), deflated, with the external
// attributes given (none given: kept), and writes the archive. zip_close
// or zip_discard is done.
bool write_entry(zip_t *za, archive_file *a, zip_int64_t index, entry_data *data, const zip_uint32_t *attributes,
		 std::string *why)
{
	const std::string &shown = a->shown;
	a->entry = data;
	zip_source_t *src = zip_source_function(za, entry_source, data);
	bool ok = src != nullptr;
	if (ok && index >= 0)
		ok = zip_file_replace(za, zip_uint64_t(index), src, 0) == 0;
	else if (ok)
		ok = (index = zip_file_add(za, a->entry_name.c_str(), src, ZIP_FL_ENC_GUESS)) >= 0;
	if (!ok && src)
		zip_source_free(src);
	if (!ok || zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0 ||
	    (attributes &&
	     zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, *attributes) != 0)) {
		*why = shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	return close_archive(za, a, data, why);
}

bool add(archive_file *a, int file_fd, std::string *why)
{
	const std::string &shown = a->shown;
	if (!locate_archive(shown, &a->place, why))
		return false;
	struct stat file_st;
	if (fstat(file_fd, &file_st) != 0) {
		*why = strerror(errno);
		return false;
	}
	if (!S_ISREG(file_st.st_mode)) {
		*why = "not a regular file";
		return false;
	}
	if (a->place.fd && same_file(a->place.st, file_st)) {
		*why = shown + ": is the file to be archived";
		return false;
	}
	zip_t *za = open_archive(a, ZIP_CREATE, why);
	if (!za)
		return false;

	// From here on the archive owns its source; every way out goes
	// through zip_close or zip_discard. The entry's data and the merged
	// file live until then.
	entry_data data;
	data.fd = file_fd;
	data.size = zip_uint64_t(file_st.st_size);
	data.mtime = file_st.st_mtime;
	owned_fd merged;
	zip_int64_t index = find_entry(za, a->entry_name);
	if (index >= 0) {
		if (data.size == 0) {
			// Nothing to add: the entry and the archive stay as they are.
			zip_discard(za);
			return true;
		}
		merged = merge_file(directory_of(a->place.path), a->place.path, a->owner.mode & 0777, shown,
				    &a->left_behind, why);
		zip_uint64_t merged_size = 0;
		if (!merged || !merge_entry(za, index, a, file_fd, data.size, merged.get(), &merged_size, why)) {
			zip_discard(za);
			return false;
		}
		data.fd = merged.get();
		data.size = merged_size;
		data.label = shown + ": ";
	}
	// The entry records the file's permission bits, as an archiver
	// reading the file would.
	zip_uint32_t attributes = zip_uint32_t(S_IFREG | (file_st.st_mode & 0777)) << 16;
	return write_entry(za, a, index, &data, &attributes, why);
}

// The archive as the directory of the open archive za tells it: the entry
// entry_name's state and modification time.
bool entry_state_in(zip_t *za, const std::string &entry_name, zip_int64_t *index, archive_entry_state *state,
		    time_t *mtime)
{
	*state = {};
	*index = find_entry(za, entry_name);
	if (*index < 0)
		return true;
	zip_stat_t st;
	if (zip_stat_index(za, zip_uint64_t(*index), 0, &st) != 0 ||
	    (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) != (ZIP_STAT_SIZE | ZIP_STAT_CRC))
		return false;
	state->exists = true;
	state->size = st.size;
	state->crc = st.crc;
	if (mtime)
		*mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
	return true;
}

// An archive of no entries, written in place of the one at a's path as
// any archive is.
bool write_empty_archive(archive_file *a, std::string *why)
{
	// The end of central directory record alone.
	const unsigned char empty[22] = {'P', 'K', 5, 6};
	a->entry = nullptr;
	if (begin_write(a) != 0 ||
	    (!write_all(a->temp.get(), empty, sizeof empty) && fail_with(a, ZIP_ER_WRITE, a->temp_path) != 0) ||
	    commit_write(a) != 0) {
		*why = a->why;
		return false;
	}
	return true;
}

// Removes the archive at a's path, still the file opened, and syncs its
// directory. *removed tells whether it is gone.
bool remove_archive(archive_file *a, bool *removed, std::string *why)
{
	struct stat now;
	if (lstat(a->place.path.c_str(), &now) != 0 || !same_file(now, a->place.st)) {
		*why = a->shown + ": replaced while it was opened";
		return false;
	}
	if (unlink(a->place.path.c_str()) != 0) {
		*why = reason_of(a->shown, errno);
		return false;
	}
	*removed = true;
	if (!sync_directory(directory_of(a->place.path))) {
		*why = reason_of(a->shown, errno);
		return false;
	}
	return true;
}

bool take_back(archive_file *a, const archive_entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
	       bool *acted, std::string *note, std::string *why)
{
	const std::string &shown = a->shown;
	const std::string replaced = shown + ": replaced since the run wrote it";
	const std::string changed = shown + ": the entry " + a->entry_name + " is not as the run left it";
	const bool known = dev != 0 || ino != 0;
	if (!locate_archive(shown, &a->place, why))
		return false;
	if (!a->place.fd) {
		// No archive: no entry, as before or not as the run left it.
		if (before.exists)
			*note = known ? replaced : changed;
		return true;
	}
	zip_t *za = open_archive(a, 0, why);
	if (!za)
		return false;
	zip_int64_t index;
	archive_entry_state now;
	time_t mtime = 0;
	if (!entry_state_in(za, a->entry_name, &index, &now, &mtime)) {
		*why = shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	auto leave = [&](const std::string &told) {
		*note = told;
		zip_discard(za);
		return true;
	};
	if (now == before || (!before.exists && !now.exists))
		return leave("");
	if (known && (a->place.st.st_dev != dev || a->place.st.st_ino != ino))
		return leave(replaced);

	if (!before.exists) {
		if (zip_get_num_entries(za, 0) > 1) {
			a->entry = nullptr;
			if (zip_delete(za, zip_uint64_t(index)) != 0) {
				*why = shown + ": " + zip_text(zip_get_error(za));
				zip_discard(za);
				return false;
			}
			bool ok = close_archive(za, a, nullptr, why);
			*acted = a->committed;
			return ok;
		}
		// The entry is all the archive holds.
		zip_discard(za);
		if (archive_existed) {
			bool ok = write_empty_archive(a, why);
			*acted = a->committed;
			return ok;
		}
		return remove_archive(a, acted, why);
	}

	// The entry goes back to its first before.size bytes, once they are
	// found to be what it held.
	if (!now.exists || now.size < before.size)
		return leave(changed);
	owned_fd merged =
		merge_file(directory_of(a->place.path), a->place.path, a->owner.mode & 0777, shown, &a->left_behind, why);
	if (!merged) {
		zip_discard(za);
		return false;
	}
	zip_uint64_t copied = 0;
	char last;
	uint32_t crc;
	if (!copy_entry(za, index, a, &before.size, merged.get(), &copied, &last, &crc, why)) {
		zip_discard(za);
		return false;
	}
	if (copied != before.size || crc != before.crc)
		return leave(changed);
	entry_data data;
	data.fd = merged.get();
	data.size = before.size;
	data.mtime = mtime;
	data.label = shown + ": ";
	bool ok = write_entry(za, a, index, &data, nullptr, why);
	*acted = a->committed;
	return ok;
}

bool entry_state_of(const std::string &zip_path, const std::string &entry_name, archive_entry_state *state,
		    bool *archive_exists, std::string *why)
{
	archive_file a(zip_path);
	*state = {};
	*archive_exists = false;
	if (!locate_archive(zip_path, &a.place, why))
		return false;
	if (!a.place.fd)
		return true;
	*archive_exists = true;
	zip_t *za = open_archive(&a, ZIP_RDONLY | ZIP_CHECKCONS, why);
	if (!za)
		return false;
	zip_int64_t index;
	bool ok = entry_state_in(za, entry_name, &index, state, nullptr);
	if (!ok)
		*why = zip_path + ": " + zip_text(zip_get_error(za));
	zip_discard(za);
	return ok;
}

bool entry_head_of(const std::string &zip_path, const std::string &entry_name, uint64_t size,
		   archive_entry_state *head, std::string *why)
{
	archive_file a(zip_path);
	archive_entry_state whole;
	*head = {};
	if (!locate_archive(zip_path, &a.place, why))
		return false;
	if (!a.place.fd)
		return true;
	zip_t *za = open_archive(&a, ZIP_RDONLY | ZIP_CHECKCONS, why);
	if (!za)
		return false;
	zip_int64_t index;
	bool ok = entry_state_in(za, entry_name, &index, &whole, nullptr);
	if (!ok)
		*why = zip_path + ": " + zip_text(zip_get_error(za));
	if (ok && whole.exists && whole.size >= size) {
		zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
		uLong sum = crc32_z(0, nullptr, 0);
		uint64_t done = 0;
		char buf[65536];
		ok = zf != nullptr;
		while (ok && done < size) {
			const zip_int64_t got = zip_fread(zf, buf, std::min<uint64_t>(sizeof buf, size - done));
			ok = got > 0;
			if (ok) {
				sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
				done += uint64_t(got);
			}
		}
		if (!ok)
			*why = !a.why.empty() ? a.why
			       : zf	     ? zip_path + ": " + zip_text(zip_file_get_error(zf))
					     : zip_path + ": " + zip_text(zip_get_error(za));
		if (zf)
			zip_fclose(zf);
		if (ok)
			*head = archive_entry_state{true, size, uint32_t(sum)};
	}
	zip_discard(za);
	return ok;
}

// Whether the process may create a file in dir: one is made and dropped
// (it never has a name); where the file system cannot make nameless
// files, the permission is asked for.
bool may_create_in(const std::string &dir)
{
	owned_fd probe(open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
	if (probe)
		return true;
	if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
		return false;
	return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool usable(const std::string &zip_path, std::string *why)
{
	archive_file a(zip_path);
	if (!locate_archive(zip_path, &a.place, why))
		return false;
	std::string dir = directory_of(a.place.path);
	if (!may_create_in(dir)) {
		*why = reason_of(zip_path, errno);
		return false;
	}
	if (!a.place.fd)
		return true;

	// In a sticky directory only the file's owner, the directory's owner
	// and root may put another file in its place.
	struct stat dir_st;
	if (stat(dir.c_str(), &dir_st) != 0) {
		*why = reason_of(zip_path, errno);
		return false;
	}
	uid_t me = geteuid();
	if ((dir_st.st_mode & S_ISVTX) && me != 0 && a.place.st.st_uid != me && dir_st.st_uid != me) {
		*why = zip_path + ": another user's file in a sticky directory";
		return false;
	}

	zip_t *za = open_archive(&a, ZIP_RDONLY | ZIP_CHECKCONS, why);
	if (!za)
		return false;
	zip_discard(za);
	return true;
}

} // namespace

std::string archive_temp_path(const std::string &zip_path, const std::string &suffix)
{
	std::string target = zip_path;
	if (link_may_be_followed(zip_path) && !follow_link(zip_path, &target))
		target = zip_path;
	return target + suffix;
}

bool archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
		 const archive_owner &owner, const std::string &temp_suffix, dev_t *dev, ino_t *ino,
		 std::string *why, std::string *left_behind)
{
	archive_file a(zip_path);
	a.owner = owner;
	a.temp_suffix = temp_suffix;
	a.entry_name = entry_name;
	std::string reason;
	bool ok = add(&a, file_fd, &reason);
	// libzip has freed its sources by now; what may be left is ours.
	drop_temp(&a);
	if (!ok && why)
		*why = reason;
	if (left_behind)
		*left_behind = a.left_behind;
	// The archive standing at the path: the one written, or the one left
	// as it was.
	const struct stat *st = a.committed ? &a.committed_st : ok && a.place.fd ? &a.place.st : nullptr;
	if (dev)
		*dev = st ? st->st_dev : 0;
	if (ino)
		*ino = st ? st->st_ino : 0;
	return ok;
}

bool remove_archive_temp(const std::string &temp_path, uid_t owner, std::string *why)
{
	std::string reason;
	struct stat st;
	if (lstat(temp_path.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return true;
		reason = reason_of(temp_path, errno);
	} else if (!own_stray(temp_path, owner, &st)) {
		reason = temp_path + ": not a temporary file of this user's";
	} else if (unlink(temp_path.c_str()) != 0) {
		if (errno == ENOENT)
			return true;
		reason = reason_of(temp_path, errno);
	} else if (!sync_directory(directory_of(temp_path))) {
		reason = reason_of(temp_path, errno);
	} else {
		return true;
	}
	if (why)
		*why = reason;
	return false;
}

bool archive_entry_state_of(const std::string &zip_path, const std::string &entry_name,
			    archive_entry_state *state, std::string *why, bool *archive_exists)
{
	std::string reason;
	bool exists = false;
	bool ok = entry_state_of(zip_path, entry_name, state, &exists, &reason);
	if (!ok && why)
		*why = reason;
	if (archive_exists)
		*archive_exists = exists;
	return ok;
}

bool archive_entry_head(const std::string &zip_path, const std::string &entry_name, uint64_t size,
			archive_entry_state *head, std::string *why)
{
	std::string reason;
	bool ok = entry_head_of(zip_path, entry_name, size, head, &reason);
	if (!ok && why)
		*why = reason;
	return ok;
}

bool archive_take_back(const std::string &zip_path, const std::string &entry_name,
		       const archive_entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
		       const std::string &temp_suffix, const archive_owner &owner, std::string *why, bool *acted,
		       std::string *left_behind)
{
	archive_file a(zip_path);
	a.owner = owner;
	a.temp_suffix = temp_suffix;
	a.entry_name = entry_name;
	bool done = false;
	std::string note, reason;
	bool ok = take_back(&a, before, archive_existed, dev, ino, &done, &note, &reason);
	drop_temp(&a);
	if (why)
		*why = ok ? note : reason;
	if (acted)
		*acted = done;
	if (left_behind)
		*left_behind = a.left_behind;
	return ok;
}

bool archive_usable(const std::string &zip_path, std::string *why)
{
	std::string reason;
	bool ok = usable(zip_path, &reason);
	if (!ok && why)
		*why = reason;
	return ok;
}
