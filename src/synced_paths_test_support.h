// The files the code under test synced, in order, each by the path
// /proc/self/fd shows for it (a directory's too). The unit tests are
// linked with fsync wrapped (-Wl,--wrap=fsync); the wrapper in
// src/archive_zip_test.cc records every successful sync here. A test
// clears the list, acts, and looks for the syncs its step owes.
#ifndef KADROVEN_SYNCED_PATHS_TEST_SUPPORT_H
#define KADROVEN_SYNCED_PATHS_TEST_SUPPORT_H

#include <algorithm>
#include <string>
#include <vector>

std::vector<std::string> &synced_paths();

// A path whose syncs fail with EIO while it is set (after the data went
// to the disk all the same, as when a disk reports its failure late).
std::string &failing_sync_path();

inline bool was_synced(const std::string &path)
{
	const std::vector<std::string> &s = synced_paths();
	return std::find(s.begin(), s.end(), path) != s.end();
}

#endif
