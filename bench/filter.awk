# The filter a sysop would write by hand: the same trim as
#   kadroven LOG /E /L /R /D30 /T
# for a DOS text log, the kept lines on standard output.
#
#   LC_ALL=C mawk -v today=MM/DD/YY [-v days=30] -f filter.awk LOG > KEPT
#
# The log is entries divided by separator lines (a line holding twenty
# hyphens). Only the first line after a separator is tested; an entry whose
# first line names an event, a local logon or a ready notice, or whose date is
# older than the cutoff, goes with all its lines through its closing
# separator. A separator that follows another kept separator is dropped.
#
# Lines are read whole. The program reads a line longer than 98 bytes as
# 99-byte pieces and tests only the first piece; that matters only for a
# keyword past the 99th byte of a first line or a separator line of 99 bytes
# or more, which generated logs do not hold. The CR of each line stays in $0
# and goes out with it, so kept lines are written byte for byte; no summary
# trailer is added. A CR anywhere but before the LF, or a Ctrl-Z end mark,
# is not looked for either: generated logs hold none.

# Day number of the date at the start of s, read like scanf's "%d/%d/%d":
# a missing field is 0, a two-digit year is 19YY, a year below 1000 is 2YYY.
function day_number(s,    f, n, mo, da, yr, mtmp, ytmp, ctmp, dtmp) {
	mo = da = yr = 0
	for (n = 1; n <= 3; n++) {
		if (!match(s, /^[ \t\r\f\v]*[-+]?[0-9]+/))
			break
		f = substr(s, 1, RLENGTH) + 0
		s = substr(s, RLENGTH + 1)
		if (n == 1) mo = f; else if (n == 2) da = f; else yr = f
		if (n < 3) {
			if (substr(s, 1, 1) != "/")
				break
			s = substr(s, 2)
		}
	}
	if (yr < 100) yr += 1900
	if (yr < 1000) yr += 2000
	if (mo > 2) { mtmp = mo - 3; ytmp = yr }
	else { mtmp = mo + 9; ytmp = yr - 1 }
	ctmp = int(ytmp / 100)
	dtmp = ytmp - 100 * ctmp
	return int(146097 * ctmp / 4) + da + int(1461 * dtmp / 4) + int((153 * mtmp + 2) / 5) + 1721119
}

BEGIN {
	if (today == "") {
		print "filter.awk: pass -v today=MM/DD/YY" > "/dev/stderr"
		exit 2
	}
	if (days == "") days = 30
	cutoff = day_number(today) - days
	delim = "--------------------"
	delim_flag = 0    # the last line written is a separator
	dropping = 0      # inside a dropped entry
}

index($0, delim) {
	if (dropping) { dropping = 0; next }    # closes the dropped entry
	if (!delim_flag) { print; delim_flag = 1 }
	next
}

dropping { next }

!delim_flag { print; next }

# The first line of an entry.
{
	if (index($0, "EVENT") || index($0, "on locally") || index($0, "READY FOR CALLS")) {
		dropping = 1
		next
	}
	if ((p = index($0, "/")) > 0 && day_number(substr($0, p > 2 ? p - 2 : 1)) < cutoff) {
		dropping = 1
		next
	}
	print
	delim_flag = 0
}
