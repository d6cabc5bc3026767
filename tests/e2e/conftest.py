"""Shared helpers for the end-to-end tests: run the built program on fixture
logs in a scratch directory, with today's date fixed by faketime."""
import glob
import io
import os
import re
import resource
import shutil
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

KADROVEN = os.environ.get("KADROVEN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "kadroven"))
TODAY = "1994-03-15 10:00:00"
SEP = b"--------------------"
NOBODY = 65534      # the unprivileged user some runs are made as: root ignores permission bits


def project_version():
    """The version the build gives the program (CMakeLists.txt's project line)."""
    cmake = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    return re.search(r"project\(kadroven VERSION (\S+)", cmake.read_text()).group(1)


VERSION = project_version()
STAMP = f" Activity log stripped by KADROVEN v{VERSION} on "   # the trailer's first line, between time and date
TITLE = f"[ KADROVEN v{VERSION} ]"                             # the status screen's title


def dos(*lines):
    """A DOS text log: each line ends with CR LF."""
    return b"".join((l if isinstance(l, bytes) else l.encode()) + b"\r\n" for l in lines)


FAKETIME_LIB = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), "libfaketime.so.1")


def clear_stale_faketime_files():
    """libfaketime gives each process a semaphore and a shared memory file
    named after its pid, in /dev/shm, and a run that does not end through
    exit leaves them behind; a later process of the same pid then fails to
    start ("shm_open failed: File exists"). Those of processes gone go."""
    try:
        names = os.listdir("/dev/shm")
    except OSError:
        return
    for name in names:
        m = re.fullmatch(r"(?:sem\.)?faketime_(?:sem|shm)_(\d+)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass


def faketime_env(today):
    """What makes a program start its clock at today (and run on from there).
    libfaketime is preloaded directly: the faketime wrapper's named semaphores
    collide once a killed run has left its own behind."""
    clear_stale_faketime_files()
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
    out = [f"{time}{STAMP}{date} ".encode(), rule]
    out += [f if isinstance(f, bytes) else f.encode() for f in files]
    out += [f"      Lines read = {lines_read}, Lines written = {lines_written}, "
            f"Lines stripped = {lines_read - lines_written}".encode(), rule]
    return dos(*out) + CLOSING


def put_file(path, data, mode, owner):
    """Writes data at path with the mode given, owned by uid and gid owner."""
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.chown(path, owner, owner)


def zip_of(entries, date=None, mode=None):
    """A ZIP archive of entries (name -> bytes), deflated; each entry dated
    date (year, month, day, hour, minute, second; None: now) with the file
    mode mode (None: zipfile's own)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries.items():
            if date is None and mode is None:
                zf.writestr(name, data)
                continue
            info = zipfile.ZipInfo(name, date or time.localtime()[:6])
            info.compress_type = zipfile.ZIP_DEFLATED
            if mode is not None:
                info.external_attr = mode << 16
            zf.writestr(info, data)
    return buf.getvalue()


def entries_of(data, with_modes=False):
    """A ZIP archive's entries, name -> bytes (with_modes: name -> (bytes,
    file mode)); None for what is not one."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            return {i.filename: (zf.read(i), i.external_attr >> 16) if with_modes else zf.read(i)
                    for i in zf.infolist()}
    except (zipfile.BadZipFile, OSError, EOFError, ValueError):
        return None


def split_trailer(data):
    """Splits a working copy into what the pass wrote and its trailer."""
    mark = data.rfind(STAMP.encode())
    assert mark >= 0, data[-300:]
    start = data.rfind(b"\n", 0, mark) + 1
    return data[:start], data[start:]


def pytest_collection_modifyitems(config, items):
    """KADROVEN_E2E_SHARD=I/N keeps the I-th of every N tests collected (the
    I-th, the (I+N)-th, ...): ctest runs the N shards of a long file side by
    side."""
    shard = os.environ.get("KADROVEN_E2E_SHARD")
    if shard:
        i, n = (int(x) for x in shard.split("/"))
        items[:] = items[i - 1::n]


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


@pytest.fixture(scope="session")
def strace():
    if not shutil.which("strace"):
        pytest.skip("strace is not installed (tools/deps installs it)")


@pytest.fixture
def open_scratch():
    """A scratch directory every user may enter, for runs as NOBODY."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    top = open_directory()
    yield top
    shutil.rmtree(top, ignore_errors=True)


# ---- the sample log, and a run the hold shim holds ---------------------------

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "ACTIVITY.LOG")
SAMPLE_TODAY = "2026-12-22 10:00:00"   # the sample's entries end the day before

SHIMS = Path(__file__).resolve().parent.parent / "shims"   # the libraries the tests preload, as C


def build_shim(name, directory):
    """Builds the shim SHIMS/name.c as a library to preload, directory/name.so,
    which every user may load; skips the test where there is no C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip(f"no C compiler for the {name} shim")
    lib = Path(directory) / f"{name}.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-o", str(lib), str(SHIMS / f"{name}.c"), "-ldl"],
                   check=True, capture_output=True)
    os.chmod(lib, 0o755)
    return lib


@pytest.fixture(scope="session")
def hold_shim(shared_dir):
    """The hold shim (shims/hold.c), built where every user may load it."""
    return str(build_shim("hold", shared_dir))


def hold_variables(shim, log_file, hold_dir, at="read", today=SAMPLE_TODAY):
    """The variables of a run the hold shim holds at the moment at ("read"
    or "lease") of log_file, with the clock at today."""
    clock = faketime_env(today)
    return {**clock, "LD_PRELOAD": shim + ":" + clock["LD_PRELOAD"],
            "KHOLD_FILE": log_file, "KHOLD_DIR": hold_dir, "KHOLD_AT": at}


def run_held(cmd, cwd, hold_dir, while_held, env, **kw):
    """Runs cmd in cwd with the environment env, which preloads the hold shim
    (hold_variables), directly or through strace -E; once the shim holds the
    run, calls while_held(the number the shim wrote) and lets the run go on.
    A run that ends before that moment is not held. Returns the finished
    process (stdout and stderr as bytes) and whether it was held."""
    held, go = os.path.join(hold_dir, "held"), os.path.join(hold_dir, "go")
    for name in (held, held + ".tmp", go):
        if os.path.lexists(name):
            os.unlink(name)
    os.mkfifo(go, 0o666)
    os.chmod(go, 0o666)
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    was_held = False
    deadline = time.monotonic() + 120
    while p.poll() is None and not os.path.exists(held) and time.monotonic() < deadline:
        time.sleep(0.001)
    if os.path.exists(held):
        was_held = True
        with open(held) as f:
            while_held(int(f.read()))
        while True:  # the shim opens "go" right after it wrote "held"
            try:
                fd = os.open(go, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if p.poll() is not None:
                    fd = -1
                    break
                time.sleep(0.001)
        if fd >= 0:
            os.write(fd, b"g")
            os.close(fd)
    out, err = p.communicate(timeout=120)
    return subprocess.CompletedProcess(cmd, p.returncode, out, err), was_held
