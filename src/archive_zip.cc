// An archive open through libzip: its entries found, copied, merged and
// cut back, and the archive written once through archive_io.
#include "archive_zip.h"
#include "archive_zip_io.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libzip's own failures (no system call of ours failed) in short words.
std::string zip_text(zip_error_t *error)
{
	switch (zip_error_code_zip(error)) {
	case ZIP_ER_NOZIP:
		return "not a ZIP archive";
	case ZIP_ER_INCONS:
		return "a damaged ZIP archive";
	case ZIP_ER_CRC:
		return "a damaged entry (CRC error)";
	case ZIP_ER_MEMORY:
		return strerror(ENOMEM);
	default:
		return zip_error_strerror(error);
	}
}

} // namespace

// The archive open (za, null when none is), the entry found in it, and
// the file libzip reads and writes it through.
struct zip_archive::state {
	archive_io io;
	zip_t *za = nullptr;
	std::string entry_name;
	zip_int64_t index = -1;
	time_t mtime = 0;

	state(const std::string &shown, const archive_owner &owner, const std::string &suffix)
		: io(shown, owner, suffix)
	{
	}

	void discard()
	{
		if (za)
			zip_discard(za);
		za = nullptr;
	}

	// libzip's failure, told of the archive: "LOGS.ZIP: not a ZIP archive".
	file_problem zip_problem(zip_error_t *error) const { return archive_problem(io.shown(), zip_text(error)); }

	// What a failed libzip call is told as: the first failure of one of
	// our calls (the entry data's, when given, after the archive's), else
	// libzip's own.
	file_problem zip_failure(zip_error_t *error, const entry_data *data = nullptr) const
	{
		if (io.failure())
			return *io.failure();
		if (data && data->failure)
			return *data->failure;
		return zip_problem(error);
	}

	maybe_problem open(int flags);
	owned_fd merge_file(maybe_problem *p);
	// What copy_entry copied: its size, CRC-32 and last byte ('\n' when
	// none: empty content needs no line end).
	struct copied {
		zip_uint64_t size = 0;
		uint32_t crc = 0;
		char last = '\n';
	};
	maybe_problem copy_entry(const zip_uint64_t *limit, int out, copied *c);
	maybe_problem merge_entry(int file_fd, zip_uint64_t file_size, int out, zip_uint64_t *written);
	maybe_problem close_archive(const entry_data *data);
	maybe_problem write_entry(entry_data *data, const zip_uint32_t *attributes);
};

maybe_problem zip_archive::state::open(int flags)
{
	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = io.source(&error);
	za = src ? zip_open_from_source(src, flags, &error) : nullptr;
	maybe_problem p;
	if (!za) {
		p = zip_failure(&error);
		if (src)
			zip_source_free(src);
	}
	zip_error_fini(&error);
	return p;
}

// A nameless file for new content in the archive's directory, with the
// owner's permission bits. Where the file system cannot make one, a named
// one is made beside the archive and removed at once (named as left behind
// when that fails). None, with *p, when it cannot be made.
owned_fd zip_archive::state::merge_file(maybe_problem *p)
{
	const mode_t mode = io.owner().mode & 0777;
	const std::string &path = io.place().path;
	owned_fd fd(::open(directory_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
	if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		std::string name = path + ".XXXXXX";
		fd = owned_fd(mkostemp(name.data(), O_CLOEXEC));
		if (fd && unlink(name.c_str()) != 0)
			io.note_left_behind(name);
	}
	if (!fd || fchmod(fd.get(), mode) != 0) {
		*p = archive_problem(io.shown());
		return owned_fd();
	}
	return fd;
}

// Copies the entry found to out, at most limit bytes of it (all when limit
// is null), into *c. When the whole entry is read, libzip checks its
// CRC-32.
maybe_problem zip_archive::state::copy_entry(const zip_uint64_t *limit, int out, copied *c)
{
	*c = {};
	uLong sum = crc32_z(0, nullptr, 0);
	char buf[65536];

	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf)
		return zip_failure(zip_get_error(za));
	maybe_problem p;
	for (;;) {
		zip_uint64_t want = sizeof buf;
		if (limit)
			want = std::min(want, *limit - c->size);
		if (want == 0)
			break;
		zip_int64_t got = zip_fread(zf, buf, want);
		if (got < 0) {
			p = zip_failure(zip_file_get_error(zf));
			break;
		}
		if (got == 0)
			break;
		c->last = buf[got - 1];
		if (!write_all(out, buf, size_t(got))) {
			p = archive_problem(io.shown());
			break;
		}
		c->size += zip_uint64_t(got);
		sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
	}
	if (zip_fclose(zf) != 0 && !p && !limit)
		p = archive_problem(io.shown(), "a damaged entry (CRC error)");
	c->crc = uint32_t(sum);
	return p;
}

