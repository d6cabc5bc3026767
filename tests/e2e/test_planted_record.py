"""A file at the run record's name that the run may not act on: one that is
no plain file of one link of the user the run runs as, one that does not
read whole, one of another log, and one that names files no run of this log
makes. Whatever the options, the run refuses it before anything changes
("Cannot use RECORD: REASON", exit 6) and leaves it as it is, so that the
sysop can look at it.

The forged records are those a hostile local user would write: as the
board's user, who owns the log that root's run trims (the usual cron set-up),
and as another user in a directory every user may write (mode 1777). Each
names files the forger could not touch itself: a root-only file as the dated
file (to cut it) or as the old log (to have it copied into the log), another
user's private file as a dated file the run made (to have it removed), a
root-owned file as the archive's temporary, a root-only archive, the log as
the old log's second name or as the dated file, and numbers out of range."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import KADROVEN, NOBODY, SEP, TODAY, dos, program_env, put_file, run, zip_of

LOG = dos("head", SEP, "03/01/94 EVENT 1", SEP, "03/02/94 JOHN on", SEP)
RECORD = "ACT.LOG.run"
OLD_LINK = "ACT.LOG.old"
ARGS = [["/E"], ["/E", "/D30", "/O", "/T"], ["/E", "/T"], ["/E", "/D10", "/O", "/ZARC.ZIP"]]
SECRET = b"ROOT ONLY: the key of the vault\r\n" * 4


def name(text):
    b = text.encode() if isinstance(text, str) else text
    return f"{len(b)} ".encode() + b


def record(log, read=0, dated=None, archive=None, replacing=None):
    """A record's text: log (dev, ino); dated (path, (dev, ino), size before,
    made); archive (path, entry, suffix, temporary, (size, crc) before or
    None); replacing ((dev, ino) of the new log, carried, carried at, the
    second name)."""
    t = b"KADROVEN run record 2\nphase %s\n" % (b"replacing" if replacing else b"prepared")
    t += b"log %d %d %d 0 0\n" % (*log, read)
    if dated:
        path, (dev, ino), before, made = dated
        t += b"dated " + name(path) + b" %d %d %d %s\n" % (dev, ino, before, b"made" if made else b"found")
    if archive:
        path, entry, suffix, temp, state = archive
        t += b"archive " + name(path) + b" " + name(entry) + b" " + name(suffix) + b" " + name(temp) + b"\n"
        t += b"entry " + (b"%d %d" % state if state else b"none") + b" found 0 0 none\n"
    if replacing:
        new, carried, carried_at, link = replacing
        t += b"new %d %d %d %d 0\nold " % (*new, carried, carried_at) + name(link) + b"\n"
    return t + b"end\n"


def ident(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


class Place:
    """A base directory (0755) holding bbs/ with the log ACT.LOG of the
    board's user (0600), and files the forger may not touch: secret.LOG
    (root, 0600), private.LOG (another user's, 0600), root.LOG (root, 0644)
    and VAULT.ZIP (root, 0600)."""

    def __init__(self, base, board, bbs_mode, bbs_owner):
        self.base, self.board = base, board
        os.chmod(base, 0o755)
        self.bbs = os.path.join(base, "bbs")
        os.mkdir(self.bbs)
        os.chmod(self.bbs, bbs_mode)
        os.chown(self.bbs, bbs_owner, bbs_owner)
        self.log = self.at("ACT.LOG")
        self.put(self.log, LOG, 0o600, board)
        self.secret, self.private, self.rootfile, self.vault = (
            os.path.join(base, n) for n in ("secret.LOG", "private.LOG", "root.LOG", "VAULT.ZIP"))
        self.put(self.secret, SECRET, 0o600, 0)
        self.put(self.private, b"another user's\r\n", 0o600, 4242)
        self.put(self.rootfile, b"root's\r\n", 0o644, 0)
        self.put(self.vault, zip_of({"022794.LOG": SECRET, "KEYS": SECRET}), 0o600, 0)

    def at(self, n):
        return os.path.join(self.bbs, n)

    put = staticmethod(put_file)

    def state(self):
        out = {}
        for d, _, files in os.walk(self.base):
            for n in files + [d]:
                p = os.path.join(d, n)
                st = os.lstat(p)
                data = open(p, "rb").read() if os.path.isfile(p) and not os.path.islink(p) else None
                out[p] = (data, st.st_mode, st.st_uid, st.st_gid, st.st_ino)
        return out


# Each forgery: (what, record text from the place).
def cut_a_root_only_file_as_the_dated_file(w):
    return record(ident(w.log), dated=(w.secret, ident(w.secret), 5, False))


def remove_a_private_file_as_a_dated_file_made(w):
    return record(ident(w.log), dated=(w.private, ident(w.private), 0, True))


def remove_a_root_file_as_the_archive_temporary(w):
    dated = w.at("022894.LOG")
    return record(ident(w.log), dated=(dated, (1, 1), 0, True),
                  archive=(w.vault, "022894.LOG", ".k3a9f1", w.rootfile, None))


def take_an_entry_of_a_root_only_archive(w):
    dated = w.at("022794.LOG")
    return record(ident(w.log), dated=(dated, (1, 1), 0, True),
                  archive=(w.vault, "KEYS", ".k3a9f1", w.vault + ".k3a9f1", None))


def copy_a_root_only_file_into_the_log_as_the_old_log(w):
    return record(ident(w.secret), read=0, replacing=(ident(w.log), 0, len(LOG), w.secret))


def remove_the_log_as_the_second_name(w):
    return record(ident(w.log), replacing=((1, 1), 0, 0, w.log))


def cut_the_log_as_the_dated_file(w):
    return record(ident(w.log), dated=(w.log, ident(w.log), 5, False))


def an_entry_size_out_of_range(w):
    dated = w.at("022894.LOG")
    w.put(dated, b"aged\r\n", 0o600, w.board)
    return record((1, 1), read=10, dated=(dated, ident(dated), 0, True),
                  archive=(w.base + "/ARC.ZIP", "022894.LOG", ".k3a9f1", w.base + "/ARC.ZIP.k3a9f1",
                           (2 ** 63 - 1, 7)),
                  replacing=(ident(w.log), 10, 10, w.at(OLD_LINK)))


FORGERIES = [cut_a_root_only_file_as_the_dated_file, remove_a_private_file_as_a_dated_file_made,
             remove_a_root_file_as_the_archive_temporary, take_an_entry_of_a_root_only_archive,
             copy_a_root_only_file_into_the_log_as_the_old_log, remove_the_log_as_the_second_name,
             cut_the_log_as_the_dated_file, an_entry_size_out_of_range]
# What root's run says of each when root wrote it (it trusts the owner, not the names).
OWN_REASON = {an_entry_size_out_of_range: "damaged", cut_the_log_as_the_dated_file: "damaged"}

# Who writes the record, who runs, where: (the bbs directory's mode and owner, the record's owner, runner).
BOARD = 42017
SETTINGS = {
    "the log's owner under root's run": (0o755, BOARD, BOARD, "root"),
    "another user in a sticky directory, root's run": (0o1777, 0, NOBODY, "root"),
    "another user in a sticky directory, the board's run": (0o1777, 0, NOBODY, "board"),
    "root itself": (0o755, 0, 0, "root"),
}

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as other users")


def run_as(w, who, args):
    kw = {} if who == "root" else dict(user=w.board, group=w.board, extra_groups=[])
    return subprocess.run([KADROVEN, "ACT.LOG", *args], cwd=w.bbs, env=program_env(TODAY), capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120, **kw)


@pytest.fixture
def base():
    """A directory every user may enter (pytest's own are root's alone)."""
    d = tempfile.mkdtemp(prefix="kadroven-forged-")
    yield d
    shutil.rmtree(d)


@needs_root
@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("forge", FORGERIES, ids=lambda f: f.__name__)
def test_a_forged_record_is_refused_and_changes_nothing(base, setting, forge):
    bbs_mode, bbs_owner, writer, who = SETTINGS[setting]
    w = Place(base, BOARD, bbs_mode, bbs_owner)
    w.put(w.at(RECORD), forge(w), 0o600, writer)
    before = w.state()
    reason = "owned by another user" if writer != (0 if who == "root" else BOARD) else \
        OWN_REASON.get(forge, "it names a file that is not the run's own")
    for args in ARGS:
        p = run_as(w, who, args)
        assert (p.returncode, p.stderr.decode()) == (6, f"KADROVEN ERROR: Cannot use {RECORD}: {reason}\n"), args
        assert w.state() == before, args


KINDS = [
    # kind, the reason
    ("a symbolic link", "not a regular file"),
    ("a directory", "not a regular file"),
    ("a file with other names", "it has other names"),
    ("not a whole record", "damaged"),
    ("a carried length before the text judged", "damaged"),
    ("the record of another log", "the record of another log"),
]


def planted(kind, d):
    path = d / RECORD
    log = ident(d / "ACT.LOG")
    if kind == "a symbolic link":
        (d / "notes").write_bytes(record(log))
        os.symlink("notes", path)
    elif kind == "a directory":
        os.mkdir(path)
    elif kind == "a file with other names":
        (d / "notes").write_bytes(record(log))
        os.link(d / "notes", path)
    elif kind == "not a whole record":
        path.write_bytes(record(log)[:-2])
    elif kind == "a carried length before the text judged":
        path.write_bytes(record(log, read=20, replacing=((1, 1), 10, 10, str(d / OLD_LINK))))
    elif kind == "the record of another log":
        path.write_bytes(record((1, 2)))


@pytest.mark.parametrize("kind,reason", KINDS)
def test_a_record_the_run_may_not_act_on_stops_every_run(tmp_path, kind, reason):
    # In a directory whose name holds ": ", as messages do.
    d = tmp_path / "x: y"
    d.mkdir()
    (d / "ACT.LOG").write_bytes(LOG)
    planted(kind, d)
    before = {n: (os.lstat(d / n).st_ino, (d / n).read_bytes() if (d / n).is_file() else None)
              for n in os.listdir(d)}
    for args in ARGS:
        p = run(["x: y/ACT.LOG", *args], tmp_path)
        assert (p.returncode, p.stderr.decode()) == (6, f"KADROVEN ERROR: Cannot use x: y/{RECORD}: {reason}\n")
        assert {n: (os.lstat(d / n).st_ino, (d / n).read_bytes() if (d / n).is_file() else None)
                for n in os.listdir(d)} == before
