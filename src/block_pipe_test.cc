#include "block_pipe.h"
#include "file_ops.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The letters repeat only after 26 bytes (a, h, o, v, c, ...), since 7 and 26 share no factor.
// Blocks swapped or lost therefore show in a comparison, unless the shift is a multiple of 26.
std::string sample(size_t n)
{
	std::string s(n, ' ');
	for (size_t i = 0; i < n; ++i)
		s[i] = char('a' + i * 7 % 26);
	return s;
}

// processors: those the pipe is told the process may use.
pipe_shape shape_of(size_t block, bool threads, unsigned processors = 4)
{
	pipe_shape shape;
	shape.block_size = block;
	shape.threads = threads;
	shape.processors = processors;
	return shape;
}

// Who does the file work by the processors there are: threads for the
// reads and the writes (4 and 2), or the caller alone (1).
struct layout {
	const char *what;
	unsigned processors;
};
const layout layouts[] = {{"threads on four", 4}, {"threads on two", 2}, {"inline", 1}};

// The threads of the process now.
size_t threads_now()
{
	size_t n = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
		(void)entry;
		++n;
	}
	return n;
}

// The threads of the process once those just joined are gone (a joined
// thread may stay listed for a moment).
size_t threads_settled()
{
	size_t n = threads_now();
	for (int same = 0, tries = 0; same < 10 && tries < 1000; ++tries) {
		usleep(1000);
		const size_t now = threads_now();
		same = now == n ? same + 1 : 0;
		n = now;
	}
	return n;
}

// A look that notes each block's length in its side area and on which
// threads it ran.
struct look_log {
	// Taken where the log is constructed, so a log must be made on the thread that calls the pipe.
	pthread_t caller = pthread_self();
	bool on_caller = false, elsewhere = false;
	// Only ever narrowed from true, so it also holds when no other thread ran the look.
	bool elsewhere_all_signals_blocked = true;
};

void note_length(const void *context, const char *, size_t len, void *side)
{
	// The pipe passes its context as const; the logs given here are not const objects, so writing
	// through the cast is allowed.
	auto *log = static_cast<look_log *>(const_cast<void *>(context));
	if (pthread_equal(pthread_self(), log->caller)) {
		log->on_caller = true;
	} else {
		sigset_t now;
		// With a null set the mask is only read, not changed.
		pthread_sigmask(SIG_SETMASK, nullptr, &now);
		log->elsewhere = true;
		log->elsewhere_all_signals_blocked = log->elsewhere_all_signals_blocked && sigismember(&now, SIGINT) &&
						     sigismember(&now, SIGTERM) && sigismember(&now, SIGHUP);
	}
	// Needs a side_size of at least sizeof(size_t), which each test using this look sets.
	memcpy(side, &len, sizeof len);
}

// Reads everything through the pipe; the blocks' bytes one after the other.
// noted: each block's side area holds its length.
std::string read_all(block_pipe &pipe, pipe_input *last, bool noted = false)
{
	std::string got;
	pipe_read block;
	// Each call gives the block before back to the reader, so its bytes are copied out first. The
	// loop ends on end and on failed alike; *last tells which.
	while ((*last = pipe.next_block(&block)) == pipe_input::data) {
		EXPECT_GT(block.len, 0u);
		got.append(block.data, block.len);
		// What the look noted goes with its block.
		if (noted) {
			size_t len;
			memcpy(&len, block.side, sizeof len);
			EXPECT_EQ(len, block.len);
		}
		// The room before and after the block is the caller's.
		memset(block.data - pipe_headroom, 'h', pipe_headroom);
		// Volatile keeps the read although its value is dropped. The slack is counted from len, so
		// after a short block it begins inside the block's own room.
		volatile char after = block.data[block.len + pipe_slack - 1];
		(void)after;
	}
	return got;
}

} // namespace

