#include "archive_zip.h"
#include "archive_sources.h"
#include "file_ops.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A nameless file for the merged content in the directory of a's archive,
// with the permission bits of a's owner. Where the file system cannot make
// one, a named one is made beside the archive and removed at once; when
// that removal fails its name goes to a->left_behind.
owned_fd merge_file(archive_file *a, maybe_problem *p)
{
	const mode_t mode = a->owner.mode & 0777;
	owned_fd fd(open(directory_of(a->place.path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
	if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		std::string name = a->place.path + ".XXXXXX";
		fd = owned_fd(mkostemp(name.data(), O_CLOEXEC));
		if (fd && unlink(name.c_str()) != 0)
			note_left_behind(&a->left_behind, name);
	}
	if (!fd || fchmod(fd.get(), mode) != 0) {
		*p = archive_problem(a->shown);
		return owned_fd();
	}
	return fd;
}

// Copies the archived entry at index to out, at most limit bytes of it
// (all when limit is null); *written gets the size, *last the last byte
// copied ('\n' when none), *crc the CRC-32 of what was copied. When the
// whole entry is read, libzip checks its CRC-32.
maybe_problem copy_entry(zip_t *za, zip_int64_t index, const archive_file &a, const zip_uint64_t *limit, int out,
			 zip_uint64_t *written, char *last, uint32_t *crc)
{
	*written = 0;
	*last = '\n'; // empty content needs no line end
	uLong sum = crc32_z(0, nullptr, 0);
	char buf[65536];

	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf)
		return zip_failure(a, zip_get_error(za));
	maybe_problem p;
	for (;;) {
		zip_uint64_t want = sizeof buf;
		if (limit)
			want = std::min(want, *limit - *written);
		if (want == 0)
			break;
		zip_int64_t got = zip_fread(zf, buf, want);
		if (got < 0) {
			p = zip_failure(a, zip_file_get_error(zf));
			break;
		}
		if (got == 0)
			break;
		*last = buf[got - 1];
		if (!write_all(out, buf, size_t(got))) {
			p = archive_problem(a.shown);
			break;
		}
		*written += zip_uint64_t(got);
		sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
	}
	if (zip_fclose(zf) != 0 && !p && !limit)
		p = archive_problem(a.shown, "a damaged entry (CRC error)");
	*crc = uint32_t(sum);
	return p;
}

// Fills out with the archived entry at index, a CR LF when that does not
// end with a line end and the file has something to add, then the first
// file_size bytes of file_fd. *written gets the size.
maybe_problem merge_entry(zip_t *za, zip_int64_t index, const archive_file &a, int file_fd, zip_uint64_t file_size,
			  int out, zip_uint64_t *written)
{
	auto write_out = [&](const void *data, size_t n) -> maybe_problem {
		if (!write_all(out, data, n))
			return archive_problem(a.shown);
		*written += n;
		return {};
	};
	char last;
	uint32_t crc;
	if (auto p = copy_entry(za, index, a, nullptr, out, written, &last, &crc))
		return p;

	char buf[65536];
	for (zip_uint64_t done = 0; done < file_size;) {
		ssize_t got = pread_some(file_fd, buf, size_t(std::min<zip_uint64_t>(sizeof buf, file_size - done)),
					 off_t(done));
		if (got <= 0) // a failure of the file being archived
			return got < 0 ? archive_problem("") : archive_problem("", "got shorter while it was read");
		if (done == 0 && last != '\n')
			if (auto p = write_out("\r\n", 2))
				return p;
		if (auto p = write_out(buf, size_t(got)))
			return p;
		done += zip_uint64_t(got);
	}
	return {};
}

// Opens the archive in a: for writing (flags ZIP_CREATE or 0) or for
// reading (ZIP_RDONLY | ZIP_CHECKCONS). Null, with *p, when it cannot be
// opened; the source is then freed.
zip_t *open_archive(archive_file *a, int flags, maybe_problem *p)
{
	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = zip_source_function_create(archive_source, a, &error);
	zip_t *za = src ? zip_open_from_source(src, flags, &error) : nullptr;
	if (!za) {
		*p = zip_failure(*a, &error);
		if (src)
			zip_source_free(src);
	}
	zip_error_fini(&error);
	return za;
}

// Writes the archive open in za: the new one stands at its path once this
// has no problem. zip_close or zip_discard is done.
maybe_problem close_archive(zip_t *za, archive_file *a, const entry_data *data)
{
	if (zip_close(za) != 0) {
		file_problem p = zip_failure(*a, zip_get_error(za), data);
		zip_discard(za);
		return p;
	}
	return {};
}

// Puts data in as the content of the entry at index (a new one named
// entry_name when index is negative), deflated, with the external
// attributes given (none given: kept), and writes the archive. zip_close
// or zip_discard is done.
maybe_problem write_entry(zip_t *za, archive_file *a, zip_int64_t index, entry_data *data,
			  const zip_uint32_t *attributes)
{
	a->entry = data;
	zip_source_t *src = zip_source_function(za, entry_source, data);
	bool ok = src != nullptr;
	if (ok && index >= 0)
		ok = zip_file_replace(za, zip_uint64_t(index), src, 0) == 0;
	else if (ok)
		ok = (index = zip_file_add(za, a->entry_name.c_str(), src, ZIP_FL_ENC_GUESS)) >= 0;
	if (!ok && src)
		zip_source_free(src);
	if (!ok || zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0 ||
	    (attributes &&
	     zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, *attributes) != 0)) {
		file_problem p = zip_problem(*a, zip_get_error(za));
		zip_discard(za);
		return p;
	}
	return close_archive(za, a, data);
}
