"""Shared helpers for the end-to-end tests: run the built program on fixture
logs in a scratch directory, with today's date fixed by faketime."""
import glob
import os
import subprocess

import pytest

KADROVEN = os.environ.get("KADROVEN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "kadroven"))
TODAY = "1994-03-15 10:00:00"
SEP = b"--------------------"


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


def run(args, cwd, today=TODAY, **kw):
    """Runs kadroven with args in cwd on the given day; returns the process."""
    env = dict(os.environ)
    env.pop("TERM", None)
    if today is not None:
        env.update(faketime_env(today))
    cmd = [KADROVEN] + [a if isinstance(a, (bytes, str)) else str(a) for a in args]
    return subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=600, **kw)


def trailer(lines_read, lines_written, files=(), date="03/15/94", time="10:00"):
    """The summary trailer the program appends, as bytes on disk."""
    rule = b"\xcd" * 80
    out = [f"{time} Activity log stripped by KADROVEN v2.1 on {date} ".encode(), rule]
    out += [f.encode() for f in files]
    out += [f"      Lines read = {lines_read}, Lines written = {lines_written}, "
            f"Lines stripped = {lines_read - lines_written}".encode(), rule,
            b"      ===>>> Brought to you by the KADROVEN developers <<<===", b"-" * 79]
    return dos(*out)


def split_trailer(data):
    """Splits a working copy into what the pass wrote and its trailer."""
    mark = data.rfind(b" Activity log stripped by KADROVEN v2.1 on ")
    assert mark >= 0, data[-300:]
    start = data.rfind(b"\n", 0, mark) + 1
    return data[:start], data[start:]


@pytest.fixture
def work(tmp_path):
    return tmp_path
