// Moving a file into a ZIP archive with libzip.
//
// The archive file is reached through a source of our own rather than
// libzip's file source, so that the new archive is written the way the rest
// of the program writes files: into a temporary file beside the archive that
// gets the right permission bits from the start, is fsync'ed and closed
// before it is renamed over the archive, and whose directory is fsync'ed
// after the rename. A crash at any moment leaves either the old archive or
// the complete new one at the archive's path (and at worst a stray
// "NAME.XXXXXX" temporary beside it).
//
// When the archive already holds an entry of the same name, the merged
// content is built in an unnamed temporary file in the archive's directory
// (unlinked as soon as it is created), so memory does not grow with the
// sizes of the entry or of the file.
#include "archive.h"
#include "file_ops.h"

#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The archive file as libzip sees it: reads come from the existing archive
// (if any), writes go to a temporary file that replaces it on commit.
struct archive_file {
	std::string path;        // where the archive stands (links resolved)
	int fd = -1;             // the existing archive, or -1 when absent
	struct stat st {};       // of the existing archive
	mode_t new_mode = 0;     // permission bits of a new archive
	zip_uint64_t pos = 0;    // read position
	std::string temp_path;   // the archive being written, "" when none
	int temp_fd = -1;
	zip_error_t error;
	std::string why;         // the first failure, told in our own words
};

std::string errno_text(int e)
{
	return strerror(e);
}

zip_int64_t fail_with(archive_file *a, int zip_code, const std::string &why)
{
	int e = errno;
	zip_error_set(&a->error, zip_code, e);
	if (a->why.empty())
		a->why = why + ": " + errno_text(e);
	return -1;
}

void drop_temp(archive_file *a)
{
	if (a->temp_fd >= 0) {
		close(a->temp_fd);
		a->temp_fd = -1;
	}
	if (!a->temp_path.empty()) {
		unlink(a->temp_path.c_str());
		a->temp_path.clear();
	}
}

zip_int64_t begin_write(archive_file *a)
{
	std::string name = a->path + ".XXXXXX";
	int fd = mkostemp(name.data(), O_CLOEXEC);
	if (fd < 0)
		return fail_with(a, ZIP_ER_TMPOPEN, "cannot create a temporary file beside " + a->path);
	a->temp_fd = fd;
	a->temp_path = name;
	mode_t mode = a->new_mode & 07777;
	if (a->fd >= 0) {
		// The archive keeps its owner and group where the process may
		// give them, and its own permission bits.
		if (fchown(fd, a->st.st_uid, a->st.st_gid) != 0) {
		}
		mode = a->st.st_mode & 07777;
	}
	if (fchmod(fd, mode) != 0) {
		zip_int64_t r = fail_with(a, ZIP_ER_TMPOPEN, "cannot set the mode of " + name);
		drop_temp(a);
		return r;
	}
	return 0;
}

