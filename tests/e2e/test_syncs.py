"""What a run hands to the disk: a run that replaces the log syncs each file
it wrote once and a directory only after a name in it changed; a trial syncs
neither its working copy nor its dated file (the next run cuts a trial's
additions back to their recorded length whatever reached the disk)."""
import collections
import os
import re

from sweeps import DATED, LOG, WORK, read_calls, run_traced, sample_directory, skip_where_strace_cannot_trace

SYNC_CALLS = {"fsync", "fdatasync"}
# The calls that change a name in a directory.
NAMING_CALLS = {"rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "symlink", "mkdir"}
FD_PATH = re.compile(r"^\d+<([^>]*)>")


def synced_paths(calls):
    """The path of each sync call, in order."""
    return [FD_PATH.match(c.rest).group(1) for c in calls if c.name in SYNC_CALLS and FD_PATH.match(c.rest)]


def dated_syncs(d, calls):
    """The syncs of the dated file, which is made without a name (its
    descriptor's path is then the directory and "#" with its inode) and
    then linked to its name."""
    dated = re.compile(re.escape(d + "/") + "(" + re.escape(DATED) + "|#[0-9]+)")
    return [p for p in synced_paths(calls) if dated.match(p)]


def traced_run(tmp_path, options):
    d = sample_directory(str(tmp_path), {})
    trace = os.path.join(str(tmp_path), "trace")
    p = run_traced(d, trace, options)
    skip_where_strace_cannot_trace(p.returncode, p.stderr)
    assert p.returncode == 0, p.stderr
    return d, read_calls(trace)


def test_a_replacing_run_syncs_each_output_once_and_a_directory_only_after_a_change(strace, tmp_path):
    d, calls = traced_run(tmp_path, ["/E", "/D30", "/O"])
    counts = collections.Counter(synced_paths(calls))
    assert counts[os.path.join(d, WORK)] == 1
    assert len(dated_syncs(d, calls)) == 1
    # Between two syncs of the directory some name in it changed (or a file
    # was made in it).
    changed = True
    for c in calls:
        m = FD_PATH.match(c.rest)
        if c.name in SYNC_CALLS and m and m.group(1) == d:
            assert changed, "the directory is synced twice with nothing changed between"
            changed = False
        elif c.name in NAMING_CALLS or (c.name == "openat" and ("O_CREAT" in c.rest or "O_TMPFILE" in c.rest)):
            changed = True


def test_a_trial_syncs_neither_output(strace, tmp_path):
    d, calls = traced_run(tmp_path, ["/E", "/D30", "/O", "/T"])
    assert os.path.join(d, WORK) not in synced_paths(calls)
    assert dated_syncs(d, calls) == []
    assert os.path.exists(os.path.join(d, DATED)) and os.path.exists(os.path.join(d, LOG))
