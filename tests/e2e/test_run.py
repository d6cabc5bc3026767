"""The whole run: what stands at the log's path afterwards, what happens to
the working copy, the dated file and the archive, and the failures."""
import os
import subprocess
import zipfile

import pytest

from conftest import NOBODY, SEP, dos, limit_file_size, run, split_trailer, trailer

LOG = dos("head", SEP, "01/01/94 aged", "x", SEP, "03/01/94 EVENT", SEP, "03/02/94 kept", SEP)
KEPT = dos("head", SEP, "03/02/94 kept", SEP)
AGED = dos("01/01/94 aged", "x", SEP)
SAVED_LINE = "      Log entries dated on or before 02/12/94 saved in file 021294.LOG"
ZIP_LINE = "      File 021294.LOG moved into archive file LOGS.ZIP"


def unzip_list(path):
    p = subprocess.run(["unzip", "-Z1", str(path)], capture_output=True, check=True)
    return p.stdout.decode().split()


def unzip_read(path, name):
    subprocess.run(["unzip", "-tq", str(path)], check=True, capture_output=True)
    return subprocess.run(["unzip", "-p", str(path), name], capture_output=True, check=True).stdout


LEAVES = [
    # /T, /D, /O, /Z: log path holds, working copy holds, dated file, archive
    ("", "", "", "", "trimmed", None, None, None),
    ("/T", "", "", "", "log", "trimmed", None, None),
    ("", "", "/O", "/ZLOGS.ZIP", "trimmed", None, None, None),
    ("", "/D30", "", "", "trimmed", None, None, None),
    ("/T", "", "", "/ZLOGS.ZIP", "log", "trimmed", None, None),
    ("", "/D30", "/O", "", "trimmed", None, "aged", None),
    ("/T", "/D30", "/O", "", "log", "trimmed", "aged", None),
    ("", "/D30", "/O", "/ZLOGS.ZIP", "trimmed", None, None, "aged"),
    ("/T", "/D30", "/O", "/ZLOGS.ZIP", "log", "trimmed", None, "aged"),
]


@pytest.mark.parametrize("t,d,o,z,at_log,working,dated,archive", LEAVES)
def test_what_the_run_leaves_behind(work, t, d, o, z, at_log, working, dated, archive):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(["ACT.LOG", "/E"] + [a for a in (t, d, o, z) if a], work)
    warned = ([b"KADROVEN WARNING: /O has no effect without /D\n"] if o and not d else []) + \
        ([b"KADROVEN WARNING: /Z has no effect without /D and /O\n"] if z and not (d and o) else [])
    assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"".join(warned))
    aged_out = bool(d)
    kept = KEPT if aged_out else dos("head", SEP, "01/01/94 aged", "x", SEP, "03/02/94 kept", SEP)
    files = [ZIP_LINE, SAVED_LINE] if (d and o and z) else [SAVED_LINE] if (d and o) else []
    trimmed = kept + trailer(9, len(kept.split(b"\n")) - 1, files)

    def holds(what):
        return {"trimmed": trimmed, "log": LOG, "aged": AGED}[what]

    assert (work / "ACT.LOG").read_bytes() == holds(at_log)
    assert (work / "act_new.LOG").read_bytes() == holds(working) if working else not (work / "act_new.LOG").exists()
    assert (work / "021294.LOG").read_bytes() == holds(dated) if dated else not (work / "021294.LOG").exists()
    if archive:
        assert unzip_list(work / "LOGS.ZIP") == ["021294.LOG"]
        assert unzip_read(work / "LOGS.ZIP", "021294.LOG") == holds(archive)
        with zipfile.ZipFile(work / "LOGS.ZIP") as zf:
            assert zf.getinfo("021294.LOG").compress_type == zipfile.ZIP_DEFLATED
    else:
        assert not (work / "LOGS.ZIP").exists()


