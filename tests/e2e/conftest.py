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


def zip_of(entries):
    """A ZIP archive of entries (name -> bytes), deflated."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries.items():
            zf.writestr(name, data)
    return buf.getvalue()


def entries_of(data):
    """A ZIP archive's entries, name -> bytes; None for what is not one."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            return {i.filename: zf.read(i) for i in zf.infolist()}
    except (zipfile.BadZipFile, OSError, EOFError):
        return None


def split_trailer(data):
    """Splits a working copy into what the pass wrote and its trailer."""
    mark = data.rfind(STAMP.encode())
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

HOLD_C = r"""
/* Holds the program once, at one moment, until the test lets it go.
 * KHOLD_FILE is the log's file as /proc/self/fd shows it; KHOLD_AT is the
 * moment: "read" (the default), right after the first read of the log
 * (read or readv: a look at the log's end by pread does not count);
 * "lease", just before the first request of a write lease on the log.
 * KHOLD_DIR is a directory holding the FIFO "go": the shim writes "held"
 * there (the byte count that read returned; 0 at a lease), then waits for
 * a byte from "go". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int held;

static int holds_at(const char *moment)
{
	const char *at = getenv("KHOLD_AT");
	return strcmp(at ? at : "read", moment) == 0;
}

static int is_log(int fd)
{
	const char *want = getenv("KHOLD_FILE");
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, sizeof path - 1);
	if (!want || n < 0)
		return 0;
	path[n] = 0;
	return strcmp(path, want) == 0;
}

static void hold(ssize_t got)
{
	const char *dir = getenv("KHOLD_DIR");
	char temp[4096], name[4096], text[32];
	held = 1;
	if (!dir)
		return;
	snprintf(temp, sizeof temp, "%s/held.tmp", dir);
	snprintf(name, sizeof name, "%s/held", dir);
	int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	if (fd < 0)
		return;
	int len = snprintf(text, sizeof text, "%zd", got);
	if (write(fd, text, (size_t)len) != len || close(fd) != 0 || rename(temp, name) != 0)
		return;
	snprintf(name, sizeof name, "%s/go", dir);
	fd = open(name, O_RDONLY);
	if (fd >= 0) {
		char c;
		while (read(fd, &c, 1) < 0)
			;
		close(fd);
	}
}

#define REAL(ret, name, ...) \
	static ret (*real)(__VA_ARGS__); \
	if (!real) real = (ret (*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

ssize_t read(int fd, void *buf, size_t n)
{
	REAL(ssize_t, read, int, void *, size_t);
	ssize_t got = real(fd, buf, n);
	if (!held && got > 0 && holds_at("read") && is_log(fd))
		hold(got);
	return got;
}

ssize_t readv(int fd, const struct iovec *iov, int count)
{
	REAL(ssize_t, readv, int, const struct iovec *, int);
	ssize_t got = real(fd, iov, count);
	if (!held && got > 0 && holds_at("read") && is_log(fd))
		hold(got);
	return got;
}

#define FCNTL(name) \
	int name(int fd, int cmd, ...) \
	{ \
		REAL(int, name, int, int, long); \
		va_list ap; \
		va_start(ap, cmd); \
		long arg = va_arg(ap, long); \
		va_end(ap); \
		if (!held && cmd == F_SETLEASE && arg == F_WRLCK && holds_at("lease") && is_log(fd)) \
			hold(0); \
		return real(fd, cmd, arg); \
	}

FCNTL(fcntl)
FCNTL(fcntl64)

/* KBOARD_LATE: a board that opens the log just before the working copy is
 * renamed over it (and so waits while the run holds the log), then
 * appends that text and closes it (KBOARD_LINGER: that many seconds
 * later). It makes the file KBOARD_MARK first, holding its pid. */
int rename(const char *from, const char *to)
{
	REAL(int, rename, const char *, const char *);
	const char *late = getenv("KBOARD_LATE"), *mark = getenv("KBOARD_MARK");
	static int done;
	if (late && mark && !done && strstr(from, "act_new")) {
		done = 1;
		volatile int *opening = mmap(NULL, sizeof *opening, PROT_READ | PROT_WRITE,
					     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		pid_t pid = opening == MAP_FAILED ? -1 : fork();
		if (pid == 0) {
			/* None of the run's files: a lease belongs to the open file,
			 * and a copy of it here would hold the lease for the run. */
			syscall(SYS_close_range, 3u, ~0u, 0u);
			int fd = open(mark, O_WRONLY | O_CREAT, 0600);
			if (fd >= 0) {
				dprintf(fd, "%d", (int)getpid());
				close(fd);
			}
			*opening = 1;
			fd = open(to, O_WRONLY);
			if (fd >= 0 && lseek(fd, 0, SEEK_END) >= 0) {
				ssize_t n = write(fd, late, strlen(late));
				(void)n;
			}
			const char *linger = getenv("KBOARD_LINGER");
			if (linger)
				sleep((unsigned)atoi(linger));
			_exit(0);
		}
		/* Until it is in its open (only sleeps: the calls of the run
		 * from here on are counted). */
		struct timespec t = {0, 1000 * 1000};
		for (int i = 0; pid > 0 && !*opening && i < 5000; i++)
			nanosleep(&t, NULL);
		t.tv_nsec = 30 * 1000 * 1000;
		nanosleep(&t, NULL);
	}
	return real(from, to);
}
"""


def build_shim(c_text, directory, name):
    """Builds c_text as a library to preload, directory/name.so, which every
    user may load; skips the test where there is no C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip(f"no C compiler for the {name} shim")
    source, lib = Path(directory) / f"{name}.c", Path(directory) / f"{name}.so"
    source.write_text(c_text)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-o", str(lib), str(source), "-ldl"],
                   check=True, capture_output=True)
    os.chmod(lib, 0o755)
    return lib


@pytest.fixture(scope="session")
def hold_shim(shared_dir):
    """The shim above, built where every user may load it."""
    return str(build_shim(HOLD_C, shared_dir, "hold"))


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
