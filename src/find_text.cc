// Compares the text's first and last byte with sixteen places of the line
// at once; only places where both agree are compared in full.
#include "find_text.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

bool holds_text(const char *line, size_t len, std::string_view text)
{
	const size_t m = text.size();
	if (m == 0)
		return true;
	if (m > len)
		return false;
#ifdef __SSE2__
	const __m128i first = _mm_set1_epi8(text[0]);
	const __m128i last = _mm_set1_epi8(text[m - 1]);
	const size_t places = len - m + 1;
	for (size_t i = 0; i < places; i += 16) {
		__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + i));
		__m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + i + m - 1));
		unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
		if (places - i < 16)
			mask &= (1u << (places - i)) - 1;
		while (mask) {
			size_t at = i + size_t(__builtin_ctz(mask));
			if (memcmp(line + at, text.data(), m) == 0)
				return true;
			mask &= mask - 1;
		}
	}
	return false;
#else
	return memmem(line, len, text.data(), m) != nullptr;
#endif
}
