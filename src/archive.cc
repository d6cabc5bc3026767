// What the archive step decides: whether there is anything to add or to
// take back, and whether an archive is still the one the run wrote. How
// the archive is read and written is archive_zip's.
#include "archive.h"
#include "archive_zip.h"
#include "file_ops.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Decides what the archive step does, while zip_archive carries out the reading and writing. The
// writing calls, archive_add and archive_take_back, build a zip_archive, let a helper above them
// work on it, call close(), and only then collect results from it. The helpers go in a fixed
// order: locate(), the checks on the file found, an open, find(), then one change at most.
// Problems are returned at once, and an empty one means success or nothing to do.
file_problem archive_problem(const std::string &file, int error = errno)
{
	return problem("Cannot archive", file, error);
}

// For refusals where errno says nothing, such as a file of the wrong type.
file_problem archive_problem(const std::string &file, const std::string &reason)
{
	return problem("Cannot archive", file, reason);
}

maybe_problem add(zip_archive &z, const std::string &shown, int file_fd, const std::string &entry_name)
{
	if (auto p = z.locate())
		return p;
	struct stat file_st;
	if (fstat(file_fd, &file_st) != 0)
		return archive_problem("");
	if (!S_ISREG(file_st.st_mode))
		return archive_problem("", "not a regular file");
	// Compares the files themselves, not their names, so a log reached under another name or
	// through a link is still kept from being archived into itself.
	if (z.stands() && same_file(z.found(), file_st))
		return archive_problem(shown, "is the file to be archived");
	if (auto p = z.open_to_write())
		return p;
	entry_state now;
	if (auto p = z.find(entry_name, &now))
		return p;
	// An empty file with no entry yet goes on to add_file and gets an empty entry.
	if (now.exists && file_st.st_size == 0)
		return {}; // nothing to add: the entry and the archive stay as they are
	return z.add_file(file_fd, file_st);
}

maybe_problem take_back(zip_archive &z, const std::string &shown, const std::string &entry_name,
			const entry_state &before, bool archive_existed, dev_t dev, ino_t ino, take_back_outcome *out)
{
	const std::string replaced = shown + ": replaced since the run wrote it";
	const std::string changed = shown + ": the entry " + entry_name + " is not as the run left it";
	// 0 0 is what archive_add gives when it has no archive to tell, so it means unknown here and
	// the identity test below is skipped.
	const bool known = dev != 0 || ino != 0;
	if (auto p = z.locate())
		return p;
	if (!z.stands()) {
		// No archive: no entry, as before or not as the run left it.
		if (before.exists)
			out->left_alone = known ? replaced : changed;
		return {};
	}
	if (auto p = z.open_to_write())
		return p;
	entry_state now;
	if (auto p = z.find(entry_name, &now))
		return p;
	// Comes before the identity test: an archive replaced since, but with the entry already as
	// before, is nothing to do and is not reported as left alone.
	if (now == before || (!before.exists && !now.exists))
		return {};
	if (known && (z.found().st_dev != dev || z.found().st_ino != ino)) {
		out->left_alone = replaced;
		return {};
	}

	if (!before.exists) {
		// The entry exists at this point, since both being absent returned above, so a count of 1
		// means it is the only one.
		if (z.entry_count() > 1)
			return z.remove_entry();
		// The entry is all the archive holds.
		return archive_existed ? z.write_empty() : z.remove_file(&out->acted);
	}

	// The entry goes back to its first before.size bytes, once they are
	// found to be what it held.
	bool cut = false;
	maybe_problem p;
	// With before.size 100, an entry of 160 bytes goes to cut_to, while one of 80 cannot start
	// with the old content: cut stays false and the archive is reported as changed. A problem from
	// cut_to is returned without that report.
	if (now.exists && now.size >= before.size)
		p = z.cut_to(before, &cut);
	if (!p && !cut)
		out->left_alone = changed;
	return p;
}

} // namespace

std::string archive_temp_path(const std::string &zip_path, const std::string &suffix)
{
	std::string target = zip_path;
	// A failed follow puts the given path back, whatever follow_link left in target.
	if (link_may_be_followed(zip_path) && !follow_link(zip_path, &target))
		target = zip_path;
	return target + suffix;
}

std::string archive_temp_suffix()
{
	unsigned char bytes[6];
	if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
		for (unsigned char &b : bytes)
			b = (unsigned char)(rand());
	static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	std::string s = ".";
	// The remainder picks one of the 36 characters and never the terminating null: byte 37 gives
	// index 1, "b". The suffix is always seven characters long, with no "/".
	for (unsigned char b : bytes)
		s += letters[b % 36];
	return s;
}

