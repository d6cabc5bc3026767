/*
 * Settles whether the hyphens through one byte number twenty, by one fixed-size comparison or else
 * by counting both ways.
 */
#include "separator.h"

#include <cstdint>
#include <cstring>

namespace {

uint64_t load8(const char *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

uint32_t load4(const char *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

// The 20 bytes at p are hyphens.
bool hyphens_at(const char *p)
{
	constexpr uint64_t eight = 0x2d2d2d2d2d2d2d2dull;
	return load8(p) == eight && load8(p + 8) == eight && load4(p + 16) == uint32_t(eight);
}

} // namespace

bool hyphens_through(const char *line, size_t len, size_t i)
{
	// Most separator lines start with their hyphens.
	if (hyphens_at(line + i - (separator_hyphens - 1)))
		return true;
	// Twenty-two hyphens at 30 to 51, met at i = 39: the comparison fails on byte 20, then first =
	// 30, end = 52.
	size_t first = i, end = i + 1;
	while (first > 0 && line[first - 1] == '-')
		--first;
	while (end < len && line[end] == '-')
		++end;
	return end - first >= separator_hyphens;
}

