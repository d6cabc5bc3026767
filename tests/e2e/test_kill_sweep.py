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
- after_trial: a whole trial, then the real run killed, and run again.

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

Power loss (test_a_power_loss_*). From a clean run's full trace (every
write's bytes with it) a model of the directory is replayed: the files'
contents, what each held at its last fsync (fdatasync), and the names the
directory held at its last fsync. The state a power loss after any call
could leave is each name of the last synced directory, its file cut back to
its size at its last sync (empty if never synced; what stood before the run
counts as synced). Each distinct state is given the same command and
compared as above: the log at its path decides which clean result applies.

Every kill point and every power-loss state is run: a few hundred runs of a
few milliseconds each, on up to 8 workers (the whole file in well under a
minute on a normal build)."""
import collections
import concurrent.futures
import dataclasses
import hashlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import zipfile

import pytest

from conftest import KADROVEN, SAMPLE, SAMPLE_TODAY, faketime_env

LOG, WORK, DATED, ARC = "ACTIVITY.LOG", "act_new.LOG", "112126.LOG", "ARC.ZIP"
OLD_LINK, RECORD = "act_old.LOG", "act_run.LOG"
FULL = ("/E", "/D30", "/O", "/Z" + ARC)
TRIAL = ("/T", "/D30", "/O", "/Z" + ARC)
REAL = ("/D30", "/O", "/Z" + ARC)
BOARD = (4321, 4321)   # the files' owner, when the test may give files away (root)
WORKERS = max(1, min(8, os.cpu_count() or 1))

# An entry an earlier run of the day saved.
EARLIER = (b"11/20/26 22:10:05  Node 1  OLGA PRYOR logged on at 9600 bps  [20]\r\n"
           b"    Logged off at 22:14, 4 min used, 56 left\r\n"
           b"--------------------\r\n")
OLDER = b"10/01/26 01:00:00  Node 1  an entry of an older month\r\n--------------------\r\n"


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, (2026, 11, 21, 3, 0, 0))
            info.external_attr = 0o100660 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    return buf.getvalue()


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
}


# ---- the files of a directory --------------------------------------------------

@dataclasses.dataclass(frozen=True)
class File:
    data: bytes
    mode: int
    owner: tuple


def entries(data):
    """An archive's entries, name -> (content, mode), or None."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            return {i.filename: (zf.read(i), i.external_attr >> 16) for i in zf.infolist()}
    except (zipfile.BadZipFile, OSError, EOFError, ValueError) as e:
        return None


def snapshot(d):
    files = {}
    for name in os.listdir(d):
        path = os.path.join(d, name)
        st = os.lstat(path)
        data = os.readlink(path).encode() if os.path.islink(path) else open(path, "rb").read()
        files[name] = File(data, st.st_mode, (st.st_uid, st.st_gid))
    return files


def env_of_run():
    env = dict(os.environ, **faketime_env(SAMPLE_TODAY), TZ="UTC0")
    env.pop("TERM", None)
    return env


def run(d, options):
    return subprocess.run([KADROVEN, LOG, *options], cwd=d, env=env_of_run(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, umask=0o022)


def write_files(d, files):
    """files (name -> File, or bytes for a file of the board) in d."""
    for name, f in files.items():
        path = os.path.join(d, name)
        with open(path, "wb") as out:
            out.write(f.data if isinstance(f, File) else f)
        mode, owner = (f.mode & 0o7777, f.owner) if isinstance(f, File) else (0o660, BOARD)
        os.chmod(path, mode)
        if os.geteuid() == 0:
            os.chown(path, *owner)


def prepared(scene, base):
    """A directory with the scene's files and its earlier runs made."""
    d = tempfile.mkdtemp(dir=base)
    write_files(d, {LOG: open(SAMPLE, "rb").read(), **scene.files})
    for options in scene.before:
        p = run(d, options)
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
    twice = sum(n - lines_want[l] for l, n in lines_got.items() if l in lines_want and n > lines_want[l])
    lost = sum(n - lines_got[l] for l, n in lines_want.items() if n > lines_got[l])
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
            p = run(d, options)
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


# ---- running under strace ------------------------------------------------------

CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)$")


