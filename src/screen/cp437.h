// The PC character set (code page 437) in Unicode.
#ifndef KADROVEN_SCREEN_CP437_H
#define KADROVEN_SCREEN_CP437_H

#include <cstdint>

// The Unicode character that shows the code page 437 character ch. Byte 0
// shows as a blank; bytes 1 to 31 and 127 as the PC's glyphs for them.
char32_t cp437_unicode(uint8_t ch);

#endif
