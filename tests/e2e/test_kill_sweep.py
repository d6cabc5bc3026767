"""A run cut off at any moment is finished or taken back by the next one.

Kill sweep. A run is killed (strace -e inject=CALL:signal=SIGKILL:when=N:
the process dies as the call is entered, before the kernel does it) at each
call of its run path that changes a file: opens that create a file or open
one for writing, write, pwrite64, ftruncate, fsync, fdatasync, the renames,
links and unlinks, fchmod, fchown and fcntl(F_SETLEASE), each only where it
works on a file of the run's directory. Then the same command runs again,
as the next night's run would, and the directory must be what clean runs
leave (check): every line in exactly one place (the log, the dated file,
the archive's entries, compared byte for byte, the archive by its entries),
none lost, none twice, none cut; no stray file (working copy, the old log's
second name, the run's record or its new copy, an archive temporary); the
rerun ends 0; modes and owners as a clean run leaves them.

What clean runs leave: while the log at its path is still the log the
killed run read, one clean run of the rerun's command on the scene; once it
was replaced, the killed run's command run clean and then the rerun's.

The scenes (the sample log, today pinned so that its older entries age):
- fresh: "/E /D30 /O /ZARC.ZIP";
- archive: "/E /D30 /O", the dated file stays beside the log;
- merge: the archive already holds the dated file's entry and another;
- append: a dated file of the same day is already there;
- trial: the trial "/T /D30 /O /ZARC.ZIP" killed, then the real run
  "/D30 /O /ZARC.ZIP" (compared with that real run alone: the trial's
  aged entries must not stay beside the real run's);
- after_trial: a whole trial, then the real run killed, and run again;
- trial_append: the trial killed with a dated file of the same day there,
  then the real run.

Aiming. strace counts the calls of a name per thread from the start of the
thread; the sample is read and written by the main thread alone, and only
its calls are aimed at. A reference trace of each scene (strace -f -y, no
fault) marks the first call that names the log; the k-th call of a name
from there on is occurrence N = (calls of that name before the mark) + k.
Each kill run traces that call and the marking call, and its trace must show
the killed call ("= ?", the last it made) as the k-th after the mark; when
start-up made another number of calls that time, the case runs again with
N taken from its own trace. Only occurrences that are state-changing in both
of two reference traces are swept.

Kills while finishing (test_a_run_killed_while_it_finishes_*). The run
after a kill is killed in turn, at each call that changes a file up to its
removal of the record it found (the part that finishes or takes back the
run cut off), then the same command runs a third time and is checked as
above. Sampled: of the kills of the scene's run that leave a record, one
for each kind of state they leave (the names beside the log, whether the
log was replaced, the kinds of line of the record).

Power loss (test_a_power_loss_*). From a clean run's full trace (every
write's bytes with it) a model of the directory is replayed: the files'
contents, each file's size at its last fsync (fdatasync), and the names the
directory held at its last fsync (what stood before the run counts as
synced). A power loss at a moment leaves each name of the last synced
directory, its file cut back to its size at its last sync (empty if never
synced). Each distinct state is made from a run killed at the first moment
it can arise: its files are renamed to the names the disk holds (so the
record still names them by their identity) and cut back; then the same
command runs and is checked as above, the log at its path deciding which
clean result applies. A run whose calls the model does not follow (writev,
a file mapped for writing, another thread...) is skipped, and the model is
checked against the directory the traced run leaves. One more scene under
power loss, tail: the log ends with an entry the board is still writing,
which the replacement carries after the trailer (the fresh scene's
options).

Trials (test_a_trial_*): a whole trial and then the real run leave what the
real run alone leaves; a real run on the next day leaves the trial's files
alone.

Every kill point is run (no sampling but the one above): about 3,000 runs of
a few milliseconds each on up to 8 workers, the whole file in about 45 s on a
normal build and 90 s under the sanitizers."""
import collections
import concurrent.futures
import dataclasses
import functools
import hashlib
import os
import re
import shutil

import pytest

from conftest import SAMPLE, SAMPLE_TODAY
from sweeps import (ARC, DATED, EARLIER, LOG, OLDER, RECORD, AimError, Call, File, calls_of, entries,
                    run_in, run_traced, sample_directory, skip_where_strace_cannot_trace, snapshot, write_files,
                    zip_bytes)

FULL = ("/E", "/D30", "/O", "/Z" + ARC)
TRIAL = ("/T", "/D30", "/O", "/Z" + ARC)
REAL = ("/D30", "/O", "/Z" + ARC)
WORKERS = max(1, min(8, len(os.sched_getaffinity(0))))


