// The summary trailer.
#include "trailer.h"

#ifndef KADROVEN_VERSION
#error "KADROVEN_VERSION (the project's version) must be defined by the build"
#endif

namespace {

const char credit[] = "the KADROVEN developers";

} // namespace

// The whole trailer is built in one string with bare \n line ends and handed to dos_write in a
// single call, whose result is returned as it is.
bool write_trailer(dos_out &working, const trailer_facts &facts)
{
	const std::string rule = std::string(80, '\xCD') + "\n"; // code page 437's double line
	std::string text = working.line_open ? "\n" : "";
	text += facts.time_text + " Activity log stripped by KADROVEN v" KADROVEN_VERSION " on " + facts.date_text +
		" \n";
	text += rule;
	if (facts.names_dated_file) {
		// Nested on purpose: names_archive has no effect unless names_dated_file is set as well.
		if (facts.names_archive)
			text += "      File " + facts.dated_name + " moved into archive file " + facts.archive_name + "\n";
		text += "      Log entries dated on or before " + facts.last_aged_text + " saved in file " +
			facts.dated_name + "\n";
	}
	// Stripped is a difference, so 10 read and 4 written give 6; both counts are unsigned, so
	// lines_written must not exceed lines_read.
	text += "      Lines read = " + std::to_string(facts.lines_read) +
		", Lines written = " + std::to_string(facts.lines_written) +
		", Lines stripped = " + std::to_string(facts.lines_read - facts.lines_written) + "\n";
	text += rule;
	text += "      ===>>> Brought to you by ";
	text += credit;
	text += " <<<===\n";
	text += std::string(79, '-') + "\n";
	return dos_write(&working, text.data(), text.size());
}
