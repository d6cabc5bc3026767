"""What the sweeps of runs under strace share: the sample's directories and
their files, the program run on them plainly and under strace, and the
reading of strace's traces.

A trace is what strace -f -y -qq -o FILE writes: a line a call, each
starting with the id of the thread that made it."""
import dataclasses
import os
import re
import subprocess
import tempfile

import pytest

from conftest import KADROVEN, SAMPLE, SAMPLE_TODAY, entries_of, faketime_env, run, zip_of

LOG, WORK, DATED, ARC = "ACTIVITY.LOG", "act_new.LOG", "112126.LOG", "ARC.ZIP"
OLD_LINK, RECORD = "ACTIVITY.LOG.old", "ACTIVITY.LOG.run"
BOARD = (4321, 4321)   # the files' owner, when the test may give files away (root)

# An entry an earlier run of the day saved.
EARLIER = (b"11/20/26 22:10:05  Node 1  OLGA PRYOR logged on at 9600 bps  [20]\r\n"
           b"    Logged off at 22:14, 4 min used, 56 left\r\n"
           b"--------------------\r\n")
OLDER = b"10/01/26 01:00:00  Node 1  an entry of an older month\r\n--------------------\r\n"


def zip_bytes(entries):
    """An archive as an earlier run leaves it: entries (name -> bytes) dated
    the night before, mode 0660."""
    return zip_of(entries, (2026, 11, 21, 3, 0, 0), 0o100660)


# ---- the files of a directory --------------------------------------------------

@dataclasses.dataclass(frozen=True)
class File:
    data: bytes
    mode: int
    owner: tuple


def entries(data):
    """An archive's entries, name -> (content, mode), or None."""
    return entries_of(data, with_modes=True)


def snapshot(d):
    """The files of d by name (a link: its target)."""
    files = {}
    for name in os.listdir(d):
        path = os.path.join(d, name)
        st = os.lstat(path)
        data = os.readlink(path).encode() if os.path.islink(path) else open(path, "rb").read()
        files[name] = File(data, st.st_mode, (st.st_uid, st.st_gid))
    return files


def write_files(d, files):
    """files (name -> File, or bytes for a file of the board) in d."""
    for name, f in files.items():
        path = os.path.join(d, name)
        with open(path, "wb") as out:
            out.write(f.data if isinstance(f, File) else f)
        mode, owner = (f.mode & 0o7777, f.owner) if isinstance(f, File) else (0o660, BOARD)
        os.chmod(path, mode)
        if os.geteuid() == 0:
            os.chown(path, *owner)


def sample_directory(base, files):
    """A new directory in base: the sample log at LOG, files (as
    write_files takes them) beside it."""
    d = tempfile.mkdtemp(dir=base)
    write_files(d, {LOG: open(SAMPLE, "rb").read(), **files})
    return d


# ---- runs, plain and under strace ------------------------------------------------

def run_in(d, options, today=SAMPLE_TODAY):
    """The program on LOG in d, as a traced run has it (the zone UTC, the
    umask 022), but plainly."""
    return run([LOG, *options], d, today, extra_env={"TZ": "UTC0"}, umask=0o022)


def strace_env():
    """strace's own environment: nothing preloaded (the traced program has
    its preloads from -E), no terminal, no zone file to read in any call."""
    env = dict(os.environ)
    for name in ("TERM", "LD_PRELOAD"):
        env.pop(name, None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:detect_leaks=0"
    env["TZ"] = "UTC0"
    return env


def strace_command(trace, command, variables, strace_options=()):
    """strace running command, with variables (name -> value) set for it
    alone, its trace to the file trace. The program keeps strace's
    ASAN_OPTIONS."""
    return ["strace", "-f", "-y", "-qq", "-o", trace,
            *[f"-E{k}={v}" for k, v in variables.items() if k != "ASAN_OPTIONS"],
            *strace_options, "--", *command]


def run_traced(d, trace, options, strace_options=()):
    """The program on LOG in d, with options, under strace; the trace goes
    to the file trace."""
    cmd = strace_command(trace, [KADROVEN, LOG, *options], faketime_env(SAMPLE_TODAY), strace_options)
    return subprocess.run(cmd, cwd=d, env=strace_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, umask=0o022)


def skip_where_strace_cannot_trace(returncode, stderr):
    """Skips the test when a traced run failed for want of ptrace."""
    if returncode != 0 and b"ptrace" in stderr.lower():
        pytest.skip("strace cannot trace here: " + stderr.decode(errors="replace").strip())


class AimError(Exception):
    """strace does not stop the run at the call meant."""


# ---- reading a trace -------------------------------------------------------------

@dataclasses.dataclass
class Call:
    pid: int
    name: str
    rest: str    # the rest of the line: the arguments, the result


CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z_0-9]+) resumed>(.*)$")


def read_calls(trace):
    """The calls of a trace in their order; a call that another thread's
    line cut in two is whole again."""
    calls, pending = [], {}
    with open(trace, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = CALL.match(line)
            if m:
                calls.append(Call(int(m.group(1)), m.group(2), m.group(3)))
                if line.endswith("<unfinished ...>"):
                    pending[calls[-1].pid] = calls[-1]
                continue
            m = RESUMED.match(line)
            if m and int(m.group(1)) in pending:
                call = pending.pop(int(m.group(1)))
                call.rest = call.rest[:-len("<unfinished ...>")] + m.group(3)
    return calls


def calls_of(trace):
    """The calls of a trace, and the index of the first one that names the
    log (the start of the run path), or None."""
    calls = read_calls(trace)
    mark = next((i for i, c in enumerate(calls) if c.name != "execve" and f'"{LOG}"' in c.rest), None)
    return calls, mark
