"""A sweep of single failed system calls over the run path.

Each case runs the program once under strace with exactly one system call
made to fail (strace -e inject=CALL:error=ERRNO:when=N): every call the run
makes, each of its first occurrences (up to 20), each errno that fits it, in
three scenes of "ACTIVITY.LOG /E /D30 /O /ZARC.ZIP" on the sample log, with
today pinned so that its older entries age: fresh; with an archive that
already holds the dated file's entry (merge); with a dated file of the same
day already there (append). After every run one invariant (check) holds:

- exit 0 only with the whole result in place: every file of the directory
  byte for byte, mode and owner as a run without a fault leaves it (the
  archive compared by its entries), no dated file, working copy or
  temporary file left; and no failed read, write, fsync, fchmod or fchown
  (other than EPERM, which a run may meet where it may not give a file away)
  of a file of the run behind it, as none of them can leave a result that is
  whole and on the disk;
- otherwise exit 2, 3 or 6 with a "KADROVEN ERROR: " message, no crash (no
  signal, no sanitizer report); at the log's path the old log or the whole
  trimmed log; every line the options did not mean to drop still in the log,
  the dated file or the archive, and no half file. While the log's path
  still holds the log the run read, the run has taken back all it did: the
  directory is as before the run (no working copy it made, no record, no
  second name of the log, no temporary, the dated file and the archive as
  they were), unless standard error says, on the line after the error, that
  the record is left for the next run (the take-back failed too): then the
  record is there. Once the log is replaced, the aged entries are whole in
  the dated file or the archive; an archive is the old one byte for byte or
  the whole new one. Temporary files beside the archive may stay after a
  failure of the replaced log's archive step (one whose removal failed
  cannot go).

EINTR: a read, pread, write or fsync that returns it did nothing and is made
again, so those runs must end 0 with the whole result. close is never made
again, by design: on Linux the descriptor is gone whatever close returns, and
a second close could close a descriptor opened meanwhile. On the other calls
the run makes (opens of regular files, flock with LOCK_NB, fcntl, fstat...)
EINTR only comes from a wait they never make; it is judged like any failure.

Aiming. strace counts the calls of a name from the start of the process, so
the loader's, the C library's and the preloaded clock's calls come first. A
reference trace of each scene (strace -f -y, no fault, in strace's plain
ptrace mode, which stops at every call) marks where the run path begins: the
first call that names the log, its open. The calls of each name from there
on are swept: the k-th of them is occurrence N = (calls of that name before
the mark) + k. Every fault run traces that call and the marking call too, and
its own trace must show the call strace failed ("(INJECTED)") as the k-th
after the mark; when start-up made another number of calls that time, the
case runs again with N taken from its own trace. A fault that hits a start-up call
(the run then never names the log) is aimed one call later. Only
occurrences seen in both of two reference traces are swept.

Not failed: calls that cannot fail where the run makes them or whose failure
is not one of the run's files: exit_group (it does not return), the signal
set-up, the memory calls (brk never returns an errno; mmap, munmap, madvise
and mprotect are the allocator's, and under the sanitizers theirs too), the
clock, getrandom, the process's ids (getpid, getuid and their kin, whose
only result is the id), umask, and the threads' own calls (clone, futex
and their set-up: a log of more than one block is read and written on
threads of its own, whose waits are no file of the run). A call not named
below is failed with EIO."""
import collections
import concurrent.futures
import dataclasses
import os
import re
import shutil

import pytest

from sweeps import (ARC, DATED, EARLIER, LOG, OLD_LINK, OLDER, RECORD, WORK, AimError, File, calls_of,
                    entries, run_in, run_traced, sample_directory, skip_where_strace_cannot_trace, snapshot,
                    zip_bytes)

ARGS = ["/E", "/D30", "/O", "/Z" + ARC]
TEMP = re.compile(re.escape(ARC) + r"\.[A-Za-z0-9]{6}$")   # the archive's temporary file
FIRST = 20                                                 # occurrences swept per call
RECORD_NEW = RECORD + ".new"                               # the record's new copy while it is replaced
# What follows a failure's message when the run could not take back its work.
LEFT_FOR_THE_NEXT_RUN = f"KADROVEN WARNING: {RECORD} is left for the next run: "


