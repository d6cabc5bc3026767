"""Whatever run comes next finishes or takes back the one before it.

A run cut off or failed leaves its record beside the log (LOG.run). The run
after it need not be the same command on the same day: it may be the next
night's, a trial (/T), one without /D, one without /Z (or with one where the
command had none), or a run of another log of the same directory. Each of
them first finishes exactly the recorded intent, or takes it back, and then
makes its own pass; a run refused at its start changes nothing, the record
included.

Follow-ups of the kill sweep (test_a_run_cut_off_*): every state the kill
sweep and the power-loss model of test_kill_sweep.py make (a kill at each
call of the run path that changes a file; each distinct state of the disk
after a power loss) is made five times over, and each is followed by one of:
the next day's run of the scene's command, a trial of it, the command
without /D (and /O, /Z), a trial without /D (it keeps no record of its own),
the command without /Z (with /Z where it has none). After the follow-up:
exit 0 and no message, every line in exactly one place, no stray file, modes
and owners as clean runs leave them (a record a trial leaves counts by its
presence). What clean runs leave: once the log was replaced, the cut-off
run's command made whole and then the follow-up; while the log at its path
is the one the cut-off run read, the follow-up alone on the scene (for a
cut-off trial, also: the trial made whole, then the follow-up; for a run cut
off after a trial, also: the follow-up on the scene without the trial, which
that run may have taken back before it was cut off).

Two logs of one directory (ACTIVITY.LOG, NODE2.LOG, one archive): a run of
one cut off, the other's run, then each again. A trial in the evening and
the real run after midnight. Runs refused at their start beside the record
of an unfinished run."""
import concurrent.futures
import os
import re
import shutil

import pytest

from conftest import SAMPLE, SAMPLE_TODAY, run
from sweeps import (ARC, DATED, EARLIER, LOG, OLD_LINK, OLDER, RECORD, Call, File, entries, run_in,
                    sample_directory, snapshot, zip_bytes)
from test_kill_sweep import (FULL, NEXT_DAY, REAL, SCENES, TRIAL, Scene, WORKERS, Unmodelled, as_on_the_disk,
                             differences, killed_at, moments, prepared, read_or_none, reference,
                             traced_whole)


# ---- the follow-ups ----------------------------------------------------------------

def follow_ups(scene):
    """The runs that may follow the scene's cut-off run: name -> (options,
    day)."""
    again = scene.again
    real = tuple(o for o in again if o != "/T")
    no_d = tuple(o for o in again if not o.startswith(("/D", "/O", "/Z"))) or ("/E",)
    has_z = any(o.startswith("/Z") for o in again)
    other_z = tuple(o for o in again if not o.startswith("/Z")) if has_z else again + ("/Z" + ARC,)
    return {"next_day": (again, NEXT_DAY), "trial": (("/T",) + real, SAMPLE_TODAY),
            "no_D": (no_d, SAMPLE_TODAY), "trial_no_D": (("/T",) + no_d, SAMPLE_TODAY),
            "other_Z": (other_z, SAMPLE_TODAY)}


def left_by(scene, runs, base):
    """The directory clean runs (options, day) leave on the scene's files."""
    d = sample_directory(base, scene.files)
    for options, today in runs:
        p = run_in(d, options, today)
        assert (p.returncode, p.stderr) == (0, b""), (options, today, p.stderr)
    files = snapshot(d)
    shutil.rmtree(d)
    return files


def clean_candidates(scene, follow, base):
    """What clean runs may leave after the scene's cut-off run and the
    follow-up: (while the log is the one read: a list of results, once it was
    replaced: the one result)."""
    before = [(o, SAMPLE_TODAY) for o in scene.before]
    killed = (scene.killed, SAMPLE_TODAY)
    prefixes = [before]
    if "/T" in scene.killed:
        prefixes.append(before + [killed])      # the trial made whole
    if any("/T" in o for o in scene.before):
        prefixes.append([])                      # the earlier trial taken back
    kept = [left_by(scene, p + [follow], base) for p in prefixes]
    return kept, left_by(scene, before + [killed, follow], base)


def masked(files):
    """files with the run's record by its presence alone: a trial's record
    stays, and names its files by their device and inode."""
    return {n: File(b"", f.mode, f.owner) if n == RECORD else f for n, f in files.items()}


