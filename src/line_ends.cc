// One loop over the bytes, 64 at a time, for every width: the width only
// changes how the LFs, the CRs, the Ctrl-Zs and the hyphens of 64 bytes
// are found.
#include "line_ends.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The bits of the LFs, the CRs, the Ctrl-Zs and the hyphens among 64 bytes.
struct special_bytes {
	uint64_t lf, cr, z, hy;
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
		return {all('\n'), all('\r'), all(dos_end_mark), all('-')};
	}

	// What the words inside a stretch find wrong, gathered: a CR where the
	// next byte is no LF or an LF after a byte that is no CR, and a Ctrl-Z.
	struct checks {
		__m128i odd = _mm_setzero_si128(), z = _mm_setzero_si128();
		bool any_odd() const { return _mm_movemask_epi8(odd) != 0; }
		bool any_z() const { return _mm_movemask_epi8(z) != 0; }
	};
	// The LFs and hyphens of 64 bytes followed by one more of the stretch.
	static special_bytes inside(const char *p, checks &c)
	{
		const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), z = _mm_set1_epi8(dos_end_mark),
			      hy = _mm_set1_epi8('-');
		uint64_t lfs = 0, hys = 0;
		for (unsigned k = 0; k < 64; k += 16) {
			const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
			const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + 1));
			c.odd = _mm_or_si128(c.odd, _mm_xor_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(next, lf)));
			c.z = _mm_or_si128(c.z, _mm_cmpeq_epi8(v, z));
			lfs |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << k;
			hys |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, hy)))) << k;
		}
		return {lfs, 0, 0, hys};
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
			bits32(v0, dos_end_mark) | bits32(v1, dos_end_mark) << 32,
			bits32(v0, '-') | bits32(v1, '-') << 32};
	}

	struct checks {
		__m256i odd, z;
		__attribute__((target("avx2"))) checks() : odd(_mm256_setzero_si256()), z(_mm256_setzero_si256()) {}
		__attribute__((target("avx2"))) bool any_odd() const { return !_mm256_testz_si256(odd, odd); }
		__attribute__((target("avx2"))) bool any_z() const { return !_mm256_testz_si256(z, z); }
	};
	__attribute__((target("avx2"))) static special_bytes inside(const char *p, checks &c)
	{
		const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'),
			      z = _mm256_set1_epi8(dos_end_mark), hy = _mm256_set1_epi8('-');
		const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
		const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
		const __m256i n0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
		const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 33));
		const __m256i lf0 = _mm256_cmpeq_epi8(v0, lf), lf1 = _mm256_cmpeq_epi8(v1, lf);
		c.odd = _mm256_or_si256(c.odd, _mm256_or_si256(_mm256_xor_si256(_mm256_cmpeq_epi8(v0, cr), _mm256_cmpeq_epi8(n0, lf)),
							       _mm256_xor_si256(_mm256_cmpeq_epi8(v1, cr), _mm256_cmpeq_epi8(n1, lf))));
		c.z = _mm256_or_si256(c.z, _mm256_or_si256(_mm256_cmpeq_epi8(v0, z), _mm256_cmpeq_epi8(v1, z)));
		return {uint32_t(_mm256_movemask_epi8(lf0)) | uint64_t(uint32_t(_mm256_movemask_epi8(lf1))) << 32, 0, 0,
			uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, hy))) |
				uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, hy)))) << 32};
	}
};

#else

// A byte at a time.
struct narrow_classes {
	static special_bytes of(const char *p)
	{
		special_bytes s{0, 0, 0, 0};
		for (unsigned i = 0; i < 64; ++i) {
			s.lf |= uint64_t(p[i] == '\n') << i;
			s.cr |= uint64_t(p[i] == '\r') << i;
			s.z |= uint64_t(p[i] == dos_end_mark) << i;
			s.hy |= uint64_t(p[i] == '-') << i;
		}
		return s;
	}
	struct checks {
		bool odd = false, z = false;
		bool any_odd() const { return odd; }
		bool any_z() const { return z; }
	};
	static special_bytes inside(const char *p, checks &c)
	{
		for (unsigned i = 0; i < 64; ++i) {
			c.odd = c.odd || (p[i] == '\r') != (p[i + 1] == '\n');
			c.z = c.z || p[i] == dos_end_mark;
		}
		return of(p);
	}
};
using wide_classes = narrow_classes;

#endif

// The marks of one word after another, with what carries from a word into
// the next.
struct marker {
	uint64_t *const lf_marks, *const stops;
	uint64_t hy_before = 0;                 // the hyphens of the word before
	uint64_t lf_before = uint64_t(1) << 63; // its LFs (the stretch follows an LF)

	__attribute__((always_inline)) void word(size_t w, uint64_t lf, uint64_t hy)
	{
		lf_marks[w] = lf;
		// Twenty hyphens in a row ending at i put hyphens at i and i - 19.
		const uint64_t hyphens = hy & (hy << 19 | hy_before >> 45);
		hy_before = hy;
		// A long line that crosses no word without an LF starts in the
		// word before and ends at the word's first LF: the LF-free bytes
		// after the last LF before, clz(lf_before), and before the first
		// LF, ctz(lf), make long_line_bytes or more. That is, lf_before
		// is below 2 to the ctz(lf) + 64 - long_line_bytes.
		const uint64_t first_lf = lf & (~lf + 1);
		const bool long_line = (lf_before != 0) & (lf_before < first_lf >> (long_line_bytes - 64));
		stops[w] = hyphens | uint64_t((lf == 0) | long_line);
		lf_before = lf;
	}
};

// The scan, over the classes of one width. Its callers are flattened, so
// that the classes' instructions of their width are inlined into them.
template <class classes> inline bool scan(const char *p, size_t n, const line_marks &marks, bool *ctrl_z)
{
	marker m{marks.lf, marks.stops};
	// The words with a byte of the stretch after them: their CRs and LFs
	// are checked against the bytes after them.
	typename classes::checks checks;
	size_t w = 0;
	for (; (w + 1) * 64 < n; ++w) {
		const special_bytes s = classes::inside(p + w * 64, checks);
		m.word(w, s.lf, s.hy);
	}
	bool odd = checks.any_odd(), any_z = checks.any_z();
	// The last word: only the bytes of the stretch count, and a CR may
	// end it.
	if (w * 64 < n) {
		const uint64_t valid = n - w * 64 == 64 ? ~uint64_t(0) : (uint64_t(1) << (n - w * 64)) - 1;
		const special_bytes s = classes::of(p + w * 64);
		const uint64_t lf = s.lf & valid;
		// The CR before the word's first byte (as if there before the
		// stretch's first byte).
		const uint64_t cr_before = w > 0 ? p[w * 64 - 1] == '\r' : p[0] == '\n';
		odd = odd || (((s.cr << 1 | cr_before) & valid) ^ lf) != 0;
		any_z = any_z || (s.z & valid) != 0;
		m.word(w, lf, s.hy & valid);
	}
	*ctrl_z = any_z;
	return !odd;
}

} // namespace

__attribute__((flatten)) bool scan_line_ends_narrow(const char *p, size_t n, const line_marks &marks, bool *ctrl_z)
{
	return scan<narrow_classes>(p, n, marks, ctrl_z);
}

#if defined(__x86_64__)
__attribute__((target("avx2"), flatten))
#else
__attribute__((flatten))
#endif
bool scan_line_ends_wide(const char *p, size_t n, const line_marks &marks, bool *ctrl_z)
{
	return scan<wide_classes>(p, n, marks, ctrl_z);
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