// Fills out with the entry found, a CR LF when that does not end with a
// line end and the file has something to add, then the first file_size
// bytes of file_fd. *written gets the size.
maybe_problem zip_archive::state::merge_entry(int file_fd, zip_uint64_t file_size, int out, zip_uint64_t *written)
{
	auto write_out = [&](const void *data, size_t n) -> maybe_problem {
		if (!write_all(out, data, n))
			return archive_problem(io.shown());
		*written += n;
		return {};
	};
	copied entry;
	if (auto p = copy_entry(nullptr, out, &entry))
		return p;
	*written = entry.size;

	char buf[65536];
	for (zip_uint64_t done = 0; done < file_size;) {
		ssize_t got = pread_some(file_fd, buf, size_t(std::min<zip_uint64_t>(sizeof buf, file_size - done)),
					 off_t(done));
		if (got <= 0) // a failure of the file being archived
			return got < 0 ? archive_problem("") : archive_problem("", "got shorter while it was read");
		if (done == 0 && entry.last != '\n')
			if (auto p = write_out("\r\n", 2))
				return p;
		if (auto p = write_out(buf, size_t(got)))
			return p;
		done += zip_uint64_t(got);
	}
	return {};
}

// Writes the archive open: the new one stands at its path once this has
// no problem. The archive is let go either way.
maybe_problem zip_archive::state::close_archive(const entry_data *data)
{
	zip_t *closing = za;
	za = nullptr;
	if (zip_close(closing) != 0) {
		file_problem p = zip_failure(zip_get_error(closing), data);
		zip_discard(closing);
		return p;
	}
	return {};
}

// Puts data in as the content of the entry found (a new one named
// entry_name when none was), deflated, with the external attributes given
// (none given: kept), and writes the archive.
maybe_problem zip_archive::state::write_entry(entry_data *data, const zip_uint32_t *attributes)
{
	io.expect(entry_name, data);
	zip_source_t *src = zip_source_function(za, entry_source, data);
	bool ok = src != nullptr;
	if (ok && index >= 0)
		ok = zip_file_replace(za, zip_uint64_t(index), src, 0) == 0;
	else if (ok)
		ok = (index = zip_file_add(za, entry_name.c_str(), src, ZIP_FL_ENC_GUESS)) >= 0;
	if (!ok && src)
		zip_source_free(src);
	if (!ok || zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0 ||
	    (attributes &&
	     zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, *attributes) != 0)) {
		file_problem p = zip_problem(zip_get_error(za));
		discard();
		return p;
	}
	return close_archive(data);
}

zip_archive::zip_archive(const std::string &shown, const archive_owner &owner, const std::string &temp_suffix)
	: s_(std::make_unique<state>(shown, owner, temp_suffix))
{
}

zip_archive::~zip_archive()
{
	close();
}

maybe_problem zip_archive::locate()
{
	return s_->io.locate();
}

bool zip_archive::stands() const
{
	return bool(s_->io.place().fd);
}

const struct stat &zip_archive::found() const
{
	return s_->io.place().st;
}

const std::string &zip_archive::file() const
{
	return s_->io.place().path;
}

maybe_problem zip_archive::open_to_read()
{
	return s_->open(ZIP_RDONLY | ZIP_CHECKCONS);
}

maybe_problem zip_archive::open_to_write()
{
	return s_->open(ZIP_CREATE);
}

