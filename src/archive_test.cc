// The archive step, checked with Info-ZIP's zip and unzip.
#include "archive.h"
#include "file_ops.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

struct added {
	bool ok = false;
	std::string why, left_behind;
	dev_t dev = 0;
	ino_t ino = 0;
};

// The run's name for its temporary archive: the archive's with this added.
const std::string suffix = ".k3f9a2";

added add_by_fd(const std::string &zip, int fd, const archive_owner &owner, const std::string &entry = "021294.LOG",
		const std::string &temp_suffix = suffix)
{
	added r;
	r.ok = archive_add(zip, fd, entry, owner, temp_suffix, &r.dev, &r.ino, &r.why, &r.left_behind);
	return r;
}

// The archive step as a run calls it: the file handed over by a
// descriptor that stands at its end, as after writing it.
added add_file(const std::string &zip, const std::string &file, const archive_owner &owner,
	       const std::string &entry = "021294.LOG", int flags = O_RDONLY, const std::string &temp_suffix = suffix)
{
	int fd = open(file.c_str(), flags | O_CLOEXEC);
	if (fd < 0) {
		ADD_FAILURE() << "cannot open " << file;
		return {};
	}
	off_t end = lseek(fd, 0, SEEK_END);
	added r = add_by_fd(zip, fd, owner, entry, temp_suffix);
	// The descriptor stays the caller's, open and where it was.
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), end);
	EXPECT_EQ(close(fd), 0);
	return r;
}

archive_owner mine(mode_t mode)
{
	return {geteuid(), getegid(), mode};
}

bool root()
{
	return geteuid() == 0;
}

