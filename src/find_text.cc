// Two bytes of each text are compared with sixteen or thirty-two places of
// the line at once, for all texts in one round; only the rare places where
// both stand are compared in full.
#include "find_text.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Reports whether some text of a fixed set occurs in a line and where the line's first mark byte
// stands. The constructor sorts the texts into empty ones, ones ending in LF and ones without LF,
// and builds the lookup data for the last kind. Searches only read that data, so one set serves
// many lines. search settles the empty and LF cases itself, then passes the line to search16 or
// search32, which filter the places cheaply and confirm each candidate through starts. Vector
// loads run past the line, so the caller must provide find_text_padding readable bytes there.
text_set::text_set(const std::vector<std::string> &texts, char mark, simd_width width) : mark_(mark)
{
	for (const std::string &text : texts) {
		size_t lf = text.find('\n');
		if (text.empty()) {
			always_ = true;
		} else if (lf == text.size() - 1) {
			// A lone "\n" leaves an empty string here, which matches every line that has a line
			// end.
			ends_.push_back(text.substr(0, lf));
		} else if (lf == std::string::npos) {
			text_at t;
			t.text = text;
			t.second_at = text.size() - 1 < 15 ? text.size() - 1 : 15;
			const size_t head = text.size() < 16 ? text.size() : 16;
			memset(t.head, 0, sizeof t.head);
			memcpy(t.head, text.data(), head);
			t.head_mask = head == 16 ? 0xffffu : (1u << head) - 1;
			texts_.push_back(t);
			// shortest_ begins at 0, so the first text must set it outright: no length is below 0.
			if (texts_.size() == 1 || text.size() < shortest_)
				shortest_ = text.size();
		}
		// A text with an LF before its end never occurs: a line has its
		// LF at its end.
	}

	auto add_probe = [&](char first, char second, size_t second_at) {
		probe p;
		memset(p.first, first, sizeof p.first);
		memset(p.second, second, sizeof p.second);
		p.second_at = second_at;
		probes_.push_back(p);
	};
	for (const text_at &t : texts_)
		add_probe(t.text[0], t.text[t.second_at], t.second_at);
	// search16 advances two probes at a time until it equals the end pointer; with an odd count it
	// would step over the end.
	if (probes_.size() % 2)
		add_probe(0, 1, 0);

	classes_ = {};
	// One offset serves all texts, so it must lie inside the shortest: for "EVENT" and "JOHN" it
	// is 3, an N in both.
	second_at_ = shortest_ == 0 ? 0 : shortest_ - 1 < 15 ? shortest_ - 1 : 15;
	for (size_t k = 0; k < texts_.size(); ++k) {
		const unsigned char bit = uint8_t(1u << (k % 8));
		const auto first = static_cast<unsigned char>(texts_[k].text[0]);
		const auto second = static_cast<unsigned char>(texts_[k].text[second_at_]);
		// The tables are looked up by both lanes of a step.
		for (size_t lane = 0; lane < 32; lane += 16) {
			// 'E' is 0x45, so its bit goes into first_low[5] and first_high[4]. Texts sharing a
			// bit can mix halves: 0x45 and 0x54 also let 0x44 and 0x55 through.
			classes_.first_low[lane + (first & 15)] |= bit;
			classes_.first_high[lane + (first >> 4)] |= bit;
			classes_.second_low[lane + (second & 15)] |= bit;
			classes_.second_high[lane + (second >> 4)] |= bit;
		}
		// Indexed by the whole byte, these tables have no mixed halves and weed out such false
		// candidates before a text is compared.
		first_class_[first] |= bit;
		second_class_[second] |= bit;
		of_class_[k % 8].push_back(unsigned(k));
	}
	wide_ = usable_width(width) == simd_width::wide;
}