zip_int64_t commit_write(archive_file *a)
{
	if (fsync(a->temp_fd) != 0)
		return fail_with(a, ZIP_ER_WRITE, "cannot sync " + a->temp_path);
	int fd = a->temp_fd;
	a->temp_fd = -1;
	if (close(fd) != 0)
		return fail_with(a, ZIP_ER_WRITE, "cannot close " + a->temp_path);
	if (rename(a->temp_path.c_str(), a->path.c_str()) != 0)
		return fail_with(a, ZIP_ER_RENAME, "cannot rename " + a->temp_path + " to " + a->path);
	a->temp_path.clear();
	// The new archive stands; a failure from here on cannot bring the old
	// one back, but it is still told.
	if (!sync_directory(directory_of(a->path)))
		return fail_with(a, ZIP_ER_WRITE, "cannot sync the directory of " + a->path);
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
		if (a->fd < 0) {
			zip_error_set(&a->error, ZIP_ER_INTERNAL, 0);
			return -1;
		}
		if (len > SSIZE_MAX)
			len = SSIZE_MAX;
		for (;;) {
			ssize_t got = pread(a->fd, data, size_t(len), off_t(a->pos));
			if (got >= 0) {
				a->pos += zip_uint64_t(got);
				return got;
			}
			if (errno != EINTR)
				return fail_with(a, ZIP_ER_READ, "cannot read " + a->path);
		}
	}
	case ZIP_SOURCE_CLOSE:
		return 0;
	case ZIP_SOURCE_STAT: {
		if (a->fd < 0) {
			// libzip takes this for "no archive yet".
			zip_error_set(&a->error, ZIP_ER_READ, ENOENT);
			return -1;
		}
		zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &a->error);
		if (!st)
			return -1;
		zip_stat_init(st);
		st->size = zip_uint64_t(a->st.st_size);
		st->mtime = a->st.st_mtime;
		st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
		return sizeof(*st);
	}
	case ZIP_SOURCE_SEEK: {
		zip_int64_t to = zip_source_seek_compute_offset(a->pos, zip_uint64_t(a->st.st_size), data, len,
								&a->error);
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
		if (!write_all(a->temp_fd, data, size_t(len)))
			return fail_with(a, ZIP_ER_WRITE, "cannot write " + a->temp_path);
		return zip_int64_t(len);
	case ZIP_SOURCE_SEEK_WRITE: {
		zip_source_args_seek_t *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &a->error);
		if (!args)
			return -1;
		if (lseek(a->temp_fd, off_t(args->offset), args->whence) < 0)
			return fail_with(a, ZIP_ER_SEEK, "cannot seek in " + a->temp_path);
		return 0;
	}
	case ZIP_SOURCE_TELL_WRITE: {
		off_t at = lseek(a->temp_fd, 0, SEEK_CUR);
		if (at < 0)
			return fail_with(a, ZIP_ER_TELL, "cannot tell the position in " + a->temp_path);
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
		if (unlink(a->path.c_str()) != 0)
			return fail_with(a, ZIP_ER_REMOVE, "cannot remove " + a->path);
		return 0;
	case ZIP_SOURCE_FREE:
		drop_temp(a);
		return 0;
	default:
		zip_error_set(&a->error, ZIP_ER_OPNOTSUPP, 0);
		return -1;
	}
}

// Copies everything readable from fd to out, remembering the last byte.
bool copy_fd(int fd, int out, char *last, std::string *why, const std::string &name)
{
	char buf[65536];
	for (;;) {
		ssize_t got = read_some(fd, buf, sizeof buf);
		if (got < 0) {
			*why = "cannot read " + name + ": " + errno_text(errno);
			return false;
		}
		if (got == 0)
			return true;
		*last = buf[got - 1];
		if (!write_all(out, buf, size_t(got))) {
			*why = "cannot write the merged entry: " + errno_text(errno);
			return false;
		}
	}
}

// Builds, in an unnamed temporary file in the archive's directory, the old
// entry's content, a CR LF when that content does not end with a line end,
// and the file's content. Returns the file positioned at its start, or -1.
int merge_entry(zip_t *za, zip_int64_t index, const std::string &archive_path, int file_fd,
		const std::string &file_path, mode_t file_mode, std::string *why)
{
	std::string name = archive_path + ".XXXXXX";
	int out = mkostemp(name.data(), O_CLOEXEC);
	if (out < 0) {
		*why = "cannot create a temporary file beside " + archive_path + ": " + errno_text(errno);
		return -1;
	}
	unlink(name.c_str());
	// libzip records the permission bits of the file it reads as the
	// entry's: a merged entry gets those of the file, like a new one.
	fchmod(out, file_mode & 0777);

	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf) {
		*why = std::string("cannot open the archived entry: ") + zip_strerror(za);
		close(out);
		return -1;
	}
	char buf[65536];
	char last = '\n'; // empty content needs no line end
	bool ok = true;
	for (;;) {
		zip_int64_t got = zip_fread(zf, buf, sizeof buf);
		if (got < 0) {
			*why = std::string("cannot read the archived entry: ") + zip_file_strerror(zf);
			ok = false;
			break;
		}
		if (got == 0)
			break;
		last = buf[got - 1];
		if (!write_all(out, buf, size_t(got))) {
			*why = "cannot write the merged entry: " + errno_text(errno);
			ok = false;
			break;
		}
	}
	if (zip_fclose(zf) != 0 && ok) {
		*why = "cannot read the archived entry: checksum or format error";
		ok = false;
	}
	if (ok && last != '\n' && !write_all(out, "\r\n", 2)) {
		*why = "cannot write the merged entry: " + errno_text(errno);
		ok = false;
	}
	if (ok)
		ok = copy_fd(file_fd, out, &last, why, file_path);
	if (ok && lseek(out, 0, SEEK_SET) != 0) {
		*why = "cannot rewind the merged entry: " + errno_text(errno);
		ok = false;
	}
	if (!ok) {
		close(out);
		return -1;
	}
	return out;
}

