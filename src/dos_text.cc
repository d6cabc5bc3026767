#include "dos_text.h"
#include "file_ops.h"

#include <cerrno>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char ctrl_z = 0x1A;
constexpr size_t slack = 64; // the scan below may look this far past the data

#ifdef __SSE2__
// Bit i is set when byte i of the 16 at p is a CR or an LF.
inline uint64_t cr_lf_bits(const char *p)
{
	const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
	return uint64_t(unsigned(_mm_movemask_epi8(hit)));
}
#endif

// Offset of the first CR or LF among the n bytes at p, or n when there is
// none. Looks at 64 bytes at a time, so that most lines take one round.
size_t find_cr_or_lf(const char *p, size_t n)
{
#ifdef __SSE2__
	for (size_t i = 0; i < n; i += 64) {
		uint64_t m = cr_lf_bits(p + i) | cr_lf_bits(p + i + 16) << 16 |
			     cr_lf_bits(p + i + 32) << 32 | cr_lf_bits(p + i + 48) << 48;
		if (n - i < 64)
			m &= (uint64_t(1) << (n - i)) - 1;
		if (m)
			return i + size_t(__builtin_ctzll(m));
	}
	return n;
#else
	for (size_t i = 0; i < n; ++i)
		if (p[i] == '\n' || p[i] == '\r')
			return i;
	return n;
#endif
}

// Reads one block behind the bytes in hand. Returns the number of bytes
// added, 0 at the end of the data, -1 on a failed read.
ssize_t fill(dos_in *in)
{
	if (in->ended)
		return 0;
	if (in->pos > 0) {
		memmove(in->buf, in->buf + in->pos, in->len - in->pos);
		in->len -= in->pos;
		in->pos = 0;
	}
	for (;;) {
		ssize_t got = read(in->fd, in->buf + in->len, in->cap - in->len);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			in->error = errno;
			return -1;
		}
		size_t n = size_t(got);
		char *start = in->buf + in->len;
		if (char *z = static_cast<char *>(memchr(start, ctrl_z, n))) {
			n = size_t(z - start);
			in->ended = true;
		}
		in->len += n;
		return ssize_t(n);
	}
}

// A line with a CR that does not stand right before its LF: put together in
// in->piece, CRs dropped, across blocks if need be.
dos_status assemble(dos_in *in, const char **line, size_t *len)
{
	size_t n = 0;
	for (;;) {
		while (in->pos < in->len && n < dos_line_max) {
			char c = in->buf[in->pos++];
			if (c == '\r')
				continue;
			in->piece[n++] = c;
			if (c == '\n')
				break;
		}
		if (n == dos_line_max || (n > 0 && in->piece[n - 1] == '\n'))
			break;
		ssize_t got = fill(in);
		if (got < 0)
			return dos_fail;
		if (got == 0) {
			if (n == 0)
				return dos_end;
			break;
		}
	}
	*line = in->piece;
	*len = n;
	return dos_line;
}

} // namespace

bool dos_in_open(dos_in *in, int fd, size_t cap)
{
	*in = dos_in{};
	if (cap < 2 * dos_line_max)
		cap = 2 * dos_line_max;
	in->buf = static_cast<char *>(calloc(cap + slack, 1));
	if (!in->buf)
		return false;
	in->fd = fd;
	in->cap = cap;
	return true;
}

void dos_in_close(dos_in *in)
{
	free(in->buf);
	in->buf = nullptr;
}

dos_status dos_read_line(dos_in *in, const char **line, size_t *len)
{
	// Enough bytes in hand for a whole piece and its CR LF, unless the data
	// ends first.
	bool at_end = false;
	while (in->len - in->pos < dos_line_max + 2 && !at_end) {
		ssize_t got = fill(in);
		if (got < 0)
			return dos_fail;
		at_end = got == 0;
	}
	size_t have = in->len - in->pos;
	if (have == 0)
		return dos_end;
	char *p = in->buf + in->pos;
	size_t window = have < dos_line_max ? have : dos_line_max;
	size_t k = find_cr_or_lf(p, window);
	if (k == window) {
		// no line end among the first bytes: a piece, or the last line
		*line = p;
		*len = window;
		in->pos += window;
		return dos_line;
	}
	if (p[k] == '\n') {
		*line = p;
		*len = k + 1;
		in->pos += k + 1;
		return dos_line;
	}
	if (k + 1 < have && p[k + 1] == '\n') {
		// the usual CR LF: the LF takes the CR's place
		p[k] = '\n';
		*line = p;
		*len = k + 1;
		in->pos += k + 2;
		return dos_line;
	}
	return assemble(in, line, len);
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

bool dos_puts(dos_out *out, const char *text)
{
	return dos_write(out, text, strlen(text));
}

bool dos_write_line(dos_out *out, const char *line, size_t len)
{
	if (out->error)
		return false;
	if (len == 0)
		return true;
	if (len + 1 > out->cap)
		return dos_write(out, line, len);
	if (out->cap - out->len < len + 1 && !dos_flush(out))
		return false;
	bool lf = line[len - 1] == '\n';
	size_t text = len - (lf ? 1 : 0);
	memcpy(out->buf + out->len, line, text);
	out->len += text;
	if (lf) {
		out->buf[out->len++] = '\r';
		out->buf[out->len++] = '\n';
	}
	out->line_open = !lf;
	return true;
}
