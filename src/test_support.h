// What the unit tests (and the fuzz target) share: files in memory, what a
// file holds, text as DOS files hold it, and the program's version as the
// build gives it.
#ifndef KADROVEN_TEST_SUPPORT_H
#define KADROVEN_TEST_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>

#ifndef KADROVEN_VERSION
#error "KADROVEN_VERSION (the project's version) must be defined by the build"
#endif

// The version the program shows ("2.1").
constexpr std::string_view kadroven_version = KADROVEN_VERSION;

// A test that cannot set itself up goes no further.
[[noreturn]] inline void set_up_failed(const char *what)
{
	perror(what);
	abort();
}

// A new directory for a test's files under $TMPDIR (/tmp when unset),
// named after what (the test's module). The caller removes it
// (remove_scratch_directory).
inline std::string scratch_directory(const char *what)
{
	const char *base = getenv("TMPDIR");
	std::string path = std::string(base && *base ? base : "/tmp") + "/" + what + ".XXXXXX";
	if (!mkdtemp(path.data()))
		set_up_failed("mkdtemp");
	return path;
}

// Removes a scratch directory with all it holds. False when some of it
// stays.
inline bool remove_scratch_directory(const std::string &path)
{
	std::error_code failed;
	std::filesystem::remove_all(path, failed);
	return !failed;
}

// A new file in memory that holds text, its offset at the start. The
// caller owns the descriptor.
inline int memory_file(std::string_view text = {})
{
	const int fd = memfd_create("unit_test", MFD_CLOEXEC);
	if (fd < 0)
		set_up_failed("memfd_create");
	if (pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
		set_up_failed("a memory file's write");
	return fd;
}

// Everything the file holds, read from its start; its offset stays.
inline std::string contents(int fd)
{
	std::string s;
	char block[4096];
	ssize_t got;
	for (off_t at = 0; (got = pread(fd, block, sizeof block, at)) > 0; at += got)
		s.append(block, size_t(got));
	if (got < 0)
		set_up_failed("a file's read back");
	return s;
}

// Text with each LF as DOS files hold it: CR LF.
inline std::string dos(std::string_view text)
{
	std::string s;
	for (char c : text) {
		if (c == '\n')
			s += '\r';
		s += c;
	}
	return s;
}

#endif
