#include "run_outputs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool clear_nonblocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Gives a file the log's owner and group (where the process may) and the
// permission bits mode.
maybe_problem give_log_owner(int fd, const std::string &path, const output_log &log, mode_t mode)
{
	if (fchown(fd, log.st.st_uid, log.st.st_gid) != 0 && errno != EPERM)
		return problem("Cannot open", path);
	if (fchmod(fd, mode) != 0)
		return problem("Cannot open", path);
	return {};
}

namespace {

// Makes a new file at path that has the log's owner, group and bits from
// the moment it has a name (a run cut off while making it leaves none
// narrower): made nameless in its directory, given them, then linked.
// *fd stays closed when a file stands at path (errno EEXIST) or the file
// could not be made; *by_name is set where nameless files cannot be made
// or linked (the caller makes it by name then).
maybe_problem create_whole(const std::string &path, const output_log &log, owned_fd *fd, bool *by_name)
{
	owned_fd made(open(directory_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
	if (!made) {
		*by_name = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
		if (!*by_name)
			return problem("Cannot open", path);
		return {};
	}
	if (auto p = give_log_owner(made.get(), path, log, log.st.st_mode & 0777))
		return p;
	char self[64];
	snprintf(self, sizeof self, "/proc/self/fd/%d", made.get());
	if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
		if (errno == EEXIST)
			return {};
		*by_name = errno == ENOENT && access("/proc/self/fd", F_OK) != 0;
		if (!*by_name)
			return problem("Cannot open", path);
		return {};
	}
	*fd = std::move(made);
	return {};
}

maybe_problem check_output(int fd, const std::string &path, const output_log &log, bool created, struct stat *st)
{
	if (fstat(fd, st) != 0)
		return problem("Cannot open", path);
	if (same_file(*st, log.st))
		return problem("Cannot open", path, "it is the log itself");
	if (!S_ISREG(st->st_mode))
		return problem("Cannot open", path, "not a regular file");
	if (!created) {
		if (st->st_nlink != 1)
			return problem("Cannot open", path, "the file has other names (hard links)");
		if (st->st_uid != geteuid() && st->st_uid != log.st.st_uid)
			return problem("Cannot open", path, "the file belongs to another user");
	}
	if (!clear_nonblocking(fd))
		return problem("Cannot open", path);
	if (created)
		return give_log_owner(fd, path, log, log.st.st_mode & 0777);
	return {};
}

} // namespace

// Opens an output file by name without following a link standing there;
// whole: a new one is made with the log's owner and bits from the start
// (the dated file: an existing one's bits are only ever narrowed, so a
// kill must not leave them narrower than the log's; the working copy gets
// them anew in prepare()). An
// existing file is used only when it is a regular file with one name,
// belonging to the user the run runs as or to the log's owner, and is not
// the log. On a problem *fd stays closed, and a file this call created is
// removed again; otherwise *st is the file as it was opened.
maybe_problem open_output(const std::string &path, bool whole, const output_log &log, owned_fd *fd,
			  bool *created, struct stat *st)
{
	if (path == log.path)
		return problem("Cannot open", path, "it is the log itself");
	const int base = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	bool by_name = !whole;
	owned_fd opened;
	if (whole)
		if (auto p = create_whole(path, log, &opened, &by_name))
			return p;
	if (by_name)
		opened = owned_fd(open(path.c_str(), base | O_CREAT | O_EXCL, log.st.st_mode & 0777));
	bool made = bool(opened);
	if (!opened && errno == EEXIST)
		opened = owned_fd(open(path.c_str(), base));
	if (!opened)
		return problem("Cannot open", path);
	maybe_problem p = check_output(opened.get(), path, log, made, st);
	if (p) {
		if (made && names_same_file(path, opened.get()))
			unlink(path.c_str());
		return p;
	}
	*fd = std::move(opened);
	*created = made;
	return {};
}
