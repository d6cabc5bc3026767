// Formatting for the window writes. The counters are redrawn for every line
// of the log, so the formats they use (" %-2lld") have a short path of their
// own that needs neither the C library nor a fresh look at the format each
// time; every other format goes to vsnprintf.
#ifndef KADROVEN_SCREEN_FORMAT_H
#define KADROVEN_SCREEN_FORMAT_H

// A format of the short kind: literal text around at most one integer
// conversion with no flag but '-', an optional width below 100 and an
// optional h, hh, l or ll ("OPTIONS", " %-2lld", "%d"), 255 characters at
// the most whatever the value.
struct int_format {
	const char *prefix; // the text before the conversion (all of it when there is none)
	int prefix_len;
	const char *suffix; // the text after it
	int suffix_len;
	bool plain;         // no line feed or carriage return in the text
	bool has_value;
	bool left;          // '-': padded on the right
	bool is_unsigned;
	int width;
	int size;           // -2 hh, -1 h, 0 none, 1 l, 2 ll
};

// Recognises a format of the short kind; false for anything else.
bool parse_int_format(const char *format, int_format *f);

// Writes the text of f with the value into out (room for 255 characters
// needed) and returns its length. A signed conversion takes value, an
// unsigned one uvalue, each already cut to the conversion's size.
int format_int(const int_format &f, long long value, unsigned long long uvalue, char *out);
// The number of decimal digits of m (1 for 0).
inline int decimal_digits(unsigned long long m)
{
	// From the bit length: log10(2) is about 1233 / 4096. The first entry
	// is 0 so that 0 counts one digit.
	static constexpr unsigned long long ten_to[20] = {
		0ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
		100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
		10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
		100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL,
	};
	int bits = 64 - __builtin_clzll(m | 1);
	int t = (bits * 1233) >> 12;
	return t + (m >= ten_to[t]);
}

// The length that format_int would give.
inline int format_int_length(const int_format &f, long long value, unsigned long long uvalue)
{
	int len = f.prefix_len + f.suffix_len;
	if (f.has_value) {
		bool negative = !f.is_unsigned && value < 0;
		unsigned long long m = f.is_unsigned ? uvalue
				       : negative  ? 0ULL - (unsigned long long)value
						   : (unsigned long long)value;
		int n = decimal_digits(m) + (negative ? 1 : 0);
		len += n > f.width ? n : f.width;
	}
	return len;
}

// True when p lies in a part of the program (or of a library) that is
// mapped read-only: text there cannot change.
bool in_read_only_image(const void *p);

// The parses of the formats seen lately.
struct seen_format {
	const char *format;
	bool read_only;     // the format is read-only text
	bool short_kind;
	bool field_kind;    // read-only, short, plain, with a value: a counter's
	int_format parse;
};
extern const seen_format *last_seen_format;
const int_format *look_up_format(const char *format, int_format *scratch, bool *lasting);

// The format's parse when it is of the short kind, or null; the pointer is
// good until the next call. *lasting tells whether the format is read-only
// text: a copy of its parse then stays good as long as the program runs.
// Otherwise the parse is made afresh in *scratch and holds only while the
// format stays as it is.
inline const int_format *short_format(const char *format, int_format *scratch, bool *lasting)
{
	// Mostly the format of the call before.
	const seen_format *last = last_seen_format;
	if (last->format == format && last->read_only) {
		*lasting = true;
		return last->short_kind ? &last->parse : nullptr;
	}
	return look_up_format(format, scratch, lasting);
}

#endif
