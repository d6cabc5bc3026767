/*
 * Buffers text for a descriptor. dos_write splits the text at its LFs, put_bytes copies the pieces
 * and flushes when the buffer is full, and after a failed flush later writes and flushes fail too.
 * Call dos_flush before dos_out_close, or buffered bytes are lost.
 */
#include "dos_out.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_ops.h"

namespace {

bool put_bytes(dos_out *out, const char *p, size_t n)
{
	while (n > 0) {
		if (out->len == out->cap && !dos_flush(out))
			return false;
		const size_t room = out->cap - out->len;
		const size_t now = n < room ? n : room;
		memcpy(out->buf + out->len, p, now);
		out->len += now;
		p += now;
		n -= now;
	}
	return true;
}

} // namespace

bool dos_out_open(dos_out *out, int fd, size_t cap)
{
	*out = dos_out{};
	// With a cap of 0 put_bytes would loop forever.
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
		// 0 means no error, so a failure needs another value to stick.
		out->error = errno ? errno : EIO;
		return false;
	}
	out->len = 0;
	return true;
}

bool dos_write(dos_out *out, const char *text, size_t len)
{
	if (out->error)
		return false;
	// Empty text leaves line_open as it was.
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
