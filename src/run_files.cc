#include "run_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "archive.h"

namespace {

file_problem problem(const char *what, const std::string &name, int error = errno)
{
	return file_problem{what, name, error};
}

// Takes a lock that keeps a second run off the file. A file system without
// locks does not stop the run.
bool lock_out_others(int fd)
{
	return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

bool clear_nonblocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Hands what the stream holds to the file and, when durable, the file to
// the disk.
bool flush_and_sync(dos_out &stream, int fd, bool durable)
{
	return dos_flush(&stream) && (!durable || fsync(fd) == 0);
}

} // namespace

log_names names_beside(const std::string &log_path)
{
	log_names n;
	size_t slash = log_path.rfind('/');
	n.directory_prefix = slash == std::string::npos ? "" : log_path.substr(0, slash + 1);
	std::string file = log_path.substr(n.directory_prefix.size());
	size_t dot = file.find('.');
	n.extension = dot == std::string::npos ? "" : file.substr(dot);
	n.working_copy = n.directory_prefix + "act_new" + n.extension;
	return n;
}

run_files::~run_files()
{
	dos_in_close(&log_in_);
	dos_out_close(&working_out_);
	dos_out_close(&dated_out_);
}

maybe_problem run_files::open_log(const std::string &path)
{
	log_path_ = path;
	log_ = owned_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
	if (!log_ || fstat(log_.get(), &log_stat_) != 0)
		return problem("Cannot open", path);
	if (S_ISDIR(log_stat_.st_mode))
		return problem("Cannot open", path, EISDIR);
	if (!clear_nonblocking(log_.get()))
		return problem("Cannot open", path);
	if (!lock_out_others(log_.get()))
		return problem("Cannot lock", path);
	if (!dos_in_open(&log_in_, log_.get()))
		return problem("Cannot open", path, ENOMEM);
	return {};
}

// Opens an output file by name without following a link standing there, and
// refuses anything but a regular file that is not the log. A new file gets
// the log's owner and group where the process may give them.
maybe_problem run_files::open_output(const std::string &path, owned_fd *fd, bool *created)
{
	if (path == log_path_)
		return problem("Cannot open", path, EEXIST);
	const int base = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	*fd = owned_fd(open(path.c_str(), base | O_CREAT | O_EXCL, log_stat_.st_mode & 0777));
	*created = bool(*fd);
	if (!*fd && errno == EEXIST)
		*fd = owned_fd(open(path.c_str(), base));
	if (!*fd)
		return problem("Cannot open", path);
	struct stat st;
	if (fstat(fd->get(), &st) != 0)
		return problem("Cannot open", path);
	if (!S_ISREG(st.st_mode) || same_file(st, log_stat_))
		return problem("Cannot open", path, S_ISREG(st.st_mode) ? EEXIST : EINVAL);
	if (!clear_nonblocking(fd->get()))
		return problem("Cannot open", path);
	if (*created) {
		if (fchown(fd->get(), log_stat_.st_uid, log_stat_.st_gid) != 0) {
			// not permitted: the file stays the run's own
		}
		if (fchmod(fd->get(), log_stat_.st_mode & 0777) != 0)
			return problem("Cannot open", path);
	}
	return {};
}

maybe_problem run_files::open_working_copy(const std::string &path)
{
	working_path_ = path;
	if (auto p = open_output(path, &working_, &working_created_))
		return p;
	// Two logs of one directory share the working copy's name.
	if (!lock_out_others(working_.get()))
		return problem("Cannot lock", path);
	return {};
}

maybe_problem run_files::open_dated_file(const std::string &path)
{
	dated_path_ = path;
	if (auto p = open_output(path, &dated_, &dated_created_))
		return p;
	struct stat st, working_st;
	if (fstat(dated_.get(), &st) != 0)
		return problem("Cannot open", path);
	if (working_ && fstat(working_.get(), &working_st) == 0 && same_file(st, working_st))
		return problem("Cannot open", path, EEXIST);
	dated_size_before_ = st.st_size;
	if (st.st_size > 0) {
		char last = '\n';
		if (pread(dated_.get(), &last, 1, st.st_size - 1) != 1)
			return problem("Cannot open", path);
		dated_needs_break_ = last != '\n';
	}
	if (lseek(dated_.get(), 0, SEEK_END) < 0)
		return problem("Cannot open", path);
	if (!dos_out_open(&dated_out_, dated_.get()))
		return problem("Cannot open", path, ENOMEM);
	return {};
}

maybe_problem run_files::prepare()
{
	if (!working_created_) {
		if (ftruncate(working_.get(), 0) != 0)
			return problem("Cannot open", working_path_);
		working_emptied_ = true;
		if (fchown(working_.get(), log_stat_.st_uid, log_stat_.st_gid) != 0) {
			// not permitted: the file keeps its owner
		}
		if (fchmod(working_.get(), log_stat_.st_mode & 0777) != 0)
			return problem("Cannot open", working_path_);
	}
	if (!dos_out_open(&working_out_, working_.get()))
		return problem("Cannot open", working_path_, ENOMEM);
	return {};
}

maybe_problem run_files::finish(bool durable)
{
	// The log's descriptor stays open: it holds the lock, and what reaches
	// the log from here on is read from it after the replacement.
	dos_in_close(&log_in_);
	working_lock_ = owned_fd(dup(working_.get()));
	if (!working_lock_)
		return problem("Cannot write", working_path_);
	bool ok = flush_and_sync(working_out_, working_.get(), durable);
	dos_out_close(&working_out_);
	if (!working_.close())
		ok = false;
	if (!ok)
		return problem("Cannot write", working_path_);
	if (dated_) {
		// The descriptor stays open, to cut the file back should the run
		// still fail.
		ok = flush_and_sync(dated_out_, dated_.get(), durable);
		dos_out_close(&dated_out_);
		if (!ok)
			return problem("Cannot write", dated_path_);
		if (dated_created_ && durable)
			sync_directory(directory_of(dated_path_));
	}
	return {};
}

maybe_problem run_files::replace_log()
{
	std::string target;
	if (!follow_link(log_path_, &target))
		return problem("Cannot replace", log_path_);
	if (rename(working_path_.c_str(), target.c_str()) != 0)
		return problem("Cannot replace", log_path_);
	working_created_ = working_emptied_ = false; // the working copy is the log now
	sync_directory(directory_of(target));

	// Whatever reached the old log after the pass read its end (a writer
	// that had it open) goes, unchanged, to the end of the new log.
	if (log_in_.ended)
		return {};
	char block[64 * 1024];
	bool carried = false;
	for (;;) {
		ssize_t got = read_some(log_.get(), block, sizeof block);
		if (got <= 0)
			break;
		// The board may append to the new log meanwhile: each block goes
		// to the end the file has when it is written, over nothing.
		if (!carried) {
			int flags = fcntl(working_lock_.get(), F_GETFL);
			if (flags < 0 || fcntl(working_lock_.get(), F_SETFL, flags | O_APPEND) != 0)
				return problem("Cannot write", log_path_);
		}
		carried = true;
		if (!write_all(working_lock_.get(), block, size_t(got)))
			return problem("Cannot write", log_path_);
	}
	if (carried && fsync(working_lock_.get()) != 0)
		return problem("Cannot write", log_path_);
	return {};
}

maybe_problem run_files::archive_dated_file(const std::string &zip_path, const std::string &entry_name)
{
	struct stat zip_st, dated_st;
	bool same = zip_path == dated_path_ ||
		    (stat(zip_path.c_str(), &zip_st) == 0 && stat(dated_path_.c_str(), &dated_st) == 0 &&
		     same_file(zip_st, dated_st));
	if (same)
		return problem("Cannot archive", dated_path_, EINVAL);
	if (!archive_add(zip_path, dated_path_, entry_name, log_stat_.st_mode & 0777))
		return problem("Cannot archive", dated_path_, EIO);
	if (unlink(dated_path_.c_str()) == 0)
		sync_directory(directory_of(dated_path_));
	return {};
}

maybe_problem run_files::remove_dated_file()
{
	if (unlink(dated_path_.c_str()) == 0)
		sync_directory(directory_of(dated_path_));
	return {};
}

void run_files::take_back()
{
	if (working_created_ || working_emptied_)
		unlink(working_path_.c_str());
	if (dated_) {
		if (dated_created_)
			unlink(dated_path_.c_str());
		else if (ftruncate(dated_.get(), dated_size_before_) == 0)
			fsync(dated_.get());
	}
}