SCENES = {
    "fresh": {},
    "merge": {ARC: zip_bytes({"OLDER.LOG": OLDER, DATED: EARLIER})},
    "append": {DATED: EARLIER},
}

ERRNOS = {
    "openat": ("EACCES", "ENOSPC", "EMFILE"),
    "open": ("EACCES", "ENOSPC", "EMFILE"),
    "read": ("EIO", "EINTR"),
    "pread64": ("EIO", "EINTR"),
    "readv": ("EIO", "EINTR"),
    "write": ("ENOSPC", "EIO", "EINTR"),
    "pwrite64": ("ENOSPC", "EIO", "EINTR"),
    "writev": ("ENOSPC", "EIO", "EINTR"),
    "fsync": ("EIO", "ENOSPC", "EINTR"),
    "fdatasync": ("EIO", "ENOSPC", "EINTR"),
    "close": ("EIO", "EINTR"),
    "rename": ("EXDEV", "EIO"),
    "renameat": ("EXDEV", "EIO"),
    "renameat2": ("EXDEV", "EIO"),
    "link": ("EIO", "ENOSPC"),
    "linkat": ("EIO", "ENOSPC"),
    "unlink": ("EIO", "EBUSY"),
    "unlinkat": ("EIO", "EBUSY"),
    "fchmod": ("EPERM", "EIO"),
    "fchmodat": ("EPERM", "EIO"),
    "fchown": ("EPERM", "EIO"),
    "fchownat": ("EPERM", "EIO"),
    "ftruncate": ("EIO", "EPERM"),
    "flock": ("ENOLCK", "EINTR"),
    "fcntl": ("EINVAL", "ENOLCK"),
    "dup": ("EMFILE",),
    "dup2": ("EMFILE",),
    "dup3": ("EMFILE",),
    "newfstatat": ("EIO", "EACCES"),
    "fstat": ("EIO", "EACCES"),
    "statx": ("EIO", "EACCES"),
    "lseek": ("EINVAL",),
    "readlink": ("EIO", "EACCES"),
    "readlinkat": ("EIO", "EACCES"),
}
NOT_FAILED = {"exit_group", "exit", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack",
              "brk", "mmap", "munmap", "mremap", "madvise", "mprotect", "clock_gettime",
              "clock_nanosleep", "nanosleep", "gettimeofday", "getpid", "getppid", "gettid", "getrandom",
              "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "umask",
              "futex", "clone", "clone3", "set_robust_list", "rseq"}
RETRIED_ON_EINTR = {"read", "pread64", "readv", "preadv", "preadv2", "write", "pwrite64", "writev",
                    "pwritev", "pwritev2", "fsync", "fdatasync"}
# A failure of one of these on a file of the run leaves no whole result on the disk.
NEVER_IGNORED = RETRIED_ON_EINTR | {"fchmod", "fchmodat", "fchown", "fchownat"}


# ---- the files of a directory --------------------------------------------------

def same(a, b, name):
    if a is None or b is None:
        return a is b
    if name == ARC:
        return entries(a.data) is not None and entries(a.data) == entries(b.data)
    return a.data == b.data


# ---- running under strace ------------------------------------------------------

@dataclasses.dataclass
class Reference:
    files: dict          # what a run without a fault leaves behind
    dated: File          # the whole dated file, as a run without /Z leaves it
    before: dict         # the directory before the run
    marker: str          # the call that opens the run path
    before_mark: dict    # call name -> its calls before the mark
    after_mark: dict     # call name -> its calls from the mark on


