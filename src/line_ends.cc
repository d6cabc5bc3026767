// One loop over the bytes, 64 at a time, for every width: the width only
// changes how the LFs, the CRs and the Ctrl-Zs of 64 bytes are found.
#include "line_ends.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The bits of the LFs, the CRs and the Ctrl-Zs among 64 bytes.
struct special_bytes {
	uint64_t lf, cr, z;
};

#if defined(__x86_64__)

// Sixteen bytes a compare.
struct narrow_classes {
	static uint64_t bits16(__m128i v, char c)
	{
		return uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))));
	}
	static special_bytes of(const char *p)
	{
		const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
		const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
		const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
		auto all = [&](char c) {
			return bits16(v0, c) | bits16(v1, c) << 16 | bits16(v2, c) << 32 | bits16(v3, c) << 48;
		};
		return {all('\n'), all('\r'), all(dos_end_mark)};
	}
};

// Thirty-two bytes a compare.
struct wide_classes {
	__attribute__((target("avx2"))) static uint64_t bits32(__m256i v, char c)
	{
		return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
	}
	__attribute__((target("avx2"))) static special_bytes of(const char *p)
	{
		const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
		const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
		return {bits32(v0, '\n') | bits32(v1, '\n') << 32, bits32(v0, '\r') | bits32(v1, '\r') << 32,
			bits32(v0, dos_end_mark) | bits32(v1, dos_end_mark) << 32};
	}
};

#else

// A byte at a time.
struct narrow_classes {
	static special_bytes of(const char *p)
	{
		special_bytes s{0, 0, 0};
		for (unsigned i = 0; i < 64; ++i) {
			s.lf |= uint64_t(p[i] == '\n') << i;
			s.cr |= uint64_t(p[i] == '\r') << i;
			s.z |= uint64_t(p[i] == dos_end_mark) << i;
		}
		return s;
	}
};
using wide_classes = narrow_classes;

#endif

// The scan, over the classes of one width. Its callers are flattened, so
// that the classes' instructions of their width are inlined into them.
template <class classes> inline bool scan(const char *p, size_t n, uint64_t *bits, bool *ctrl_z)
{
	// odd: an LF without its CR before it, or a CR without its LF after it.
	uint64_t odd = 0, any_z = 0;
	uint64_t carry = n > 0 && p[0] == '\n'; // the CR before the first byte, as if there
	size_t w = 0;
	for (; (w + 1) * 64 <= n; ++w) {
		const special_bytes s = classes::of(p + w * 64);
		odd |= (s.cr << 1 | carry) ^ s.lf;
		any_z |= s.z;
		carry = s.cr >> 63;
		bits[w] = s.lf;
	}
	if (w * 64 < n) {
		const uint64_t valid = (uint64_t(1) << (n - w * 64)) - 1;
		const special_bytes s = classes::of(p + w * 64);
		const uint64_t lf = s.lf & valid;
		odd |= ((s.cr << 1 | carry) & valid) ^ lf;
		any_z |= s.z & valid;
		bits[w] = lf;
	}
	*ctrl_z = any_z != 0;
	return odd == 0;
}

} // namespace

__attribute__((flatten)) bool scan_line_ends_narrow(const char *p, size_t n, uint64_t *bits, bool *ctrl_z)
{
	return scan<narrow_classes>(p, n, bits, ctrl_z);
}

#if defined(__x86_64__)
__attribute__((target("avx2"), flatten))
#else
__attribute__((flatten))
#endif
bool scan_line_ends_wide(const char *p, size_t n, uint64_t *bits, bool *ctrl_z)
{
	return scan<wide_classes>(p, n, bits, ctrl_z);
}

line_end_scan line_end_scan_for(simd_width asked)
{
	return usable_width(asked) == simd_width::wide ? scan_line_ends_wide : scan_line_ends_narrow;
}

size_t find_line_end_byte(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i += 64) {
		const special_bytes s = narrow_classes::of(p + i);
		uint64_t m = s.lf | s.cr | s.z;
		if (n - i < 64)
			m &= (uint64_t(1) << (n - i)) - 1;
		if (m)
			return i + size_t(__builtin_ctzll(m));
	}
	return n;
}
