// Placeholder: replaced by the libzip step.
#include "archive.h"

bool archive_add(const std::string &, const std::string &, const std::string &, mode_t, std::string *why)
{
	if (why)
		*why = "not built";
	return false;
}
