"""Nothing is lost: the program under faults (full disks, file-size limits,
read-only directories, failing reads, syncs and closes, kills, a log that
grows while it is read) and on hostile input.

Every run is checked by one invariant (check_invariant): each line of the
log's text (what stands before its last line end, read as the program reads
it, CRs and Ctrl-Zs dropped) is found in the log at its path, in the dated file or in the
archive, or was dropped by an option; after a run that succeeded without /T,
in exactly one of them. Where each line belongs comes from a model of the
pass written here (model_pass), independent of the program."""
import collections
import dataclasses
import functools
import io
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import pytest

from conftest import CLOSING, KADROVEN, NOBODY, SEP, build_shim, dos, limit_file_size, program_env, run, trailer, zip_of

PIECE = 99                      # the longest line the program reads at once
DATED = b"021294"               # every run here that ages entries uses /D30 on 03/15/94
TEST4 = b"02/12/94"
UPPER = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def crlf(text):
    """text with DOS line ends, as the program writes it."""
    return text.replace(b"\n", b"\r\n")


def log_text(data):
    """The log's text as the program judges it: up to its last line end (a
    line after it is still being written), CRs and Ctrl-Zs dropped."""
    return data[:data.rfind(b"\n") + 1].replace(b"\r", b"").replace(b"\x1a", b"")


# ---- the model of the pass ----------------------------------------------------

def day_number(s):
    """Day number of the date at the start of s, read as loosely as the program does."""
    pos = 0

    def field():
        nonlocal pos
        k = pos
        while k < len(s) and s[k] in b" \t\n\v\f\r":
            k += 1
        negative = k < len(s) and s[k] == ord("-")
        if k < len(s) and s[k] in b"+-":
            k += 1
        if k >= len(s) or not 48 <= s[k] <= 57:
            return None
        v = 0
        while k < len(s) and 48 <= s[k] <= 57:
            v = min(v * 10 + s[k] - 48, 65535)
            k += 1
        pos = k
        return -v if negative else v

    def div(a, b):  # C's division, truncating toward zero
        q = abs(a) // abs(b)
        return q if (a < 0) == (b < 0) else -q

    mo = da = yr = 0
    f = field()
    if f is not None:
        mo = f
        if pos < len(s) and s[pos] == ord("/"):
            pos += 1
            f = field()
            if f is not None:
                da = f
                if pos < len(s) and s[pos] == ord("/"):
                    pos += 1
                    yr = field() or 0
    if yr < 100:
        yr += 1900
    if yr < 1000:
        yr += 2000
    mtmp, ytmp = (mo - 3, yr) if mo > 2 else (mo + 9, yr - 1)
    ctmp = div(ytmp, 100)
    dtmp = ytmp - 100 * ctmp
    return div(146097 * ctmp, 4) + da + div(1461 * dtmp, 4) + div(153 * mtmp + 2, 5) + 1721119


@dataclasses.dataclass
class Options:
    flags: frozenset
    name: bytes = b""
    security: bytes = b""
    archive: bytes = b""
    days: int = 0

    def __getattr__(self, letter):  # o.E, o.D, ...: the option's tag was given
        if len(letter) == 1:
            return letter in self.flags
        raise AttributeError(letter)


def parse_options(args):
    """The run settings, as the program reads them from its option arguments
    (every argument used here passes its test)."""
    flags, found = set(), {}
    for arg in args:
        arg = os.fsencode(arg).translate(UPPER)
        for tag in "NDSBCLRETIOZ":
            i = arg.find(b"/" + tag.encode())
            if i < 0:
                continue
            rest = arg[i + 2:]
            if tag == "D":
                if "D" not in flags:
                    found["days"] = int(re.match(rb"\d+", rest).group())
            elif tag in "NSZ":
                found[{"N": "name", "S": "security", "Z": "archive"}[tag]] = rest
            flags.add(tag)
    return Options(frozenset(flags), **found)


@dataclasses.dataclass
class Pass:
    kept: bytes       # the text the working copy receives before its trailer
    saved: bytes      # the text the dated file receives
    read: int         # lines (pieces) read
    written: int      # lines written to the working copy
    counts: collections.Counter  # lines by where they go


