#include "dos_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char ctrl_z = 0x1A;

// Drops the CR bytes of [p, p + n) in place; returns the new length.
size_t drop_crs(char *p, size_t n)
{
	char *end = p + n;
	char *w = static_cast<char *>(memchr(p, '\r', n));
	if (!w)
		return n;
	char *r = w;
	while (r < end) {
		if (*r == '\r') {
			++r;
			continue;
		}
		char *next = static_cast<char *>(memchr(r, '\r', size_t(end - r)));
		if (!next)
			next = end;
		memmove(w, r, size_t(next - r));
		w += next - r;
		r = next;
	}
	return size_t(w - p);
}

// Reads one block behind the bytes in hand. Returns the number of bytes
// added (after cleaning), 0 at the end of the file, -1 on a failed read.
ssize_t fill(dos_in *in)
{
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
		if (got == 0)
			return 0;
		char *start = in->buf + in->len;
		size_t n = size_t(got);
		if (char *z = static_cast<char *>(memchr(start, ctrl_z, n))) {
			n = size_t(z - start);
			in->ended = true;
		}
		n = drop_crs(start, n);
		in->len += n;
		if (n > 0 || in->ended)
			return ssize_t(n);
		// a block of nothing but CRs: read on
	}
}

} // namespace

bool dos_in_open(dos_in *in, int fd, size_t cap)
{
	*in = dos_in{};
	if (cap < 2 * dos_line_max)
		cap = 2 * dos_line_max;
	in->buf = static_cast<char *>(malloc(cap));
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
	for (;;) {
		size_t have = in->len - in->pos;
		size_t look = have < dos_line_max ? have : dos_line_max;
		const char *p = in->buf + in->pos;
		if (const char *lf = static_cast<const char *>(memchr(p, '\n', look))) {
			*line = p;
			*len = size_t(lf - p) + 1;
			in->pos += *len;
			return dos_line;
		}
		if (have >= dos_line_max) {
			*line = p;
			*len = dos_line_max;
			in->pos += dos_line_max;
			return dos_line;
		}
		ssize_t got = in->ended ? 0 : fill(in);
		if (got < 0)
			return dos_fail;
		if (got == 0) {
			if (in->len == in->pos)
				return dos_end;
			// the last line of the data, without a line end
			*line = in->buf + in->pos;
			*len = in->len - in->pos;
			in->pos = in->len;
			return dos_line;
		}
	}
}

bool write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t put = write(fd, buf, len);
		if (put < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (put == 0) {
			errno = EIO;
			return false;
		}
		buf += put;
		len -= size_t(put);
	}
	return true;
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
