#include "dos_text.h"
#include "file_ops.h"

#include <cerrno>
#ifdef __x86_64__
#include <immintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

#ifdef __SSE2__
// Bit i is set when byte i of the 16 at p is c.
inline uint64_t bits16(__m128i v, char c)
{
	return uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))));
}
#endif

// Where the LFs, the CRs and the Ctrl-Zs stand among the 64 bytes at p.
inline void special_bits(const char *p, uint64_t *lf, uint64_t *cr, uint64_t *z)
{
#ifdef __SSE2__
	const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
	const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
	const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
	*lf = bits16(v0, '\n') | bits16(v1, '\n') << 16 | bits16(v2, '\n') << 32 | bits16(v3, '\n') << 48;
	*cr = bits16(v0, '\r') | bits16(v1, '\r') << 16 | bits16(v2, '\r') << 32 | bits16(v3, '\r') << 48;
	*z = bits16(v0, dos_end_mark) | bits16(v1, dos_end_mark) << 16 | bits16(v2, dos_end_mark) << 32 |
	     bits16(v3, dos_end_mark) << 48;
#else
	uint64_t l = 0, c = 0, e = 0;
	for (int i = 0; i < 64; ++i) {
		l |= uint64_t(p[i] == '\n') << i;
		c |= uint64_t(p[i] == '\r') << i;
		e |= uint64_t(p[i] == dos_end_mark) << i;
	}
	*lf = l;
	*cr = c;
	*z = e;
#endif
}

// Sets the line-end bits of the n bytes at p (63 bytes past them are
// read), tells whether a Ctrl-Z is among them, and whether they are
// canonical as far as they go: each LF right after a CR (but for an LF as
// the first byte) and each CR right before an LF (but for a CR as the last
// byte). The same body for each width of instructions.
#define SCAN_BODY(special)                                                          \
	uint64_t odd = 0, any_z = 0, lf, cr, z;                                    \
	uint64_t carry = n > 0 && p[0] == '\n';                                     \
	size_t w = 0;                                                               \
	for (; (w + 1) * 64 <= n; ++w) {                                            \
		special(p + w * 64, &lf, &cr, &z);                                  \
		odd |= (cr << 1 | carry) ^ lf;                                      \
		any_z |= z;                                                         \
		carry = cr >> 63;                                                   \
		bits[w] = lf;                                                       \
	}                                                                           \
	if (w * 64 < n) {                                                           \
		const uint64_t valid = (uint64_t(1) << (n - w * 64)) - 1;          \
		special(p + w * 64, &lf, &cr, &z);                                  \
		lf &= valid;                                                        \
		odd |= ((cr << 1 | carry) & valid) ^ lf;                            \
		any_z |= z & valid;                                                 \
		bits[w] = lf;                                                       \
	}                                                                           \
	*ctrl_z = any_z != 0;                                                       \
	return odd == 0;

bool scan(const char *p, size_t n, uint64_t *bits, bool *ctrl_z)
{
	SCAN_BODY(special_bits)
}

#ifdef __x86_64__
__attribute__((target("avx2"))) inline uint64_t bits32(__m256i v, char c)
{
	return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}

__attribute__((target("avx2"))) inline void special_bits_avx2(const char *p, uint64_t *lf, uint64_t *cr,
							       uint64_t *z)
{
	const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
	*lf = bits32(v0, '\n') | bits32(v1, '\n') << 32;
	*cr = bits32(v0, '\r') | bits32(v1, '\r') << 32;
	const __m256i mark = _mm256_set1_epi8(dos_end_mark);
	*z = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, mark))) |
	     uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, mark)))) << 32;
}

__attribute__((target("avx2"))) bool scan_avx2(const char *p, size_t n, uint64_t *bits, bool *ctrl_z)
{
	SCAN_BODY(special_bits_avx2)
}
#endif

#undef SCAN_BODY

// Offset of the first CR, LF or Ctrl-Z among the n bytes at p, or n when
// there is none (63 bytes past them may be read).
size_t find_special(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i += 64) {
		uint64_t lf, cr, z;
		special_bits(p + i, &lf, &cr, &z);
		uint64_t m = lf | cr | z;
		if (n - i < 64)
			m &= (uint64_t(1) << (n - i)) - 1;
		if (m)
			return i + size_t(__builtin_ctzll(m));
	}
	return n;
}

// Writes the n bytes at p to out in canonical form: CRs and Ctrl-Zs
// dropped, each LF written as CR LF. Returns the length written (at most 2 n).
size_t canonicalize(const char *p, size_t n, char *out)
{
	char *o = out;
	size_t i = 0;
	while (i < n) {
		size_t k = find_special(p + i, n - i);
		memcpy(o, p + i, k);
		o += k;
		i += k;
		if (i == n)
			break;
		if (p[i] == '\n')
			*o++ = '\r', *o++ = '\n';
		++i;
	}
	return size_t(o - out);
}

// What the look at a block found, at the start of its side area; the
// line-end bits follow at facts_head.
struct block_facts {
	bool odd;         // not canonical inside
	bool first_is_lf; // its first byte is an LF
	bool last_is_cr;  // its last byte is a CR
};
constexpr size_t facts_head = 64;

uint64_t *facts_bits(void *facts)
{
	return reinterpret_cast<uint64_t *>(static_cast<char *>(facts) + facts_head);
}

const uint64_t *facts_bits(const void *facts)
{
	return reinterpret_cast<const uint64_t *>(static_cast<const char *>(facts) + facts_head);
}

} // namespace

void dos_regions::free_memory::operator()(void *p) const
{
	free(p);
}

