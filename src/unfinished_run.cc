#include "unfinished_run.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "file_ops.h"
#include "log_replacement.h"

namespace {

// The dated file the record names, when it is still that file (none when
// it is gone or another file; the latter is told). A file the run was
// about to make when it was cut off is known by its name alone: a regular
// file of one name, of the log's owner or the run's user.
owned_fd open_dated(const std::string &path, const file_id &id, uint64_t owner, std::vector<std::string> *notes,
		    maybe_problem *p)
{
	owned_fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	if (!fd) {
		if (errno != ENOENT)
			*p = problem("Cannot open", path);
		return fd;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0) {
		*p = problem("Cannot open", path);
		return owned_fd();
	}
	const bool unknown = id == file_id{};
	const bool ours = unknown ? is_own_leftover(st, uid_t(owner)) : id_of(st) == id && S_ISREG(st.st_mode);
	if (!ours) {
		notes->push_back(path + ": not the dated file of the unfinished run; left as it is");
		return owned_fd();
	}
	return fd;
}

maybe_problem remove_dated(const std::string &path, int fd)
{
	if (names_same_file(path, fd) && unlink(path.c_str()) != 0)
		return problem("Cannot remove", path);
	if (!sync_directory(directory_of(path)))
		return problem("Cannot remove", path);
	return {};
}

// The aged entries the run added to its dated file go: the file is cut
// back to its size before the run, or removed when the run made it.
maybe_problem take_back_dated(const run_record &r, std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd fd = open_dated(r.dated_path, r.dated_file, r.log_owner, notes, &p);
	if (!fd)
		return p;
	if (r.dated_created)
		return remove_dated(r.dated_path, fd.get());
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
	owned_fd fd = open_dated(r.dated_path, r.dated_file, r.log_owner, notes, &p);
	struct stat st;
	if (!fd || !r.dated_created || fstat(fd.get(), &st) != 0 || st.st_size != 0)
		return p;
	return remove_dated(r.dated_path, fd.get());
}

// What the run wrote into the archive goes: the entry put back as it was
// (only in the archive the run wrote, as far as it is known).
maybe_problem take_back_entry(const std::string &archive, const std::string &entry, const std::string &dated,
			      const entry_state &before, bool existed, const file_id &written,
			      const std::string &suffix, const finding_run &run, std::vector<std::string> *notes)
{
	take_back_outcome done;
	if (auto p = archive_take_back(archive, entry, before, existed, dev_t(written.dev), ino_t(written.ino), suffix,
				       run.owner, &done))
		return problem("Cannot archive", dated, named_reason(*p));
	if (!done.left_behind.empty())
		return left_behind_problem(done.left_behind);
	if (!done.left_alone.empty())
		notes->push_back(done.left_alone + "; left as it is");
	return {};
}

// Whether the entry, as it stands now, ends with the dated file's bytes,
// read back: the entry whole reads back as its directory tells, and its
// bytes before the dated file's and the dated file's make up its CRC-32.
maybe_problem entry_holds(const run_record &r, int dated, const entry_state &now, bool *holds)
{
	*holds = false;
	struct stat st;
	uint32_t dated_crc;
	if (fstat(dated, &st) != 0 || !crc_of_range(dated, 0, st.st_size, &dated_crc))
		return problem("Cannot read", r.dated_path);
	const uint64_t size = uint64_t(st.st_size);
	if (!now.exists || now.size < size)
		return {};
	entry_state whole, head;
	if (auto p = archive_entry_head(r.archive_path, r.entry_name, now.size, &whole))
		return p;
	if (auto p = archive_entry_head(r.archive_path, r.entry_name, now.size - size, &head))
		return p;
	*holds = whole.exists && head.exists && whole.crc == now.crc &&
		 uint32_t(crc32_combine64(head.crc, dated_crc, z_off64_t(size))) == now.crc;
	return {};
}

// The archive step of a run whose log was replaced (or of a trial that
// recorded it done): done when the entry is found to hold the dated file
// (the dated file then goes), else done now while the entry is as it was
// before; an entry changed otherwise is another's, and the dated file
// stays.
maybe_problem finish_archive_step(const run_record &r, const finding_run &run, std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd dated = open_dated(r.dated_path, r.dated_file, r.log_owner, notes, &p);
	if (p || !dated)
		return p;
	entry_state now;
	std::string stray;
	bool holds = false;
	p = archive_entry_state_of(r.archive_path, r.entry_name, &now);
	if (!p && now == r.entry_before)
		p = archive_add(r.archive_path, dated.get(), r.entry_name, run.owner, r.archive_suffix, nullptr, nullptr,
				&stray);
	else if (!p && !(p = entry_holds(r, dated.get(), now, &holds)) && !holds) {
		notes->push_back(r.dated_path + ": not found in " + r.archive_path + "; left as it is");
		return {};
	}
	if (p)
		return problem("Cannot archive", r.dated_path, named_reason(*p));
	if (!stray.empty())
		return left_behind_problem(stray);
	// An archive found to hold the dated file may have been put in place
	// by a run cut off before it synced the archive's directory: that name
	// is on the disk before the dated file goes.
	if (holds && !sync_directory(directory_of(r.archive_path)))
		return problem("Cannot archive", r.dated_path);
	return remove_dated(r.dated_path, dated.get());
}

// A trial whose archive step was done: the dated file went into the
// entry whole. It goes while the entry is as the trial left it (the file
// then holds what went in, or after a power loss less of the trial's
// unsynced additions), or while the entry is found to hold it.
maybe_problem finish_trial_move(const run_record &r, const finding_run &run, std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd dated = open_dated(r.dated_path, r.dated_file, r.log_owner, notes, &p);
	if (p || !dated)
		return p;
	entry_state now;
	struct stat st;
	if (auto q = archive_entry_state_of(r.archive_path, r.entry_name, &now))
		return problem("Cannot archive", r.dated_path, named_reason(*q));
	if (fstat(dated.get(), &st) != 0)
		return problem("Cannot read", r.dated_path);
	const trial_additions &t = r.left;
	if (t.entry && now == t.entry_after && st.st_size <= r.dated_before + (int64_t(t.entry_after.size) -
						int64_t(t.entry_kept.exists ? t.entry_kept.size : t.entry_before.size)))
		return remove_dated(r.dated_path, dated.get());
	return finish_archive_step(r, run, notes);
}

maybe_problem remove_temporary(const run_record &r, const finding_run &run)
{
	if (!r.archiving)
		return {};
	return remove_archive_temp(r.archive_temp, run.owner.uid);
}

// The log at the log's path still holds the piece of the text judged
// that the record names (it is the log read, not one with its number).
bool holds_judged(const run_record &r, const finding_run &run)
{
	const byte_range piece = log_piece(r.log_read);
	uint32_t crc;
	return run.log_stat.st_size >= r.log_read && crc_of_range(run.log, piece.at, piece.size, &crc) &&
	       crc == r.log_crc;
}

// The dated file a trial added to, while its additions still stand as it
// added them. A trial does not sync its dated file: after a power loss
// the file may hold less of what it added (nothing can have been added
// after it then), else it ends with exactly that.
owned_fd trial_dated(const trial_additions &t, uint64_t owner, maybe_problem *p)
{
	std::vector<std::string> quiet; // a file that is another now is no longer the trial's
	owned_fd dated = open_dated(t.dated_path, t.dated_file, owner, &quiet, p);
	struct stat st;
	uint32_t crc;
	const int64_t least = t.dated_created ? 0 : t.dated_before + 1; // nothing of the trial's is left below
	if (dated && (fstat(dated.get(), &st) != 0 || st.st_size < least ||
		      st.st_size > t.dated_before + t.added ||
		      (st.st_size == t.dated_before + t.added &&
		       (!crc_of_added(dated.get(), t.dated_before, t.added, &crc) || crc != t.added_crc))))
		dated.close();
	return dated;
}

// Whether the archive entry a trial changed is still as it left it.
maybe_problem trial_entry_stands(const trial_additions &t, bool *stands)
{
	entry_state now;
	if (auto q = archive_entry_state_of(t.archive_path, t.entry_name, &now))
		return problem("Cannot archive", t.dated_path, named_reason(*q));
	*stands = now == t.entry_after;
	return {};
}

// A trial's additions go where they still stand as it added them: the
// dated file of that identity and length ending with those bytes, the
// entry as the trial left it.
maybe_problem take_back_trial(const trial_additions &t, const finding_run &run, uint64_t owner,
			      std::vector<std::string> *notes)
{
	maybe_problem p;
	owned_fd dated;
	struct stat st;
	if (t.dated && !(dated = trial_dated(t, owner, &p)) && p)
		return p;
	bool stands = false;
	if (t.entry && (p = trial_entry_stands(t, &stands)))
		return p;
	if (stands) {
		// When the dated file the trial moved into the archive held an
		// earlier run's text, that text stays in the entry.
		const bool kept = t.entry_kept.exists && lstat(t.dated_path.c_str(), &st) != 0 && errno == ENOENT;
		if (auto q = take_back_entry(t.archive_path, t.entry_name, t.dated_path,
					     kept ? t.entry_kept : t.entry_before, kept || t.archive_existed,
					     t.archive_written, t.archive_suffix, run, notes))
			return q;
	}
	if (!dated)
		return {};
	if (t.dated_created)
		return remove_dated(t.dated_path, dated.get());
	if (ftruncate(dated.get(), t.dated_before) != 0 || !sync_fd(dated.get()))
		return problem("Cannot write", t.dated_path);
	return {};
}

// What is kept recorded of a trial's additions: only what still stands.
maybe_problem still_standing(trial_additions *t, uint64_t owner)
{
	maybe_problem p;
	if (t->dated && !trial_dated(*t, owner, &p)) {
		if (p)
			return p;
		t->dated = false;
	}
	bool stands = false;
	if (t->entry && !(p = trial_entry_stands(*t, &stands)) && !stands)
		t->entry = false;
	return p;
}

} // namespace

