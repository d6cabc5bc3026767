"""The command line: arguments, option messages, exit codes and the files
the start of a run creates."""
import fcntl
import os
import zipfile

import pytest

from conftest import SEP, VERSION, dos, run, split_trailer

USAGE = b"""
KADROVEN - Wildcat! 3.x Activity Log Stripper Version """ + VERSION.encode() + b"""

Usage: KADROVEN [path]logfile [options]
Options summary - consult KADROVEN documentation for additional information
   /L = delete local logons     /T = create temporary file
   /E = delete events           /R = delete ready for calls
   /B = delete BBS errors       /I = delete illegal & failed logons
   /C = delete closed BBS logons
   /S[security] = delete sysop logons, security = sysop security level
   /Dnn = delete entries older than nn days
   /O = save entries deleted by /D in a separate file
   /Nusername = delete all entries with username
   /Zfilename = store deleted entries in a zip file named filename
"""

LOG = dos("head", SEP, "03/01/94 JOHN on", SEP)


@pytest.mark.parametrize("args", [[], ["ACT.LOG"]])
def test_usage(work, args):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(args, work)
    assert (p.returncode, p.stdout, p.stderr) == (1, USAGE, b"")
    assert sorted(os.listdir(work)) == ["ACT.LOG"]


BAD_OPTIONS = [
    (["/D"], 5, "Invalid date."),
    (["/DX"], 5, "Invalid date."),
    (["/D-5"], 5, "Invalid date."),
    (["/D+5"], 5, "Invalid date."),
    (["/D32768"], 5, "Invalid date."),
    (["/D99999999999999999999"], 5, "Invalid date."),
    (["/D30", "/DX"], 5, "Invalid date."),
    (["/N"], 4, "Invalid name."),
    (["/N[X"], 4, "Invalid name."),
    (["/N\xe9"], 4, "Invalid name."),
    (["/S100"], 4, "Invalid security name."),
    (["/S["], 4, "Invalid security name."),
    (["/Z.ZIP"], 4, "Illegal archive name."),
    (["/Z\\ARC.ZIP"], 4, "Illegal archive name."),
    (["/DX/N"], 4, "Invalid name."),      # /N is looked for first
    (["/N/D"], 5, "Invalid date."),       # the pattern is /D, then /D fails
    (["/E", "/NX", "/S["], 4, "Invalid security name."),
]

# Options that would delete what was meant to be kept.
REFUSALS = [
    (["FAST"], 4, "FAST holds no option."),
    (["/E", "-E"], 4, "-E holds no option."),
    (["/NJOHN", "SMITH"], 4, "SMITH holds no option."),
    (["/E", "/D30", "/0", "/ZLOGS.ZIP"], 4, "/0 holds no option."),
    (["/ZOLD/LOGS.ZIP", "FAST", "/X"], 4, "FAST holds no option."),
    (["FAST", "/DX"], 5, "Invalid date."),
    (["/D30", "/ZLOGS.ZIP"], 4, "/Z needs /O: the aged entries would be deleted, not archived."),
    (["/D30", "/ZOLD/LOGS.ZIP"], 4, "/Z needs /O: the aged entries would be deleted, not archived."),
    (["/D30", "/O", "/ZOLD/LOGS.ZIP"], 4,
     "/L inside /ZOLD/LOGS.ZIP would be read as an option; write the archive's directories with \\ (OLD\\LOGS.ZIP)."),
    (["/D30/O/zold/arc/t.zip"], 4,
     "/t inside /D30/O/zold/arc/t.zip would be read as an option; write the archive's directories with \\ (old\\arc\\t.zip)."),
]
BAD_OPTIONS += REFUSALS


@pytest.mark.parametrize("args,code,text", BAD_OPTIONS)
def test_a_bad_option_text_changes_no_file(work, args, code, text):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(["ACT.LOG"] + args, work)
    assert (p.returncode, p.stdout, p.stderr) == (code, f"KADROVEN ERROR: {text}\n".encode(), b"")
    assert sorted(os.listdir(work)) == ["ACT.LOG"]
    assert (work / "ACT.LOG").read_bytes() == LOG

    # What an earlier run left (a /T result, a dated file) stays as it was.
    earlier = {"act_new.LOG": b"left by an earlier /T run\r\n", "021294.LOG": b"aged entry, no line end"}
    for name, data in earlier.items():
        (work / name).write_bytes(data)
    p = run(["ACT.LOG"] + args, work)
    assert p.returncode == code
    assert {n: (work / n).read_bytes() for n in earlier} == earlier
    assert sorted(os.listdir(work)) == ["021294.LOG", "ACT.LOG", "act_new.LOG"]