bool dos_regions::open(size_t max_block, bool best)
{
	max_block_ = max_block;
	scan_ = scan;
#ifdef __x86_64__
	if (best && __builtin_cpu_supports("avx2"))
		scan_ = scan_avx2;
#else
	(void)best;
#endif
	rest_len_ = 0;
	// A block and the rest before it may double in canonical form.
	const size_t most = 2 * (max_block + dos_block_headroom);
	canonical_.reset(static_cast<char *>(calloc(most + dos_region_slack, 1)));
	bits_.reset(static_cast<uint64_t *>(calloc(most / 64 + 2, sizeof(uint64_t))));
	return canonical_ && bits_;
}

size_t dos_regions::facts_size() const
{
	return facts_head + (max_block_ / 64 + 1) * sizeof(uint64_t);
}

size_t dos_regions::look(const void *self, char *data, size_t len, void *facts)
{
	const auto *regions = static_cast<const dos_regions *>(self);
	auto *f = static_cast<block_facts *>(facts);
	uint64_t *bits = facts_bits(facts);
	bool ctrl_z;
	// A Ctrl-Z is left out wherever it stands: the block is rewritten.
	f->odd = !regions->scan_(data, len, bits, &ctrl_z) || ctrl_z;
	f->first_is_lf = len > 0 && data[0] == '\n';
	f->last_is_cr = len > 0 && data[len - 1] == '\r';
	return len;
}

dos_region dos_regions::take(char *block, size_t len, const void *facts)
{
	const auto *f = static_cast<const block_facts *>(facts);
	// The rest of the last line goes right before the block.
	char *p = block - rest_len_;
	const bool rest_ends_with_cr = rest_len_ > 0 && rest_[rest_len_ - 1] == '\r';
	memcpy(p, rest_, rest_len_);
	size_t n = rest_len_ + len;
	const char *from = block;
	const uint64_t *bits = facts_bits(facts);
	if (f->odd || f->first_is_lf != rest_ends_with_cr) {
		n = canonicalize(p, n, canonical_.get());
		p = canonical_.get();
		from = p;
		bool ctrl_z;
		scan_(p, n, bits_.get(), &ctrl_z);
		bits = bits_.get();
	}

	// The last LF, and after it the whole lines of text (a CR as the last
	// byte may yet be followed by its LF).
	const size_t from_at = size_t(from - p);
	size_t after_lf = 0;
	for (size_t w = (n - from_at + 63) / 64; w-- > 0;) {
		if (bits[w]) {
			after_lf = from_at + w * 64 + 63 - size_t(__builtin_clzll(bits[w])) + 1;
			break;
		}
	}
	const size_t text_end = n > after_lf && p[n - 1] == '\r' ? n - 1 : n;
	const size_t end = after_lf + (text_end - after_lf) / dos_line_max * dos_line_max;
	rest_len_ = n - end;
	memcpy(rest_, p + end, rest_len_);
	return dos_region{p, end, bits, from};
}

dos_region dos_regions::finish()
{
	// At the end of the data a CR is not followed by its LF: dropped.
	size_t n = 0;
	for (size_t i = 0; i < rest_len_; ++i)
		if (rest_[i] != '\r')
			rest_[n++] = rest_[i];
	rest_len_ = 0;
	bits_.get()[0] = 0;
	bits_.get()[1] = 0;
	return dos_region{rest_, n, bits_.get(), rest_};
}

int64_t dos_complete_length(int fd, int64_t size)
{
	char block[64 * 1024];
	int64_t end = size;
	while (end > 0) {
		const size_t want = end < int64_t(sizeof block) ? size_t(end) : sizeof block;
		const ssize_t got = pread_some(fd, block, want, end - int64_t(want));
		if (got < 0)
			return -1;
		// A file cut shorter meanwhile gives fewer bytes: what it gave
		// is looked at.
		if (const void *lf = memrchr(block, '\n', size_t(got)))
			return end - int64_t(want) + (static_cast<const char *>(lf) - block) + 1;
		end -= int64_t(want);
	}
	return 0;
}

bool dos_out_open(dos_out *out, int fd, size_t cap)
{
	*out = dos_out{};
	if (cap < 16)
		cap = 16;
	out->buf = static_cast<char *>(malloc(cap));
	if (!out->buf)
		return false;
	out->fd = fd;
	out->cap = cap;
	return true;
}

void dos_out_close(dos_out *out)
{
	free(out->buf);
	out->buf = nullptr;
}

bool dos_flush(dos_out *out)
{
	if (out->error)
		return false;
	if (out->len > 0 && !write_all(out->fd, out->buf, out->len)) {
		out->error = errno ? errno : EIO;
		return false;
	}
	out->len = 0;
	return true;
}

namespace {

bool put_bytes(dos_out *out, const char *p, size_t n)
{
	while (n > 0) {
		if (out->len == out->cap && !dos_flush(out))
			return false;
		size_t room = out->cap - out->len;
		size_t take = n < room ? n : room;
		memcpy(out->buf + out->len, p, take);
		out->len += take;
		p += take;
		n -= take;
	}
	return true;
}

} // namespace

bool dos_write(dos_out *out, const char *text, size_t len)
{
	if (out->error)
		return false;
	if (len == 0)
		return true;
	const char *end = text + len;
	while (text < end) {
		const char *lf = static_cast<const char *>(memchr(text, '\n', size_t(end - text)));
		if (!lf) {
			if (!put_bytes(out, text, size_t(end - text)))
				return false;
			out->line_open = true;
			return true;
		}
		if (!put_bytes(out, text, size_t(lf - text)) || !put_bytes(out, "\r\n", 2))
			return false;
		text = lf + 1;
	}
	out->line_open = false;
	return true;
}