// Runs body in a child process and hands back its result, so that a test
// may change the child's user, limits or system calls and not its own.
added in_child(const std::function<added()> &body)
{
	int p[2];
	if (pipe(p) != 0) {
		ADD_FAILURE() << "pipe";
		return {};
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		added r = body();
		std::string out = std::string(r.ok ? "1" : "0") + '\0' + r.why + '\0' + r.left_behind;
		_exit(write(p[1], out.data(), out.size()) == ssize_t(out.size()) ? 0 : 1);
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
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	added r;
	size_t a = out.find('\0'), b = out.find('\0', a + 1);
	if (a == std::string::npos || b == std::string::npos)
		return r;
	r.ok = out[0] == '1';
	r.why = out.substr(a + 1, b - a - 1);
	r.left_behind = out.substr(b + 1);
	return r;
}

const uid_t nobody = 65534;

bool become_nobody()
{
	return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

#if defined(__x86_64__)
// Makes this process's file systems lack nameless temporary files
// (open with O_TMPFILE fails with EOPNOTSUPP), and its unlink calls fail
// with EPERM, each when asked.
bool refuse_calls(bool tmpfile, bool unlinks)
{
	auto answer = [](bool refuse, unsigned e) {
		return sock_filter BPF_STMT(BPF_RET | BPF_K, refuse ? SECCOMP_RET_ERRNO | e : SECCOMP_RET_ALLOW);
	};
	sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
		answer(tmpfile, EOPNOTSUPP),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 2, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		answer(unlinks, EPERM),
	};
	sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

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
	void clear() const
	{
		for (const auto &e : fs::directory_iterator(dir))
			fs::remove_all(e.path());
	}
	// An Info-ZIP archive at LOGS.ZIP holding keep.txt.
	std::string info_zip_archive() const
	{
		write_file(at("keep.txt"), "keep\r\n");
		EXPECT_EQ(run({"zip", "-q", "-m", "LOGS.ZIP", "keep.txt"}, dir).status, 0);
		return at("LOGS.ZIP");
	}
};

TEST_F(ArchiveTest, NewArchiveHoldsTheFileDeflatedUnderItsBareNameWithTheLogsOwnerAndBits)
{
	struct {
		mode_t umask_then, log_mode;
	} cases[] = {{077, 0664}, {0, 0600}};
	// Run as root, the archive also gets the log's owner and group.
	for (auto c : cases) {
		SCOPED_TRACE(c.log_mode);
		std::string zip = at("LOGS.ZIP"), dated = at("021294.LOG");
		std::string data = log_text(40000, "old"); // about 2 MB
		write_file(dated, data);
		ASSERT_EQ(chmod(dated.c_str(), 0640), 0);
		archive_owner log = root() ? archive_owner{1234, 4321, c.log_mode} : mine(c.log_mode);
		mode_t was = umask(c.umask_then);
		added r = add_file(zip, dated, log);
		umask(was);
		ASSERT_TRUE(r.ok) << r.why;
		EXPECT_EQ(r.left_behind, "");

		expect_sound(zip);
		auto list = entries(zip);
		ASSERT_EQ(list.size(), 1u);
		EXPECT_EQ(list[0].name, "021294.LOG");
		EXPECT_NE(list[0].method.find("deflated"), std::string::npos) << list[0].method;
		EXPECT_EQ(list[0].unix_mode, "100640");
		EXPECT_EQ(entry_content(zip, "021294.LOG"), data);
		EXPECT_LT(fs::file_size(zip), data.size() / 2);
		struct stat st;
		ASSERT_EQ(stat(zip.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.log_mode);
		EXPECT_EQ(st.st_uid, log.uid);
		EXPECT_EQ(st.st_gid, log.gid);
		// The file is left for the caller; nothing else is left behind.
		EXPECT_EQ(read_file(dated), data);
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP"}));
		fs::remove(zip);
	}
}

TEST_F(ArchiveTest, AnArchiveReplacedKeepsItsEntriesTakesTheLogsOwnerAndLosesBitsTheLogLacks)
{
	struct {
		mode_t archive_mode, log_mode, then;
	} cases[] = {
		{0640, 0600, 0600}, // narrowed to the log's
		{0600, 0666, 0600}, // never widened
		{0644, 0660, 0640},
		{0664, 0664, 0664},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.archive_mode);
		write_file(at("a.txt"), "first\r\n");
		write_file(at("b.txt"), log_text(500, "b"));
		ASSERT_EQ(run({"zip", "-q", "-m", "OLD.ZIP", "a.txt", "b.txt"}, dir).status, 0);
		ASSERT_EQ(chmod(at("OLD.ZIP").c_str(), c.archive_mode), 0);
		if (root()) {
			ASSERT_EQ(chown(at("OLD.ZIP").c_str(), 1234, 4321), 0);
		}
		write_file(at("031594.LOG"), "new\r\n");

		archive_owner log = root() ? archive_owner{555, 666, c.log_mode} : mine(c.log_mode);
		added r = add_file(at("OLD.ZIP"), at("031594.LOG"), log, "031594.LOG");
		ASSERT_TRUE(r.ok) << r.why;

		expect_sound(at("OLD.ZIP"));
		auto list = entries(at("OLD.ZIP"));
		ASSERT_EQ(list.size(), 3u);
		EXPECT_EQ(list[0].name, "a.txt");
		EXPECT_EQ(list[1].name, "b.txt");
		EXPECT_EQ(list[2].name, "031594.LOG");
		EXPECT_EQ(entry_content(at("OLD.ZIP"), "a.txt"), "first\r\n");
		EXPECT_EQ(entry_content(at("OLD.ZIP"), "b.txt"), log_text(500, "b"));
		EXPECT_EQ(entry_content(at("OLD.ZIP"), "031594.LOG"), "new\r\n");
		struct stat st;
		ASSERT_EQ(stat(at("OLD.ZIP").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.then);
		if (root()) {
			EXPECT_EQ(st.st_uid, 555u);
			EXPECT_EQ(st.st_gid, 666u);
		}
		clear();
	}
}

TEST_F(ArchiveTest, AnEntryOfTheSameNameIsExtendedNotReplaced)
{
	std::string big = log_text(3000, "two"); // more than one block
	struct {
		std::string old_text, added, merged;
	} cases[] = {
		{"one\r\n", "two\r\n", "one\r\ntwo\r\n"},
		{"one\n", "two\r\n", "one\ntwo\r\n"},
		{"cut off", "two\r\n", "cut off\r\ntwo\r\n"},
		{"cut off", big, "cut off\r\n" + big},
		{"", "two\r\n", "two\r\n"},
		// Adding nothing changes nothing, not even a missing line end.
		{"one\r\n", "", "one\r\n"},
		{"cut off", "", "cut off"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.old_text);
		// The old entry comes from Info-ZIP, next to one that must stay.
		write_file(at("021294.LOG"), c.old_text);
		write_file(at("other.txt"), "other\r\n");
		ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG", "other.txt"}, dir).status, 0);
		write_file(at("021294.LOG"), c.added);
		ASSERT_EQ(chmod(at("021294.LOG").c_str(), 0640), 0);
		std::string before = read_file(at("LOGS.ZIP"));

		added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
		ASSERT_TRUE(r.ok) << r.why;
		EXPECT_EQ(r.left_behind, "");

		expect_sound(at("LOGS.ZIP"));
		auto list = entries(at("LOGS.ZIP"));
		ASSERT_EQ(list.size(), 2u);
		EXPECT_EQ(list[0].name, "021294.LOG");
		EXPECT_EQ(list[1].name, "other.txt");
		EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), c.merged);
		EXPECT_EQ(entry_content(at("LOGS.ZIP"), "other.txt"), "other\r\n");
		if (!c.added.empty()) {
			EXPECT_NE(list[0].method.find("deflated"), std::string::npos) << list[0].method;
			EXPECT_EQ(list[0].unix_mode, "100640");
		} else {
			EXPECT_EQ(read_file(at("LOGS.ZIP")), before);
		}
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP", "other.txt"}));
		clear();
	}
}