def files_in(d):
    return {str(f.relative_to(d)): f.read_bytes() for f in sorted(d.rglob("*")) if f.is_file()}


@pytest.mark.parametrize("args,code,text", REFUSALS)
def test_a_refused_run_leaves_what_a_trial_left(work, args, code, text):
    # A trial leaves its result, its dated file, its archive and what the
    # next real run needs to take them back: a refused run touches none.
    (work / "ACT.LOG").write_bytes(dos("head", SEP, "01/10/94 aged", SEP, "03/01/94 kept", SEP))
    (work / "OLD").mkdir()
    assert run(["ACT.LOG", "/T", "/D30", "/O", "/ZOLD\\LOGS.ZIP"], work).returncode == 0
    (work / "021294.LOG").write_bytes(b"aged, saved by hand\r\n")
    before = files_in(work)
    p = run(["ACT.LOG"] + args, work)
    assert (p.returncode, p.stdout, p.stderr) == (code, f"KADROVEN ERROR: {text}\n".encode(), b"")
    assert files_in(work) == before


# Two faults at once: the one met first in the run's order is told (the log,
# the working copy, then the arguments in order, the dated file where the
# first good /D stands).
DOUBLE_FAULTS = [
    # what is wrong with the files, arguments, exit code, what is told
    ("no log", ["/N"], 2, "Cannot open ACT.LOG: No such file or directory"),
    ("no log", ["/D30", "/N"], 2, "Cannot open ACT.LOG: No such file or directory"),
    ("working copy", ["/N"], 3, "Cannot open act_new.LOG: Is a directory"),
    ("working copy", ["/DX"], 3, "Cannot open act_new.LOG: Is a directory"),
    ("dated file", ["/D30", "/N"], 3, "Cannot open 021294.LOG: Is a directory"),
    ("dated file", ["/D30/S["], 3, "Cannot open 021294.LOG: Is a directory"),
    ("dated file", ["/D30", "/DX"], 3, "Cannot open 021294.LOG: Is a directory"),
    ("dated file", ["/D30", "/O", "/ZNOWHERE\\A.ZIP", "/N"], 3, "Cannot open 021294.LOG: Is a directory"),
    ("no archive directory", ["/D30", "/O", "/ZNOWHERE\\A.ZIP", "/N"], 4, "Invalid name."),
    ("dated file", ["/N", "/D30"], 4, "Invalid name."),
    ("dated file", ["/D30/N"], 4, "Invalid name."),
    ("dated file", ["/DX", "/D30"], 5, "Invalid date."),
    ("working copy", ["FAST"], 3, "Cannot open act_new.LOG: Is a directory"),
    ("dated file", ["/D30", "/ZLOGS.ZIP"], 3, "Cannot open 021294.LOG: Is a directory"),
]


@pytest.mark.parametrize("broken,args,code,text", DOUBLE_FAULTS)
def test_of_two_faults_the_first_met_is_told(work, broken, args, code, text):
    if broken != "no log":
        (work / "ACT.LOG").write_bytes(LOG)
    if broken == "working copy":
        (work / "act_new.LOG").mkdir()
    if broken == "dated file":
        (work / "021294.LOG").mkdir()
    before = sorted(os.listdir(work))
    p = run(["ACT.LOG"] + args, work)
    told = p.stderr if text.startswith("Cannot") else p.stdout
    assert (p.returncode, told) == (code, f"KADROVEN ERROR: {text}\n".encode())
    assert sorted(os.listdir(work)) == before


def test_options_are_found_anywhere_and_in_either_case(work):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(["ACT.LOG", "/EXTRA", "x/d007/o/t", "/njohn"], work)
    assert p.returncode == 0, p.stderr
    assert (work / "ACT.LOG").read_bytes() == LOG  # /T
    kept, tail = split_trailer((work / "act_new.LOG").read_bytes())
    assert kept == dos("head", SEP)  # JOHN dropped
    assert b"before 03/07/94 saved in file 030794.LOG" in tail  # /D7 on 03/15/94


