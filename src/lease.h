// Holding a file against other processes: a Linux write lease.
//
// A write lease on a file is granted only while no other open file (of
// this process or another) has the file open; once held, another process
// that opens the file waits until the lease is dropped (or until the
// kernel's lease-break-time has passed), and the holder can see that one
// is waiting. A board that writes the log open, seek, write, close per
// entry is held off this way while the log is replaced, and a board that
// holds the log open is seen.
//
// The holder must not open the file again itself: that too breaks the
// lease. The break is told by SIGIO, which the process must ignore (the
// holder looks instead).
#ifndef KADROVEN_LEASE_H
#define KADROVEN_LEASE_H

#include <chrono>
#include <csignal>

enum class lease_result {
	held,     // the write lease is held
	no_right, // not to be had here: a file of another user (without
		  // CAP_LEASE), or a file system without leases
	open_elsewhere, // another open file still had it open at the deadline
	stopped,  // *stop became nonzero while waiting
	failed,   // another error (errno)
};

using lease_clock = std::chrono::steady_clock;

// Takes a write lease on the file open at fd, waiting for the moments
// no one else has it open (woken by each close of the file) until the
// deadline.
lease_result take_write_lease(int fd, lease_clock::time_point deadline, const volatile sig_atomic_t &stop);

// The time one run may spend waiting for other processes to let go of its
// files, in all. Each stretch of waits (a replacement of the log, the
// finishing of one) has one deadline, the time left when it starts, and
// spends all the time it takes: a process that opens the files again and
// again makes no wait start afresh.
class wait_budget {
public:
	explicit wait_budget(std::chrono::milliseconds total) : left_(total) {}
	std::chrono::milliseconds left() const { return left_; }

private:
	friend class wait_stretch;
	std::chrono::milliseconds left_;
};

class wait_stretch {
public:
	explicit wait_stretch(wait_budget &budget)
		: budget_(budget), start_(lease_clock::now()), deadline_(start_ + budget.left_)
	{
	}
	wait_stretch(const wait_stretch &) = delete;
	wait_stretch &operator=(const wait_stretch &) = delete;
	~wait_stretch();

	lease_clock::time_point deadline() const { return deadline_; }
	bool over() const { return lease_clock::now() >= deadline_; }

private:
	wait_budget &budget_;
	lease_clock::time_point start_, deadline_;
};

// Another process is waiting to open the file (or truncate it) while the
// lease is held.
bool lease_wanted(int fd);

// Drops the lease (waiting openers go on). False (errno set) when that
// failed.
bool drop_lease(int fd);

#endif
