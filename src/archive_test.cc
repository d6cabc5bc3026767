// The archive step as a run uses it: archives made, extended, read and
// taken back, checked with Info-ZIP's zip and unzip.
#include "archive.h"
#include "archive_test_support.h"
#include "seams_test_support.h"

using namespace archive_testing;

namespace {

// Runs the step twice with no archive there. The umask and the log's mode pull in opposite
// directions, so the archive's bits can match only if they are taken from the log: under umask 077
// a plain create with 0664 would end as 0600, while umask 0 must not widen 0600.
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
		// 0640 differs from both log modes, so the entry's "100640" further down can only come
		// from the dated file: 100 is the octal type of a regular file, 640 its permissions.
		ASSERT_EQ(chmod(dated.c_str(), 0640), 0);
		archive_owner log = root() ? archive_owner{1234, 4321, c.log_mode} : mine(c.log_mode);
		// The umask belongs to the whole process, so it is put back before the first ASSERT: a
		// failing ASSERT returns from the test at once and would leave the changed umask to the
		// tests after it.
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
		// The method's label alone would not show that anything got smaller; the repetitive log
		// text must shrink to less than half.
		EXPECT_LT(fs::file_size(zip), data.size() / 2);
		struct stat st;
		ASSERT_EQ(stat(zip.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.log_mode);
		EXPECT_EQ(st.st_uid, log.uid);
		EXPECT_EQ(st.st_gid, log.gid);
		// The file is left for the caller; nothing else is left behind.
		EXPECT_EQ(read_file(dated), data);
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP"}));
		// Without this the second case would find the entry already there and extend it instead of
		// making a new archive.
		fs::remove(zip);
	}
}

// The mode expected is the old archive's bits and the log's bits combined with AND: 0644 & 0660
// gives 0640, and 0600 & 0666 stays 0600. Owner and group, by contrast, are simply taken from the
// log.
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
		// With -m zip deletes the two files once they are stored, so their contents checked later
		// can come from nowhere but the archive.
		ASSERT_EQ(run({"zip", "-q", "-m", "OLD.ZIP", "a.txt", "b.txt"}, dir).status, 0);
		ASSERT_EQ(chmod(at("OLD.ZIP").c_str(), c.archive_mode), 0);
		if (root()) {
			// The old owner 1234:4321 differs from the log's 555:666 given below, so an archive
			// that merely kept its owner would fail the check. Handing a file to other ids needs
			// root, hence the condition.
			ASSERT_EQ(chown(at("OLD.ZIP").c_str(), 1234, 4321), 0);
		}
		write_file(at("031594.LOG"), "new\r\n");

		archive_owner log = root() ? archive_owner{555, 666, c.log_mode} : mine(c.log_mode);
		added r = add_file(at("OLD.ZIP"), at("031594.LOG"), log, "031594.LOG");
		ASSERT_TRUE(r.ok) << r.why;

		expect_sound(at("OLD.ZIP"));
		auto list = entries(at("OLD.ZIP"));
		ASSERT_EQ(list.size(), 3u);
		// The order matters too: the old entries keep their places and the new one comes last.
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

