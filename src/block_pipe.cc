// The reader and the writer of a pass, on threads of their own or inline.
//
// One mutex guards the rings, the queue and the failure; the reads and
// writes themselves run outside it. stopping_ is looked at before every
// read and write, so that none starts after a failure is known. A thread
// that waits says so, and is woken only when it has enough to do: the
// reader when half its ring is free, the writer when two blocks wait (or
// the caller needs one back), the caller at once.
#include "block_pipe.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "file_ops.h"

namespace {

size_t round_up(size_t n, size_t to)
{
	return (n + to - 1) / to * to;
}

// The processors the process may run on (many, when that cannot be told).
unsigned usable_processors()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return CPU_SETSIZE;
	const int n = CPU_COUNT(&set);
	return n > 0 ? unsigned(n) : CPU_SETSIZE;
}

} // namespace

block_pipe::~block_pipe()
{
	abort();
}

bool block_pipe::start(int in_fd, const std::vector<int> &out_fds, const pipe_shape &shape, pipe_look look,
		       const void *context)
{
	in_fd_ = in_fd;
	out_fds_ = out_fds;
	shape_ = shape;
	look_ = look;
	context_ = context;
	if (shape_.block_size < 1)
		shape_.block_size = 1;
	if (shape_.read_blocks < 2)
		shape_.read_blocks = 2;
	if (shape_.write_blocks < 3)
		shape_.write_blocks = 3;

	// calloc: pages not yet used cost no memory, and the slack after the
	// data is defined.
	const size_t side_stride = round_up(shape_.side_size, 64);
	const size_t read_stride = round_up(pipe_headroom + shape_.block_size + pipe_slack, 64) + side_stride;
	read_memory_.reset(static_cast<char *>(calloc(shape_.read_blocks, read_stride)));
	const size_t write_stride = round_up(shape_.block_size, 64);
	write_memory_.reset(static_cast<char *>(calloc(shape_.write_blocks, write_stride)));
	if (!read_memory_ || !write_memory_) {
		failure_ = pipe_failure::memory;
		error_ = ENOMEM;
		return false;
	}
	read_data_.resize(shape_.read_blocks);
	read_side_.resize(shape_.read_blocks);
	read_len_.assign(shape_.read_blocks, 0);
	for (unsigned i = 0; i < shape_.read_blocks; ++i) {
		char *at = read_memory_.get() + i * read_stride;
		read_side_[i] = at;
		read_data_[i] = at + side_stride + pipe_headroom;
	}
	blocks_.resize(shape_.write_blocks);
	for (unsigned i = 0; i < shape_.write_blocks; ++i) {
		blocks_[i].data = write_memory_.get() + i * write_stride;
		blocks_[i].cap = shape_.block_size;
		free_.push_back(&blocks_[i]);
	}
	queue_.reserve(shape_.write_blocks);
	not_written_back_.assign(out_fds_.size(), 0);

	left_to_read_ = shape_.read_limit < 0 ? UINT64_MAX : uint64_t(shape_.read_limit);
	if (shape_.processors == 0)
		shape_.processors = usable_processors();
	return !shape_.threads || shape_.processors < 2 || !holds_more_than_a_block() || start_threads();
}

bool block_pipe::holds_more_than_a_block() const
{
	if (left_to_read_ <= shape_.block_size)
		return false;
	if (shape_.read_limit >= 0)
		return true;
	struct stat st;
	if (fstat(in_fd_, &st) != 0 || !S_ISREG(st.st_mode))
		return true;
	const off_t at = lseek(in_fd_, 0, SEEK_CUR);
	return at < 0 || st.st_size - at > off_t(shape_.block_size);
}

bool block_pipe::start_threads()
{
	// The threads start with every signal blocked: signals are for the
	// caller's thread. Without a thread, its side goes on inline.
	sigset_t all, old;
	sigfillset(&all);
	if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0)
		return true;
	reader_threaded_ = pthread_create(&reader_, nullptr, reader_main, this) == 0;
	writer_threaded_ = pthread_create(&writer_, nullptr, writer_main, this) == 0;
	const int restored = pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (restored == 0)
		return true;
	// The caller's thread would be left deaf to signals: a failure of the
	// run, with the reason, rather than a run that cannot be stopped.
	fail(pipe_failure::signal_mask, 0, restored);
	join();
	while (pthread_sigmask(SIG_SETMASK, &old, nullptr) == EINTR) {
	}
	return false;
}

void *block_pipe::reader_main(void *self)
{
	static_cast<block_pipe *>(self)->run_reader();
	return nullptr;
}

void *block_pipe::writer_main(void *self)
{
	static_cast<block_pipe *>(self)->run_writer();
	return nullptr;
}

void block_pipe::fail(pipe_failure kind, unsigned file, int error)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (failure_ == pipe_failure::none) {
		failure_ = kind;
		failed_file_ = file;
		error_ = error;
	}
	stopping_ = true;
	caller_wakes_.notify_all();
	reader_wakes_.notify_all();
	writer_wakes_.notify_all();
}

bool block_pipe::read_into(unsigned i)
{
	read_len_[i] = 0;
	if (stopping_)
		return false;
	const size_t want = left_to_read_ < shape_.block_size ? size_t(left_to_read_) : shape_.block_size;
	if (want == 0)
		return false;
	ssize_t got = read_some(in_fd_, read_data_[i], want);
	if (got < 0) {
		fail(pipe_failure::read, 0, errno);
		return false;
	}
	const size_t n = size_t(got);
	left_to_read_ -= n;
	if (n > 0 && look_)
		look_(context_, read_data_[i], n, read_side_[i]);
	read_len_[i] = n;
	return n > 0;
}

