#include "archive_place.h"
#include "file_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Finds the archive's file behind zip_path (following a link there only
// where the link rule allows it) and opens it when it exists. A missing
// file (or directory) is no failure here.
maybe_problem locate_archive(const std::string &zip_path, archive_place *place)
{
	place->path = zip_path;
	struct stat st;
	if (lstat(zip_path.c_str(), &st) != 0)
		return errno == ENOENT ? maybe_problem() : archive_problem(zip_path);
	if (S_ISLNK(st.st_mode)) {
		if (!link_may_be_followed(zip_path))
			return archive_problem(zip_path, "a link of another user in a directory others may write");
		if (!follow_link(zip_path, &place->path))
			return archive_problem(zip_path);
		if (lstat(place->path.c_str(), &st) != 0)
			return errno == ENOENT ? maybe_problem() : archive_problem(zip_path);
	}
	if (S_ISDIR(st.st_mode))
		return archive_problem(zip_path, "is a directory");
	if (!S_ISREG(st.st_mode))
		return archive_problem(zip_path, "not a regular file");
	// Not following a link that turned up since, nor waiting on anything
	// that is not a plain file.
	owned_fd fd(open(place->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!fd)
		return archive_problem(zip_path);
	struct stat now;
	if (fstat(fd.get(), &now) != 0)
		return archive_problem(zip_path);
	if (!S_ISREG(now.st_mode) || !same_file(now, st))
		return archive_problem(zip_path, "replaced while it was opened");
	place->fd = std::move(fd);
	place->st = now;
	return {};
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
