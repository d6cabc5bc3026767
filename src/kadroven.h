// The main module: the run settings, the filter pass and the run itself.
#ifndef KADROVEN_KADROVEN_H
#define KADROVEN_KADROVEN_H

#include <csignal>
#include <cstdint>
#include <string>

#include "dos_text.h"

// Run settings: written while the options are read, read-only afterwards.
extern int16_t name_flag, date_flag, sysop_flag, bbs_flag, closed_flag, local_flag;
extern int16_t ready_flag, event_flag, tmp_flag, illegal_flag, out_flag, zip_flag;
extern int16_t idate;         // the day count of /D
extern int32_t system_date;   // the cutoff day: entries dated before it are aged
extern std::string user_pattern;     // /N
extern std::string security_pattern; // /S
extern std::string archive_pattern;  // /Z

// Derived names.
extern std::string out_name, log_name, test, test1, test4, zipname;

// Counters of the pass.
extern int64_t line_read, line_write;

// The three streams: the log, the working copy and the dated file.
namespace streams {
extern dos_in in;
extern dos_out out;
extern dos_out log;
} // namespace streams

// Set by a break or termination signal; the run stops at its next step.
extern volatile sig_atomic_t broken_by;

enum pass_result {
	pass_done,
	pass_read_failed, // the log could not be read
	pass_out_failed,  // a write to the working copy failed
	pass_log_failed,  // a write to the dated file failed
	pass_broken,      // a signal arrived
};

// Filters the whole log from in into out (and log), then appends the summary
// trailer to out. name and sysop_name are looked at only when their flags are 1.
pass_result get_info(const std::string &name, const std::string &sysop_name);

void message(void);
void read_line(void);
void write_line(void);
void initialize(void);
void normal_exit(void);

#endif
