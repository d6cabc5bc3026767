#include "log_replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.h"
#include "lease.h"
#include "unfinished_run.h"

namespace {

const char changed_log[] = "the log was changed by another process";

int64_t size_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// Copies the bytes of from after *at to to at *to_at (both move on). With
// to_at null, each block goes to the end that to has when it is written.
// False (errno set) when a read or a write failed; *read_failed tells
// which.
bool carry(int from, int64_t *at, int to, int64_t *to_at, bool *read_failed)
{
	char block[64 * 1024];
	for (;;) {
		const ssize_t got = pread_some(from, block, sizeof block, off_t(*at));
		if (got < 0) {
			*read_failed = true;
			return false;
		}
		if (got == 0)
			return true;
		*read_failed = false;
		if (to_at) {
			for (ssize_t done = 0; done < got;) {
				const ssize_t put = pwrite(to, block + done, size_t(got - done), off_t(*to_at));
				if (put < 0 && errno == EINTR)
					continue;
				if (put <= 0)
					return false;
				done += put;
				*to_at += put;
			}
		} else if (!write_all(to, block, size_t(got))) {
			return false;
		}
		*at += got;
	}
}

// A second name for the file open at fd (which path names). An existing
// name is taken when it already stands for the file. The error of the call
// that failed (0 when none did).
int link_again(int fd, const std::string &path, const std::string &name)
{
	char self[64];
	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
		return 0;
	int e = errno;
	if (e == ENOENT && access("/proc/self/fd", F_OK) != 0)
		e = link(path.c_str(), name.c_str()) == 0 ? 0 : errno;
	if (e == 0 || e == EEXIST)
		return names_same_file(name, fd) ? 0 : EEXIST;
	return e;
}

// The second name removed, when it still stands for the file open at fd.
maybe_problem remove_second_name(const std::string &name, int fd)
{
	if (!names_same_file(name, fd))
		return problem("Cannot remove", name, "the name no longer stands for the old log");
	if (unlink(name.c_str()) != 0 || !sync_directory(directory_of(name)))
		return problem("Cannot remove", name);
	return {};
}

// Both directories synced (one, when the same).
bool sync_directories(const std::string &a, const std::string &b)
{
	const std::string da = directory_of(a), db = directory_of(b);
	return sync_directory(da) && (da == db || sync_directory(db));
}

maybe_problem lease_problem(lease_result got, const std::string &log_name)
{
	switch (got) {
	case lease_result::open_elsewhere:
		return problem("Cannot replace", log_name, log_held_open_reason);
	case lease_result::stopped:
		return problem("Cannot replace", log_name, EINTR);
	default:
		return problem("Cannot replace", log_name);
	}
}

// The step before the rename: the old log's bytes after *at carried to the
// working copy (at *to_at, or at its end as each block is written when
// to_at is null) and synced, and both names found still standing for the
// files the run has open.
maybe_problem carry_before_rename(replacement &r, int64_t *at, int64_t *to_at)
{
	bool read_failed = false;
	if (!carry(r.old_log, at, r.new_log, to_at, &read_failed))
		return read_failed ? problem("Cannot read", r.log_name) : problem("Cannot write", r.working_path);
	if (!sync_fd(r.new_log))
		return problem("Cannot write", r.working_path);
	if (!names_same_file(r.target, r.old_log))
		return problem("Cannot replace", r.log_name, changed_log);
	if (!names_same_file(r.working_path, r.new_log))
		return problem("Cannot replace", r.log_name, r.working_path + " was changed by another process");
	return {};
}

// The record's replacing phase: the tail carried so far ([read_to, at) of
// the old log, at to_at of the new one), on the disk before the second
// name and the rename.
maybe_problem record_replacing(replacement &r, int64_t at, int64_t to_at, const std::string &old_link)
{
	struct stat new_stat;
	if (fstat(r.new_log, &new_stat) != 0)
		return problem("Cannot write", r.working_path);
	uint32_t crc;
	if (!crc_of_range(r.old_log, r.read_to, at - r.read_to, &crc))
		return problem("Cannot read", r.log_name);
	r.record->phase = run_phase::replacing;
	r.record->replacing = true;
	r.record->new_log = id_of(new_stat);
	r.record->carried = at;
	r.record->carried_at = to_at;
	r.record->carried_crc = crc;
	r.record->old_link = old_link;
	return r.keeping.records->write(*r.record);
}

// The replacement without leases: the tail carried before the rename, and
// what came after it, once the rename is done.
maybe_problem replace_unheld(replacement &r, bool *replaced)
{
	int64_t at = r.read_to;
	bool read_failed = false;
	const int flags = fcntl(r.new_log, F_GETFL);
	if (flags < 0 || fcntl(r.new_log, F_SETFL, flags | O_APPEND) != 0)
		return problem("Cannot write", r.working_path);
	if (auto p = carry_before_rename(r, &at, nullptr))
		return p;
	const int64_t to_at = size_of(r.new_log);
	if (to_at < 0)
		return problem("Cannot write", r.working_path);
	// A second name only where the old log may be given one (where it
	// may not, the name recorded stands for nothing: nothing to carry).
	if (auto p = record_replacing(r, at, to_at, r.old_link))
		return p;
	const bool linked = link_again(r.old_log, r.target, r.old_link) == 0;
	if (rename(r.working_path.c_str(), r.target.c_str()) != 0) {
		const int e = errno;
		if (linked && names_same_file(r.old_link, r.old_log))
			unlink(r.old_link.c_str());
		return problem("Cannot replace", r.log_name, e);
	}
	*replaced = true;
	const int64_t before = at;
	if (!carry(r.old_log, &at, r.new_log, nullptr, &read_failed))
		return read_failed ? problem("Cannot read", r.log_name) : problem("Cannot write", r.log_name);
	if (at > before && !sync_fd(r.new_log))
		return problem("Cannot write", r.log_name);
	if (!sync_directories(r.working_path, r.target))
		return problem("Cannot replace", r.log_name);
	if (linked)
		return remove_second_name(r.old_link, r.old_log);
	return {};
}

// The record advanced to what was carried from the old log open at old:
// its bytes before at are in the new log, what follows them goes at to_at.
// found: the record is one the run found, of the run it finishes.
maybe_problem advance_record(const record_keeping &keeping, run_record *record, int old, const std::string &old_name,
			     int64_t at, int64_t to_at, bool found = false)
{
	uint32_t crc;
	if (!crc_of_range(old, record->log_read, at - record->log_read, &crc))
		return problem("Cannot read", old_name);
	record->carried = at;
	record->carried_at = to_at;
	record->carried_crc = crc;
	return found ? keeping.records->write_found(*record) : keeping.records->write(*record);
}

// The old log's second name held open past the budget, after the rename:
// what stands is carried to the new log at *to_at, and the record says so.
maybe_problem carry_what_stands(replacement &r, int64_t *at, int64_t *to_at)
{
	bool read_failed = false;
	if (!carry(r.old_log, at, r.new_log, to_at, &read_failed))
		return read_failed ? problem("Cannot read", r.old_link) : problem("Cannot write", r.log_name);
	if (!sync_fd(r.new_log))
		return problem("Cannot write", r.log_name);
	if (auto p = advance_record(r.keeping, r.record, r.old_log, r.old_link, *at, *to_at))
		return p;
	return problem("Cannot remove", r.old_link, second_name_held_reason);
}

} // namespace

