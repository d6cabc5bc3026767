"""The example commands of the README and of the manual page, run as
written on the sample log: the board's directories (/srv/bbs, /var/lib/bbs)
are scratch directories here, and the board's user bbs is the user the tests
run as. A block is run when it is marked: "<!-- example -->" before it in the
README, '.\\" example' in the manual page (": crontab" for a crontab)."""
import os
import pwd
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import KADROVEN, SAMPLE, SAMPLE_TODAY, program_env

TOP = Path(__file__).resolve().parents[2]
ROFF = {"\\-": "-", "\\(aq": "'", "\\(dq": '"', "\\e": "\\", "\\&": ""}


def readme_examples(kind=None):
    """The README's marked code blocks, in order, without their indentation."""
    marker = re.escape("<!-- example" + (f": {kind}" if kind else "") + " -->")
    found = re.findall(r"^( *)" + marker + r"\n\1```[a-z]*\n(.*?)^\1```$", (TOP / "README.md").read_text(),
                       re.M | re.S)
    return ["".join(line.removeprefix(indent) for line in body.splitlines(True)) for indent, body in found]


def man_examples(kind=None):
    """The manual page's marked literal displays, in order, as the reader sees them."""
    marker = re.escape('.\\" example' + (f": {kind}" if kind else "")) + r"\n"
    found = re.findall("^" + marker + r"\.Bd -literal[^\n]*\n(.*?)^\.Ed$", (TOP / "kadroven.1").read_text(), re.M | re.S)
    blocks = []
    for body in found:
        for escape, char in ROFF.items():
            body = body.replace(escape, char)
        blocks.append(body)
    return blocks


@pytest.fixture
def board(tmp_path):
    """Scratch board directories holding the sample log: (where each is,
    the texts to put in place of the examples' names, the directory that
    holds the program as kadroven)."""
    if os.geteuid() != 0:
        pytest.skip("needs root: the examples change owners and switch users")
    dirs = {"/srv/bbs": tmp_path / "srv" / "bbs", "/var/lib/bbs": tmp_path / "var" / "lib" / "bbs"}
    for d in dirs.values():
        d.mkdir(parents=True)
        shutil.copy(SAMPLE, d / "ACTIVITY.LOG")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(os.path.abspath(KADROVEN), bin_dir / "kadroven")
    user = pwd.getpwuid(os.geteuid()).pw_name
    names = {name: str(d) for name, d in dirs.items()}
    names.update({"/tmp/try": str(tmp_path / "try"), "chown bbs:": f"chown {user}:", "-u bbs ": f"-u {user} "})
    return dirs, names, bin_dir


def as_here(text, names):
    for name, here in names.items():
        text = text.replace(name, here)
    return text


def sh(command, cwd, path, today=SAMPLE_TODAY):
    env = program_env(today, extra={"PATH": path})
    return subprocess.run(["sh", "-e", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def run_blocks(blocks, cwd, names, bin_dir):
    """Runs each block in a shell of its own; returns the last one's output."""
    assert blocks
    for block in blocks:
        p = sh(as_here(block, names), cwd, f"{bin_dir}:{os.environ['PATH']}")
        assert (p.returncode, p.stderr) == (0, b""), block
    return p.stdout


def run_crontab(crontab, names, bin_dir):
    """The crontab as cron reads it: its PATH (the program's directory put
    first: it is installed nowhere here), then each line's command, the
    next night."""
    path = None
    for line in as_here(crontab, names).splitlines():
        if line.startswith("#"):
            continue
        if line.startswith("PATH="):
            path = f"{bin_dir}:" + line.removeprefix("PATH=")
            continue
        command = line.split(None, 5)[5]
        p = sh(command, "/", path, today="2026-12-23 03:15:00")
        assert (p.returncode, p.stderr) == (0, b""), command


def entries_of(archive):
    with zipfile.ZipFile(archive) as z:
        return z.namelist()


def trims_of(log):
    return log.read_bytes().count(b"Activity log stripped by KADROVEN")


def test_the_readme_first_runs_then_its_crontab(board, tmp_path):
    dirs, names, bin_dir = board
    out = run_blocks(readme_examples(), tmp_path, names, bin_dir)
    assert b"exit code 0\n" in out
    assert not (tmp_path / "try").exists()
    assert entries_of(dirs["/srv/bbs"] / "OLD" / "LOGS.ZIP") == ["112126.LOG"]
    (crontab,) = readme_examples("crontab")
    run_crontab(crontab, names, bin_dir)
    assert trims_of(dirs["/srv/bbs"] / "ACTIVITY.LOG") == 2


def test_the_manual_pages_examples_then_its_crontab(board):
    dirs, names, bin_dir = board
    # A block without a directory of its own runs in the log's.
    run_blocks(man_examples(), dirs["/var/lib/bbs"], names, bin_dir)
    assert entries_of(dirs["/var/lib/bbs"] / "ARCHIVE" / "LOGS.ZIP") == ["112126.LOG"]
    assert entries_of(dirs["/srv/bbs"] / "OLD" / "LOGS.ZIP") == ["112126.LOG"]
    assert trims_of(dirs["/var/lib/bbs"] / "ACTIVITY.LOG") == 5
    (crontab,) = man_examples("crontab")
    run_crontab(crontab, names, bin_dir)
    assert trims_of(dirs["/srv/bbs"] / "ACTIVITY.LOG") == 2