TEST(BlockPipe, ReadsTheFileInOrderAndLooksAtEachBlock)
{
	const std::string data = sample(10000);
	// Threads asked for on one processor, on two and on four; none asked for.
	for (unsigned processors : {1u, 2u, 4u, 0u})
		for (size_t block : {size_t(1), size_t(100), size_t(4096), size_t(128 * 1024)}) {
			const bool threads = processors > 0;
			SCOPED_TRACE(testing::Message() << "block " << block << ", " << processors << " processors");
			owned_fd in(memory_file(data));
			block_pipe pipe;
			look_log log;
			pipe_shape shape = shape_of(block, threads, threads ? processors : 4);
			shape.side_size = sizeof(size_t);
			ASSERT_TRUE(pipe.start(in.get(), {}, shape, note_length, &log));
			pipe_input last;
			EXPECT_EQ(read_all(pipe, &last, true), data);
			EXPECT_EQ(last, pipe_input::end);
			EXPECT_TRUE(pipe.finish());
			// With threads asked for, a processor for them and more than a
			// block in the file, every block is read by a thread that
			// takes no signal; else by the caller.
			const bool threaded = threads && processors > 1 && block < data.size();
			EXPECT_EQ(log.on_caller, !threaded);
			EXPECT_EQ(log.elsewhere, threaded);
			EXPECT_TRUE(log.elsewhere_all_signals_blocked);
		}
}

TEST(BlockPipe, ReadsNoFurtherThanItsLimit)
{
	const std::string data = sample(5000);
	// Around the block size of 700: 0 reads nothing, 699 and 700 fit one block and stay inline,
	// 3001 leaves 201 bytes to ask for after four full blocks, and 9000 lies past the end of the
	// data.
	for (bool threads : {true, false})
		for (int64_t limit : {int64_t(0), int64_t(1), int64_t(699), int64_t(700), int64_t(3001), int64_t(9000)}) {
			SCOPED_TRACE(testing::Message() << "limit " << limit << (threads ? ", threads" : ""));
			owned_fd in(memory_file(data));
			block_pipe pipe;
			pipe_shape shape = shape_of(700, threads);
			shape.read_limit = limit;
			ASSERT_TRUE(pipe.start(in.get(), {}, shape));
			pipe_input last;
			const size_t expected = std::min(size_t(limit), data.size());
			EXPECT_EQ(read_all(pipe, &last), data.substr(0, expected));
			EXPECT_EQ(last, pipe_input::end);
			EXPECT_TRUE(pipe.finish());
			EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), off_t(expected));
		}
}