// Wraps fd in a libzip source that owns it from then on (also on failure).
zip_source_t *fd_source(int fd, std::string *why)
{
	FILE *f = fdopen(fd, "rb");
	if (!f) {
		*why = "cannot read the entry's data: " + errno_text(errno);
		close(fd);
		return nullptr;
	}
	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = zip_source_filep_create(f, 0, -1, &error);
	if (!src) {
		*why = std::string("cannot read the entry's data: ") + zip_error_strerror(&error);
		fclose(f);
	}
	zip_error_fini(&error);
	return src;
}

bool add(archive_file *a, const std::string &zip_path, const std::string &file_path, const std::string &entry_name,
	 std::string *why)
{
	// A link at the archive's path is followed, so that it stays a link.
	if (!follow_link(zip_path, &a->path)) {
		*why = "cannot follow the link " + zip_path + ": " + errno_text(errno);
		return false;
	}

	int file_fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (file_fd < 0) {
		*why = "cannot open " + file_path + ": " + errno_text(errno);
		return false;
	}
	struct stat file_st;
	if (fstat(file_fd, &file_st) != 0) {
		*why = "cannot stat " + file_path + ": " + errno_text(errno);
		close(file_fd);
		return false;
	}

	a->fd = open(a->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (a->fd < 0 && errno != ENOENT) {
		*why = "cannot open " + zip_path + ": " + errno_text(errno);
		close(file_fd);
		return false;
	}
	if (a->fd >= 0) {
		if (fstat(a->fd, &a->st) != 0 || !S_ISREG(a->st.st_mode)) {
			*why = zip_path + " is not a regular file";
			close(file_fd);
			return false;
		}
		if (a->st.st_dev == file_st.st_dev && a->st.st_ino == file_st.st_ino) {
			*why = zip_path + " is the file to be archived";
			close(file_fd);
			return false;
		}
	}

	zip_source_t *archive_src = zip_source_function_create(archive_source, a, nullptr);
	if (!archive_src) {
		*why = "out of memory";
		close(file_fd);
		return false;
	}
	zip_error_t error;
	zip_error_init(&error);
	zip_t *za = zip_open_from_source(archive_src, ZIP_CREATE, &error);
	if (!za) {
		*why = a->why.empty() ? "cannot open " + zip_path + ": " + zip_error_strerror(&error) : a->why;
		zip_error_fini(&error);
		zip_source_free(archive_src);
		close(file_fd);
		return false;
	}
	zip_error_fini(&error);

	// From here on the archive owns its source; every way out goes
	// through zip_close or zip_discard.
	zip_int64_t index = zip_name_locate(za, entry_name.c_str(), ZIP_FL_ENC_RAW);
	zip_source_t *src;
	if (index >= 0) {
		int merged = merge_entry(za, index, a->path, file_fd, file_path, file_st.st_mode, why);
		close(file_fd);
		src = merged < 0 ? nullptr : fd_source(merged, why);
		if (src && zip_file_replace(za, zip_uint64_t(index), src, 0) != 0) {
			*why = std::string("cannot replace the entry: ") + zip_strerror(za);
			zip_source_free(src);
			src = nullptr;
		}
	} else {
		src = fd_source(file_fd, why);
		if (src) {
			index = zip_file_add(za, entry_name.c_str(), src, ZIP_FL_ENC_GUESS);
			if (index < 0) {
				*why = std::string("cannot add the entry: ") + zip_strerror(za);
				zip_source_free(src);
				src = nullptr;
			}
		}
	}
	if (!src || zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0) {
		if (src)
			*why = std::string("cannot choose deflate: ") + zip_strerror(za);
		zip_discard(za);
		return false;
	}
	if (zip_close(za) != 0) {
		*why = a->why.empty() ? std::string("cannot update ") + zip_path + ": " + zip_strerror(za) : a->why;
		zip_discard(za);
		return false;
	}
	return true;
}

} // namespace

bool archive_add(const std::string &zip_path, const std::string &file_path, const std::string &entry_name,
		 mode_t new_mode, std::string *why)
{
	archive_file a;
	a.new_mode = new_mode;
	zip_error_init(&a.error);
	std::string reason;
	bool ok = add(&a, zip_path, file_path, entry_name, &reason);
	// libzip has freed the source by now; what may be left is ours.
	drop_temp(&a);
	if (a.fd >= 0)
		close(a.fd);
	zip_error_fini(&a.error);
	if (!ok && why)
		*why = reason;
	return ok;
}
