// Small file operations shared by the run, the archive step and the screen.
#ifndef KADROVEN_FILE_OPS_H
#define KADROVEN_FILE_OPS_H

#include <cstddef>
#include <string>

// Writes all n bytes at data to fd, going on after short writes and EINTR.
// False (with errno set) when a write fails.
bool write_all(int fd, const void *data, size_t n);

// The directory a path names a file in: "." for a bare name.
std::string directory_of(const std::string &path);

// Syncs a directory, so that the names made or removed in it last. False
// (with errno set) when that failed.
bool sync_directory(const std::string &dir);

#endif
