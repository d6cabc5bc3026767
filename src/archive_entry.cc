#include "archive_entry.h"
#include "archive_commit.h"
#include "archive_zip.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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

// Opens the archive in a (flags as for open_archive) and finds its entry
// a->entry_name: *za gets the archive (null when none stands there; the
// caller discards it), *index, *state and *mtime (when not null) the
// entry's, as entry_state_in tells them.
maybe_problem open_entry(archive_file *a, int flags, zip_t **za, zip_int64_t *index, archive_entry_state *state,
			 time_t *mtime)
{
	*za = nullptr;
	*index = -1;
	*state = {};
	if (auto p = locate_archive(a->shown, &a->place))
		return p;
	if (!a->place.fd)
		return {};
	maybe_problem p;
	zip_t *opened = open_archive(a, flags, &p);
	if (!opened)
		return p;
	if (!entry_state_in(opened, a->entry_name, index, state, mtime)) {
		p = zip_problem(*a, zip_get_error(opened));
		zip_discard(opened);
		return p;
	}
	*za = opened;
	return {};
}

// An archive of no entries, written in place of the one at a's path as
// any archive is.
maybe_problem write_empty_archive(archive_file *a)
{
	// The end of central directory record alone.
	const unsigned char empty[22] = {'P', 'K', 5, 6};
	a->entry = nullptr;
	if (begin_write(a) != 0 ||
	    (!write_all(a->temp.get(), empty, sizeof empty) && fail_with(a, ZIP_ER_WRITE, a->temp_path) != 0) ||
	    commit_write(a) != 0)
		return zip_failure(*a, &a->error);
	return {};
}

// Removes the archive at a's path, still the file opened, and syncs its
// directory. *removed tells whether it is gone.
maybe_problem remove_archive(archive_file *a, bool *removed)
{
	struct stat now;
	if (lstat(a->place.path.c_str(), &now) != 0 || !same_file(now, a->place.st))
		return archive_problem(a->shown, "replaced while it was opened");
	if (unlink(a->place.path.c_str()) != 0)
		return archive_problem(a->shown);
	*removed = true;
	if (!sync_directory(directory_of(a->place.path)))
		return archive_problem(a->shown);
	return {};
}

// The work of archive_take_back; out->acted is left to the caller but for
// an archive removed.
maybe_problem take_back(archive_file *a, const archive_entry_state &before, bool archive_existed, dev_t dev,
			ino_t ino, take_back_outcome *out)
{
	const std::string &shown = a->shown;
	const std::string replaced = shown + ": replaced since the run wrote it";
	const std::string changed = shown + ": the entry " + a->entry_name + " is not as the run left it";
	const bool known = dev != 0 || ino != 0;
	zip_t *za;
	zip_int64_t index;
	archive_entry_state now;
	time_t mtime = 0;
	if (auto p = open_entry(a, 0, &za, &index, &now, &mtime))
		return p;
	if (!za) {
		// No archive: no entry, as before or not as the run left it.
		if (before.exists)
			out->left_alone = known ? replaced : changed;
		return {};
	}
	auto leave = [&](const std::string &told) -> maybe_problem {
		out->left_alone = told;
		zip_discard(za);
		return {};
	};
	if (now == before || (!before.exists && !now.exists))
		return leave("");
	if (known && (a->place.st.st_dev != dev || a->place.st.st_ino != ino))
		return leave(replaced);

	if (!before.exists) {
		if (zip_get_num_entries(za, 0) > 1) {
			a->entry = nullptr;
			if (zip_delete(za, zip_uint64_t(index)) != 0) {
				file_problem p = zip_problem(*a, zip_get_error(za));
				zip_discard(za);
				return p;
			}
			return close_archive(za, a, nullptr);
		}
		// The entry is all the archive holds.
		zip_discard(za);
		return archive_existed ? write_empty_archive(a) : remove_archive(a, &out->acted);
	}

	// The entry goes back to its first before.size bytes, once they are
	// found to be what it held.
	if (!now.exists || now.size < before.size)
		return leave(changed);
	maybe_problem p;
	owned_fd merged = merge_file(a, &p);
	zip_uint64_t copied = 0;
	char last;
	uint32_t crc;
	if (merged)
		p = copy_entry(za, index, *a, &before.size, merged.get(), &copied, &last, &crc);
	if (p) {
		zip_discard(za);
		return p;
	}
	if (copied != before.size || crc != before.crc)
		return leave(changed);
	entry_data data;
	data.fd = merged.get();
	data.size = before.size;
	data.mtime = mtime;
	data.name = shown;
	return write_entry(za, a, index, &data, nullptr);
}

// The first size bytes of the entry at index of the archive in a, read
// whole, as an entry of them would stand.
maybe_problem read_head(zip_t *za, zip_int64_t index, const archive_file &a, uint64_t size,
			archive_entry_state *head)
{
	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	uLong sum = crc32_z(0, nullptr, 0);
	uint64_t done = 0;
	char buf[65536];
	bool ok = zf != nullptr;
	while (ok && done < size) {
		const zip_int64_t got = zip_fread(zf, buf, std::min<uint64_t>(sizeof buf, size - done));
		ok = got > 0;
		if (ok) {
			sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
			done += uint64_t(got);
		}
	}
	maybe_problem p;
	if (!ok)
		p = zip_failure(a, zf ? zip_file_get_error(zf) : zip_get_error(za));
	if (zf)
		zip_fclose(zf);
	if (ok)
		*head = archive_entry_state{true, size, uint32_t(sum)};
	return p;
}

} // namespace

maybe_problem archive_entry_state_of(const std::string &zip_path, const std::string &entry_name,
				     archive_entry_state *state, bool *archive_exists)
{
	archive_file a(zip_path);
	a.entry_name = entry_name;
	zip_t *za;
	zip_int64_t index;
	maybe_problem p = open_entry(&a, ZIP_RDONLY | ZIP_CHECKCONS, &za, &index, state, nullptr);
	if (za)
		zip_discard(za);
	if (archive_exists)
		*archive_exists = bool(a.place.fd);
	return p;
}

maybe_problem archive_entry_head(const std::string &zip_path, const std::string &entry_name, uint64_t size,
				 archive_entry_state *head)
{
	archive_file a(zip_path);
	a.entry_name = entry_name;
	zip_t *za;
	zip_int64_t index;
	archive_entry_state whole;
	*head = {};
	maybe_problem p = open_entry(&a, ZIP_RDONLY | ZIP_CHECKCONS, &za, &index, &whole, nullptr);
	if (!za)
		return p;
	if (whole.exists && whole.size >= size)
		p = read_head(za, index, a, size, head);
	zip_discard(za);
	return p;
}

maybe_problem archive_take_back(const std::string &zip_path, const std::string &entry_name,
				const archive_entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
				const std::string &temp_suffix, const archive_owner &owner, take_back_outcome *outcome)
{
	archive_file a(zip_path);
	a.owner = owner;
	a.temp_suffix = temp_suffix;
	a.entry_name = entry_name;
	*outcome = {};
	maybe_problem p = take_back(&a, before, archive_existed, dev, ino, outcome);
	drop_temp(&a);
	// Taken back: the archive written in its place, or removed.
	outcome->acted = outcome->acted || a.committed;
	outcome->left_behind = a.left_behind;
	return p;
}
