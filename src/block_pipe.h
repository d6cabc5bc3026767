// The file work of a streaming pass, done beside it: a file read ahead in
// blocks, and blocks written behind to one or more files in the order they
// were handed over. Each side runs on a thread of its own, so that the
// kernel's copying overlaps the pass; without threads each read or write is
// done in the caller's thread when it asks for the next block or hands one
// over. The caller sees no difference but the timing.
//
// Whether the threads run is decided once, at the start: they do when they
// are asked for and the input holds more than one block from its offset
// (by the read limit, else by the file's size; an input of no known size
// is taken to). So a file of one block is read and written by the caller's
// thread alone, with no threads started, and so is all of a run when
// threads are not asked for or cannot be started. With one processor for
// the process there are no threads (they would only add switches); with
// two or more both sides have one: the reads and the writes together cost
// about as much as the caller's work, so on two processors the second one
// takes both.
//
// The reader may also look at each block as soon as it is read (while it
// is still in that processor's cache), through a function given to it,
// and note what it finds in a side area that goes with the block.
//
// A failure ends all the file work: once a read or a write has failed, or
// abort() was called, no further read or write starts, and the caller's
// waits end. The first failure is the one told.
//
// The worker threads block every signal, so that signals reach the
// caller's thread. They are joined by finish(), abort() and the destructor.
// One caller thread uses a pipe.
#ifndef KADROVEN_BLOCK_PIPE_H
#define KADROVEN_BLOCK_PIPE_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

struct pipe_shape {
	size_t block_size = 128 * 1024; // bytes of each read and of each block written
	unsigned read_blocks = 4;       // in flight between the reader and the caller (2 at least)
	unsigned write_blocks = 6;      // in flight between the caller and the writer (3 at least)
	bool threads = true;            // when the input holds more than a block
	unsigned processors = 0;        // those the process may use; 0: as the system tells
	size_t side_size = 0;           // bytes of each read block's side area
	// Bytes read at most, from the input's offset: the data ends there
	// (or at the end of the file, if it comes first); < 0: no limit.
	int64_t read_limit = -1;
	// After each this many bytes written to a file, the thread that writes
	// it has the kernel start writing the file back to the disk (the files
	// are to be synced when the work is done); 0: never.
	size_t write_back_every = 0;
};

// Looks at a block just read (len > 0 bytes at data) and notes what it
// finds in the side_size bytes at side. Runs on the reader's thread, one
// block at a time, in the order read.
using pipe_look = void (*)(const void *context, const char *data, size_t len, void *side);

// The caller may write the pipe_headroom bytes before the data of a block
// it was given, and read the pipe_slack bytes after it (whatever they hold).
constexpr size_t pipe_headroom = 128;
constexpr size_t pipe_slack = 64;

enum class pipe_input { data, end, failed };
enum class pipe_failure {
	none,
	memory,      // the pipe's memory could not be had (start)
	signal_mask, // the caller's signal mask could not be put back after the
		     // threads started with every signal blocked (start)
	read,        // a read of the input failed
	write,       // a write (or the start of a write-back) of an output failed
	aborted,     // abort() was called
};

// A block to be written: the caller fills data[0, len), len <= cap, and
// names the file.
struct pipe_block {
	char *data = nullptr;
	size_t len = 0;
	size_t cap = 0;
	unsigned file = 0; // index into the descriptors written
};

// A block read, as given to the caller.
struct pipe_read {
	char *data = nullptr;
	size_t len = 0;
	void *side = nullptr;
};

class block_pipe {
public:
	block_pipe() = default;
	block_pipe(const block_pipe &) = delete;
	block_pipe &operator=(const block_pipe &) = delete;
	~block_pipe();

	// Reads in_fd from its offset and writes to out_fds[i] at theirs (the
	// descriptors stay the caller's); look (which may be null) is given
	// each block read, with context. False when the pipe cannot start
	// (failure() tells why: memory or signal_mask); nothing is read then.
	bool start(int in_fd, const std::vector<int> &out_fds, const pipe_shape &shape, pipe_look look = nullptr,
		   const void *context = nullptr);

	// The next block read (len > 0); the block given out before is given
	// back. end: the data has ended (at the end of the file or the read
	// limit); failed: a failure ended the file work.
	pipe_input next_block(pipe_read *block);

	// An empty block to fill; null once a failure ended the file work.
	pipe_block *take_block();
	// Queues the block to be written (an empty one is just given back).
	void hand_block(pipe_block *b);
	// Waits until every block handed over is written, then ends the file
	// work and joins. True when nothing failed.
	bool finish();

	// Ends the file work at once: nothing more is read or written. Joins.
	void abort();

	// The first failure, the file of a failed write and the errno. Read
	// after a failed start(), finish() or abort().
	pipe_failure failure() const { return failure_; }
	unsigned failed_file() const { return failed_file_; }
	int error() const { return error_; }

private:
	struct free_memory {
		void operator()(char *p) const { std::free(p); }
	};

	static void *reader_main(void *self);
	static void *writer_main(void *self);
	void run_reader();
	void run_writer();
	// One read into the read block at index i, whose length it sets. False
	// when no read should follow (the end of the data, or a failure).
	bool read_into(unsigned i);
	bool write_out(const pipe_block &b);
	void fail(pipe_failure kind, unsigned file, int error);
	// Whether more than one block is to be read.
	bool holds_more_than_a_block() const;
	// False when the caller's signal mask could not be put back.
	bool start_threads();
	void join();

	int in_fd_ = -1;
	std::vector<int> out_fds_;
	pipe_shape shape_;
	pipe_look look_ = nullptr;
	uint64_t left_to_read_ = 0; // with a read limit: bytes the reader may still read
	const void *context_ = nullptr;
	std::atomic<bool> stopping_{false}; // a failure or abort: no more reads or writes

	// Read blocks, a ring: [tail_, tail_ + filled_) hold data; the caller
	// holds the one at tail_ while holding_.
	std::unique_ptr<char, free_memory> read_memory_;
	std::vector<char *> read_data_;
	std::vector<void *> read_side_;
	std::vector<size_t> read_len_;
	unsigned head_ = 0, tail_ = 0, filled_ = 0;
	bool holding_ = false;
	bool input_over_ = false; // no block follows those filled
	bool reader_waits_ = false, caller_waits_ = false;

	// Blocks to write: the free ones, and the queue in the order handed.
	std::unique_ptr<char, free_memory> write_memory_;
	std::vector<pipe_block> blocks_;
	std::vector<pipe_block *> free_, queue_;
	size_t queue_head_ = 0;
	std::vector<size_t> not_written_back_; // bytes per file since the last start of write-back
	bool writing_ = false;   // the writer is writing a block
	bool finishing_ = false; // no more blocks come: the writer ends when done
	bool writer_waits_ = false;

	pipe_failure failure_ = pipe_failure::none;
	unsigned failed_file_ = 0;
	int error_ = 0;

	std::mutex mutex_;
	std::condition_variable caller_wakes_, reader_wakes_, writer_wakes_;
	bool reader_threaded_ = false, writer_threaded_ = false;
	pthread_t reader_{}, writer_{};
};

#endif
