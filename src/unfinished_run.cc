#include "unfinished_run.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "file_ops.h"
#include "log_replacement.h"

namespace {

// The dated file the record names, when it is still that file (none when
// it is gone or another file; the latter is told).
owned_fd open_dated(const run_record &r, std::vector<std::string> *notes, maybe_problem *p)
{
	owned_fd fd(open(r.dated_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	if (!fd) {
		if (errno != ENOENT)
			*p = problem("Cannot open", r.dated_path);
		return fd;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0) {
		*p = problem("Cannot open", r.dated_path);
		return owned_fd();
	}
	if (!(id_of(st) == r.dated_file) || !S_ISREG(st.st_mode)) {
		notes->push_back(r.dated_path + ": not the dated file of the unfinished run; left as it is");
		return owned_fd();
	}
	return fd;
}

// The aged entries the run added to its dated file go: the file is cut
// back to its size before the run, or removed when the run made it.
maybe_problem take_back_dated(const run_record &r, std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd fd = open_dated(r, notes, &p);
	if (!fd)
		return p;
	if (r.dated_created) {
		if (still_names(r.dated_path, fd.get()) && unlink(r.dated_path.c_str()) != 0)
			return problem("Cannot remove", r.dated_path);
		if (!sync_directory(directory_of(r.dated_path)))
			return problem("Cannot remove", r.dated_path);
		return {};
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return problem("Cannot write", r.dated_path);
	if (st.st_size > r.dated_before && (ftruncate(fd.get(), r.dated_before) != 0 || !sync_fd(fd.get())))
		return problem("Cannot write", r.dated_path);
	return {};
}

// A dated file the run made and left empty (aged entries not saved) goes.
maybe_problem drop_empty_dated(const run_record &r, std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd fd = open_dated(r, notes, &p);
	struct stat st;
	if (!fd || !r.dated_created || fstat(fd.get(), &st) != 0 || st.st_size != 0)
		return p;
	if (still_names(r.dated_path, fd.get()) && unlink(r.dated_path.c_str()) != 0)
		return problem("Cannot remove", r.dated_path);
	return {};
}

archive_entry_state before_of(const run_record &r)
{
	return archive_entry_state{r.entry_before.exists, r.entry_before.size, r.entry_before.crc};
}

// What the run wrote into the archive goes: the entry put back as it was
// (only in the archive the run wrote, as far as it is known).
maybe_problem take_back_entry(const run_record &r, const next_run &run, std::vector<std::string> *notes)
{
	// When the dated file a trial moved into the archive held an earlier
	// run's text, that text stays in the entry.
	struct stat st;
	const bool kept = r.entry_kept.exists && lstat(r.dated_path.c_str(), &st) != 0 && errno == ENOENT;
	const archive_entry_state before =
		kept ? archive_entry_state{true, r.entry_kept.size, r.entry_kept.crc} : before_of(r);
	take_back_outcome done;
	if (auto p = archive_take_back(r.archive_path, r.entry_name, before, kept || r.archive_existed,
				       dev_t(r.archive_written.dev), ino_t(r.archive_written.ino), r.archive_suffix,
				       run.owner, &done))
		return problem("Cannot archive", r.dated_path, named_reason(*p));
	if (!done.left_behind.empty())
		return left_behind_problem(done.left_behind);
	if (!done.left_alone.empty())
		notes->push_back(done.left_alone + "; left as it is");
	return {};
}

// The archive step of a run whose log was replaced: done when the entry
// is no longer as it was before (the dated file then goes), else done now.
maybe_problem finish_archive_step(const run_record &r, const next_run &run, std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd dated = open_dated(r, notes, &p);
	if (p || !dated)
		return p;
	archive_entry_state now;
	std::string stray;
	p = archive_entry_state_of(r.archive_path, r.entry_name, &now);
	if (!p && now == before_of(r))
		p = archive_add(r.archive_path, dated.get(), r.entry_name, run.owner, r.archive_suffix, nullptr, nullptr,
				&stray);
	if (p)
		return problem("Cannot archive", r.dated_path, named_reason(*p));
	if (!stray.empty())
		return left_behind_problem(stray);
	if (still_names(r.dated_path, dated.get()) && unlink(r.dated_path.c_str()) != 0)
		return problem("Cannot remove", r.dated_path);
	if (!sync_directory(directory_of(r.dated_path)))
		return problem("Cannot remove", r.dated_path);
	return {};
}

maybe_problem remove_temporary(const run_record &r, const next_run &run)
{
	if (!r.archiving)
		return {};
	return remove_archive_temp(r.archive_temp, run.owner.uid);
}

// Whether two names stand for one file (or are one name).
bool same_place(const std::string &a, const std::string &b)
{
	if (a.empty() || b.empty())
		return false;
	if (a == b)
		return true;
	struct stat x, y;
	return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && same_file(x, y);
}

} // namespace

bool record_is_of(const run_record &r, const struct stat &log_stat)
{
	const file_id log = id_of(log_stat);
	return log == r.log || (r.replacing && log == r.new_log);
}

maybe_problem finish_unfinished_run(const run_record &r, const next_run &run, std::vector<std::string> *notes)
{
	const bool replaced = r.replacing && id_of(run.log_stat) == r.new_log && !(id_of(run.log_stat) == r.log);
	if (r.trial && r.trial_done) {
		// A trial that was done keeps its files, but where this run adds.
		if (r.dated && same_place(r.dated_path, run.dated_path))
			if (auto p = take_back_dated(r, notes))
				return p;
		if (r.archiving && same_place(r.archive_path, run.archive_path) && r.entry_name == run.entry_name)
			if (auto p = take_back_entry(r, run, notes))
				return p;
		return remove_temporary(r, run);
	}
	if (r.replacing)
		if (auto p = finish_replacement(r, run.log, run.log_stat, run.log_name, run.keeping, *run.stop))
			return p;
	if (!replaced) {
		// Cut off before its log was replaced, or a trial cut off: the
		// log holds every line; what the run added elsewhere goes.
		if (r.archiving)
			if (auto p = take_back_entry(r, run, notes))
				return p;
		if (r.dated)
			if (auto p = take_back_dated(r, notes))
				return p;
		return remove_temporary(r, run);
	}
	if (r.archiving) {
		if (auto p = finish_archive_step(r, run, notes))
			return p;
	} else if (r.dated) {
		if (auto p = drop_empty_dated(r, notes))
			return p;
	}
	return remove_temporary(r, run);
}
