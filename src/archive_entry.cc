#include "archive_entry.h"
#include "archive_commit.h"
#include "archive_zip.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The archive as the directory of the open archive za tells it: the entry
// entry_name's state and modification time.
bool entry_state_in(zip_t *za, const std::string &entry_name, zip_int64_t *index, archive_entry_state *state,
		    time_t *mtime)
{
	*state = {};
	*index = find_entry(za, entry_name);
	if (*index < 0)
		return true;
	zip_stat_t st;
	if (zip_stat_index(za, zip_uint64_t(*index), 0, &st) != 0 ||
	    (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) != (ZIP_STAT_SIZE | ZIP_STAT_CRC))
		return false;
	state->exists = true;
	state->size = st.size;
	state->crc = st.crc;
	if (mtime)
		*mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
	return true;
}

// An archive of no entries, written in place of the one at a's path as
// any archive is.
bool write_empty_archive(archive_file *a, std::string *why)
{
	// The end of central directory record alone.
	const unsigned char empty[22] = {'P', 'K', 5, 6};
	a->entry = nullptr;
	if (begin_write(a) != 0 ||
	    (!write_all(a->temp.get(), empty, sizeof empty) && fail_with(a, ZIP_ER_WRITE, a->temp_path) != 0) ||
	    commit_write(a) != 0) {
		*why = a->why;
		return false;
	}
	return true;
}

// Removes the archive at a's path, still the file opened, and syncs its
// directory. *removed tells whether it is gone.
bool remove_archive(archive_file *a, bool *removed, std::string *why)
{
	struct stat now;
	if (lstat(a->place.path.c_str(), &now) != 0 || !same_file(now, a->place.st)) {
		*why = a->shown + ": replaced while it was opened";
		return false;
	}
	if (unlink(a->place.path.c_str()) != 0) {
		*why = reason_of(a->shown, errno);
		return false;
	}
	*removed = true;
	if (!sync_directory(directory_of(a->place.path))) {
		*why = reason_of(a->shown, errno);
		return false;
	}
	return true;
}