def model_pass(text, o):
    """Sends every line (99-byte piece) of text where the rules of the pass send it."""
    cutoff = day_number(b"03/15/94") - o.days
    keywords = [k for flag, k in (("E", b"EVENT"), ("B", b"BBS ERROR"), ("I", b"ILLEGAL"),
                                  ("I", b"LOG-IN"), ("C", b"CLOSED"), ("N", o.name),
                                  ("L", b"on locally"), ("R", b"READY FOR CALLS"),
                                  ("S", o.security)) if flag in o.flags]

    def judge(p):
        if any(k in p for k in keywords):
            return "dropped"
        if o.D:
            slash = p.find(b"/")
            if slash >= 0 and day_number(p[max(0, slash - 2):]) < cutoff:
                return "saved" if o.O else "dropped"
        return "kept"

    to = {"kept": [], "saved": [], "dropped": []}
    counts = collections.Counter()
    delim = 0
    mode = None          # None: between entries; "dropped"/"saved": inside such an entry
    rest_to = None       # the rest of a long separator line goes there

    def put(where, p, n=1):
        to[where].append(p)
        counts[where] += n

    for line in text.splitlines(keepends=True):
        n = -(-len(line) // PIECE)
        if rest_to is None and SEP not in line:
            # No piece of the line holds a separator: only the first piece
            # can be an entry's first line, the others follow it.
            if mode is not None:
                put(mode, line, n)
                continue
            if delim == 0:
                put("kept", line, n)
                continue
        for i in range(0, len(line), PIECE):
            p = line[i:i + PIECE]
            if rest_to is not None:
                put(rest_to, p)
                if p.endswith(b"\n"):
                    delim = (SEP in p) if rest_to == "kept" else 1
                    rest_to = None
            elif mode is not None:
                put(mode, p)
                if SEP in p:
                    if mode == "saved" and not p.endswith(b"\n"):
                        rest_to = "saved"
                    mode = None
            elif SEP in p:
                if delim:
                    put("dropped", p)
                else:
                    put("kept", p)
                    delim = 1
                    if not p.endswith(b"\n"):
                        rest_to = "kept"
            elif not delim:
                put("kept", p)
            else:
                verdict = judge(p)
                put(verdict, p)
                if verdict == "kept":
                    delim = 0
                else:
                    mode = verdict
    return Pass(b"".join(to["kept"]), b"".join(to["saved"]),
                sum(counts.values()), counts["kept"], counts)


@functools.lru_cache(maxsize=8)
def model_run(original, args):
    return model_pass(log_text(original), parse_options(args))


def model_trailer(o, p, ext, clock):
    """The trailer of a pass p with options o on a log whose name ends in ext."""
    files = []
    if o.D and o.O:
        if o.Z:
            files.append(b"      File %s moved into archive file %s" % (DATED + ext, o.archive))
        files.append(b"      Log entries dated on or before %s saved in file %s" % (TEST4, DATED + ext))
    return trailer(p.read, p.written, [crlf(f) for f in files], time=clock.decode())


# ---- a run and what it leaves ----------------------------------------------------

@dataclasses.dataclass
class Scene:
    """A log in a directory, the options of the run, and what stood there before it."""
    cwd: Path
    log: bytes                   # the log path as typed, relative to cwd
    args: tuple
    original: bytes
    dated_before: bytes = None
    archive_before: bytes = None
    listing: dict = None         # directory -> the names in it before the run

    @property
    def options(self):
        return parse_options(self.args)

    @property
    def log_path(self):
        return self.cwd / os.fsdecode(self.log)

    @property
    def ext(self):
        name = os.path.basename(self.log)
        return name[name.find(b"."):] if b"." in name else b""

    def beside(self, name):
        """A name in the log's directory, as the program spells it."""
        prefix = self.log[:self.log.rfind(b"/") + 1]
        return prefix + name

    @property
    def working(self):
        return self.cwd / os.fsdecode(self.beside(b"act_new" + self.ext))

    @property
    def dated(self):
        return self.cwd / os.fsdecode(self.beside(DATED + self.ext))

    @property
    def archive(self):
        o = self.options
        return self.cwd / os.fsdecode(o.archive.replace(b"\\", b"/")) if o.Z else None

    def directories(self):
        dirs = {self.cwd, self.log_path.parent}
        if self.archive:
            dirs.add(self.archive.parent)
        return dirs

    def snapshot(self):
        self.listing = {d: set(os.listdir(d)) for d in self.directories() if d.is_dir()}
        return self


DIRECTORY = "a directory"   # stands at an output's name, put there by the test


def set_up(where, original, args, log=b"ACT.LOG", dated_before=None, archive_before=None,
           working_before=None):
    """Writes the log (and a dated file or archive of an earlier run, or
    DIRECTORY at an output's name) and returns the scene."""
    s = Scene(Path(where), log, tuple(args), original, dated_before, archive_before)
    s.log_path.parent.mkdir(parents=True, exist_ok=True)
    s.log_path.write_bytes(original)
    for path, before in ((s.working, working_before), (s.dated, dated_before),
                         (s.archive, archive_before)):
        if before is DIRECTORY:
            path.mkdir()
        elif before is not None:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(before)
    return s


def read_or_none(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None
    except IsADirectoryError:
        return DIRECTORY


def zip_entries(data):
    """The entries of a ZIP archive, by their raw names, after testing every CRC."""
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        assert zf.testzip() is None
        out = {}
        for info in zf.infolist():
            raw = info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            out[raw] = zf.read(info)
        return out


def with_break(before, more):
    """before, then more, with a CR LF between them when before does not end a line."""
    if before and more and not before.endswith(b"\n"):
        return before + b"\r\n" + more
    return before + more


def check_invariant(s, rc, stderr, code, message, outcome, new_records=()):
    """Classifies every line of the log's text by the place it was found in and
    checks that nothing is lost. outcome says what the run reached:
      done            the run succeeded
      failed          it failed before the log was replaced: all as before
      replace_failed  the working copy could not take the log's place
      archive_failed  the log was replaced, the archive could not be written
      killed          it was killed (SIGKILL) at any moment
      broken          a signal ended it at any moment: what it had not done
                      yet is undone, what it had done stays
    new_records: what a writer appended to the log at its path after the
    rename; the rest of the log's growth is part of s.original.
    Returns the count of lines by place."""
    o = s.options
    if code is not None:
        assert rc == code, (rc, stderr)
    if message is not None:
        msg = message.format(working=s.beside(b"act_new" + s.ext).decode("latin-1"),
                             dated=s.beside(DATED + s.ext).decode("latin-1"),
                             log=s.log.decode("latin-1"))
        if msg == "" or msg.endswith("\n"):
            assert stderr == msg.encode("latin-1"), stderr
        else:
            # Any reason, on the message's one line.
            assert stderr.startswith(msg.encode("latin-1") + b": "), stderr
            assert stderr.endswith(b"\n") and stderr.count(b"\n") == 1, stderr

    at_log = read_or_none(s.log_path)
    working = read_or_none(s.working)
    dated = read_or_none(s.dated)
    archive = read_or_none(s.archive) if s.archive else None
    assert at_log is not None, "nothing at the log's path"

    # What stands at the log's path when it was replaced: the pass's text and
    # the trailer, then, raw, what reached the old file after the pass had
    # read its end, mixed with what was appended to the new file.
    def trimmed(data, what):
        end = data.rfind(CLOSING)
        assert end >= 0, f"no trailer in {what}: ...{data[-200:]!r}"
        end += len(CLOSING)
        tail = data[end:]
        for r in new_records:
            i = tail.find(r)
            assert i >= 0, f"a record appended after the rename is lost: {r!r}"
            tail = tail[:i] + tail[i + len(r):]
        assert s.original.endswith(tail), f"a tail that is not the log's: {tail[:200]!r}"
        original = s.original[:len(s.original) - len(tail)]
        p = model_run(original, s.args)
        kept = crlf(p.kept)
        cut = b"\r\n" if p.kept and not p.kept.endswith(b"\n") else b""  # the trailer starts a line
        if not (data.startswith(kept) and data.startswith(cut, len(kept))):
            first_difference(data, kept + cut, what)
        n = len(kept) + len(cut)
        clock = data[n:n + 5]
        assert re.fullmatch(rb"10:0\d", clock), data[n:n + 80]
        assert data[n:end] == model_trailer(o, p, s.ext, clock), data[n:end]
        return p, len(tail)

    def saved_content(p):
        return with_break(s.dated_before or b"", crlf(p.saved))

    def archived(p):
        """The archive holds what it held and the dated file under its bare name."""
        entries = zip_entries(archive)
        old = zip_entries(s.archive_before) if s.archive_before else {}
        name = DATED + s.ext
        want = with_break(old.get(name, b""), saved_content(p))
        assert entries.get(name) == want, "the archive lacks the dated file's lines"
        assert {k: v for k, v in entries.items() if k != name} == \
            {k: v for k, v in old.items() if k != name}, "the archive lost an entry"

    places = collections.Counter()
    if outcome == "failed" or (outcome in ("killed", "broken") and at_log == s.original):
        assert at_log == s.original, "the log was changed"
        places["log"] = model_run(s.original, s.args).read
        if outcome in ("failed", "broken"):
            # No partial working copy; an empty one stays when the start failed.
            assert working in (None, DIRECTORY) or (working == b"" and code in (3, 4, 5)), \
                "a working copy stays"
            assert dated == s.dated_before, "the dated file changed"
            assert archive == s.archive_before, "the archive changed"
        elif s.archive:
            assert archive == s.archive_before, "the archive changed before the log was replaced"
        check_listing(s, outcome)
        return places

    if o.T or outcome == "replace_failed":
        assert at_log == s.original, "the log was changed"
        p, _ = trimmed(working, "the working copy")
        places["log"] = p.read
    else:
        p, carried = trimmed(at_log, "the log")
        places["log"] = p.counts["kept"]
        places["carried bytes"] = carried
        assert working is None, "the working copy stays beside the log it replaced"
    places["dropped"] = p.counts["dropped"]

    if o.D and o.O and o.Z and outcome == "done":
        archived(p)
        assert dated is None, "the dated file stays beside the archive"
        places["archive"] = p.counts["saved"]
    elif outcome in ("killed", "broken") and o.Z and archive != s.archive_before:
        archived(p)                          # killed after the archive was written
        assert dated in (None, saved_content(p))
        places["archive"] = p.counts["saved"]
    elif o.D and o.O:
        assert dated == saved_content(p), "the dated file lacks lines"
        places["dated"] = p.counts["saved"]
        if s.archive and outcome not in ("killed", "broken"):
            assert archive == s.archive_before, "the archive changed"
    else:
        assert p.counts["saved"] == 0
        assert dated == s.dated_before, "the dated file changed"
        if s.archive:
            assert archive == s.archive_before, "the archive changed"

    if outcome == "done":
        assert rc == 0 and stderr == b"", (rc, stderr)
    check_listing(s, outcome)
    return places


def check_listing(s, outcome):
    """Outside the run's own files nothing appeared or went: no stray
    temporary file, nothing made by a name read as a command. A kill may
    leave a partial working copy or temporary archive behind; a run that
    failed leaves its record for the next run, which finishes or takes back
    what it left (test_sweep.py and test_kill_sweep.py run that next run)."""
    if outcome == "killed":
        return
    outputs = {f.name for f in (s.log_path, s.working, s.dated, s.archive) if f}
    if outcome != "done":
        outputs.add(os.fsdecode(os.path.basename(s.log + b".run")))
    for d, before in s.listing.items():
        now = set(os.listdir(d))
        assert now - before - outputs == set(), f"stray files in {d}: {sorted(now - before - outputs)}"
        assert before - now - outputs == set(), f"files gone from {d}: {sorted(before - now - outputs)}"


def first_difference(data, want, what):
    n = min(len(data), len(want))
    i = next((i for i in range(0, n, 4096) if data[i:i + 4096] != want[i:i + 4096]), n)
    i = next((j for j in range(i, min(n, i + 4096)) if data[j] != want[j]), min(n, i + 4096))
    line = want.count(b"\n", 0, i)
    pytest.fail(f"{what} differs from the model near line {line + 1}: "
                f"has {data[i:i + 120]!r}, wants {want[i:i + 120]!r}")


# ---- running the program ---------------------------------------------------------

@pytest.fixture(scope="session")
def fault_shim(shared_dir):
    """The fault shim (shims/fault.c), built where every user may load it."""
    return build_shim("fault", shared_dir)


def arguments(s):
    """The program's arguments for the scene."""
    return [s.log] + [os.fsencode(a) for a in s.args]


def command(s):
    return [KADROVEN] + arguments(s)


def run_scene(s, preload=(), env=None, **kw):
    """Runs the program on the scene; returns (exit code, stderr)."""
    s.snapshot()
    p = run(arguments(s), s.cwd, preload=preload, extra_env=env, **kw)
    return p.returncode, p.stderr


@pytest.fixture
def mount(tmp_path):
    """Mounts a tmpfs of a given size (bytes) at a directory; skips where that is refused."""
    mounted = []

    def do(path, size):
        path.mkdir(parents=True, exist_ok=True)
        if os.geteuid() != 0:
            pytest.skip("needs root to mount a tmpfs")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path)],
                           capture_output=True)
        if p.returncode != 0:
            reason = p.stderr.decode().strip().splitlines()
            pytest.skip(f"cannot mount a tmpfs here ({reason[0] if reason else 'refused'})")
        mounted.append(path)
        return path

    yield do
    for path in reversed(mounted):
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


