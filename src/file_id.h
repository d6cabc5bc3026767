// Small facts about files that the run's record holds and the archive step
// hands back: a file's identity, an archive entry as it stands, and whom
// the archive is given to. Nothing here depends on anything else.
#ifndef KADROVEN_FILE_ID_H
#define KADROVEN_FILE_ID_H

#include <cstdint>
#include <sys/types.h>

struct file_id {
	uint64_t dev = 0, ino = 0;
	bool operator==(const file_id &) const = default;
};

// An archive entry as it stands: its length and CRC-32 when it exists.
struct entry_state {
	bool exists = false;
	uint64_t size = 0;
	uint32_t crc = 0;
	bool operator==(const entry_state &) const = default;
};

// The owner, group and permission bits an archive is given: the log's.
struct archive_owner {
	uid_t uid;
	gid_t gid;
	mode_t mode; // only the permission bits (0777) count
};

#endif