maybe_problem replace_log(replacement &r, const volatile sig_atomic_t &stop, bool *replaced)
{
	*replaced = false;
	// The moment no board has the log open, and from then on any board
	// that opens it waits.
	const wait_stretch waits(*r.keeping.waits);
	lease_result got = take_write_lease(r.old_log, waits.deadline(), stop);
	if (got == lease_result::no_right)
		return replace_unheld(r, replaced);
	if (got != lease_result::held)
		return lease_problem(got, r.log_name);
	got = take_write_lease(r.new_log, waits.deadline(), stop);
	if (got != lease_result::held) {
		(void)drop_lease(r.old_log);
		if (got == lease_result::no_right)
			return replace_unheld(r, replaced);
		return lease_problem(got, r.log_name);
	}

	// No one but this run writes either file now. The old log's tail goes
	// to the end of the working copy.
	int64_t at = r.read_to, to_at = size_of(r.new_log);
	bool read_failed = false;
	if (to_at < 0)
		return problem("Cannot write", r.working_path);
	if (auto p = carry_before_rename(r, &at, &to_at))
		return p;

	// What the next run needs, should this one be cut off from here: the
	// record first, then the old log's second name, then the rename.
	if (auto p = record_replacing(r, at, to_at, r.old_link))
		return p;
	if (const int e = link_again(r.old_log, r.target, r.old_link))
		return problem("Cannot link", r.old_link, e);
	if (rename(r.working_path.c_str(), r.target.c_str()) != 0) {
		const int e = errno;
		if (names_same_file(r.old_link, r.old_log))
			unlink(r.old_link.c_str());
		return problem("Cannot replace", r.log_name, e);
	}
	*replaced = true;
	if (!sync_directories(r.working_path, r.target) || !sync_directory(directory_of(r.old_link)))
		return problem("Cannot replace", r.log_name);

	// A board that opened the old log just before the rename waits for it;
	// it gets to write, and what it wrote is carried, round by round, the
	// record advanced each time (a run cut off then carries nothing twice).
	// Held open past the budget: the rest is the next run's.
	while (lease_wanted(r.old_log)) {
		if (waits.over()) {
			maybe_problem p = carry_what_stands(r, &at, &to_at);
			(void)drop_lease(r.new_log);
			(void)drop_lease(r.old_log);
			return p;
		}
		if (!drop_lease(r.old_log))
			return problem("Cannot replace", r.log_name);
		got = take_write_lease(r.old_log, waits.deadline(), stop);
		if (got == lease_result::open_elsewhere) {
			maybe_problem p = carry_what_stands(r, &at, &to_at);
			(void)drop_lease(r.new_log);
			return p;
		}
		if (got != lease_result::held)
			return lease_problem(got, r.log_name);
		if (!carry(r.old_log, &at, r.new_log, &to_at, &read_failed))
			return read_failed ? problem("Cannot read", r.log_name) : problem("Cannot write", r.log_name);
		if (!sync_fd(r.new_log))
			return problem("Cannot write", r.log_name);
		if (auto p = advance_record(r.keeping, r.record, r.old_log, r.old_link, at, to_at))
			return p;
	}

	// Everything is in the new log: the old log may go, and the boards
	// waiting for the new one come in.
	if (auto p = remove_second_name(r.old_link, r.old_log))
		return p;
	if (!drop_lease(r.new_log) || !drop_lease(r.old_log))
		return problem("Cannot replace", r.log_name);
	return {};
}

