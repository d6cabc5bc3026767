// The summary trailer that ends the working copy: when the log was
// stripped, where the aged entries went, the pass's line counts, between two
// rule lines of 80 double-line characters (code page 437), and a closing
// line of 79 hyphens, which a later run reads as a separator line.
#ifndef KADROVEN_TRAILER_H
#define KADROVEN_TRAILER_H

#include <cstdint>
#include <string>

#include "dos_out.h"

// What the trailer says.
struct trailer_facts {
	std::string time_text;         // HH:MM
	std::string date_text;         // today, MM/DD/YY
	bool names_dated_file = false; // /D with /O: "Log entries dated on or before ..."
	bool names_archive = false;    // and /Z: "File ... moved into archive file ..."
	std::string dated_name;        // the dated file's bare name
	std::string last_aged_text;    // MM/DD/YY
	std::string archive_name;      // as typed
	uint64_t lines_read = 0, lines_written = 0;
};

// Appends the trailer to working; it starts on a line of its own (a line
// end first when working.line_open). False when a write failed.
bool write_trailer(dos_out &working, const trailer_facts &facts);

#endif
