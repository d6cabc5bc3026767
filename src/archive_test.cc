// The archive step, checked with Info-ZIP's zip and unzip.
#include "archive.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << data;
	ASSERT_TRUE(out.good()) << path;
}

struct run_result {
	int status;
	std::string out;
};

// Runs a program (no shell) and collects its standard output.
run_result run(const std::vector<std::string> &argv, const std::string &cwd = ".")
{
	int p[2];
	if (pipe(p) != 0)
		return {-1, ""};
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		close(p[0]);
		close(p[1]);
		if (chdir(cwd.c_str()) != 0)
			_exit(126);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	close(p[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0)
		out.append(buf, size_t(n));
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Text of CR LF lines, different on every line, so that it takes deflate
// some work and a lost or doubled block would show.
std::string log_text(size_t lines, const std::string &tag)
{
	std::string s;
	unsigned x = 12345;
	for (size_t i = 0; i < lines; ++i) {
		x = x * 1103515245u + 12345u;
		s += tag + " line " + std::to_string(i) + " caller " + std::to_string(x % 99991) + " \xb3\xc4\r\n";
	}
	return s;
}

struct entry {
	std::string name, method, unix_mode;
};

// The entries as Info-ZIP lists them.
std::vector<entry> entries(const std::string &zip)
{
	run_result r = run({"unzip", "-Z", "-v", zip});
	EXPECT_EQ(r.status, 0) << r.out;
	std::vector<entry> list;
	std::istringstream in(r.out);
	std::string line, name;
	while (std::getline(in, line)) {
		const std::string head = "Central directory entry #";
		if (line.rfind(head, 0) == 0) {
			std::getline(in, line); // rule
			std::getline(in, line); // blank
			std::getline(in, name);
			name.erase(0, name.find_first_not_of(' '));
		}
		const std::string key = "compression method:";
		size_t at = line.find(key);
		if (at != std::string::npos) {
			std::string method = line.substr(at + key.size());
			method.erase(0, method.find_first_not_of(' '));
			list.push_back({name, method, ""});
		}
		const std::string unix_key = "Unix file attributes (";
		at = line.find(unix_key);
		if (at != std::string::npos && !list.empty())
			list.back().unix_mode = line.substr(at + unix_key.size(), 6);
	}
	return list;
}

void expect_sound(const std::string &zip)
{
	run_result r = run({"unzip", "-t", zip});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

std::string entry_content(const std::string &zip, const std::string &name)
{
	run_result r = run({"unzip", "-p", zip, name});
	EXPECT_EQ(r.status, 0);
	return r.out;
}

mode_t mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
public:
	std::string dir;

	void SetUp() override
	{
		std::string tmpl = (fs::temp_directory_path() / "archive_test.XXXXXX").string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
	}
	void TearDown() override { fs::remove_all(dir); }

	std::string at(const std::string &name) const { return dir + "/" + name; }

	// Every name in the directory with its content: what a failure must
	// leave unchanged.
	std::vector<std::pair<std::string, std::string>> snapshot() const
	{
		std::vector<std::pair<std::string, std::string>> all;
		for (const auto &e : fs::recursive_directory_iterator(dir))
			all.emplace_back(e.path().string(), e.is_regular_file() ? read_file(e.path().string()) : "");
		std::sort(all.begin(), all.end());
		return all;
	}
	std::vector<std::string> names() const
	{
		std::vector<std::string> all;
		for (const auto &e : fs::directory_iterator(dir))
			all.push_back(e.path().filename().string());
		std::sort(all.begin(), all.end());
		return all;
	}
};

TEST_F(ArchiveTest, NewArchiveHoldsTheFileDeflatedUnderItsBareNameWithTheGivenMode)
{
	struct {
		mode_t umask_then, new_mode;
	} cases[] = {{077, 0664}, {0, 0600}};
	for (auto c : cases) {
		SCOPED_TRACE(c.new_mode);
		std::string zip = at("LOGS.ZIP"), dated = at("021294.LOG");
		std::string data = log_text(40000, "old"); // about 2 MB
		write_file(dated, data);
		ASSERT_EQ(chmod(dated.c_str(), 0640), 0);
		mode_t was = umask(c.umask_then);
		std::string why;
		bool ok = archive_add(zip, dated, "021294.LOG", c.new_mode, &why);
		umask(was);
		ASSERT_TRUE(ok) << why;

		expect_sound(zip);
		auto list = entries(zip);
		ASSERT_EQ(list.size(), 1u);
		EXPECT_EQ(list[0].name, "021294.LOG");
		EXPECT_NE(list[0].method.find("deflated"), std::string::npos) << list[0].method;
		EXPECT_EQ(list[0].unix_mode, "100640");
		EXPECT_EQ(entry_content(zip, "021294.LOG"), data);
		EXPECT_EQ(mode_of(zip), c.new_mode);
		EXPECT_LT(fs::file_size(zip), data.size() / 2);
		// The file is left for the caller; nothing else is left behind.
		EXPECT_EQ(read_file(dated), data);
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP"}));
		fs::remove(zip);
	}
}

TEST_F(ArchiveTest, AddingToAnInfoZipArchiveKeepsItsEntriesAndItsMode)
{
	write_file(at("a.txt"), "first\r\n");
	write_file(at("b.txt"), log_text(500, "b"));
	ASSERT_EQ(run({"zip", "-q", "OLD.ZIP", "a.txt", "b.txt"}, dir).status, 0);
	ASSERT_EQ(chmod(at("OLD.ZIP").c_str(), 0640), 0);
	// Run as root, the archive also keeps its owner and group.
	bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(chown(at("OLD.ZIP").c_str(), 1234, 4321), 0);
	}
	write_file(at("031594.LOG"), "new\r\n");

	std::string why;
	ASSERT_TRUE(archive_add(at("OLD.ZIP"), at("031594.LOG"), "031594.LOG", 0600, &why)) << why;

	expect_sound(at("OLD.ZIP"));
	auto list = entries(at("OLD.ZIP"));
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0].name, "a.txt");
	EXPECT_EQ(list[1].name, "b.txt");
	EXPECT_EQ(list[2].name, "031594.LOG");
	EXPECT_EQ(entry_content(at("OLD.ZIP"), "a.txt"), "first\r\n");
	EXPECT_EQ(entry_content(at("OLD.ZIP"), "b.txt"), log_text(500, "b"));
	EXPECT_EQ(entry_content(at("OLD.ZIP"), "031594.LOG"), "new\r\n");
	EXPECT_EQ(mode_of(at("OLD.ZIP")), 0640u);
	struct stat st;
	ASSERT_EQ(stat(at("OLD.ZIP").c_str(), &st), 0);
	if (root) {
		EXPECT_EQ(st.st_uid, 1234u);
		EXPECT_EQ(st.st_gid, 4321u);
	}
}