void block_pipe::run_reader()
{
	for (;;) {
		unsigned i;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			reader_waits_ = true;
			reader_wakes_.wait(lock, [&] { return stopping_ || filled_ < shape_.read_blocks; });
			reader_waits_ = false;
			if (stopping_)
				return;
			i = head_;
		}
		bool more = read_into(i);
		std::lock_guard<std::mutex> lock(mutex_);
		if (read_len_[i] > 0) {
			head_ = (head_ + 1) % shape_.read_blocks;
			++filled_;
		}
		if (!more)
			input_over_ = true;
		if (caller_waits_)
			caller_wakes_.notify_one();
		if (!more)
			return;
	}
}

pipe_input block_pipe::next_block(pipe_read *block)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (holding_) {
		tail_ = (tail_ + 1) % shape_.read_blocks;
		--filled_;
		holding_ = false;
		if (reader_waits_ && 2 * (shape_.read_blocks - filled_) >= shape_.read_blocks)
			reader_wakes_.notify_one();
	}
	if (reader_threaded_) {
		caller_waits_ = true;
		caller_wakes_.wait(lock, [&] { return stopping_ || filled_ > 0 || input_over_; });
		caller_waits_ = false;
	} else if (filled_ == 0 && !input_over_) {
		lock.unlock();
		bool more = read_into(head_);
		lock.lock();
		if (read_len_[head_] > 0) {
			head_ = (head_ + 1) % shape_.read_blocks;
			++filled_;
		}
		input_over_ = !more;
	}
	if (failure_ != pipe_failure::none)
		return pipe_input::failed;
	if (filled_ == 0)
		return pipe_input::end;
	holding_ = true;
	block->data = read_data_[tail_];
	block->len = read_len_[tail_];
	block->side = read_side_[tail_];
	return pipe_input::data;
}

bool block_pipe::write_out(const pipe_block &b)
{
	if (stopping_)
		return false;
	const int fd = out_fds_[b.file];
	if (!write_all(fd, b.data, b.len)) {
		fail(pipe_failure::write, b.file, errno ? errno : EIO);
		return false;
	}
	if (shape_.write_back_every > 0) {
		size_t &pending = not_written_back_[b.file];
		pending += b.len;
		if (pending >= shape_.write_back_every) {
			pending = 0;
			// Only a start: the sync at the end waits for it all. A
			// file that cannot be written back this way is left to it.
			if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
			    errno != ESPIPE && errno != ENOSYS) {
				fail(pipe_failure::write, b.file, errno);
				return false;
			}
		}
	}
	return true;
}

void block_pipe::run_writer()
{
	for (;;) {
		pipe_block *b;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			writer_waits_ = true;
			writer_wakes_.wait(lock, [&] { return stopping_ || queue_head_ < queue_.size() || finishing_; });
			writer_waits_ = false;
			if (stopping_ || queue_head_ == queue_.size())
				return;
			b = queue_[queue_head_++];
			if (queue_head_ == queue_.size()) {
				queue_.clear();
				queue_head_ = 0;
			}
			writing_ = true;
		}
		bool ok = write_out(*b);
		std::lock_guard<std::mutex> lock(mutex_);
		writing_ = false;
		b->len = 0;
		free_.push_back(b);
		if (caller_waits_)
			caller_wakes_.notify_one();
		if (!ok)
			return;
	}
}

pipe_block *block_pipe::take_block()
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (free_.empty() && writer_waits_)
		writer_wakes_.notify_one();
	caller_waits_ = true;
	caller_wakes_.wait(lock, [&] { return stopping_ || !free_.empty(); });
	caller_waits_ = false;
	if (failure_ != pipe_failure::none)
		return nullptr;
	pipe_block *b = free_.back();
	free_.pop_back();
	return b;
}

void block_pipe::hand_block(pipe_block *b)
{
	if (b->len > 0 && !writer_threaded_) {
		write_out(*b);
		b->len = 0;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	if (b->len == 0) {
		free_.push_back(b);
		return;
	}
	queue_.push_back(b);
	if (writer_waits_ && queue_.size() - queue_head_ >= 2)
		writer_wakes_.notify_one();
}

bool block_pipe::finish()
{
	if (writer_threaded_) {
		std::unique_lock<std::mutex> lock(mutex_);
		finishing_ = true;
		writer_wakes_.notify_one();
		caller_waits_ = true;
		caller_wakes_.wait(lock, [&] { return stopping_ || (queue_head_ == queue_.size() && !writing_); });
		caller_waits_ = false;
	}
	join();
	return failure_ == pipe_failure::none;
}

void block_pipe::abort()
{
	fail(pipe_failure::aborted, 0, 0);
	join();
}

void block_pipe::join()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
		finishing_ = true;
		reader_wakes_.notify_all();
		writer_wakes_.notify_all();
	}
	// A join fails only for a thread that is not there to join: going on
	// would leave one running over memory about to be freed.
	if (reader_threaded_ && pthread_join(reader_, nullptr) != 0)
		std::abort();
	reader_threaded_ = false;
	if (writer_threaded_ && pthread_join(writer_, nullptr) != 0)
		std::abort();
	writer_threaded_ = false;
}