maybe_problem archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
			  const archive_owner &owner, const std::string &temp_suffix, dev_t *dev, ino_t *ino,
			  std::string *left_behind)
{
	zip_archive z(zip_path, owner, temp_suffix);
	maybe_problem p = add(z, zip_path, file_fd, entry_name);
	z.close();
	if (left_behind)
		*left_behind = z.left_behind();
	// The archive standing at the path: the one written, or the one left
	// as it was.
	const struct stat *st = z.committed() ? &z.committed_stat() : !p && z.stands() ? &z.found() : nullptr;
	// A committed archive is told even when p holds a problem, because it already stands at the
	// path. Without a commit, a problem gives 0 0.
	if (dev)
		*dev = st ? st->st_dev : 0;
	if (ino)
		*ino = st ? st->st_ino : 0;
	return p;
}

maybe_problem remove_archive_temp(const std::string &temp_path, uid_t owner)
{
	const char *what = "Cannot remove";
	struct stat st;
	// lstat looks at the name itself, so a link there is judged as a link and its target is left
	// out of it.
	if (lstat(temp_path.c_str(), &st) != 0)
		return errno == ENOENT ? maybe_problem() : problem(what, temp_path);
	if (!own_leftover_at(temp_path, owner))
		return problem(what, temp_path, "not a temporary file of this user's");
	// The file may vanish between the check and this call; that too counts as removed.
	if (unlink(temp_path.c_str()) != 0)
		return errno == ENOENT ? maybe_problem() : problem(what, temp_path);
	if (!sync_directory(directory_of(temp_path)))
		return problem(what, temp_path);
	return {};
}

maybe_problem archive_usable(const std::string &zip_path)
{
	zip_archive z(zip_path);
	if (auto p = z.locate())
		return p;
	// Taken from z.file() after locate(), not from zip_path, so the directory checked is that of
	// the file zip_archive works on.
	std::string dir = directory_of(z.file());
	if (!may_create_in(dir))
		return archive_problem(zip_path);
	if (!z.stands())
		return {};

	struct stat dir_st;
	if (stat(dir.c_str(), &dir_st) != 0)
		return archive_problem(zip_path);
	// In a sticky directory, write permission alone does not allow another user's file to be
	// renamed over, so a directory that passed may_create_in can still refuse the replacement.
	if (!may_replace_in(dir_st, z.found()))
		return archive_problem(zip_path, "another user's file in a sticky directory");
	return z.open_to_read();
}

maybe_problem archive_entry_state_of(const std::string &zip_path, const std::string &entry_name,
				     entry_state *state, bool *archive_exists)
{
	zip_archive z(zip_path);
	*state = {};
	maybe_problem p = z.locate();
	if (!p && z.stands())
		p = z.open_to_read();
	if (!p && z.stands())
		p = z.find(entry_name, state);
	// Set even when there is a problem, so a caller can tell an unreadable archive from an absent
	// one.
	if (archive_exists)
		*archive_exists = z.stands();
	return p;
}

maybe_problem archive_entry_head(const std::string &zip_path, const std::string &entry_name, uint64_t size,
				 entry_state *head)
{
	*head = {};
	zip_archive z(zip_path);
	if (auto p = z.locate(); p || !z.stands())
		return p;
	if (auto p = z.open_to_read())
		return p;
	entry_state whole;
	if (auto p = z.find(entry_name, &whole))
		return p;
	// Asking for 100 bytes of an 80 byte entry leaves head cleared and is no problem.
	if (whole.exists && whole.size >= size)
		return z.read_head(size, head);
	return {};
}

maybe_problem archive_take_back(const std::string &zip_path, const std::string &entry_name,
				const entry_state &before, bool archive_existed, dev_t dev, ino_t ino,
				const std::string &temp_suffix, const archive_owner &owner, take_back_outcome *outcome)
{
	*outcome = {};
	zip_archive z(zip_path, owner, temp_suffix);
	maybe_problem p = take_back(z, zip_path, entry_name, before, archive_existed, dev, ino, outcome);
	z.close();
	// Taken back: the archive written in its place, or removed.
	outcome->acted = outcome->acted || z.committed();
	outcome->left_behind = z.left_behind();
	return p;
}

file_problem archiving_problem(file_problem p, const std::string &dated, const std::string &zip_path,
			       const std::string &shown, const std::string &temp)
{
	// An empty temp must not be compared: problems about the file being archived carry the name
	// "", would match it, and would be blamed on the archive.
	if (p.name == zip_path || (!temp.empty() && p.name == temp))
		p.name = shown.empty() ? zip_path : shown;
	return problem("Cannot archive", dated, named_reason(p));
}