TEST_F(ArchiveTest, AnEntryOfTheSameNameIsExtendedNotReplaced)
{
	struct {
		const char *old_text, *added, *merged;
	} cases[] = {
		{"one\r\n", "two\r\n", "one\r\ntwo\r\n"},
		{"one\n", "two\r\n", "one\ntwo\r\n"},
		{"cut off", "two\r\n", "cut off\r\ntwo\r\n"},
		{"one\r\n", "", "one\r\n"},
		{"", "two\r\n", "two\r\n"},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.old_text);
		// The old entry comes from Info-ZIP, next to one that must stay.
		write_file(at("021294.LOG"), c.old_text);
		write_file(at("other.txt"), "other\r\n");
		ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG", "other.txt"}, dir).status, 0);
		write_file(at("021294.LOG"), c.added);
		ASSERT_EQ(chmod(at("021294.LOG").c_str(), 0640), 0);

		std::string why;
		ASSERT_TRUE(archive_add(at("LOGS.ZIP"), at("021294.LOG"), "021294.LOG", 0600, &why)) << why;

		expect_sound(at("LOGS.ZIP"));
		auto list = entries(at("LOGS.ZIP"));
		ASSERT_EQ(list.size(), 2u);
		EXPECT_EQ(list[0].name, "021294.LOG");
		EXPECT_EQ(list[1].name, "other.txt");
		EXPECT_NE(list[0].method.find("deflated"), std::string::npos) << list[0].method;
		EXPECT_EQ(list[0].unix_mode, "100640");
		EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), c.merged);
		EXPECT_EQ(entry_content(at("LOGS.ZIP"), "other.txt"), "other\r\n");
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP", "other.txt"}));
		fs::remove(at("LOGS.ZIP"));
	}
}

TEST_F(ArchiveTest, RepeatedRunsOfOneDayAccumulateInOneEntry)
{
	std::string first = log_text(20000, "first"), second = log_text(20000, "second");
	std::string why;
	write_file(at("021294.LOG"), first);
	ASSERT_TRUE(archive_add(at("LOGS.ZIP"), at("021294.LOG"), "021294.LOG", 0600, &why)) << why;
	write_file(at("021294.LOG"), second);
	ASSERT_TRUE(archive_add(at("LOGS.ZIP"), at("021294.LOG"), "021294.LOG", 0644, &why)) << why;

	expect_sound(at("LOGS.ZIP"));
	ASSERT_EQ(entries(at("LOGS.ZIP")).size(), 1u);
	EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), first + second);
	EXPECT_EQ(mode_of(at("LOGS.ZIP")), 0600u);
}