def test_the_first_d_decides_and_a_later_z_replaces(work):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(["ACT.LOG", "/T", "/D30", "/D5", "/O", "/ZFIRST.ZIP", "/ZSECOND.ZIP"], work)
    assert p.returncode == 0, p.stderr
    _, tail = split_trailer((work / "act_new.LOG").read_bytes())
    assert b"File 021294.LOG moved into archive file SECOND.ZIP\r\n" in tail
    assert (work / "SECOND.ZIP").exists() and not (work / "FIRST.ZIP").exists()


NAMES = [
    # log path, working copy, dated file (on 03/15/94 with /D30)
    ("ACT.LOG", "act_new.LOG", "021294.LOG"),
    ("sub.d/ACT", "sub.d/act_new", "sub.d/021294"),
    ("sub.d/act.tar.gz", "sub.d/act_new.tar.gz", "sub.d/021294.tar.gz"),
    ("back\\slash.LOG", "act_new.LOG", "021294.LOG"),
    ("sub.d/" + "n" * 100 + "." + "e" * 120, "sub.d/act_new." + "e" * 120, "sub.d/021294." + "e" * 120),
]


@pytest.mark.parametrize("log,working,dated", NAMES)
def test_derived_names(work, log, working, dated):
    (work / "sub.d").mkdir()
    (work / log).write_bytes(LOG)
    p = run([log, "/T", "/D30", "/O"], work)
    assert p.returncode == 0, p.stderr
    assert (work / working).exists() and (work / dated).exists()
    ext = dated[dated.index("021294") + 6:]
    assert f"saved in file 021294{ext}\r\n".encode() in (work / working).read_bytes()


def test_an_absolute_log_path(work):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run([str(work / "ACT.LOG"), "/E"], "/")
    assert p.returncode == 0, p.stderr
    assert not (work / "act_new.LOG").exists()
    assert split_trailer((work / "ACT.LOG").read_bytes())[0] == LOG


@pytest.mark.parametrize("make,reason", [
    ("missing", "No such file or directory"),
    ("directory", "Is a directory"),
    ("fifo", "not a regular file"),
])
def test_a_log_that_cannot_be_opened(work, make, reason):
    if make == "directory":
        (work / "ACT.LOG").mkdir()
    if make == "fifo":
        os.mkfifo(work / "ACT.LOG")
    p = run(["ACT.LOG", "/E"], work)
    assert (p.returncode, p.stdout, p.stderr) == (2, b"", f"KADROVEN ERROR: Cannot open ACT.LOG: {reason}\n".encode())
    assert not (work / "act_new.LOG").exists()


def test_a_working_copy_that_cannot_be_created(work):
    (work / "ACT.LOG").write_bytes(LOG)
    (work / "act_new.LOG").mkdir()
    p = run(["ACT.LOG", "/E"], work)
    assert (p.returncode, p.stderr) == (3, b"KADROVEN ERROR: Cannot open act_new.LOG: Is a directory\n")


SAME_FILE = [
    # how the log comes to be the working copy or the dated file
    ("act_new.LOG", None, "act_new.LOG"),
    ("./act_new.LOG", None, "./act_new.LOG"),
    ("021294.LOG", None, "021294.LOG"),
    ("ACT.LOG", "act_new.LOG", "act_new.LOG"),   # hard link
    ("ACT.LOG", "021294.LOG", "021294.LOG"),
]


@pytest.mark.parametrize("log,link,named", SAME_FILE)
def test_the_log_is_never_its_own_copy(work, log, link, named):
    (work / log).write_bytes(LOG)
    if link:
        os.link(work / log, work / link)
    p = run([log, "/D30", "/O"], work)
    assert (p.returncode, p.stderr) == (3, f"KADROVEN ERROR: Cannot open {named}: it is the log itself\n".encode())
    assert (work / log).read_bytes() == LOG


