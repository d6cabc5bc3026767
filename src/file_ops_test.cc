/*
 * Tests the file operations on real pipes, links, directories and temporary files, and on made-up
 * stats where only the decision matters. Two helpers bring about moments that are hard to hit:
 * interrupt_later sends a signal to a thread blocked in a call, and __wrap_open runs the change
 * stored in at_next_open just before a file is opened. Some cases depend on who runs them: as root
 * they can give files away or become another user in a child process, otherwise they are skipped
 * in whole or in part. Tests that make files do so in a scratch directory and remove it at the
 * end.
 */
#include "file_ops.h"
#include "file_problem.h"
#include "seams_test_support.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Atomic because the handler adds to it in the middle of whatever the interrupted thread is doing.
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
		// The former action is kept in old_ and put back by the destructor, so later tests do not
		// inherit the handler.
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
		// The first pause lets the thread reach its blocking call, the second lets it take the
		// signal and wait again. Only then does then() end the wait, so a call that gave up on
		// EINTR would have returned without it.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		// Sent to the one thread, not to the process, where the helper thread itself might catch
		// it.
		pthread_kill(thread, SIGUSR1);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		then();
	});
}

} // namespace

std::function<bool(const char *)> &at_next_open()
{
	// A static inside the function is built at first use, so an open made before this file's
	// globals are set up finds it ready.
	static std::function<bool(const char *)> change;
	return change;
}

// The open of the code under test: at_next_open acts first.
extern "C" int __real_open(const char *path, int flags, ...);
// With the linker's --wrap=open, calls to open land here and __real_open reaches the library's
// function.
extern "C" int __wrap_open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	// The third argument exists only with these flags. O_TMPFILE contains the O_DIRECTORY bit, so
	// the whole mask is compared; a plain test for common bits would take sync_directory's open
	// for one that passes a mode.
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list args;
		va_start(args, flags);
		mode = va_arg(args, mode_t);
		va_end(args);
	}
	// Not called again from within (the change may open files itself).
	if (std::function<bool(const char *)> change = std::move(at_next_open())) {
		// A std::function moved from is left in an unspecified state, so it is emptied explicitly.
		at_next_open() = nullptr;
		// A change that returns false was not meant for this path and waits for the next open,
		// unless it has put another in its place.
		if (!change(path) && !at_next_open())
			at_next_open() = std::move(change);
	}
	return __real_open(path, flags, mode);
}

TEST(FileOps, AReadOrAWriteThatASignalInterruptsGoesOn)
{
	interrupting_signal handler;
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	owned_fd in(ends[0]), out(ends[1]);

	// A read that waits on an empty pipe.
	signals_caught = 0;
	// Nothing is in the pipe until after the signal, so a count of 4 shows that read_some went
	// back to reading; a bare read would have given -1.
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
	// Fills the pipe without blocking until EAGAIN tells that no further block fits; filled counts
	// what went in.
	for (;;) {
		const ssize_t put = write(out.get(), block, sizeof block);
		if (put < 0)
			break;
		filled.append(block, size_t(put));
	}
	ASSERT_EQ(errno, EAGAIN);
	// Blocking again, so that write_all waits on the full pipe instead of failing with EAGAIN.
	ASSERT_EQ(fcntl(out.get(), F_SETFL, 0), 0);
	signals_caught = 0;
	size_t drained = 0;
	std::thread drainer = interrupt_later(pthread_self(), [&] {
		char sink[65536];
		ssize_t k;
		while ((k = read(in.get(), sink, sizeof sink)) > 0)
			drained += size_t(k);
	});
	// A pipe takes so short a write whole or not at all, so the signal yields EINTR and not a
	// short count.
	const std::string more(100, 'm');
	EXPECT_TRUE(write_all(out.get(), more.data(), more.size()));
	// This is the only write end: until it closes, the drainer's read never returns 0 and join
	// would wait for ever.
	out.close();
	drainer.join();
	EXPECT_EQ(signals_caught.load(), 1);
	// The exact sum shows that the interrupted write was neither lost nor sent twice.
	EXPECT_EQ(drained, filled.size() + more.size());
}

