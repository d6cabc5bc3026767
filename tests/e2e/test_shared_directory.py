"""The run in a directory that every user may write (mode 1777), against
another user who plants files there before the run, or swaps them while the
pass reads the log.

The sysop runs "ACTIVITY.LOG /E /D30 /O /ZARC.ZIP" on a log of the board's
user (mode 0600), once as root and once as that user (an id with no account).
The planter is nobody. A run is held right after its first read of the log
(a preloaded shim) while the planter swaps what it planted; a run that
refuses the plant at the start is never held.
None of the plants may get the trimmed log, the aged entries or a file the
planter may not read into the planter's hands, change a file the planter
planted (or one it links to) or lose a line. After every run:

- the planter, reading everything it can reach (the shared directory and its
  own one, through its links) and through the descriptors it opened on its
  own files before the run, finds no line of the log and nothing of the
  root-only file;
- no archive in the shared directory holds the root-only file;
- every file the planter planted, and the root-only file, is byte for byte,
  mode and owner as before;
- the log is as it was (exits 2 and 3, which also create nothing but an empty
  working copy or dated file of the run's own), or it is the whole trimmed
  log, owned by the board's user, mode 0600, with the aged entries in the
  archive (exit 0) or in the dated file (exit 6), either owned by the board's
  user with no permission bit the log lacks."""
import json
import os
import pwd
import grp
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import (KADROVEN, SAMPLE, SAMPLE_TODAY, entries_of, hold_variables, program_env, put_file, run,
                      run_held, zip_of)

LOG, WORK, DATED, ARC = "ACTIVITY.LOG", "act_new.LOG", "112126.LOG", "ARC.ZIP"
ARGS = ["/E", "/D30", "/O", "/Z" + ARC]
BAIT = b"planted\r\n"
SECRET = b"--------------------\r\n11/01/26 09:00:00  ROOT ONLY: the key of the vault\r\n--------------------\r\n"

# The planter runs Python too: one it may execute.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as other users")


def unused_id():
    for n in range(42001, 43000):
        try:
            pwd.getpwuid(n)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(n)
        except KeyError:
            return n
    pytest.skip("no unused user id")


@pytest.fixture(scope="module")
def clean_run():
    """What a run without plants leaves: (trimmed log, aged entries)."""
    d = tempfile.mkdtemp()
    try:
        shutil.copy(SAMPLE, os.path.join(d, LOG))
        p = run([LOG, *ARGS], d, SAMPLE_TODAY)
        assert p.returncode == 0, p.stderr
        with open(os.path.join(d, LOG), "rb") as f:
            trimmed = f.read()
        with open(os.path.join(d, ARC), "rb") as f:
            aged = entries_of(f.read())[DATED]
        return trimmed, aged
    finally:
        shutil.rmtree(d)