def judged(d, log_kept, candidates, rc, stderr):
    """What is wrong after the follow-up in d; log_kept: the state before the
    follow-up held the log the cut-off run read at the log's path."""
    kept, replaced = candidates
    bad = []
    text = stderr.decode(errors="replace").strip()
    if rc != 0:
        bad.append(f"the follow-up ended {rc}" + (f": {text}" if text else ""))
    elif text:
        bad.append(f"the follow-up said: {text}")
    if "Sanitizer" in text or "runtime error" in text:
        bad.append("a sanitizer report")
    got = masked(snapshot(d))
    found = [differences(got, masked(want)) for want in (kept if log_kept else [replaced])]
    return bad if any(not f for f in found) else bad + min(found, key=len)


# ---- the states a cut-off run leaves ----------------------------------------------

class States:
    """The states of a scene: kills at each state-changing call, and the
    distinct states of the disk after a power loss, each made anew in a new
    directory on demand."""

    def __init__(self, scene, base):
        self.scene, self.base = scene, base
        self.ref = reference(lambda: prepared(scene, base), scene.killed)
        self.keys = [("kill", pt) for pt in self.ref.points]
        self.moments = {}
        d, files, trace = traced_whole(scene, base)
        try:
            found, _ = moments(d, files, trace)
        except Unmodelled:
            found = {}   # a run the model cannot replay: its kills alone
        shutil.rmtree(d)
        os.unlink(trace)
        first = {}
        for point in self.ref.points + ["end"]:
            if point in found:
                first.setdefault(found[point].key, point)
        for point in first.values():
            self.moments[point] = found[point]
            self.keys.append(("power loss", point))

    def make(self, key):
        """A new directory in the state key; returns it and what the state
        is, in words."""
        kind, point = key
        scene = self.scene
        if point == "end":
            d = prepared(scene, self.base)
            p = run_in(d, scene.killed)
            assert p.returncode == 0, p.stderr
            what = "after the run's last call"
        else:
            d, what = killed_at(lambda: prepared(scene, self.base), scene.killed, self.ref, *point)
            what = "at " + what
        if kind == "power loss":
            as_on_the_disk(d, self.moments[point])
        return d, f"{kind} {what}"


def follow_case(states, key, follow, candidates, original):
    """One state, then one follow-up: (complaints, what)."""
    d, what = states.make(key)
    state_log = read_or_none(os.path.join(d, LOG))
    options, today = follow
    q = run_in(d, options, today)
    complaints = judged(d, state_log == original, candidates, q.returncode, q.stderr)
    if complaints:
        return complaints, f"{what} [left in {d}]"
    shutil.rmtree(d)
    return [], what


@pytest.mark.parametrize("name", list(SCENES))
def test_a_run_cut_off_is_finished_or_taken_back_by_any_next_run(name, strace, tmp_path):
    """Each state the scene's run can be cut off in, then each follow-up."""
    scene = SCENES[name]
    base = str(tmp_path)
    original = open(SAMPLE, "rb").read()
    follows = follow_ups(scene)
    candidates = {f: clean_candidates(scene, run_, base) for f, run_ in follows.items()}
    states = States(scene, base)

    cases = [(key, f) for key in states.keys for f in follows]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda c: follow_case(states, c[0], follows[c[1]], candidates[c[1]], original),
                                cases))
    broken = [f"{what}, then the {f} run {' '.join(follows[f][0])}:\n      " + "\n      ".join(c)
              for (_, f), (c, what) in zip(cases, results) if c]
    summary = (f"next runs {name}: {len(states.keys)} states ({len(states.moments)} of a power loss), "
               f"each followed by {', '.join(follows)}: {len(cases)} follow-ups, {len(broken)} broken")
    print(summary)
    assert not broken, summary + "\n" + "\n".join(broken)


# ---- a state to start from ----------------------------------------------------------

def cut_off(make, options, at):
    """A directory make() makes, where a run of LOG with options was killed
    as it made the first call for which at(call) holds (a call that changes
    a file); returns it and what the call was."""
    ref = reference(make, options, until=at)
    assert ref.points, "the run makes no call that changes a file"
    d, what = killed_at(make, options, ref, *ref.points[-1])
    name, rest = what.split("#")[0], what.split(": ", 1)[1]
    assert at(Call(0, name, rest)), f"the run never made the call meant; killed at {what}"
    return d, what


