"""The pass's reader and writer threads, slowed where they hand work to one
another (shims/slow.c: a worker sleeps after each unlock, and every wait on
a condition wakes early, as a spurious wakeup would, so that the main
thread looks at the workers' state while they lag): the run still writes
every block of the working copy and the dated file, the last one too, so
its files are byte for byte those of a run at full speed. A log of many
blocks (128 KiB each), so that the threads start; the writer has a thread
of its own only where the process has three processors or more."""
import os

import pytest

from conftest import SAMPLE, SAMPLE_TODAY, build_shim, run

LOG = "ACTIVITY.LOG"
OPTIONS = ("/E", "/D30", "/O")


@pytest.fixture(scope="session")
def slow_shim(tmp_path_factory):
    return str(build_shim("slow", tmp_path_factory.mktemp("slow")))


def test_slowed_threads_write_every_block(tmp_path, slow_shim):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("the writer has a thread of its own only with three processors or more")
    log = open(SAMPLE, "rb").read() * 40   # about 900 KiB: seven blocks
    files = {}
    for slowed in (False, True):
        d = tmp_path / ("slowed" if slowed else "full_speed")
        d.mkdir()
        (d / LOG).write_bytes(log)
        p = run([LOG, *OPTIONS], d, SAMPLE_TODAY, preload=[slow_shim] if slowed else ())
        assert (p.returncode, p.stderr) == (0, b""), p.stderr
        files[slowed] = {name: (d / name).read_bytes() for name in sorted(os.listdir(d))}
    assert len(files[False]) == 2 and len(files[False][LOG]) > 2 * 128 * 1024
    assert {n: len(b) for n, b in files[True].items()} == {n: len(b) for n, b in files[False].items()}
    assert files[True] == files[False]
