// Substring search over a short line, many times over.
#ifndef KADROVEN_FIND_TEXT_H
#define KADROVEN_FIND_TEXT_H

#include <cstddef>
#include <string_view>

// The padding that holds_text may read past the end of its line.
constexpr size_t find_text_padding = 16;

// True when text occurs in the len bytes at line (an empty text always
// does). Every byte is data, NULs included. The find_text_padding bytes
// after the line must be readable; their values do not matter.
bool holds_text(const char *line, size_t len, std::string_view text);

#endif
