"""Names as a DOS user types them: the log, the archive and the directories
in their paths are found in any letter case when no file has the name as
typed and exactly one entry of the directory differs from it only in case;
the working copy and the dated file are named after the log as found, and
messages name the paths as typed."""
import os

import pytest

from conftest import SEP, dos, entries_of, run, trailer, zip_of

LOG = dos("head", SEP, "01/01/94 aged", "x", SEP, "03/01/94 EVENT", SEP, "03/02/94 kept", SEP)
KEPT = dos("head", SEP, "03/02/94 kept", SEP)
AGED = dos("01/01/94 aged", "x", SEP)
OLD_ENTRY = b"an earlier archive's entry\r\n"


OLD_ZIP = zip_of({"OLD.LOG": OLD_ENTRY})


def tree(top):
    """Every file under top, by its path relative to top: its content (a
    directory: None)."""
    out = {}
    for d, dirs, files in os.walk(top):
        for name in dirs:
            out[os.path.relpath(os.path.join(d, name), top)] = None
        for name in files:
            path = os.path.join(d, name)
            out[os.path.relpath(path, top)] = open(path, "rb").read()
    return out


NO_EVENT = dos("head", SEP, "01/01/94 aged", "x", SEP, "03/02/94 kept", SEP)
SAVED = "      Log entries dated on or before 02/12/94 saved in file 021294.LOG"


def trimmed_log(zip_line=None):
    """The trimmed log of /E /D30 /O, its trailer naming the dated file (and
    the archive's line zip_line)."""
    files = ([zip_line] if zip_line else []) + [SAVED]
    return KEPT + trailer(9, len(KEPT.split(b"\n")) - 1, files)


CASES = [
    # what, files before (a dir: None), arguments, exit, stderr, files after
    # (the contents: the log, the trimmed log, an archive's entries as a dict)
    ("the log in another case: it and the names beside it",
     {"ACTIVITY.LOG": LOG}, ["activity.log", "/E", "/D30", "/O"], 0, b"",
     {"ACTIVITY.LOG": trimmed_log(), "021294.LOG": AGED}),
    ("the log's extension in another case names the working copy",
     {"Act.Log": LOG}, ["ACT.LOG", "/E", "/T"], 0, b"",
     {"Act.Log": LOG, "act_new.Log": NO_EVENT + trailer(9, 7)}),
    ("a directory in another case",
     {"BBS": None, "BBS/ACTIVITY.LOG": LOG}, ["bbs/activity.log", "/E", "/D30", "/O"], 0, b"",
     {"BBS": None, "BBS/ACTIVITY.LOG": trimmed_log(), "BBS/021294.LOG": AGED}),
    ("an existing archive in another case",
     {"ACT.LOG": LOG, "logs.zip": OLD_ZIP}, ["ACT.LOG", "/E", "/D30", "/O", "/zlogs.zip"], 0, b"",
     {"ACT.LOG": trimmed_log("      File 021294.LOG moved into archive file LOGS.ZIP"),
      "logs.zip": {"OLD.LOG": OLD_ENTRY, "021294.LOG": AGED}}),
    ("an archive's directory in another case; no archive: made as typed",
     {"ACT.LOG": LOG, "old": None}, ["ACT.LOG", "/E", "/D30", "/O", "/Zold\\logs.zip"], 0, b"",
     {"ACT.LOG": trimmed_log("      File 021294.LOG moved into archive file OLD\\LOGS.ZIP"),
      "old": None, "old/LOGS.ZIP": {"021294.LOG": AGED}}),
    ("two logs in other cases: as if none",
     {"ACTIVITY.LOG": LOG, "Activity.log": LOG}, ["activity.log", "/E"], 2,
     b"KADROVEN ERROR: Cannot open activity.log: No such file or directory\n",
     {"ACTIVITY.LOG": LOG, "Activity.log": LOG}),
    ("two directories in other cases: as if none",
     {"BBS": None, "Bbs": None, "BBS/ACT.LOG": LOG}, ["bbs/act.log", "/E"], 2,
     b"KADROVEN ERROR: Cannot open bbs/act.log: No such file or directory\n",
     {"BBS": None, "Bbs": None, "BBS/ACT.LOG": LOG}),
    ("two archives in other cases: as if none, one made as typed",
     {"ACT.LOG": LOG, "logs.zip": OLD_ZIP, "Logs.Zip": OLD_ZIP}, ["ACT.LOG", "/E", "/D30", "/O", "/zlogs.zip"],
     0, b"",
     {"ACT.LOG": trimmed_log("      File 021294.LOG moved into archive file LOGS.ZIP"),
      "logs.zip": {"OLD.LOG": OLD_ENTRY}, "Logs.Zip": {"OLD.LOG": OLD_ENTRY}, "LOGS.ZIP": {"021294.LOG": AGED}}),
    ("a log found that cannot be read is named as typed",
     {"ACTIVITY.LOG": None}, ["activity.log", "/E"], 2,
     b"KADROVEN ERROR: Cannot open activity.log: Is a directory\n",
     {"ACTIVITY.LOG": None}),
    ("an archive found that cannot take the file is named as typed",
     {"ACT.LOG": LOG, "old": None, "old/logs.zip": b"not a zip"}, ["ACT.LOG", "/E", "/D30", "/O", "/Zold\\logs.zip"],
     6, b"KADROVEN ERROR: Cannot archive 021294.LOG: OLD/LOGS.ZIP: not a ZIP archive\n",
     {"ACT.LOG": LOG, "old": None, "old/logs.zip": b"not a zip"}),
]


@pytest.mark.parametrize("what, before, args, code, stderr, after", CASES, ids=[c[0] for c in CASES])
def test_names_found_as_dos_finds_them(work, what, before, args, code, stderr, after):
    for name, data in before.items():
        if data is None:
            (work / name).mkdir()
        else:
            (work / name).write_bytes(data)
    p = run(args, work)
    assert (p.returncode, p.stderr) == (code, stderr)
    got = tree(work)
    assert sorted(got) == sorted(after), "the files afterwards"
    for name, want in after.items():
        if isinstance(want, dict):
            assert entries_of(got[name]) == want, name
        else:
            assert got[name] == want, name