def reference(scene, base):
    d = sample_directory(base, SCENES[scene])
    before = snapshot(d)
    p = run_in(d, ARGS)
    assert (p.returncode, p.stderr) == (0, b""), p.stderr
    files = snapshot(d)

    d2 = sample_directory(base, SCENES[scene])
    p = run_in(d2, ARGS[:-1])
    assert p.returncode == 0, p.stderr
    dated = snapshot(d2)[DATED]

    counts = []
    for _ in range(2):
        d3 = sample_directory(base, SCENES[scene])
        trace = os.path.join(base, os.path.basename(d3) + ".trace")
        p = run_traced(d3, trace, ARGS)
        skip_where_strace_cannot_trace(p.returncode, p.stderr)
        assert p.returncode == 0, p.stderr
        got = snapshot(d3)
        assert got.keys() == files.keys() and all(same(got[n], files[n], n) for n in files), \
            "a run under strace leaves other files than one without it"
        calls, mark = calls_of(trace)
        assert mark is not None, "the trace shows no call naming the log"
        marker = calls[mark].name
        counts.append((collections.Counter(c.name for c in calls[:mark]),
                       collections.Counter(c.name for c in calls[mark:])))
    (pre, post), (_, post2) = counts
    return Reference(files, dated, before, marker, pre, post & post2)


def run_case(ref, scene, base, call, k, errno):
    """One fault run: the k-th call named call from the mark on fails with
    errno. Returns (complaints, the file of the run the call worked on)."""
    n = ref.before_mark[call] + k
    traced = call if call == ref.marker else f"{call},{ref.marker}"
    for _ in range(8):
        d = sample_directory(base, SCENES[scene])
        trace = d + ".trace"
        p = run_traced(d, trace, ARGS, ["-e", f"trace={traced}", "-e", f"inject={call}:error={errno}:when={n}"])
        calls, mark = calls_of(trace)
        if mark is None:
            # Start-up made more calls of that name this time (the preloaded
            # clock's shared memory, say) and the fault hit one of them.
            n += 1
            shutil.rmtree(d)
            os.unlink(trace)
            continue
        ours = [c.rest for c in calls[mark:] if c.name == call]
        hit = [i for i, rest in enumerate(ours, 1) if rest.endswith("(INJECTED)")]
        if hit == [k]:
            complaints = check(ref, d, p.returncode, p.stderr, call, errno, ours[k - 1])
            if not complaints and p.returncode != 0:
                complaints = check_rerun(ref, d)
            if not complaints:
                shutil.rmtree(d)
                os.unlink(trace)
            return complaints, path_of(d, ours[k - 1]) or "another file"
        n = sum(1 for c in calls[:mark] if c.name == call) + k
        shutil.rmtree(d)
        os.unlink(trace)
    raise AimError(f"{call}#{k} {errno}: strace does not fail the call meant")


def path_of(d, line):
    """The file of the run a failed call worked on (relative to d), or None
    for a file elsewhere (a pipe, the C library's own files)."""
    m = re.match(r"(?:AT_FDCWD|\d+)<([^>]*)>", line)
    if m and not line.startswith("AT_FDCWD"):
        path = m.group(1)
        if path == d:
            return "."
        return path[len(d) + 1:] if path.startswith(d + "/") else None
    m = re.search(r'"([^"]*)"', line)
    if not m:
        return None
    path = m.group(1)
    if not path.startswith("/"):
        return path
    return path[len(d) + 1:] if path.startswith(d + "/") else None


# ---- the invariant ---------------------------------------------------------------

TRAILER = re.compile(rb"\d\d:\d\d Activity log stripped by KADROVEN v[^\r]*\r\n.*?\r\n-{79}\r\n", re.S)


def without_trailers(data):
    """The log's lines but for the summary trailers in it."""
    return TRAILER.sub(b"", data)


def check_rerun(ref, d):
    """After a failed run, the same command again, as the next night's run:
    it finishes or takes back what the failed run left and ends 0 with what
    one clean run leaves, every line once (the archive by its entries); []
    when it does."""
    p = run_in(d, ARGS)
    text = p.stderr.decode(errors="replace")
    if p.returncode != 0:
        return [f"the rerun ended {p.returncode}: {text.strip()}"]
    got = snapshot(d)
    bad = []
    for name in sorted(got.keys() | ref.files.keys()):
        if TEMP.match(name):
            continue   # a temporary file whose removal failed, told by the failed run
        a, b = got.get(name), ref.files.get(name)
        if name == LOG and a is not None and b is not None:
            # A log the failed run had replaced is trimmed again: the
            # lines the same, a trailer more.
            if without_trailers(a.data) != without_trailers(b.data):
                bad.append("after the rerun the log's lines are not as a clean run leaves them")
            continue
        if not same(a, b, name):
            bad.append(f"after the rerun {name} " + ("is left behind" if name not in ref.files else
                                                    "is missing" if name not in got else
                                                    "is not as a clean run leaves it"))
    return bad


