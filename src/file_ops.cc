/*
 * Wraps the system's file calls so that callers can read, write, lock, find and replace files and
 * learn from errno or a file_problem what went wrong. owned_fd carries descriptors between the
 * functions and closes them on early returns. locate_file rests on link_may_be_followed and
 * follow_link, make_fresh_file on own_leftover_at. A file is replaced by writing it under a
 * temporary name and handing it to replace_with_temp, whose order of steps keeps the old file in
 * place until the new one is on disk.
 */
#include "file_ops.h"
#include "file_problem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

owned_fd &owned_fd::operator=(owned_fd &&other) noexcept
{
	// A move onto itself would otherwise close the descriptor it has to keep.
	if (this != &other) {
		close();
		fd_ = other.release();
	}
	return *this;
}

owned_fd::~owned_fd()
{
	close();
}

int owned_fd::release()
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

bool owned_fd::close()
{
	if (fd_ < 0)
		return true;
	// The descriptor is gone whatever close says (EINTR included).
	int fd = release();
	return ::close(fd) == 0;
}

bool sync_fd(int fd)
{
	for (;;) {
		if (fsync(fd) == 0)
			return true;
		if (errno != EINTR)
			return false;
	}
}

ssize_t read_some(int fd, void *data, size_t n)
{
	for (;;) {
		ssize_t got = read(fd, data, n);
		if (got >= 0 || errno != EINTR)
			return got;
	}
}

ssize_t pread_some(int fd, void *data, size_t n, off_t at)
{
	for (;;) {
		ssize_t got = pread(fd, data, n, at);
		if (got >= 0 || errno != EINTR)
			return got;
	}
}

bool write_all(int fd, const void *data, size_t n)
{
	const char *p = static_cast<const char *>(data);
	while (n > 0) {
		ssize_t done = write(fd, p, n);
		if (done < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		// Taking no bytes sets no errno and could repeat for ever, so it is made an error.
		if (done == 0) {
			errno = EIO;
			return false;
		}
		p += done;
		n -= size_t(done);
	}
	return true;
}

bool locked_out_others(int fd)
{
	for (;;) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EINTR)
			return errno != EWOULDBLOCK;
	}
}

bool names_same_file(const std::string &path, int fd)
{
	struct stat named, opened;
	// With lstat a link at path shows its own inode, so it does not match the file it leads to.
	return lstat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 && same_file(named, opened);
}

bool follow_link(const std::string &path, std::string *target)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
		*target = path;
		return true;
	}
	char *resolved = realpath(path.c_str(), nullptr);
	if (!resolved)
		return false;
	*target = resolved;
	free(resolved);
	return true;
}

namespace {

// A sticky directory: only a file's owner, the directory's owner and root
// may remove or rename a file in it.
bool sticky(const struct stat &dir)
{
	return (dir.st_mode & S_ISVTX) != 0;
}

} // namespace

bool link_may_be_followed(const std::string &path)
{
	struct stat link, dir;
	if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
		return true;
	// stat, not lstat: if the directory is itself reached through a link, the mode and owner of
	// the real one count.
	if (stat(directory_of(path).c_str(), &dir) != 0)
		return false;
	bool shared = sticky(dir) && (dir.st_mode & S_IWOTH);
	return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

bool is_own_leftover(const struct stat &st, uid_t owner)
{
	return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == geteuid() || st.st_uid == owner);
}

bool may_replace_in(const struct stat &dir, const struct stat &st)
{
	const uid_t me = geteuid();
	return !sticky(dir) || me == 0 || st.st_uid == me || dir.st_uid == me;
}

bool own_leftover_at(const std::string &name, uid_t owner)
{
	struct stat st;
	return lstat(name.c_str(), &st) == 0 && is_own_leftover(st, owner);
}

