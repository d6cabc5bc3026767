"""A power loss right after a run, and the runs after one that was cut off.

A run that ended has its files on the disk: a power loss right after it
leaves every name of the directories it changed, and every file it wrote,
as the run left them. The run is traced (strace -f -y -xx) and its calls
replayed on the model of the disk of the kill sweep (test_kill_sweep.py:
the names as of each directory's last sync, each file's size at its last
sync); at its end the model must hold on the disk what the run left. The
calls of a board the run waits for (a process of its own) are not the
run's and are left out; what that board wrote reaches the run's files only
through the run's own writes.

The scenes of a run (the replacement's: test_replacement_kills.py): the log
ends with a line still being written and the board adds to it after the
pass, so the replacement carries a tail; the same with a board that opened
the log just before the rename, whose lines are carried after it; a run of
another user, who can have no lease; that run with a board that writes to
the log just before the rename, whose lines the run carries once the
rename is done; that run on a log that is a symbolic link into another
directory, the log readable but not writable for the run
(so the old log gets no second name), whose rename into that directory
must reach the disk.

Runs after a cut-off one. A run is killed right after the old log's second
name is linked, or right after its working copy is renamed over the log
(and then a board that had the old log open writes to it), or once it has
carried what that board wrote to the new log, before it syncs it. A trial
finishes or takes back what the run left, and a power loss right after the
trial leaves what it finished on the disk (its own working copy aside: a
trial's output is not synced). Then the sysop rotates the log (the log
renamed, a new one begun) and the real run trims the new log; at the end
every file is as the same runs leave them when no run is cut off. Two more
runs after a kill, where a file the killed run left is in a directory the
record's own sync does not reach: the archive, made in the directory the
run starts in (not the log's), renamed into place just before the kill;
the old log's second name, beside the file a log's symbolic link stands
for."""
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import KADROVEN, NOBODY, SAMPLE_TODAY, build_shim, dos, faketime_env, open_directory, run
from sweeps import (ARC, DATED, EARLIER, LOG, OLD_LINK, RECORD, WORK, read_calls, run_traced, sample_directory,
                    skip_where_strace_cannot_trace, snapshot, strace_command, strace_env, write_files)
from test_kill_sweep import FULL, Disk, differences, split_args
import test_replacement_kills as replacement

BIG = ["-xx", "-s", str(1 << 22)]   # every byte of every write in the trace


# ---- the model of the disk, replayed from a trace ---------------------------------

def replay(trace, disks):
    """Replays the calls of the traced program (its first process and that
    process's threads) on each disk model of disks."""
    calls = read_calls(trace)
    ours = {calls[0].pid}
    for c in calls:
        if c.pid not in ours:
            continue
        m = re.fullmatch(r"(.*)\)\s+= (.*)", c.rest, re.S)
        if not m:
            continue
        args, ret = m.groups()
        if c.name in ("clone", "clone3") and "CLONE_THREAD" in args and re.match(r"\d+", ret):
            ours.add(int(re.match(r"\d+", ret).group(0)))
        plain = re.sub(r"<(?:\\x[0-9a-f]{2})*>(?:\(deleted\))?", "", args)
        for disk in disks:
            disk.apply(c.name, split_args(plain), ret)


def not_on_the_disk(disk, mine=()):
    """What a power loss now would undo in the model's directory: a name
    not as the directory's last sync has it, a file not as long as at its
    last sync. Names in mine are left out."""
    bad = []
    for name in sorted(set(disk.names) | set(disk.durable)):
        if name in mine:
            continue
        now, held = disk.names.get(name), disk.durable.get(name)
        if now is not held:
            bad.append(f"{os.path.basename(disk.d)}/{name}: " +
                       ("made or replaced, and the directory not synced since" if now is not None else
                        "removed, and the directory not synced since"))
        elif now.known and now.synced != len(now.data):
            bad.append(f"{os.path.basename(disk.d)}/{name}: {len(now.data)} bytes, "
                       f"{now.synced} of them synced")
    return bad


def model_agrees(disk):
    """The model's directory against the real one: names, and the bytes
    of the files it follows."""
    real = snapshot(disk.d)
    assert sorted(disk.names) == sorted(real), (disk.d, sorted(disk.names), sorted(real))
    for name, inode in disk.names.items():
        if inode.known and not os.path.islink(os.path.join(disk.d, name)):
            assert bytes(inode.data) == real[name].data, f"the model of {name} is wrong"


# ---- a power loss right after a run of the replacement's scenes -------------------------

# name -> (a board opens the log just before the rename, the run's user, the
# log a symbolic link into another directory)
RUN_SCENES = {"tail": (False, None, False), "a_board_at_the_rename": (True, None, False),
              "without_a_lease": (False, NOBODY, False), "a_late_board_without_a_lease": (True, NOBODY, False),
              "linked_elsewhere_without_a_lease": (False, NOBODY, True)}