@dataclasses.dataclass(frozen=True)
class Scene:
    files: dict         # what stands beside the log before the run
    killed: tuple       # the options of the run that is cut off
    again: tuple        # the options of the run after it
    before: tuple = ()  # runs made, whole, before the one cut off


SCENES = {
    "fresh": Scene({}, FULL, FULL),
    "archive": Scene({}, FULL[:-1], FULL[:-1]),
    "merge": Scene({ARC: zip_bytes({"OLDER.LOG": OLDER, DATED: EARLIER})}, FULL, FULL),
    "append": Scene({DATED: EARLIER}, FULL, FULL),
    "trial": Scene({}, TRIAL, REAL),
    "after_trial": Scene({}, REAL, REAL, before=(TRIAL,)),
    "trial_append": Scene({DATED: EARLIER}, TRIAL, REAL),
}
# Under power loss also: the board still writing the log's last entry, which
# the replacement carries after the trailer, as it stands.
BEING_WRITTEN = b"12/21/26 23:59:58  Node 2  NINA FERRO logged on at 96"
POWER_SCENES = {**SCENES, "tail": Scene({LOG: open(SAMPLE, "rb").read() + BEING_WRITTEN}, FULL, FULL)}


# ---- the scene's directory -----------------------------------------------------

def prepared(scene, base):
    """A directory with the scene's files and its earlier runs made."""
    d = sample_directory(base, scene.files)
    for options in scene.before:
        p = run_in(d, options)
        assert (p.returncode, p.stderr) == (0, b""), (options, p.stderr)
    return d


# ---- comparing with what clean runs leave ----------------------------------------

def places(files):
    """Where each line is: (place, line) -> count; a place is a file's name
    or archive:ENTRY. The archive's entries count as lines, other files as
    whole files (a stray one shows by its name)."""
    found = collections.Counter()
    for name, f in files.items():
        parts = {f"{name}:{e}": c for e, (c, _) in (entries(f.data) or {}).items()} \
            if name == ARC else {name: f.data}
        if name == ARC and entries(f.data) is None:
            parts = {name + " (not a ZIP archive)": f.data}
        for place, data in parts.items():
            for line in data.splitlines(keepends=True):
                found[(place, line)] += 1
    return found


@functools.lru_cache(maxsize=1)
def source_lines():
    """The lines a board wrote: the sample log's and those of the scenes."""
    return set((open(SAMPLE, "rb").read() + EARLIER + OLDER).splitlines(keepends=True))


def differences(got, want):
    """What is wrong with the directory got against the clean result want."""
    bad = []
    for name in sorted(got.keys() - want.keys()):
        bad.append(f"a stray {name} ({len(got[name].data)} bytes)")
    for name in sorted(want.keys() - got.keys()):
        bad.append(f"{name} missing")
    lines_got = collections.Counter()
    lines_want = collections.Counter()
    for (place, line), n in places(got).items():
        lines_got[line] += n
    for (place, line), n in places(want).items():
        lines_want[line] += n
    # Lost and doubled count the board's lines; the trailers and the
    # run's own files show as foreign, as do cut lines.
    source = source_lines()
    twice = sum(n - lines_want[l] for l, n in lines_got.items() if l in source and n > lines_want[l])
    lost = sum(n - lines_got[l] for l, n in lines_want.items() if l in source and n > lines_got[l])
    foreign = sum(n for l, n in lines_got.items() if l not in lines_want)
    if twice or lost or foreign:
        bad.append(f"lines over all places: {twice} more than once, {lost} lost, {foreign} cut or foreign")
    for name in sorted(got.keys() & want.keys()):
        g, w = got[name], want[name]
        if name == ARC:
            ge, we = entries(g.data), entries(w.data)
            if ge is None:
                bad.append(f"{ARC} is not a ZIP archive ({len(g.data)} bytes)")
            elif ge != we:
                for e in sorted(ge.keys() | we.keys()):
                    if ge.get(e) != we.get(e):
                        bad.append(f"{ARC}:{e}: " + ("stray" if e not in we else "missing" if e not in ge else
                                   f"{len(ge[e][0])} bytes, mode {ge[e][1]:o}; a clean run: "
                                   f"{len(we[e][0])} bytes, mode {we[e][1]:o}"))
        elif g.data != w.data:
            bad.append(f"{name}: {len(g.data)} bytes, a clean run leaves {len(w.data)}")
        if (g.mode, g.owner) != (w.mode, w.owner):
            bad.append(f"{name}: mode {g.mode:o} owner {g.owner}, a clean run: {w.mode:o} {w.owner}")
    return bad


