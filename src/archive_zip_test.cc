// How the archive is written: the temporary file beside it, its commit
// and read-back, and entries found by their bytes; checked with Info-ZIP's
// zip and unzip.
#include "archive.h"
#include "archive_test_support.h"
#include "seams_test_support.h"

using namespace archive_testing;

namespace {

class ArchiveZipTest : public ArchiveTest {};

TEST_F(ArchiveZipTest, AFailedWriteOfTheNewArchiveLeavesTheOldOne)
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
TEST_F(ArchiveZipTest, ATemporaryFileThatCannotBeRemovedIsNamed)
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

TEST_F(ArchiveZipTest, TheTemporaryFileIsTheCallersNameBesideTheArchivesFile)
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
TEST_F(ArchiveZipTest, ANameInTheWayOfTheTemporaryFileIsLeftAndTold)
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

TEST_F(ArchiveZipTest, AStrayTemporaryFileOfTheRunsIsRemoved)
{
	std::string temp = archive_temp_path(at("LOGS.ZIP"), suffix);
	EXPECT_EQ(told(remove_archive_temp(temp, geteuid())), ""); // none there
	write_file(temp, "a half-written archive");
	forget_syncs();
	EXPECT_EQ(told(remove_archive_temp(temp, geteuid())), "");
	EXPECT_TRUE(names().empty());
	EXPECT_TRUE(was_synced(fs::canonical(dir).string())) << "the removal is on the disk";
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
TEST_F(ArchiveZipTest, TheArchiveCommittedIsToldByItsIdentity)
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

// The directory's sync after the new archive took its name fails: the
// failure is told, and the archive standing is the new one.
TEST_F(ArchiveZipTest, ADirectorySyncThatFailsAfterTheCommitIsTold)
{
	write_file(at("021294.LOG"), "one\r\n");
	failing_sync_path() = fs::canonical(dir).string();
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	failing_sync_path().clear();
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.why, at("LOGS.ZIP") + ": " + strerror(EIO));
	EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), "one\r\n");
	EXPECT_EQ(r.left_behind, "");
}

// An entry is found by the bytes of its name, whatever they are: adding to
// it twice merges, its state is told and it is taken back.
TEST_F(ArchiveZipTest, AnEntryIsFoundByTheBytesOfItsName)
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

// The temporary archive is damaged as its name says once it is synced (see
// __wrap_fsync below): the read-back must find it out, and the archive
// stay as it was.
void damage(int fd, const std::string &how);

// An entry whose data no longer matches its CRC-32 is not merged into:
// the run adds nothing to it and tells why.
TEST_F(ArchiveZipTest, AnEntryThatFailsItsCrcIsNotExtended)
{
	for (const char *how : {"data", "crc"}) {
		SCOPED_TRACE(how);
		write_file(at("021294.LOG"), log_text(300, "old"));
		ASSERT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, dir).status, 0);
		{
			owned_fd fd(open(at("LOGS.ZIP").c_str(), O_RDWR | O_CLOEXEC));
			ASSERT_TRUE(fd);
			damage(fd.get(), how);
		}
		write_file(at("021294.LOG"), "new\r\n");
		auto before = snapshot();
		added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.why, at("LOGS.ZIP") + ": a damaged entry (CRC error)");
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

TEST_F(ArchiveZipTest, AnArchiveThatDoesNotReadBackIsNotPutInPlace)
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

// The unit tests are linked with fsync wrapped (-Wl,--wrap=fsync): each
// file synced is recorded (seams_test_support.h), and a file whose
// name ends in ".damage-HOW" is damaged as HOW says once it is synced, so
// that what is read back differs from what was written.
std::vector<std::string> &synced_paths()
{
	static std::vector<std::string> paths;
	return paths;
}

std::vector<std::pair<dev_t, ino_t>> &synced_files()
{
	static std::vector<std::pair<dev_t, ino_t>> files;
	return files;
}

std::string &failing_sync_path()
{
	static std::string path;
	return path;
}

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd)
{
	int r = __real_fsync(fd);
	char target[4096];
	ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
	if (r != 0 || n <= 0)
		return r;
	std::string path(target, size_t(n));
	if (path == failing_sync_path()) {
		errno = EIO;
		return -1;
	}
	synced_paths().push_back(path);
	struct stat st;
	if (fstat(fd, &st) == 0)
		synced_files().emplace_back(st.st_dev, st.st_ino);
	const std::string mark = ".damage-";
	size_t at = path.rfind(mark);
	if (at != std::string::npos && path.find('/', at) == std::string::npos)
		damage(fd, path.substr(at + mark.size()));
	return r;
}
