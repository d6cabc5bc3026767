#include "run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "archive.h"
#include "file_crc.h"
#include "judged_text.h"
#include "log_replacement.h"
#include "run_outputs.h"
#include "run_record.h"
#include "unfinished_run.h"

namespace {

const char changed_log[] = "the log was changed by another process";

// Hands what the stream holds to the file and, when durable, the file to
// the disk.
bool flush_and_sync(dos_out &stream, int fd, bool durable)
{
	return dos_flush(&stream) && (!durable || sync_fd(fd));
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
	dos_out_close(&working_out_);
	dos_out_close(&dated_out_);
}

maybe_problem run_files::open_log(const std::string &path, const std::string &shown)
{
	log_path_ = path;
	log_shown_ = shown.empty() ? path : shown;
	names_ = names_beside(path);
	// A link someone else planted in a shared directory is not followed.
	if (!link_may_be_followed(path))
		return problem("Cannot open", path, EACCES);
	// Open for writing too where it may be: what a run cut off in its
	// replacement left to carry goes to its end.
	const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	log_ = owned_fd(open(path.c_str(), O_RDWR | flags));
	if (!log_ && (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM))
		log_ = owned_fd(open(path.c_str(), O_RDONLY | flags));
	if (!log_ || fstat(log_.get(), &log_stat_) != 0)
		return problem("Cannot open", log_shown_);
	if (S_ISDIR(log_stat_.st_mode))
		return problem("Cannot open", log_shown_, EISDIR);
	// A pipe or a device would be read once and lost should the run fail.
	if (!S_ISREG(log_stat_.st_mode))
		return problem("Cannot open", log_shown_, "not a regular file");
	if (!clear_nonblocking(log_.get()))
		return problem("Cannot open", log_shown_);
	if (!locked_out_others(log_.get()))
		return problem("Cannot lock", path, "another run holds it");
	// The record is the run's own file: of the user it runs as, no more
	// readable than the log. It is named as the log is typed.
	const size_t slash = log_shown_.rfind('/');
	const std::string shown_prefix = slash == std::string::npos ? "" : log_shown_.substr(0, slash + 1);
	record_.open(record_path(path), record_path(shown_prefix + path.substr(names_.directory_prefix.size())),
		     log_stat_.st_mode & 0666);
	return {};
}

maybe_problem run_files::open_working_copy(const std::string &path)
{
	working_path_ = path;
	if (auto p = open_output(path, false, output_log{log_path_, log_stat_}, &working_, &working_created_, &working_stat_))
		return p;
	// Two logs of one directory share the working copy's name.
	if (!locked_out_others(working_.get()))
		return problem("Cannot lock", path, "another run holds it");
	return {};
}

maybe_problem run_files::check_dated_file(const std::string &path)
{
	dated_path_ = path;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) {
		if (errno != ENOENT)
			return problem("Cannot open", path);
		if (faccessat(AT_FDCWD, directory_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
			return problem("Cannot open", path);
		return {};
	}
	owned_fd fd;
	bool created = false;
	struct stat opened;
	maybe_problem p = open_output(path, true, output_log{log_path_, log_stat_}, &fd, &created, &opened);
	if (!p && created && names_same_file(path, fd.get()))
		unlink(path.c_str()); // gone in the meantime
	if (!p && working_ && same_file(opened, working_stat_))
		return problem("Cannot open", path, "it is the working copy");
	return p;
}

maybe_problem run_files::open_dated_file(const std::string &path)
{
	dated_path_ = path;
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
		dated_to_make_ = true;
		return {};
	}
	return make_dated_file();
}

maybe_problem run_files::make_dated_file()
{
	const std::string &path = dated_path_;
	dated_to_make_ = false;
	if (auto p = open_output(path, true, output_log{log_path_, log_stat_}, &dated_, &dated_created_, &dated_stat_))
		return p;
	if (auto p = take_dated_file()) {
		// Not the run's file after all: left as it was, or removed when
		// this run made it.
		if (dated_created_ && names_same_file(path, dated_.get()))
			unlink(path.c_str());
		dated_.close();
		dated_created_ = false;
		return p;
	}
	return {};
}

maybe_problem run_files::take_dated_file()
{
	if (working_ && same_file(dated_stat_, working_stat_))
		return problem("Cannot open", dated_path_, "it is the working copy");
	const off_t size = dated_stat_.st_size;
	if (size > 0) {
		char last = '\n';
		if (pread_some(dated_.get(), &last, 1, size - 1) != 1)
			return problem("Cannot open", dated_path_, errno ? errno : EIO);
		dated_needs_break_ = last != '\n';
	}
	if (lseek(dated_.get(), 0, SEEK_END) < 0)
		return problem("Cannot open", dated_path_);
	if (!dos_out_open(&dated_out_, dated_.get()))
		return problem("Cannot open", dated_path_, ENOMEM);
	return {};
}

maybe_problem run_files::prepare()
{
	if (dated_to_make_) {
		if (auto p = make_dated_file())
			return p;
		record_.dated_made(dated_stat_);
	}

	if (!working_created_) {
		if (ftruncate(working_.get(), 0) != 0)
			return problem("Cannot open", working_path_);
		working_emptied_ = true;
		// It becomes the log: the log's owner and bits.
		if (auto p = give_log_owner(working_.get(), working_path_, output_log{log_path_, log_stat_}, log_stat_.st_mode & 0777))
			return p;
	}
	if (dated_ && !dated_created_) {
		// Aged entries are no more readable than in the log.
		if (auto p = give_log_owner(dated_.get(), dated_path_, output_log{log_path_, log_stat_},
					    dated_stat_.st_mode & log_stat_.st_mode & 0777))
			return p;
	}
	if (!dos_out_open(&working_out_, working_.get()))
		return problem("Cannot open", working_path_, ENOMEM);
	return {};
}

maybe_problem run_files::finish(bool durable)
{
	// The log's descriptor stays open: it holds the lock, and what reaches
	// the log from here on is read from it after the replacement.
	working_lock_ = owned_fd(fcntl(working_.get(), F_DUPFD_CLOEXEC, 0));
	if (!working_lock_)
		return problem("Cannot write", working_path_);
	if (!flush_and_sync(working_out_, working_.get(), durable)) {
		int e = errno ? errno : EIO;
		return problem("Cannot write", working_path_, e);
	}
	dos_out_close(&working_out_);
	if (!working_.close())
		return problem("Cannot write", working_path_);
	if (dated_) {
		// The descriptor stays open, to cut the file back should the run
		// still fail, and to hand the content to the archive.
		if (!flush_and_sync(dated_out_, dated_.get(), durable))
			return problem("Cannot write", dated_path_, errno ? errno : EIO);
		dos_out_close(&dated_out_);
		if (dated_created_ && durable && !sync_directory(directory_of(dated_path_)))
			return problem("Cannot write", dated_path_);
	}
	return {};
}


maybe_problem run_files::replace_log(const volatile sig_atomic_t &stop)
{
	replacement r;
	if (!follow_link(log_path_, &r.target))
		return problem("Cannot replace", log_shown_);
	// Only the file the pass read is replaced, and only while it still
	// holds everything the pass read: not one another process truncated,
	// or put in its place.
	off_t read_to = lseek(log_.get(), 0, SEEK_CUR);
	struct stat now;
	if (read_to < 0 || fstat(log_.get(), &now) != 0)
		return problem("Cannot replace", log_shown_);
	if (!names_same_file(r.target, log_.get()) || now.st_size < read_to)
		return problem("Cannot replace", log_shown_, changed_log);
	if (!names_same_file(working_path_, working_lock_.get()))
		return problem("Cannot replace", log_shown_, working_path_ + " was changed by another process");

	r.old_log = log_.get();
	r.read_to = read_to;
	r.new_log = working_lock_.get();
	r.log_name = log_shown_;
	r.working_path = working_path_;
	r.old_link = absolute_path(r.target + ".old");
	r.keeping = record_keeping{&record_.records(), &waits_};
	r.record = &record_.record();
	old_link_ = r.old_link;
	bool replaced = false;
	maybe_problem p = ::replace_log(r, stop, &replaced);
	if (replaced) {
		log_replaced_ = true;
		working_created_ = working_emptied_ = false; // the working copy is the log now
	}
	return p;
}

maybe_problem run_files::check_archive(const std::string &zip_path, const std::string &zip_shown) const
{
	if (auto p = archive_usable(zip_path))
		return archiving_problem(*p, dated_path_, zip_path, zip_shown);
	// A dated file still to be made is no archive either.
	if (absolute_path(zip_path) == absolute_path(dated_path_))
		return archiving_problem(problem("Cannot archive", zip_path, "not a ZIP archive"), dated_path_, zip_path,
					 zip_shown);
	return {};
}

maybe_problem run_files::unlink_dated(const char *what)
{
	if (!names_same_file(dated_path_, dated_.get()))
		return problem("Cannot remove", dated_path_, "the name no longer stands for the dated file");
	if (unlink(dated_path_.c_str()) != 0)
		return problem("Cannot remove", dated_path_);
	dated_created_ = false;
	if (!sync_directory(directory_of(dated_path_)))
		return problem(what, dated_path_);
	return {};
}

maybe_problem run_files::archive_dated_file(const std::string &zip_path, const std::string &zip_shown,
					     const std::string &entry_name)
{
	std::string stray, temp;
	auto told = [&](const file_problem &p) { return archiving_problem(p, dated_path_, zip_path, zip_shown, temp); };
	const archive_owner owner = archive_owner_of_log();
	// The entry's state before and the temporary's name are in the record
	// since the run's start.
	const std::string &suffix = record_.record().archive_suffix;
	temp = archive_temp_path(zip_path, suffix);
	struct stat dated_now;
	if (fstat(dated_.get(), &dated_now) != 0)
		return problem("Cannot archive", dated_path_);
	dev_t dev = 0;
	ino_t ino = 0;
	if (auto p = archive_add(zip_path, dated_.get(), entry_name, owner, suffix, &dev, &ino, &stray))
		return told(*p);
	record_.archive_written(file_id{uint64_t(dev), uint64_t(ino)});
	if (record_.record().trial) {
		// What the trial leaves in the entry, recorded before the dated
		// file goes: the trial's archive step done, its additions to the
		// entry left for a later run to take back.
		if (auto p = record_.note_trial_entry(zip_path, entry_name, dated_stat_.st_size, dated_now.st_size))
			return told(*p);
		if (auto p = record_.trial_archived(dated_.get(), dated_path_))
			return p;
	}
	if (!stray.empty())
		return left_behind_problem(stray);
	return unlink_dated("Cannot archive");
}

maybe_problem run_files::remove_dated_file()
{
	return unlink_dated("Cannot remove");
}

maybe_problem run_files::close_all()
{
	if (dated_ && !dated_.close())
		return problem("Cannot write", dated_path_);
	if (working_lock_ && !working_lock_.close())
		return problem("Cannot write", log_shown_);
	// The log was only read: nothing of it can be lost by its close.
	(void)log_.close();
	return {};
}

maybe_problem run_files::write_intent(const run_plan &plan)
{
	// The text judged ends with the last separator line the log has now
	// (or its last line end, when it has none): an entry after it is still
	// being written, and is carried as it stands (judged_text.h).
	struct stat now;
	if (fstat(log_.get(), &now) != 0)
		return problem("Cannot read", log_shown_);
	run_intent intent;
	intent.log = log_stat_;
	intent.log_read = judged_length(log_.get(), int64_t(now.st_size));
	const byte_range piece = log_piece(intent.log_read);
	if (intent.log_read < 0 || !crc_of_range(log_.get(), piece.at, piece.size, &intent.log_crc))
		return problem("Cannot read", log_shown_);
	log_in_ = dos_in{log_.get(), intent.log_read};
	intent.dated_path = dated_path_;
	intent.dated = dated_ || dated_to_make_;
	intent.dated_before = dated_ ? &dated_stat_ : nullptr;
	return record_.write_intent(plan, intent);
}

maybe_problem run_files::finish_unfinished_run(const unfinished_intents &intents, const volatile sig_atomic_t &stop,
					      std::vector<std::string> *warnings)
{
	return record_.finish_found(log_path_, names_.extension, as_finding_run(log_stat_, intents.saves_aged, stop),
				    warnings, &log_stat_);
}

maybe_problem run_files::finish_record(bool saving_trial)
{
	return record_.finish(saving_trial, dated_.get(), dated_path_, log_replaced_ ? working_lock_.get() : log_.get(),
			      log_shown_);
}

finding_run run_files::as_finding_run(const struct stat &log_stat, bool saves_aged, const volatile sig_atomic_t &stop)
{
	finding_run run;
	run.log = log_.get();
	run.log_stat = log_stat;
	run.log_name = log_shown_;
	run.owner = archive_owner_of_log();
	run.saves_aged = saves_aged;
	run.stop = &stop;
	run.keeping = record_keeping{&record_.records(), &waits_};
	return run;
}

bool run_files::log_still_read() const
{
	std::string target;
	struct stat now;
	return log_ && follow_link(log_path_, &target) && names_same_file(target, log_.get()) &&
	       fstat(log_.get(), &now) == 0 && now.st_size >= record_.record().log_read;
}

maybe_problem run_files::take_back()
{
	// Once the log is replaced, or where its path holds another file now,
	// the copies stay (with the record, for the next run).
	if (log_replaced_ || !log_still_read())
		return {};
	// The working copy is open through working_ until it is finished, then
	// through working_lock_.
	const int working_fd = working_ ? working_.get() : working_lock_.get();
	if ((working_created_ || working_emptied_) && working_fd >= 0 && names_same_file(working_path_, working_fd))
		unlink(working_path_.c_str());
	if (!record_.records().ours()) {
		// No record written: a dated file made is the run's alone.
		if (dated_ && dated_created_ && names_same_file(dated_path_, dated_.get()))
			unlink(dated_path_.c_str());
		return {};
	}
	// The record played back as the next run would, then gone (or kept
	// with a trial's additions only).
	dos_out_close(&dated_out_);
	struct stat now;
	if (fstat(log_.get(), &now) != 0)
		return problem("Cannot read", log_shown_);
	static const volatile sig_atomic_t never = 0;
	return record_.play_back(as_finding_run(now, false, never));
}
