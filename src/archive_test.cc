// The archive step, checked with Info-ZIP's zip and unzip.
#include "archive.h"

#include "file_ops.h"
#include "file_problem.h"
#include "test_support.h"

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
#include <zip.h>
#include <zlib.h>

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

// What a child writes to the pipe's read end fd, to its end (which it
// closes), and the child's wait status once it has ended (-1 when the
// wait fails).
std::string output_until_exit(int fd, pid_t pid, int &status)
{
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, size_t(n));
	close(fd);
	status = -1;
	waitpid(pid, &status, 0);
	return out;
}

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
	int status;
	std::string out = output_until_exit(p[0], pid, status);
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

// A problem as a run tells it of another file: "ZIP: reason"; "" for none.
std::string told(const maybe_problem &p)
{
	return p ? named_reason(*p) : "";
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
	maybe_problem p = archive_add(zip, fd, entry, owner, temp_suffix, &r.dev, &r.ino, &r.left_behind);
	r.ok = !p;
	r.why = told(p);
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
	int status;
	std::string out = output_until_exit(p[0], pid, status);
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
		dir = scratch_directory("archive_test");
	}
	void TearDown() override { remove_scratch_directory(dir); }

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
		EXPECT_EQ(told(archive_usable(zip)), zip + ": " + c.reason);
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
		maybe_problem p = archive_usable(zip);
		EXPECT_EQ(!p, c.usable) << told(p);
		if (!c.usable) {
			EXPECT_EQ(told(p), zip + ": a damaged ZIP archive");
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
	EXPECT_EQ(told(archive_usable(at(odd))), "");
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

		const std::string why = told(archive_usable(zip));
		EXPECT_EQ(why.empty(), c.followed) << why;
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
			maybe_problem p = archive_usable(zip);
			return added{!p, told(p), ""};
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

TEST_F(ArchiveTest, TheTemporaryFileIsTheCallersNameBesideTheArchivesFile)
{
	EXPECT_EQ(archive_temp_path(at("LOGS.ZIP"), suffix), at("LOGS.ZIP") + suffix);
	fs::create_directory(at("real"));
	fs::rename(info_zip_archive(), at("real/R.ZIP"));
	fs::create_symlink("real/R.ZIP", at("LOGS.ZIP"));
	std::string target = fs::canonical(at("real/R.ZIP")).string();
	// Beside the archive's file, where the rename can put it.
	EXPECT_EQ(archive_temp_path(at("LOGS.ZIP"), suffix), target + suffix);

	// A stray of an earlier call at that name is the run's own: it goes,
	// and the archive takes its place; one at the link's name is not the
	// call's business.
	write_file(target + suffix, "stray");
	write_file(at("LOGS.ZIP") + suffix, "beside the link");
	write_file(at("021294.LOG"), "entry\r\n");
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	EXPECT_FALSE(fs::exists(target + suffix));
	EXPECT_EQ(read_file(at("LOGS.ZIP") + suffix), "beside the link");
	EXPECT_EQ(entry_content(target, "021294.LOG"), "entry\r\n");
	EXPECT_EQ(entry_content(target, "keep.txt"), "keep\r\n");
	// The archive committed is told by its identity.
	struct stat st;
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	EXPECT_EQ(r.dev, st.st_dev);
	EXPECT_EQ(r.ino, st.st_ino);
}

// Anything at the temporary file's name but a stray of the run's own is
// left as it is, and the archive too.
TEST_F(ArchiveTest, ANameInTheWayOfTheTemporaryFileIsLeftAndTold)
{
	struct {
		const char *what;
		void (*plant)(ArchiveTest *, const std::string &);
		bool needs_root;
	} cases[] = {
		{"a link", [](ArchiveTest *t, const std::string &name) {
			 write_file(t->at("target"), "target");
			 fs::create_symlink(t->at("target"), name);
		 }, false},
		{"a dangling link", [](ArchiveTest *t, const std::string &name) {
			 fs::create_symlink(t->at("nowhere"), name);
		 }, false},
		{"a hard link", [](ArchiveTest *t, const std::string &name) {
			 write_file(t->at("target"), "target");
			 fs::create_hard_link(t->at("target"), name);
		 }, false},
		{"a directory", [](ArchiveTest *, const std::string &name) { fs::create_directory(name); }, false},
		{"another user's file", [](ArchiveTest *, const std::string &name) {
			 write_file(name, "theirs");
			 EXPECT_EQ(chown(name.c_str(), 1234, 1234), 0);
		 }, true},
	};
	for (bool existing : {false, true}) {
		for (auto c : cases) {
			SCOPED_TRACE(testing::Message() << c.what << (existing ? ", archive there" : ""));
			if (c.needs_root && !root())
				continue;
			if (existing)
				info_zip_archive();
			std::string temp = archive_temp_path(at("LOGS.ZIP"), suffix);
			c.plant(this, temp);
			write_file(at("021294.LOG"), "entry\r\n");
			auto before = snapshot();
			added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
			EXPECT_FALSE(r.ok);
			EXPECT_EQ(r.why, temp + ": File exists");
			EXPECT_EQ(r.left_behind, "");
			EXPECT_EQ(r.ino, 0u);
			EXPECT_EQ(snapshot(), before);
			maybe_problem removed = remove_archive_temp(temp, geteuid());
			ASSERT_TRUE(removed);
			EXPECT_EQ(describe(*removed), "Cannot remove " + temp + ": not a temporary file of this user's");
			EXPECT_EQ(snapshot(), before);
			clear();
		}
	}
	// A bad suffix would make the archive its own temporary file.
	for (std::string bad : {"", "/x"}) {
		write_file(at("021294.LOG"), "entry\r\n");
		info_zip_archive();
		auto before = snapshot();
		added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600), "021294.LOG", O_RDONLY, bad);
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.why, at("LOGS.ZIP") + ": Invalid argument");
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