def check(ref, d, rc, stderr, call, errno, line):
    """What is wrong with the directory d after a run that ended rc, with the
    given call failed; [] when nothing is."""
    got = snapshot(d)
    want = ref.files
    log, work, dated, arc = (got.get(n) for n in (LOG, WORK, DATED, ARC))
    old_dated, old_arc = ref.before.get(DATED), ref.before.get(ARC)
    old_log, trimmed = ref.before[LOG], want[LOG]
    whole_archive = arc is not None and same(arc, want[ARC], ARC)
    path = path_of(d, line)
    bad = []
    text = stderr.decode(errors="replace")
    if "Sanitizer" in text or "runtime error" in text:
        bad.append("a sanitizer report")

    def keeps_mode_and_owner(f, model, what):
        owner_free = call.startswith("fchown") and errno == "EPERM"
        if f.mode != model.mode or (f.owner != model.owner and not owner_free):
            bad.append(f"{what} has mode {f.mode:o} and owner {f.owner}, not {model.mode:o} {model.owner}")

    if rc == 0:
        if text:
            bad.append(f"exit 0 with a message: {text.strip()}")
        for name in sorted(got.keys() | want.keys()):
            if not same(got.get(name), want.get(name), name):
                bad.append(f"{name} " + ("left behind" if name not in want else
                                         "missing" if name not in got else "not as a clean run leaves it"))
            elif name in got:
                keeps_mode_and_owner(got[name], want[name], name)
        if call in NEVER_IGNORED and errno != "EINTR" and path is not None \
                and not (call.startswith("fchown") and errno == "EPERM"):
            bad.append(f"the failed {call} of {path} was ignored")
        return bad

    if call in RETRIED_ON_EINTR and errno == "EINTR":
        bad.append("EINTR not retried")
    if rc < 0 or rc >= 128:
        bad.append(f"ended by signal {-rc if rc < 0 else rc - 128}")
    elif rc not in (2, 3, 6):
        bad.append(f"exit {rc}")
    if not text.startswith("KADROVEN ERROR: "):
        bad.append("no KADROVEN ERROR message")

    def made_empty(name):  # by the start of a run that then failed
        return rc == 3 and name not in ref.before and name in got and got[name].data == b""

    def holds(f, old):
        return f.data == old.data if old is not None else f is None

    # At the log's path: the old log or the whole trimmed log.
    replaced = log is not None and log.data == trimmed.data
    if log is None or (log.data != old_log.data and not replaced):
        bad.append("the log's path holds neither the log nor the whole trimmed log")
    if replaced:
        keeps_mode_and_owner(log, trimmed, "the trimmed log")
    whole_dated = dated is not None and dated.data == ref.dated.data
    if whole_dated:
        keeps_mode_and_owner(dated, ref.dated, "the dated file")
    if whole_archive:
        keeps_mode_and_owner(arc, want[ARC], "the archive")
    old_archive = holds(arc, old_arc)
    if not old_archive and not whole_archive:
        bad.append("the archive is neither the old one nor the whole new one")
    # No half file, nothing lost. Before the log is replaced, a failed run
    # takes back what it wrote, or (when only the replacement failed) keeps
    # the whole trimmed copy and the whole dated file; once it is replaced,
    # the aged entries are in the dated file or the archive, whole.
    if replaced:
        if work is not None:
            bad.append(f"a working copy of {len(work.data)} bytes is left")
        if not (whole_dated or (whole_archive and dated is None)):
            bad.append("the aged entries are lost" if dated is None or holds(dated, old_dated) else
                       f"the dated file holds {len(dated.data)} bytes, neither what it held nor all it should")
    elif log is not None and log.data == old_log.data:
        # The log read is still at its path: the run took back all it did,
        # as the next run would. Only a take-back that failed too leaves the
        # record, and the line after the error says so.
        lines = text.splitlines()
        if len(lines) > 1 and lines[1].startswith(LEFT_FOR_THE_NEXT_RUN):
            if RECORD not in got:
                bad.append("told that the record is left, yet there is none")
        else:
            for name in sorted(got.keys() | ref.before.keys()):
                if not same(got.get(name), ref.before.get(name), name):
                    f = got.get(name)
                    bad.append(f"not taken back: {name} " + (
                        f"left ({len(f.data)} bytes)" if name not in ref.before else
                        "gone" if f is None else f"holds {len(f.data)} bytes, "
                        f"{len(ref.before[name].data)} before the run"))
        if not old_archive:
            bad.append("archived before the log was replaced")
    if rc in (2, 3):
        for name, f in got.items():
            if (name not in ref.before or f.data != ref.before[name].data) and not made_empty(name):
                bad.append(f"exit {rc}, yet {name} was written")
    # Once the log is replaced, the run's record stays after a failure (the
    # rerun finishes what the run left), and so does the old log's second
    # name.
    for name in got:
        if name not in (LOG, WORK, DATED, ARC, RECORD, RECORD_NEW) and not TEMP.match(name) and \
                not (replaced and name == OLD_LINK):
            bad.append(f"a stray {name}")
    return bad