owned_fd make_fresh_file(const std::string &name, uid_t owner)
{
	// At most two turns: if the name is taken again after the leftover was removed, EEXIST goes to
	// the caller.
	for (bool retried = false;; retried = true) {
		owned_fd fd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (fd || errno != EEXIST || retried)
			return fd;
		if (!own_leftover_at(name, owner)) {
			errno = EEXIST;
			return fd;
		}
		// ENOENT means the leftover went away by itself; the name is free and the second turn may
		// take it.
		if (unlink(name.c_str()) != 0 && errno != ENOENT) {
			errno = EEXIST; // still in the way
			return fd;
		}
	}
}

bool may_create_in(const std::string &dir)
{
	owned_fd probe(open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
	if (probe)
		return true;
	// These errors tell that O_TMPFILE is not supported; any other, such as EACCES, is already the
	// answer.
	if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
		return false;
	return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

maybe_problem locate_file(const std::string &path, const char *what, file_place *place)
{
	// Set before the first return, so an absent file still leaves its path to the caller.
	place->path = path;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT ? maybe_problem() : problem(what, path);
	if (S_ISLNK(st.st_mode)) {
		if (!link_may_be_followed(path))
			return problem(what, path, "a link of another user in a directory others may write");
		// A dangling link ends here as a problem, not as an absent file: realpath needs the target
		// to exist.
		if (!follow_link(path, &place->path))
			return problem(what, path);
		if (lstat(place->path.c_str(), &st) != 0)
			return errno == ENOENT ? maybe_problem() : problem(what, path);
	}
	if (S_ISDIR(st.st_mode))
		return problem(what, path, "is a directory");
	if (!S_ISREG(st.st_mode))
		return problem(what, path, "not a regular file");
	// Not following a link that turned up since, nor waiting on anything
	// that is not a plain file.
	owned_fd fd(open(place->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!fd)
		return problem(what, path);
	struct stat now;
	if (fstat(fd.get(), &now) != 0)
		return problem(what, path);
	// The descriptor is compared with the earlier look, since the name may have changed hands
	// between lstat and open.
	if (!S_ISREG(now.st_mode) || !same_file(now, st))
		return problem(what, path, "replaced while it was opened");
	place->fd = std::move(fd);
	place->st = now;
	return {};
}

replace_step replace_with_temp(owned_fd *fd, const std::string &temp, const std::string &path,
			       const std::function<bool(int)> &check)
{
	// Synced before the rename, or a crash could leave path naming a file whose bytes never
	// reached the disk.
	if (!sync_fd(fd->get()))
		return replace_step::sync;
	if (check && !check(fd->get()))
		return replace_step::check;
	// close can still report a write error, so it comes while path holds the old file.
	if (!fd->close())
		return replace_step::close;
	if (rename(temp.c_str(), path.c_str()) != 0)
		return replace_step::rename;
	if (!sync_directory(directory_of(path)))
		return replace_step::directory;
	return replace_step::done;
}

std::string absolute_path(const std::string &path)
{
	if (!path.empty() && path[0] == '/')
		return path;
	char *here = getcwd(nullptr, 0);
	if (!here)
		return path;
	std::string full = here;
	free(here);
	// In the root directory here is "/", and "b" must give "/b", not "//b".
	return full + (full.back() == '/' ? "" : "/") + path;
}

std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	// For "/ACT.LOG" the part before the slash is empty, which names no directory.
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

bool sync_directory(const std::string &dir)
{
	owned_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fd)
		return false;
	bool ok = sync_fd(fd.get());
	// Kept because close may change errno; a failed sync is reported ahead of a failed close.
	int e = errno;
	if (!fd.close() && ok) {
		ok = false;
		e = errno;
	}
	errno = e;
	return ok;
}

namespace {

// The reason alone: the problem's own, or the system's error text.
std::string reason_text(const file_problem &p)
{
	return p.reason.empty() ? strerror(p.error ? p.error : EIO) : p.reason;
}

} // namespace

std::string describe(const file_problem &p)
{
	return std::string(p.what) + " " + p.name + ": " + reason_text(p);
}

std::string named_reason(const file_problem &p)
{
	return p.name.empty() ? reason_text(p) : p.name + ": " + reason_text(p);
}
