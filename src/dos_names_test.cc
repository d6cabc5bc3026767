#include "dos_names.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(SameButCase, OnlyAsciiLettersFold)
{
	EXPECT_TRUE(same_but_case("activity.log", "ACTIVITY.LOG"));
	EXPECT_TRUE(same_but_case("Act_New.Log", "act_new.LOG"));
	EXPECT_TRUE(same_but_case("2024-01.zip", "2024-01.ZIP"));
	EXPECT_FALSE(same_but_case("act.log", "act.log2"));
	EXPECT_FALSE(same_but_case("[A]", "{a}"));            // "[" and "{" are 32 apart, not letters
	EXPECT_FALSE(same_but_case("caf\xc3\xa9", "CAF\xc3\x89")); // é and É in UTF-8
	EXPECT_TRUE(same_but_case("caf\xc3\xa9", "CAF\xc3\xa9"));
}

// A scratch directory (under $TMPDIR) holding the files a case names.
class PathAsFound : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = scratch_directory("dos_names_test");
	}
	void TearDown() override
	{
		ASSERT_TRUE(remove_scratch_directory(dir));
	}
	std::string path(const std::string &name) const { return dir + "/" + name; }
	// Makes a file, or a directory for a name ending with "/".
	void make(const std::string &name) const
	{
		if (name.back() == '/') {
			ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0) << name;
			return;
		}
		int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
		ASSERT_GE(fd, 0) << name;
		ASSERT_EQ(close(fd), 0);
	}

	std::string dir;
};

TEST_F(PathAsFound, EachComponentIsFoundAsGivenOrByItsOneCaseVariant)
{
	struct {
		const char *what;
		std::vector<const char *> files; // "NAME/" for a directory
		const char *given, *found;
	} const cases[] = {
		{"exact name", {"ACTIVITY.LOG"}, "ACTIVITY.LOG", "ACTIVITY.LOG"},
		{"exact name wins over a variant", {"ACTIVITY.LOG", "activity.log"}, "activity.log", "activity.log"},
		{"one case variant", {"ACTIVITY.LOG"}, "activity.log", "ACTIVITY.LOG"},
		{"two variants: as if none", {"ACTIVITY.LOG", "Activity.log"}, "activity.log", "activity.log"},
		{"no variant", {"OTHER.LOG"}, "activity.log", "activity.log"},
		{"a directory in another case", {"BBS/", "BBS/ACTIVITY.LOG"}, "bbs/activity.log", "BBS/ACTIVITY.LOG"},
		{"directories deep", {"Wc/", "Wc/Logs/", "Wc/Logs/ACT.LOG"}, "WC/LOGS/act.log", "Wc/Logs/ACT.LOG"},
		{"a missing file in a directory found", {"OLD/"}, "old/LOGS.ZIP", "OLD/LOGS.ZIP"},
		{"a missing directory: the rest as given", {"LOGS.ZIP"}, "old/logs.zip", "old/logs.zip"},
		{"two directory variants", {"BBS/", "bbs/", "BBS/ACT.LOG"}, "Bbs/act.log", "Bbs/act.log"},
		{"a file where a directory is named: the rest as given", {"BBS"}, "bbs/act.log", "BBS/act.log"},
		{"dot and dotdot stay", {"BBS/", "LOG/", "LOG/A.LOG"}, "./bbs/../log/a.log", "./BBS/../LOG/A.LOG"},
		{"doubled and trailing slashes", {"BBS/"}, "bbs//", "BBS//"},
		{"a name with no letters, missing", {"2024/", "2024/0101.LOG"}, "2024/0102.LOG", "2024/0102.LOG"},
		{"a name with no letters, found", {"2024/", "2024/0101.LOG"}, "2024/0101.log", "2024/0101.LOG"},
		{"only ASCII letters fold", {"CAF\xc3\x89.LOG"}, "caf\xc3\xa9.log", "caf\xc3\xa9.log"},
	};
	char here[4096];
	ASSERT_NE(getcwd(here, sizeof here), nullptr);
	int n = 0;
	for (const auto &c : cases) {
		// Each case in a directory of its own.
		const std::string sub = "case" + std::to_string(n++) + "/";
		make(sub);
		for (const char *f : c.files)
			make(sub + f);
		EXPECT_EQ(path_as_found(path(sub + c.given)), path(sub + c.found)) << c.what;
		// The same relative to the current directory.
		ASSERT_EQ(chdir(path(sub).c_str()), 0);
		EXPECT_EQ(path_as_found(c.given), c.found) << c.what << " (relative)";
		ASSERT_EQ(chdir(here), 0);
	}
}

TEST_F(PathAsFound, PathsWithoutComponentsStay)
{
	EXPECT_EQ(path_as_found(""), "");
	EXPECT_EQ(path_as_found("/"), "/");
	EXPECT_EQ(path_as_found("."), ".");
}

// In a sticky directory every user may write, only a variant of the
// process's user or of the directory's owner is taken.
TEST_F(PathAsFound, InAStickyDirectoryAnotherUsersVariantIsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give files to another user";
	const uid_t other = 65534;
	ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
	make("target");
	ASSERT_EQ(symlink("target", path("Activity.log").c_str()), 0);
	ASSERT_EQ(lchown(path("Activity.log").c_str(), other, other), 0);
	make("LOGS.ZIP");
	ASSERT_EQ(chown(path("LOGS.ZIP").c_str(), other, other), 0);
	make("MINE.LOG");

	EXPECT_EQ(path_as_found(path("ACTIVITY.LOG")), path("ACTIVITY.LOG")) << "another user's link";
	EXPECT_EQ(path_as_found(path("logs.zip")), path("logs.zip")) << "another user's file";
	EXPECT_EQ(path_as_found(path("mine.log")), path("MINE.LOG")) << "the process's own file";

	// The same entries in a directory only its owner may write are taken.
	ASSERT_EQ(chmod(dir.c_str(), 01755), 0);
	EXPECT_EQ(path_as_found(path("ACTIVITY.LOG")), path("Activity.log"));
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	EXPECT_EQ(path_as_found(path("logs.zip")), path("LOGS.ZIP"));

	// A variant of the directory's owner is taken though it is not the
	// process's user's.
	ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
	ASSERT_EQ(chown(dir.c_str(), other, other), 0);
	EXPECT_EQ(path_as_found(path("ACTIVITY.LOG")), path("Activity.log"));
}

} // namespace
