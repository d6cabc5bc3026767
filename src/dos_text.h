// DOS text files on a POSIX host.
//
// Reading drops every CR byte wherever it stands, ends the data at the first
// Ctrl-Z byte, and hands out lines of at most dos_line_max bytes: the bytes up
// to and including the next LF, or the first dos_line_max bytes of a longer
// line (the rest follows as further pieces). Writing turns each LF into CR LF
// and writes every other byte as it is.
//
// Both sides work on one fixed block buffer: memory does not depend on the
// size of the file or of a line, and there is one system call per block.
#ifndef KADROVEN_DOS_TEXT_H
#define KADROVEN_DOS_TEXT_H

#include <cstddef>
#include <cstdint>

constexpr size_t dos_line_max = 99;

struct dos_in {
	int fd = -1;
	char *buf = nullptr;   // bytes read and not yet handed out are [pos, len);
	size_t cap = 0;        // CRs are still among them, a Ctrl-Z is not
	size_t pos = 0;
	size_t len = 0;
	bool ended = false;    // a Ctrl-Z was seen: no more data, ever
	int error = 0;         // errno of a failed read, 0 when none
	char piece[dos_line_max]; // a line with CRs inside it, put together
};

enum dos_status { dos_line, dos_end, dos_fail };

// Opens the reader over fd (which stays owned by the caller). False when the
// buffer cannot be had.
bool dos_in_open(dos_in *in, int fd, size_t cap = 128 * 1024);
void dos_in_close(dos_in *in);

// Hands out the next line in *line / *len, valid until the next call.
// dos_end: no data left (a later call reads again, so a file that has grown
// since yields its new lines). dos_fail: a read failed, in->error says why.
dos_status dos_read_line(dos_in *in, const char **line, size_t *len);

struct dos_out {
	int fd = -1;
	char *buf = nullptr;
	size_t cap = 0;
	size_t len = 0;
	int error = 0;         // errno of the first failed write, 0 when none
	bool line_open = false; // the last byte handed to dos_write was not an LF
};

bool dos_out_open(dos_out *out, int fd, size_t cap = 128 * 1024);
void dos_out_close(dos_out *out); // releases the buffer; does not flush or close fd

// Writes text (LF becomes CR LF). False once any write has failed.
bool dos_write(dos_out *out, const char *text, size_t len);
bool dos_puts(dos_out *out, const char *text);
// Writes a line as dos_read_line hands it out (an LF, if any, is its last
// byte): the same as dos_write, only faster.
bool dos_write_line(dos_out *out, const char *line, size_t len);
// Hands everything buffered to the file.
bool dos_flush(dos_out *out);

#endif
