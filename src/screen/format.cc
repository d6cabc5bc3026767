// Formatting for the window writes.
#include "format.h"

#include <cstdint>
#include <cstring>
#include <link.h>

// Stores to *f only on success, so a refused format leaves the caller's record as it was. The
// prefix and suffix point into format itself and hold only as long as that text does.
bool parse_int_format(const char *format, int_format *f)
{
	// Byte loops rather than strchr (the formats are a few characters long),
	// and locals until the end.
	const char *p = format;
	bool plain = true;
	while (*p && *p != '%') {
		plain = plain && *p != '\n' && *p != '\r';
		++p;
	}
	if (p - format > 255)
		return false;
	int_format r = {format, int(p - format), p, 0, plain, *p == '%', false, false, 0, 0};
	if (!r.has_value) {
		*f = r;
		return true;
	}
	++p;
	while (*p == '-') {
		r.left = true;
		++p;
	}
	if (*p == '0')
		return false; // the '0' flag
	if (*p >= '1' && *p <= '9') {
		r.width = *p++ - '0';
		if (*p >= '0' && *p <= '9')
			r.width = r.width * 10 + (*p++ - '0');
		if (*p >= '0' && *p <= '9')
			return false;
	}
	if (p[0] == 'l') {
		r.size = p[1] == 'l' ? 2 : 1;
		p += r.size;
	} else if (p[0] == 'h') {
		r.size = p[1] == 'h' ? -2 : -1;
		// The size is negative here, so subtracting it steps forward: for hh, p -= -2 skips two
		// characters.
		p -= r.size;
	}
	if (*p == 'u')
		r.is_unsigned = true;
	else if (*p != 'd' && *p != 'i')
		return false;
	r.suffix = ++p;
	while (*p && *p != '%') {
		r.plain = r.plain && *p != '\n' && *p != '\r';
		++p;
	}
	if (*p)
		return false;
	r.suffix_len = int(p - r.suffix);
	// Within 255 characters whatever the value: the longest number has 20
	// digits and a sign.
	if (r.prefix_len + r.suffix_len + (r.width > 21 ? r.width : 21) > 255)
		return false;
	*f = r;
	return true;
}

namespace {

constexpr char digit_pairs[] =
	"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
	"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
	"8081828384858687888990919293949596979899";

// Writes the decimal digits of m so that they end just before end; returns
// where they begin.
template <typename T>
char *put_digits(T m, char *end)
{
	// Works from the right, two digits a step: 1234 stores "34", leaves 12, and the last pair
	// follows the loop.
	while (m >= 100) {
		unsigned r = unsigned(m % 100);
		m /= 100;
		end -= 2;
		memcpy(end, digit_pairs + 2 * r, 2);
	}
	if (m >= 10) {
		end -= 2;
		memcpy(end, digit_pairs + 2 * unsigned(m), 2);
	} else {
		*--end = char('0' + unsigned(m));
	}
	return end;
}

bool negative(const int_format &f, long long value)
{
	return !f.is_unsigned && value < 0;
}

unsigned long long magnitude(const int_format &f, long long value, unsigned long long uvalue)
{
	if (f.is_unsigned)
		return uvalue;
	// Unsigned subtraction also covers LLONG_MIN, whose magnitude 9223372036854775808 does not fit
	// a long long.
	return value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
}

} // namespace

// Writes no terminating NUL; the caller must go by the returned length.
int format_int(const int_format &f, long long value, unsigned long long uvalue, char *out)
{
	// Byte loops: the pieces are short, a call to memcpy costs more.
	char *o = out;
	for (int i = 0; i < f.prefix_len; ++i)
		*o++ = f.prefix[i];
	if (f.has_value) {
		char digits[24];
		char *end = digits + sizeof digits;
		unsigned long long m = magnitude(f, value, uvalue);
		char *d = m <= UINT32_MAX ? put_digits(uint32_t(m), end) : put_digits(m, end);
		if (negative(f, value))
			*--d = '-';
		// Zero or less when the number fills the width, so no blank is written. Padding on the
		// left counts pad down to 0, which leaves nothing for the loop after the digits.
		int pad = f.width - int(end - d);
		if (!f.left)
			for (; pad > 0; --pad)
				*o++ = ' ';
		while (d < end)
			*o++ = *d++;
		for (; pad > 0; --pad)
			*o++ = ' ';
	}
	for (int i = 0; i < f.suffix_len; ++i)
		*o++ = f.suffix[i];
	return int(o - out);
}

bool in_read_only_image(const void *p)
{
	struct search {
		uintptr_t addr;
		bool read_only;
	} s = {reinterpret_cast<uintptr_t>(p), false};
	// Returning 1 at the segment that holds the address ends the walk. An address in no loaded
	// segment, such as one on the heap, leaves read_only false.
	dl_iterate_phdr(
		[](struct dl_phdr_info *info, size_t, void *data) {
			auto *s = static_cast<search *>(data);
			for (int i = 0; i < info->dlpi_phnum; ++i) {
				const ElfW(Phdr) &ph = info->dlpi_phdr[i];
				uintptr_t start = info->dlpi_addr + ph.p_vaddr;
				// The start test comes first so that the unsigned subtraction cannot wrap.
				if (ph.p_type == PT_LOAD && s->addr >= start && s->addr - start < ph.p_memsz) {
					s->read_only = !(ph.p_flags & PF_W);
					return 1;
				}
			}
			return 0;
		},
		&s);
	return s.read_only;
}

namespace {

constexpr unsigned n_seen = 8;
// Keyed by the format's address, not its characters; when a ninth address comes, the oldest entry
// is overwritten.
seen_format seen[n_seen];
unsigned next_seen;

} // namespace

const seen_format *last_seen_format = &seen[0];

const int_format *look_up_format(const char *format, int_format *scratch, bool *lasting)
{
	seen_format *k = nullptr;
	for (seen_format &s : seen)
		if (s.format == format)
			k = &s;
	if (!k) {
		k = &seen[next_seen++ % n_seen];
		k->format = format;
		k->read_only = in_read_only_image(format);
		k->short_kind = parse_int_format(format, &k->parse);
		k->field_kind = k->read_only && k->short_kind && k->parse.has_value && k->parse.plain;
		if (k->short_kind)
			*scratch = k->parse;
	} else if (!k->read_only) {
		// The same address may hold new text by now, so writable formats are parsed again, into
		// scratch; the entry's own parse is not used.
		k->short_kind = parse_int_format(format, scratch);
	}
	// Lets short_format answer a repeat of a read-only format without a search.
	last_seen_format = k;
	*lasting = k->read_only;
	if (!k->short_kind)
		return nullptr;
	return k->read_only ? &k->parse : scratch;
}