TEST(FileOps, ALinkInASharedStickyDirectoryIsFollowedOnlyWhenItsOwnerIsTrusted)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a link to another user";
	const std::string top = scratch_directory("file_ops_test");
	const uid_t other = 65534;
	// The process is root here, so owner 0 stands for its own user. Each case changes one part of
	// the rule: the sticky bit, the write bit for others, or the owner of the link or directory.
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
		// lchown changes the link itself; chown would follow it and give away the target.
		ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
		ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
		// Set by chmod because the umask would cut the write bits from a mode given to mkdir.
		ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
		EXPECT_EQ(link_may_be_followed(link), c.followed);
		// Where no link stands there is nothing to follow.
		EXPECT_TRUE(link_may_be_followed(dir + "/NONE.LOG"));
	}
	ASSERT_TRUE(remove_scratch_directory(top));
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
	// The current directory is not known to the test, so only the ends are compared: a leading
	// slash, and "/b" after whatever stands between.
	EXPECT_EQ(absolute_path("b").substr(absolute_path("b").size() - 2), "/b");
}

namespace {

// A stat of a file of the given kind, owner and link count.
struct stat stat_of(mode_t mode, uid_t uid, nlink_t links = 1)
{
	struct stat st {};
	st.st_mode = mode;
	st.st_uid = uid;
	st.st_nlink = links;
	return st;
}

// What fn returns when the process runs as uid: in a child that becomes
// uid when the test runs as root, in the test itself when it runs as uid.
template <class F> bool as_user(uid_t uid, F fn)
{
	if (geteuid() == uid)
		return fn();
	const pid_t child = fork();
	if (child < 0)
		set_up_failed("fork");
	// The child answers by exit status: 1 for true, 0 for false, 2 when it could not become uid.
	// _exit keeps it from running the test program's own clean-up.
	if (child == 0)
		_exit(setresuid(uid, uid, uid) != 0 ? 2 : fn() ? 1 : 0);
	int status = 0;
	// A child that was killed or could not change its user gives no answer, and must not be
	// counted as false.
	if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
		set_up_failed("a child as another user");
	return WEXITSTATUS(status) == 1;
}

} // namespace