# ---- the sweep -------------------------------------------------------------------

@pytest.mark.parametrize("scene", list(SCENES))
def test_a_single_failed_call_loses_nothing_and_exit_0_means_done(scene, strace, tmp_path):
    ref = reference(scene, str(tmp_path))
    cases = []
    for call, count in sorted(ref.after_mark.items()):
        if call in NOT_FAILED:
            continue
        for k in range(1, min(count, FIRST) + 1):
            for errno in ERRNOS.get(call, ("EIO",)):
                cases.append((call, k, errno))

    workers = max(1, min(8, len(os.sched_getaffinity(0))))
    broken = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {pool.submit(run_case, ref, scene, str(tmp_path), *c): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            call, k, errno = futures[future]
            complaints, where = future.result()
            if complaints:
                broken.append(f"{call}#{k} {errno} on {where}: " + "; ".join(complaints))
    calls = {c for c, _, _ in cases}
    errnos = {e for _, _, e in cases}
    summary = (f"sweep {scene}: {len(cases)} runs, {len(calls)} syscalls, {len(errnos)} errnos, "
               f"{len(broken)} broken ({', '.join(sorted(calls))})")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(sorted(broken))


def test_a_failed_take_back_leaves_the_record_and_says_so(strace, tmp_path):
    """The replacement of the log fails, and so does every removal of the
    take-back after it: the run ends 6 with the failure's message, then says
    that its record is left for the next run; the record is there, and the
    next run ends 0 with what one clean run leaves."""
    ref = reference("fresh", str(tmp_path))
    d = sample_directory(str(tmp_path), SCENES["fresh"])
    trace = d + ".trace"
    # The rename of the working copy over the log, counted from the start.
    p = run_traced(d, trace, ARGS)
    assert p.returncode == 0, p.stderr
    calls, _ = calls_of(trace)
    renames = [c for c in calls if c.name == "rename"]
    at = next(i for i, c in enumerate(renames, 1) if f'"{WORK}", "{LOG}"' in c.rest)
    unlinks = sum(1 for c in calls[:calls.index(renames[at - 1])] if c.name in ("unlink", "unlinkat"))
    shutil.rmtree(d)
    d = sample_directory(str(tmp_path), SCENES["fresh"])
    p = run_traced(d, trace, ARGS, ["-e", "trace=rename,unlink,unlinkat",
                                    "-e", f"inject=rename:error=EXDEV:when={at}",
                                    "-e", f"inject=unlink,unlinkat:error=EIO:when={unlinks + 1}+"])
    lines = p.stderr.decode(errors="replace").splitlines()
    assert p.returncode == 6 and len(lines) == 2, p.stderr
    assert lines[0].startswith(f"KADROVEN ERROR: Cannot replace {LOG}: "), lines
    assert lines[1].startswith(LEFT_FOR_THE_NEXT_RUN + "Cannot "), lines
    assert RECORD in os.listdir(d)
    assert check_rerun(ref, d) == []