// Text is added behind the entry's old text, with a line end put between them when the old text
// lacks one: "cut off" and "two\r\n" become "cut off\r\ntwo\r\n". A bare "\n" counts as a line
// end, and an empty entry gets none put before the new text.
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
		// Zip has already stored the old text, so the same file can now hold the text to be added:
		// the archive has one half of the merged entry and the disk the other.
		write_file(at("021294.LOG"), c.added);
		ASSERT_EQ(chmod(at("021294.LOG").c_str(), 0640), 0);
		std::string before = read_file(at("LOGS.ZIP"));

		added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
		ASSERT_TRUE(r.ok) << r.why;
		EXPECT_EQ(r.left_behind, "");

		expect_sound(at("LOGS.ZIP"));
		auto list = entries(at("LOGS.ZIP"));
		// Still two entries, with the merged one in its old first place: a second 021294.LOG
		// behind other.txt would make three.
		ASSERT_EQ(list.size(), 2u);
		EXPECT_EQ(list[0].name, "021294.LOG");
		EXPECT_EQ(list[1].name, "other.txt");
		EXPECT_EQ(entry_content(at("LOGS.ZIP"), "021294.LOG"), c.merged);
		EXPECT_EQ(entry_content(at("LOGS.ZIP"), "other.txt"), "other\r\n");
		if (!c.added.empty()) {
			// A merged entry is written anew, so it is deflated even when it is only a few bytes
			// long, and its mode is that of the file now added.
			EXPECT_NE(list[0].method.find("deflated"), std::string::npos) << list[0].method;
			EXPECT_EQ(list[0].unix_mode, "100640");
		} else {
			// With nothing to add the whole file must stay the same byte for byte, which is
			// stricter than entries that merely read the same.
			EXPECT_EQ(read_file(at("LOGS.ZIP")), before);
		}
		EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", "LOGS.ZIP", "other.txt"}));
		clear();
	}
}

// The second call meets an archive the step wrote itself rather than one from Info-ZIP. Both texts
// are long, so the old one has to be carried through decompression and compression in full.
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
	// The second run's log has 0644, but the archive already stood at 0600, and 0600 & 0644 leaves
	// 0600.
	EXPECT_EQ(mode_of(at("LOGS.ZIP")), 0600u);
}

// An archive that cannot be used: told, with the file and the reason, both
// by the check before a run and by the step itself, which leaves every
// file as it was.
TEST_F(ArchiveTest, AnArchiveThatCannotBeUsedIsToldAndLeftAsItWas)
{
	// The zip member builds the scene when the loop reaches the case and returns the archive's
	// path. Its lambdas capture nothing, as they must to convert to a plain function pointer, so
	// the test is handed to them as an argument.
	struct failure {
		const char *what;
		std::string (*zip)(ArchiveTest *);
		const char *reason;
	};
	// The first two cases fail at different points: locate_archive takes ENOENT as an archive not
	// made yet, so a missing directory has to be noticed after it, while ENOTDIR for a path
	// through a plain file is a failure there already.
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
			 // Opening a FIFO for reading without O_NONBLOCK waits for a writer, so a step that
			 // opened it plainly would hang here. locate_archive refuses it by its lstat type
			 // before it opens anything.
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
			 // An empty file is not taken for an archive still to be made: something stands at the
			 // path, so it has to read as an archive.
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
		// Taken after the scene and the log are in place, so the comparison below covers the log
		// as well as whatever stands at the archive's path.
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

// An archive at the path that is the very file to be archived (through a
// link at the path) is not written into itself.
TEST_F(ArchiveTest, TheFileToBeArchivedIsNoArchiveForItself)
{
	write_file(at("021294.LOG"), "day\r\n");
	// The log has to read as a valid archive; otherwise the step could refuse it as "not a ZIP
	// archive" and the test would not reach the comparison of the two files.
	ASSERT_TRUE(add_file(at("OTHER.ZIP"), at("021294.LOG"), mine(0600)).ok);
	ASSERT_EQ(rename(at("OTHER.ZIP").c_str(), at("021294.LOG").c_str()), 0); // a file that reads as an archive
	fs::create_symlink("021294.LOG", at("LOGS.ZIP"));
	auto before = snapshot();
	added r = add_file(at("LOGS.ZIP"), at("021294.LOG"), mine(0600));
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.why, at("LOGS.ZIP") + ": is the file to be archived");
	EXPECT_EQ(snapshot(), before);
}

