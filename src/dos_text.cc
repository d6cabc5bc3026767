// The reading of DOS text: each block's line ends found as it is read,
// blocks that are not canonical rewritten, and the regions of whole lines.
#include "dos_text.h"

#include <cstdlib>
#include <cstring>

#include "file_ops.h"

static_assert(dos_region_slack > line_end_overread, "a region's slack is read by its scan");

namespace {

// Writes the n bytes at p to out in canonical form: CRs and Ctrl-Zs
// dropped, each LF written as CR LF. Returns the length written (at most 2 n).
size_t canonicalize(const char *p, size_t n, char *out)
{
	char *o = out;
	size_t i = 0;
	while (i < n) {
		size_t k = find_line_end_byte(p + i, n - i);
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
// block's marks follow at facts_head.
struct block_facts {
	bool odd;         // not canonical inside
	bool first_is_lf; // its first byte is an LF
	bool last_is_cr;  // its last byte is a CR
};
constexpr size_t facts_head = 64;

// The words of marks for a stretch of up to n bytes, both arrays.
size_t marks_words(size_t n)
{
	return 2 * line_mark_words(n);
}

// The marks of a stretch of up to n bytes laid out from words.
line_marks marks_at(uint64_t *words, size_t n)
{
	return line_marks{words, words + line_mark_words(n)};
}

uint64_t *facts_words(const void *facts)
{
	return reinterpret_cast<uint64_t *>(static_cast<char *>(const_cast<void *>(facts)) + facts_head);
}

} // namespace

void dos_regions::free_memory::operator()(void *p) const
{
	free(p);
}

bool dos_regions::open(size_t max_block, simd_width width)
{
	max_block_ = max_block;
	scan_ = line_end_scan_for(width);
	rest_len_ = 0;
	// A block and the rest before it may double in canonical form.
	const size_t most = 2 * (max_block + dos_block_headroom);
	canonical_.reset(static_cast<char *>(calloc(most + dos_region_slack, 1)));
	bits_.reset(static_cast<uint64_t *>(calloc(marks_words(most), sizeof(uint64_t))));
	marks_ = marks_at(bits_.get(), most);
	return canonical_ && bits_;
}

size_t dos_regions::facts_size() const
{
	return facts_head + marks_words(max_block_) * sizeof(uint64_t);
}

void dos_regions::look(const void *self, const char *data, size_t len, void *facts)
{
	const auto *regions = static_cast<const dos_regions *>(self);
	auto *f = static_cast<block_facts *>(facts);
	bool ctrl_z;
	// A Ctrl-Z is left out wherever it stands: the block is rewritten.
	f->odd = !regions->scan_(data, len, marks_at(facts_words(facts), regions->max_block_), &ctrl_z) || ctrl_z;
	f->first_is_lf = len > 0 && data[0] == '\n';
	f->last_is_cr = len > 0 && data[len - 1] == '\r';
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
	line_marks marks = marks_at(facts_words(facts), max_block_);
	if (f->odd || f->first_is_lf != rest_ends_with_cr) {
		n = canonicalize(p, n, canonical_.get());
		p = canonical_.get();
		from = p;
		bool ctrl_z;
		scan_(p, n, marks_, &ctrl_z);
		marks = marks_;
	}
	const uint64_t *bits = marks.lf;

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
	return dos_region{p, end, bits, from, marks.stops};
}

dos_region dos_regions::finish()
{
	// At the end of the data a CR is not followed by its LF: dropped.
	size_t n = 0;
	for (size_t i = 0; i < rest_len_; ++i)
		if (rest_[i] != '\r')
			rest_[n++] = rest_[i];
	rest_len_ = 0;
	bool ctrl_z;
	scan_(rest_, n, marks_, &ctrl_z);
	return dos_region{rest_, n, marks_.lf, rest_, marks_.stops};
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