TEST(FileOps, OnlyAFileOfTheProcessOrOfTheOwnerWithOneLinkIsTakenForItsLeftover)
{
	// Offsets from the current uid keep the three users distinct whoever runs the test; no such
	// accounts need exist, as the stats are made up.
	const uid_t me = geteuid(), owner = me + 1000, other = me + 2000;
	struct {
		const char *what;
		struct stat st;
		bool leftover;
	} const cases[] = {
		{"the process's regular file", stat_of(S_IFREG | 0600, me), true},
		{"the owner's regular file", stat_of(S_IFREG | 0644, owner), true},
		{"another user's file", stat_of(S_IFREG | 0600, other), false},
		{"a file with a second link", stat_of(S_IFREG | 0600, me, 2), false},
		{"a symlink", stat_of(S_IFLNK | 0777, me), false},
		{"a directory", stat_of(S_IFDIR | 0700, me), false},
		{"a FIFO", stat_of(S_IFIFO | 0600, me), false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_own_leftover(c.st, owner), c.leftover) << c.what;
}

TEST(FileOps, InAStickyDirectoryOnlyTheFilesOwnerTheDirectorysOwnerOrRootMayReplaceAFile)
{
	if (geteuid() != 0 && geteuid() != 1000)
		GTEST_SKIP() << "runs as root (as another user in a child) or as uid 1000";
	const uid_t user = 1000, dir_owner = 2000, other = 3000;
	struct {
		const char *what;
		mode_t dir_mode;
		uid_t file_owner, as;
		bool may;
	} const cases[] = {
		{"another user's file in a sticky directory", 01777, other, user, false},
		{"the user's own file there", 01777, user, user, true},
		{"a file in the user's own sticky directory", 01777, other, dir_owner, true},
		{"another user's file in a directory that is not sticky", 0777, other, user, true},
		{"root, in a sticky directory", 01777, other, 0, true},
	};
	for (const auto &c : cases) {
		// As uid 1000 the three cases of that user still run; those of the directory's owner and
		// of root need a child that changes its uid.
		if (geteuid() != 0 && c.as != geteuid())
			continue;
		const struct stat dir = stat_of(S_IFDIR | c.dir_mode, dir_owner);
		const struct stat file = stat_of(S_IFREG | 0644, c.file_owner);
		EXPECT_EQ(as_user(c.as, [&] { return may_replace_in(dir, file); }), c.may) << c.what;
	}
}

TEST(FileOps, ANameStillStandsForAnOpenFileOnlyUntilItIsRemovedOrReplaced)
{
	const std::string dir = scratch_directory("file_ops_test"), path = dir + "/ACT.LOG", other = dir + "/OTHER.LOG";
	owned_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	ASSERT_TRUE(fd);
	EXPECT_TRUE(names_same_file(path, fd.get()));
	// A symbolic link that leads to the file is not one of its names: a
	// rename or a removal of that name would act on the link.
	const std::string link = dir + "/LINK";
	ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
	EXPECT_FALSE(names_same_file(link, fd.get())) << "a link to it";
	ASSERT_EQ(unlink(link.c_str()), 0);
	ASSERT_EQ(close(open(other.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)), 0);
	// Both files exist at once, the first held open by fd, so the new one at path cannot have the
	// same inode number.
	ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
	EXPECT_FALSE(names_same_file(path, fd.get())) << "replaced";
	ASSERT_EQ(unlink(path.c_str()), 0);
	EXPECT_FALSE(names_same_file(path, fd.get())) << "removed";
	ASSERT_EQ(rmdir(dir.c_str()), 0);
}

TEST(FileOps, AFileReplacedByATemporaryOneIsSyncedCheckedRenamedOrLeftAsItWas)
{
	const std::string dir = scratch_directory("file_ops_test"), path = dir + "/ACT.LOG.run", temp = path + ".new";
	// Hands back the open descriptor: the temporary file's is passed on to replace_with_temp,
	// while that of the old file is dropped and closed at once.
	auto write_file = [](const std::string &name, const std::string &text) {
		owned_fd fd(open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
		if (!fd || !write_all(fd.get(), text.data(), text.size()))
			set_up_failed("a file's write");
		return fd;
	};
	auto text_of = [](const std::string &name) {
		owned_fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
		return fd ? contents(fd.get()) : std::string("(none)");
	};
	struct {
		const char *what;
		bool check_passes;
		bool path_is_directory;
		replace_step step;
		const char *then; // what path holds afterwards
		bool temp_left;
	} const cases[] = {
		{"all goes well", true, false, replace_step::done, "new", false},
		{"the check fails", false, false, replace_step::check, "old", true},
		{"the rename fails", true, true, replace_step::rename, "(none)", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.path_is_directory)
			ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
		else
			write_file(path, "old");
		owned_fd fd = write_file(temp, "new");
		// Stays -1 unless the check runs. It runs in all three cases, as even the failing rename
		// comes after it.
		int checked = -1;
		const replace_step step = replace_with_temp(&fd, temp, path, [&](int f) {
			checked = f;
			return c.check_passes;
		});
		EXPECT_EQ(step, c.step);
		EXPECT_GE(checked, 0) << "the check was given the descriptor";
		// A directory opens read-only too, so text_of would not say "(none)" for it; the rmdir
		// below shows that it still stands.
		if (!c.path_is_directory) {
			EXPECT_EQ(text_of(path), c.then);
		}
		struct stat st;
		EXPECT_EQ(lstat(temp.c_str(), &st) == 0, c.temp_left);
		// replace_with_temp leaves its temporary file on failure, so the test removes it as a
		// caller would.
		if (c.temp_left) {
			EXPECT_EQ(unlink(temp.c_str()), 0);
		}
		EXPECT_EQ(c.path_is_directory ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
	}
	ASSERT_EQ(rmdir(dir.c_str()), 0);
}

// A problem as the run's message tells it, and as the reason of a message
// about another file.
TEST(FileOps, AProblemIsToldWithItsFileAndReason)
{
	// An empty name leaves a gap in describe but is left out by named_reason, and error 0 without
	// a reason is told as EIO.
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

TEST(FileOps, AFileIsLocatedBehindALinkAndOnlyARegularOneOpens)
{
	const std::string dir = scratch_directory("file_ops_test");
	const std::string file = dir + "/REAL.ZIP";
	ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
	ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0700), 0);
	// Opening a FIFO to read would normally wait for a writer; locate_file must refuse it from its
	// lstat, before any open.
	ASSERT_EQ(mkfifo((dir + "/PIPE").c_str(), 0600), 0);
	// The target is relative, so it is resolved from the link's directory and not from the current
	// one.
	ASSERT_EQ(symlink("REAL.ZIP", (dir + "/LINK").c_str()), 0);
	struct {
		const char *name;
		std::string path; // the file found ("" when none is opened)
		const char *told; // the problem, "" for none
	} cases[] = {
		{"REAL.ZIP", file, ""},
		{"LINK", file, ""},
		{"ABSENT", "", ""},
		{"SUB", "", "is a directory"},
		{"PIPE", "", "not a regular file"},
	};
	for (const auto &c : cases) {
		file_place place;
		const std::string path = dir + "/" + c.name;
		maybe_problem p = locate_file(path, "Cannot archive", &place);
		// ABSENT expects no problem and no descriptor together: that pair is how locate_file tells
		// that nothing is there.
		EXPECT_EQ(p ? describe(*p) : "", *c.told ? "Cannot archive " + path + ": " + c.told : "") << c.name;
		EXPECT_EQ(bool(place.fd), !c.path.empty()) << c.name;
		if (place.fd) {
			// For LINK this is realpath's result, so it matches only while the scratch directory's
			// own path holds no links.
			EXPECT_EQ(place.path, c.path) << c.name;
		}
	}
	remove_scratch_directory(dir);
}

// A file put in the place of the one looked at, before it is opened, is
// not taken for it.
TEST(FileOps, AFileReplacedBetweenTheLookAndTheOpenIsNotTaken)
{
	const std::string dir = scratch_directory("file_ops_test");
	const std::string file = dir + "/LOGS.ZIP", other = dir + "/OTHER";
	ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
	ASSERT_EQ(close(open(other.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
	// Runs after locate_file's lstat and before its open, so the descriptor gets OTHER's inode
	// while the stat holds that of the first file.
	at_next_open() = [&](const char *) {
		EXPECT_EQ(rename(other.c_str(), file.c_str()), 0);
		return true;
	};
	file_place place;
	maybe_problem p = locate_file(file, "Cannot archive", &place);
	// The change refers to locals of this test, so it must not outlive them if no open used it up.
	at_next_open() = nullptr;
	EXPECT_EQ(p ? describe(*p) : "", "Cannot archive " + file + ": replaced while it was opened");
	EXPECT_FALSE(place.fd);
	remove_scratch_directory(dir);
}

TEST(FileOps, AFreshFileReplacesOnlyALeftoverOfOursAndNeverFollowsALink)
{
	const std::string dir = scratch_directory("file_ops_test");
	const std::string name = dir + "/LOGS.ZIP.k3f9a2", target = dir + "/TARGET";
	auto make = [&](const char *content) {
		int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, content, strlen(content)), ssize_t(strlen(content)));
		ASSERT_EQ(close(fd), 0);
	};
	// A leftover of ours goes; the file made is empty.
	make("stray");
	owned_fd fd = make_fresh_file(name, geteuid());
	ASSERT_TRUE(fd);
	struct stat st;
	ASSERT_EQ(fstat(fd.get(), &st), 0);
	// The leftover held the 5 bytes of "stray"; size 0 shows a new file.
	EXPECT_EQ(st.st_size, 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	fd.close();
	// A second name makes it another's: it stays.
	ASSERT_EQ(link(name.c_str(), target.c_str()), 0);
	// Cleared so that the EEXIST checked below can only come from this call. The link count is now
	// 2, which is_own_leftover refuses.
	errno = 0;
	EXPECT_FALSE(make_fresh_file(name, geteuid()));
	EXPECT_EQ(errno, EEXIST);
	ASSERT_EQ(unlink(name.c_str()), 0);
	// A link there is neither followed nor removed.
	ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
	errno = 0;
	EXPECT_FALSE(make_fresh_file(name, geteuid()));
	EXPECT_EQ(errno, EEXIST);
	struct stat link_st;
	// lstat looks at the name itself; stat would follow the link and report TARGET, which still
	// exists.
	EXPECT_EQ(lstat(name.c_str(), &link_st), 0);
	EXPECT_TRUE(S_ISLNK(link_st.st_mode));
	remove_scratch_directory(dir);
}