def in_archive_step(c):
    """The sync of the archive's temporary: the new archive is whole, not yet
    in place, the dated file still beside the log."""
    return c.name in ("fsync", "fdatasync") and re.search(rf"[</]{re.escape(ARC)}\.", c.rest) is not None


def at_replacement(c):
    """The rename of the working copy over the log: the old log has its
    second name."""
    return c.name in ("rename", "renameat", "renameat2") and f'"{LOG}"' in c.rest and "act_new" in c.rest


# ---- two logs of one directory -------------------------------------------------

NODE2 = "NODE2.LOG"
NODE2_OPTIONS = ("/E", "/D20", "/O", "/Z" + ARC)   # its own dated file, the same archive


def run_node2(d):
    return run([NODE2, *NODE2_OPTIONS], d, SAMPLE_TODAY, extra_env={"TZ": "UTC0"}, umask=0o022)


@pytest.mark.parametrize("at", [in_archive_step, at_replacement], ids=["archive_step", "replacement"])
def test_two_logs_of_one_directory_keep_their_records_apart(strace, tmp_path, at):
    """ACTIVITY.LOG's run is cut off; NODE2.LOG's run comes next and leaves
    that run's record and second name as they are; then each log's run again.
    Each ends 0 without a word, and the directory is what clean runs of the
    two leave, every line in one place, nothing left beside the logs."""
    base = str(tmp_path)
    sample = open(SAMPLE, "rb").read()
    make = lambda: sample_directory(base, {NODE2: sample})
    d, what = cut_off(make, FULL, at)
    replaced = read_or_none(os.path.join(d, LOG)) != sample
    left = {n: (os.lstat(os.path.join(d, n)).st_ino, open(os.path.join(d, n), "rb").read())
            for n in (RECORD, OLD_LINK) if os.path.exists(os.path.join(d, n))}
    assert RECORD in left, f"killed {what}, the run left no record: {sorted(os.listdir(d))}"
    p = run_node2(d)
    assert (p.returncode, p.stderr) == (0, b""), what
    assert {n: (os.lstat(os.path.join(d, n)).st_ino, open(os.path.join(d, n), "rb").read())
            for n in left if os.path.exists(os.path.join(d, n))} == left, \
        f"NODE2.LOG's run changed ACTIVITY.LOG's files (killed {what})"
    for p in (run_in(d, FULL), run_node2(d)):
        assert (p.returncode, p.stderr) == (0, b""), what
    # Clean runs: the cut-off run made whole once it replaced the log (taken
    # back before), the other log's run, each again.
    want = make()
    for p in ([run_in(want, FULL)] if replaced else []) + [run_node2(want), run_in(want, FULL), run_node2(want)]:
        assert (p.returncode, p.stderr) == (0, b"")
    assert differences(snapshot(d), snapshot(want)) == [], what


# ---- a trial in the evening, the real run after midnight ------------------------------

EVENING, AFTER_MIDNIGHT, NEXT_NIGHT = "2026-12-22 22:00:00", "2026-12-23 00:30:00", "2026-12-24 00:30:00"


@pytest.mark.parametrize("files,trial,real", [
    ({}, TRIAL, REAL),
    ({}, TRIAL[:-1], REAL[:-1]),
    ({DATED: EARLIER}, TRIAL[:-1], REAL[:-1]),
    ({ARC: zip_bytes({"OLDER.LOG": OLDER, DATED: EARLIER})}, TRIAL, REAL),
], ids=["archived", "dated_file", "dated_file_there", "archive_entry_there"])
def test_a_trial_in_the_evening_and_the_real_run_after_midnight_store_each_entry_once(tmp_path, files, trial, real):
    """The trial adds to the evening's dated file (or its archive entry), the
    real run after midnight to the next day's: it takes the trial's additions
    back, and leaves what it alone leaves."""
    base = str(tmp_path)
    scene = Scene(files, trial, real)
    both = left_by(scene, [(trial, EVENING), (real, AFTER_MIDNIGHT)], base)
    alone = left_by(scene, [(real, AFTER_MIDNIGHT)], base)
    assert differences(both, alone) == []


