// KADROVEN: trims the activity log of a bulletin-board host.
//
// One pass copies the log into a working copy next to it, leaving out whole
// entries of the kinds the options name; entries dropped for their age can be
// saved in a dated file, which can then go into a ZIP archive. The working
// copy gets a summary trailer and takes the log's place.
//
// This file is the sequence of one run and what ends it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dates.h"
#include "dos_names.h"
#include "options.h"
#include "pass.h"
#include "run_files.h"
#include "status_screen.h"
#include "trailer.h"

namespace {

enum exit_code {
	exit_done = 0,
	exit_usage = 1,         // fewer than two arguments
	exit_log_unusable = 2,  // the log cannot be opened
	exit_file_unusable = 3, // the working copy or the dated file cannot be opened
	exit_bad_text = 4,      // a bad /N, /S or /Z text
	exit_bad_day_count = 5, // a bad /D text
	exit_run_failed = 6,    // the run failed after its start
	exit_by_signal = 128,   // plus the signal's number
};

const char usage_text[] =
	"\n"
	"KADROVEN - Wildcat! 3.x Activity Log Stripper Version " KADROVEN_VERSION "\n"
	"\n"
	"Usage: KADROVEN [path]logfile [options]\n"
	"Options summary - consult KADROVEN documentation for additional information\n"
	"   /L = delete local logons     /T = create temporary file\n"
	"   /E = delete events           /R = delete ready for calls\n"
	"   /B = delete BBS errors       /I = delete illegal & failed logons\n"
	"   /C = delete closed BBS logons\n"
	"   /S[security] = delete sysop logons, security = sysop security level\n"
	"   /Dnn = delete entries older than nn days\n"
	"   /O = save entries deleted by /D in a separate file\n"
	"   /Nusername = delete all entries with username\n"
	"   /Zfilename = store deleted entries in a zip file named filename\n";

// Set by a break or termination signal; the run stops at its next step.
volatile sig_atomic_t caught_signal;

void on_signal(int sig)
{
	if (!caught_signal)
		caught_signal = sig;
}

void catch_signals(void)
{
	// A file-size limit makes a write fail instead of ending the process.
	signal(SIGXFSZ, SIG_IGN);
	// A board that opens the log while the run holds its lease: the run
	// looks for it itself.
	signal(SIGIO, SIG_IGN);
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no restart: a wait ends at once
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(sig, &sa, nullptr);
}

// How a run ends once it has started: what it had not finished taken
// back (unless the log was already replaced), the user's screen given back.
// A take-back that failed leaves the run's record, and says so.
struct run_end {
	run_files &files;
	status_screen &screen;

	maybe_problem take_back(bool wanted)
	{
		return wanted ? files.take_back() : maybe_problem{};
	}
	void tell_record_left(const maybe_problem &p)
	{
		if (p)
			fprintf(stderr, "KADROVEN WARNING: %s is left for the next run: %s\n", files.record_shown().c_str(),
				describe(*p).c_str());
	}
	[[noreturn]] void fail(int code, const file_problem &p, bool take_back_wanted)
	{
		const maybe_problem left = take_back(take_back_wanted);
		screen.finish();
		fprintf(stderr, "KADROVEN ERROR: %s\n", describe(p).c_str());
		tell_record_left(left);
		exit(code);
	}
	[[noreturn]] void on_signal(bool take_back_wanted)
	{
		const maybe_problem left = take_back(take_back_wanted);
		screen.finish();
		tell_record_left(left);
		exit(exit_by_signal + caught_signal);
	}
	void check_signal(bool take_back)
	{
		if (caught_signal)
			on_signal(take_back);
	}
};

pass_rules rules_of(const run_settings &s, const cutoff_dates &dates)
{
	pass_rules r;
	r.keywords = rule_keywords(s);
	r.age = s.age_entries;
	r.cutoff = dates.cutoff;
	r.save_aged = s.saves_aged();
	return r;
}

trailer_facts trailer_of(const run_settings &s, const cutoff_dates &dates, const pass_counts &counts)
{
	trailer_facts t;
	t.time_text = time_of_day_text();
	t.date_text = today_text();
	t.names_dated_file = s.saves_aged();
	t.names_archive = s.archives();
	t.dated_name = dates.dated_name;
	t.last_aged_text = dates.last_aged_text;
	t.archive_name = s.archive_name;
	t.lines_read = counts.read.load();
	t.lines_written = counts.written.load();
	return t;
}

// The archive as a path of this host: a DOS "\" stands for "/".
std::string archive_path(std::string name)
{
	for (char &c : name)
		if (c == '\\')
			c = '/';
	return name;
}

} // namespace

