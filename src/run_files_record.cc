// The steps of run_files that write the run's record (journal.h) or play
// it back: the intent before the first change, the finishing of what an
// earlier run left, the record at the run's end, the take-back of a run
// that failed.
#include "run_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "archive.h"
#include "judged_text.h"
#include "record_scope.h"
#include "unfinished_run.h"

maybe_problem run_files::write_intent(const run_plan &plan)
{
	// The text judged ends with the last separator line the log has now
	// (or its last line end, when it has none): an entry after it is still
	// being written, and is carried as it stands (judged_text.h).
	struct stat now;
	if (fstat(log_.get(), &now) != 0)
		return problem("Cannot read", log_shown_);
	const int64_t text_end = judged_length(log_.get(), int64_t(now.st_size));
	const byte_range piece = log_piece(text_end);
	if (text_end < 0 || !crc_of_range(log_.get(), piece.at, piece.size, &record_.log_crc))
		return problem("Cannot read", log_shown_);
	log_in_ = dos_in{log_.get(), text_end};

	// Before the first change: the run's whole intent.
	keeps_record_ = plan.keeps_record;
	record_.phase = run_phase::prepared;
	record_.log = id_of(log_stat_);
	record_.log_read = text_end;
	record_.log_owner = log_stat_.st_uid;
	record_.trial = plan.trial;
	if (dated_ || dated_to_make_) {
		record_.dated = true;
		record_.dated_path = absolute_path(dated_path_);
		record_.dated_file = dated_ ? id_of(dated_stat_) : file_id{};
		record_.dated_before = dated_ ? int64_t(dated_stat_.st_size) : 0;
		record_.dated_created = !dated_;
	}
	if (!plan.zip_path.empty())
		if (auto p = record_archive_intent(plan))
			return p;
	if (keeps_record_)
		if (auto p = journal_.write(record_))
			return p;
	return {};
}

maybe_problem run_files::record_archive_intent(const run_plan &plan)
{
	// The entry as it stands before the run, and the temporary file the
	// archive will be written to.
	entry_state before;
	bool existed = false;
	if (auto p = archive_entry_state_of(plan.zip_path, plan.entry_name, &before, &existed))
		return archiving_problem(*p, dated_path_, plan.zip_path, plan.zip_shown);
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

maybe_problem run_files::finish_unfinished_run(const unfinished_intents &intents, const volatile sig_atomic_t &stop,
					      std::vector<std::string> *warnings)
{
	std::optional<run_record> record;
	record_refusal refused;
	if (auto p = read_record(journal_.path(), &record, &refused))
		return p;
	if (record && refused == record_refusal::none) {
		record_expectations expect;
		if (!expectations_of(log_path_, log_stat_, names_.extension, &expect))
			return problem("Cannot read", log_shown_);
		refused = check_record(*record, expect);
	}
	// A record the run may not act on is not the run's to write over
	// either: nothing changes until the sysop has looked at it.
	if (refused != record_refusal::none)
		return problem("Cannot use", journal_.shown(), refusal_reason(refused));
	if (auto p = journal_.clear_stale_copy())
		return p;
	if (!record)
		return {};
	if (auto p = ::finish_unfinished_run(*record, as_finding_run(log_stat_, intents.saves_aged, stop), warnings,
					     &record_.left))
		return p;
	// The log may have grown by what was carried.
	if (fstat(log_.get(), &log_stat_) != 0)
		return problem("Cannot read", log_shown_);
	// What is left of the record: a trial's additions still to keep.
	run_record found = *record;
	found.left = record_.left;
	journal_.adopt();
	const run_record rest = leftover_record(found, id_of(log_stat_));
	if (rest.left.any() && rest == *record)
		return {}; // a trial's additions, recorded as they are
	return journal_.settle(rest);
}

maybe_problem run_files::finish_record(bool trial)
{
	if (!keeps_record_)
		return {};
	if (trial)
		if (auto p = note_trial_additions())
			return p;
	struct stat now;
	if (fstat(log_replaced_ ? working_lock_.get() : log_.get(), &now) != 0)
		return problem("Cannot read", log_shown_);
	return journal_.settle(leftover_record(record_, id_of(now)));
}

// A trial that saved aged entries leaves them for a later run to take
// back: where it added them (the dated file, while it stands) and the
// archive entry it changed.
maybe_problem run_files::note_trial_additions()
{
	if (!dated_ || !record_.dated)
		return {};
	trial_additions &t = record_.left;
	t = trial_additions{};
	struct stat st;
	// A dated file moved into the archive is the entry's now.
	if (!record_.archiving && fstat(dated_.get(), &st) == 0 && names_same_file(dated_path_, dated_.get())) {
		t.dated = true;
		t.dated_path = record_.dated_path;
		t.dated_file = id_of(st);
		t.dated_before = record_.dated_before;
		t.dated_created = record_.dated_created;
		t.added = int64_t(st.st_size) - record_.dated_before;
		if (!crc_of_added(dated_.get(), t.dated_before, t.added, &t.added_crc))
			return problem("Cannot read", dated_path_);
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

finding_run run_files::as_finding_run(const struct stat &log_stat, bool saves_aged, const volatile sig_atomic_t &stop)
{
	finding_run run;
	run.log = log_.get();
	run.log_stat = log_stat;
	run.log_name = log_shown_;
	run.owner = archive_owner_of_log();
	run.saves_aged = saves_aged;
	run.stop = &stop;
	run.keeping = record_keeping{&journal_, &waits_};
	return run;
}

bool run_files::log_still_read() const
{
	std::string target;
	struct stat now;
	return log_ && follow_link(log_path_, &target) && names_same_file(target, log_.get()) &&
	       fstat(log_.get(), &now) == 0 && now.st_size >= record_.log_read;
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
	if (!journal_.ours()) {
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
	std::vector<std::string> notes;
	trial_additions left;
	if (auto p = ::finish_unfinished_run(record_, as_finding_run(now, false, never), &notes, &left))
		return p;
	record_.left = left;
	return journal_.settle(leftover_record(record_, id_of(now)));
}