@dataclasses.dataclass
class Clean:
    original: bytes      # the log before the run cut off
    kept: dict           # the rerun's command alone, on the scene
    replaced: dict       # the cut-off run's command, then the rerun's


def clean_results(scene, base):
    results = []
    for runs in ((scene.again,), (scene.killed, scene.again)):
        d = prepared(scene, base)
        original = open(os.path.join(d, LOG), "rb").read()
        for options in runs:
            p = run_in(d, options)
            assert (p.returncode, p.stderr) == (0, b""), (options, p.stderr)
        results.append(snapshot(d))
    return Clean(original, *results)


def check(clean, state_log, d, rc, stderr):
    """What is wrong after the rerun in d, whose state before the rerun had
    state_log at the log's path."""
    want = clean.kept if state_log == clean.original else clean.replaced
    bad = []
    text = stderr.decode(errors="replace").strip()
    if rc != 0:
        bad.append(f"the rerun ended {rc}" + (f": {text}" if text else ""))
    if "Sanitizer" in text or "runtime error" in text:
        bad.append("a sanitizer report")
    return bad + differences(snapshot(d), want)


# ---- a trial, then a real run ---------------------------------------------------

NEXT_DAY = "2026-12-23 10:00:00"


def clean_runs(files, runs, base):
    """The directory after the runs (options, day) made whole on files."""
    d = sample_directory(base, files)
    for options, today in runs:
        p = run_in(d, options, today)
        assert (p.returncode, p.stderr) == (0, b""), (options, p.stderr)
    return snapshot(d)


@pytest.mark.parametrize("files", [SCENES["fresh"].files, SCENES["merge"].files, SCENES["append"].files],
                         ids=["fresh", "merge", "append"])
@pytest.mark.parametrize("trial,real", [(TRIAL, REAL), (TRIAL, FULL), (("/T",) + FULL, FULL)],
                         ids=["same_options", "the_real_run_drops_events", "both_drop_events"])
def test_a_trial_and_then_the_real_run_store_each_entry_once(tmp_path, files, trial, real):
    """The real run takes back what the trial added to the dated file and
    the archive entry it adds to, whatever the trial's options were: after
    both, every file is as after the real run alone."""
    base = str(tmp_path)
    alone = clean_runs(files, [(real, SAMPLE_TODAY)], base)
    both = clean_runs(files, [(trial, SAMPLE_TODAY), (real, SAMPLE_TODAY)], base)
    assert differences(both, alone) == []


@pytest.mark.parametrize("archive", [True, False], ids=["archived", "dated_file"])
def test_a_trial_is_taken_back_by_the_next_days_real_run(tmp_path, archive):
    """A trial in the evening, the real run after midnight: the real run
    adds to another dated file and takes back what the trial added to its
    own (or to its archive entry), so every file is as after the real run
    alone. A run that saves no aged entries in between keeps the trial's
    additions recorded for it."""
    base = str(tmp_path)
    trial, real = (TRIAL, REAL) if archive else (TRIAL[:-1], REAL[:-1])
    after_trial = clean_runs({}, [(trial, SAMPLE_TODAY)], base)
    assert RECORD in after_trial
    alone = clean_runs({}, [(real, NEXT_DAY)], base)
    both = clean_runs({}, [(trial, SAMPLE_TODAY), (real, NEXT_DAY)], base)
    assert differences(both, alone) == []
    between = clean_runs({}, [(trial, SAMPLE_TODAY), (("/E",), NEXT_DAY), (real, NEXT_DAY)], base)
    later = clean_runs({}, [(("/E",), NEXT_DAY), (real, NEXT_DAY)], base)
    assert differences(between, later) == []


# ---- running under strace ------------------------------------------------------

WRITES_FD = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fsync", "fdatasync",
             "fchmod", "fchown", "fallocate"}
