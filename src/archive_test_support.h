// What the archive step's tests share: files read and written whole,
// archives listed and tested by Info-ZIP, the archive step called as a run
// calls it, in a child process where a test changes its user or calls,
// and a scratch directory to look at.
#ifndef KADROVEN_ARCHIVE_TEST_SUPPORT_H
#define KADROVEN_ARCHIVE_TEST_SUPPORT_H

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

namespace archive_testing {


inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

inline void write_file(const std::string &path, const std::string &data)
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
inline std::string output_until_exit(int fd, pid_t pid, int &status)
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
inline run_result run(const std::vector<std::string> &argv, const std::string &cwd = ".")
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
inline std::string log_text(size_t lines, const std::string &tag)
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
inline std::vector<entry> entries(const std::string &zip)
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

inline void expect_sound(const std::string &zip)
{
	run_result r = run({"unzip", "-t", zip});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

inline std::string entry_content(const std::string &zip, const std::string &name)
{
	run_result r = run({"unzip", "-p", zip, name});
	EXPECT_EQ(r.status, 0);
	return r.out;
}

inline mode_t mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

// A problem as a run tells it of another file: "ZIP: reason"; "" for none.
inline std::string told(const maybe_problem &p)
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
inline const std::string suffix = ".k3f9a2";

inline added add_by_fd(const std::string &zip, int fd, const archive_owner &owner, const std::string &entry = "021294.LOG",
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
inline added add_file(const std::string &zip, const std::string &file, const archive_owner &owner,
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

inline archive_owner mine(mode_t mode)
{
	return {geteuid(), getegid(), mode};
}

inline bool root()
{
	return geteuid() == 0;
}

// Runs body in a child process and hands back its result, so that a test
// may change the child's user, limits or system calls and not its own.
inline added in_child(const std::function<added()> &body)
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

inline const uid_t nobody = 65534;

inline bool become_nobody()
{
	return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

#if defined(__x86_64__)
// Makes this process's file systems lack nameless temporary files
// (open with O_TMPFILE fails with EOPNOTSUPP), and its unlink calls fail
// with EPERM, each when asked.
inline bool refuse_calls(bool tmpfile, bool unlinks)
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

inline uint32_t crc_of(const std::string &data)
{
	return uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
}

struct state_told {
	bool ok, archive_exists;
	entry_state state;
	std::string why;
};

inline state_told state_of(const std::string &zip, const std::string &entry = "021294.LOG")
{
	state_told t{};
	maybe_problem p = archive_entry_state_of(zip, entry, &t.state, &t.archive_exists);
	t.ok = !p;
	t.why = told(p);
	return t;
}

} // namespace archive_testing

#endif