__attribute__((always_inline)) inline bool text_set::starts(const text_at &t, const char *line, size_t len,
								      size_t at)
{
	// Keeps the padding from completing a text: "EVENT" at 11 needs 16 bytes, so a 15-byte line is
	// refused.
	if (at + t.text.size() > len)
		return false;
#if defined(__x86_64__)
	// The 16 bytes at the place stand within the line and its padding.
	const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + at));
	// One bit per equal byte. For "EVENT" head_mask is 0x1f, so whatever follows the text in the
	// line is ignored.
	const unsigned same =
		unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(here, _mm_load_si128(reinterpret_cast<const __m128i *>(t.head)))));
	if ((same & t.head_mask) != t.head_mask)
		return false;
	return t.text.size() <= 16 || memcmp(line + at + 16, t.text.data() + 16, t.text.size() - 16) == 0;
#else
	return memcmp(line + at, t.text.data(), t.text.size()) == 0;
#endif
}

bool text_set::holds_at(const char *line, size_t len, size_t at) const
{
	// A hit in search16 no longer tells which probe made it, so every text is tried.
	for (const text_at &t : texts_)
		if (starts(t, line, len, at))
			return true;
	return false;
}

// Inlined in the search's loop: a call there would cost the vector
// registers that hold the tables.
__attribute__((always_inline)) inline bool text_set::class_holds_at(const char *line, size_t len, size_t at) const
{
	unsigned bits = first_class_[static_cast<unsigned char>(line[at])] &
			second_class_[static_cast<unsigned char>(line[at + second_at_])];
	// With eight texts at most, the class bit is the text's own.
	if (texts_.size() <= 8) {
		for (; bits; bits &= bits - 1)
			if (starts(texts_[unsigned(__builtin_ctz(bits))], line, len, at))
				return true;
		return false;
	}
	for (; bits; bits &= bits - 1)
		for (unsigned k : of_class_[__builtin_ctz(bits)])
			if (starts(texts_[k], line, len, at))
				return true;
	return false;
}

text_found text_set::search(const char *line, size_t len, bool line_end) const
{
	if (always_)
		return {true, len};
	// A match here returns before any scan for the mark, so the offset is len even if the line
	// holds one.
	if (line_end)
		for (const std::string &text : ends_)
			if (len >= text.size() && memcmp(line + len - text.size(), text.data(), text.size()) == 0)
				return {true, len};
	return wide_ ? search32(line, len) : search16(line, len);
}

#if defined(__x86_64__)

text_found text_set::search16(const char *line, size_t len) const
{
	// Places where a text may start; a mark may stand anywhere.
	const size_t places = texts_.empty() || shortest_ > len ? 0 : len - shortest_ + 1;
	const __m128i mark = _mm_set1_epi8(mark_);
	const probe *const probes_end = probes_.data() + probes_.size();
	size_t found_mark = len;
	for (size_t i = 0; i < len; i += 16) {
		const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + i));
		if (found_mark == len) {
			unsigned marks = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, mark)));
			// Drops marks seen in the padding: with len 20 and i 16, only the low 4 bits stay.
			if (len - i < 16)
				marks &= (1u << (len - i)) - 1;
			if (marks)
				found_mark = i + size_t(__builtin_ctz(marks));
		}
		// The loop goes on instead of ending, because a mark may stand after the last place where
		// a text fits.
		if (i >= places)
			continue;
		__m128i hit = _mm_setzero_si128();
		for (const probe *p = probes_.data(); p != probes_end; p += 2) {
			// A longer text's second byte may fall in the padding here; starts then refuses the
			// place by its length.
			const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + i + p[0].second_at));
			const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + i + p[1].second_at));
			const __m128i h0 = _mm_and_si128(_mm_cmpeq_epi8(a, *reinterpret_cast<const __m128i *>(p[0].first)),
							 _mm_cmpeq_epi8(b0, *reinterpret_cast<const __m128i *>(p[0].second)));
			const __m128i h1 = _mm_and_si128(_mm_cmpeq_epi8(a, *reinterpret_cast<const __m128i *>(p[1].first)),
							 _mm_cmpeq_epi8(b1, *reinterpret_cast<const __m128i *>(p[1].second)));
			hit = _mm_or_si128(hit, _mm_or_si128(h0, h1));
		}
		unsigned at = unsigned(_mm_movemask_epi8(hit));
		if (places - i < 16)
			at &= (1u << (places - i)) - 1;
		// The mark was looked for in this whole step first, so the one returned may stand after
		// the text.
		for (; at; at &= at - 1)
			if (holds_at(line, len, i + size_t(__builtin_ctz(at))))
				return {true, found_mark};
	}
	return {false, found_mark};
}

