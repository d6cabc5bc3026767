// An archive open for one step of the archive step: its entries read and
// the archive rewritten once. All of libzip stays behind this, and so does
// the temporary file the new archive is written into: it is synced, read
// back (the entry written must come back whole) and renamed over the
// archive, its directory synced; a crash leaves the old archive or the
// whole new one. Problems are "Cannot archive" ones, told of the path as
// given, of a temporary beside it, or ("") of the file being archived.
#ifndef KADROVEN_ARCHIVE_ZIP_H
#define KADROVEN_ARCHIVE_ZIP_H

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "file_id.h"
#include "file_problem.h"

class zip_archive {
public:
	// shown: the archive's path as given. The new archive is written into
	// the archive's file + temp_suffix and given owner's owner and group,
	// and owner's bits (one replaced keeps only the bits both have).
	zip_archive(const std::string &shown, const archive_owner &owner = {}, const std::string &temp_suffix = "");
	~zip_archive(); // an archive still open is let go, a temporary removed
	zip_archive(const zip_archive &) = delete;
	zip_archive &operator=(const zip_archive &) = delete;

	// Finds the archive behind the path (a link followed as file_ops'
	// link rule allows) and opens its file when it is there.
	maybe_problem locate();
	bool stands() const;                 // an archive stood there
	const struct stat &found() const;    // and its stat
	const std::string &file() const;     // the archive's file

	// Opens the archive located: for reading, checked for consistency, or
	// for rewriting (an archive not there starts empty).
	maybe_problem open_to_read();
	maybe_problem open_to_write();

	// The entry name of the archive open: *now tells it; it is the entry
	// the calls below work on.
	maybe_problem find(const std::string &name, entry_state *now);
	int64_t entry_count() const;

	// The entry's first size bytes (at most its length), read whole, as
	// an entry cut back to them would stand.
	maybe_problem read_head(uint64_t size, entry_state *head);

	// These write the archive (it is let go after, whatever they return).
	// add_file: the entry found becomes its content, a CR LF when that does
	// not end with a line end, then file_fd's first st.st_size bytes; a new
	// entry holds those bytes alone. It records st's permission bits.
	maybe_problem add_file(int file_fd, const struct stat &st);
	// cut_to: the entry cut back to before.size bytes, when they are of
	// before.crc (*cut tells whether they were; nothing written otherwise).
	maybe_problem cut_to(const entry_state &before, bool *cut);
	// remove_entry: the entry found goes.
	maybe_problem remove_entry();

	// Lets the archive open go unwritten.
	void close();
	// In place of the archive located (closed first): an archive of no
	// entries, or none (its directory synced; *removed tells whether it
	// went, also when that sync failed).
	maybe_problem write_empty();
	maybe_problem remove_file(bool *removed);

	// The new archive, once it stands at the path (also when only the
	// last sync of its directory failed).
	bool committed() const;
	const struct stat &committed_stat() const;

	// A temporary file of ours that could not be removed ("" when none).
	const std::string &left_behind() const;

private:
	struct state;
	std::unique_ptr<state> s_;
};

#endif
