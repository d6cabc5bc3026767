#include "archive_zip.h"
#include "archive_sources.h"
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

// A nameless file for the merged content in dir, with the permission bits
// mode. Where the file system cannot make one, a named one is made and
// removed at once; when that removal fails its name goes to *left_behind.
owned_fd merge_file(const std::string &dir, const std::string &beside, mode_t mode, const std::string &shown,
		    std::string *left_behind, std::string *why)
{
	owned_fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
	if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		std::string name = beside + ".XXXXXX";
		fd = owned_fd(mkostemp(name.data(), O_CLOEXEC));
		if (fd && unlink(name.c_str()) != 0)
			note_left_behind(left_behind, name);
	}
	if (!fd || fchmod(fd.get(), mode) != 0) {
		*why = reason_of(shown, errno);
		return owned_fd();
	}
	return fd;
}

// Copies the archived entry at index to out, at most limit bytes of it
// (all when limit is null); *written gets the size, *last the last byte
// copied ('\n' when none), *crc the CRC-32 of what was copied. When the
// whole entry is read, libzip checks its CRC-32.
bool copy_entry(zip_t *za, zip_int64_t index, archive_file *a, const zip_uint64_t *limit, int out,
		zip_uint64_t *written, char *last, uint32_t *crc, std::string *why)
{
	const std::string &shown = a->shown;
	*written = 0;
	*last = '\n'; // empty content needs no line end
	uLong sum = crc32_z(0, nullptr, 0);
	char buf[65536];

	zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
	if (!zf) {
		*why = !a->why.empty() ? a->why : shown + ": " + zip_text(zip_get_error(za));
		return false;
	}
	bool ok = true;
	for (;;) {
		zip_uint64_t want = sizeof buf;
		if (limit)
			want = std::min(want, *limit - *written);
		if (want == 0)
			break;
		zip_int64_t got = zip_fread(zf, buf, want);
		if (got < 0) {
			*why = !a->why.empty() ? a->why : shown + ": " + zip_text(zip_file_get_error(zf));
			ok = false;
			break;
		}
		if (got == 0)
			break;
		*last = buf[got - 1];
		if (!write_all(out, buf, size_t(got))) {
			*why = reason_of(shown, errno);
			ok = false;
			break;
		}
		*written += zip_uint64_t(got);
		sum = crc32_z(sum, reinterpret_cast<const Bytef *>(buf), size_t(got));
	}
	if (zip_fclose(zf) != 0 && ok && !limit) {
		*why = shown + ": a damaged entry (CRC error)";
		ok = false;
	}
	*crc = uint32_t(sum);
	return ok;
}

// Fills out with the archived entry at index, a CR LF when that does not
// end with a line end and the file has something to add, then the first
// file_size bytes of file_fd. *written gets the size.
bool merge_entry(zip_t *za, zip_int64_t index, archive_file *a, int file_fd, zip_uint64_t file_size, int out,
		 zip_uint64_t *written, std::string *why)
{
	const std::string &shown = a->shown;
	auto write_out = [&](const void *data, size_t n) {
		if (!write_all(out, data, n)) {
			*why = reason_of(shown, errno);
			return false;
		}
		*written += n;
		return true;
	};
	char last;
	uint32_t crc;
	if (!copy_entry(za, index, a, nullptr, out, written, &last, &crc, why))
		return false;

	char buf[65536];
	for (zip_uint64_t done = 0; done < file_size;) {
		ssize_t got = pread_some(file_fd, buf, size_t(std::min<zip_uint64_t>(sizeof buf, file_size - done)),
					 off_t(done));
		if (got <= 0) {
			*why = got < 0 ? strerror(errno) : "got shorter while it was read";
			return false;
		}
		if (done == 0 && last != '\n' && !write_out("\r\n", 2))
			return false;
		if (!write_out(buf, size_t(got)))
			return false;
		done += zip_uint64_t(got);
	}
	return true;
}

// Opens the archive in a: for writing (flags ZIP_CREATE or 0) or for
// reading (ZIP_RDONLY | ZIP_CHECKCONS). Null, with *why, when it cannot be
// opened; the source is then freed.
zip_t *open_archive(archive_file *a, int flags, std::string *why)
{
	zip_error_t error;
	zip_error_init(&error);
	zip_source_t *src = zip_source_function_create(archive_source, a, &error);
	zip_t *za = src ? zip_open_from_source(src, flags, &error) : nullptr;
	if (!za) {
		*why = !a->why.empty() ? a->why : a->shown + ": " + zip_text(&error);
		if (src)
			zip_source_free(src);
	}
	zip_error_fini(&error);
	return za;
}

// Writes the archive open in za: the new one stands at its path once this
// is true. zip_close or zip_discard is done.
bool close_archive(zip_t *za, archive_file *a, const entry_data *data, std::string *why)
{
	if (zip_close(za) != 0) {
		*why = !a->why.empty()		   ? a->why
		       : data && !data->why.empty() ? data->why
						    : a->shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	return true;
}

// Puts data in as the content of the entry at index (a new one named
// entry_name when index is negative), deflated, with the external
// attributes given (none given: kept), and writes the archive. zip_close
// or zip_discard is done.
bool write_entry(zip_t *za, archive_file *a, zip_int64_t index, entry_data *data, const zip_uint32_t *attributes,
		 std::string *why)
{
	const std::string &shown = a->shown;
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
		*why = shown + ": " + zip_text(zip_get_error(za));
		zip_discard(za);
		return false;
	}
	return close_archive(za, a, data, why);
}
