"""The README's example commands, run as written on the sample log: the
board's directory /srv/bbs is a scratch directory here, and its user bbs is
the user the tests run as."""
import os
import pwd
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import KADROVEN, SAMPLE, SAMPLE_TODAY, program_env

README = Path(__file__).resolve().parents[2] / "README.md"


def examples(kind):
    """The code blocks of README.md marked <!-- example --> (or
    <!-- example: kind -->), in order, without their indentation."""
    marker = "<!-- example -->" if kind is None else f"<!-- example: {kind} -->"
    found = re.findall(r"^( *)" + re.escape(marker) + r"\n\1```[a-z]*\n(.*?)^\1```$",
                       README.read_text(), re.M | re.S)
    return ["".join(line.removeprefix(indent) for line in body.splitlines(True)) for indent, body in found]


@pytest.fixture
def board(tmp_path):
    """A scratch /srv/bbs holding the sample log, and what makes the README's
    commands act on it: (the texts to put in place of the README's names,
    the directory that holds the program as kadroven)."""
    if os.geteuid() != 0:
        pytest.skip("needs root: the examples change owners and switch users")
    bbs = tmp_path / "srv" / "bbs"
    bbs.mkdir(parents=True)
    shutil.copy(SAMPLE, bbs / "ACTIVITY.LOG")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(os.path.abspath(KADROVEN), bin_dir / "kadroven")
    user = pwd.getpwuid(os.geteuid()).pw_name
    names = {"/srv/bbs": str(bbs), "/tmp/try": str(tmp_path / "try"),
             "chown bbs:": f"chown {user}:", "-u bbs ": f"-u {user} "}
    return bbs, names, bin_dir


def as_here(text, names):
    for name, here in names.items():
        text = text.replace(name, here)
    return text


def sh(command, cwd, path, today=SAMPLE_TODAY):
    env = program_env(today, extra={"PATH": path})
    return subprocess.run(["sh", "-e", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def test_first_runs_then_the_nightly_cron_line(board, tmp_path):
    bbs, names, bin_dir = board
    blocks = examples(None)
    assert len(blocks) == 3, "the first runs' trial, the archive's directory, the run by hand"
    for block in blocks:
        p = sh(as_here(block, names), tmp_path, f"{bin_dir}:{os.environ['PATH']}")
        assert (p.returncode, p.stderr) == (0, b""), block
    assert b"exit code 0\n" in p.stdout
    assert not (tmp_path / "try").exists()
    with zipfile.ZipFile(bbs / "OLD" / "LOGS.ZIP") as z:
        assert z.namelist() == ["112126.LOG"]

    # The crontab as cron reads it: its PATH (the program's directory put
    # first: it is installed nowhere here), then each line's command.
    (crontab,) = examples("crontab")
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
    assert (bbs / "ACTIVITY.LOG").read_bytes().count(b"Activity log stripped by KADROVEN") == 2
