// Small file operations shared by the run's files, the archive step and the
// screen.
#ifndef KADROVEN_FILE_OPS_H
#define KADROVEN_FILE_OPS_H

#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_problem.h"

// A descriptor owned: closed when the owner goes, unless released first.
class owned_fd {
public:
	owned_fd() = default;
	explicit owned_fd(int fd) : fd_(fd) {}
	owned_fd(owned_fd &&other) noexcept : fd_(other.release()) {}
	owned_fd &operator=(owned_fd &&other) noexcept;
	owned_fd(const owned_fd &) = delete;
	owned_fd &operator=(const owned_fd &) = delete;
	~owned_fd();

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	int release();
	// Closes the descriptor now; false (errno set) when close failed.
	bool close();

private:
	int fd_ = -1;
};

// Syncs a file to the disk, going on after EINTR. False (errno set) when
// that failed.
bool sync_fd(int fd);

// Reads up to n bytes, going on after EINTR. The count, 0 at the end, or
// -1 with errno set.
ssize_t read_some(int fd, void *data, size_t n);

// Reads up to n bytes at offset at, going on after EINTR; as read_some.
ssize_t pread_some(int fd, void *data, size_t n, off_t at);

// Writes all n bytes at data to fd, going on after short writes and EINTR.
// False (with errno set) when a write fails.
bool write_all(int fd, const void *data, size_t n);

// Takes a lock on fd that keeps a second run off the file (flock, not
// waiting, going on after EINTR). False when another holds it; a file
// system without locks (any other failure) does not stop the run.
bool locked_out_others(int fd);

// Whether two stats are of one file.
inline bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name path still stands for the file open at fd.
bool names_same_file(const std::string &path, int fd);

// Where a path leads: the target of a symlink standing at it (resolved in
// full), or the path itself when none stands there. False (errno set) when
// a link cannot be followed.
bool follow_link(const std::string &path, std::string *target);

// Whether a symlink standing at path may be followed: always, unless it
// stands in a sticky directory that others may write and belongs neither
// to the user the process runs as nor to the directory's owner (someone
// else may have planted it there). True when no link stands at path.
bool link_may_be_followed(const std::string &path);

// Whether the file st tells of may be taken for a temporary file the
// process left: a regular file with one link belonging to the user the
// process runs as or to owner (the user it gives its files to).
bool is_own_leftover(const struct stat &st, uid_t owner);

// Whether the process may put another file in the place of the file st
// tells of in the directory dir tells of: in a sticky directory only the
// file's owner, the directory's owner and root may.
bool may_replace_in(const struct stat &dir, const struct stat &st);

// Whether the name stands for a temporary file the process left (as
// is_own_leftover tells), looked at without following a link.
bool own_leftover_at(const std::string &name, uid_t owner);

// Makes the file name anew for reading and writing (mode 0600), never
// through a link. A leftover of the process's standing there (as
// own_leftover_at tells) is removed first; anything else fails it with
// EEXIST.
owned_fd make_fresh_file(const std::string &name, uid_t owner);

// Whether the process may create a file in dir: one is made and dropped
// (it never has a name); where the file system cannot make nameless
// files, the permission is asked for. False with errno set.
bool may_create_in(const std::string &dir);

// A file found behind a path that may be a link.
struct file_place {
	std::string path; // the file (a link at the path given resolved)
	owned_fd fd;      // the file opened read-only; none when absent
	struct stat st {};
};

// Finds the file behind path (following a link only where
// link_may_be_followed allows it) and opens it, never through a link that
// turned up since. Nothing there is no failure (place->fd stays closed);
// a problem (what, about path) when the path is refused or the file is not
// a regular one or cannot be opened.
maybe_problem locate_file(const std::string &path, const char *what, file_place *place);

// The steps of replace_with_temp; done when all went well.
enum class replace_step { done, sync, check, close, rename, directory };

// Puts a file written whole under the name temp (open at *fd) in the place
// of path, durably: the file synced, check (when given) run on its
// descriptor, the descriptor closed, temp renamed over path, and path's
// directory synced. The step that failed (errno set), done when none did;
// from directory on, the new file stands at path. A temp left by a failure
// is the caller's to remove.
replace_step replace_with_temp(owned_fd *fd, const std::string &temp, const std::string &path,
			       const std::function<bool(int)> &check = {});

// The path from the root: a relative path after the current directory
// (the path itself when that cannot be had).
std::string absolute_path(const std::string &path);

// The directory a path names a file in: "." for a bare name.
std::string directory_of(const std::string &path);

// Syncs a directory, so that the names made or removed in it last. False
// (with errno set) when that failed.
bool sync_directory(const std::string &dir);

#endif
