#ifndef KADROVEN_FROMJUL_H
#define KADROVEN_FROMJUL_H

#include <cstdint>

// Writes the date of day number jul as "MM/DD/YY" into outstr (at least 9
// bytes) and returns the century (the full year divided by 100).
int fromjul(int32_t jul, char *outstr);

#endif
