#include "run_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(NamesBeside, PrefixExtensionAndWorkingCopy)
{
	struct {
		const char *log, *prefix, *ext, *working;
	} const cases[] = {
		{"ACT.LOG", "", ".LOG", "act_new.LOG"},
		{"/ACT.LOG", "/", ".LOG", "/act_new.LOG"},
		{"bbs/logs/ACTIVITY.LOG", "bbs/logs/", ".LOG", "bbs/logs/act_new.LOG"},
		{"../logs.d/ACT.LOG", "../logs.d/", ".LOG", "../logs.d/act_new.LOG"},
		{"logs/ACTIVITY", "logs/", "", "logs/act_new"},
		{"ACT.OLD.LOG", "", ".OLD.LOG", "act_new.OLD.LOG"},
	};
	for (const auto &c : cases) {
		log_names n = names_beside(c.log);
		EXPECT_EQ(n.directory_prefix, c.prefix) << c.log;
		EXPECT_EQ(n.extension, c.ext) << c.log;
		EXPECT_EQ(n.working_copy, c.working) << c.log;
	}
}

class RunFiles : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "run_files_test.XXXXXX").string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	std::string path(const char *name) const { return dir + "/" + name; }
	void put(const char *name, const std::string &text) const
	{
		std::ofstream(path(name), std::ios::binary) << text;
	}
	std::string get(const char *name) const
	{
		std::ifstream in(path(name), std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	bool exists(const char *name) const { return access(path(name).c_str(), F_OK) == 0; }

	std::string dir;
};

TEST_F(RunFiles, AMissingLogIsTold)
{
	run_files f;
	maybe_problem p = f.open_log(path("ACT.LOG"));
	ASSERT_TRUE(p);
	EXPECT_STREQ(p->what, "Cannot open");
	EXPECT_EQ(p->error, ENOENT);
}

TEST_F(RunFiles, OpeningChangesNothingAndTakingBackRemovesOnlyWhatTheRunMade)
{
	put("ACT.LOG", "log\r\n");
	put("act_new.LOG", "earlier result\r\n");
	put("021294.LOG", "earlier aged entry");
	{
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path("021294.LOG")));
		EXPECT_TRUE(f.dated_needs_break());
		f.take_back();
	}
	EXPECT_EQ(get("act_new.LOG"), "earlier result\r\n");
	EXPECT_EQ(get("021294.LOG"), "earlier aged entry");

	unlink(path("act_new.LOG").c_str());
	unlink(path("021294.LOG").c_str());
	{
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path("021294.LOG")));
		EXPECT_TRUE(f.created_dated_file());
		f.take_back();
	}
	EXPECT_FALSE(exists("act_new.LOG"));
	EXPECT_FALSE(exists("021294.LOG"));
}

TEST_F(RunFiles, AnOutputNamedLikeTheLogIsRefused)
{
	put("act_new.LOG", "the log itself\r\n");
	run_files f;
	ASSERT_FALSE(f.open_log(path("act_new.LOG")));
	maybe_problem p = f.open_working_copy(path("act_new.LOG"));
	ASSERT_TRUE(p);
	EXPECT_STREQ(p->what, "Cannot open");
	EXPECT_EQ(get("act_new.LOG"), "the log itself\r\n");
}

TEST_F(RunFiles, AFailedRunCutsAnExistingDatedFileBackAndRemovesTheEmptiedWorkingCopy)
{
	put("ACT.LOG", "log\r\n");
	put("act_new.LOG", "earlier result\r\n");
	put("021294.LOG", "earlier\r\n");
	{
		run_files f;
		ASSERT_FALSE(f.open_log(path("ACT.LOG")));
		ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
		ASSERT_FALSE(f.open_dated_file(path("021294.LOG")));
		ASSERT_FALSE(f.prepare(false));
		ASSERT_TRUE(dos_write(f.dated_writer(), "saved\n", 6));
		ASSERT_TRUE(dos_write(&f.working_writer(), "kept\n", 5));
		ASSERT_TRUE(dos_flush(f.dated_writer()));
		f.take_back();
	}
	EXPECT_FALSE(exists("act_new.LOG"));
	EXPECT_EQ(get("021294.LOG"), "earlier\r\n");
}

TEST_F(RunFiles, TheWorkingCopyTakesTheLogsPlaceThroughALink)
{
	ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
	put("real/ACT.LOG", "old\r\n");
	ASSERT_EQ(symlink("real/ACT.LOG", path("ACT.LOG").c_str()), 0);
	run_files f;
	ASSERT_FALSE(f.open_log(path("ACT.LOG")));
	ASSERT_FALSE(f.open_working_copy(path("act_new.LOG")));
	ASSERT_FALSE(f.prepare(false));
	char block[64];
	while (read(f.log_reader().fd, block, sizeof block) > 0) {
	}
	ASSERT_TRUE(dos_write(&f.working_writer(), "trimmed\n", 8));
	ASSERT_FALSE(f.finish(true));
	volatile sig_atomic_t no_stop = 0;
	ASSERT_FALSE(f.replace_log(no_stop));
	struct stat st;
	ASSERT_EQ(lstat(path("ACT.LOG").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(get("real/ACT.LOG"), "trimmed\r\n");
	EXPECT_FALSE(exists("act_new.LOG"));
}

} // namespace