maybe_problem finish_replacement(const run_record &record, int log, const struct stat &log_stat,
				 const std::string &log_name, const record_keeping &keeping,
				 const volatile sig_atomic_t &stop)
{
	if (id_of(log_stat) == record.log || record.old_link.empty()) {
		// Cut off before the rename: the log is the old one, whole (or,
		// without a second name, nothing of the old one is left to carry).
		// Its removal on the disk before the record goes: the directory
		// may be the log's own, not the record's.
		if (!record.old_link.empty() && names_same_file(record.old_link, log) &&
		    (unlink(record.old_link.c_str()) != 0 || !sync_directory(directory_of(record.old_link))))
			return problem("Cannot remove", record.old_link);
		return {};
	}
	owned_fd old(open(record.old_link.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	if (!old) {
		if (errno == ENOENT)
			return {}; // all of it was carried
		return problem("Cannot read", record.old_link);
	}
	struct stat old_stat;
	if (fstat(old.get(), &old_stat) != 0)
		return problem("Cannot read", record.old_link);
	uint32_t crc = 0;
	if (!(id_of(old_stat) == record.log) || old_stat.st_uid != record.log_owner || old_stat.st_nlink != 1 ||
	    !S_ISREG(old_stat.st_mode) || old_stat.st_size < record.carried ||
	    !crc_of_range(old.get(), record.log_read, record.carried - record.log_read, &crc) ||
	    crc != record.carried_crc)
		return problem("Cannot read", record.old_link, "it is not the log the run replaced");

	// Both held while the rest is carried (when leases can be had). A log
	// held open past the budget gets the rest at its end, as without
	// leases; a second name held open, what it holds so far.
	const wait_stretch waits(*keeping.waits);
	const lease_result got_old = take_write_lease(old.get(), waits.deadline(), stop);
	if (got_old == lease_result::stopped || got_old == lease_result::failed)
		return lease_problem(got_old, log_name);
	const lease_result got_log = take_write_lease(log, waits.deadline(), stop);
	if (got_log == lease_result::stopped || got_log == lease_result::failed)
		return lease_problem(got_log, log_name);

	int64_t at = record.carried;
	const int64_t old_size = int64_t(old_stat.st_size), log_size = size_of(log);
	if (log_size < 0)
		return problem("Cannot read", log_name);
	// The run may have carried the rest already, and been cut off just
	// before removing the second name.
	bool carried = false;
	if (old_size > at && log_size >= record.carried_at + (old_size - at)) {
		carried = true;
		char a[16 * 1024], b[sizeof a];
		for (int64_t done = 0; carried && done < old_size - at;) {
			const size_t n = size_t(std::min<int64_t>(int64_t(sizeof a), old_size - at - done));
			const ssize_t x = pread_some(old.get(), a, n, off_t(at + done));
			if (x < 0)
				return problem("Cannot read", record.old_link);
			const ssize_t y = pread_some(log, b, n, off_t(record.carried_at + done));
			if (y < 0)
				return problem("Cannot read", log_name);
			carried = x == ssize_t(n) && y == ssize_t(n) && memcmp(a, b, n) == 0;
			done += int64_t(n);
		}
	}
	int64_t to_at = log_size;
	if (carried) {
		// Carried by a run cut off before it synced them, perhaps: on the
		// disk before the second name goes.
		if (!sync_fd(log))
			return problem("Cannot write", log_name);
		to_at = record.carried_at + (old_size - at);
		at = old_size;
	} else if (old_size > at) {
		// Unheld, each block goes to the end the log has as it is written.
		bool read_failed = false;
		if (got_log != lease_result::held) {
			const int flags = fcntl(log, F_GETFL);
			if (flags < 0 || fcntl(log, F_SETFL, flags | O_APPEND) != 0)
				return problem("Cannot write", log_name);
		}
		if (!carry(old.get(), &at, log, got_log == lease_result::held ? &to_at : nullptr, &read_failed))
			return read_failed ? problem("Cannot read", record.old_link) : problem("Cannot write", log_name);
		if (!sync_fd(log))
			return problem("Cannot write", log_name);
		if (got_log != lease_result::held && (to_at = size_of(log)) < 0)
			return problem("Cannot write", log_name);
	}
	if (got_old == lease_result::open_elsewhere) {
		// Held open past the budget: its holder may still write to it. The
		// second name stays, and the record says what was carried.
		run_record advanced = record;
		maybe_problem p = advance_record(keeping, &advanced, old.get(), record.old_link, at, to_at, true);
		if (got_log == lease_result::held)
			(void)drop_lease(log);
		return p ? p : problem("Cannot remove", record.old_link, second_name_held_reason);
	}
	if (auto p = remove_second_name(record.old_link, old.get()))
		return p;
	if (got_log == lease_result::held)
		(void)drop_lease(log);
	return {};
}