@pytest.mark.parametrize("name", list(RUN_SCENES))
def test_a_power_loss_right_after_the_replacement_undoes_nothing(request, strace, hold_shim, name):
    late, user, elsewhere = RUN_SCENES[name]
    if user is not None and os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    top = open_directory()
    request.addfinalizer(lambda: shutil.rmtree(top, ignore_errors=True))
    program = str(request.getfixturevalue("program_for_anyone"))
    d, hold_dir, real = top / "bbs", top / "hold", top / "real"
    for sub in (d, hold_dir, real):
        sub.mkdir()
        os.chmod(sub, 0o777)
    log = d / replacement.LOG
    if elsewhere:
        # Root's log, which the run may read and rename over but not write:
        # no lease, and no second name for the old log.
        (real / replacement.LOG).write_bytes(replacement.LOG_TEXT + replacement.BEING_WRITTEN)
        os.chmod(real / replacement.LOG, 0o644)
        os.symlink(real / replacement.LOG, log)
    else:
        log.write_bytes(replacement.LOG_TEXT + replacement.BEING_WRITTEN)
        os.chmod(log, 0o666)
    dirs = [str(d), str(real)] if elsewhere else [str(d)]
    disks = [Disk(x, snapshot(x), cwd=str(d)) for x in dirs]
    trace = str(top / "trace")
    rc, err, held = replacement.run_with_addition(str(d), str(hold_dir), hold_shim, trace, BIG, late=late, user=user,
                                                  program=program, held_file=str(real / replacement.LOG)
                                                  if elsewhere else None)
    skip_where_strace_cannot_trace(rc, err)
    assert held and (rc, err) == (0, b""), err
    replay(trace, disks)
    for disk in disks:
        model_agrees(disk)
    assert [bad for disk in disks for bad in not_on_the_disk(disk)] == []
    # And the run did its work: the board's lines after the kept text.
    text, trailers = replacement.without_trailers((real if elsewhere else d).joinpath(replacement.LOG).read_bytes())
    assert (text, trailers) == (replacement.expected(str(hold_dir)), 1)


# ---- the runs after one cut off ----------------------------------------------------

TRIAL_E = ("/T", "/E")
ROTATED = "ACTIVITY.001"
# What a board that had the old log open writes to it after the rename.
LATE = dos("12/21/26 23:58:10  Node 2  IRA VOSS logged on at 9600 bps  [20]", "    Logged off at 23:59",
           "--------------------")
NEW_LOG = dos("--------------------", "12/22/26 09:00:00  Node 1  NEW LOG CALLER logged on at 2400 bps  [20]",
              "    Logged off at 09:10", "--------------------")
# name -> (the call after which the run is killed, what a board writes to
# the old log then)
CUT_SCENES = {"after_the_second_name": ("linkat:" + OLD_LINK, None),
              "after_the_rename": ("rename:" + WORK, LATE),
              # The board's lines carried to the new log, not yet synced.
              "before_the_carried_lines_are_synced": ("fsync:/" + LOG, LATE)}


@pytest.fixture(scope="session")
def fault_shim(shared_dir):
    return str(build_shim("fault", shared_dir))


def run_plain(d, options, shim=None, variables=None):
    """The program on LOG in d as a traced run has it (the zone UTC, the
    umask 022), with the fault shim and its variables when given."""
    return run([LOG, *options], d, SAMPLE_TODAY, preload=[shim] if shim else (),
               extra_env={"TZ": "UTC0", **(variables or {})}, umask=0o022)


def rotate(d):
    """The sysop puts the log aside and a new one begins."""
    os.rename(os.path.join(d, LOG), os.path.join(d, ROTATED))
    write_files(d, {LOG: NEW_LOG})   # the board's, as the old one


def then_trial_rotation_and_real_run(d, trial=None):
    """A trial (or trial(d), which makes it), the log rotated, the real run."""
    p = trial(d) if trial else run_plain(d, TRIAL_E)
    assert (p.returncode, p.stderr) == (0, b""), p.stderr
    rotate(d)
    q = run_plain(d, FULL)
    assert (q.returncode, q.stderr) == (0, b""), q.stderr