bool crc_of_range(int fd, int64_t at, int64_t size, uint32_t *crc)
{
	char block[64 * 1024];
	uLong sum = crc32_z(0, nullptr, 0);
	for (int64_t done = 0; done < size;) {
		const size_t n = size_t(std::min<int64_t>(int64_t(sizeof block), size - done));
		const ssize_t got = pread_some(fd, block, n, off_t(at + done));
		if (got <= 0) {
			if (got == 0)
				errno = EIO;
			return false;
		}
		sum = crc32_z(sum, reinterpret_cast<const Bytef *>(block), size_t(got));
		done += got;
	}
	*crc = uint32_t(sum);
	return true;
}

bool crc_of_added(int fd, int64_t at, int64_t size, uint32_t *crc)
{
	constexpr int64_t piece = 64 * 1024;
	if (size <= 2 * piece)
		return crc_of_range(fd, at, size, crc);
	uint32_t first, last;
	if (!crc_of_range(fd, at, piece, &first) || !crc_of_range(fd, at + size - piece, piece, &last))
		return false;
	*crc = uint32_t(crc32_combine64(first, last, piece));
	return true;
}

bool record_is_of(const run_record &r, const struct stat &log_stat)
{
	const file_id log = id_of(log_stat);
	return log == r.log || (r.replacing && log == r.new_log);
}