TEST_F(ArchiveTest, AStrayTemporaryFileOfTheRunsIsRemoved)
{
	std::string temp = archive_temp_path(at("LOGS.ZIP"), suffix);
	EXPECT_EQ(told(remove_archive_temp(temp, geteuid())), ""); // none there
	write_file(temp, "a half-written archive");
	EXPECT_EQ(told(remove_archive_temp(temp, geteuid())), "");
	EXPECT_TRUE(names().empty());
	if (root()) {
		// One the run had already given to the archive's owner is its
		// own too, for the removal and for the archive step; another
		// user's is not.
		write_file(temp, "a half-written archive");
		ASSERT_EQ(chown(temp.c_str(), 1234, 1234), 0);
		EXPECT_NE(told(remove_archive_temp(temp, 4321)), "");
		EXPECT_TRUE(fs::exists(temp));
		EXPECT_EQ(told(remove_archive_temp(temp, 1234)), "");
		EXPECT_TRUE(names().empty());

		write_file(temp, "a half-written archive");
		ASSERT_EQ(chown(temp.c_str(), 1234, 1234), 0);
		write_file(at("021294.LOG"), "entry\r\n");
		added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), archive_owner{1234, 1234, 0600});
		ASSERT_TRUE(r.ok) << r.why;
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP"}));
		clear();
	}
	std::string not_there = at("OLD/LOGS.ZIP") + suffix;
	write_file(at("OLD"), "a file");
	EXPECT_EQ(told(remove_archive_temp(not_there, geteuid())), not_there + ": Not a directory");
}

// The identity told is that of the archive standing at the path after the
// call: the one written, or the one left as it was.
TEST_F(ArchiveTest, TheArchiveCommittedIsToldByItsIdentity)
{
	struct stat st;
	write_file(at("021294.LOG"), "one\r\n");
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	ASSERT_EQ(stat(at("LOGS.ZIP").c_str(), &st), 0);
	EXPECT_EQ(std::make_pair(r.dev, r.ino), std::make_pair(st.st_dev, st.st_ino));

	// Nothing to add: the archive as it was.
	write_file(at("021294.LOG"), "");
	r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	EXPECT_EQ(std::make_pair(r.dev, r.ino), std::make_pair(st.st_dev, st.st_ino));

	// A merge writes another file.
	write_file(at("021294.LOG"), "two\r\n");
	r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	struct stat now;
	ASSERT_EQ(stat(at("LOGS.ZIP").c_str(), &now), 0);
	EXPECT_NE(now.st_ino, st.st_ino);
	EXPECT_EQ(std::make_pair(r.dev, r.ino), std::make_pair(now.st_dev, now.st_ino));
}

uint32_t crc_of(const std::string &data)
{
	return uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
}

struct state_told {
	bool ok, archive_exists;
	entry_state state;
	std::string why;
};

