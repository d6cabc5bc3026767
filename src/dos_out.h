// A DOS text file written through a buffer: each LF of the text goes out as
// CR LF, every other byte as it is.
#ifndef KADROVEN_DOS_OUT_H
#define KADROVEN_DOS_OUT_H

#include <cstddef>

// The file written: its descriptor (the caller's), the buffer, and how the
// writing stands.
struct dos_out {
	int fd = -1;
	char *buf = nullptr;
	size_t cap = 0;
	size_t len = 0;
	int error = 0;          // errno of the first failed write, 0 when none
	bool line_open = false; // the last byte handed to dos_write was not an LF
};

// A buffer of cap bytes (16 at least) for writing to fd. False when the
// memory cannot be had.
bool dos_out_open(dos_out *out, int fd, size_t cap = 128 * 1024);
void dos_out_close(dos_out *out); // releases the buffer; does not flush or close fd

// Writes text (LF becomes CR LF). False once any write has failed.
bool dos_write(dos_out *out, const char *text, size_t len);
// Hands everything buffered to the file.
bool dos_flush(dos_out *out);

#endif