def test_runs_merge_into_the_archive_and_a_trial_is_taken_back_first(work):
    (work / "ACT.LOG").write_bytes(LOG)
    (work / "021294.LOG").write_bytes(b"saved earlier\r\n")
    subprocess.run(["zip", "-q", "-m", "LOGS.ZIP", "ACT.LOG", "021294.LOG"], cwd=work, check=True)  # Info-ZIP
    (work / "ACT.LOG").write_bytes(LOG)
    # A trial, a trial again and the real run: what a trial added is taken
    # back by the next run that adds there, so the log's aged entries are in
    # the entry once, after what it held before the first trial.
    for args in (["/T"], ["/T"], []):
        p = run(["ACT.LOG", "/D30", "/O", "/ZLOGS.ZIP", *args], work)
        assert p.returncode == 0, p.stderr
        assert unzip_read(work / "LOGS.ZIP", "021294.LOG") == b"saved earlier\r\n" + AGED
        assert (work / "ACT.LOG.run").exists() == bool(args)   # a trial's record stays
    assert sorted(unzip_list(work / "LOGS.ZIP")) == ["021294.LOG", "ACT.LOG"]
    assert unzip_read(work / "LOGS.ZIP", "ACT.LOG") == LOG
    assert sorted(os.listdir(work)) == ["ACT.LOG", "LOGS.ZIP"]


def test_an_archive_pattern_is_only_a_name(work):
    (work / "ARC").mkdir()
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(["ACT.LOG", "/D30", "/O", "/ZARC\\A;B $(X) 'Q'.ZIP"], work)
    assert p.returncode == 0, p.stderr
    assert unzip_read(work / "ARC" / "A;B $(X) 'Q'.ZIP", "021294.LOG") == AGED
    assert b"moved into archive file ARC\\A;B $(X) 'Q'.ZIP\r\n" in (work / "ACT.LOG").read_bytes()


def test_a_dated_file_of_an_earlier_run_is_kept(work):
    (work / "ACT.LOG").write_bytes(LOG)
    (work / "021294.LOG").write_bytes(b"saved by the first run\r\n")
    p = run(["ACT.LOG", "/D30"], work)  # without /O: nothing is saved, nothing removed
    assert p.returncode == 0, p.stderr
    assert (work / "021294.LOG").read_bytes() == b"saved by the first run\r\n"


def test_a_log_behind_a_link(work):
    (work / "real").mkdir()
    (work / "real" / "ACT.LOG").write_bytes(LOG)
    os.symlink("real/ACT.LOG", work / "ACT.LOG")
    p = run(["ACT.LOG", "/E", "/D30"], work)
    assert p.returncode == 0, p.stderr
    assert os.path.islink(work / "ACT.LOG")
    assert split_trailer((work / "real" / "ACT.LOG").read_bytes())[0] == KEPT


def test_the_trimmed_log_keeps_mode_and_owner(work):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the log another owner")
    (work / "ACT.LOG").write_bytes(LOG)
    os.chmod(work / "ACT.LOG", 0o604)
    os.chown(work / "ACT.LOG", 1234, 4321)
    p = run(["ACT.LOG", "/E"], work)
    assert p.returncode == 0, p.stderr
    st = os.stat(work / "ACT.LOG")
    assert (st.st_mode & 0o777, st.st_uid, st.st_gid) == (0o604, 1234, 4321)


# ---- failures --------------------------------------------------------------

@pytest.mark.parametrize("aged,kept,failing", [(10, 20000, "act_new.LOG"), (20000, 10, "021294.LOG")])
def test_a_write_that_fails(work, aged, kept, failing):
    # More than a buffer's worth goes to the failing file, so the write fails
    # during the pass.
    log = dos("head", SEP, *(["01/01/94 aged", SEP] * aged), *(["03/01/94 kept", SEP] * kept))
    (work / "ACT.LOG").write_bytes(log)
    (work / "021294.LOG").write_bytes(b"earlier\r\n")
    p = run(["ACT.LOG", "/D30", "/O", "/ZLOGS.ZIP"], work, preexec_fn=limit_file_size(100000))
    assert (p.returncode, p.stderr) == (6, f"KADROVEN ERROR: Cannot write {failing}: File too large\n".encode())
    assert (work / "ACT.LOG").read_bytes() == log
    assert not (work / "act_new.LOG").exists()
    assert (work / "021294.LOG").read_bytes() == b"earlier\r\n"
    assert not (work / "LOGS.ZIP").exists()


def test_a_new_dated_file_goes_when_a_write_fails(work):
    log = dos("head", SEP, *(["01/01/94 aged", SEP] * 5), *(["03/01/94 kept " * 5, SEP] * 20))
    (work / "ACT.LOG").write_bytes(log)
    p = run(["ACT.LOG", "/D30", "/O"], work, preexec_fn=limit_file_size(1000))
    assert (p.returncode, p.stderr) == (6, b"KADROVEN ERROR: Cannot write act_new.LOG: File too large\n")
    assert sorted(os.listdir(work)) == ["ACT.LOG"]