bool take_back(archive_file *a, const archive_entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
	       bool *acted, std::string *note, std::string *why)
{
	const std::string &shown = a->shown;
	const std::string replaced = shown + ": replaced since the run wrote it";
	const std::string changed = shown + ": the entry " + a->entry_name + " is not as the run left it";
	const bool known = dev != 0 || ino != 0;
	if (!locate_archive(shown, &a->place, why))
		return false;
	if (!a->place.fd) {
		// No archive: no entry, as before or not as the run left it.
		if (before.exists)
			*note = known ? replaced : changed;
		return true;
	}
	zip_t *za = open_archive(a, 0, why);
	if (!za)
		return false;
	zip_int64_t index;
	archive_entry_state now;
	time_t mtime = 0;
	if (!entry_state_in(za, a->entry_name, &index, &now, &mtime)) {
		*why = shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	auto leave = [&](const std::string &told) {
		*note = told;
		zip_discard(za);
		return true;
	};
	if (now == before || (!before.exists && !now.exists))
		return leave("");
	if (known && (a->place.st.st_dev != dev || a->place.st.st_ino != ino))
		return leave(replaced);

	if (!before.exists) {
		if (zip_get_num_entries(za, 0) > 1) {
			a->entry = nullptr;
			if (zip_delete(za, zip_uint64_t(index)) != 0) {
				*why = shown + ": " + zip_text(zip_get_error(za));
				zip_discard(za);
				return false;
			}
			bool ok = close_archive(za, a, nullptr, why);
			*acted = a->committed;
			return ok;
		}
		// The entry is all the archive holds.
		zip_discard(za);
		if (archive_existed) {
			bool ok = write_empty_archive(a, why);
			*acted = a->committed;
			return ok;
		}
		return remove_archive(a, acted, why);
	}

	// The entry goes back to its first before.size bytes, once they are
	// found to be what it held.
	if (!now.exists || now.size < before.size)
		return leave(changed);
	owned_fd merged =
		merge_file(directory_of(a->place.path), a->place.path, a->owner.mode & 0777, shown, &a->left_behind, why);
	if (!merged) {
		zip_discard(za);
		return false;
	}
	zip_uint64_t copied = 0;
	char last;
	uint32_t crc;
	if (!copy_entry(za, index, a, &before.size, merged.get(), &copied, &last, &crc, why)) {
		zip_discard(za);
		return false;
	}
	if (copied != before.size || crc != before.crc)
		return leave(changed);
	entry_data data;
	data.fd = merged.get();
	data.size = before.size;
	data.mtime = mtime;
	data.label = shown + ": ";
	bool ok = write_entry(za, a, index, &data, nullptr, why);
	*acted = a->committed;
	return ok;
}

bool entry_state_of(const std::string &zip_path, const std::string &entry_name, archive_entry_state *state,
		    bool *archive_exists, std::string *why)
{
	archive_file a(zip_path);
	*state = {};
	*archive_exists = false;
	if (!locate_archive(zip_path, &a.place, why))
		return false;
	if (!a.place.fd)
		return true;
	*archive_exists = true;
	zip_t *za = open_archive(&a, ZIP_RDONLY | ZIP_CHECKCONS, why);
	if (!za)
		return false;
	zip_int64_t index;
	bool ok = entry_state_in(za, entry_name, &index, state, nullptr);
	if (!ok)
		*why = zip_path + ": " + zip_text(zip_get_error(za));
	zip_discard(za);
	return ok;
}

bool entry_head_of(const std::string &zip_path, const std::string &entry_name, uint64_t size,
		   archive_entry_state *head, std::string *why)
{
	archive_file a(zip_path);
	archive_entry_state whole;
	*head = {};
	if (!locate_archive(zip_path, &a.place, why))
		return false;
	if (!a.place.fd)
		return true;
	zip_t *za = open_archive(&a, ZIP_RDONLY | ZIP_CHECKCONS, why);
	if (!za)
		return false;
	zip_int64_t index;
	bool ok = entry_state_in(za, entry_name, &index, &whole, nullptr);
	if (!ok)
		*why = zip_path + ": " + zip_text(zip_get_error(za));
	if (ok && whole.exists && whole.size >= size) {
		zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
		uLong sum = crc32_z(0, nullptr, 0);
		uint64_t done = 0;
		char buf[65536];
		ok = zf != nullptr;
		while (ok && done < size) {
			const zip_int64_t got = zip_fread(zf, buf, std::min<uint64_t>(sizeof buf, size - done));
			ok = got > 0;
			if (ok) {
				sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
				done += uint64_t(got);
			}
		}
		if (!ok)
			*why = !a.why.empty() ? a.why
			       : zf	     ? zip_path + ": " + zip_text(zip_file_get_error(zf))
					     : zip_path + ": " + zip_text(zip_get_error(za));
		if (zf)
			zip_fclose(zf);
		if (ok)
			*head = archive_entry_state{true, size, uint32_t(sum)};
	}
	zip_discard(za);
	return ok;
}

} // namespace

bool archive_entry_state_of(const std::string &zip_path, const std::string &entry_name,
			    archive_entry_state *state, std::string *why, bool *archive_exists)
{
	std::string reason;
	bool exists = false;
	bool ok = entry_state_of(zip_path, entry_name, state, &exists, &reason);
	if (!ok && why)
		*why = reason;
	if (archive_exists)
		*archive_exists = exists;
	return ok;
}

bool archive_entry_head(const std::string &zip_path, const std::string &entry_name, uint64_t size,
			archive_entry_state *head, std::string *why)
{
	std::string reason;
	bool ok = entry_head_of(zip_path, entry_name, size, head, &reason);
	if (!ok && why)
		*why = reason;
	return ok;
}

bool archive_take_back(const std::string &zip_path, const std::string &entry_name,
		       const archive_entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
		       const std::string &temp_suffix, const archive_owner &owner, std::string *why, bool *acted,
		       std::string *left_behind)
{
	archive_file a(zip_path);
	a.owner = owner;
	a.temp_suffix = temp_suffix;
	a.entry_name = entry_name;
	bool done = false;
	std::string note, reason;
	bool ok = take_back(&a, before, archive_existed, dev, ino, &done, &note, &reason);
	drop_temp(&a);
	if (why)
		*why = ok ? note : reason;
	if (acted)
		*acted = done;
	if (left_behind)
		*left_behind = a.left_behind;
	return ok;
}
