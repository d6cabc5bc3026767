// The clock strings, from the local time.
#include "screen.h"

#include <cstdio>
#include <ctime>

namespace {

struct tm now_local()
{
	// A clock that cannot be read gives the start of the epoch.
	time_t t = time(nullptr);
	if (t == time_t(-1))
		t = 0;
	struct tm tm {};
	if (!localtime_r(&t, &tm))
		gmtime_r(&t, &tm);
	return tm;
}

} // namespace

std::string today_text(void)
{
	char text[16];
	struct tm tm = now_local();
	snprintf(text, sizeof text, "%02u/%02u/%02u", unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
		 unsigned((tm.tm_year + 1900) % 100));
	return text;
}

std::string time_of_day_text(void)
{
	char text[16];
	struct tm tm = now_local();
	snprintf(text, sizeof text, "%02u:%02u", unsigned(tm.tm_hour), unsigned(tm.tm_min));
	return text;
}