maybe_problem zip_archive::find(const std::string &name, entry_state *now)
{
	state &s = *s_;
	*now = {};
	s.entry_name = name;
	s.mtime = 0;
	s.index = find_entry(s.za, name);
	if (s.index < 0)
		return {};
	zip_stat_t st;
	if (zip_stat_index(s.za, zip_uint64_t(s.index), 0, &st) != 0 ||
	    (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC)) != (ZIP_STAT_SIZE | ZIP_STAT_CRC))
		return s.zip_problem(zip_get_error(s.za));
	*now = entry_state{true, st.size, st.crc};
	s.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
	return {};
}

int64_t zip_archive::entry_count() const
{
	return zip_get_num_entries(s_->za, 0);
}

maybe_problem zip_archive::read_head(uint64_t size, entry_state *head)
{
	state &s = *s_;
	zip_file_t *zf = zip_fopen_index(s.za, zip_uint64_t(s.index), 0);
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
		p = s.zip_failure(zf ? zip_file_get_error(zf) : zip_get_error(s.za));
	if (zf)
		zip_fclose(zf);
	if (ok)
		*head = entry_state{true, size, uint32_t(sum)};
	return p;
}

maybe_problem zip_archive::add_file(int file_fd, const struct stat &st)
{
	state &s = *s_;
	// The entry's data and the merged file live until the archive is
	// written.
	entry_data data;
	data.fd = file_fd;
	data.size = zip_uint64_t(st.st_size);
	data.mtime = st.st_mtime;
	owned_fd merged;
	if (s.index >= 0) {
		maybe_problem p;
		merged = s.merge_file(&p);
		zip_uint64_t merged_size = 0;
		if (merged)
			p = s.merge_entry(file_fd, data.size, merged.get(), &merged_size);
		if (p) {
			s.discard();
			return p;
		}
		data.fd = merged.get();
		data.size = merged_size;
		data.name = s.io.shown();
	}
	// The entry records the file's permission bits, as an archiver
	// reading the file would.
	zip_uint32_t attributes = zip_uint32_t(S_IFREG | (st.st_mode & 0777)) << 16;
	return s.write_entry(&data, &attributes);
}

maybe_problem zip_archive::cut_to(const entry_state &before, bool *cut)
{
	state &s = *s_;
	*cut = false;
	maybe_problem p;
	owned_fd merged = s.merge_file(&p);
	state::copied head;
	if (merged)
		p = s.copy_entry(&before.size, merged.get(), &head);
	if (p || head.size != before.size || head.crc != before.crc) {
		s.discard();
		return p;
	}
	*cut = true;
	entry_data data;
	data.fd = merged.get();
	data.size = before.size;
	data.mtime = s.mtime;
	data.name = s.io.shown();
	return s.write_entry(&data, nullptr);
}

maybe_problem zip_archive::remove_entry()
{
	state &s = *s_;
	s.io.expect(s.entry_name, nullptr);
	if (zip_delete(s.za, zip_uint64_t(s.index)) != 0) {
		file_problem p = s.zip_problem(zip_get_error(s.za));
		s.discard();
		return p;
	}
	return s.close_archive(nullptr);
}

void zip_archive::close()
{
	s_->discard();
	// libzip has freed its source by now; what may be left is ours.
	s_->io.drop_temp();
}

maybe_problem zip_archive::write_empty()
{
	close();
	state &s = *s_;
	// The end of central directory record alone.
	const unsigned char empty[22] = {'P', 'K', 5, 6};
	s.io.expect(s.entry_name, nullptr);
	if (!s.io.write_whole(empty, sizeof empty))
		return s.zip_failure(s.io.error());
	return {};
}

maybe_problem zip_archive::remove_file(bool *removed)
{
	close();
	const std::string &shown = s_->io.shown();
	const file_place &place = s_->io.place();
	struct stat now;
	if (lstat(place.path.c_str(), &now) != 0 || !same_file(now, place.st))
		return archive_problem(shown, "replaced while it was opened");
	if (unlink(place.path.c_str()) != 0)
		return archive_problem(shown);
	*removed = true;
	if (!sync_directory(directory_of(place.path)))
		return archive_problem(shown);
	return {};
}

bool zip_archive::committed() const
{
	return s_->io.committed();
}

const struct stat &zip_archive::committed_stat() const
{
	return s_->io.committed_stat();
}

const std::string &zip_archive::left_behind() const
{
	return s_->io.left_behind();
}