state_told state_of(const std::string &zip, const std::string &entry = "021294.LOG")
{
	state_told t{};
	maybe_problem p = archive_entry_state_of(zip, entry, &t.state, &t.archive_exists);
	t.ok = !p;
	t.why = told(p);
	return t;
}

TEST_F(ArchiveTest, AnEntrysStateIsItsLengthAndCrc)
{
	state_told t = state_of(at("LOGS.ZIP"));
	EXPECT_TRUE(t.ok);
	EXPECT_FALSE(t.archive_exists);
	EXPECT_EQ(t.state, entry_state{});

	info_zip_archive();
	t = state_of(at("LOGS.ZIP"));
	EXPECT_TRUE(t.ok);
	EXPECT_TRUE(t.archive_exists);
	EXPECT_EQ(t.state, entry_state{});
	t = state_of(at("LOGS.ZIP"), "keep.txt");
	EXPECT_TRUE(t.ok);
	EXPECT_EQ(t.state, (entry_state{true, 6, crc_of("keep\r\n")}));

	// Behind a link, as the archive step finds it.
	fs::rename(at("LOGS.ZIP"), at("real.zip"));
	fs::create_symlink("real.zip", at("LOGS.ZIP"));
	std::string data = log_text(3000, "day");
	write_file(at("021294.LOG"), data);
	ASSERT_TRUE(add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600)).ok);
	t = state_of(at("LOGS.ZIP"));
	EXPECT_TRUE(t.ok);
	EXPECT_EQ(t.state, (entry_state{true, data.size(), crc_of(data)}));

	write_file(at("real.zip"), "PK\x03\x04 but nothing of an archive after that");
	t = state_of(at("LOGS.ZIP"));
	EXPECT_FALSE(t.ok);
	EXPECT_EQ(t.why, at("LOGS.ZIP") + ": not a ZIP archive");
}

// The head of an entry: what the entry would be cut back to so many bytes.
TEST_F(ArchiveTest, AnEntrysHeadIsItsFirstBytesAsAnEntryOfThemWouldStand)
{
	const std::string data = log_text(5000, "day"); // more than one read
	ASSERT_GT(data.size() / 2, 65536u);
	struct {
		const char *what;
		std::string entry;
		uint64_t size;
		entry_state head;
	} cases[] = {
		{"no archive", "021294.LOG", 0, {}},
		{"no such entry", "031594.LOG", 0, {}},
		{"nothing of it", "021294.LOG", 0, {true, 0, crc_of("")}},
		{"a part of it", "021294.LOG", data.size() / 2, {true, data.size() / 2, crc_of(data.substr(0, data.size() / 2))}},
		{"all of it", "021294.LOG", data.size(), {true, data.size(), crc_of(data)}},
		{"more than it holds", "021294.LOG", data.size() + 1, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (std::string(c.what) != "no archive") {
			write_file(at("021294.LOG"), data);
			ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, dir).status, 0);
		}
		entry_state head{true, 1, 1};
		EXPECT_EQ(told(archive_entry_head(at("LOGS.ZIP"), c.entry, c.size, &head)), "");
		EXPECT_EQ(head, c.head);
		clear();
	}
	write_file(at("LOGS.ZIP"), "PK\x03\x04 but nothing of an archive after that");
	entry_state head;
	EXPECT_EQ(told(archive_entry_head(at("LOGS.ZIP"), "021294.LOG", 1, &head)),
		  at("LOGS.ZIP") + ": not a ZIP archive");
}

// An entry is found by the bytes of its name, whatever they are: adding to
// it twice merges, its state is told and it is taken back.
TEST_F(ArchiveTest, AnEntryIsFoundByTheBytesOfItsName)
{
	const std::string name = "021294.\xfe;\n $(id) \x81";
	std::string zip = at("LOGS.ZIP");
	write_file(at("day"), "one\r\n");
	ASSERT_TRUE(add_file(zip, at("day"), mine(0600), name).ok);
	state_told first = state_of(zip, name);
	EXPECT_EQ(first.state, (entry_state{true, 5, crc_of("one\r\n")}));
	write_file(at("day"), "two\r\n");
	added r = add_file(zip, at("day"), mine(0600), name);
	ASSERT_TRUE(r.ok) << r.why;
	expect_sound(zip);
	int error = 0;
	zip_t *za = zip_open(zip.c_str(), ZIP_RDONLY, &error);
	ASSERT_NE(za, nullptr);
	EXPECT_EQ(zip_get_num_entries(za, 0), 1);
	EXPECT_STREQ(zip_get_name(za, 0, ZIP_FL_ENC_RAW), name.c_str());
	zip_discard(za);
	EXPECT_EQ(state_of(zip, name).state, (entry_state{true, 10, crc_of("one\r\ntwo\r\n")}));

	take_back_outcome done;
	EXPECT_EQ(told(archive_take_back(zip, name, first.state, true, r.dev, r.ino, suffix, mine(0600), &done)), "");
	EXPECT_TRUE(done.acted);
	EXPECT_EQ(state_of(zip, name).state, first.state);
}

