#include "record_scope.h"

#include <cstdint>

#include "archive.h"
#include "dates.h"
#include "file_ops.h"
#include "unfinished_run.h"

namespace {

// More bytes than any file system here lets a file hold: an offset or a
// length beyond it was not written by a run, and the sum of two never
// overflows.
constexpr int64_t most_bytes = int64_t(1) << 62;
// A ZIP archive without its 64-bit extension, as the archive step writes
// it, holds no entry longer than this.
constexpr uint64_t most_entry_bytes = UINT32_MAX;

bool in_range(int64_t n)
{
	return n >= 0 && n <= most_bytes;
}

bool entry_in_range(const entry_state &e)
{
	return !e.exists || e.size <= most_entry_bytes;
}

// Whether a trial's additions hold numbers a run can have written.
bool additions_hold(const trial_additions &t)
{
	if (t.dated && (!in_range(t.dated_before) || !in_range(t.added) || (t.dated_created && t.dated_before != 0)))
		return false;
	return !t.entry ||
	       (entry_in_range(t.entry_before) && entry_in_range(t.entry_kept) && entry_in_range(t.entry_after));
}

// Whether the numbers are ones a run can have written.
bool numbers_hold(const run_record &r)
{
	if (!in_range(r.log_read) || !in_range(r.dated_before) || !in_range(r.carried) || !in_range(r.carried_at))
		return false;
	if (r.log_owner > UINT32_MAX || !additions_hold(r.left))
		return false;
	if (r.dated && r.dated_created && r.dated_before != 0)
		return false;
	if (!entry_in_range(r.entry_before) || !entry_in_range(r.entry_kept))
		return false;
	if (r.replacing) {
		// A trial leaves the log; the old log's bytes from log_read to
		// carried went to the new log, which held carried_at bytes then.
		if (r.trial || r.new_log == r.log || r.carried < r.log_read ||
		    r.carried_at < r.carried - r.log_read)
			return false;
	}
	if (r.dated && (r.dated_file == r.log || (r.replacing && r.dated_file == r.new_log)))
		return false;
	// The archive step moves the dated file.
	return !r.archiving || r.dated;
}

std::string base_name(const std::string &path)
{
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether path is absolute and names a file in the directory dir.
bool in_directory(const std::string &path, const struct stat &dir)
{
	struct stat st;
	return !path.empty() && path[0] == '/' && path.back() != '/' && stat(directory_of(path).c_str(), &st) == 0 &&
	       S_ISDIR(st.st_mode) && same_file(st, dir);
}

// Whether path is a dated file's name beside the log.
bool is_dated_path(const std::string &path, const record_expectations &e)
{
	return in_directory(path, e.log_directory) && is_dated_name(base_name(path), e.extension);
}

// Whether the files named are the run's own.
bool names_hold(const run_record &r, const record_expectations &e)
{
	if (r.dated && !is_dated_path(r.dated_path, e))
		return false;
	if (r.archiving) {
		if (r.archive_path.empty() || r.archive_path[0] != '/' || r.archive_path.back() == '/' ||
		    r.entry_name != base_name(r.dated_path) || !is_temp_suffix(r.archive_suffix))
			return false;
		// Beside the archive, or beside the file a link at its path leads to.
		if (r.archive_temp != r.archive_path + r.archive_suffix &&
		    r.archive_temp != absolute_path(archive_temp_path(r.archive_path, r.archive_suffix)))
			return false;
	}
	// A trial's additions: its dated file beside the log, its entry of a
	// dated file's name.
	const trial_additions &t = r.left;
	if (t.dated && !is_dated_path(t.dated_path, e))
		return false;
	if (t.entry && (t.archive_path.empty() || t.archive_path[0] != '/' || t.archive_path.back() == '/' ||
			!is_dated_name(t.entry_name, e.extension) || !is_temp_suffix(t.archive_suffix)))
		return false;
	// The second name, where the old log could be given one.
	return !r.replacing || r.old_link.empty() ||
	       (in_directory(r.old_link, e.target_directory) && base_name(r.old_link) == e.target_name + ".old");
}

} // namespace

bool is_dated_name(const std::string &name, const std::string &ext)
{
	if (name.size() != 6 + ext.size() || name.compare(6, std::string::npos, ext) != 0)
		return false;
	for (size_t i = 0; i < 6; ++i)
		if (name[i] < '0' || name[i] > '9')
			return false;
	// A date is one that reads back as itself: no month 13, no 31 April.
	const std::string date = name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name.substr(4, 2);
	return date_text(day_number(date)) == date;
}

bool is_temp_suffix(const std::string &suffix)
{
	if (suffix.size() != 7 || suffix[0] != '.')
		return false;
	for (size_t i = 1; i < suffix.size(); ++i)
		if (!((suffix[i] >= 'a' && suffix[i] <= 'z') || (suffix[i] >= '0' && suffix[i] <= '9')))
			return false;
	return true;
}

bool expectations_of(const std::string &log_path, const struct stat &log_stat, const std::string &extension,
		     record_expectations *e)
{
	std::string target;
	if (!follow_link(log_path, &target))
		return false;
	e->log_stat = log_stat;
	e->extension = extension;
	e->target_name = base_name(target);
	return stat(directory_of(log_path).c_str(), &e->log_directory) == 0 &&
	       stat(directory_of(target).c_str(), &e->target_directory) == 0;
}

record_refusal check_record(const run_record &r, const record_expectations &e)
{
	if (!numbers_hold(r))
		return record_refusal::damaged;
	if (!record_is_of(r, e.log_stat))
		return record_refusal::other_log;
	if (!names_hold(r, e))
		return record_refusal::not_own_name;
	return record_refusal::none;
}