TEST_F(ArchiveTest, RepeatedRunsOfOneDayAccumulateInOneEntry)
{
	std::string first = log_text(20000, "first"), second = log_text(20000, "second");
	write_file(at("021294.LOG"), first);
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	write_file(at("021294.LOG"), second);
	r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0644));
	ASSERT_TRUE(r.ok) << r.why;

	expect_sound(at("LOGS.ZIP"));
	ASSERT_EQ(entries(at("LOGS.ZIP")).size(), 1u);
	EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), first + second);
	EXPECT_EQ(mode_of(at("LOGS.ZIP")), 0600u);
}

// An archive that cannot be used: told, with the file and the reason, both
// by the check before a run and by the step itself, which leaves every
// file as it was.
TEST_F(ArchiveTest, AnArchiveThatCannotBeUsedIsToldAndLeftAsItWas)
{
	struct failure {
		const char *what;
		std::string (*zip)(ArchiveTest *);
		const char *reason;
	};
	failure cases[] = {
		{"missing directory", [](ArchiveTest *t) { return t->at("OLD/LOGS.ZIP"); },
		 "No such file or directory"},
		{"path through a file",
		 [](ArchiveTest *t) {
			 write_file(t->at("plain"), "x");
			 return t->at("plain/LOGS.ZIP");
		 },
		 "Not a directory"},
		{"archive is a directory",
		 [](ArchiveTest *t) {
			 fs::create_directory(t->at("LOGS.ZIP"));
			 return t->at("LOGS.ZIP");
		 },
		 "is a directory"},
		{"archive is a FIFO",
		 [](ArchiveTest *t) {
			 EXPECT_EQ(mkfifo(t->at("LOGS.ZIP").c_str(), 0600), 0);
			 return t->at("LOGS.ZIP");
		 },
		 "not a regular file"},
		{"not an archive",
		 [](ArchiveTest *t) {
			 write_file(t->at("LOGS.ZIP"), "PK\x03\x04 but nothing of an archive after that");
			 return t->at("LOGS.ZIP");
		 },
		 "not a ZIP archive"},
		{"empty file at the archive's path",
		 [](ArchiveTest *t) {
			 write_file(t->at("LOGS.ZIP"), "");
			 return t->at("LOGS.ZIP");
		 },
		 "not a ZIP archive"},
		{"dangling link",
		 [](ArchiveTest *t) {
			 fs::create_symlink("nowhere/LOGS.ZIP", t->at("LOGS.ZIP"));
			 return t->at("LOGS.ZIP");
		 },
		 "No such file or directory"},
	};
	for (const failure &c : cases) {
		SCOPED_TRACE(c.what);
		std::string zip = c.zip(this);
		write_file(at("021294.LOG"), "new\r\n");
		auto before = snapshot();
		std::string why;
		EXPECT_FALSE(archive_usable(zip, &why));
		EXPECT_EQ(why, zip + ": " + c.reason);
		added r = add_file(zip, at("021294.LOG"), mine(0600));
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.why, zip + ": " + c.reason);
		EXPECT_EQ(r.left_behind, "");
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

TEST_F(ArchiveTest, TheCheckPassesAGoodOrAbsentArchiveAndRefusesADamagedOne)
{
	// Info-ZIP's archive with the name in one local header changed: the
	// central directory still reads, the archive does not agree with it.
	auto damaged = [](ArchiveTest *t) {
		std::string zip = t->info_zip_archive();
		std::string bytes = read_file(zip);
		bytes[30] = 'X'; // the first name's first byte
		write_file(zip, bytes);
		return zip;
	};
	struct {
		const char *what;
		std::string (*zip)(ArchiveTest *);
		bool usable;
	} cases[] = {
		{"no archive yet", [](ArchiveTest *t) { return t->at("LOGS.ZIP"); }, true},
		{"an Info-ZIP archive", [](ArchiveTest *t) { return t->info_zip_archive(); }, true},
		{"a damaged archive", damaged, false},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		std::string zip = c.zip(this);
		auto before = snapshot();
		std::string why;
		EXPECT_EQ(archive_usable(zip, &why), c.usable) << why;
		if (!c.usable) {
			EXPECT_EQ(why, zip + ": a damaged ZIP archive");
		}
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

TEST_F(ArchiveTest, AFileThatCannotBeReadLeavesTheArchiveAsItWas)
{
	for (bool merged : {false, true}) {
		SCOPED_TRACE(merged ? "merged entry" : "new entry");
		if (merged) {
			write_file(at("021294.LOG"), "old\r\n");
			ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, dir).status, 0);
		} else {
			info_zip_archive();
		}
		write_file(at("021294.LOG"), "new\r\n");
		auto before = snapshot();
		// A descriptor open only for writing cannot be read.
		added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600), "021294.LOG", O_WRONLY);
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.why, "Bad file descriptor");
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