maybe_problem finish_unfinished_run(const run_record &r, const finding_run &run, std::vector<std::string> *notes,
				    trial_additions *left)
{
	*left = r.left;
	const bool replaced = r.replacing && id_of(run.log_stat) == r.new_log && !(id_of(run.log_stat) == r.log);
	if (r.phase == run_phase::done && r.dated && r.archiving) {
		// A trial whose archive step was done: its dated file, in the
		// entry now, goes.
		if (auto p = finish_trial_move(r, run, notes))
			return p;
	} else if (r.phase != run_phase::done) {
		if (r.replacing)
			if (auto p = finish_replacement(r, run.log, run.log_stat, run.log_name, run.keeping, *run.stop))
				return p;
		if (replaced) {
			if (r.archiving) {
				if (auto p = finish_archive_step(r, run, notes))
					return p;
			} else if (r.dated) {
				if (auto p = drop_empty_dated(r, notes))
					return p;
			}
		} else if (holds_judged(r, run)) {
			// Cut off before its log was replaced, or a trial cut off:
			// the log holds every line; what the run added elsewhere
			// goes.
			if (r.archiving)
				if (auto p = take_back_entry(r.archive_path, r.entry_name, r.dated_path,
							     r.entry_before, r.archive_existed, r.archive_written,
							     r.archive_suffix, run, notes))
					return p;
			if (r.dated)
				if (auto p = take_back_dated(r, notes))
					return p;
		} else if (r.dated) {
			notes->push_back(run.log_name + ": not the log the unfinished run read; " + r.dated_path +
					 " left as it is");
		}
		if (auto p = remove_temporary(r, run))
			return p;
	}
	if (run.saves_aged && left->any()) {
		if (auto p = take_back_trial(*left, run, r.log_owner, notes))
			return p;
		*left = {};
	}
	return still_standing(left, r.log_owner);
}
