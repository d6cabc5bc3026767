/*
 * Sums through one stack block filled by pread, so the descriptor's own offset stays put.
 */
#include "file_crc.h"

#include <algorithm>
#include <cerrno>
#include <zlib.h>

#include "file_ops.h"

bool crc_of_range(int fd, int64_t at, int64_t size, uint32_t *crc)
{
	char block[64 * 1024];
	uLong sum = crc32_z(0, nullptr, 0);
	for (int64_t done = 0; done < size;) {
		const size_t n = size_t(std::min<int64_t>(int64_t(sizeof block), size - done));
		const ssize_t got = pread_some(fd, block, n, off_t(at + done));
		if (got <= 0) {
			// The file ended early. pread sets no errno for that, so EIO is given.
			if (got == 0)
				errno = EIO;
			return false;
		}
		sum = crc32_z(sum, reinterpret_cast<const Bytef *>(block), size_t(got));
		done += got;
	}
	*crc = uint32_t(sum);
	return true;
}

bool crc_of_added(int fd, int64_t at, int64_t size, uint32_t *crc)
{
	constexpr int64_t piece = 64 * 1024;
	// At 131072 bytes the two pieces just touch; at 131073 one byte between them goes unsummed.
	if (size <= 2 * piece)
		return crc_of_range(fd, at, size, crc);
	uint32_t first, last;
	if (!crc_of_range(fd, at, piece, &first) || !crc_of_range(fd, at + size - piece, piece, &last))
		return false;
	*crc = uint32_t(crc32_combine64(first, last, piece));
	return true;
}