TEST_F(ArchiveTest, AFailedWriteOfTheNewArchiveLeavesTheOldOne)
{
	info_zip_archive();
	write_file(at("021294.LOG"), log_text(40000, "big"));
	auto before = snapshot();

	// Files may not grow beyond 64 KB: the new archive cannot be written.
	added r = in_child([this] {
		struct rlimit small = {65536, 65536};
		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &small) != 0)
			return added{false, "setrlimit", ""};
		owned_fd fd(open(at("021294.LOG").c_str(), O_RDONLY | O_CLOEXEC));
		return add_by_fd(at("LOGS.ZIP"), fd.get(), mine(0600));
	});
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.why.rfind(at("LOGS.ZIP."), 0), 0u) << r.why; // the temporary file
	EXPECT_NE(r.why.find(": File too large"), std::string::npos) << r.why;
	EXPECT_EQ(r.left_behind, "");
	EXPECT_EQ(snapshot(), before);
}

#if defined(__x86_64__)
TEST_F(ArchiveTest, ATemporaryFileThatCannotBeRemovedIsNamed)
{
	struct {
		const char *what;
		bool merge, tmpfile, unlinks, small_files;
		bool ok, left;
	} cases[] = {
		// Without nameless files the merged content gets a name for a
		// moment.
		{"merge, named merge file", true, true, false, false, true, false},
		{"merge, named merge file stays", true, true, true, false, true, true},
		{"new archive cannot be written and stays", false, false, true, true, false, true},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.what);
		if (c.merge) {
			write_file(at("021294.LOG"), "old\r\n");
			ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, dir).status, 0);
		} else {
			info_zip_archive();
		}
		auto archive_before = read_file(at("LOGS.ZIP"));
		write_file(at("021294.LOG"), log_text(20000, "new"));
		added r = in_child([&] {
			struct rlimit small = {65536, 65536};
			signal(SIGXFSZ, SIG_IGN);
			if (c.small_files && setrlimit(RLIMIT_FSIZE, &small) != 0)
				return added{false, "setrlimit", ""};
			owned_fd fd(open(at("021294.LOG").c_str(), O_RDONLY | O_CLOEXEC));
			if (!refuse_calls(c.tmpfile, c.unlinks))
				return added{false, "seccomp", ""};
			return add_by_fd(at("LOGS.ZIP"), fd.get(), mine(0604));
		});
		EXPECT_EQ(r.ok, c.ok) << r.why;
		if (c.ok) {
			EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), "old\r\n" + log_text(20000, "new"));
		} else {
			EXPECT_EQ(read_file(at("LOGS.ZIP")), archive_before);
		}
		if (c.left) {
			EXPECT_EQ(r.left_behind.rfind(at("LOGS.ZIP."), 0), 0u) << r.left_behind;
			EXPECT_TRUE(fs::exists(r.left_behind));
			if (c.ok) {
				// A merge file left behind has the log's bits.
				EXPECT_EQ(mode_of(r.left_behind), 0604u);
			} else {
				EXPECT_EQ(r.why.rfind(r.left_behind + ": ", 0), 0u) << r.why;
			}
		} else {
			EXPECT_EQ(r.left_behind, "");
			EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP"}));
		}
		clear();
	}
}
#endif