// A run's archive step and its taking back, each case from the archive as
// a run found it.
TEST_F(ArchiveTest, WhatARunAddedIsTakenBackWhileTheArchiveIsStillItsOwn)
{
	const std::string other = log_text(200, "other");
	const std::string added_text = log_text(2000, "added");
	struct expect {
		bool acted;
		std::string left_alone; // after the archive's path and ": "
		bool archive;          // an archive stands there after
		std::string entry;     // 021294.LOG after ("-" for none)
		bool other_stays;      // other.txt is there with its content
	};
	struct scene {
		const char *what;
		bool archive, has_entry;   // the archive and 021294.LOG before the run
		std::string old_entry;     // its content then
		bool add, identity_known;  // the run's step, and its identity told
		std::function<void(ArchiveTest *)> meddle; // after the step
		expect then;
	};
	auto no_meddling = [](ArchiveTest *) {};
	const std::string changed = "the entry 021294.LOG is not as the run left it";
	scene scenes[] = {
		{"a merge cut back", true, true, "one\r\n", true, true, no_meddling, {true, "", true, "one\r\n", true}},
		{"a merge after a cut line cut back, line end and all", true, true, "cut off", true, false, no_meddling,
		 {true, "", true, "cut off", true}},
		{"an entry emptied", true, true, "", true, true, no_meddling, {true, "", true, "", true}},
		{"a new entry removed", true, false, "", true, true, no_meddling, {true, "", true, "-", true}},
		{"an archive the run made removed", false, false, "", true, true, no_meddling,
		 {true, "", false, "-", false}},
		{"nothing added: nothing to do", true, true, "one\r\n", false, false, no_meddling,
		 {false, "", true, "one\r\n", true}},
		{"no archive made: nothing to do", false, false, "", false, false, no_meddling,
		 {false, "", false, "-", false}},
		{"the archive replaced since", true, true, "one\r\n", true, true,
		 [](ArchiveTest *t) {
			 fs::copy_file(t->at("LOGS.ZIP"), t->at("copy"));
			 fs::rename(t->at("copy"), t->at("LOGS.ZIP"));
		 },
		 {false, "replaced since the run wrote it", true, "one\r\n" + added_text, true}},
		{"the entry rewritten since", true, true, "one\r\n", true, false,
		 [&](ArchiveTest *t) {
			 write_file(t->at("021294.LOG"), "ONE\r\n" + added_text);
			 EXPECT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, t->dir).status, 0);
		 },
		 {false, changed, true, "ONE\r\n" + added_text, true}},
		{"the entry cut shorter since", true, true, "one\r\n", true, false,
		 [&](ArchiveTest *t) {
			 write_file(t->at("021294.LOG"), "one");
			 EXPECT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, t->dir).status, 0);
		 },
		 {false, changed, true, "one", true}},
		{"the entry removed since", true, true, "one\r\n", true, false,
		 [&](ArchiveTest *t) { EXPECT_EQ(run({"zip", "-q", "-d", "LOGS.ZIP", "021294.LOG"}, t->dir).status, 0); },
		 {false, changed, true, "-", true}},
	};
	for (const scene &c : scenes) {
		SCOPED_TRACE(c.what);
		std::string zip = at("LOGS.ZIP");
		if (c.archive) {
			std::vector<std::string> files = {"other.txt"};
			write_file(at("other.txt"), other);
			if (c.has_entry) {
				write_file(at("021294.LOG"), c.old_entry);
				files.push_back("021294.LOG");
			}
			files.insert(files.begin(), {"zip", "-q", "LOGS.ZIP"});
			ASSERT_EQ(run(files, dir).status, 0);
			fs::remove(at("other.txt"));
		}
		state_told before = state_of(zip);
		ASSERT_TRUE(before.ok) << before.why;
		EXPECT_EQ(before.archive_exists, c.archive);
		added r;
		if (c.add) {
			write_file(at("021294.LOG"), added_text);
			r = add_file(zip, at("021294.LOG"), mine(0640));
			ASSERT_TRUE(r.ok) << r.why;
		}
		c.meddle(this);
		fs::remove(at("021294.LOG"));
		auto before_take_back = snapshot();

		take_back_outcome done{!c.then.acted, "?", "?"};
		maybe_problem p = archive_take_back(zip, "021294.LOG", before.state, before.archive_exists,
						    c.identity_known ? r.dev : 0, c.identity_known ? r.ino : 0, suffix,
						    mine(0640), &done);
		EXPECT_EQ(told(p), "");
		EXPECT_EQ(done.acted, c.then.acted);
		EXPECT_EQ(done.left_alone, c.then.left_alone.empty() ? "" : zip + ": " + c.then.left_alone);
		EXPECT_EQ(done.left_behind, "");
		if (!c.then.acted) {
			EXPECT_EQ(snapshot(), before_take_back);
		}
		EXPECT_EQ(fs::exists(zip), c.then.archive);
		if (c.then.archive) {
			expect_sound(zip);
			std::vector<std::string> want;
			if (c.then.entry != "-")
				want.push_back("021294.LOG");
			if (c.then.other_stays)
				want.push_back("other.txt");
			std::vector<std::string> got;
			for (const entry &e : entries(zip))
				got.push_back(e.name);
			std::sort(got.begin(), got.end());
			EXPECT_EQ(got, want);
			if (c.then.entry != "-") {
				EXPECT_EQ(entry_content(zip, "021294.LOG"), c.then.entry);
			}
			if (c.then.other_stays) {
				EXPECT_EQ(entry_content(zip, "other.txt"), other);
			}
			if (c.then.acted) {
				state_told now = state_of(zip);
				EXPECT_EQ(now.state, before.state);
			}
		}
		// Once taken back, there is nothing more to take back.
		if (c.then.acted) {
			auto after = snapshot();
			p = archive_take_back(zip, "021294.LOG", before.state, before.archive_exists, 0, 0, suffix,
					      mine(0640), &done);
			EXPECT_EQ(told(p), "");
			EXPECT_FALSE(done.acted);
			EXPECT_EQ(done.left_alone, "");
			EXPECT_EQ(snapshot(), after);
		}
		EXPECT_FALSE(fs::exists(archive_temp_path(zip, suffix)));
		clear();
	}
}