NAMES = {"rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "creat"}


def in_directory(d, rest):
    """Whether the call works on a file of d: its descriptor (as strace -y
    shows it) or a name relative to d or inside it."""
    m = re.match(r"(\d+)<([^>]*)>", rest)
    if m:
        return m.group(2) == d or m.group(2).startswith(d + "/")
    names = re.findall(r'"([^"]*)"', rest)
    return any(not n.startswith("/") or n.startswith(d + "/") or n.startswith("/proc/self/fd/")
               for n in names)


def changes_state(d, c):
    if c.name in WRITES_FD or c.name in NAMES:
        return in_directory(d, c.rest)
    if c.name in ("openat", "open"):
        flags = c.rest.split(", ")[2 if c.name == "openat" else 1] if ", " in c.rest else ""
        return bool(re.search(r"O_CREAT|O_WRONLY|O_RDWR|O_TRUNC|O_TMPFILE", flags)) and in_directory(d, c.rest)
    if c.name == "fcntl":
        return "F_SETLEASE" in c.rest and in_directory(d, c.rest)
    return False


@dataclasses.dataclass
class Reference:
    marker: str           # the name of the call that opens the run path
    before_mark: dict     # call name -> its calls (of the main thread) before the mark
    points: list          # (call name, k): the k-th call of that name from the mark changes a file


def points_of(d, trace, until=None):
    """The run path's start and its state-changing calls; with until, only
    those up to the first call for which until holds."""
    calls, mark = calls_of(trace)
    assert mark is not None, "the trace shows no call naming the log"
    main = calls[0].pid
    ours = [c for c in calls if c.pid == main]
    mark = ours.index(calls[mark])
    before = collections.Counter(c.name for c in ours[:mark])
    seen = collections.Counter()
    points = []
    for c in ours[mark:]:
        seen[c.name] += 1
        if changes_state(d, c):
            points.append((c.name, seen[c.name]))
        if until and until(c):
            break
    return ours[mark].name, before, points


def reference(make, options, until=None):
    """The reference of a run with options in the directories make() makes."""
    found = []
    for _ in range(2):
        d = make()
        trace = d + ".trace"
        p = run_traced(d, trace, options)
        skip_where_strace_cannot_trace(p.returncode, p.stderr)
        assert p.returncode == 0, p.stderr
        found.append(points_of(d, trace, until))
        shutil.rmtree(d)
        os.unlink(trace)
    (marker, before, points), (_, _, points2) = found
    return Reference(marker, before, [pt for pt in points if pt in set(points2)])


def killed_at(make, options, ref, call, k):
    """A run with options in a directory make() makes, killed as it makes
    the k-th call named call from the mark. Returns the directory and what
    the call was."""
    n = ref.before_mark[call] + k
    traced = call if call == ref.marker else f"{call},{ref.marker}"
    for _ in range(8):
        d = make()
        trace = d + ".trace"
        p = run_traced(d, trace, options,
                       ["-e", f"trace={traced}", "-e", f"inject={call}:signal=SIGKILL:when={n}"])
        calls, mark = calls_of(trace)
        os.unlink(trace)
        if mark is None:
            # Start-up made more calls of that name this time and the kill
            # hit one of them.
            n += 1
            shutil.rmtree(d)
            continue
        main = calls[0].pid
        ours = [c for c in calls[mark:] if c.name == call and c.pid == main]
        if p.returncode in (-9, 137) and len(ours) == k and ours[-1].rest.endswith("= ?"):
            return d, f"{call}#{k} (when={n}): {call}(" + re.sub(re.escape(d) + "/?", "", ours[-1].rest)[:100]
        n = sum(1 for c in calls[:mark] if c.name == call and c.pid == main) + k
        shutil.rmtree(d)
    raise AimError(f"{call}#{k}: strace does not kill the run at the call meant")


def rerun_case(scene, clean, d, what):
    """The rerun in d, where a run was cut off at what. Returns (complaints,
    what, with where d is left when there are any)."""
    state_log = read_or_none(os.path.join(d, LOG))
    q = run_in(d, scene.again)
    complaints = check(clean, state_log, d, q.returncode, q.stderr)
    if not complaints:
        shutil.rmtree(d)
    return complaints, what + (f" [left in {d}]" if complaints else "")


def kill_case(scene, clean, ref, base, call, k):
    """One run killed at the k-th call named call from the mark, then the
    rerun."""
    return rerun_case(scene, clean, *killed_at(lambda: prepared(scene, base), scene.killed, ref, call, k))


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


@pytest.mark.parametrize("name", list(SCENES))
def test_a_run_killed_at_any_call_is_finished_or_taken_back_by_the_next(name, strace, tmp_path):
    scene = SCENES[name]
    base = str(tmp_path)
    clean = clean_results(scene, base)
    ref = reference(lambda: prepared(scene, base), scene.killed)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda pt: kill_case(scene, clean, ref, base, *pt), ref.points))
    broken = [f"kill at {what}:\n      " + "\n      ".join(complaints) for complaints, what in results if complaints]
    calls = collections.Counter(call for call, _ in ref.points)
    summary = (f"kill sweep {name}: {len(ref.points)} kills, each with a rerun ({2 * len(ref.points)} runs), "
               f"{len(calls)} calls ({', '.join(f'{c} {n}' for c, n in sorted(calls.items()))}), "
               f"{len(broken)} broken")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(broken)


