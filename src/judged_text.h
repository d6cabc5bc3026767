// Where the text a run judges ends, in a log the board may be writing.
//
// The board writes an entry as its first line, its other lines and a
// closing separator line, maybe in several writes; a run may read the log
// between them. So the pass judges the log only up to the end of its last
// separator line: an entry after it, still being written (its last line
// maybe without a line end yet), is not judged, and the run carries it as
// it stands to the end of the new log, after the trailer, where the next
// run judges it whole. A log without any separator line holds no entry:
// its text is judged up to its last line end (a line after it is still
// being written).
//
// Separator lines are found as the pass finds them: a line whose text (CRs
// and Ctrl-Zs left out) holds twenty hyphens within one of its pieces of at
// most 99 bytes. A line of more than 64 KiB is not taken for one.
#ifndef KADROVEN_JUDGED_TEXT_H
#define KADROVEN_JUDGED_TEXT_H

#include <cstdint>

// The length of the log's text the pass judges, among the first size bytes
// of the file open at fd (read with pread: the offset is not used). -1
// when a read failed (errno tells).
int64_t judged_length(int fd, int64_t size);

#endif
