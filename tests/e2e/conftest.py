"""Shared helpers for the end-to-end tests: run the built program on fixture
logs in a scratch directory, with today's date fixed by faketime."""
import glob
import os
import resource
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

KADROVEN = os.environ.get("KADROVEN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "kadroven"))
TODAY = "1994-03-15 10:00:00"
SEP = b"--------------------"
NOBODY = 65534      # the unprivileged user some runs are made as: root ignores permission bits


def dos(*lines):
    """A DOS text log: each line ends with CR LF."""
    return b"".join((l if isinstance(l, bytes) else l.encode()) + b"\r\n" for l in lines)


FAKETIME_LIB = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), "libfaketime.so.1")


def faketime_env(today):
    """What makes a program start its clock at today (and run on from there).
    libfaketime is preloaded directly: the faketime wrapper's named semaphores
    collide once a killed run has left its own behind."""
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": "@" + today,
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}


def program_env(today=TODAY, preload=(), extra=None):
    """The environment of a run: this one without a terminal, the clock at
    today (None: the real clock), the libraries in preload loaded first, and
    the variables in extra (those set to None left out)."""
    env = dict(os.environ)
    env.pop("TERM", None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    libs = [str(lib) for lib in preload]
    if today is not None:
        clock = faketime_env(today)
        libs.append(clock.pop("LD_PRELOAD"))
        clock.pop("ASAN_OPTIONS")
        env.update(clock)
    if env.get("LD_PRELOAD"):
        libs.append(env["LD_PRELOAD"])
    if libs:
        env["LD_PRELOAD"] = ":".join(libs)
    env.update({k: v for k, v in (extra or {}).items() if v is not None})
    return env


def run(args, cwd, today=TODAY, program=KADROVEN, preload=(), extra_env=None, **kw):
    """Runs the program (kadroven unless told) with args in cwd on the given
    day; returns the process."""
    cmd = [program] + [a if isinstance(a, (bytes, str)) else str(a) for a in args]
    return subprocess.run(cmd, cwd=cwd, env=program_env(today, preload, extra_env),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=600, **kw)


def limit_file_size(size):
    """Makes a run's process unable to write a file past size bytes."""
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


CLOSING = dos(b"      ===>>> Brought to you by the KADROVEN developers <<<===", b"-" * 79)


def trailer(lines_read, lines_written, files=(), date="03/15/94", time="10:00"):
    """The summary trailer the program appends, as bytes on disk."""
    rule = b"\xcd" * 80
    out = [f"{time} Activity log stripped by KADROVEN v2.1 on {date} ".encode(), rule]
    out += [f if isinstance(f, bytes) else f.encode() for f in files]
    out += [f"      Lines read = {lines_read}, Lines written = {lines_written}, "
            f"Lines stripped = {lines_read - lines_written}".encode(), rule]
    return dos(*out) + CLOSING


def split_trailer(data):
    """Splits a working copy into what the pass wrote and its trailer."""
    mark = data.rfind(b" Activity log stripped by KADROVEN v2.1 on ")
    assert mark >= 0, data[-300:]
    start = data.rfind(b"\n", 0, mark) + 1
    return data[:start], data[start:]


@pytest.fixture
def work(tmp_path):
    return tmp_path


def open_directory():
    """A new directory every user may enter (pytest's own are private to
    their owner, and so may be the tree the program was built in)."""
    d = Path(tempfile.mkdtemp(prefix="kadroven-"))
    os.chmod(d, 0o755)
    return d


@pytest.fixture(scope="session")
def shared_dir():
    """A directory for the session every user may read: what another user's
    run must load or execute goes here."""
    d = open_directory()
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def program_for_anyone(shared_dir):
    """A copy of the program every user may run."""
    copy = shared_dir / "kadroven"
    shutil.copy(KADROVEN, copy)
    os.chmod(copy, 0o755)
    return copy


@pytest.fixture
def open_scratch():
    """A scratch directory every user may enter, for runs as NOBODY."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    top = open_directory()
    yield top
    shutil.rmtree(top, ignore_errors=True)