def drops_the_record(c):
    return c.name in ("unlink", "unlinkat") and f'"{RECORD}"' in c.rest


def stage(d, original):
    """What a cut-off run left, in a few words: the names beside the log
    (an archive temporary by its pattern), whether the log is the one read,
    and the kinds of line of its record."""
    names = tuple(sorted(ARC + ".*" if n.startswith(ARC + ".") else n for n in os.listdir(d)))
    record = read_or_none(os.path.join(d, RECORD)) or b""
    return names, read_or_none(os.path.join(d, LOG)) == original, \
        tuple(line.split(b" ")[0] for line in record.splitlines())


def kill_twice_case(scene, clean, ref, base, first, ref2, second):
    """A run killed at first, the next killed at second, then the third."""
    make = lambda: killed_at(lambda: prepared(scene, base), scene.killed, ref, *first)[0]
    return rerun_case(scene, clean, *killed_at(make, scene.again, ref2, *second))


@pytest.mark.parametrize("name", list(SCENES))
def test_a_run_killed_while_it_finishes_one_cut_off_is_finished_by_the_next(name, strace, tmp_path):
    """A kill at each call that changes a file, in a run that finishes or
    takes back one cut off, up to its removal of that run's record; then the
    same command again. The first kills: one for each kind of state that
    kills of the scene's run leave a record in."""
    scene = SCENES[name]
    base = str(tmp_path)
    clean = clean_results(scene, base)
    ref = reference(lambda: prepared(scene, base), scene.killed)

    def first_kill(pt):
        d, _ = killed_at(lambda: prepared(scene, base), scene.killed, ref, *pt)
        left = stage(d, clean.original)
        shutil.rmtree(d)
        return pt, left

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        stages = list(pool.map(first_kill, ref.points))
    firsts = {}
    for pt, left in stages:
        if RECORD in left[0]:
            firsts.setdefault(left, pt)
    cases, broken = [], []
    for first in firsts.values():
        make = lambda: killed_at(lambda: prepared(scene, base), scene.killed, ref, *first)[0]
        try:
            ref2 = reference(make, scene.again, until=drops_the_record)
        except AssertionError as e:
            broken.append(f"after a kill at {first[0]}#{first[1]} the next run fails: {e}")
            continue
        cases += [(first, ref2, second) for second in ref2.points]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda c: kill_twice_case(scene, clean, ref, base, *c), cases))
    for (first, _, _), (complaints, what) in zip(cases, results):
        if complaints:
            broken.append(f"kill at {first[0]}#{first[1]}, then at {what}:\n      " + "\n      ".join(complaints))
    summary = (f"kill while finishing {name}: {len(firsts)} first kills leaving a record, {len(cases)} second kills, "
               f"each with a third run, {len(broken)} broken")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(broken)


# ---- power loss ------------------------------------------------------------------

def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def split_args(text):
    """The arguments of a call as strace shows them, split at the commas
    outside braces and brackets (strings are in hex, so hold none)."""
    out, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "{[":
            depth += 1
        elif ch in "}]":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(text[start:i].strip())
            start = i + 1
    out.append(text[start:].strip())
    return out


def string_of(arg):
    m = re.fullmatch(r'"((?:\\x[0-9a-f]{2})*)"', arg)
    return unhex(m.group(1)) if m else None


def fd_of(arg):
    m = re.match(r"(-?\d+|AT_FDCWD)", arg)
    return m.group(1) if m else None


class Unmodelled(Exception):
    pass


class Inode:
    def __init__(self, data=b"", mode=0o100600, owner=(0, 0), synced=None, known=True):
        self.data = bytearray(data)
        self.known = known   # its bytes are followed
        self.mode, self.owner = mode, owner
        self.synced = len(self.data) if synced is None else synced   # its size at its last sync


class Opened:
    def __init__(self, what, append):
        self.what, self.offset, self.append = what, 0, append   # what: an Inode, DIRECTORY or None


DIRECTORY = "the directory"


