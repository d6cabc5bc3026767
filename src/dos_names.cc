#include "dos_names.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace {

char folded(char c)
{
	return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool has_letter(std::string_view name)
{
	for (char c : name)
		if (folded(c) >= 'A' && folded(c) <= 'Z')
			return true;
	return false;
}

// A directory being read; closed when it goes.
class dir_reader {
public:
	explicit dir_reader(const std::string &path) : dir_(opendir(path.c_str())) {}
	~dir_reader()
	{
		if (dir_)
			(void)closedir(dir_); // only read: nothing to lose
	}
	dir_reader(const dir_reader &) = delete;
	dir_reader &operator=(const dir_reader &) = delete;

	explicit operator bool() const { return dir_ != nullptr; }
	DIR *get() const { return dir_; }

private:
	DIR *dir_;
};

// Whether an entry of a directory may be taken for a name someone typed:
// not when it stands in a sticky directory that others may write and
// belongs neither to this process's user nor to the directory's owner.
bool may_be_taken(const struct stat &dir, const struct stat &entry)
{
	bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
	return !shared || entry.st_uid == geteuid() || entry.st_uid == dir.st_uid;
}

// The one entry of dir that differs from name only in letter case and may
// be taken; none when there is no such entry, or two or more.
std::optional<std::string> case_variant(const std::string &dir, const std::string &name)
{
	if (!has_letter(name))
		return {};
	dir_reader d(dir);
	if (!d)
		return {};
	std::optional<std::string> found;
	for (;;) {
		errno = 0;
		const struct dirent *e = readdir(d.get());
		if (!e) {
			if (errno != 0)
				return {};
			break;
		}
		if (!same_but_case(e->d_name, name))
			continue;
		if (found)
			return {}; // two or more: as if none
		found = e->d_name;
	}
	if (!found)
		return {};
	struct stat dir_st, entry_st;
	if (fstat(dirfd(d.get()), &dir_st) != 0 ||
	    fstatat(dirfd(d.get()), found->c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0)
		return {};
	if (!may_be_taken(dir_st, entry_st))
		return {};
	return found;
}

} // namespace

bool same_but_case(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (folded(a[i]) != folded(b[i]))
			return false;
	return true;
}

std::string path_as_found(const std::string &path)
{
	std::string found;
	size_t at = 0;
	if (!path.empty() && path[0] == '/') {
		found = "/";
		at = 1;
	}
	while (at < path.size()) {
		size_t end = path.find('/', at);
		if (end == std::string::npos)
			end = path.size();
		const std::string name = path.substr(at, end - at);
		const std::string dir = found.empty() ? "." : found;
		std::string as_given = found + name;
		struct stat st;
		if (name.empty() || name == "." || name == ".." || lstat(as_given.c_str(), &st) == 0) {
			found = as_given;
		} else {
			std::optional<std::string> variant;
			if (errno == ENOENT)
				variant = case_variant(dir, name);
			if (!variant)
				return found + path.substr(at);
			found += *variant;
		}
		if (end < path.size())
			found += '/';
		at = end + 1;
	}
	return found;
}