int main(int argc, char **argv)
{
	// A break from the very start is taken at the run's next step, so that
	// what the start created is taken back too.
	catch_signals();
	if (argc < 3) {
		fputs(usage_text, stdout);
		return exit_usage;
	}

	// The start: the options are read first, but the errors are told in
	// the order the files and texts are met (log, working copy, the dated
	// file where the first /D stands, the bad text).
	const option_reading options = read_options(argc, argv);
	const run_settings &settings = options.settings;
	// The log and the archive as DOS finds them (any letter case); messages
	// name them as typed.
	const std::string log_typed = argv[1];
	const std::string log_path = path_as_found(log_typed);
	const log_names names = names_beside(log_path);
	const cutoff_dates dates = settings.age_entries
		? cutoff_dates_for(today_text(), settings.age_days, names.extension) : cutoff_dates{};
	const std::string zip_typed = archive_path(settings.archive_name);
	const std::string zip_path = settings.archives() ? path_as_found(zip_typed) : zip_typed;

	run_files files;
	status_screen screen;
	run_end end{files, screen};
	// The start's checks change nothing (a working copy made is taken
	// back): the log, the working copy, the dated file, the option texts,
	// the archive.
	if (auto p = files.open_log(log_path, log_typed))
		end.fail(exit_log_unusable, *p, false);
	if (auto p = files.open_working_copy(names.working_copy))
		end.fail(exit_file_unusable, *p, true);
	const std::string dated_path = names.directory_prefix + dates.dated_name;
	if (settings.age_entries)
		if (auto p = files.check_dated_file(dated_path))
			end.fail(exit_file_unusable, *p, true);
	if (options.bad) {
		(void)files.take_back();
		fwrite(options.problem.message.data(), 1, options.problem.message.size(), stdout);
		return options.problem.exit_code;
	}
	if (settings.archives())
		if (auto p = files.check_archive(zip_path, zip_typed))
			end.fail(exit_run_failed, *p, true);

	// What a run cut off or failed left undone is finished or taken back
	// before this run's own files are touched.
	const bool keeps_record = !settings.leave_log || settings.age_entries;
	{
		std::vector<std::string> warnings;
		maybe_problem p = files.finish_unfinished_run({settings.saves_aged()}, caught_signal,
							      &warnings);
		for (const std::string &w : warnings)
			fprintf(stderr, "KADROVEN WARNING: %s\n", w.c_str());
		if (p) {
			end.check_signal(true);
			end.fail(exit_run_failed, *p, true);
		}
	}
	if (settings.age_entries)
		if (auto p = files.open_dated_file(dated_path))
			end.fail(exit_file_unusable, *p, true);
	run_plan plan{settings.leave_log, keeps_record, {}, {}, {}};
	if (settings.archives())
		plan = run_plan{settings.leave_log, keeps_record, zip_path, zip_typed, dates.dated_name};
	if (auto p = files.write_intent(plan))
		end.fail(exit_run_failed, *p, true);
	if (auto p = files.prepare())
		end.fail(exit_file_unusable, *p, true);
	for (const std::string &warning : options.warnings)
		fwrite(warning.data(), 1, warning.size(), stderr);
	end.check_signal(true);

	// The pass, under the status screen.
	screen.start(screen_option_lines(settings, dates.cutoff_text));
	pass_counts counts;
	screen.follow(counts);
	switch (filter_log(files.log_reader(), files.working_writer(), files.dated_writer(),
			   files.dated_needs_break(), rules_of(settings, dates), counts, caught_signal,
			   pass_tuning{.durable = !settings.leave_log})) {
	case pass_end::done:
		break;
	case pass_end::setup_failed:
		end.fail(exit_run_failed, {"Cannot filter", log_typed, files.log_reader().error, {}}, true);
	case pass_end::read_failed:
		end.fail(exit_run_failed, {"Cannot read", log_typed, files.log_reader().error, {}}, true);
	case pass_end::working_failed:
		end.fail(exit_run_failed, {"Cannot write", files.working_path(), files.working_writer().error, {}}, true);
	case pass_end::dated_failed:
		end.fail(exit_run_failed, {"Cannot write", files.dated_path(), files.dated_writer()->error, {}}, true);
	case pass_end::stopped:
		end.on_signal(true);
	}
	screen.settle(counts);
	if (!write_trailer(files.working_writer(), trailer_of(settings, dates, counts)))
		end.fail(exit_run_failed, {"Cannot write", files.working_path(), files.working_writer().error, {}}, true);
	end.check_signal(true);

	// The result: the copies synced (when the log is to be replaced by
	// them) and the log replaced.
	if (auto p = files.finish(!settings.leave_log))
		end.fail(exit_run_failed, *p, true);
	end.check_signal(true);
	if (!settings.leave_log)
		if (auto p = files.replace_log(caught_signal)) {
			// Not replaced: all taken back, as before the replacement.
			end.check_signal(!files.log_replaced());
			end.fail(exit_run_failed, *p, !files.log_replaced());
		}

	if (!caught_signal)
		screen.pause();
	screen.finish();
	end.check_signal(false);

	// The dated file: into the archive, or away when it stayed empty.
	if (settings.archives())
		if (auto p = files.archive_dated_file(zip_path, zip_typed, dates.dated_name))
			end.fail(exit_run_failed, *p, false);
	end.check_signal(false);
	if (settings.age_entries && !settings.save_aged && files.created_dated_file())
		if (auto p = files.remove_dated_file())
			end.fail(exit_run_failed, *p, false);
	// All on the disk: the run's record goes (a trial's additions stay
	// recorded).
	if (auto p = files.finish_record(settings.leave_log && settings.saves_aged()))
		end.fail(exit_run_failed, *p, false);
	if (auto p = files.close_all())
		end.fail(exit_run_failed, *p, false);
	return exit_done;
}