TEST(BlockPipe, StartsThreadsOnlyForMoreThanOneBlock)
{
	// A limit is compared with the block size without looking at the file's size. That is why a
	// limit of 9000 starts threads for a file of 1000 bytes, which without a limit would be read
	// inline.
	struct {
		const char *what;
		size_t file, block;
		int64_t limit;
		bool threaded;
	} const cases[] = {
		{"a file of one block", 1000, 1000, -1, false},
		{"a file of one block and a byte", 1001, 1000, -1, true},
		{"a limit of one block in a longer file", 5000, 1000, 1000, false},
		{"a limit of more than one block", 5000, 1000, 1001, true},
		{"a limit past the end of a file of one block", 1000, 1000, 9000, true},
		{"an empty file", 0, 1000, -1, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		owned_fd in(memory_file(sample(c.file)));
		block_pipe pipe;
		look_log log;
		pipe_shape shape = shape_of(c.block, true);
		shape.read_limit = c.limit;
		shape.side_size = sizeof(size_t);
		ASSERT_TRUE(pipe.start(in.get(), {}, shape, note_length, &log));
		pipe_input last;
		read_all(pipe, &last);
		EXPECT_TRUE(pipe.finish());
		EXPECT_EQ(log.elsewhere, c.threaded);
		// The look is not called for a read of no bytes, so an empty file leaves both flags false.
		EXPECT_EQ(log.on_caller, !c.threaded && c.file > 0);
	}
	// An input of no known size: threads.
	int ends[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
	owned_fd in(ends[0]), feed(ends[1]);
	ASSERT_EQ(write(feed.get(), "abc", 3), 3);
	// Without this the reader would wait for more after "abc" and the pipe would never reach its
	// end.
	feed.close();
	block_pipe pipe;
	look_log log;
	pipe_shape shape = shape_of(1000, true);
	shape.side_size = sizeof(size_t);
	ASSERT_TRUE(pipe.start(in.get(), {}, shape, note_length, &log));
	pipe_input last;
	EXPECT_EQ(read_all(pipe, &last), "abc");
	EXPECT_TRUE(pipe.finish());
	EXPECT_TRUE(log.elsewhere);
	EXPECT_FALSE(log.on_caller);
}

TEST(BlockPipe, StartsAThreadForEachSideOnlyWithASecondProcessor)
{
	struct {
		unsigned processors;
		bool threads_asked;
		size_t started;
	} const cases[] = {{1, true, 0}, {2, true, 2}, {3, true, 2}, {8, true, 2}, {8, false, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.processors << " processors" << (c.threads_asked ? "" : ", no threads"));
		owned_fd in(memory_file(sample(5000))), out(memory_file(""));
		const size_t before = threads_settled();
		block_pipe pipe;
		ASSERT_TRUE(pipe.start(in.get(), {out.get()}, shape_of(100, c.threads_asked, c.processors)));
		EXPECT_EQ(threads_now() - before, c.started);
		pipe_input last;
		EXPECT_EQ(read_all(pipe, &last), sample(5000));
		pipe_block *block = pipe.take_block();
		ASSERT_NE(block, nullptr);
		block->len = 3;
		memcpy(block->data, "abc", 3);
		pipe.hand_block(block);
		EXPECT_TRUE(pipe.finish());
		EXPECT_EQ(contents(out.get()), "abc");
	}
}

TEST(BlockPipe, ReadsToTheEndOfTheFileAndTellsTheOffsetRead)
{
	for (bool threads : {true, false}) {
		owned_fd in(memory_file(sample(5000)));
		block_pipe pipe;
		ASSERT_TRUE(pipe.start(in.get(), {}, shape_of(700, threads)));
		pipe_input last;
		EXPECT_EQ(read_all(pipe, &last), sample(5000));
		EXPECT_EQ(last, pipe_input::end);
		EXPECT_TRUE(pipe.finish());
		EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 5000);
	}
}

namespace {

// Reads two blocks.
void read_two_blocks(block_pipe &pipe)
{
	// A failed ASSERT leaves only this helper, not the test calling it. The second block stays
	// held by the caller on return.
	pipe_read block;
	ASSERT_EQ(pipe.next_block(&block), pipe_input::data);
	ASSERT_EQ(pipe.next_block(&block), pipe_input::data);
}

} // namespace

TEST(BlockPipe, WritesEachFilesBlocksInTheOrderHanded)
{
	for (const layout &l : layouts) {
		SCOPED_TRACE(l.what);
		owned_fd in(memory_file(sample(1000))), a(memory_file("")), b(memory_file(""));
		block_pipe pipe;
		ASSERT_TRUE(pipe.start(in.get(), {a.get(), b.get()}, shape_of(64, true, l.processors)));
		read_two_blocks(pipe);
		std::string want[2];
		for (int i = 0; i < 300; ++i) {
			pipe_block *block = pipe.take_block();
			ASSERT_NE(block, nullptr);
			block->file = unsigned(i % 3 == 0);
			block->len = size_t(i % 65);
			for (size_t k = 0; k < block->len; ++k)
				block->data[k] = char('A' + (i + k) % 26);
			want[block->file].append(block->data, block->len);
			pipe.hand_block(block);
		}
		EXPECT_TRUE(pipe.finish());
		EXPECT_EQ(contents(a.get()), want[0]);
		EXPECT_EQ(contents(b.get()), want[1]);
	}
}

TEST(BlockPipe, StartsWriteBackAsItGoesWithoutChangingWhatIsWritten)
{
	for (const layout &l : layouts) {
		SCOPED_TRACE(l.what);
		// A file on the disk, not in memory: there is write-back to start.
		std::string name = (std::filesystem::temp_directory_path() / "block_pipe_test.XXXXXX").string();
		owned_fd out(mkstemp(name.data()));
		ASSERT_GE(out.get(), 0);
		unlink(name.c_str());
		owned_fd in(memory_file(sample(1000)));
		block_pipe pipe;
		pipe_shape shape = shape_of(100, true, l.processors);
		shape.write_back_every = 4096;
		ASSERT_TRUE(pipe.start(in.get(), {out.get()}, shape));
		read_two_blocks(pipe);
		std::string want;
		for (int i = 0; i < 2000; ++i) {
			pipe_block *block = pipe.take_block();
			ASSERT_NE(block, nullptr);
			block->len = 100;
			memset(block->data, 'a' + i % 26, 100);
			want.append(block->data, 100);
			pipe.hand_block(block);
		}
		EXPECT_TRUE(pipe.finish());
		EXPECT_EQ(contents(out.get()), want);
	}
}

TEST(BlockPipe, AFailureEndsAllFileWorkAndIsTold)
{
	for (const layout &l : layouts) {
		SCOPED_TRACE(l.what);
		// A read that fails at once, and one that fails after some
		// blocks: a socket that waits in vain for more.
		{
			owned_fd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
			block_pipe pipe;
			ASSERT_TRUE(pipe.start(dir.get(), {}, shape_of(100, true, l.processors)));
			pipe_read block;
			EXPECT_EQ(pipe.next_block(&block), pipe_input::failed);
			EXPECT_FALSE(pipe.finish());
			EXPECT_EQ(pipe.failure(), pipe_failure::read);
			EXPECT_EQ(pipe.error(), EISDIR);
		}
		{
			int ends[2];
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
			owned_fd in(ends[0]), feed(ends[1]);
			const struct timeval wait = {0, 20000};
			ASSERT_EQ(setsockopt(in.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
			ASSERT_EQ(write(feed.get(), sample(1000).data(), 1000), 1000);
			block_pipe pipe;
			ASSERT_TRUE(pipe.start(in.get(), {}, shape_of(100, true, l.processors)));
			pipe_input last;
			EXPECT_EQ(read_all(pipe, &last).size() % 100, 0u);
			EXPECT_EQ(last, pipe_input::failed);
			EXPECT_FALSE(pipe.finish());
			EXPECT_EQ(pipe.failure(), pipe_failure::read);
			EXPECT_EQ(pipe.error(), EAGAIN);
		}
		// A write that fails: the second file's blocks handed after it
		// are never written.
		{
			owned_fd in(memory_file(sample(100))), full(open("/dev/full", O_WRONLY | O_CLOEXEC)),
				after(memory_file(""));
			ASSERT_GE(full.get(), 0);
			block_pipe pipe;
			ASSERT_TRUE(pipe.start(in.get(), {after.get(), full.get()}, shape_of(16, true, l.processors)));
			read_two_blocks(pipe);
			pipe_block *block = pipe.take_block();
			ASSERT_NE(block, nullptr);
			block->file = 1;
			block->len = 16;
			memset(block->data, 'x', 16);
			pipe.hand_block(block);
			int handed_after = 0;
			while ((block = pipe.take_block()) != nullptr && handed_after < 1000) {
				block->file = 0;
				block->len = 16;
				memset(block->data, 'y', 16);
				pipe.hand_block(block);
				++handed_after;
			}
			EXPECT_EQ(block, nullptr) << "the failure is seen by the caller";
			EXPECT_FALSE(pipe.finish());
			EXPECT_EQ(pipe.failure(), pipe_failure::write);
			EXPECT_EQ(pipe.failed_file(), 1u);
			EXPECT_EQ(pipe.error(), ENOSPC);
			EXPECT_EQ(contents(after.get()), "");
		}
	}
}

TEST(BlockPipe, AbortStopsTheReaderAndTheWriterAtOnce)
{
	owned_fd in(memory_file(sample(1 << 20))), out(memory_file(""));
	block_pipe pipe;
	ASSERT_TRUE(pipe.start(in.get(), {out.get()}, shape_of(4096, true)));
	read_two_blocks(pipe);
	pipe_read block;
	pipe.abort();
	EXPECT_EQ(pipe.failure(), pipe_failure::aborted);
	// The waits end at once because stopping_ stays set, and a recorded failure is told before any
	// free or filled block is given out.
	EXPECT_EQ(pipe.take_block(), nullptr);
	EXPECT_EQ(pipe.next_block(&block), pipe_input::failed);
	// The reader stopped with its ring full, far before the end.
	EXPECT_LT(lseek(in.get(), 0, SEEK_CUR), 1 << 20);
}