// An archive that held nothing but the run's new entry stays, with no
// entries, as it was.
TEST_F(ArchiveTest, AnArchiveOfNoEntriesBeforeIsLeftEmpty)
{
	const std::string empty("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
	write_file(at("LOGS.ZIP"), empty);
	state_told before = state_of(at("LOGS.ZIP"));
	ASSERT_TRUE(before.ok) << before.why;
	EXPECT_TRUE(before.archive_exists);
	write_file(at("021294.LOG"), "entry\r\n");
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), "entry\r\n");
	take_back_outcome done;
	EXPECT_EQ(told(archive_take_back(at("LOGS.ZIP"), "021294.LOG", before.state, true, r.dev, r.ino, suffix,
					 mine(0600), &done)),
		  "");
	EXPECT_TRUE(done.acted);
	EXPECT_EQ(read_file(at("LOGS.ZIP")), empty);
	EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP"}));
}

TEST_F(ArchiveTest, ATakeBackThatCannotBeDoneIsToldAndLeavesTheArchive)
{
	write_file(at("LOGS.ZIP"), "not an archive at all");
	auto before = snapshot();
	take_back_outcome done{true, "?", "?"};
	maybe_problem p = archive_take_back(at("LOGS.ZIP"), "021294.LOG", entry_state{true, 3, 0}, true, 0, 0,
					    suffix, mine(0600), &done);
	EXPECT_EQ(told(p), at("LOGS.ZIP") + ": not a ZIP archive");
	EXPECT_FALSE(done.acted);
	EXPECT_EQ(snapshot(), before);
}

