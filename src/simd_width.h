// The widths of vector instructions a search or a scan of text may use:
// sixteen bytes a step (SSE2, which every x86-64 processor has; a byte at a
// time on other processors) or thirty-two (AVX2, on the x86-64 processors
// that have it).
#ifndef KADROVEN_SIMD_WIDTH_H
#define KADROVEN_SIMD_WIDTH_H

enum class simd_width { narrow, wide };

// The width asked for where the processor has it, else narrow.
inline simd_width usable_width(simd_width asked)
{
#if defined(__x86_64__)
	if (asked == simd_width::wide && __builtin_cpu_supports("avx2"))
		return simd_width::wide;
#endif
	(void)asked;
	return simd_width::narrow;
}

#endif
