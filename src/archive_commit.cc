#include "archive_commit.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
// over. A problem when it does not.
maybe_problem reads_back(const archive_file &a)
{
	struct stat st;
	if (fstat(a.temp.get(), &st) != 0)
		return archive_problem(a.temp_path);
	written_archive w;
	w.fd = a.temp.get();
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
		ok = entry_as_written(za, &a);
		no_memory = !ok && zip_error_code_zip(zip_get_error(za)) == ZIP_ER_MEMORY;
		zip_discard(za);
	}
	if (ok)
		return {};
	if (w.read_errno != 0)
		return archive_problem(a.temp_path, w.read_errno);
	if (no_memory)
		return archive_problem(a.temp_path, ENOMEM);
	return archive_problem(a.shown, "the archived entry does not read back as written");
}

} // namespace

// Whether the file at name may be taken for a stray temporary file of the
// process's: a regular file with one link that is its user's, or that it
// had already given to the archive's owner.
bool own_stray(const std::string &name, uid_t owner, struct stat *st)
{
	return lstat(name.c_str(), st) == 0 && own_stray(*st, owner);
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

zip_int64_t commit_write(archive_file *a)
{
	struct stat st;
	maybe_problem unread;
	const replace_step failed = replace_with_temp(&a->temp, a->temp_path, a->place.path, [&](int fd) {
		unread = reads_back(*a);
		return !unread && fstat(fd, &st) == 0;
	});
	switch (failed) {
	case replace_step::check:
		if (unread) {
			a->failure = std::move(unread);
			zip_error_set(&a->error, ZIP_ER_INCONS, 0);
			return -1;
		}
		return fail_with(a, ZIP_ER_WRITE, a->temp_path);
	case replace_step::sync:
	case replace_step::close:
		return fail_with(a, ZIP_ER_WRITE, a->temp_path);
	case replace_step::rename:
		return fail_with(a, ZIP_ER_RENAME, a->shown);
	case replace_step::directory:
	case replace_step::done:
		break;
	}
	a->temp_path.clear();
	a->committed = true;
	a->committed_st = st;
	// The new archive stands; a failure from here on cannot bring the old
	// one back, but it is still told.
	if (failed == replace_step::directory)
		return fail_with(a, ZIP_ER_WRITE, a->shown);
	return 0;
}
