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
//   the archive's path (and at worst a stray "NAME.XXXXXX" beside it).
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

// The archive file as libzip sees it: reads come from the existing archive
// (if any), writes go to a temporary file that replaces it on commit.
struct archive_file {
	const std::string &shown; // the archive's path as given, for reasons
	archive_place place;
	archive_owner owner{};
	zip_uint64_t pos = 0;   // read position
	std::string temp_path;  // the archive being written, "" when none
	owned_fd temp;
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

zip_int64_t begin_write(archive_file *a)
{
	std::string name = a->place.path + ".XXXXXX";
	int fd = mkostemp(name.data(), O_CLOEXEC);
	if (fd < 0)
		return fail_with(a, ZIP_ER_TMPOPEN, a->shown);
	a->temp = owned_fd(fd);
	a->temp_path = name;
	// The archive is the log's: its owner and group, and no bits the log
	// does not have (one replaced keeps only the bits it shares with the
	// log).
	mode_t mode = a->owner.mode & 0777;
	if (a->place.fd)
		mode &= a->place.st.st_mode;
	if ((fchown(fd, a->owner.uid, a->owner.gid) != 0 && errno != EPERM) || fchmod(fd, mode) != 0) {
		zip_int64_t r = fail_with(a, ZIP_ER_TMPOPEN, name);
		drop_temp(a);
		return r;
	}
	return 0;
}

zip_int64_t commit_write(archive_file *a)
{
	if (!sync_fd(a->temp.get()) || !a->temp.close())
		return fail_with(a, ZIP_ER_WRITE, a->temp_path);
	if (rename(a->temp_path.c_str(), a->place.path.c_str()) != 0)
		return fail_with(a, ZIP_ER_RENAME, a->shown);
	a->temp_path.clear();
	// The new archive stands; a failure from here on cannot bring the old
	// one back, but it is still told.
	if (!sync_directory(directory_of(a->place.path)))
		return fail_with(a, ZIP_ER_WRITE, a->shown);
	return 0;
}

zip_int64_t archive_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	archive_file *a = static_cast<archive_file *>(user);
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
		a->pos = 0;
		return 0;
	case ZIP_SOURCE_READ: {
		if (!a->place.fd) {
			zip_error_set(&a->error, ZIP_ER_INTERNAL, 0);
			return -1;
		}
		ssize_t got = pread_some(a->place.fd.get(), data, size_t(std::min<zip_uint64_t>(len, SSIZE_MAX)),
					 off_t(a->pos));
		if (got < 0)
			return fail_with(a, ZIP_ER_READ, a->shown);
		a->pos += zip_uint64_t(got);
		return got;
	}
	case ZIP_SOURCE_CLOSE:
		return 0;
	case ZIP_SOURCE_STAT: {
		if (!a->place.fd) {
			// libzip takes this for "no archive yet".
			zip_error_set(&a->error, ZIP_ER_READ, ENOENT);
			return -1;
		}
		zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &a->error);
		if (!st)
			return -1;
		zip_stat_init(st);
		st->size = zip_uint64_t(a->place.st.st_size);
		st->mtime = a->place.st.st_mtime;
		st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
		return sizeof(*st);
	}
	case ZIP_SOURCE_SEEK: {
		zip_int64_t to = zip_source_seek_compute_offset(a->pos, zip_uint64_t(a->place.st.st_size), data,
								len, &a->error);
		if (to < 0)
			return -1;
		a->pos = zip_uint64_t(to);
		return 0;
	}
	case ZIP_SOURCE_TELL:
		return zip_int64_t(a->pos);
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
		// Only asked for when an archive would be left without entries,
		// which adding one never does.
		if (unlink(a->place.path.c_str()) != 0)
			return fail_with(a, ZIP_ER_REMOVE, a->shown);
		return 0;
	case ZIP_SOURCE_FREE:
		drop_temp(a);
		return 0;
	default:
		zip_error_set(&a->error, ZIP_ER_OPNOTSUPP, 0);
		return -1;
	}
}

