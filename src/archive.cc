// Moving a file into a ZIP archive with libzip: the archive is opened
// through the sources of archive_sources.h and written as
// archive_commit.h tells.
//
// When the archive already holds an entry of the same name, the merged
// content is built in an unnamed temporary file in the archive's
// directory, so memory does not grow with the sizes of the entry or of the
// file.
#include "archive.h"
#include "archive_commit.h"
#include "archive_zip.h"
#include "file_ops.h"

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

maybe_problem add(archive_file *a, int file_fd)
{
	const std::string &shown = a->shown;
	if (auto p = locate_archive(shown, &a->place))
		return p;
	struct stat file_st;
	if (fstat(file_fd, &file_st) != 0)
		return archive_problem("");
	if (!S_ISREG(file_st.st_mode))
		return archive_problem("", "not a regular file");
	if (a->place.fd && same_file(a->place.st, file_st))
		return archive_problem(shown, "is the file to be archived");
	maybe_problem p;
	zip_t *za = open_archive(a, ZIP_CREATE, &p);
	if (!za)
		return p;

	// From here on the archive owns its source; every way out goes
	// through zip_close or zip_discard. The entry's data and the merged
	// file live until then.
	entry_data data;
	data.fd = file_fd;
	data.size = zip_uint64_t(file_st.st_size);
	data.mtime = file_st.st_mtime;
	owned_fd merged;
	zip_int64_t index = find_entry(za, a->entry_name);
	if (index >= 0) {
		if (data.size == 0) {
			// Nothing to add: the entry and the archive stay as they are.
			zip_discard(za);
			return {};
		}
		merged = merge_file(a, &p);
		zip_uint64_t merged_size = 0;
		if (merged)
			p = merge_entry(za, index, *a, file_fd, data.size, merged.get(), &merged_size);
		if (p) {
			zip_discard(za);
			return p;
		}
		data.fd = merged.get();
		data.size = merged_size;
		data.name = shown;
	}
	// The entry records the file's permission bits, as an archiver
	// reading the file would.
	zip_uint32_t attributes = zip_uint32_t(S_IFREG | (file_st.st_mode & 0777)) << 16;
	return write_entry(za, a, index, &data, &attributes);
}

} // namespace

std::string archive_temp_path(const std::string &zip_path, const std::string &suffix)
{
	std::string target = zip_path;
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
	for (unsigned char b : bytes)
		s += letters[b % 36];
	return s;
}

maybe_problem archive_add(const std::string &zip_path, int file_fd, const std::string &entry_name,
			  const archive_owner &owner, const std::string &temp_suffix, dev_t *dev, ino_t *ino,
			  std::string *left_behind)
{
	archive_file a(zip_path);
	a.owner = owner;
	a.temp_suffix = temp_suffix;
	a.entry_name = entry_name;
	maybe_problem p = add(&a, file_fd);
	// libzip has freed its sources by now; what may be left is ours.
	drop_temp(&a);
	if (left_behind)
		*left_behind = a.left_behind;
	// The archive standing at the path: the one written, or the one left
	// as it was.
	const struct stat *st = a.committed ? &a.committed_st : !p && a.place.fd ? &a.place.st : nullptr;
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
	if (lstat(temp_path.c_str(), &st) != 0)
		return errno == ENOENT ? maybe_problem() : problem(what, temp_path);
	if (!own_stray(temp_path, owner, &st))
		return problem(what, temp_path, "not a temporary file of this user's");
	if (unlink(temp_path.c_str()) != 0)
		return errno == ENOENT ? maybe_problem() : problem(what, temp_path);
	if (!sync_directory(directory_of(temp_path)))
		return problem(what, temp_path);
	return {};
}

maybe_problem archive_usable(const std::string &zip_path)
{
	archive_file a(zip_path);
	if (auto p = locate_archive(zip_path, &a.place))
		return p;
	std::string dir = directory_of(a.place.path);
	if (!may_create_in(dir))
		return archive_problem(zip_path);
	if (!a.place.fd)
		return {};

	struct stat dir_st;
	if (stat(dir.c_str(), &dir_st) != 0)
		return archive_problem(zip_path);
	if (!may_replace_in(dir_st, a.place.st))
		return archive_problem(zip_path, "another user's file in a sticky directory");

	maybe_problem p;
	zip_t *za = open_archive(&a, ZIP_RDONLY | ZIP_CHECKCONS, &p);
	if (!za)
		return p;
	zip_discard(za);
	return {};
}