# ---- logs -------------------------------------------------------------------------

HEAD = dos("Activity log of the board", SEP)


def entries(size, seed=1, **mix):
    """Made-up entries of about size bytes, DOS text, each closed by a separator
    line. mix weighs the kinds: kept (dated 03/94), aged (01/94), event, bob."""
    rnd = random.Random(seed)
    kinds = [k for k, w in mix.items() for _ in range(w)]

    def noise(n):
        return rnd.randbytes((n + 1) // 2).hex().encode()[:n]

    out, total = [], 0
    while total < size:
        kind = rnd.choice(kinds)
        first = {
            "kept": b"03/%02d/94 %s on at 14400" % (rnd.randint(1, 14), noise(12)),
            "aged": b"01/%02d/94 %s on at 2400" % (rnd.randint(1, 28), noise(12)),
            "event": b"03/01/94 EVENT %d started" % rnd.randint(1, 9),
            "bob": b"03/02/94 BOB %s on at 9600" % noise(6),
        }[kind]
        lines = [first] + [b"  " + noise(rnd.randint(10, 70)) for _ in range(rnd.randint(0, 4))]
        if rnd.random() < 0.05:
            lines.append(b"  upload " + noise(rnd.randint(100, 300)))
        lines.append(SEP)
        if rnd.random() < 0.02:
            lines.append(SEP)
        e = dos(*lines)
        out.append(e)
        total += len(e)
    return b"".join(out)


@functools.lru_cache(maxsize=2)
def big_log(size, seed=1):
    block = entries(1 << 20, seed, kept=5, aged=4, event=1, bob=1)
    return HEAD + block * (size // len(block))


ARGS = ("/E", "/NBOB", "/D30", "/O")
ZIP_ARGS = ARGS + ("/ZLOGS.ZIP",)


def sizes(original, args):
    """Bytes the working copy and the dated file receive from the pass."""
    p = model_run(original, tuple(args))
    return len(crlf(p.kept)), len(crlf(p.saved))


KEPT_THEN_AGED = HEAD + entries(1_500_000, 2, kept=3, event=1) + entries(300_000, 3, aged=1)
AGED_THEN_KEPT = HEAD + entries(1_500_000, 4, aged=3, bob=1) + entries(300_000, 5, kept=1)
EARLIER = dos("01/02/94 saved by an earlier run of the day", SEP)
OLD_ARCHIVE = zip_of({"021294.LOG": EARLIER, "OTHER.TXT": b"kept since 1993\r\n" * 1000})


# ---- the faults -------------------------------------------------------------------

# How a run ends: its exit code, its message ({log}, {working}, {dated}: the
# file's name as the program spells it; None: any) and what it reached (see
# check_invariant). A message names the failure; the reason the program
# gives after it (": reason") is checked where a row names it (because).
DONE = (0, "", "done")
CANNOT_OPEN_LOG = (2, "KADROVEN ERROR: Cannot open {log}", "failed")
CANNOT_OPEN_WORKING = (3, "KADROVEN ERROR: Cannot open {working}", "failed")
CANNOT_OPEN_DATED = (3, "KADROVEN ERROR: Cannot open {dated}", "failed")
CANNOT_READ_LOG = (6, "KADROVEN ERROR: Cannot read {log}", "failed")
CANNOT_WRITE_WORKING = (6, "KADROVEN ERROR: Cannot write {working}", "failed")
CANNOT_WRITE_DATED = (6, "KADROVEN ERROR: Cannot write {dated}", "failed")
CANNOT_ARCHIVE = (6, "KADROVEN ERROR: Cannot archive {dated}", "archive_failed")
CANNOT_ARCHIVE_AT_START = (6, "KADROVEN ERROR: Cannot archive {dated}", "failed")
CANNOT_REPLACE = (6, "KADROVEN ERROR: Cannot replace {log}", "failed")


def because(end, reason):
    """end, with the reason its message must give."""
    code, message, outcome = end
    return code, f"{message}: {reason}\n", outcome


KILLED = (-signal.SIGKILL, None, "killed")
TERMINATED = (128 + signal.SIGTERM, "", "broken")

FIGURES = collections.Counter()   # what the suite saw, printed at its end with -s


def check(s, rc, stderr, end, new_records=()):
    """check_invariant on a run that was to end as end; counts what it found."""
    places = check_invariant(s, rc, stderr, *end, new_records)
    FIGURES["runs under faults"] += 1
    FIGURES.update({f"lines found: {k}": v for k, v in places.items()})


# A tmpfs at the log's directory or at the archive's, with room for what
# stands in it before the run and for room(kept, saved) bytes more, kept and
# saved being what the working copy and the dated file get from the pass.
@pytest.mark.parametrize("original,args,full,before,room,end", [
    pytest.param(KEPT_THEN_AGED, ARGS, "log", {}, lambda kept, saved: kept // 2,
                 because(CANNOT_WRITE_WORKING, "No space left on device"), id="writing_the_working_copy"),
    pytest.param(AGED_THEN_KEPT, ARGS, "log", {"dated_before": EARLIER}, lambda kept, saved: saved // 2,
                 because(CANNOT_WRITE_DATED, "No space left on device"), id="writing_the_dated_file"),
    pytest.param(AGED_THEN_KEPT, ARGS + ("/ZFULL\\LOGS.ZIP",), "archive", {}, lambda kept, saved: 64 * 1024,
                 because(CANNOT_ARCHIVE, "FULL/LOGS.ZIP: No space left on device"), id="writing_a_new_archive"),
    pytest.param(AGED_THEN_KEPT, ARGS + ("/ZFULL\\LOGS.ZIP",), "archive", {"archive_before": OLD_ARCHIVE},
                 lambda kept, saved: 64 * 1024, because(CANNOT_ARCHIVE, "FULL/LOGS.ZIP: No space left on device"),
                 id="merging_into_an_archive"),
])
def test_a_full_disk(mount, tmp_path, original, args, full, before, room, end):
    size = sum(len(b) for b in before.values()) + room(*sizes(original, args))
    if full == "log":
        where = mount(tmp_path / "fs", len(original) + size)
    else:
        where = tmp_path
        mount(tmp_path / "FULL", size)
    s = set_up(where, original, args, **before)
    check(s, *run_scene(s), end)


# limit(kept, saved): the largest file the run may write; every output but
# the one the run is to fail on stays under it.
@pytest.mark.parametrize("original,args,before,limit,end", [
    pytest.param(KEPT_THEN_AGED, ARGS, {}, lambda kept, saved: kept // 2,
                 because(CANNOT_WRITE_WORKING, "File too large"), id="on_the_working_copy"),
    pytest.param(AGED_THEN_KEPT, ARGS, {"dated_before": EARLIER}, lambda kept, saved: saved // 2,
                 because(CANNOT_WRITE_DATED, "File too large"), id="on_the_dated_file"),
    # The old archive alone is past the limit, the log's copies are not.
    pytest.param(AGED_THEN_KEPT, ZIP_ARGS,
                 {"archive_before": zip_of({"OTHER.BIN": random.Random(6).randbytes(3 << 20)})},
                 lambda kept, saved: 2 << 20, because(CANNOT_ARCHIVE, "LOGS.ZIP: File too large"), id="on_the_archive"),
])
def test_a_file_size_limit(tmp_path, original, args, before, limit, end):
    kept, saved = sizes(original, args)
    size = limit(kept, saved)
    failing = {"write {working}": [saved], "write {dated}": [kept], "archive {dated}": [kept, saved]}
    others = next(sizes for name, sizes in failing.items() if name in end[1])
    assert all(n < size for n in others), "another output would reach the limit first"
    s = set_up(tmp_path, original, args, **before)
    check(s, *run_scene(s, preexec_fn=limit_file_size(size)), end)


def test_a_read_only_file_system(mount, tmp_path):
    fs = mount(tmp_path / "fs", 8 << 20)
    s = set_up(fs, KEPT_THEN_AGED, ARGS)
    subprocess.run(["mount", "-o", "remount,ro", str(fs)], check=True)
    check(s, *run_scene(s), because(CANNOT_OPEN_WORKING, "Read-only file system"))


@pytest.mark.parametrize("original,args,before,end", [
    pytest.param(KEPT_THEN_AGED, ARGS, {"working_before": DIRECTORY}, because(CANNOT_OPEN_WORKING, "Is a directory"),
                 id="a_working_copy_that_cannot_be_created"),
    pytest.param(KEPT_THEN_AGED, ARGS, {"dated_before": DIRECTORY}, because(CANNOT_OPEN_DATED, "Is a directory"),
                 id="a_dated_file_that_cannot_be_created"),
    pytest.param(AGED_THEN_KEPT, ARGS + ("/ZNOWHERE\\LOGS.ZIP",), {},
                 because(CANNOT_ARCHIVE_AT_START, "NOWHERE/LOGS.ZIP: No such file or directory"),
                 id="an_archive_in_a_missing_directory"),
    pytest.param(AGED_THEN_KEPT, ZIP_ARGS, {"archive_before": b"not an archive\r\n" * 100}, CANNOT_ARCHIVE_AT_START,
                 id="an_archive_that_is_not_a_zip_file"),
])
def test_an_output_that_cannot_be_made(tmp_path, original, args, before, end):
    s = set_up(tmp_path, original, args, **before)
    check(s, *run_scene(s), end)


# The log is logs/ACT.LOG; rights: (path, mode, owner) set before the run, a
# directory made where nothing stands, None leaving the mode or owner as made.
@pytest.mark.parametrize("original,args,rights,end", [
    pytest.param(KEPT_THEN_AGED, ARGS, [("logs", 0o555, None)], because(CANNOT_OPEN_WORKING, "Permission denied"),
                 id="a_directory_the_user_may_not_write"),
    pytest.param(KEPT_THEN_AGED, ARGS, [("logs", None, NOBODY), ("logs/ACT.LOG", 0o200, None)],
                 because(CANNOT_OPEN_LOG, "Permission denied"), id="a_log_the_user_may_not_read"),
    pytest.param(AGED_THEN_KEPT, ARGS + ("/ZARC\\LOGS.ZIP",),
                 [("ARC", 0o555, None), ("logs", None, NOBODY), ("logs/ACT.LOG", None, NOBODY)],
                 CANNOT_ARCHIVE_AT_START, id="an_archive_directory_the_user_may_not_write"),
])
def test_a_user_without_the_rights(open_scratch, program_for_anyone, original, args, rights, end):
    s = set_up(open_scratch, original, args, log=b"logs/ACT.LOG")
    for path, mode, owner in rights:
        path = open_scratch / path
        if not path.exists():
            path.mkdir()
        if owner is not None:
            os.chown(path, owner, owner)
        if mode is not None:
            os.chmod(path, mode)
    check(s, *run_scene(s, program=program_for_anyone, user=NOBODY), end)


# Calls of the program that fail as the fault shim is told (see shims/fault.c).
@pytest.mark.parametrize("original,args,before,kfault,end", [
    pytest.param(KEPT_THEN_AGED, ARGS, {"dated_before": EARLIER}, "read:3:5:ACT.LOG",
                 because(CANNOT_READ_LOG, "Input/output error"),
                 id="a_read_inside_the_log"),
    pytest.param(KEPT_THEN_AGED, ARGS, {}, "fsync:1:5:act_new.LOG",
                 because(CANNOT_WRITE_WORKING, "Input/output error"),
                 id="a_sync_of_the_working_copy"),
    pytest.param(AGED_THEN_KEPT, ARGS, {"dated_before": EARLIER}, "fsync:1:5:021294.LOG",
                 because(CANNOT_WRITE_DATED, "Input/output error"),
                 id="a_sync_of_the_dated_file"),
    pytest.param(KEPT_THEN_AGED, ARGS, {}, "close:1:5:act_new.LOG",
                 because(CANNOT_WRITE_WORKING, "Input/output error"),
                 id="a_close_of_the_working_copy"),
    pytest.param(AGED_THEN_KEPT, ZIP_ARGS, {}, "fsync:1:5:LOGS.ZIP", CANNOT_ARCHIVE,
                 id="a_sync_of_the_archive"),
    pytest.param(KEPT_THEN_AGED, ZIP_ARGS, {}, "rename:3:18:ACT.LOG",
                 because(CANNOT_REPLACE, "Invalid cross-device link"),
                 id="a_rename"),
])
def test_a_call_that_fails(fault_shim, tmp_path, original, args, before, kfault, end):
    s = set_up(tmp_path, original, args, **before)
    check(s, *run_scene(s, [fault_shim], {"KFAULT": kfault}), end)


def test_a_working_copy_that_cannot_be_emptied(fault_shim, tmp_path):
    """Emptying an existing working copy is part of its opening: exit 3, and
    every file as it was."""
    earlier = b"an earlier result\r\n"
    s = set_up(tmp_path, KEPT_THEN_AGED, ARGS, working_before=earlier, dated_before=EARLIER)
    rc, stderr = run_scene(s, [fault_shim], {"KFAULT": "ftruncate:1:5:act_new.LOG"})
    code, message, _ = because(CANNOT_OPEN_WORKING, "Input/output error")
    assert (rc, stderr) == (code, message.format(working="act_new.LOG").encode())
    assert s.log_path.read_bytes() == KEPT_THEN_AGED
    assert s.working.read_bytes() == earlier
    assert s.dated.read_bytes() == EARLIER
    assert set(os.listdir(tmp_path)) == s.listing[tmp_path]


@pytest.mark.parametrize("dated_before", [None, EARLIER], ids=["a_new_dated_file", "an_earlier_dated_file"])
def test_sigterm_while_the_run_starts(fault_shim, tmp_path, dated_before):
    s = set_up(tmp_path, KEPT_THEN_AGED, ARGS, dated_before=dated_before)
    check(s, *run_scene(s, [fault_shim], {"KFAULT_SIGNAL": "021294.LOG"}), TERMINATED)


def kill_scene(tmp, original, args, old_archive):
    d = tmp / "run"
    shutil.rmtree(d, ignore_errors=True)
    return set_up(d, original, args, archive_before=old_archive)


def wait_for_handler(p, sig, limit=10.0):
    """Waits until process p catches sig (its handler is set) or has ended;
    returns the seconds waited."""
    start = time.monotonic()
    bit = 1 << (sig - 1)
    while p.poll() is None and time.monotonic() - start < limit:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                caught = next((int(line.split()[1], 16) for line in f if line.startswith("SigCgt:")), 0)
        except OSError:
            break
        if caught & bit:
            break
        time.sleep(0.0005)
    return time.monotonic() - start


def signals_over_a_run(tmp, sig, points, end):
    """Sends sig at moments spread over a measured run on a large log: half of
    them before the log is replaced, half after (the archive step). Yields
    each run's scene, exit code, stderr and how it was to end."""
    original = big_log(40 << 20)
    s = kill_scene(tmp, original, ZIP_ARGS, OLD_ARCHIVE)
    ino = os.stat(s.log_path).st_ino
    start = time.monotonic()
    p = subprocess.Popen(command(s.snapshot()), cwd=s.cwd, env=program_env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    replaced = None
    while p.poll() is None:
        if replaced is None and os.stat(s.log_path).st_ino != ino:
            replaced = time.monotonic() - start
        time.sleep(0.001)
    length = time.monotonic() - start
    yield s, p.returncode, p.stderr.read(), DONE
    replaced = replaced or length / 2
    # A signal but SIGKILL is only taken once the program runs its own code
    # (the start of a run has a test of its own).
    first = 0 if sig == signal.SIGKILL else min(0.05, replaced / 4)
    rnd = random.Random(sig)
    half = points // 2
    moments = [first + (replaced - first) * (i + rnd.random()) / half for i in range(half)] + \
        [replaced + (length - replaced) * (i + rnd.random()) / (points - half)
         for i in range(points - half)]
    for at in moments:
        s = kill_scene(tmp, original, ZIP_ARGS, OLD_ARCHIVE).snapshot()
        started = time.monotonic()
        p = subprocess.Popen(command(s), cwd=s.cwd, env=program_env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if sig != signal.SIGKILL:
            # The moment counts from when the program takes the signal: a
            # start slowed by a loaded machine is not a moment of the run.
            at += wait_for_handler(p, sig)
        time.sleep(max(0.0, at - (time.monotonic() - started)))
        p.send_signal(sig)
        err = p.communicate()[1]
        at_log = s.log_path.read_bytes()
        FIGURES[f"{signal.Signals(sig).name}: " + (
            "finished first" if p.returncode == 0 else
            "log as before" if at_log == original else
            "log replaced, archive as before" if s.archive.read_bytes() == OLD_ARCHIVE else
            "log replaced, archive written")] += 1
        # A run that exits 0 took the signal after its last step.
        yield s, p.returncode, err, DONE if p.returncode == 0 else end


@pytest.mark.parametrize("sig,points,end", [
    pytest.param(signal.SIGKILL, 24, KILLED, id="sigkill_at_24_moments"),
    pytest.param(signal.SIGTERM, 8, TERMINATED, id="sigterm_at_8_moments"),
])
def test_a_signal_during_a_run(tmp_path, sig, points, end):
    for case in signals_over_a_run(tmp_path, sig, points, end):
        check(*case)


def record(i):
    """An entry the board appends: kept, dropped (/E) and aged in turn."""
    first = (b"03/10/94 CALLER %06d on at 14400", b"03/10/94 EVENT %06d ran",
             b"01/10/94 CALLER %06d on at 2400")[i % 3] % i
    return dos(first, b"  read mail", SEP)


class Board(threading.Thread):
    """Appends entries to the log, opening it by its name for each."""

    def __init__(self, path, pace):
        super().__init__(daemon=True)
        self.path, self.pace, self.written = path, pace, []
        self.stopping = threading.Event()

    def run(self):
        i = 0
        while not self.stopping.is_set():
            r = record(i)
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
            try:
                ino = os.fstat(fd).st_ino
                assert os.write(fd, r) == len(r)
            finally:
                os.close(fd)
            self.written.append((ino, r))
            i += 1
            time.sleep(self.pace)

    def stop(self):
        self.stopping.set()
        self.join()


def keep_old_file(s):
    """A second name for the log's file, to read what it got after the rename."""
    os.link(s.log_path, s.log_path.parent / "OLD.LNK")
    return s.log_path.parent / "OLD.LNK"


@pytest.mark.parametrize("pace", [0.0002, 0.001, 0.003, 0.0005])
def test_a_log_that_grows_while_it_is_read(tmp_path, pace):
    original = big_log(24 << 20, seed=7)
    s = set_up(tmp_path, original, ARGS)
    old = keep_old_file(s)
    board = Board(s.log_path, pace)
    board.start()
    rc, err = run_scene(s)
    time.sleep(0.05)
    board.stop()
    s.original = old.read_bytes()
    ino = os.stat(old).st_ino
    assert s.original == original + b"".join(r for n, r in board.written if n == ino)
    new = [r for n, r in board.written if n != ino]
    FIGURES["entries appended to the old file"] += len(board.written) - len(new)
    FIGURES["entries appended to the new file"] += len(new)
    check(s, rc, err, DONE, new)


# A board that opened the log before the rename writes to it after; new:
# what a board appends to the new log while the program carries the tail.
@pytest.mark.parametrize("new", [[], [record(3)]],
                         ids=["a_writer_that_opened_the_log_before_the_rename",
                              "the_board_appending_while_the_tail_is_carried"])
def test_writers_around_the_rename(fault_shim, tmp_path, new):
    s = set_up(tmp_path, KEPT_THEN_AGED, ARGS)
    old = keep_old_file(s)
    late = record(1) + record(2)
    env = {"KFAULT_OLD": late.decode()}
    if new:
        env.update(KFAULT_NEW=new[0].decode())
    rc, err = run_scene(s, [fault_shim], env)
    s.original = old.read_bytes()
    assert s.original == KEPT_THEN_AGED + late
    if not new:
        assert s.log_path.read_bytes().endswith(CLOSING + late)
    check(s, rc, err, DONE, new)


# ---- hostile input ----------------------------------------------------------------

ALL_RULES = ("/E", "/B", "/I", "/C", "/L", "/R", "/NBOB", "/S[100]", "/D30", "/O", "/ZLOGS.ZIP")

RSS_PROBE = """import resource, subprocess, sys
p = subprocess.run(sys.argv[2:])
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
"""


def run_measured(s, tmp):
    """Runs the program on the scene in a fresh process of its own; returns
    (exit code, stderr, peak resident set in KiB)."""
    s.snapshot()
    probe = tmp / "rss"
    p = subprocess.run([sys.executable, "-c", RSS_PROBE, str(probe)] + command(s), cwd=s.cwd,
                       env=program_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    rc, rss = map(int, probe.read_text().split())
    probe.unlink()
    return rc, p.stderr, rss


@pytest.fixture(scope="session")
def baseline_rss(tmp_path_factory):
    """The peak resident set of a run on a small log."""
    d = tmp_path_factory.mktemp("baseline")
    s = set_up(d / "h", HEAD + entries(2000, 9, kept=1, aged=1), ALL_RULES)
    return run_measured(s, d)[2]


ODD_DIR = b"-dir 'a' \"b\" $(touch PWNED);|&`id` *?\n\xff\x01"
ODD_FILE = b"-ACT 'q' $HOME <x>.\xfe;\n $(id)"   # its extension: ".\xfe;\n $(id)"
ODD_ARCHIVE = b"ARC $(TOUCH PWNED) 'Q' \"D\";|&`ID` *?\n\xff\\-LOGS.ZIP"


def one_gib():
    chunk = (bytes(range(33, 127)) * 11156)[:1 << 20]
    return chunk * 1024


def spliced(data, rnd, every, pieces):
    """data with one of pieces put in at about every bytes."""
    out = []
    for i in range(0, len(data), every):
        out += [data[i:i + every], rnd.choice(pieces)]
    return b"".join(out)


FIRST_LINES = [b"\r\n" + SEP + b"\r\n" + x + b"\r\n" for x in (
    b"03/01/94 EVENT", b"01/01/94 aged", b"03/01/94 kept", b"BOB", b"[100]", b"on locally",
    b"/", b"1/", b"12/31/99", b"-5/-3/-1", b"99999999/99999/99999", b"")]


def random_bytes_with_entries_and_no_ctrl_z():
    rnd = random.Random(11)
    data = rnd.randbytes(8 << 20).replace(b"\x1a", b"\x1b")
    return spliced(data, rnd, 700, FIRST_LINES + [SEP * 7, b"-" * 19])


def nul_bytes():
    rnd = random.Random(12)
    nuls = b"\0" * (2 << 20)
    return nuls + spliced(nuls, rnd, 500, FIRST_LINES + [b"\0\n", b"\0" + SEP + b"\0"])


def only_separator_lines():
    rnd = random.Random(13)
    lines = [SEP + b"\r\n", SEP + b"\n", b"-" * 150 + b"\r\n", b"-" * 99 + b"\r\n", b"-" * 98 + b"\r\n",
             b"-\r-" * 30 + b"\r\n", b"\r" + SEP + b"\r\r\n", b"-" * 300]
    return b"".join(rnd.choice(lines) for _ in range(200_000))


def carriage_returns_inside_lines():
    rnd = random.Random(14)
    log = bytearray(AGED_THEN_KEPT)
    for _ in range(50_000):
        log.insert(rnd.randrange(len(log)), 13)
    return bytes(log)


# The log's name, its options and its text, made when the case runs (some are large).
@pytest.mark.parametrize("log,args,text", [
    pytest.param(ODD_DIR + b"/" + ODD_FILE, ("/E", "/D30", "/O", b"/Z" + ODD_ARCHIVE), lambda: KEPT_THEN_AGED,
                 id="names_with_blanks_quotes_metacharacters_newlines_and_odd_bytes"),
    pytest.param(b"--help /T", ("/E", "/D30", "/O", "/ZLOGS.ZIP"), lambda: AGED_THEN_KEPT,
                 id="a_log_named_like_an_option"),
    pytest.param(b"ACT.LOG", ALL_RULES, one_gib, id="a_line_of_1_gib_without_a_line_end"),
    pytest.param(b"ACT.LOG", ALL_RULES, lambda: random.Random(10).randbytes(8 << 20), id="random_bytes"),
    pytest.param(b"ACT.LOG", ALL_RULES, random_bytes_with_entries_and_no_ctrl_z,
                 id="random_bytes_with_entries_and_no_ctrl_z"),
    pytest.param(b"ACT.LOG", ALL_RULES, nul_bytes, id="nul_bytes"),
    pytest.param(b"ACT.LOG", ALL_RULES, only_separator_lines, id="only_separator_lines"),
    pytest.param(b"ACT.LOG", ALL_RULES, lambda: b"\x1a" * (1 << 20), id="only_ctrl_z"),
    pytest.param(b"ACT.LOG", ALL_RULES, lambda: b"\r" * (3 << 20) + KEPT_THEN_AGED,
                 id="only_carriage_returns_then_entries"),
    pytest.param(b"ACT.LOG", ALL_RULES, carriage_returns_inside_lines, id="carriage_returns_inside_lines"),
])
def test_hostile_input_is_only_data(request, tmp_path, baseline_rss, log, args, text):
    d = tmp_path / "h"
    try:
        s = set_up(d, text(), args, log=log)
        if s.archive:
            s.archive.parent.mkdir(exist_ok=True)
        rc, err, rss = run_measured(s, tmp_path)
        places = check_invariant(s, rc, err, *DONE)
        FIGURES["hostile inputs"] += 1
        FIGURES["hostile input bytes"] += len(s.original)
        FIGURES.update({f"lines found: {k}": v for k, v in places.items()})
        FIGURES[f"peak resident KiB: {request.node.callspec.id}"] = rss
        assert rss < baseline_rss + 8192, f"{rss} KiB against {baseline_rss} KiB on a small log"
    finally:
        shutil.rmtree(d, ignore_errors=True)
        model_run.cache_clear()


def teardown_module():
    if FIGURES:
        print("\n" + "\n".join(f"  {k}: {v}" for k, v in sorted(FIGURES.items())))
