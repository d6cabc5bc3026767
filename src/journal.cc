/*
 * Keeps one record file at path_ and tracks in ours_ whether this run may remove it. open() comes
 * first, since writing, removal and the stale-copy check all work from path_.
 */
#include "journal.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"

void journal::open(const std::string &path, const std::string &shown, mode_t mode)
{
	path_ = path;
	shown_ = shown.empty() ? path : shown;
	mode_ = mode & 0666;
}

maybe_problem journal::write_own(const run_record &r)
{
	bool placed = false;
	maybe_problem p = write_record(path_, r, mode_, &placed);
	// Goes by placed, not p: a record put in place counts as ours even when an error is returned,
	// so drop() can remove it.
	ours_ = ours_ || placed;
	return p;
}

maybe_problem journal::write_found(const run_record &r)
{
	// Discarded, so ours_ stays unchanged.
	bool placed = false;
	return write_record(path_, r, mode_, &placed);
}

maybe_problem journal::settle(const run_record &r)
{
	if (r.left.any())
		return write_own(r);
	return drop();
}

maybe_problem journal::drop()
{
	if (!ours_)
		return {};
	if (auto p = remove_record(path_))
		return p;
	// Reached only after a successful removal; after a failure drop() can be tried again.
	ours_ = false;
	return {};
}

maybe_problem journal::clear_stale_copy()
{
	const std::string fresh = path_ + ".new";
	struct stat st;
	// lstat sees a symbolic link itself, which then fails the regular-file test.
	if (lstat(fresh.c_str(), &st) != 0)
		return errno == ENOENT ? maybe_problem{} : maybe_problem{problem("Cannot remove", fresh)};
	// Only a copy of the run's own user: anything else there stays, and
	// a record written later says so.
	if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
		return {};
	if (unlink(fresh.c_str()) != 0 && errno != ENOENT)
		return problem("Cannot remove", fresh);
	return {};
}

run_record leftover_record(const run_record &r, const file_id &log)
{
	run_record left;
	left.phase = run_phase::done;
	left.log = log;
	left.log_owner = r.log_owner;
	left.left = r.left;
	return left;
}
