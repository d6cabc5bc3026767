/*
 * Tests open_output() on real files in a scratch directory. The fixture writes a small log with
 * mode 0640 and keeps its stat, and each test passes both on through the fixture's open(). The
 * tests cover names that must be refused, a new file, and an existing file that is opened as it
 * stands. Both ways of making a file are tried: under its name at once, and nameless first and
 * then linked (whole).
 */
#include "run_outputs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class RunOutputs : public ::testing::Test {
public:
	void SetUp() override
	{
		dir = scratch_directory("run_outputs_test");
		std::ofstream(path("ACT.LOG")) << "log\r\n";
		ASSERT_EQ(chmod(path("ACT.LOG").c_str(), 0640), 0);
		ASSERT_EQ(stat(path("ACT.LOG").c_str(), &log_st), 0);
	}
	void TearDown() override
	{
		ASSERT_TRUE(remove_scratch_directory(dir));
	}
	std::string path(const char *name) const { return dir + "/" + name; }
	// output_log holds references, so the log's path is kept in a member that outlives the call.
	maybe_problem open(const char *name, bool whole, owned_fd *fd, bool *created, struct stat *st)
	{
		log_path = path("ACT.LOG");
		return open_output(path(name), whole, output_log{log_path, log_st}, fd, created, st);
	}

	std::string dir, log_path;
	struct stat log_st {};
};

// Each name someone else could have planted is refused, and left as it was.
TEST_F(RunOutputs, ANamePlantedOrNotTheRunsIsRefused)
{
	struct planted {
		const char *what;
		std::function<void(RunOutputs &)> plant;
		std::string reason;
	};
	// The reasons come from two places. For the link and the directory the exclusive create fails
	// with EEXIST, and the plain open after it gives the system's own error text (ELOOP, EISDIR).
	// The other two files do open, and check_output() turns them down.
	const std::vector<planted> cases = {
		{"a link", [](RunOutputs &t) { ASSERT_EQ(symlink("ACT.LOG", t.path("OUT").c_str()), 0); },
		 "Too many levels of symbolic links"},
		{"a hard link", [](RunOutputs &t) {
			 std::ofstream(t.path("OTHER")) << "x";
			 ASSERT_EQ(link(t.path("OTHER").c_str(), t.path("OUT").c_str()), 0);
		 }, "the file has other names (hard links)"},
		{"the log by another name", [](RunOutputs &t) {
			 ASSERT_EQ(rename(t.path("ACT.LOG").c_str(), t.path("OUT").c_str()), 0);
		 }, "it is the log itself"},
		{"a directory", [](RunOutputs &t) { ASSERT_EQ(mkdir(t.path("OUT").c_str(), 0755), 0); },
		 "Is a directory"},
	};
	for (bool whole : {false, true})
		for (const planted &c : cases) {
			// Each case in a directory of its own.
			TearDown();
			// Takes the stat of the new log too; with the old one the renamed log would not be
			// known as the log.
			SetUp();
			c.plant(*this);
			owned_fd fd;
			bool created = true;
			struct stat st;
			maybe_problem p = open("OUT", whole, &fd, &created, &st);
			ASSERT_TRUE(p) << c.what;
			EXPECT_EQ(describe(*p), "Cannot open " + path("OUT") + ": " + c.reason) << c.what;
			EXPECT_FALSE(fd) << c.what;
			struct stat left;
			// lstat() and not stat(), so that a planted link counts itself, wherever it points.
			EXPECT_EQ(lstat(path("OUT").c_str(), &left), 0) << c.what;
		}
}

TEST_F(RunOutputs, TheLogsOwnPathIsRefusedByName)
{
	owned_fd fd;
	bool created = false;
	struct stat st;
	maybe_problem p = open("ACT.LOG", true, &fd, &created, &st);
	// Refused by comparing the paths, before a file is opened or made.
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot open " + path("ACT.LOG") + ": it is the log itself");
}

// A new file has the log's bits at once; an existing one of the run's keeps
// its own and is opened, not made.
TEST_F(RunOutputs, ANewFileHasTheLogsBitsAnExistingOneIsOpenedAsItIs)
{
	for (bool whole : {false, true}) {
		owned_fd fd;
		bool created = false;
		struct stat st;
		ASSERT_FALSE(open("NEW", whole, &fd, &created, &st));
		EXPECT_TRUE(created);
		// st is filled before check_output() sets the bits again. Made by name, the file therefore
		// shows 0640 less the umask; a umask of 022 takes nothing from it.
		EXPECT_EQ(st.st_mode & 0777, 0640u);
		EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
		fd.close();
		// Bits unlike the log's 0640, so the second open would show it if they were set anew.
		ASSERT_EQ(chmod(path("NEW").c_str(), 0600), 0);
		ASSERT_FALSE(open("NEW", whole, &fd, &created, &st));
		EXPECT_FALSE(created);
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		// The next round has to make the file again, not find it.
		ASSERT_EQ(unlink(path("NEW").c_str()), 0);
	}
}

TEST_F(RunOutputs, AnotherUsersFileIsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a file away";
	std::ofstream(path("OUT")) << "x";
	// 4321 is neither the user of the run (root here) nor the owner of the log, which root has
	// just made.
	ASSERT_EQ(chown(path("OUT").c_str(), 4321, 4321), 0);
	owned_fd fd;
	bool created = false;
	struct stat st;
	maybe_problem p = open("OUT", false, &fd, &created, &st);
	ASSERT_TRUE(p);
	EXPECT_EQ(describe(*p), "Cannot open " + path("OUT") + ": the file belongs to another user");
}

} // namespace
