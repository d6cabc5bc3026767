/*
 * Turns a run_record into lines of text and back, and keeps that text in a file at the log's path
 * plus ".run". write_record builds the text with record_text and puts it in place under a
 * temporary name first; read_record opens the file, has trust_of judge it, and passes its bytes to
 * parse_record, which walks them with a reader. record_text and parse_record must agree on the
 * order of lines and fields, since the parser tries each optional line at one place only. Callers
 * learn of a file that is not usable through a record_refusal, and of a failed system call through
 * a maybe_problem.
 */
#include "run_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

// parse_record compares this line whole, so a text with any other number in it is refused.
const char head[] = "KADROVEN run record 2\n";
// Closes the text, so that a record cut short at a line's end is still seen as incomplete.
const char tail[] = "end\n";
constexpr size_t most = 64 * 1024;

std::string id_text(const file_id &id)
{
	return std::to_string(id.dev) + " " + std::to_string(id.ino);
}

// A name as "LENGTH NAME", so that any byte may stand in it.
std::string name_text(const std::string &name)
{
	return std::to_string(name.size()) + " " + name;
}

// Gives "none", or size and checksum: size 120 with crc 7 becomes "120 7".
std::string state_text(const entry_state &e)
{
	return e.exists ? std::to_string(e.size) + " " + std::to_string(e.crc) : "none";
}

// Reads the record's lines in order, each starting with its key.
struct reader {
	const std::string &text;
	// Never passes text.size(): that keeps the compare() calls from throwing and the subtraction
	// in name() from wrapping.
	size_t at = 0;

	// Moves past the key and its space only on a match. On a mismatch the position stays, which
	// lets parse_record probe for optional lines.
	bool key(const char *k)
	{
		const size_t n = strlen(k);
		if (text.compare(at, n, k) != 0 || at + n >= text.size() || text[at + n] != ' ')
			return false;
		at += n + 1;
		return true;
	}
	bool number(uint64_t *v)
	{
		size_t start = at;
		uint64_t x = 0;
		while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
			// Stops before x * 10 + 9 could wrap around.
			if (x > (UINT64_MAX - 9) / 10)
				return false;
			x = x * 10 + uint64_t(text[at++] - '0');
		}
		*v = x;
		// At least one digit is needed; an empty field is not zero.
		return at > start;
	}
	// Takes no minus sign, so a negative value written by record_text would not parse.
	bool signed_number(int64_t *v)
	{
		uint64_t x;
		if (!number(&x) || x > uint64_t(INT64_MAX))
			return false;
		*v = int64_t(x);
		return true;
	}
	// Both this and line_end() step over the byte even when it is the wrong one, so a false result
	// must end the parse.
	bool blank() { return at < text.size() && text[at++] == ' '; }
	bool line_end() { return at < text.size() && text[at++] == '\n'; }
	bool id(file_id *f) { return number(&f->dev) && blank() && number(&f->ino); }
	// Sets *v to true for yes and false for no. The pointer comparison works because w is a copy
	// of one of the two arguments.
	bool word(bool *v, const char *yes, const char *no)
	{
		for (const char *w : {yes, no})
			if (text.compare(at, strlen(w), w) == 0) {
				*v = w == yes;
				at += strlen(w);
				return true;
			}
		return false;
	}
	bool crc(uint32_t *c)
	{
		uint64_t x;
		if (!number(&x) || x > UINT32_MAX)
			return false;
		*c = uint32_t(x);
		return true;
	}
	bool state(entry_state *e)
	{
		bool none;
		if (word(&none, "none", "none")) {
			*e = {};
			return true;
		}
		uint64_t crc;
		e->exists = true;
		// The comma expression stores the checksum and still yields true when that checksum is 0.
		return number(&e->size) && blank() && number(&crc) && crc <= UINT32_MAX && (e->crc = uint32_t(crc), true);
	}
	// The length decides where the name ends, so spaces and newlines inside it are plain bytes: "3
	// a b" gives "a b".
	bool name(std::string *s)
	{
		uint64_t n;
		if (!number(&n) || !blank() || n > text.size() - at)
			return false;
		*s = text.substr(at, size_t(n));
		at += size_t(n);
		return true;
	}
};

} // namespace