TEST_F(ArchiveTest, AFailureLeavesEverythingAsItWas)
{
	// Each case sets up the directory and returns the archive and file
	// to be used.
	struct failure {
		const char *what;
		std::string (*zip)(ArchiveTest *);
		std::string (*file)(ArchiveTest *);
	};
	auto good_zip = [](ArchiveTest *t) {
		write_file(t->at("keep.txt"), "keep\r\n");
		EXPECT_EQ(run({"zip", "-q", "LOGS.ZIP", "keep.txt"}, t->dir).status, 0);
		return t->at("LOGS.ZIP");
	};
	auto zip_with_entry = [](ArchiveTest *t) {
		write_file(t->at("021294.LOG"), "old\r\n");
		EXPECT_EQ(run({"zip", "-q", "-m", "LOGS.ZIP", "021294.LOG"}, t->dir).status, 0);
		return t->at("LOGS.ZIP");
	};
	auto good_file = [](ArchiveTest *t) {
		write_file(t->at("021294.LOG"), "new\r\n");
		return t->at("021294.LOG");
	};
	failure cases[] = {
		{"missing directory", [](ArchiveTest *t) { return t->at("no/such/LOGS.ZIP"); }, good_file},
		{"path through a file",
		 [](ArchiveTest *t) {
			 write_file(t->at("plain"), "x");
			 return t->at("plain/LOGS.ZIP");
		 },
		 good_file},
		{"archive is a directory",
		 [](ArchiveTest *t) {
			 fs::create_directory(t->at("LOGS.ZIP"));
			 return t->at("LOGS.ZIP");
		 },
		 good_file},
		{"corrupt archive",
		 [](ArchiveTest *t) {
			 write_file(t->at("LOGS.ZIP"), "PK\x03\x04 but nothing of an archive after that");
			 return t->at("LOGS.ZIP");
		 },
		 good_file},
		{"empty file at the archive's path",
		 [](ArchiveTest *t) {
			 write_file(t->at("LOGS.ZIP"), "");
			 return t->at("LOGS.ZIP");
		 },
		 good_file},
		{"missing file", good_zip, [](ArchiveTest *t) { return t->at("nothing.LOG"); }},
		{"unreadable file, new entry", good_zip,
		 [](ArchiveTest *t) {
			 fs::create_directory(t->at("021294.LOG"));
			 return t->at("021294.LOG");
		 }},
		{"unreadable file, merged entry", zip_with_entry,
		 [](ArchiveTest *t) {
			 fs::create_directory(t->at("021294.LOG"));
			 return t->at("021294.LOG");
		 }},
	};
	for (const failure &c : cases) {
		SCOPED_TRACE(c.what);
		std::string zip = c.zip(this), file = c.file(this);
		auto before = snapshot();
		std::string why;
		EXPECT_FALSE(archive_add(zip, file, "021294.LOG", 0600, &why));
		EXPECT_FALSE(why.empty());
		EXPECT_EQ(snapshot(), before);
		for (const auto &e : fs::directory_iterator(dir))
			fs::remove_all(e.path());
	}
}

TEST_F(ArchiveTest, AFailedWriteOfTheNewArchiveLeavesTheOldOne)
{
	write_file(at("keep.txt"), "keep\r\n");
	ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "keep.txt"}, dir).status, 0);
	std::string data = log_text(40000, "big");
	write_file(at("021294.LOG"), data);
	auto before = snapshot();

	// Files may not grow beyond 64 KB: the new archive cannot be written.
	struct rlimit was;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
	struct rlimit small = was;
	small.rlim_cur = 65536;
	auto old_handler = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
	std::string why;
	bool ok = archive_add(at("LOGS.ZIP"), at("021294.LOG"), "021294.LOG", 0600, &why);
	setrlimit(RLIMIT_FSIZE, &was);
	signal(SIGXFSZ, old_handler);

	EXPECT_FALSE(ok);
	EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
	EXPECT_EQ(snapshot(), before);
}

TEST_F(ArchiveTest, TheArchiveNameIsJustAName)
{
	std::string odd = "a b 'q' \"d\" ;x $(y) `z` |w &\nnext \xff.ZIP";
	write_file(at("021294.LOG"), "entry\r\n");
	std::string why;
	ASSERT_TRUE(archive_add(at(odd), at("021294.LOG"), "021294.LOG", 0600, &why)) << why;
	EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", odd}));
	fs::rename(at(odd), at("plain.zip"));
	expect_sound(at("plain.zip"));
	EXPECT_EQ(entry_content(at("plain.zip"), "021294.LOG"), "entry\r\n");
}

TEST_F(ArchiveTest, AnArchiveReachedByALinkStaysBehindTheLink)
{
	write_file(at("keep.txt"), "keep\r\n");
	ASSERT_EQ(run({"zip", "-q", "real.zip", "keep.txt"}, dir).status, 0);
	fs::create_symlink("real.zip", at("LOGS.ZIP"));
	write_file(at("021294.LOG"), "entry\r\n");
	std::string why;
	ASSERT_TRUE(archive_add(at("LOGS.ZIP"), at("021294.LOG"), "021294.LOG", 0600, &why)) << why;
	EXPECT_TRUE(fs::is_symlink(at("LOGS.ZIP")));
	expect_sound(at("real.zip"));
	EXPECT_EQ(entry_content(at("real.zip"), "021294.LOG"), "entry\r\n");
	EXPECT_EQ(entry_content(at("real.zip"), "keep.txt"), "keep\r\n");
}

} // namespace
