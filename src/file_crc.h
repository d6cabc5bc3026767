// CRC-32 sums of pieces of an open file, read through pread: the run's
// record keeps them to know later that a file still holds the bytes the
// run read, carried or added.
#ifndef KADROVEN_FILE_CRC_H
#define KADROVEN_FILE_CRC_H

#include <cstdint>

// CRC-32 of the bytes [at, at + size) of fd; false (errno set) when they
// cannot all be read.
bool crc_of_range(int fd, int64_t at, int64_t size, uint32_t *crc);
// CRC-32 of the pieces that stand for bytes a trial added at [at, at +
// size) of fd: their first and their last 64 KiB (all of them when
// fewer).
bool crc_of_added(int fd, int64_t at, int64_t size, uint32_t *crc);

#endif
