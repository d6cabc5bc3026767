#include "file_ops.h"
#include "file_problem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<int> signals_caught{0};

void count_signal(int)
{
	signals_caught.fetch_add(1);
}

// While it stands, SIGUSR1 is caught without SA_RESTART: a call it
// interrupts fails with EINTR.
class interrupting_signal {
public:
	interrupting_signal()
	{
		struct sigaction sa {};
		sa.sa_handler = count_signal;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0;
		EXPECT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
	}
	~interrupting_signal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
	struct sigaction old_ {};
};

// Sends SIGUSR1 to thread while it waits, then calls then().
template <class F> std::thread interrupt_later(pthread_t thread, F then)
{
	return std::thread([thread, then] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		pthread_kill(thread, SIGUSR1);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		then();
	});
}

} // namespace

TEST(FileOps, AReadOrAWriteThatASignalInterruptsGoesOn)
{
	interrupting_signal handler;
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	owned_fd in(ends[0]), out(ends[1]);

	// A read that waits on an empty pipe.
	signals_caught = 0;
	std::thread feeder = interrupt_later(pthread_self(), [&] { EXPECT_EQ(write(out.get(), "data", 4), 4); });
	char got[8];
	const ssize_t n = read_some(in.get(), got, sizeof got);
	feeder.join();
	EXPECT_EQ(signals_caught.load(), 1);
	ASSERT_EQ(n, 4);
	EXPECT_EQ(std::string(got, 4), "data");

	// A write that waits on a full pipe.
	ASSERT_EQ(fcntl(out.get(), F_SETFL, O_NONBLOCK), 0);
	std::string filled;
	char block[4096];
	for (;;) {
		const ssize_t put = write(out.get(), block, sizeof block);
		if (put < 0)
			break;
		filled.append(block, size_t(put));
	}
	ASSERT_EQ(errno, EAGAIN);
	ASSERT_EQ(fcntl(out.get(), F_SETFL, 0), 0);
	signals_caught = 0;
	size_t drained = 0;
	std::thread drainer = interrupt_later(pthread_self(), [&] {
		char sink[65536];
		ssize_t k;
		while ((k = read(in.get(), sink, sizeof sink)) > 0)
			drained += size_t(k);
	});
	const std::string more(100, 'm');
	EXPECT_TRUE(write_all(out.get(), more.data(), more.size()));
	out.close();
	drainer.join();
	EXPECT_EQ(signals_caught.load(), 1);
	EXPECT_EQ(drained, filled.size() + more.size());
}

TEST(FileOps, ALinkInASharedStickyDirectoryIsFollowedOnlyWhenItsOwnerIsTrusted)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a link to another user";
	char tmpl[] = "/tmp/file_ops_test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string top = tmpl;
	const uid_t other = 65534;
	struct {
		const char *what;
		mode_t dir_mode;
		uid_t dir_owner, link_owner;
		bool followed;
	} const cases[] = {
		{"another user's link in a sticky directory all may write", 01777, 0, other, false},
		{"the user's own link in another user's such directory", 01777, other, 0, true},
		{"the directory owner's link there", 01777, other, other, true},
		{"another user's link in a directory that is not sticky", 0777, 0, other, true},
		{"another user's link in a sticky directory only its owner may write", 01755, 0, other, true},
	};
	int i = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string dir = top + "/" + std::to_string(i++), link = dir + "/ACT.LOG";
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
		ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
		ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
		ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
		EXPECT_EQ(link_may_be_followed(link), c.followed);
		// Where no link stands there is nothing to follow.
		EXPECT_TRUE(link_may_be_followed(dir + "/NONE.LOG"));
	}
	ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
}

TEST(FileOps, TheDirectoryOfAPath)
{
	struct {
		const char *path, *dir;
	} const cases[] = {
		{"ACT.LOG", "."}, {"/ACT.LOG", "/"}, {"logs/ACT.LOG", "logs"}, {"/bbs/logs/ACT.LOG", "/bbs/logs"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(directory_of(c.path), c.dir) << c.path;
	EXPECT_EQ(absolute_path("/a/b"), "/a/b");
	EXPECT_EQ(absolute_path("b").front(), '/');
	EXPECT_EQ(absolute_path("b").substr(absolute_path("b").size() - 2), "/b");
}

// A problem as the run's message tells it, and as the reason of a message
// about another file.
TEST(FileOps, AProblemIsToldWithItsFileAndReason)
{
	struct {
		file_problem p;
		const char *described, *named;
	} const cases[] = {
		{problem("Cannot archive", "LOGS.ZIP", ENOENT), "Cannot archive LOGS.ZIP: No such file or directory",
		 "LOGS.ZIP: No such file or directory"},
		{problem("Cannot archive", "LOGS.ZIP", "not a ZIP archive"), "Cannot archive LOGS.ZIP: not a ZIP archive",
		 "LOGS.ZIP: not a ZIP archive"},
		{problem("Cannot archive", "", EBADF), "Cannot archive : Bad file descriptor", "Bad file descriptor"},
		{problem("Cannot write", "ACT.LOG", 0), "Cannot write ACT.LOG: Input/output error",
		 "ACT.LOG: Input/output error"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(describe(c.p), c.described);
		EXPECT_EQ(named_reason(c.p), c.named);
	}
}