// The temporary archive is damaged as its name says once it is synced (see
// __wrap_fsync below): the read-back must find it out, and the archive
// stay as it was.
TEST_F(ArchiveTest, AnArchiveThatDoesNotReadBackIsNotPutInPlace)
{
	const std::string data = log_text(3000, "day");
	for (const char *how : {"data", "crc", "size", "cut"}) {
		for (const char *start : {"none", "another entry", "the entry"}) {
			SCOPED_TRACE(testing::Message() << how << ", " << start);
			std::string s = start;
			if (s == "another entry")
				info_zip_archive();
			if (s == "the entry") {
				write_file(at("021294.LOG"), "old\r\n");
				ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, dir).status, 0);
			}
			write_file(at("021294.LOG"), data);
			auto before = snapshot();
			added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600), "021294.LOG", O_RDONLY,
					   std::string(".damage-") + how);
			EXPECT_FALSE(r.ok);
			EXPECT_EQ(r.why, at("LOGS.ZIP") + ": the archived entry does not read back as written");
			EXPECT_EQ(r.left_behind, "");
			EXPECT_EQ(r.ino, 0u);
			EXPECT_EQ(snapshot(), before);
			clear();
		}
	}

	// Taking back writes its archive the same way.
	write_file(at("021294.LOG"), "old\r\n");
	ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, dir).status, 0);
	state_told was = state_of(at("LOGS.ZIP"));
	write_file(at("021294.LOG"), data);
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	auto before = snapshot();
	take_back_outcome done{true, "?", "?"};
	maybe_problem p = archive_take_back(at("LOGS.ZIP"), "021294.LOG", was.state, true, r.dev, r.ino,
					    ".damage-data", mine(0600), &done);
	EXPECT_EQ(told(p), at("LOGS.ZIP") + ": the archived entry does not read back as written");
	EXPECT_FALSE(done.acted);
	EXPECT_EQ(done.left_behind, "");
	EXPECT_EQ(snapshot(), before);
}

uint32_t get_le(const std::string &b, size_t at, int n)
{
	uint32_t v = 0;
	for (int i = n - 1; i >= 0; --i)
		v = v << 8 | uint8_t(b[at + size_t(i)]);
	return v;
}

void put_le32(std::string &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		b[at + size_t(i)] = char(v >> (8 * i));
}

// Damages the archive in fd as how says: the entry 021294.LOG's data
// ("data"), its CRC-32 or its length, each in both its headers ("crc",
// "size"), or the archive cut to half its length ("cut").
void damage(int fd, const std::string &how)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return;
	if (how == "cut") {
		EXPECT_EQ(ftruncate(fd, st.st_size / 2), 0);
		return;
	}
	std::string b(size_t(st.st_size), '\0');
	if (pread(fd, b.data(), b.size(), 0) != st.st_size)
		return;
	const std::string name = "021294.LOG";
	size_t local = std::string::npos, central = std::string::npos;
	for (size_t at = b.find(name); at != std::string::npos; at = b.find(name, at + 1)) {
		if (at >= 30 && local == std::string::npos && b.compare(at - 30, 4, "PK\x03\x04") == 0)
			local = at - 30;
		if (at >= 46 && b.compare(at - 46, 4, "PK\x01\x02") == 0)
			central = at - 46;
	}
	if (local == std::string::npos || central == std::string::npos) {
		ADD_FAILURE() << "no entry to damage";
		return;
	}
	if (how == "data") {
		size_t data = local + 30 + get_le(b, local + 26, 2) + get_le(b, local + 28, 2);
		b[data + get_le(b, local + 18, 4) / 2] ^= 0x55;
	} else if (how == "crc") {
		put_le32(b, local + 14, get_le(b, local + 14, 4) ^ 1);
		put_le32(b, central + 16, get_le(b, central + 16, 4) ^ 1);
	} else if (how == "size") {
		put_le32(b, local + 22, get_le(b, local + 22, 4) + 1);
		put_le32(b, central + 24, get_le(b, central + 24, 4) + 1);
	}
	EXPECT_EQ(pwrite(fd, b.data(), b.size(), 0), st.st_size);
}

} // namespace

// The unit tests are linked with fsync wrapped (-Wl,--wrap=fsync): a file
// whose name ends in ".damage-HOW" is damaged as HOW says once it is
// synced, so that what is read back differs from what was written.
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd)
{
	int r = __real_fsync(fd);
	char target[4096];
	ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
	if (r != 0 || n <= 0)
		return r;
	std::string path(target, size_t(n));
	const std::string mark = ".damage-";
	size_t at = path.rfind(mark);
	if (at != std::string::npos && path.find('/', at) == std::string::npos)
		damage(fd, path.substr(at + mark.size()));
	return r;
}
