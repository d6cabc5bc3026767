// The seams the unit tests have in the system's calls (the test binary
// is linked with fsync and open wrapped: -Wl,--wrap=fsync,--wrap=open).
//
// The files the code under test synced, in order, each by the path
// /proc/self/fd shows for it (a directory's too) and by its identity (a
// file made nameless and linked later keeps its first path there). The
// unit tests are linked with fsync wrapped (-Wl,--wrap=fsync); the
// wrapper in src/archive_zip_test.cc records every successful sync here.
// A test clears the list, acts, and looks for the syncs its step owes.
#ifndef KADROVEN_SEAMS_TEST_SUPPORT_H
#define KADROVEN_SEAMS_TEST_SUPPORT_H

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

std::vector<std::string> &synced_paths();
std::vector<std::pair<dev_t, ino_t>> &synced_files();

// A path whose syncs fail with EIO while it is set (after the data went
// to the disk all the same, as when a disk reports its failure late).
std::string &failing_sync_path();

// While set, called with the path before each open of the code under
// test, to change what stands somewhere at that moment; it is cleared once
// it answers true (it acted). The wrapper is in src/file_ops_test.cc.
std::function<bool(const char *)> &at_next_open();

inline void forget_syncs()
{
	synced_paths().clear();
	synced_files().clear();
}

// Whether the file at path (or a file once synced under that path) was.
inline bool was_synced(const std::string &path)
{
	const std::vector<std::string> &s = synced_paths();
	if (std::find(s.begin(), s.end(), path) != s.end())
		return true;
	struct stat st;
	const std::vector<std::pair<dev_t, ino_t>> &f = synced_files();
	return stat(path.c_str(), &st) == 0 &&
	       std::find(f.begin(), f.end(), std::make_pair(st.st_dev, st.st_ino)) != f.end();
}

#endif