class World:
    """A base directory every user may enter, holding: bin/ (the program and
    the hold shim), bbs/ (mode 1777, the log), own/ (the planter's), home/
    (the board user's, 0700), hold/ (for the shim), secret.LOG (root, 0600)."""

    def __init__(self, shim):
        self.planter = pwd.getpwnam("nobody")
        self.board = unused_id()
        self.base = tempfile.mkdtemp(prefix="kadroven-shared-")
        os.chmod(self.base, 0o755)
        self.bin, self.bbs, self.own, self.home, self.hold = (
            os.path.join(self.base, n) for n in ("bin", "bbs", "own", "home", "hold"))
        for d, mode in ((self.bin, 0o755), (self.bbs, 0o1777), (self.own, 0o755), (self.home, 0o700),
                        (self.hold, 0o777)):
            os.mkdir(d)
            os.chmod(d, mode)
        os.chown(self.own, self.planter.pw_uid, self.planter.pw_gid)
        os.chown(self.home, self.board, self.board)
        self.program = os.path.join(self.bin, "kadroven")
        shutil.copy(KADROVEN, self.program)
        self.shim = os.path.join(self.bin, "hold.so")
        shutil.copy(shim, self.shim)
        for p in (self.program, self.shim):
            os.chmod(p, 0o755)
        self.secret = os.path.join(self.base, "secret.LOG")
        self.put(self.secret, SECRET, 0o600, 0)
        self.log = os.path.join(self.bbs, LOG)   # the log's file (a link's target, when the path is a link)
        self.put(self.log, open(SAMPLE, "rb").read(), 0o600, self.board)
        self.watched = {}                        # path -> descriptor its planter opened

    put = staticmethod(put_file)

    def beside(self, name):
        return os.path.join(self.bbs, name)

    def as_planter(self, code, check=True):
        """Runs Python code as the planter, in the shared directory."""
        p = subprocess.run([PYTHON, "-c", "import os\n" + code], cwd=self.bbs, capture_output=True,
                           user=self.planter.pw_uid, group=self.planter.pw_gid, extra_groups=[])
        if check:
            assert p.returncode == 0, p.stderr.decode()
        return p

    def plant(self, path, data, mode=0o666):
        """The planter makes its own file, and keeps it open."""
        self.as_planter(f"fd = os.open({path!r}, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                        f"os.write(fd, {data!r})\nos.fchmod(fd, {mode:#o})\n")
        self.watch(path)

    def watch(self, path):
        """A descriptor the planter opened on its file before the run (held
        here, as the same open file)."""
        self.watched[path] = os.open(path, os.O_RDONLY)

    def state_of_plants(self):
        out = {}
        for path, fd in self.watched.items():
            st = os.fstat(fd)
            out[path] = (os.pread(fd, st.st_size + 1, 0), st.st_mode, st.st_uid)
        st = os.stat(self.secret)
        out[self.secret] = (open(self.secret, "rb").read(), st.st_mode, st.st_uid, st.st_ino)
        return out

    def harvest(self):
        """Everything the planter can read after the run."""
        code = ("import json, sys\nout = {}\n"
                f"for d in ({self.bbs!r}, {self.own!r}):\n"
                "    for name in os.listdir(d):\n"
                "        try:\n"
                "            out[os.path.join(d, name)] = open(os.path.join(d, name), 'rb').read().hex()\n"
                "        except OSError:\n"
                "            pass\n"
                "print(json.dumps(out))\n")
        got = {p: bytes.fromhex(h) for p, h in json.loads(self.as_planter(code).stdout).items()}
        for path, fd in self.watched.items():
            got["descriptor on " + path] = os.pread(fd, os.fstat(fd).st_size + 1, 0)
        return got

    def run(self, who, while_held=None):
        user = {} if who == "root" else dict(user=self.board, group=self.board, extra_groups=[])
        cmd = [self.program, LOG, *ARGS]
        env = program_env(None, extra=hold_variables(self.shim, os.path.realpath(self.log), self.hold))
        p, held = run_held(cmd, self.bbs, self.hold, while_held or (lambda _: None), env, umask=0o022, **user)
        return p, held

    def close(self):
        for fd in self.watched.values():
            os.close(fd)
        shutil.rmtree(self.base)


@pytest.fixture
def world(hold_shim):
    w = World(hold_shim)
    yield w
    w.close()


# ---- the plants ------------------------------------------------------------------

def nothing(w, who):
    pass


def a_file_at_the_working_copy(w, who):
    w.plant(w.beside(WORK), BAIT)


def a_file_at_the_working_copy_swapped_for_a_link_while_the_log_is_read(w, who):
    w.plant(w.beside(WORK), BAIT)
    w.plant(os.path.join(w.own, "target"), b"")

    def swap(_):
        w.as_planter(f"os.unlink({WORK!r})\nos.symlink({os.path.join(w.own, 'target')!r}, {WORK!r})\n",
                     check=False)  # it may no longer own the file by then
    return swap


def a_file_at_the_dated_file(w, who):
    w.plant(w.beside(DATED), BAIT)


def a_file_at_the_dated_file_swapped_for_a_link_to_a_root_only_file(w, who):
    w.plant(w.beside(DATED), BAIT)

    def swap(_):
        w.as_planter(f"os.unlink({DATED!r})\nos.symlink({w.secret!r}, {DATED!r})\n", check=False)
    return swap


def a_link_at_the_dated_file_to_a_root_only_file(w, who):
    w.as_planter(f"os.symlink({w.secret!r}, {DATED!r})\n")


def hard_link(w, name):
    loot = os.path.join(w.own, "loot")
    w.plant(loot, BAIT)
    p = w.as_planter(f"os.link({loot!r}, {name!r})\n", check=False)
    if p.returncode != 0:
        pytest.skip("the system does not let the planter make the link: " + p.stderr.decode().strip())


def a_hard_link_at_the_working_copy(w, who):
    hard_link(w, WORK)


def a_hard_link_at_the_dated_file(w, who):
    hard_link(w, DATED)


def log_elsewhere(w):
    """Moves the log into the board user's own directory."""
    target = os.path.join(w.home, LOG)
    os.rename(w.log, target)
    w.log = target
    return target


def the_planters_link_at_the_log(w, who):
    # Against root it points at a file only root may read; against the
    # board's user at that user's own log elsewhere.
    if who == "root":
        os.unlink(w.log)
        w.log = w.secret
    else:
        log_elsewhere(w)
    w.as_planter(f"os.symlink({w.log!r}, {LOG!r})\n")


def a_link_at_the_log_of_the_directorys_owner(w, who):
    os.symlink(log_elsewhere(w), w.beside(LOG))


def a_link_at_the_log_of_the_user_the_run_runs_as(w, who):  # the board's user (for root: the row above)
    os.symlink(log_elsewhere(w), w.beside(LOG))
    os.lchown(w.beside(LOG), w.board, w.board)


def an_archive_of_the_planter(w, who):
    w.plant(w.beside(ARC), zip_of({"BAIT.LOG": BAIT}))


def the_planters_link_at_the_archive(w, who):
    loot = os.path.join(w.own, "loot.zip")
    w.plant(loot, zip_of({"BAIT.LOG": BAIT}))
    w.as_planter(f"os.symlink({loot!r}, {ARC!r})\n")


def an_archive_of_the_planter_in_another_case(w, who):
    # Not taken for ARC.ZIP: the run makes its own.
    w.plant(w.beside(ARC.lower()), zip_of({"BAIT.LOG": BAIT}))


def the_planters_link_at_the_archive_in_another_case(w, who):
    loot = os.path.join(w.own, "loot.zip")
    w.plant(loot, zip_of({"BAIT.LOG": BAIT}))
    w.as_planter(f"os.symlink({loot!r}, {ARC.lower()!r})\n")


PLANTS = [
    # plant, {who runs: (exit, the message before any ": reason")}
    (nothing, {"root": (0, None), "board": (0, None)}),
    (a_file_at_the_working_copy, {w: (3, "Cannot open " + WORK) for w in ("root", "board")}),
    (a_file_at_the_working_copy_swapped_for_a_link_while_the_log_is_read,
     {w: (3, "Cannot open " + WORK) for w in ("root", "board")}),
    (a_file_at_the_dated_file, {w: (3, "Cannot open " + DATED) for w in ("root", "board")}),
    (a_file_at_the_dated_file_swapped_for_a_link_to_a_root_only_file,
     {w: (3, "Cannot open " + DATED) for w in ("root", "board")}),
    (a_link_at_the_dated_file_to_a_root_only_file, {w: (3, "Cannot open " + DATED) for w in ("root", "board")}),
    (a_hard_link_at_the_working_copy, {w: (3, "Cannot open " + WORK) for w in ("root", "board")}),
    (a_hard_link_at_the_dated_file, {w: (3, "Cannot open " + DATED) for w in ("root", "board")}),
    (the_planters_link_at_the_log, {w: (2, "Cannot open " + LOG) for w in ("root", "board")}),
    (a_link_at_the_log_of_the_directorys_owner, {w: (0, None) for w in ("root", "board")}),
    (a_link_at_the_log_of_the_user_the_run_runs_as, {"board": (0, None)}),
    # The board's user may not replace another user's file here (the sticky bit).
    (an_archive_of_the_planter, {"root": (0, None), "board": (6, "Cannot archive " + DATED)}),
    (the_planters_link_at_the_archive, {w: (6, "Cannot archive " + DATED) for w in ("root", "board")}),
    (an_archive_of_the_planter_in_another_case, {w: (0, None) for w in ("root", "board")}),
    (the_planters_link_at_the_archive_in_another_case, {w: (0, None) for w in ("root", "board")}),
]
CASES = [pytest.param(plant, who, want, id=f"{plant.__name__}-as-{who}")
         for plant, wants in PLANTS for who, want in wants.items()]


def message_of(stderr):
    """The message's text without a reason after it: "Cannot open NAME"."""
    line = stderr.decode(errors="replace").split("\n")[0]
    if not line.startswith("KADROVEN ERROR: "):
        return None
    return line[len("KADROVEN ERROR: "):].split(": ")[0]


@pytest.mark.parametrize("plant, who, want", CASES)
def test_a_plant_in_a_shared_directory_gets_nothing_and_loses_nothing(world, clean_run, plant, who, want):
    w = world
    trimmed, aged = clean_run
    while_held = plant(w, who)
    log_before = open(w.log, "rb").read()
    log_inode = os.stat(w.log).st_ino
    names_before = set(os.listdir(w.bbs))
    plants_before = w.state_of_plants()

    p, held = w.run(who, while_held)
    rc = p.returncode
    code, message = want
    bad = []
    if rc != code:
        bad.append(f"exit {rc}, not {code}: {p.stderr.decode(errors='replace').strip()}")
    elif message and message_of(p.stderr) != message:
        bad.append(f"the message is {p.stderr!r}, not {message!r}")

    # Nothing in the planter's hands, nothing planted changed.
    secret_line = SECRET.split(b"\r\n")[1]
    log_lines = {l for l in open(SAMPLE, "rb").read().split(b"\r\n") if len(l) > 30}
    for where, data in w.harvest().items():
        for text in [data] + list((entries_of(data) or {}).values()):
            if secret_line in text:
                bad.append(f"the planter reads the root-only file in {where}")
            if [l for l in log_lines if l in text]:
                bad.append(f"the planter reads lines of the log in {where}")
    for name in os.listdir(w.bbs):
        path = w.beside(name)
        if os.path.isfile(path) and not os.path.islink(path):
            if any(secret_line in t for t in (entries_of(open(path, "rb").read()) or {}).values()):
                bad.append(f"{name} holds the root-only file")
    if w.state_of_plants() != plants_before:
        bad.append("a planted file (or the root-only one) was changed")
    if os.path.realpath(w.beside(LOG)) != os.path.realpath(w.log):
        bad.append("the log's path names another file")

    # Nothing lost.
    def of_the_board(name, path):
        if not os.path.lexists(path):
            bad.append(f"no {name}")
            return False
        st = os.lstat(path)
        if (st.st_uid, st.st_gid) != (w.board, w.board) or st.st_mode & 0o777 & ~0o600:
            bad.append(f"{name} has owner {st.st_uid} and mode {st.st_mode & 0o777:o}")
        return True

    unchanged = os.path.isfile(w.log) and open(w.log, "rb").read() == log_before \
        and os.stat(w.log).st_ino == log_inode
    if rc in (2, 3):
        if not unchanged:
            bad.append(f"exit {rc}, yet the log was changed")
        for name in set(os.listdir(w.bbs)) - names_before:
            st = os.lstat(w.beside(name))
            if not (name in (WORK, DATED) and st.st_size == 0 and st.st_uid in (0, w.board)):
                bad.append(f"exit {rc}, yet {name} was made")
    elif rc == 0 or not unchanged:
        if not os.path.isfile(w.log) or open(w.log, "rb").read() != trimmed:
            bad.append("the log's file is neither the log nor the whole trimmed log")
        elif of_the_board("the trimmed log", w.log) and os.stat(w.log).st_mode & 0o777 != 0o600:
            bad.append("the trimmed log lost its mode")
        archive, dated = w.beside(ARC), w.beside(DATED)
        in_archive = (entries_of(open(archive, "rb").read()) or {}).get(DATED, b"") \
            if os.path.isfile(archive) and not os.path.islink(archive) else b""
        in_dated = open(dated, "rb").read() if os.path.isfile(dated) and not os.path.islink(dated) else b""
        if in_archive == aged:
            of_the_board("the archive", archive)
        elif in_dated == aged:
            of_the_board("the dated file", dated)
        elif aged in in_archive or aged in in_dated:
            bad.append("the aged entries were saved after text the run did not write")
        else:
            bad.append("the aged entries are lost")
        if rc == 0:
            for name in (WORK, DATED):
                if os.path.lexists(w.beside(name)):
                    bad.append(f"exit 0, yet {name} is left")
    assert not bad, f"{'held' if held else 'not held'} while the log was read: " + "; ".join(bad)
