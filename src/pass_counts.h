// The line counts of a pass. Written by the pass alone, after each stretch
// of the log; another thread (the status screen) may read them at any
// time. Lines stripped is read - written. The pass stores read, then
// written with release; a reader that loads written with acquire, then
// read, sees a read count at least as new as the written one, and so never
// more lines written than read.
#ifndef KADROVEN_PASS_COUNTS_H
#define KADROVEN_PASS_COUNTS_H

#include <atomic>
#include <cstdint>

struct pass_counts {
	std::atomic<uint64_t> read{0};    // lines the pass has finished with
	std::atomic<uint64_t> written{0}; // lines the pass wrote to the working copy
};

#endif
