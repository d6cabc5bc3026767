"""A file at the run record's name that the run did not write: never trusted,
never written over. A run that keeps a record of its own (it replaces the
log, or ages entries) does not start; a /T run without /D, which keeps none,
goes on and says so; a record of another log is told and replaced by the
run's own."""
import os

import pytest

from conftest import NOBODY, SEP, dos, run

LOG = dos("head", SEP, "03/01/94 EVENT 1", SEP, "03/02/94 JOHN on", SEP)
KEPT = dos("head", SEP, "03/02/94 JOHN on", SEP)
RECORD = "ACT.LOG.run"
OTHER_LOG = b"KADROVEN run record 2\nphase done\nlog 1 2 3 0 0\nend\n"


def planted(kind, d):
    """Plants a file of the kind at the record's name; returns what should
    stay there (bytes or a link target)."""
    path = d / RECORD
    if kind == "another user's file":
        path.write_bytes(b"a sysop's notes\n")
        os.chown(path, NOBODY, NOBODY)
    elif kind == "a symbolic link":
        (d / "notes").write_bytes(b"kept\n")
        os.symlink("notes", path)
    elif kind == "a file with other names":
        (d / "notes").write_bytes(b"kept\n")
        os.link(d / "notes", path)
    elif kind == "not a record":
        path.write_bytes(b"KADROVEN run record 1\nlog 1 2\n")
    elif kind == "the record of another log":
        path.write_bytes(OTHER_LOG)
    return os.readlink(path) if path.is_symlink() else path.read_bytes()


CASES = [
    ("another user's file", "the file belongs to another user"),
    ("a symbolic link", "a symbolic link"),
    ("a file with other names", "the file has other names (hard links)"),
    ("not a record", "not a record of this program"),
]


@pytest.mark.parametrize("kind,reason", CASES)
def test_a_run_that_keeps_a_record_does_not_start(tmp_path, kind, reason):
    if kind == "another user's file" and os.geteuid() != 0:
        pytest.skip("needs root to give the file to another user")
    (tmp_path / "ACT.LOG").write_bytes(LOG)
    there = planted(kind, tmp_path)
    before = sorted(os.listdir(tmp_path))
    for args in (["/E"], ["/E", "/D30", "/O", "/T"]):
        p = run(["ACT.LOG", *args], tmp_path)
        assert (p.returncode, p.stderr) == (6, f"KADROVEN ERROR: Cannot write {RECORD}: {reason}\n".encode())
        assert (tmp_path / "ACT.LOG").read_bytes() == LOG
        assert sorted(os.listdir(tmp_path)) == before
        path = tmp_path / RECORD
        assert (os.readlink(path) if path.is_symlink() else path.read_bytes()) == there
    # A trial without /D keeps no record: it goes on, and says so.
    p = run(["ACT.LOG", "/E", "/T"], tmp_path)
    assert (p.returncode, p.stderr) == (0, f"KADROVEN WARNING: {RECORD}: {reason}; not acted on\n".encode())
    path = tmp_path / RECORD
    assert (os.readlink(path) if path.is_symlink() else path.read_bytes()) == there


def test_a_record_of_another_log_is_told_and_not_acted_on(tmp_path):
    (tmp_path / "ACT.LOG").write_bytes(LOG)
    planted("the record of another log", tmp_path)
    p = run(["ACT.LOG", "/E"], tmp_path)
    assert (p.returncode, p.stderr) == \
        (0, f"KADROVEN WARNING: {RECORD}: the record of another log; not acted on\n".encode())
    assert (tmp_path / "ACT.LOG").read_bytes().startswith(KEPT)
    assert sorted(os.listdir(tmp_path)) == ["ACT.LOG"]