file_id id_of(const struct stat &st)
{
	return file_id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

const char *phase_name(run_phase p)
{
	switch (p) {
	case run_phase::prepared:
		return "prepared";
	case run_phase::replacing:
		return "replacing";
	case run_phase::done:
		break;
	}
	return "done";
}

// The new and old lines follow r.replacing, not r.phase. The caller has to set both alike, as
// parse_record refuses a text where they disagree.
std::string record_text(const run_record &r)
{
	std::string t = head;
	t += std::string("phase ") + phase_name(r.phase) + "\n";
	t += "log " + id_text(r.log) + " " + std::to_string(r.log_read) + " " + std::to_string(r.log_owner) + " " +
	     std::to_string(r.log_crc) + "\n";
	if (r.trial)
		t += "trial\n";
	if (r.dated)
		t += "dated " + name_text(r.dated_path) + " " + id_text(r.dated_file) + " " +
		     std::to_string(r.dated_before) + " " + (r.dated_created ? "made" : "found") + "\n";
	// One flag governs two lines; the parser demands the entry line once it has seen the archive
	// line.
	if (r.archiving) {
		t += "archive " + name_text(r.archive_path) + " " + name_text(r.entry_name) + " " +
		     name_text(r.archive_suffix) + " " + name_text(r.archive_temp) + "\n";
		t += "entry " + state_text(r.entry_before) + " " + (r.archive_existed ? "found" : "made") + " " +
		     id_text(r.archive_written) + " " + state_text(r.entry_kept) + "\n";
	}
	if (r.replacing) {
		t += "new " + id_text(r.new_log) + " " + std::to_string(r.carried) + " " +
		     std::to_string(r.carried_at) + " " + std::to_string(r.carried_crc) + "\n";
		t += "old " + name_text(r.old_link) + "\n";
	}
	const trial_additions &l = r.left;
	if (l.dated)
		t += "trial-dated " + name_text(l.dated_path) + " " + id_text(l.dated_file) + " " +
		     std::to_string(l.dated_before) + " " + (l.dated_created ? "made" : "found") + " " +
		     std::to_string(l.added) + " " + std::to_string(l.added_crc) + "\n";
	if (l.entry)
		t += "trial-entry " + name_text(l.archive_path) + " " + name_text(l.entry_name) + " " +
		     name_text(l.archive_suffix) + " " + state_text(l.entry_before) + " " +
		     (l.archive_existed ? "found" : "made") + " " + id_text(l.archive_written) + " " +
		     state_text(l.entry_kept) + " " + state_text(l.entry_after) + "\n";
	return t + tail;
}

bool parse_record(const std::string &text, run_record *out)
{
	run_record r;
	if (text.compare(0, sizeof head - 1, head) != 0)
		return false;
	// Starts just after the heading, at offset 22; the - 1 leaves out the terminating zero byte.
	reader in{text, sizeof head - 1};
	if (!in.key("phase"))
		return false;
	bool prepared, replacing = false;
	if (in.word(&prepared, "prepared", "replacing")) {
		replacing = !prepared;
		r.phase = prepared ? run_phase::prepared : run_phase::replacing;
	} else if (text.compare(in.at, 4, "done") == 0) {
		in.at += 4;
		r.phase = run_phase::done;
	} else {
		return false;
	}
	if (!in.line_end() || !in.key("log") || !in.id(&r.log) || !in.blank() || !in.signed_number(&r.log_read) ||
	    !in.blank() || !in.number(&r.log_owner) || !in.blank() || !in.crc(&r.log_crc) || !in.line_end())
		return false;
	// Compared with its newline, so that a trial-dated or trial-entry line is not taken for this
	// one.
	if (text.compare(in.at, 6, "trial\n") == 0) {
		r.trial = true;
		in.at += 6;
	}
	if (in.key("dated")) {
		r.dated = true;
		if (!in.name(&r.dated_path) || !in.blank() || !in.id(&r.dated_file) || !in.blank() ||
		    !in.signed_number(&r.dated_before) || !in.blank() || !in.word(&r.dated_created, "made", "found") ||
		    !in.line_end())
			return false;
	}
	if (in.key("archive")) {
		r.archiving = true;
		if (!in.name(&r.archive_path) || !in.blank() || !in.name(&r.entry_name) || !in.blank() ||
		    !in.name(&r.archive_suffix) || !in.blank() || !in.name(&r.archive_temp) || !in.line_end())
			return false;
		if (!in.key("entry") || !in.state(&r.entry_before) || !in.blank() ||
		    !in.word(&r.archive_existed, "found", "made") || !in.blank() || !in.id(&r.archive_written) ||
		    !in.blank() || !in.state(&r.entry_kept) || !in.line_end())
			return false;
	}
	if (in.key("new")) {
		r.replacing = true;
		if (!in.id(&r.new_log) || !in.blank() || !in.signed_number(&r.carried) || !in.blank() ||
		    !in.signed_number(&r.carried_at) || !in.blank() || !in.crc(&r.carried_crc) || !in.line_end())
			return false;
		if (!in.key("old") || !in.name(&r.old_link) || !in.line_end())
			return false;
	}
	// A record in its replacing phase says how.
	if (replacing != r.replacing)
		return false;
	trial_additions &l = r.left;
	if (in.key("trial-dated")) {
		l.dated = true;
		if (!in.name(&l.dated_path) || !in.blank() || !in.id(&l.dated_file) || !in.blank() ||
		    !in.signed_number(&l.dated_before) || !in.blank() || !in.word(&l.dated_created, "made", "found") ||
		    !in.blank() || !in.signed_number(&l.added) || !in.blank() || !in.crc(&l.added_crc) ||
		    !in.line_end())
			return false;
	}
	if (in.key("trial-entry")) {
		l.entry = true;
		if (!in.name(&l.archive_path) || !in.blank() || !in.name(&l.entry_name) || !in.blank() ||
		    !in.name(&l.archive_suffix) || !in.blank() || !in.state(&l.entry_before) || !in.blank() ||
		    !in.word(&l.archive_existed, "found", "made") || !in.blank() || !in.id(&l.archive_written) ||
		    !in.blank() || !in.state(&l.entry_kept) || !in.blank() || !in.state(&l.entry_after) ||
		    !in.line_end())
			return false;
	}
	// The rest must be exactly the closing line. Repeated, unknown or misplaced lines were
	// consumed by no step above and so fail here, as do bytes after the end.
	if (text.compare(in.at, std::string::npos, tail) != 0)
		return false;
	*out = r;
	return true;
}

std::string record_path(const std::string &log_path)
{
	return log_path + ".run";
}

// Covers the last 4096 of the first log_read bytes, or all of them when there are fewer: 10000
// gives {5904, 4096}, 1000 gives {0, 1000}.
byte_range log_piece(int64_t log_read)
{
	const int64_t size = log_read < 4096 ? log_read : 4096;
	return byte_range{log_read - size, size};
}

const char *refusal_reason(record_refusal why)
{
	switch (why) {
	case record_refusal::none:
		break;
	case record_refusal::not_regular:
		return "not a regular file";
	case record_refusal::other_names:
		return "it has other names";
	case record_refusal::other_user:
		return "owned by another user";
	case record_refusal::damaged:
		return "damaged";
	case record_refusal::other_log:
		return "the record of another log";
	case record_refusal::not_own_name:
		return "it names a file that is not the run's own";
	}
	return "";
}

namespace {

// A file the run may take for its own record (or the record's new copy
// a run cut off left): a regular file of one link of the user it runs as.
record_refusal trust_of(const struct stat &st)
{
	// For callers using lstat, a symbolic link ends here too, whatever it points to.
	if (!S_ISREG(st.st_mode))
		return record_refusal::not_regular;
	if (st.st_nlink != 1)
		return record_refusal::other_names;
	if (st.st_uid != geteuid())
		return record_refusal::other_user;
	return record_refusal::none;
}

} // namespace

// *placed can be true although a problem is returned: a failure at the directory step is reported,
// but the new record counts as in place. Callers need to look at both.
maybe_problem write_record(const std::string &path, const run_record &r, mode_t mode, bool *placed)
{
	*placed = false;
	// Written whole under a name of its own, then renamed over the record:
	// a record is always one whole record.
	const std::string fresh = path + ".new";
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
	owned_fd fd(open(fresh.c_str(), flags, mode & 0666));
	if (!fd && errno == EEXIST) {
		// Left by a run cut off while writing it: ours to remove, and
		// nobody else's file is.
		struct stat st;
		if (lstat(fresh.c_str(), &st) != 0)
			return problem("Cannot write", fresh);
		if (trust_of(st) != record_refusal::none)
			return problem("Cannot write", fresh, "a file of that name is not the run's");
		if (unlink(fresh.c_str()) != 0)
			return problem("Cannot write", fresh);
		// Still exclusive: if the name has been taken again since the unlink, this fails and is
		// reported below.
		fd = owned_fd(open(fresh.c_str(), flags, mode & 0666));
	}
	if (!fd)
		return problem("Cannot write", fresh);
	const std::string text = record_text(r);
	// Stands for a failure ahead of the replacement, so a failed fchmod or write also takes the
	// cleanup path.
	replace_step failed = replace_step::sync;
	// The mode given to open() is cut by the umask; fchmod sets the bits in full.
	if (fchmod(fd.get(), mode & 0666) == 0 && write_all(fd.get(), text.data(), text.size()))
		failed = replace_with_temp(&fd, fresh, path);
	if (failed != replace_step::done && failed != replace_step::directory) {
		// Saved because unlink may overwrite errno.
		const int e = errno;
		unlink(fresh.c_str());
		return problem("Cannot write", path, e);
	}
	*placed = true;
	if (failed == replace_step::directory)
		return problem("Cannot write", path);
	return {};
}

// With no problem returned there are three outcomes: *out filled; *out empty and *refused none,
// when no file exists; or *out empty and *refused telling why the file was not used.
maybe_problem read_record(const std::string &path, std::optional<run_record> *out, record_refusal *refused)
{
	out->reset();
	*refused = record_refusal::none;
	// O_NOFOLLOW makes a link at the path fail with ELOOP, and O_NONBLOCK keeps the open from
	// waiting on a FIFO.
	owned_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	if (!fd) {
		if (errno == ENOENT)
			return {};
		const int e = errno;
		if (e == ELOOP)
			return *refused = record_refusal::not_regular, maybe_problem{};
		// One the run may not even read is another user's, most likely.
		struct stat st;
		// If the file passes trust_of after all, its own bits forbid reading, and that is reported
		// as a problem.
		if (e == EACCES && lstat(path.c_str(), &st) == 0 && (*refused = trust_of(st)) != record_refusal::none)
			return {};
		return problem("Cannot read", path, e);
	}
	struct stat st;
	// Asks the open descriptor, so the checks concern the very file that is read, even if the path
	// is renamed over meanwhile.
	if (fstat(fd.get(), &st) != 0)
		return problem("Cannot read", path);
	if ((*refused = trust_of(st)) != record_refusal::none)
		return {};
	// Checked before the buffer is sized from st_size; exactly 65536 bytes still pass.
	if (st.st_size > off_t(most))
		return *refused = record_refusal::damaged, maybe_problem{};
	// One byte more than the file holds: a record still growing is not
	// one whole record.
	std::string text(size_t(st.st_size) + 1, '\0');
	const ssize_t got = pread_some(fd.get(), text.data(), text.size(), 0);
	if (got < 0)
		return problem("Cannot read", path);
	run_record r;
	// Fewer bytes than st_size, as from a file that shrank, also count as damaged.
	if (got != ssize_t(st.st_size) || !parse_record(text.substr(0, size_t(got)), &r))
		return *refused = record_refusal::damaged, maybe_problem{};
	*out = r;
	return {};
}

// No problem returned does not mean the path is free: a file failing trust_of is left standing
// without a report. An absent record counts as removed.
maybe_problem remove_record(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT ? maybe_problem{} : maybe_problem{problem("Cannot remove", path)};
	if (trust_of(st) != record_refusal::none)
		return {};
	if (unlink(path.c_str()) != 0) {
		// The file may vanish between lstat and unlink; the result is the one wanted.
		if (errno == ENOENT)
			return {};
		return problem("Cannot remove", path);
	}
	// Makes the removal last through a crash. If this fails, the name is already gone though a
	// problem is returned.
	if (!sync_directory(directory_of(path)))
		return problem("Cannot remove", path);
	return {};
}
