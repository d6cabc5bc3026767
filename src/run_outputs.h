// The files a run writes beside its log (the working copy, the dated
// file): how one is opened without writing through a name someone else
// could have planted, and given the log's owner and bits.
#ifndef KADROVEN_RUN_OUTPUTS_H
#define KADROVEN_RUN_OUTPUTS_H

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_ops.h"
#include "file_problem.h"

// The log an output is written for: its path as opened and its stat.
struct output_log {
	const std::string &path;
	const struct stat &st;
};

// Clears O_NONBLOCK on fd. False (errno set) when that failed.
bool clear_nonblocking(int fd);

// Gives a file the log's owner and group (where the process may: EPERM is
// taken as "may not") and the permission bits mode. Problems are "Cannot
// open" path.
maybe_problem give_log_owner(int fd, const std::string &path, const output_log &log, mode_t mode);

// Opens an output file by name without following a link standing there;
// whole: a new one is made with the log's owner and bits from the moment
// it has a name (made nameless in its directory, given them, then linked;
// by name where the file system cannot). An existing file is used only
// when it is a regular file with one name, belonging to the user the run
// runs as or to the log's owner, and is not the log. On a problem *fd
// stays closed, and a file this call created is removed again; otherwise
// *fd is the file opened (blocking), *created tells whether this call made
// it, and *st is the file as it was opened.
maybe_problem open_output(const std::string &path, bool whole, const output_log &log, owned_fd *fd,
			  bool *created, struct stat *st);

#endif
