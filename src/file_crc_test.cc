/*
 * Compares both sums with zlib's run over the same bytes in memory, at sizes around the 64 KiB
 * read block and the two-piece limit.
 */
#include "file_crc.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace {

uint32_t crc_of(const std::string &s, size_t at, size_t size)
{
	return uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(s.data() + at), size));
}

// Bytes that differ from one 64 KiB block to the next.
std::string varied(size_t size)
{
	std::string s(size, '\0');
	// 65536 * 131 is a multiple of 256, so without i / 65536 each block would equal the first, and
	// a block read from the wrong place would go unseen.
	for (size_t i = 0; i < size; ++i)
		s[i] = char((i * 131 + i / 65536) & 0xff);
	return s;
}

struct fd_holder {
	int fd;
	~fd_holder() { close(fd); }
};

TEST(FileCrc, ARangeIsSummedAcrossItsReadBlocks)
{
	const std::string text = varied(200 * 1024 + 7);
	fd_holder f{memory_file(text)};
	const struct {
		size_t at, size;
	} cases[] = {{0, 0}, {0, 10}, {5, 64 * 1024}, {100, 64 * 1024 + 1}, {3, text.size() - 3}};
	for (const auto &c : cases) {
		uint32_t crc = 0;
		ASSERT_TRUE(crc_of_range(f.fd, int64_t(c.at), int64_t(c.size), &crc)) << c.at << "+" << c.size;
		EXPECT_EQ(crc, crc_of(text, c.at, c.size)) << c.at << "+" << c.size;
	}
}

TEST(FileCrc, ARangePastTheFileEndIsAnError)
{
	fd_holder f{memory_file("short")};
	// A marker: crc_of_range stores its result only after the last byte is read, so 7 must
	// survive.
	uint32_t crc = 7;
	errno = 0;
	EXPECT_FALSE(crc_of_range(f.fd, 2, 10, &crc));
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(crc, 7u) << "nothing is handed back";
}

TEST(FileCrc, AddedBytesAreSummedByTheirFirstAndLast64KiB)
{
	constexpr size_t piece = 64 * 1024;
	const size_t at = 11;
	// Only the last two sizes skip a middle: one byte, then three pieces and three bytes.
	for (const size_t size : {size_t(100), 2 * piece, 2 * piece + 1, 5 * piece + 3}) {
		std::string text = varied(at + size + 5);
		fd_holder f{memory_file(text)};
		uint32_t want = crc_of(text, at, size);
		if (size > 2 * piece)
			want = uint32_t(crc32_combine64(crc_of(text, at, piece), crc_of(text, at + size - piece, piece),
							z_off64_t(piece)));
		uint32_t crc = 0;
		ASSERT_TRUE(crc_of_added(f.fd, int64_t(at), int64_t(size), &crc)) << size;
		EXPECT_EQ(crc, want) << size;
	}
}

} // namespace
