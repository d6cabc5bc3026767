"""A run killed anywhere in the replacement of the log, then run again.

The log ends with a line still being written, and a board appends more
(the rest of that line, an entry, the start of another line) after the pass
has read the log, just before the run asks for its lease on the log: the
pass judges the text up to its last line end, and everything after it (the
line being written and what the board added) goes, unchanged, after the
trailer.

The sweep kills the run (strace -f -e inject=CALL:signal=SIGKILL:when=N)
at each call of the replacement step, from that moment on: each fcntl (the
leases), link, rename, write, pwrite, fsync, fdatasync, unlink, ftruncate
and open, every occurrence, in three scenes: the tail alone; with a board
that opened the log just before the rename (it waits in its open, then
writes to the old log, and that is carried too); and a run of another user,
who can have no lease (the tail is carried before the rename and once more
after it). Then the same command runs again, plainly, as the next night's
run would. After it:

- the rerun ends with exit 0 and says nothing;
- the log, its trailers left out, holds the kept text of the log, then the
  line that was being written, completed, and the board's entry, and at
  its end the new unfinished line: nothing lost, nothing twice, no line cut;
  every trailer is whole and stands at a line's start;
- nothing else is left beside the log (no working copy, no link to the old
  log, no record of the unfinished run).

strace counts the calls of a name from the start of each thread, so the
calls are aimed by a reference trace: a call is the k-th of its name after
the mark (the hold's last call on its FIFO), on the thread that reached the
mark's end; each kill's own trace must show that call as the one killed
(else it is aimed again from that trace)."""
import collections
import concurrent.futures
import os
import pwd
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import KADROVEN, NOBODY, SEP, TODAY, dos, hold_variables, open_directory, program_env, run, run_held
from sweeps import read_calls, skip_where_strace_cannot_trace, strace_command, strace_env

LOG = "ACT.LOG"
OPTIONS = ("/E", "/R")
# The log: kept entries, an event and a "ready" notice to drop, and a last
# line the board is still writing.
LOG_TEXT = dos(SEP,
               "03/14/94 21:05:06  Node 1  JOHN DOE logged on at 14400 bps  [10]",
               "    Uploaded CHESSW3.ZIP, 384,035 bytes", SEP,
               "03/15/94 03:00:30  Node 1  EVENT 1 (nightly mail pack) starting",
               "    Event finished, errorlevel 0", SEP,
               "03/15/94 03:08:14  Node 1  READY FOR CALLS", SEP,
               "03/15/94 09:12:36  Node 1  LENA HOLT logged on at 2400 bps  [20]",
               "    Logged off at 09:31", SEP)
BEING_WRITTEN = b"03/15/94 09:58:01  Node 1  OLGA PRYOR logged on"
KEPT = dos(SEP,
           "03/14/94 21:05:06  Node 1  JOHN DOE logged on at 14400 bps  [10]",
           "    Uploaded CHESSW3.ZIP, 384,035 bytes", SEP,
           "03/15/94 09:12:36  Node 1  LENA HOLT logged on at 2400 bps  [20]",
           "    Logged off at 09:31", SEP)
# What the board adds after the pass, just before the run asks for its lease.
ADDED = (b" at 9600 bps  [20]\r\n"
         + dos("    Logged off at 09:59", SEP, "03/15/94 09:59:30  Node 1  YUKI TANABE logged on at 2400 bps  [20]",
               "    Logged off at 09:59", SEP)
         + b"03/15/94 09:59:58  Node 1  NINA FE")
# The log after a run and a rerun, trailers left out.
WHOLE = KEPT + BEING_WRITTEN + ADDED
# What a board that opened the log just before the rename writes.
LATE = b"RRO logged on at 28800 bps  [50]\r\n" + dos("    Logged off at 10:00", SEP)

SWEPT = ("fcntl", "link", "linkat", "rename", "renameat", "renameat2", "write", "pwrite64",
         "fsync", "fdatasync", "unlink", "unlinkat", "ftruncate", "open", "openat")
MOST = 40   # occurrences swept per call

TRAILER = re.compile(rb"\d\d:\d\d Activity log stripped by KADROVEN v2\.1 on \d\d/\d\d/\d\d \r\n"
                     rb"\xcd{80}\r\n(?:      [^\r\n]*\r\n)*?"
                     rb"      Lines read = (\d+), Lines written = (\d+), Lines stripped = (-?\d+)\r\n"
                     rb"\xcd{80}\r\n      ===>>> Brought to you by the KADROVEN developers <<<===\r\n-{79}\r\n")


def without_trailers(data):
    """The log with its trailers left out, and the trailers' count; a
    trailer that does not start a line is left in (and so shows)."""
    out, at, count = [], 0, 0
    for m in TRAILER.finditer(data):
        if m.start() > 0 and data[m.start() - 1:m.start()] != b"\n":
            continue
        out.append(data[at:m.start()])
        at = m.end()
        count += 1
    out.append(data[at:])
    return b"".join(out), count


