#include "record_steps.h"

#include <cerrno>
#include <optional>

#include "archive.h"
#include "file_crc.h"
#include "file_ops.h"
#include "record_scope.h"

maybe_problem record_steps::write_intent(const run_plan &plan, const run_intent &intent)
{
	keeps_record_ = plan.keeps_record;
	record_.phase = run_phase::prepared;
	record_.log = id_of(intent.log);
	record_.log_read = intent.log_read;
	record_.log_crc = intent.log_crc;
	record_.log_owner = intent.log.st_uid;
	record_.trial = plan.trial;
	if (intent.dated) {
		const struct stat *before = intent.dated_before;
		record_.dated = true;
		record_.dated_path = absolute_path(intent.dated_path);
		record_.dated_file = before ? id_of(*before) : file_id{};
		record_.dated_before = before ? int64_t(before->st_size) : 0;
		record_.dated_created = !before;
	}
	if (!plan.zip_path.empty())
		if (auto p = record_archive_intent(plan, intent.dated_path))
			return p;
	if (keeps_record_)
		if (auto p = journal_.write_own(record_))
			return p;
	return {};
}

maybe_problem record_steps::record_archive_intent(const run_plan &plan, const std::string &dated_path)
{
	// The entry as it stands before the run, and the temporary file the
	// archive will be written to.
	entry_state before;
	bool existed = false;
	if (auto p = archive_entry_state_of(plan.zip_path, plan.entry_name, &before, &existed))
		return archiving_problem(*p, dated_path, plan.zip_path, plan.zip_shown);
	const std::string suffix = archive_temp_suffix();
	record_.archiving = true;
	record_.archive_path = absolute_path(plan.zip_path);
	record_.entry_name = plan.entry_name;
	record_.archive_suffix = suffix;
	record_.archive_temp = absolute_path(archive_temp_path(plan.zip_path, suffix));
	record_.entry_before = before;
	record_.archive_existed = existed;
	return {};
}

maybe_problem record_steps::note_trial_entry(const std::string &zip_path, const std::string &entry_name,
					     int64_t dated_before, int64_t dated_now)
{
	entry_state after;
	if (auto p = archive_entry_state_of(zip_path, entry_name, &after))
		return p;
	entry_after_ = after;
	// When the dated file held an earlier run's text, which is in the
	// archive now, taking the trial back keeps it there.
	if (dated_before > 0) {
		const uint64_t aged = uint64_t(dated_now - dated_before);
		if (after.size < aged) // an entry shorter than what went into it
			return problem("Cannot archive", "", EIO);
		if (auto p = archive_entry_head(zip_path, entry_name, after.size - aged, &after))
			return p;
		record_.entry_kept = after;
	}
	return {};
}

maybe_problem record_steps::trial_archived(int dated_fd, const std::string &dated_path)
{
	if (auto p = note_trial_additions(dated_fd, dated_path))
		return p;
	record_.phase = run_phase::done;
	return journal_.write_own(record_);
}

maybe_problem record_steps::finish_found(const std::string &log_path, const std::string &extension,
					 const finding_run &run, std::vector<std::string> *warnings, struct stat *log_now)
{
	std::optional<run_record> found;
	record_refusal refused;
	if (auto p = read_record(journal_.path(), &found, &refused))
		return p;
	if (found && refused == record_refusal::none) {
		record_expectations expect;
		if (!expectations_of(log_path, run.log_stat, extension, &expect))
			return problem("Cannot read", run.log_name);
		refused = check_record(*found, expect);
	}
	// A record the run may not act on is not the run's to write over
	// either: nothing changes until the sysop has looked at it.
	if (refused != record_refusal::none)
		return problem("Cannot use", journal_.shown(), refusal_reason(refused));
	if (auto p = journal_.clear_stale_copy())
		return p;
	if (!found)
		return {};
	if (auto p = finish_unfinished_run(*found, run, warnings, &record_.left))
		return p;
	// The log may have grown by what was carried.
	if (fstat(run.log, log_now) != 0)
		return problem("Cannot read", run.log_name);
	// What is left of the record: a trial's additions still to keep.
	run_record finished = *found;
	finished.left = record_.left;
	journal_.adopt();
	const run_record rest = leftover_record(finished, id_of(*log_now));
	if (rest.left.any() && rest == *found)
		return {}; // a trial's additions, recorded as they are
	return journal_.settle(rest);
}

maybe_problem record_steps::finish(bool saving_trial, int dated_fd, const std::string &dated_path, int log_fd,
				   const std::string &log_name)
{
	if (!keeps_record_)
		return {};
	if (saving_trial)
		if (auto p = note_trial_additions(dated_fd, dated_path))
			return p;
	struct stat now;
	if (fstat(log_fd, &now) != 0)
		return problem("Cannot read", log_name);
	return settle(id_of(now));
}

// A trial that saved aged entries leaves them for a later run to take
// back: where it added them (the dated file, while it stands) and the
// archive entry it changed.
maybe_problem record_steps::note_trial_additions(int dated_fd, const std::string &dated_path)
{
	if (dated_fd < 0 || !record_.dated)
		return {};
	trial_additions &t = record_.left;
	t = trial_additions{};
	struct stat st;
	// A dated file moved into the archive is the entry's now.
	if (!record_.archiving && fstat(dated_fd, &st) == 0 && names_same_file(dated_path, dated_fd)) {
		t.dated = true;
		t.dated_path = record_.dated_path;
		t.dated_file = id_of(st);
		t.dated_before = record_.dated_before;
		t.dated_created = record_.dated_created;
		t.added = int64_t(st.st_size) - record_.dated_before;
		if (!crc_of_added(dated_fd, t.dated_before, t.added, &t.added_crc))
			return problem("Cannot read", dated_path);
	}
	if (record_.archiving) {
		t.entry = true;
		t.archive_path = record_.archive_path;
		t.entry_name = record_.entry_name;
		t.archive_suffix = record_.archive_suffix;
		t.entry_before = record_.entry_before;
		t.entry_kept = record_.entry_kept;
		t.entry_after = entry_after_;
		t.archive_existed = record_.archive_existed;
		t.archive_written = record_.archive_written;
	}
	return {};
}

maybe_problem record_steps::play_back(const finding_run &run)
{
	std::vector<std::string> notes;
	trial_additions left;
	if (auto p = finish_unfinished_run(record_, run, &notes, &left))
		return p;
	record_.left = left;
	return settle(id_of(run.log_stat));
}