def test_a_run_without_d_leaves_a_trial_that_the_next_real_run_takes_back(tmp_path):
    """A run without /D after midnight leaves the evening trial's archive
    entry as the trial left it; the real run of the next night takes it
    back."""
    base = str(tmp_path)
    scene = SCENES["fresh"]
    trial = left_by(scene, [(TRIAL, EVENING)], base)
    d = sample_directory(base, {})
    for options, today in ((TRIAL, EVENING), (("/E",), AFTER_MIDNIGHT)):
        p = run_in(d, options, today)
        assert (p.returncode, p.stderr) == (0, b""), options
    assert entries(snapshot(d)[ARC].data) == entries(trial[ARC].data)
    assert RECORD in os.listdir(d)
    p = run_in(d, REAL, NEXT_NIGHT)
    assert (p.returncode, p.stderr) == (0, b"")
    alone = left_by(scene, [(("/E",), AFTER_MIDNIGHT), (REAL, NEXT_NIGHT)], base)
    assert differences(snapshot(d), alone) == []


# ---- a run refused at its start -----------------------------------------------------

# Runs that end at their start, and what makes them end (a name planted
# beside the log: a link to nowhere).
REFUSED = [
    ((), 1, None),                                  # no option
    (("/E", "/D29", "/O"), 3, "112226.LOG"),        # the dated file cannot be used
    (("/D30", "/O", "/Z~"), 4, None),               # a bad archive name
    (("/D3O",), 5, None),                           # a bad date
    (("/D30", "/O", "/ZNONE\\" + ARC), 6, None),    # no directory for the archive
]


def identities(d):
    """The files of d: name -> (inode, bytes or link target, mode, owner)."""
    return {name: (os.lstat(os.path.join(d, name)).st_ino, f.data, f.mode, *f.owner)
            for name, f in snapshot(d).items()}


def unfinished(state, base):
    """A directory with the record of an unfinished run beside the log, and
    the runs that, made whole, stand for it (none: it is to be taken back)."""
    if state == "a_trial":
        d = sample_directory(base, {})
        assert run_in(d, TRIAL).returncode == 0
        return d, [TRIAL]
    d, _ = cut_off(lambda: sample_directory(base, {}), FULL,
                   in_archive_step if state == "cut_off_in_the_archive_step" else at_replacement)
    return d, [] if read_or_none(os.path.join(d, LOG)) == open(SAMPLE, "rb").read() else [FULL]


@pytest.mark.parametrize("state", ["a_trial", "cut_off_in_the_archive_step", "cut_off_at_the_replacement"])
def test_a_run_refused_at_its_start_leaves_an_unfinished_run_to_the_next(strace, tmp_path, state):
    """Beside the log, the record of a whole trial or of a run cut off. A
    refused run ends with its code and changes nothing, the record included;
    then a good run finishes or takes back the unfinished one and leaves
    what clean runs leave."""
    base = str(tmp_path)
    good = REAL if state == "a_trial" else FULL
    wrong = []
    for options, code, plant in REFUSED:
        d, runs = unfinished(state, base)
        assert RECORD in os.listdir(d), sorted(os.listdir(d))
        said = " ".join(options) or "no option"
        if plant:
            os.symlink("nowhere", os.path.join(d, plant))
        before = identities(d)
        p = run_in(d, options)
        if p.returncode != code:
            wrong.append(f"{said}: exit {p.returncode}, not {code}: {p.stderr!r}")
        after = identities(d)
        if after != before:
            changed = sorted(n for n in before.keys() | after.keys() if before.get(n) != after.get(n))
            wrong.append(f"{said} (exit {p.returncode}) changed {', '.join(changed)}")
        if plant:
            os.unlink(os.path.join(d, plant))
        p = run_in(d, good)
        if (p.returncode, p.stderr) != (0, b""):
            wrong.append(f"after {said}, the good run ended {p.returncode}: {p.stderr!r}")
            continue
        want = left_by(SCENES["fresh"], [(o, SAMPLE_TODAY) for o in runs + [good]], base)
        wrong += [f"after {said} and the good run: {c}" for c in differences(snapshot(d), want)]
    assert not wrong, "\n".join(wrong)