# ---- a run whose log the board adds to, under strace or not --------------------------

def run_with_addition(d, hold_dir, shim, trace=None, strace_options=(), late=False, user=None,
                      program=KADROVEN, held_file=None):
    """Runs the program on LOG in d (as user, when given); just before it
    asks for a lease on the log (held_file: the file LOG stands for, when
    it is a link), appends ADDED the way a board does; with late, a board
    opens the log just before the rename and appends LATE. Returns (exit,
    stderr, whether the run got that far)."""
    log = os.path.join(d, LOG)
    hold = hold_variables(shim, held_file or log, hold_dir, at="lease", today=TODAY)
    board = os.path.join(hold_dir, "board")
    if late:
        hold.update(KBOARD_LATE=LATE.decode(), KBOARD_MARK=board)
    if os.path.lexists(board):
        os.unlink(board)
    as_user = {}
    if trace is None:
        env = program_env(None, extra={"TZ": "UTC0", **hold})
        cmd = [program, LOG, *OPTIONS]
        if user is not None:
            as_user = {"user": user, "group": user, "extra_groups": []}
    else:
        env = strace_env()
        as_user_option = ["-u", pwd.getpwuid(user).pw_name] if user is not None else []
        cmd = strace_command(trace, [program, LOG, *OPTIONS], hold, [*as_user_option, *strace_options])

    def add(_):
        fd = os.open(log, os.O_WRONLY)
        os.lseek(fd, 0, os.SEEK_END)
        os.write(fd, ADDED)
        os.close(fd)

    p, was_held = run_held(cmd, d, hold_dir, add, env, **as_user)
    return p.returncode, p.stderr, was_held


def calls_after_mark(trace, hold_dir):
    """(pid of the mark, calls before the mark by name, that pid's calls
    after it as [(name, line)]); the mark is the last call naming the FIFO."""
    calls = read_calls(trace)
    fifo = os.path.join(hold_dir, "go")
    marks = [i for i, c in enumerate(calls) if fifo + ">" in c.rest or f'"{fifo}"' in c.rest]
    if not marks:
        return None, None, None
    mark = marks[-1]
    pid = calls[mark].pid
    before = collections.Counter(c.name for c in calls[:mark + 1] if c.pid == pid)
    after = [(c.name, c.rest) for c in calls[mark + 1:] if c.pid == pid]
    return pid, before, after


def check(d, rerun, whole=WHOLE):
    """What is wrong after a killed run and the rerun; [] when nothing is."""
    bad = []
    if (rerun.returncode, rerun.stderr) != (0, b""):
        bad.append(f"the rerun ended {rerun.returncode}: {rerun.stderr.decode(errors='replace').strip()}")
    left = sorted(set(os.listdir(d)) - {LOG})
    if left:
        bad.append(f"left beside the log: {left}")
    try:
        data = open(os.path.join(d, LOG), "rb").read()
    except FileNotFoundError:
        return bad + ["no log"]
    text, trailers = without_trailers(data)
    if text != whole:
        lost = [l for l in whole.split(b"\r\n") if l not in text.split(b"\r\n")]
        bad.append(f"the log's text differs ({len(text)} bytes, not {len(whole)}; missing {lost[:3]}; "
                   f"{trailers} trailers): {text[-300:]!r}")
    if trailers not in (1, 2):
        bad.append(f"{trailers} trailers")
    return bad


def test_a_line_being_written_and_what_the_board_adds_go_after_the_trailer(tmp_path, hold_shim):
    d, hold_dir = tmp_path / "bbs", tmp_path / "hold"
    d.mkdir()
    hold_dir.mkdir()
    (d / LOG).write_bytes(LOG_TEXT + BEING_WRITTEN)
    rc, err, held = run_with_addition(str(d), str(hold_dir), hold_shim)
    assert held and (rc, err) == (0, b"")
    data = (d / LOG).read_bytes()
    text, trailers = without_trailers(data)
    assert (text, trailers) == (KEPT + BEING_WRITTEN + ADDED, 1)
    m = TRAILER.search(data)
    lines = LOG_TEXT.count(b"\r\n")
    assert (m.start(), m.end()) == (len(KEPT), len(data) - len(BEING_WRITTEN + ADDED))
    assert (int(m.group(1)), int(m.group(2))) == (lines, KEPT.count(b"\r\n")), \
        "the line being written was counted"
    assert sorted(os.listdir(d)) == [LOG]
    rerun = run([LOG, *OPTIONS], d)
    assert check(str(d), rerun) == []


def expected(hold_dir):
    """The log's text after the run and the rerun: with what the late board
    wrote once it got as far as opening the log."""
    return WHOLE + (LATE if os.path.exists(os.path.join(hold_dir, "board")) else b"")


