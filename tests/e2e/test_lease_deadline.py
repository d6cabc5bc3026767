"""Other processes cannot keep a run waiting, nor make it tell a false
story, by holding or opening the log's files while it replaces the log.

All of a run's waits for the files share one budget (10 s). The old log's
second name (ACT.LOG.old) stands only during the replacement; a process
that opens it again and again, or one that opened the log just before the
rename and keeps it open, gets at most that. Once the log is replaced, what
the old log holds then is carried, and the second name and the run's record
stay for the next run, which carries the rest: the message says so, and the
log holds every entry once when the holder is done and the next run has
run."""
import os
import signal
import subprocess
import sys
import tempfile
import time

from conftest import KADROVEN, SEP, TODAY, dos, program_env, run

LOG = "ACT.LOG"
TEXT = dos("head", SEP, "03/01/94 EVENT 1 starting", "    Event finished", SEP,
           "03/14/94 JOHN DOE logged on", "    Logged off at 09:31", SEP)
KEPT_LINE = b"03/14/94 JOHN DOE logged on"
LATE = b"03/15/94 09:59:58  Node 1  NINA FERRO logged on\r\n" + dos("    Logged off at 10:00", SEP)
LOOSE = 30  # seconds: well past the budget, well before "for ever"


def held_message(d):
    second = os.path.join(os.path.realpath(d), "ACT.LOG.old")
    return (f"KADROVEN ERROR: Cannot remove {second}: another process holds it open; "
            "the next run carries the rest\n").encode()


def timed_run(d, env=None):
    """The run, its messages through a file: a board it forked keeps the
    streams it got open."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.run([KADROVEN, LOG, "/E"], cwd=d, env=env or program_env(TODAY), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=err, timeout=LOOSE)
        err.seek(0)
        return p.returncode, err.read()


def settled(d):
    """The next run, once nobody holds the files: it carries the rest and
    leaves nothing of the replacement behind."""
    p = run([LOG, "/E"], d)
    assert (p.returncode, p.stderr) == (0, b"")
    assert sorted(os.listdir(d)) == [LOG]
    return (d / LOG).read_bytes()


def test_a_board_that_keeps_the_old_log_open_after_the_rename_gets_a_true_message(tmp_path, hold_shim):
    (tmp_path / LOG).write_bytes(TEXT)
    mark = tmp_path.parent / (tmp_path.name + ".board")
    env = program_env(TODAY, preload=[hold_shim],
                      extra={"KBOARD_LATE": LATE.decode(), "KBOARD_MARK": str(mark), "KBOARD_LINGER": "60"})
    try:
        assert timed_run(tmp_path, env) == (6, held_message(tmp_path))
        # The log was replaced: it is the trimmed log, with what the board
        # wrote so far; the second name and the record wait for the rest.
        log = (tmp_path / LOG).read_bytes()
        assert b"EVENT 1" not in log and log.count(KEPT_LINE) == 1 and log.endswith(LATE)
        assert sorted(os.listdir(tmp_path)) == sorted([LOG, "ACT.LOG.old", "ACT.LOG.run"])
    finally:
        if mark.exists() and mark.read_text():
            os.kill(int(mark.read_text()), signal.SIGKILL)
    time.sleep(0.2)
    log = settled(tmp_path)
    assert log.count(LATE) == 1 and log.count(KEPT_LINE) == 1


def test_a_process_that_opens_the_second_name_again_and_again_cannot_keep_the_run(tmp_path, hold_shim):
    (tmp_path / LOG).write_bytes(TEXT)
    second = str(tmp_path / "ACT.LOG.old")
    # Three of them, so that one is always about to open it again.
    loopers = [subprocess.Popen([sys.executable, "-c", (
        "import os, sys, time\n"
        "print('ready', flush=True)\n"
        "end = time.monotonic() + 120\n"
        "while time.monotonic() < end:\n"
        "    try:\n"
        "        os.close(os.open(sys.argv[1], os.O_RDONLY))\n"
        "    except FileNotFoundError:\n"
        "        pass\n"), second], stdout=subprocess.PIPE) for _ in range(3)]
    # A board that opens the log just before the rename gives the looper
    # the moment the second name stands while the run holds the old log.
    mark = tmp_path.parent / (tmp_path.name + ".board")
    env = program_env(TODAY, preload=[hold_shim], extra={"KBOARD_LATE": LATE.decode(), "KBOARD_MARK": str(mark)})
    try:
        for looper in loopers:
            assert looper.stdout.readline() == b"ready\n"
        got = timed_run(tmp_path, env)
    finally:
        for looper in loopers:
            looper.kill()
            looper.wait()
    # It ends (timed_run's time-out), with the whole tail carried in time
    # or saying what it left.
    assert got in ((0, b""), (6, held_message(tmp_path)))
    log = settled(tmp_path)
    assert b"EVENT 1" not in log and log.count(KEPT_LINE) == 1 and log.count(LATE) == 1