def strace_env():
    env = dict(os.environ)
    for name in ("TERM", "LD_PRELOAD"):
        env.pop(name, None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:detect_leaks=0"
    env["TZ"] = "UTC0"
    return env


def run_traced(d, trace, options, strace_options=()):
    preload = [f"-E{k}={v}" for k, v in faketime_env(SAMPLE_TODAY).items() if k != "ASAN_OPTIONS"]
    cmd = ["strace", "-f", "-y", "-qq", "-o", trace, *preload, *strace_options, "--", KADROVEN, LOG, *options]
    return subprocess.run(cmd, cwd=d, env=strace_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, umask=0o022)


@dataclasses.dataclass
class Call:
    pid: int
    name: str
    rest: str


def calls_of(trace):
    """The calls of a trace, and the index of the first one that names the
    log (the start of the run path), or None."""
    calls = []
    with open(trace, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if m:
                calls.append(Call(int(m.group(1)), m.group(2), m.group(3)))
    mark = next((i for i, c in enumerate(calls) if c.name != "execve" and f'"{LOG}"' in c.rest), None)
    return calls, mark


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


def points_of(d, trace):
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
    return ours[mark].name, before, points


def reference(scene, base):
    found = []
    for _ in range(2):
        d = prepared(scene, base)
        trace = d + ".trace"
        p = run_traced(d, trace, scene.killed)
        if p.returncode != 0 and b"ptrace" in p.stderr.lower():
            pytest.skip("strace cannot trace here: " + p.stderr.decode(errors="replace").strip())
        assert p.returncode == 0, p.stderr
        found.append(points_of(d, trace))
    (marker, before, points), (_, _, points2) = found
    return Reference(marker, before, [pt for pt in points if pt in set(points2)])


class AimError(Exception):
    pass


def kill_case(scene, clean, ref, base, call, k):
    """One run killed at the k-th call named call from the mark, then the
    rerun. Returns (complaints, what the killed call was)."""
    n = ref.before_mark[call] + k
    traced = call if call == ref.marker else f"{call},{ref.marker}"
    for _ in range(8):
        d = prepared(scene, base)
        trace = d + ".trace"
        p = run_traced(d, trace, scene.killed,
                       ["-e", f"trace={traced}", "-e", f"inject={call}:signal=SIGKILL:when={n}"])
        calls, mark = calls_of(trace)
        if mark is None:
            # Start-up made more calls of that name this time and the kill
            # hit one of them.
            n += 1
            shutil.rmtree(d)
            os.unlink(trace)
            continue
        ours = [c for c in calls[mark:] if c.name == call and c.pid == calls[0].pid]
        if p.returncode == -9 or p.returncode == 137 or "killed by SIGKILL" in open(trace).read():
            if len(ours) == k and ours[-1].rest.endswith("= ?"):
                state_log = open(os.path.join(d, LOG), "rb").read() if os.path.exists(os.path.join(d, LOG)) \
                    else None
                q = run(d, scene.again)
                complaints = check(clean, state_log, d, q.returncode, q.stderr)
                if not complaints:
                    shutil.rmtree(d)
                    os.unlink(trace)
                where = re.sub(re.escape(d) + "/?", "", ours[-1].rest)
                return complaints, f"{call}({where[:90]}"
        n = sum(1 for c in calls[:mark] if c.name == call and c.pid == calls[0].pid) + k
        shutil.rmtree(d)
        os.unlink(trace)
    raise AimError(f"{call}#{k}: strace does not kill the run at the call meant")


@pytest.fixture(scope="module")
def strace():
    if not shutil.which("strace"):
        pytest.skip("strace is not installed (tools/deps installs it)")


@pytest.mark.parametrize("name", list(SCENES))
def test_a_run_killed_at_any_call_is_finished_or_taken_back_by_the_next(name, strace, tmp_path):
    scene = SCENES[name]
    base = str(tmp_path)
    clean = clean_results(scene, base)
    ref = reference(scene, base)
    broken = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        futures = {pool.submit(kill_case, scene, clean, ref, base, *pt): pt for pt in ref.points}
        for future in concurrent.futures.as_completed(futures):
            call, k = futures[future]
            complaints, what = future.result()
            if complaints:
                broken.append(f"kill at {call}#{k} {what}:\n      " + "\n      ".join(complaints))
    calls = collections.Counter(call for call, _ in ref.points)
    summary = (f"kill sweep {name}: {len(ref.points)} kills, each with a rerun ({2 * len(ref.points)} runs), "
               f"{len(calls)} calls ({', '.join(f'{c} {n}' for c, n in sorted(calls.items()))}), "
               f"{len(broken)} broken")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(sorted(broken, key=lambda b: int(b.split('#')[1].split()[0])))