@pytest.mark.parametrize("archive,reason", [
    ("NOWHERE\\LOGS.ZIP", "NOWHERE/LOGS.ZIP: No such file or directory"),
    ("021294.LOG", None),  # the dated file itself
    ("NOTZIP.ZIP", None),
])
def test_an_archive_that_cannot_take_the_dated_file_stops_the_run_at_its_start(work, archive, reason):
    (work / "ACT.LOG").write_bytes(LOG)
    (work / "NOTZIP.ZIP").write_bytes(b"not an archive\r\n")
    p = run(["ACT.LOG", "/E", "/D30", "/O", "/Z" + archive], work)
    assert p.returncode == 6
    assert p.stderr.startswith(b"KADROVEN ERROR: Cannot archive 021294.LOG: "), p.stderr
    if reason:
        assert p.stderr == f"KADROVEN ERROR: Cannot archive 021294.LOG: {reason}\n".encode()
    # Nothing changed: the log as it was, no dated file, no working copy.
    assert (work / "ACT.LOG").read_bytes() == LOG
    assert sorted(os.listdir(work)) == ["ACT.LOG", "NOTZIP.ZIP"]


def test_a_rename_that_cannot_happen(work):
    # The link's target lies on another file system.
    target = "/dev/shm/kadroven-test-%d.LOG" % os.getpid()
    if os.stat("/dev/shm").st_dev == os.stat(work).st_dev:
        pytest.skip("no second file system")
    with open(target, "wb") as f:
        f.write(LOG)
    try:
        os.symlink(target, work / "ACT.LOG")
        p = run(["ACT.LOG", "/E"], work)
        assert (p.returncode, p.stderr) == (6, b"KADROVEN ERROR: Cannot replace ACT.LOG: Invalid cross-device link\n")
        with open(target, "rb") as f:
            assert f.read() == LOG
        # Taken back at once: nothing of the run is left.
        assert sorted(os.listdir(work)) == ["ACT.LOG"]
    finally:
        os.unlink(target)


def test_a_directory_the_run_may_not_write(open_scratch, program_for_anyone):
    # Root ignores permission bits: run as an unprivileged user.
    logs = open_scratch / "logs"
    logs.mkdir()
    (logs / "ACT.LOG").write_bytes(LOG)
    os.chmod(logs, 0o555)
    p = run(["logs/ACT.LOG", "/E"], open_scratch, program=program_for_anyone, user=NOBODY)
    assert (p.returncode, p.stderr) == (3, b"KADROVEN ERROR: Cannot open logs/act_new.LOG: Permission denied\n")
    assert (logs / "ACT.LOG").read_bytes() == LOG


@pytest.mark.parametrize("args,code", [
    (["/D30", "/O", "/NA B"], 0),          # not refused: the finishing runs (see below)
    (["/D30X", "/O"], 5),
    (["/D30", "/O", "/N "], 4),
    (["/D30", "/O", "/ZNOWHERE\\LOGS.ZIP"], 6),
    (["/D30", "/O", "/ZLOGS.ZIP"], 3),     # the working copy's name stands for a directory
], ids=["a_run_that_starts", "a_bad_day_count", "a_bad_name", "an_archive_it_cannot_write", "no_working_copy"])
def test_a_run_refused_at_its_start_leaves_the_record_and_what_it_names(work, args, code):
    """A trial leaves its additions and its record; a run refused at its
    start changes neither (the checks come before the finishing); one that
    starts takes the trial's additions back first."""
    (work / "ACT.LOG").write_bytes(LOG)
    assert run(["ACT.LOG", "/T", "/D30", "/O"], work).returncode == 0
    (work / "act_new.LOG").unlink()
    if code == 3:
        (work / "act_new.LOG").mkdir()
    before = {n: (work / n).read_bytes() for n in os.listdir(work) if (work / n).is_file()}
    assert sorted(before) == ["021294.LOG", "ACT.LOG", "ACT.LOG.run"]
    p = run(["ACT.LOG", *args], work)
    assert p.returncode == code, p.stderr
    after = {n: (work / n).read_bytes() for n in os.listdir(work) if (work / n).is_file()}
    if code:
        assert after == before
    else:
        assert after["021294.LOG"] == AGED, "the trial's aged entries are stored twice"
        assert "ACT.LOG.run" not in after