TEST_F(ArchiveTest, TheCheckPassesAGoodOrAbsentArchiveAndRefusesADamagedOne)
{
	// Info-ZIP's archive with the name in one local header changed: the
	// central directory still reads, the archive does not agree with it.
	auto damaged = [](ArchiveTest *t) {
		std::string zip = t->info_zip_archive();
		std::string bytes = read_file(zip);
		// A local header has 30 fixed bytes before the name and the archive begins with such a
		// header, so offset 30 is where the name starts. The copy of the name in the central
		// directory is left alone, which makes the two disagree.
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
		// A maybe_problem that holds nothing means usable, hence the negation; the text is printed
		// when a good archive is refused.
		EXPECT_EQ(!p, c.usable) << told(p);
		if (!c.usable) {
			EXPECT_EQ(told(p), zip + ": a damaged ZIP archive");
		}
		// The check must leave no trace: where there was no archive there is still none, nor any
		// file made while trying whether one could be created.
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

// The read fails while the new archive is being written, once for an entry added and once for an
// entry extended, where old data goes before the new. In both the old archive must stay in place
// and no temporary file may remain.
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
		// This is the errno text of the failed read, with no file named before it: the log came as
		// the caller's descriptor, so naming it is left to the caller.
		EXPECT_EQ(r.why, "Bad file descriptor");
		EXPECT_EQ(snapshot(), before);
		clear();
	}
}

TEST_F(ArchiveTest, TheArchiveNameIsJustAName)
{
	// Quotes, shell characters, a newline and a byte that is not valid UTF-8: the name has to
	// reach the system calls unchanged, with no shell or character conversion on the way.
	std::string odd = "a b 'q' \"d\" ;x $(y) `z` |w &\nnext \xff.ZIP";
	write_file(at("021294.LOG"), "entry\r\n");
	EXPECT_EQ(told(archive_usable(at(odd))), "");
	added r = add_file(at(odd), at("021294.LOG"), mine(0600));
	ASSERT_TRUE(r.ok) << r.why;
	EXPECT_EQ(names(), (std::vector<std::string>{"021294.LOG", odd}));
	// The outside tools get the archive under a plain name, so that a failure below speaks of its
	// contents and not of how they treat the odd name.
	fs::rename(at(odd), at("plain.zip"));
	expect_sound(at("plain.zip"));
	EXPECT_EQ(entry_content(at("plain.zip"), "021294.LOG"), "entry\r\n");
}

// A link at the archive's path is followed, and stays a link, unless it
// stands in a directory others may write, under the sticky bit, and
// belongs to someone else than the run's user and the directory's owner.
TEST_F(ArchiveTest, ALinkAtTheArchivesPathIsFollowedUnlessAnotherUserMayHavePlantedIt)
{
	// A foreign link is refused only together with the directory's mode: owner 1234 is accepted
	// under 0755, where others cannot create links, and refused under 01777, where anyone can.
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
		// Giving the link to user 1234 needs root, so those cases are passed over in an ordinary
		// run.
		if (c.link_owner != geteuid() && !root())
			continue;
		std::string zip = info_zip_archive();
		fs::rename(zip, at("real.zip"));
		fs::create_symlink("real.zip", zip);
		// lchown changes the link itself, where chown would change real.zip behind it; a group of
		// -1 leaves the group as it is.
		ASSERT_EQ(lchown(zip.c_str(), c.link_owner, gid_t(-1)), 0);
		ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
		write_file(at("021294.LOG"), "entry\r\n");
		auto before = snapshot();

		const std::string why = told(archive_usable(zip));
		EXPECT_EQ(why.empty(), c.followed) << why;
		added r = add_file(zip, at("021294.LOG"), mine(0600));
		EXPECT_EQ(r.ok, c.followed) << r.why;
		// The new archive has to take the place of real.zip, the link's target. Renamed to the
		// path as given, it would replace the link with a regular file and leave real.zip out of
		// date.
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
	// Others may enter the directory but not write to it, which is what makes the first refused
	// case fail with "Permission denied" rather than on the log or the path.
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	write_file(at("021294.LOG"), "entry\r\n");
	ASSERT_EQ(chmod(at("021294.LOG").c_str(), 0644), 0);
	fs::create_directory(at("shared"));
	ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
	write_file(at("keep.txt"), "keep\r\n");
	ASSERT_EQ(run({"zip", "-q", "-m", "shared/ROOTS.ZIP", "keep.txt"}, dir).status, 0);
	// Anyone may write to the file itself, so its mode cannot be the reason for the refusal. In a
	// sticky directory a file can be replaced only by its owner, the directory's owner or root,
	// and the step finishes by replacing it.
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
		// The change of user happens in a child, so this process stays root for the snapshots and
		// can start the next child from root again.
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
		// The log is opened while still root and handed on as a descriptor, so the step works from
		// a file the user did not open itself.
		owned_fd fd(open(at("021294.LOG").c_str(), O_RDONLY | O_CLOEXEC));
		if (!become_nobody())
			return added{false, "cannot become nobody", ""};
		return add_by_fd(at("shared/LOGS.ZIP"), fd.get(), archive_owner{0, 0, 0640});
	});
	ASSERT_TRUE(r.ok) << r.why;
	struct stat st;
	ASSERT_EQ(stat(at("shared/LOGS.ZIP").c_str(), &st), 0);
	// The owner asked for was 0, which an ordinary user cannot give. The failed change of owner
	// must neither fail the step nor keep the log's 0640 from being set.
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(entry_content(at("shared/LOGS.ZIP"), "021294.LOG"), "entry\r\n");
}