@pytest.mark.parametrize("name", ["act_new.LOG", "021294.LOG"])
def test_a_link_at_an_output_name_is_not_followed(work, name):
    (work / "ACT.LOG").write_bytes(LOG)
    (work / "victim").write_bytes(b"precious")
    os.symlink("victim", work / name)
    p = run(["ACT.LOG", "/D30", "/O"], work)
    assert (p.returncode, p.stderr) == \
        (3, f"KADROVEN ERROR: Cannot open {name}: Too many levels of symbolic links\n".encode())
    assert (work / "victim").read_bytes() == b"precious"
    assert (work / "ACT.LOG").read_bytes() == LOG


def test_one_run_at_a_time(work):
    (work / "ACT.LOG").write_bytes(LOG)
    with open(work / "ACT.LOG", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        p = run(["ACT.LOG", "/E"], work)
    assert (p.returncode, p.stderr) == (2, b"KADROVEN ERROR: Cannot lock ACT.LOG: another run holds it\n")
    assert not (work / "act_new.LOG").exists()
    assert (work / "ACT.LOG").read_bytes() == LOG


def test_copies_keep_the_logs_permission_bits(work):
    (work / "ACT.LOG").write_bytes(LOG)
    os.chmod(work / "ACT.LOG", 0o640)
    old = os.umask(0)
    try:
        p = run(["ACT.LOG", "/T", "/D30", "/O"], work)
    finally:
        os.umask(old)
    assert p.returncode == 0, p.stderr
    for name in ("act_new.LOG", "021294.LOG"):
        assert os.stat(work / name).st_mode & 0o777 == 0o640, name


def test_d0_names_the_dated_file_after_yesterday(work):
    (work / "ACT.LOG").write_bytes(LOG)
    p = run(["ACT.LOG", "/T", "/D0", "/O"], work)
    assert p.returncode == 0, p.stderr
    assert (work / "031494.LOG").exists()
    assert b"dated on or before 03/14/94 saved in file 031494.LOG" in (work / "act_new.LOG").read_bytes()


@pytest.mark.parametrize("args,code", [
    (["FAST", "/DX"], 5),
    (["/O", "/ZOLD/LOGS.ZIP", "/D3O"], 5),
    (["/NBOB/E", "/N"], 4),
    (["/O", "FAST"], 3),       # the working copy cannot be made
    (["/O", "/NBOB/E", "FAST"], 4),
])
def test_no_warning_for_a_run_that_does_not_go_on(work, args, code):
    (work / "ACT.LOG").write_bytes(LOG)
    if code == 3:
        (work / "act_new.LOG").mkdir()
    p = run(["ACT.LOG"] + args, work)
    assert p.returncode == code
    assert b"WARNING" not in p.stderr


# ---- typos beside what was meant ------------------------------------------------

TYPO_ENTRIES = {"aged": "01/10/94 JOHN on", "local": "03/01/94 MARY on locally",
                "event": "03/02/94 EVENT 1", "kept": "03/03/94 BOB on"}
TYPO_LOG = dos("head", SEP, *[line for first in TYPO_ENTRIES.values() for line in (first, SEP)])
O_ALONE = "/O has no effect without /D"
Z_ALONE = "/Z has no effect without /D and /O"


def what_a_run_did(d, args):
    """Runs the program on TYPO_LOG in d; returns (exit code, the option
    error or the warnings, the entries left in the log (None: the log as it
    was), the files in d, what the dated file or archive holds)."""
    (d / "OLD").mkdir()
    (d / "ACT.LOG").write_bytes(TYPO_LOG)
    p = run(["ACT.LOG"] + args, d)
    told = p.stdout.decode() if p.stdout else \
        [line.removeprefix("KADROVEN WARNING: ") for line in p.stderr.decode().splitlines()]
    data = (d / "ACT.LOG").read_bytes()
    left = None if data == TYPO_LOG else \
        [k for k, first in TYPO_ENTRIES.items() if first.encode() + b"\r\n" in split_trailer(data)[0]]
    files = sorted(str(f.relative_to(d)) for f in d.rglob("*") if f.is_file())
    saved = {}
    for name in files:
        if name.endswith(".ZIP"):
            with zipfile.ZipFile(d / name) as z:
                saved = {f"{name}:{n}": z.read(n) for n in z.namelist()}
        elif name != "ACT.LOG":
            saved[name] = (d / name).read_bytes()
    return p.returncode, told, left, files, saved


AGED = dos(TYPO_ENTRIES["aged"], SEP)
ALL_BUT_AGED = ["local", "event", "kept"]
INVALID_DATE = (5, "KADROVEN ERROR: Invalid date.\n", None, ["ACT.LOG"], {})


def refused(text):
    return 4, f"KADROVEN ERROR: {text}\n", None, ["ACT.LOG"], {}


# (typed, what it does), (meant, what that does); each as (exit code, told,
# entries left in the log, files, what the dated file or archive holds).
TYPOS = [
    pytest.param(["/D3O"], INVALID_DATE,
                 ["/D30", "/O"], (0, [], ALL_BUT_AGED, ["021294.LOG", "ACT.LOG"], {"021294.LOG": AGED}),
                 id="letter-O-for-zero"),
    pytest.param(["/D30X"], INVALID_DATE,
                 ["/D30"], (0, [], ALL_BUT_AGED, ["ACT.LOG"], {}),
                 id="a-letter-after-the-count"),
    pytest.param(["/E", "/D30", "/0", "/ZLOGS.ZIP"], refused("/0 holds no option."),
                 ["/E", "/D30", "/O", "/ZLOGS.ZIP"],
                 (0, [], ["local", "kept"], ["ACT.LOG", "LOGS.ZIP"], {"LOGS.ZIP:021294.LOG": AGED}),
                 id="zero-for-letter-O"),
    pytest.param(["/D30", "/O", "/ZOLD/LOGS.ZIP"],
                 refused("/L inside /ZOLD/LOGS.ZIP would be read as an option;"
                         " write the archive's directories with \\ (OLD\\LOGS.ZIP)."),
                 ["/D30", "/O", "/ZOLD\\LOGS.ZIP"],
                 (0, [], ALL_BUT_AGED, ["ACT.LOG", "OLD/LOGS.ZIP"], {"OLD/LOGS.ZIP:021294.LOG": AGED}),
                 id="linux-slash-in-the-archive-name"),
    pytest.param(["/O"], (0, [O_ALONE], list(TYPO_ENTRIES), ["ACT.LOG"], {}),
                 ["/D30", "/O"], (0, [], ALL_BUT_AGED, ["021294.LOG", "ACT.LOG"], {"021294.LOG": AGED}),
                 id="o-without-d"),
    pytest.param(["/D30", "/ZLOGS.ZIP"], refused("/Z needs /O: the aged entries would be deleted, not archived."),
                 ["/D30", "/O", "/ZLOGS.ZIP"],
                 (0, [], ALL_BUT_AGED, ["ACT.LOG", "LOGS.ZIP"], {"LOGS.ZIP:021294.LOG": AGED}),
                 id="z-without-o"),
    pytest.param(["/ZLOGS.ZIP"], (0, [Z_ALONE], list(TYPO_ENTRIES), ["ACT.LOG"], {}),
                 ["/D30", "/O", "/ZLOGS.ZIP"],
                 (0, [], ALL_BUT_AGED, ["ACT.LOG", "LOGS.ZIP"], {"LOGS.ZIP:021294.LOG": AGED}),
                 id="z-without-d"),
    pytest.param(["/NJOHN", "ON"], refused("ON holds no option."),
                 ["/NJOHN ON"], (0, [], list(TYPO_ENTRIES), ["ACT.LOG"], {}),
                 id="a-name-with-a-blank-unquoted"),
    pytest.param(["/NBOB/E"], (0, ["/E inside /NBOB/E is read as an option"], ["aged", "local", "kept"], ["ACT.LOG"], {}),
                 ["/NBOB"], (0, [], ["aged", "local", "event"], ["ACT.LOG"], {}),
                 id="a-tag-inside-a-name"),
]


@pytest.mark.parametrize("typed,typed_does,meant,meant_does", TYPOS)
def test_typos_beside_their_intended_forms(tmp_path, typed, typed_does, meant, meant_does):
    (tmp_path / "typed").mkdir()
    (tmp_path / "meant").mkdir()
    assert what_a_run_did(tmp_path / "typed", typed) == typed_does
    assert what_a_run_did(tmp_path / "meant", meant) == meant_does