// An entry's data as libzip reads it: the first size bytes of a descriptor
// that stays its owner's.
struct entry_data {
	int fd = -1;
	zip_uint64_t size = 0;
	time_t mtime = 0;
	std::string label; // put before a reason: "" for the caller's file
	zip_uint64_t pos = 0;
	zip_error_t error;
	std::string why;

	entry_data() { zip_error_init(&error); }
	~entry_data() { zip_error_fini(&error); }
	entry_data(const entry_data &) = delete;
	entry_data &operator=(const entry_data &) = delete;
};

zip_int64_t entry_source(void *user, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
	entry_data *d = static_cast<entry_data *>(user);
	switch (cmd) {
	case ZIP_SOURCE_OPEN:
		d->pos = 0;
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
	*written = 0;
	char buf[65536];
	char last = '\n'; // empty content needs no line end

	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf) {
		*why = !a->why.empty() ? a->why : shown + ": " + zip_text(zip_get_error(za));
		return false;
	}
	bool ok = true;
	for (;;) {
		zip_int64_t got = zip_fread(zf, buf, sizeof buf);
		if (got < 0) {
			*why = !a->why.empty() ? a->why : shown + ": " + zip_text(zip_file_get_error(zf));
			ok = false;
			break;
		}
		if (got == 0)
			break;
		last = buf[got - 1];
		if (!write_out(buf, size_t(got))) {
			ok = false;
			break;
		}
	}
	if (zip_fclose(zf) != 0 && ok) {
		*why = shown + ": a damaged entry (CRC error)";
		ok = false;
	}
	if (!ok)
		return false;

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

bool add(archive_file *a, int file_fd, const std::string &entry_name, std::string *why)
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

	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *archive_src = zip_source_function_create(archive_source, a, &error);
	zip_t *za = archive_src ? zip_open_from_source(archive_src, ZIP_CREATE, &error) : nullptr;
	if (!za) {
		*why = !a->why.empty() ? a->why : shown + ": " + zip_text(&error);
		zip_error_fini(&error);
		if (archive_src)
			zip_source_free(archive_src);
		return false;
	}
	zip_error_fini(&error);

	// From here on the archive owns its source; every way out goes
	// through zip_close or zip_discard. The entry's data and the merged
	// file live until then.
	entry_data data;
	data.fd = file_fd;
	data.size = zip_uint64_t(file_st.st_size);
	data.mtime = file_st.st_mtime;
	owned_fd merged;
	zip_int64_t index = zip_name_locate(za, entry_name.c_str(), ZIP_FL_ENC_RAW);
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

	zip_source_t *src = zip_source_function(za, entry_source, &data);
	bool ok = src != nullptr;
	if (ok && index >= 0)
		ok = zip_file_replace(za, zip_uint64_t(index), src, 0) == 0;
	else if (ok)
		ok = (index = zip_file_add(za, entry_name.c_str(), src, ZIP_FL_ENC_GUESS)) >= 0;
	if (!ok && src)
		zip_source_free(src);
	// The entry records the file's permission bits, as an archiver
	// reading the file would.
	zip_uint32_t attributes = zip_uint32_t(S_IFREG | (file_st.st_mode & 0777)) << 16;
	if (!ok || zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0 ||
	    zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, attributes) != 0) {
		*why = shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	if (zip_close(za) != 0) {
		*why = !a->why.empty()	  ? a->why
		       : !data.why.empty() ? data.why
					   : shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	return true;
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

	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = zip_source_function_create(archive_source, &a, &error);
	zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
	if (!za) {
		*why = !a.why.empty() ? a.why : zip_path + ": " + zip_text(&error);
		zip_error_fini(&error);
		if (src)
			zip_source_free(src);
		return false;
	}
	zip_error_fini(&error);
	zip_discard(za);
	return true;
}

} // namespace

bool archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
		 const archive_owner &owner, std::string *why, std::string *left_behind)
{
	archive_file a(zip_path);
	a.owner = owner;
	std::string reason;
	bool ok = add(&a, file_fd, entry_name, &reason);
	// libzip has freed its sources by now; what may be left is ours.
	drop_temp(&a);
	if (!ok && why)
		*why = reason;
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