TEST_F(ArchiveTest, AnEntrysStateIsItsLengthAndCrc)
{
	state_told t = state_of(at("LOGS.ZIP"));
	EXPECT_TRUE(t.ok);
	EXPECT_FALSE(t.archive_exists);
	// A missing archive and a missing entry both give the empty state; archive_exists is what
	// tells them apart, and taking back relies on it to decide whether the file itself has to go.
	EXPECT_EQ(t.state, entry_state{});

	info_zip_archive();
	t = state_of(at("LOGS.ZIP"));
	EXPECT_TRUE(t.ok);
	EXPECT_TRUE(t.archive_exists);
	EXPECT_EQ(t.state, entry_state{});
	t = state_of(at("LOGS.ZIP"), "keep.txt");
	EXPECT_TRUE(t.ok);
	// The length is that of the uncompressed text: four letters and "\r\n" make 6.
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
	// The problem names the path as given, the link, although the bad bytes are in real.zip.
	EXPECT_EQ(t.why, at("LOGS.ZIP") + ": not a ZIP archive");
}

// The head of an entry: what the entry would be cut back to so many bytes.
TEST_F(ArchiveTest, AnEntrysHeadIsItsFirstBytesAsAnEntryOfThemWouldStand)
{
	const std::string data = log_text(5000, "day"); // more than one read
	// The half asked for below has to be longer than 64 KiB, so that the CRC is summed over
	// several reads and stops in the middle of the data.
	ASSERT_GT(data.size() / 2, 65536u);
	struct {
		const char *what;
		std::string entry;
		// Size 0 has two outcomes: an entry that is there gives a present state of length 0, a
		// missing one the empty state. Asking for one byte more than the entry holds also gives
		// the empty state, and no problem.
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
		// Filled with values no case expects, so the cases that want an empty state also show that
		// the call clears what was there.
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
		// When identity_known is false, device and inode are passed as 0 and the entry's content
		// alone decides. The scenes where zip rewrites the archive need this, as its new inode
		// would otherwise be reported before the entry is looked at.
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
			 // The copy has the same bytes but another inode, as both files exist at once before
			 // the rename. Only the identity can tell that this is not the archive the run wrote.
			 fs::copy_file(t->at("LOGS.ZIP"), t->at("copy"));
			 fs::rename(t->at("copy"), t->at("LOGS.ZIP"));
		 },
		 {false, "replaced since the run wrote it", true, "one\r\n" + added_text, true}},
		{"the entry rewritten since", true, true, "one\r\n", true, false,
		 [&](ArchiveTest *t) {
			 // "ONE" is as long as "one", so the entry's length is unchanged and only the CRC over
			 // its first bytes gives the change away.
			 write_file(t->at("021294.LOG"), "ONE\r\n" + added_text);
			 EXPECT_EQ(run({"zip", "-q", "LOGS.ZIP", "021294.LOG"}, t->dir).status, 0);
		 },
		 {false, changed, true, "ONE\r\n" + added_text, true}},
		{"the entry cut shorter since", true, true, "one\r\n", true, false,
		 [&](ArchiveTest *t) {
			 // Three bytes are fewer than the five of "one\r\n" the entry would be cut back to, so
			 // there is no such head to compare.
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
			// The command goes in front of the names gathered so far, giving "zip -q LOGS.ZIP
			// other.txt 021294.LOG"; the old entry therefore stands last.
			files.insert(files.begin(), {"zip", "-q", "LOGS.ZIP"});
			ASSERT_EQ(run(files, dir).status, 0);
			fs::remove(at("other.txt"));
		}
		state_told before = state_of(zip);
		ASSERT_TRUE(before.ok) << before.why;
		EXPECT_EQ(before.archive_exists, c.archive);
		added r;
		// A new archive is on the disk before it takes the archive's name,
		// and its name once it has it; so is the archive's removal.
		const std::string directory = fs::canonical(dir).string();
		// Looks for the wanted paths in this order and lets other syncs stand between them. The
		// search does not step past a match, so a path wanted twice running, as when the archive
		// is removed, is met by a single sync.
		auto synced_in_order = [&](const std::vector<std::string> &want) {
			const std::vector<std::string> &got = synced_paths();
			auto at = got.begin();
			for (const std::string &w : want)
				if ((at = std::find(at, got.end(), w)) == got.end())
					return false;
			return true;
		};
		if (c.add) {
			write_file(at("021294.LOG"), added_text);
			// Drops the syncs of earlier scenes, which used the same paths and could otherwise
			// satisfy the check.
			forget_syncs();
			r = add_file(zip, at("021294.LOG"), mine(0640));
			ASSERT_TRUE(r.ok) << r.why;
			EXPECT_TRUE(synced_in_order({directory + "/LOGS.ZIP" + suffix, directory}));
		}
		c.meddle(this);
		fs::remove(at("021294.LOG"));
		auto before_take_back = snapshot();

		// Preset to the opposite of what is expected and to "?", so a field the call fails to set
		// shows up as a mismatch.
		take_back_outcome done{!c.then.acted, "?", "?"};
		forget_syncs();
		maybe_problem p = archive_take_back(zip, "021294.LOG", before.state, before.archive_exists,
						    c.identity_known ? r.dev : 0, c.identity_known ? r.ino : 0, suffix,
						    mine(0640), &done);
		EXPECT_EQ(told(p), "");
		if (c.then.acted) {
			// Cutting back writes a new archive, so its temporary file is synced before the
			// directory; removing the archive leaves only the directory to sync.
			EXPECT_TRUE(synced_in_order({c.then.archive ? directory + "/LOGS.ZIP" + suffix : directory, directory}));
		}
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
			// Entry order depends on the scene, as zip stored other.txt first, so the names are
			// sorted; the wanted list is built in sorted order already.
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
				// Length and CRC are back to what they were before the run. For "cut off" that
				// means 7 bytes, with the line end put in by the merge gone as well.
				EXPECT_EQ(now.state, before.state);
			}
		}
		// Once taken back, there is nothing more to take back.
		if (c.then.acted) {
			auto after = snapshot();
			// The identity is passed as unknown, because the archive just written back has a new
			// inode that r no longer describes. The content already matches the state before the
			// run, so this is no change by others and left_alone stays empty.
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
	// The length is given because the bytes contain NULs, at the first of which a string built
	// from the literal alone would end.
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
	// The true says that an archive stood there before the run. It is what separates this case
	// from an archive the run made, which is removed along with its only entry.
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
	// The state asks for a cut back to 3 bytes, but the file cannot be read as an archive, so the
	// call ends in a problem before any entry is compared. That differs from left_alone, which
	// tells of a readable archive changed by others.
	maybe_problem p = archive_take_back(at("LOGS.ZIP"), "021294.LOG", entry_state{true, 3, 0}, true, 0, 0,
					    suffix, mine(0600), &done);
	EXPECT_EQ(told(p), at("LOGS.ZIP") + ": not a ZIP archive");
	EXPECT_FALSE(done.acted);
	EXPECT_EQ(snapshot(), before);
}

} // namespace