namespace {

// The class tables of a search of 32 places a step.
struct class_tables {
	__m256i first_low, first_high, second_low, second_high;
};

// The places of the 32 bytes at p whose classes share a bit, by the bytes
// at p and at p + second_at.
__attribute__((target("avx2"), always_inline)) inline uint64_t candidates32(const class_tables &t, const char *p,
									   size_t second_at)
{
	const __m256i low = _mm256_set1_epi8(15);
	const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + second_at));
	const __m256i class_a = _mm256_and_si256(_mm256_shuffle_epi8(t.first_low, _mm256_and_si256(a, low)),
						 _mm256_shuffle_epi8(t.first_high, _mm256_and_si256(_mm256_srli_epi16(a, 4), low)));
	const __m256i class_b = _mm256_and_si256(_mm256_shuffle_epi8(t.second_low, _mm256_and_si256(b, low)),
						 _mm256_shuffle_epi8(t.second_high, _mm256_and_si256(_mm256_srli_epi16(b, 4), low)));
	return uint64_t(
		~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(class_a, class_b), _mm256_setzero_si256()))));
}

// The places of the 32 bytes at p that hold the mark.
__attribute__((target("avx2"), always_inline)) inline uint64_t marks32(const char *p, __m256i mark)
{
	return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), mark)));
}

} // namespace

__attribute__((target("avx2"))) text_found text_set::search32(const char *line, size_t len) const
{
	const size_t places = texts_.empty() || shortest_ > len ? 0 : len - shortest_ + 1;
	const __m256i mark = _mm256_set1_epi8(mark_);
	const class_tables t{_mm256_load_si256(reinterpret_cast<const __m256i *>(classes_.first_low)),
			     _mm256_load_si256(reinterpret_cast<const __m256i *>(classes_.first_high)),
			     _mm256_load_si256(reinterpret_cast<const __m256i *>(classes_.second_low)),
			     _mm256_load_si256(reinterpret_cast<const __m256i *>(classes_.second_high))};
	// Sixty-four places a step, as two of 32: the second only where the
	// line has bytes there, so that the bytes read end 31 past the line
	// (i + 32 + second_at_ < len).
	size_t found_mark = len;
	for (size_t i = 0; i < len; i += 64) {
		const bool two = len - i > 32;
		if (found_mark == len) {
			uint64_t m = marks32(line + i, mark) | (two ? marks32(line + i + 32, mark) << 32 : 0);
			if (len - i < 64)
				m &= (uint64_t(1) << (len - i)) - 1;
			if (m)
				found_mark = i + size_t(__builtin_ctzll(m));
		}
		if (i >= places)
			continue;
		uint64_t at = candidates32(t, line + i, second_at_) |
			      (places - i > 32 ? candidates32(t, line + i + 32, second_at_) << 32 : 0);
		if (places - i < 64)
			at &= (uint64_t(1) << (places - i)) - 1;
		for (; at; at &= at - 1)
			if (class_holds_at(line, len, i + size_t(__builtin_ctzll(at))))
				return {true, found_mark};
	}
	return {false, found_mark};
}

#else

text_found text_set::search16(const char *line, size_t len) const
{
	size_t found_mark = len;
	for (size_t at = 0; at < len; ++at) {
		// Tested before the texts, so a mark at the very place where a text starts is still
		// reported.
		if (line[at] == mark_ && found_mark == len)
			found_mark = at;
		if (holds_at(line, len, at))
			return {true, found_mark};
	}
	return {false, found_mark};
}

text_found text_set::search32(const char *line, size_t len) const
{
	// Gives the same result whichever width was chosen, as there are no vector steps here.
	return search16(line, len);
}

#endif
