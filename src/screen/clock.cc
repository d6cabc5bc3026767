// The clock strings, from the local time.
#include "screen.h"

#include <cstdio>
#include <ctime>

namespace {

struct tm now_local()
{
	time_t t = time(nullptr);
	struct tm tm {};
	localtime_r(&t, &tm);
	return tm;
}

} // namespace

const char *sysdate(int dtype)
{
	static char date_text[16];
	(void)dtype;
	struct tm tm = now_local();
	snprintf(date_text, sizeof date_text, "%02u/%02u/%02u", unsigned(tm.tm_mon + 1),
		 unsigned(tm.tm_mday), unsigned((tm.tm_year + 1900) % 100));
	return date_text;
}

const char *systime(int ttype)
{
	static char time_text[16];
	(void)ttype;
	struct tm tm = now_local();
	snprintf(time_text, sizeof time_text, "%02u:%02u", unsigned(tm.tm_hour), unsigned(tm.tm_min));
	return time_text;
}