# The scenes: (a board opens the log just before the rename, the run's user).
# The run of another user has no lease on the log (root's, which every user
# may write): it carries the tail before the rename and once more after it.
SCENES = {"tail": (False, None), "and_a_board_at_the_rename": (True, None),
          "without_a_lease": (False, NOBODY)}


@pytest.mark.parametrize("scene_name", list(SCENES))
def test_a_kill_anywhere_in_the_replacement_loses_nothing(request, tmp_path, strace, hold_shim, scene_name):
    late, user = SCENES[scene_name]
    if user is not None and os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    program = str(request.getfixturevalue("program_for_anyone")) if user else KADROVEN
    base = str(open_directory()) if user else str(tmp_path)
    if user:
        request.addfinalizer(lambda: shutil.rmtree(base, ignore_errors=True))

    def scene():
        d, hold_dir = tempfile.mkdtemp(dir=base), tempfile.mkdtemp(dir=base)
        with open(os.path.join(d, LOG), "wb") as f:
            f.write(LOG_TEXT + BEING_WRITTEN)
        if user:
            for path, mode in ((d, 0o777), (hold_dir, 0o777), (os.path.join(d, LOG), 0o666)):
                os.chmod(path, mode)
        return d, hold_dir

    def again(d):
        """The same command once more, plainly, by the same user."""
        if user is None:
            return run([LOG, *OPTIONS], d)
        return subprocess.run([program, LOG, *OPTIONS], cwd=d, env=program_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, user=user, group=user, extra_groups=[])

    def attempt(d, hold_dir, trace, strace_options=()):
        return run_with_addition(d, hold_dir, hold_shim, trace, strace_options, late=late, user=user,
                                 program=program)

    # Two reference traces: the calls of the replacement step seen in both.
    refs = []
    for _ in range(2):
        d, hold_dir = scene()
        trace = d + ".trace"
        rc, err, held = attempt(d, hold_dir, trace)
        skip_where_strace_cannot_trace(rc, err)
        assert held and (rc, err) == (0, b""), err
        assert check(d, again(d), WHOLE + (LATE if late else b"")) == [], "a run under strace, not killed"
        pid, before, after = calls_after_mark(trace, hold_dir)
        assert after, "the trace shows no call after the hold"
        refs.append((before, collections.Counter(name for name, _ in after), after))
    (before, seen, after), (_, seen2, _) = refs
    seen &= seen2
    # The clock's own calls (its shared memory, gone at the exit) are not the run's.
    clock = {(call, k) for call in SWEPT
             for k, rest in enumerate((r for name, r in after if name == call), 1) if "/dev/shm/" in rest}
    cases = [(call, k) for call in SWEPT for k in range(1, min(seen[call], MOST) + 1) if (call, k) not in clock]
    assert any(call == "fcntl" for call, _ in cases)

    def one(call, k):
        """(what is wrong, the call killed, whether it was reached)."""
        n = before[call] + k
        for _ in range(6):
            d, hold_dir = scene()
            trace = d + ".trace"
            rc, err, held = attempt(d, hold_dir, trace, ["-e", f"inject={call}:signal=SIGKILL:when={n}"])
            pid, got_before, after = calls_after_mark(trace, hold_dir)
            ours = [rest for name, rest in after or [] if name == call]
            killed = [i for i, r in enumerate(ours, 1) if r.rstrip().endswith("= ?")]
            # The waits for the board make a varying number of calls: a run
            # that made fewer of them ends whole.
            unreached = held and rc == 0 and len(ours) < k
            if (held and killed == [k] and rc != 0) or unreached:
                bad = check(d, again(d), expected(hold_dir))
                if not bad:
                    shutil.rmtree(d)
                    shutil.rmtree(hold_dir)
                    os.unlink(trace)
                return bad, "" if unreached else ours[k - 1][:100], not unreached
            # Start-up made another number of these calls this time: aim anew.
            n = (got_before[call] if got_before else n - k + 1) + k
            shutil.rmtree(d)
            shutil.rmtree(hold_dir)
            os.unlink(trace)
        return [f"strace does not kill at the call meant (exit {rc})"], "", True

    broken, unreached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, len(os.sched_getaffinity(0))))) as pool:
        futures = {pool.submit(one, *c): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            call, k = futures[future]
            bad, line, reached = future.result()
            unreached += not reached
            if bad:
                broken.append(f"kill at {call}#{k} ({line}): " + "; ".join(bad))
    by_call = collections.Counter(c for c, _ in cases)
    summary = (f"kills in the replacement ({scene_name}): "
               f"{len(cases)} (" + ", ".join(f"{c} {by_call[c]}" for c in SWEPT if by_call[c])
               + f"), {unreached} not reached, {len(broken)} broken")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(sorted(broken))
