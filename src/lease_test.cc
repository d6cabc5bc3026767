/*
 * Runs the write lease against real processes and open files, and checks how waits are charged to
 * a budget. Child processes act as the other openers, and exit codes or file sizes tell what
 * happened to them. Tests that need an immediate answer pass the current time as the deadline,
 * which allows one try and no wait.
 */
#include "lease.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_ops.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Another process that has the file at path open for a while: opened
// before this returns, closed after hold.
pid_t holder(const std::string &path, std::chrono::milliseconds hold)
{
	// The child reports over the pipe once its open has returned, so the caller never races it:
	// 'y' means the file is open, 'n' that the open failed.
	int ready[2];
	if (pipe(ready) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(path.c_str(), O_WRONLY);
		char c = fd >= 0 ? 'y' : 'n';
		(void)!write(ready[1], &c, 1);
		usleep(useconds_t(hold.count() * 1000));
		// Exiting closes the file, which is the close a waiting lease taker looks for. _exit also
		// keeps the child from running the test program's own exit handlers.
		_exit(0);
	}
	char c = 0;
	(void)!read(ready[0], &c, 1);
	close(ready[0]);
	close(ready[1]);
	return c == 'y' ? pid : -1;
}

class Lease : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Breaking a lease sends SIGIO, whose default action would end the test process.
		signal(SIGIO, SIG_IGN);
		dir_ = scratch_directory("lease_test");
		path_ = dir_ + "/ACT.LOG";
		fd_ = owned_fd(open(path_.c_str(), O_RDWR | O_CREAT, 0600));
		ASSERT_TRUE(fd_);
	}
	void TearDown() override
	{
		(void)fd_.close();
		remove_scratch_directory(dir_);
	}

	std::string dir_, path_;
	owned_fd fd_;
	volatile sig_atomic_t no_stop_ = 0;
};

TEST_F(Lease, IsHadWhenNoOneElseHasTheFileOpenAndHoldsOpenersOff)
{
	ASSERT_EQ(take_write_lease(fd_.get(), lease_clock::now(), no_stop_), lease_result::held);
	EXPECT_FALSE(lease_wanted(fd_.get()));
	// An opener waits until the lease is dropped; the holder sees it wait.
	const pid_t pid = fork();
	if (pid == 0) {
		// A new open, unlike the inherited fd_, makes a second open file, so it blocks here while
		// the parent holds the lease.
		int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
		_exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1);
	}
	// Bounds the polling, so that an opener that never shows up fails the test and does not hang
	// it.
	const auto until = lease_clock::now() + 5s;
	while (!lease_wanted(fd_.get()) && lease_clock::now() < until)
		usleep(1000);
	EXPECT_TRUE(lease_wanted(fd_.get()));
	struct stat st;
	ASSERT_EQ(fstat(fd_.get(), &st), 0);
	EXPECT_EQ(st.st_size, 0) << "the opener did not wait";
	ASSERT_TRUE(drop_lease(fd_.get()));
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0);
	ASSERT_EQ(fstat(fd_.get(), &st), 0);
	EXPECT_EQ(st.st_size, 1);
}

TEST_F(Lease, WaitsForTheOtherOpenerToCloseUntilTheDeadline)
{
	// Closed soon: had at that close, well before the deadline.
	pid_t pid = holder(path_, 150ms);
	ASSERT_GT(pid, 0);
	const auto start = lease_clock::now();
	EXPECT_EQ(take_write_lease(fd_.get(), start + 20s, no_stop_), lease_result::held);
	// Well under the 20 s deadline, so the lease came from the close after 150 ms and not from the
	// wait running out.
	EXPECT_LT(lease_clock::now() - start, 15s);
	ASSERT_TRUE(drop_lease(fd_.get()));
	waitpid(pid, nullptr, 0);

	// Held open past the deadline.
	pid = holder(path_, 3000ms);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(take_write_lease(fd_.get(), lease_clock::now() + 200ms, no_stop_), lease_result::open_elsewhere);
	// The stop flag is looked at before the first try, so the result is stopped although the file
	// is still open elsewhere.
	volatile sig_atomic_t stop = 1;
	EXPECT_EQ(take_write_lease(fd_.get(), lease_clock::now() + 20s, stop), lease_result::stopped);
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

// A signal that does not ask the run to stop (a window resized, say)
// interrupts the wait without ending it.
TEST_F(Lease, AnInterruptingSignalThatIsNoStopDoesNotEndTheWait)
{
	struct sigaction on_signal = {}, before;
	on_signal.sa_handler = [](int) {};
	sigemptyset(&on_signal.sa_mask);
	ASSERT_EQ(sigaction(SIGALRM, &on_signal, &before), 0); // no SA_RESTART: poll is interrupted
	const pid_t pid = holder(path_, 300ms);
	ASSERT_GT(pid, 0);
	// Fires every 10 ms, so about 30 signals arrive during the 300 ms hold. It is set only after
	// the fork.
	struct itimerval every = {{0, 10000}, {0, 10000}}, off = {};
	ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
	const lease_result got = take_write_lease(fd_.get(), lease_clock::now() + 20s, no_stop_);
	// The timer goes off before the old handler returns; a late SIGALRM would otherwise meet the
	// default action and end the process.
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &before, nullptr);
	EXPECT_EQ(got, lease_result::held);
	(void)drop_lease(fd_.get());
	waitpid(pid, nullptr, 0);
}

TEST(WaitBudget, EachStretchGetsWhatIsLeftAndSpendsAllItTakes)
{
	wait_budget budget(300ms);
	{
		wait_stretch first(budget);
		EXPECT_LE(first.deadline(), lease_clock::now() + 300ms);
		EXPECT_FALSE(first.over());
		usleep(100000);
	}
	// The stretch is charged when its scope ends: 300 ms less at least 100 ms slept.
	EXPECT_LE(budget.left(), 200ms);
	EXPECT_GT(budget.left(), 0ms);
	{
		wait_stretch second(budget);
		EXPECT_LE(second.deadline(), lease_clock::now() + 200ms);
		usleep(250000);
		EXPECT_TRUE(second.over());
	}
	// The second stretch slept 250 ms with at most 200 ms left; the budget stops at zero and does
	// not go negative.
	EXPECT_EQ(budget.left(), 0ms);
	wait_stretch none(budget);
	EXPECT_TRUE(none.over());
}

TEST_F(Lease, ASecondDescriptorOfThisProcessCountsAsAnotherOpener)
{
	owned_fd again(open(path_.c_str(), O_RDONLY));
	ASSERT_TRUE(again);
	EXPECT_EQ(take_write_lease(fd_.get(), lease_clock::now(), no_stop_), lease_result::open_elsewhere);
}

TEST_F(Lease, IsRefusedOnAFileOfAnotherUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a file to another user needs root";
	ASSERT_EQ(fchown(fd_.get(), 4321, 4321), 0);
	// The child gives up root below and must still reach and open the file, so that only the lease
	// can be refused.
	ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
	ASSERT_EQ(fchmod(fd_.get(), 0644), 0);
	const pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1234) != 0)
			_exit(2);
		int fd = open(path_.c_str(), O_RDONLY);
		// Exit codes: 0 for the expected refusal, 1 for a failed open or another result, 2 when
		// the user could not be changed.
		_exit(fd >= 0 && take_write_lease(fd, lease_clock::now(), no_stop_) == lease_result::no_right ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0);
}

} // namespace
