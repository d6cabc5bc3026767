// What failed in a file operation, as the run's messages tell it.
#ifndef KADROVEN_FILE_PROBLEM_H
#define KADROVEN_FILE_PROBLEM_H

#include <cerrno>
#include <optional>
#include <string>

// What failed: "Cannot open" (what) and the file the message names, with
// the errno of the failed call, or a reason of its own where there is none
// (or where it names another file: "OLD/LOGS.ZIP: No such file or directory").
struct file_problem {
	const char *what;
	std::string name;
	int error = 0;
	std::string reason;
};
// "Cannot open NAME: reason", without a line end.
std::string describe(const file_problem &p);
// "NAME: reason" (the reason alone when the name is empty): the problem
// told as the reason of a message about another file.
std::string named_reason(const file_problem &p);
using maybe_problem = std::optional<file_problem>;

inline file_problem problem(const char *what, const std::string &name, int error = errno)
{
	return file_problem{what, name, error, {}};
}

inline file_problem problem(const char *what, const std::string &name, const std::string &reason)
{
	return file_problem{what, name, 0, reason};
}

#endif