@pytest.mark.parametrize("name", list(CUT_SCENES))
def test_the_runs_after_one_cut_off_finish_it_durably_and_are_not_blocked(strace, tmp_path, fault_shim, name):
    kill, late = CUT_SCENES[name]
    base = str(tmp_path)
    board = {"KFAULT_OLD": late.decode()} if late else {}
    # The same runs, none cut off (a run killed before its rename is as
    # none made).
    clean = sample_directory(base, {DATED: EARLIER})
    if late:
        p = run_plain(clean, FULL, fault_shim, board)
        assert (p.returncode, p.stderr) == (0, b""), p.stderr
    then_trial_rotation_and_real_run(clean)

    d = sample_directory(base, {DATED: EARLIER})
    p = run_plain(d, FULL, fault_shim, {"KFAULT_KILL": kill, **board})
    assert p.returncode == -9, p.stderr
    if late:
        # The board waited for the run's lease on the old log, and writes
        # once the run is gone.
        deadline = time.monotonic() + 30
        while not open(os.path.join(d, OLD_LINK), "rb").read().endswith(late):
            assert time.monotonic() < deadline, "the board did not write"
            time.sleep(0.01)
    assert RECORD in os.listdir(d)
    disk = Disk(d, snapshot(d))
    if kill.startswith("fsync:"):
        # What the killed run carried and did not sync is not on the disk.
        disk.names[LOG].synced -= len(late)
        assert disk.names[LOG].data.endswith(late)
    undone = []

    def traced_trial(d):
        """The trial, traced and replayed: what a power loss right after it
        would undo (its working copy aside) goes to undone."""
        trace = d + ".trace"
        q = run_traced(d, trace, TRIAL_E, BIG)
        skip_where_strace_cannot_trace(q.returncode, q.stderr)
        replay(trace, [disk])
        model_agrees(disk)
        undone.extend(not_on_the_disk(disk, mine={WORK}))
        return q

    then_trial_rotation_and_real_run(d, trial=traced_trial)
    assert undone == [], "a power loss right after the trial undoes what it finished"
    assert differences(snapshot(d), snapshot(clean)) == []


def test_an_archive_found_written_is_on_the_disk_before_the_dated_file_goes(strace, tmp_path, fault_shim):
    """The archive goes to the directory the run is started in, the dated
    file beside the log: a run killed right after its archive's rename (its
    directory not yet synced) leaves the next run to find the entry holding
    the dated file, and to remove the dated file only once the archive's
    new name is on the disk."""
    work, bbs = tmp_path / "work", tmp_path / "bbs"
    work.mkdir()
    d = sample_directory(str(tmp_path), {})
    os.rename(d, bbs)
    log = "../bbs/" + LOG
    options = ("/E", "/D30", "/O", "/Z" + ARC)
    p = run([log, *options], work, SAMPLE_TODAY, preload=[fault_shim],
            extra_env={"TZ": "UTC0", "KFAULT_KILL": "rename:" + ARC}, umask=0o022)
    assert p.returncode == -9, p.stderr
    assert sorted(os.listdir(work)) == [ARC] and DATED in os.listdir(bbs) and RECORD in os.listdir(bbs)
    disks = [Disk(str(x), snapshot(str(x)), cwd=str(work)) for x in (work, bbs)]
    del disks[0].durable[ARC]   # renamed by the killed run, its directory not synced since
    trace = str(tmp_path / "trace")
    cmd = strace_command(trace, [KADROVEN, log, *TRIAL_E], faketime_env(SAMPLE_TODAY), BIG)
    q = subprocess.run(cmd, cwd=work, env=strace_env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120, umask=0o022)
    skip_where_strace_cannot_trace(q.returncode, q.stderr)
    assert (q.returncode, q.stderr) == (0, b""), q.stderr
    assert DATED not in os.listdir(bbs)
    replay(trace, disks)
    for disk in disks:
        model_agrees(disk)
    assert [bad for disk in disks for bad in not_on_the_disk(disk, mine={WORK})] == []


def test_the_second_name_of_a_log_linked_elsewhere_goes_for_good(strace, tmp_path, fault_shim):
    """The log a symbolic link into another directory, where its second
    name is made: a run killed right after that link is taken back by the
    next, and the second name's removal is on the disk before the record
    goes (else a power loss brings back a name that blocks the runs once
    the log is rotated)."""
    bbs, real = tmp_path / "bbs", tmp_path / "real"
    os.rename(sample_directory(str(tmp_path), {}), real)
    bbs.mkdir()
    os.symlink(real / LOG, bbs / LOG)
    p = run_plain(str(bbs), FULL, fault_shim, {"KFAULT_KILL": "linkat:" + OLD_LINK})
    assert p.returncode == -9, p.stderr
    assert OLD_LINK in os.listdir(real) and RECORD in os.listdir(bbs)
    disks = [Disk(str(x), snapshot(str(x)), cwd=str(bbs)) for x in (bbs, real)]
    trace = str(tmp_path / "trace")
    q = run_traced(str(bbs), trace, TRIAL_E, BIG)
    skip_where_strace_cannot_trace(q.returncode, q.stderr)
    assert (q.returncode, q.stderr) == (0, b""), q.stderr
    assert sorted(os.listdir(real)) == [LOG]
    replay(trace, disks)
    for disk in disks:
        model_agrees(disk)
    assert [bad for disk in disks for bad in not_on_the_disk(disk, mine={WORK})] == []