class Disk:
    """The run's directory as its calls change it, and as the disk holds it
    after its syncs: names as of the directory's last sync, each file's
    size at its last sync."""

    def __init__(self, d, files, cwd=None):
        self.d = d
        self.cwd = cwd or d   # where the run's relative names start
        self.names = {n: Inode(f.data, f.mode, f.owner) for n, f in files.items()}
        self.durable = dict(self.names)
        self.fds = {}
        self.creator = (os.geteuid(), os.getegid())

    def state(self):
        return {n: File(bytes(i.data[:i.synced]), i.mode, i.owner) for n, i in self.durable.items()}

    def now(self):
        return {n: File(bytes(i.data), i.mode, i.owner) for n, i in self.names.items()}

    def name(self, dirfd, path):
        """A name in the directory, DIRECTORY, or None for a file elsewhere."""
        path = path.decode("latin-1")
        if not path.startswith("/") and dirfd in (None, "AT_FDCWD") and (self.cwd != self.d or "/" in path):
            path = os.path.join(self.cwd, path)
        if path.startswith("/"):
            path = os.path.normpath(path)
            if path == self.d:
                return DIRECTORY
            if not path.startswith(self.d + "/"):
                return None
            path = path[len(self.d) + 1:]
        elif dirfd not in (None, "AT_FDCWD"):
            opened = self.fds.get(dirfd)
            if opened is None or opened.what is not DIRECTORY:
                return None
        if path in (".", ""):
            return DIRECTORY
        if "/" in path:
            raise Unmodelled(f"a path in a directory below: {path}")
        return path

    def inode_at(self, dirfd, path, flags=""):
        if path.startswith(b"/proc/self/fd/"):
            opened = self.fds.get(path[len(b"/proc/self/fd/"):].decode())
            return opened.what if opened else None
        if path == b"" and "AT_EMPTY_PATH" in flags:
            opened = self.fds.get(dirfd)
            return opened.what if opened else None
        n = self.name(dirfd, path)
        return self.names.get(n) if n not in (None, DIRECTORY) else None

    def file(self, fd):
        opened = self.fds.get(fd)
        return opened if opened is not None and isinstance(opened.what, Inode) else None

    def apply(self, name, args, ret):
        ok = not ret.startswith("-1") and ret != "?"
        if not ok:
            return
        value = re.match(r"-?\d+|0x[0-9a-f]+", ret)
        value = int(value.group(0), 0) if value else None
        if name in ("openat", "open", "creat"):
            if name == "openat":
                dirfd, path, flags = fd_of(args[0]), string_of(args[1]), args[2]
                mode = args[3] if len(args) > 3 else "0"
            elif name == "open":
                dirfd, path, flags = None, string_of(args[0]), args[1]
                mode = args[2] if len(args) > 2 else "0"
            else:
                dirfd, path, flags, mode = None, string_of(args[0]), "O_CREAT|O_WRONLY|O_TRUNC", args[1]
            n = self.name(dirfd, path)
            perm = int(mode, 8) & ~0o022 if re.fullmatch(r"0[0-7]*", mode) else 0o600
            if n is None:
                what = None
            elif "O_TMPFILE" in flags:
                what = Inode(mode=0o100000 | perm, owner=self.creator, synced=0)
            elif n is DIRECTORY:
                what = DIRECTORY
            else:
                what = self.names.get(n)
                if what is None:
                    what = self.names[n] = Inode(mode=0o100000 | perm, owner=self.creator, synced=0)
                if "O_TRUNC" in flags:
                    del what.data[:]
            self.fds[str(value)] = Opened(what, "O_APPEND" in flags)
        elif name == "close":
            self.fds.pop(fd_of(args[0]), None)
        elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and args[1].startswith("F_DUPFD")):
            if fd_of(args[0]) in self.fds:
                self.fds[str(value)] = self.fds[fd_of(args[0])]
        elif name == "write" or name == "pwrite64":
            f = self.file(fd_of(args[0]))
            if f is None:
                return
            data = string_of(args[1])
            if data is None:
                raise Unmodelled(f"a {name} whose bytes strace did not show")
            data = data[:value]
            at = int(args[3]) if name == "pwrite64" else len(f.what.data) if f.append else f.offset
            buf = f.what.data
            if len(buf) < at:
                buf.extend(b"\0" * (at - len(buf)))
            buf[at:at + len(data)] = data
            if name == "write":
                f.offset = at + len(data)
        elif name in ("read", "readv"):
            if fd_of(args[0]) in self.fds:
                self.fds[fd_of(args[0])].offset += value
        elif name == "lseek":
            if fd_of(args[0]) in self.fds:
                self.fds[fd_of(args[0])].offset = value
        elif name == "ftruncate":
            f = self.file(fd_of(args[0]))
            if f is not None:
                size = int(args[1])
                del f.what.data[size:]
                f.what.data.extend(b"\0" * (size - len(f.what.data)))
        elif name in ("fsync", "fdatasync"):
            opened = self.fds.get(fd_of(args[0]))
            if opened is not None and opened.what is DIRECTORY:
                self.durable = dict(self.names)
            elif opened is not None and isinstance(opened.what, Inode):
                opened.what.synced = len(opened.what.data)
        elif name in ("sync", "syncfs"):
            for i in set(self.names.values()):
                i.synced = len(i.data)
            self.durable = dict(self.names)
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old, new = self.name(None, string_of(args[0])), self.name(None, string_of(args[1]))
            else:
                old = self.name(fd_of(args[0]), string_of(args[1]))
                new = self.name(fd_of(args[2]), string_of(args[3]))
            if old is None and new is None:
                return
            if old is None:   # a file of another directory moved in: its bytes are not followed here
                self.names[new] = Inode(synced=0, known=False)
            elif new is None:   # moved out to another directory
                self.names.pop(old, None)
            elif name == "renameat2" and "RENAME_EXCHANGE" in args[4]:
                self.names[old], self.names[new] = self.names[new], self.names[old]
            else:
                self.names[new] = self.names.pop(old)
        elif name in ("link", "linkat"):
            if name == "link":
                what, new = self.inode_at(None, string_of(args[0])), self.name(None, string_of(args[1]))
            else:
                what = self.inode_at(fd_of(args[0]), string_of(args[1]), args[4])
                new = self.name(fd_of(args[2]), string_of(args[3]))
            if new is not None and what is not None:
                self.names[new] = what
        elif name in ("unlink", "unlinkat"):
            n = self.name(None, string_of(args[0])) if name == "unlink" else \
                self.name(fd_of(args[0]), string_of(args[1]))
            if n not in (None, DIRECTORY):
                self.names.pop(n, None)
        elif name == "fchmod":
            f = self.file(fd_of(args[0]))
            if f is not None:
                f.what.mode = 0o100000 | int(args[1], 8)
        elif name == "fchown":
            f = self.file(fd_of(args[0]))
            if f is not None:
                uid, gid = int(args[1]), int(args[2])
                f.what.owner = (f.what.owner[0] if uid == -1 else uid, f.what.owner[1] if gid == -1 else gid)
        elif name in UNMODELLED:
            opened = self.fds.get(fd_of(args[0])) if args else None
            if (opened is not None and opened.what is not None) or \
                    any(self.name(None, p) is not None for p in map(string_of, args) if p is not None):
                raise Unmodelled(f"a {name} of a file of the run")
        elif name == "mmap" and "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2] and \
                self.file(fd_of(args[4])) is not None:
            raise Unmodelled("a file mapped for writing")


