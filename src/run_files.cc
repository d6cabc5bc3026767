#include "run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "judged_text.h"
#include "log_replacement.h"
#include "record_scope.h"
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

// The archive step's problem p told of the dated file: "Cannot archive
// DATED: ZIP: reason", the archive named as shown where p is about the
// path handed to the step.
file_problem archiving_problem(file_problem p, const std::string &dated, const std::string &zip_path,
			       const std::string &shown)
{
	if (!shown.empty() && p.name == zip_path)
		p.name = shown;
	return problem("Cannot archive", dated, named_reason(p));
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

std::string second_name_of(const std::string &log_file)
{
	const log_names n = names_beside(log_file);
	return absolute_path(n.directory_prefix + "act_old" + n.extension);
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
	record_path_ = record_path(names_.directory_prefix, names_.extension);
	record_shown_ = names_beside(log_shown_).directory_prefix + record_path_.substr(names_.directory_prefix.size());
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
	bool held;
	if (!locked_out_others(log_.get(), &held))
		return problem("Cannot lock", path, "another run holds it");
	return {};
}





maybe_problem run_files::open_working_copy(const std::string &path)
{
	working_path_ = path;
	if (auto p = open_output(path, false, output_log{log_path_, log_stat_}, &working_, &working_created_, &working_stat_))
		return p;
	// Two logs of one directory share the working copy's name.
	bool held;
	if (!locked_out_others(working_.get(), &held))
		return problem("Cannot lock", path, "another run holds it");
	return {};
}

maybe_problem run_files::open_dated_file(const std::string &path)
{
	dated_path_ = path;
	if (auto p = open_output(path, true, output_log{log_path_, log_stat_}, &dated_, &dated_created_, &dated_stat_))
		return p;
	if (auto p = take_dated_file()) {
		// Not the run's file after all: left as it was, or removed when
		// this run made it.
		if (dated_created_ && still_names(path, dated_.get()))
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

maybe_problem run_files::prepare(bool trial)
{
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
	// The text judged ends with the last separator line the log has now
	// (or its last line end, when it has none): an entry after it is still
	// being written, and is carried as it stands (judged_text.h).
	struct stat now;
	if (fstat(log_.get(), &now) != 0)
		return problem("Cannot read", log_shown_);
	const int64_t text_end = judged_length(log_.get(), int64_t(now.st_size));
	if (text_end < 0)
		return problem("Cannot read", log_shown_);
	log_in_ = dos_in{log_.get(), text_end};

	// Before the first aged entry reaches the dated file: what the next run
	// needs to take it back, should this one be cut off.
	record_.log = id_of(log_stat_);
	record_.log_read = text_end;
	record_.trial = trial;
	if (dated_) {
		record_.dated = true;
		record_.dated_path = absolute_path(dated_path_);
		record_.dated_file = id_of(dated_stat_);
		record_.dated_before = dated_stat_.st_size;
		record_.dated_created = dated_created_;
		if (auto p = write_run_record())
			return p;
	}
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
	if (!still_names(r.target, log_.get()) || now.st_size < read_to)
		return problem("Cannot replace", log_shown_, changed_log);
	if (!still_names(working_path_, working_lock_.get()))
		return problem("Cannot replace", log_shown_, working_path_ + " was changed by another process");

	r.old_log = log_.get();
	r.read_to = read_to;
	r.new_log = working_lock_.get();
	r.log_name = log_shown_;
	r.working_path = working_path_;
	r.old_link = second_name_of(r.target);
	r.keeping = keeping();
	r.record = record_;
	old_link_ = r.old_link;
	bool replaced = false;
	maybe_problem p = ::replace_log(r, stop, &replaced);
	record_ours_ = record_ours_ || r.record_written;
	record_ = r.record;
	if (replaced) {
		log_replaced_ = true;
		working_created_ = working_emptied_ = false; // the working copy is the log now
	}
	if (p && !replaced) {
		// The log stays as it was: its second name goes. The record
		// stays, so that the next run takes back the dated file's
		// additions (kept whole beside the log for now).
		if (still_names(old_link_, log_.get()))
			unlink(old_link_.c_str());
		log_held_open_ = p->reason == log_held_open_reason;
	}
	return p;
}

maybe_problem run_files::finish_unfinished_run(const unfinished_intents &intents, const volatile sig_atomic_t &stop,
					      std::vector<std::string> *warnings)
{
	std::optional<run_record> record;
	record_refusal refused;
	if (auto p = read_record(record_path_, &record, &refused))
		return p;
	if (record && refused == record_refusal::none) {
		std::string target;
		if (!follow_link(log_path_, &target))
			return problem("Cannot read", log_shown_);
		record_expectations expect;
		expect.log_stat = log_stat_;
		expect.log_directory = absolute_path(names_.directory_prefix);
		expect.extension = names_.extension;
		expect.old_link = second_name_of(target);
		refused = check_record(*record, expect);
	}
	// A record the run may not act on is not the run's to write over
	// either: nothing changes until the sysop has looked at it.
	if (refused != record_refusal::none)
		return problem("Cannot use", record_shown_, refusal_reason(refused));
	if (!record)
		return {};
	next_run run;
	run.log = log_.get();
	run.log_stat = log_stat_;
	run.log_name = log_shown_;
	run.dated_path = intents.dated_path.empty() ? "" : absolute_path(intents.dated_path);
	run.archive_path = intents.archive_path.empty() ? "" : absolute_path(intents.archive_path);
	run.entry_name = intents.entry_name;
	run.owner = archive_owner{log_stat_.st_uid, log_stat_.st_gid, mode_t(log_stat_.st_mode & 0777)};
	run.stop = &stop;
	run.keeping = keeping();
	if (auto p = ::finish_unfinished_run(*record, run, warnings))
		return p;
	if (auto p = remove_record(record_path_))
		return p;
	// The log may have grown by what was carried.
	if (fstat(log_.get(), &log_stat_) != 0)
		return problem("Cannot read", log_shown_);
	return {};
}

record_keeping run_files::keeping()
{
	return record_keeping{record_path_, mode_t(log_stat_.st_mode & 0666), &waits_};
}

maybe_problem run_files::write_run_record()
{
	bool placed = false;
	maybe_problem p = write_record(record_path_, record_, log_stat_.st_mode & 0666, &placed);
	record_ours_ = record_ours_ || placed;
	return p;
}

maybe_problem run_files::finish_record(bool trial)
{
	if (!record_ours_)
		return {};
	if (trial) {
		// A trial's record stays: the next run that adds where it added
		// takes its additions back first. What it names is on the disk
		// before it says so.
		if (dated_ && !sync_fd(dated_.get()))
			return problem("Cannot write", dated_path_);
		record_.trial_done = true;
		return write_run_record();
	}
	if (auto p = remove_record(record_path_))
		return p;
	record_ours_ = false;
	return {};
}

maybe_problem run_files::check_archive(const std::string &zip_path, const std::string &zip_shown) const
{
	if (auto p = archive_usable(zip_path))
		return archiving_problem(*p, dated_path_, zip_path, zip_shown);
	return {};
}

maybe_problem run_files::unlink_dated(const char *what)
{
	if (!still_names(dated_path_, dated_.get()))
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
	std::string stray;
	auto told = [&](const file_problem &p) { return archiving_problem(p, dated_path_, zip_path, zip_shown); };
	archive_owner owner{log_stat_.st_uid, log_stat_.st_gid, mode_t(log_stat_.st_mode & 0777)};
	// Before the entry changes: what it is now, and the temporary file the
	// archive is written to.
	archive_entry_state before;
	bool existed = false;
	if (auto p = archive_entry_state_of(zip_path, entry_name, &before, &existed))
		return told(*p);
	const std::string suffix = archive_temp_suffix();
	record_.archiving = true;
	record_.archive_path = absolute_path(zip_path);
	record_.entry_name = entry_name;
	record_.archive_suffix = suffix;
	record_.archive_temp = absolute_path(archive_temp_path(zip_path, suffix));
	record_.entry_before = entry_state{before.exists, before.size, before.crc};
	record_.archive_existed = existed;
	if (auto p = write_run_record())
		return p;
	struct stat dated_now;
	if (fstat(dated_.get(), &dated_now) != 0)
		return problem("Cannot archive", dated_path_);
	dev_t dev = 0;
	ino_t ino = 0;
	if (auto p = archive_add(zip_path, dated_.get(), entry_name, owner, suffix, &dev, &ino, &stray))
		return told(*p);
	record_.archive_written = file_id{uint64_t(dev), uint64_t(ino)};
	if (record_.trial && dated_stat_.st_size > 0) {
		// The dated file held an earlier run's text, which is in the
		// archive now: taking the trial back keeps it there.
		archive_entry_state after;
		const uint64_t aged = uint64_t(dated_now.st_size - dated_stat_.st_size);
		maybe_problem p = archive_entry_state_of(zip_path, entry_name, &after);
		if (!p && after.size < aged) // an entry shorter than what went into it
			p = problem("Cannot archive", "", EIO);
		if (!p)
			p = archive_entry_head(zip_path, entry_name, after.size - aged, &after);
		if (p)
			return told(*p);
		record_.entry_kept = entry_state{after.exists, after.size, after.crc};
		if (auto p = write_run_record())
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

void run_files::take_back()
{
	// A replacement that did not happen: the old log's second name goes.
	if (!log_replaced_ && !old_link_.empty() && log_ && still_names(old_link_, log_.get()))
		unlink(old_link_.c_str());
	// The working copy is open through working_ until it is finished, then
	// through working_lock_.
	const int working_fd = working_ ? working_.get() : working_lock_.get();
	if ((working_created_ || working_emptied_) && working_fd >= 0 && still_names(working_path_, working_fd))
		unlink(working_path_.c_str());
	if (dated_) {
		if (dated_created_) {
			if (still_names(dated_path_, dated_.get()))
				unlink(dated_path_.c_str());
		} else if (ftruncate(dated_.get(), dated_stat_.st_size) == 0) {
			sync_fd(dated_.get());
		}
	}
	// Last, once the rest is taken back: the record of what there was to
	// take back.
	if (!log_replaced_ && record_ours_)
		(void)remove_record(record_path_);
}