TEST_F(ArchiveTest, TheArchiveNameIsJustAName)
{
	std::string odd = "a b 'q' \"d\" ;x $(y) `z` |w &\nnext \xff.ZIP";
	write_file(at("021294.LOG"), "entry\r\n");
	std::string why;
	EXPECT_TRUE(archive_usable(at(odd), &why)) << why;
	added r = add_file(at(odd), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", odd}));
	fs::rename(at(odd), at("plain.zip"));
	expect_sound(at("plain.zip"));
	EXPECT_EQ(entry_content(at("plain.zip"), "021294.LOG"), "entry\r\n");
}

// A link at the archive's path is followed, and stays a link, unless it
// stands in a directory others may write, under the sticky bit, and
// belongs to someone else than the run's user and the directory's owner.
TEST_F(ArchiveTest, ALinkAtTheArchivesPathIsFollowedUnlessAnotherUserMayHavePlantedIt)
{
	struct {
		mode_t dir_mode;
		uid_t link_owner;
		bool followed;
	} cases[] = {
		{0755, geteuid(), true},
		{01777, geteuid(), true},
		{0755, 1234, true},
		{01777, 1234, false},
	};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << std::oct << c.dir_mode << " " << std::dec << c.link_owner);
		if (c.link_owner != geteuid() && !root())
			continue;
		std::string zip = info_zip_archive();
		fs::rename(zip, at("real.zip"));
		fs::create_symlink("real.zip", zip);
		ASSERT_EQ(lchown(zip.c_str(), c.link_owner, gid_t(-1)), 0);
		ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
		write_file(at("021294.LOG"), "entry\r\n");
		auto before = snapshot();

		std::string why;
		EXPECT_EQ(archive_usable(zip, &why), c.followed) << why;
		added r = add_file(zip, at("021294.LOG"), mine(0600));
		EXPECT_EQ(r.ok, c.followed) << r.why;
		EXPECT_TRUE(fs::is_symlink(zip));
		if (c.followed) {
			expect_sound(at("real.zip"));
			EXPECT_EQ(entry_content(at("real.zip"), "021294.LOG"), "entry\r\n");
			EXPECT_EQ(entry_content(at("real.zip"), "keep.txt"), "keep\r\n");
		} else {
			std::string refused = zip + ": a link of another user in a directory others may write";
			EXPECT_EQ(why, refused);
			EXPECT_EQ(r.why, refused);
			EXPECT_EQ(snapshot(), before);
		}
		ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
		clear();
	}
}

// Run by another user than the files' owner (root's files, the nobody
// user's run).
TEST_F(ArchiveTest, AsAnotherUser)
{
	if (!root())
		GTEST_SKIP() << "needs root to make the other user's files";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	write_file(at("021294.LOG"), "entry\r\n");
	ASSERT_EQ(chmod(at("021294.LOG").c_str(), 0644), 0);
	fs::create_directory(at("shared"));
	ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
	write_file(at("keep.txt"), "keep\r\n");
	ASSERT_EQ(run({"zip", "-q", "-m", "shared/ROOTS.ZIP", "keep.txt"}, dir).status, 0);
	ASSERT_EQ(chmod(at("shared/ROOTS.ZIP").c_str(), 0666), 0);
	auto before = snapshot();

	struct {
		const char *what, *zip, *reason;
	} refused[] = {
		{"a directory the user may not write", "LOGS.ZIP", "Permission denied"},
		{"another user's archive in a sticky directory", "shared/ROOTS.ZIP",
		 "another user's file in a sticky directory"},
	};
	for (auto c : refused) {
		SCOPED_TRACE(c.what);
		std::string zip = at(c.zip);
		added r = in_child([&] {
			if (!become_nobody())
				return added{false, "cannot become nobody", ""};
			added told;
			told.ok = archive_usable(zip, &told.why);
			return told;
		});
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.why, zip + ": " + c.reason);
		EXPECT_EQ(snapshot(), before);
	}

	// The user may not give the archive root's owner: it is made anyway,
	// the user's own, with the log's bits.
	added r = in_child([&] {
		owned_fd fd(open(at("021294.LOG").c_str(), O_RDONLY | O_CLOEXEC));
		if (!become_nobody())
			return added{false, "cannot become nobody", ""};
		return add_by_fd(at("shared/LOGS.ZIP"), fd.get(), archive_owner{0, 0, 0640});
	});
	ASSERT_TRUE(r.ok) << r.why;
	struct stat st;
	ASSERT_EQ(stat(at("shared/LOGS.ZIP").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(entry_content(at("shared/LOGS.ZIP"), "021294.LOG"), "entry\r\n");
}

} // namespace