# Calls that change files in ways the model does not follow: a run that
# makes one on a file of its directory is not replayed.
UNMODELLED = {"writev", "pwritev", "pwritev2", "copy_file_range", "sendfile", "splice", "fallocate",
              "fchmodat", "fchownat", "chmod", "chown", "truncate", "mkdir", "mkdirat", "symlink",
              "symlinkat", "mknod", "mknodat", "sync_file_range"}


def in_hex(text):
    return "".join(f"\\x{b:02x}" for b in text.encode())


LINE = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)\)\s+= (.*)$")


@dataclasses.dataclass
class Moment:
    """The model of the disk as a call of the run's path is made."""
    names: dict      # name -> the model's file, as the run sees the directory
    durable: dict    # name -> (the model's file, its size at its last sync), as the disk holds it
    key: str         # what the disk holds, to tell states apart


def moments(d, files, trace):
    """The model at each state-changing call (name, k) from the mark on, and
    at the end of the trace; and the directory as the model has it then."""
    disk = Disk(d, files)
    found = {}
    main, marked = None, False
    seen = collections.Counter()

    def moment():
        durable = {n: (i, i.synced) for n, i in disk.durable.items()}
        key = hashlib.sha256(repr(sorted((n, bytes(i.data[:size])) for n, (i, size) in durable.items()))
                             .encode()).hexdigest()
        return Moment(dict(disk.names), durable, key)

    with open(trace, errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                if re.match(r"^\d+\s+[a-z_0-9]+\(", line):
                    raise Unmodelled(f"a call the model cannot read: {line[:120]}")
                continue
            pid, name, args, ret = m.groups()
            main = main or pid
            if pid != main:
                raise Unmodelled("a call of another thread")
            marked = marked or (name != "execve" and string_of_log(args))
            plain = re.sub(r"<(?:\\x[0-9a-f]{2})*>(?:\(deleted\))?", "", args)
            if marked:
                seen[name] += 1
                shown = re.sub(r"(?:\\x[0-9a-f]{2})+", lambda h: unhex(h.group(0)).decode("latin-1"), args)
                if changes_state(d, Call(int(pid), name, f"{shown}) = {ret}")):
                    found[(name, seen[name])] = moment()
            disk.apply(name, split_args(plain), ret)
    found["end"] = moment()
    return found, disk.now()


def string_of_log(args):
    return f'"{in_hex(LOG)}"' in args


def as_on_the_disk(d, moment):
    """Makes the directory d, where a run was cut off at moment (or ended),
    what the disk holds then: the names of the directory's last sync, each
    file cut back to its size at its last sync. Files keep their identity
    (renamed, not copied). Returns the names of files the disk holds that
    no longer were anywhere (made anew, with the model's bytes)."""
    real = {id(i): n for n, i in moment.names.items()}
    assert set(moment.names) == set(os.listdir(d)), \
        f"the model has {sorted(moment.names)}, the directory {sorted(os.listdir(d))}"
    hold = os.path.join(d, ".hold")
    os.mkdir(hold)
    for n in os.listdir(d):
        if n != ".hold":
            os.rename(os.path.join(d, n), os.path.join(hold, n))
    placed, made = {}, []
    for n, (i, size) in sorted(moment.durable.items()):
        path = os.path.join(d, n)
        if id(i) in placed:
            os.link(placed[id(i)], path)
        elif id(i) in real:
            os.rename(os.path.join(hold, real[id(i)]), path)
            placed[id(i)] = path
        else:
            write_files(d, {n: File(bytes(i.data), i.mode, i.owner)})
            placed[id(i)] = path
            made.append(n)
        if os.path.getsize(path) > size:
            os.truncate(path, size)
    shutil.rmtree(hold)
    return made


def traced_whole(scene, base):
    """The scene's killed options run once whole under strace, every call's
    bytes kept for the model of the disk: (its directory, its files before,
    the trace)."""
    d = prepared(scene, base)
    before = snapshot(d)
    trace = d + ".trace"
    p = run_traced(d, trace, scene.killed, ["-xx", "-s", str(1 << 22)])
    assert p.returncode == 0, p.stderr
    return d, before, trace


def power_loss_case(scene, clean, ref, base, point, moment, end_dir):
    if point == "end":
        d = end_dir   # the traced run's own directory, used once
        what = "after the run's last call"
    else:
        d, what = killed_at(lambda: prepared(scene, base), scene.killed, ref, *point)
        what = "at " + what
    made = as_on_the_disk(d, moment)
    state_log = read_or_none(os.path.join(d, LOG))
    state = {n: len(open(os.path.join(d, n), "rb").read()) for n in sorted(os.listdir(d))}
    q = run_in(d, scene.again)
    complaints = check(clean, state_log, d, q.returncode, q.stderr)
    if made:
        complaints.append("(made anew, not the run's own files: " + ", ".join(made) + ")")
    if complaints and len(complaints) > bool(made):
        return complaints, f"{what}, the disk holding " + \
            ", ".join(f"{n} {size}" + (" (the log)" if n == LOG and state_log == clean.original else "")
                      for n, size in state.items()) + f" [left in {d}]", made
    shutil.rmtree(d)
    return [], what, made


@pytest.mark.parametrize("name", list(POWER_SCENES))
def test_a_power_loss_at_any_moment_is_finished_or_taken_back_by_the_next_run(name, strace, tmp_path):
    scene = POWER_SCENES[name]
    base = str(tmp_path)
    clean = clean_results(scene, base)
    ref = reference(lambda: prepared(scene, base), scene.killed)
    d, before, trace = traced_whole(scene, base)
    try:
        found, end = moments(d, before, trace)
    except Unmodelled as e:
        pytest.skip(f"the run does what the model of the disk does not replay: {e}")
    after = snapshot(d)
    assert {n: (f.data, f.mode, f.owner) for n, f in end.items()} == \
        {n: (f.data, f.mode, f.owner) for n, f in after.items()}, "the model of the disk is wrong"
    # Each state the disk can hold, at the first call where it can.
    first = {}
    for point in ref.points + ["end"]:
        if point in found:
            first.setdefault(found[point].key, point)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda pt: power_loss_case(scene, clean, ref, base, pt, found[pt], d),
                                first.values()))
    broken = [f"power loss {what}:\n      " + "\n      ".join(c) for c, what, _ in results if c]
    made = sum(1 for _, _, m in results if m)
    summary = (f"power loss {name}: {len(first)} states of the disk (of {len(ref.points) + 1} moments), "
               f"each with a rerun, {made} with a file made anew, {len(broken)} broken")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(broken)
