#ifndef KADROVEN_TOJUL_H
#define KADROVEN_TOJUL_H

#include <cstdint>
#include <string_view>

// Day number (Julian Day Number, Gregorian calendar extended backwards) of the
// date "MM/DD/YY" at the start of sdat. Reading is as loose as "%d/%d/%d": a
// field that cannot be read counts as 0, a two-digit year is 19YY. Every text
// gives a day number; a NUL byte is just a character that is not a digit.
int32_t tojul(std::string_view sdat);

#endif
