"""A log that another process changes while the pass reads it: cut to
nothing and written anew, or removed and made anew (a rotation), each time
with an entry of its own, right after the pass read its first block.

The log is replaced only while its path still names the file the pass read,
and that file is not shorter than what was read. Otherwise the run ends with
"Cannot replace LOG", exit 6: the log's path is left as the other process
left it (its new entry still there), the working copy holds the whole
trimmed copy of what the pass read, the dated file the aged entries, and
nothing goes into the archive."""
import io
import os
import zipfile

import pytest

from conftest import KADROVEN, SAMPLE, SAMPLE_TODAY, hold_variables, program_env, run, run_held, split_trailer

LOG, WORK, DATED, ARC = "ACTIVITY.LOG", "act_new.LOG", "112126.LOG", "ARC.ZIP"
ARGS = ["/E", "/D30", "/O", "/Z" + ARC]
NEW_ENTRY = (b"12/22/26 09:59:58  Node 1  HANNA VOSS logged on at 33600 bps  [20]\r\n"
             b"--------------------\r\n")


def big_log():
    """The sample, ten times over: several blocks of the pass."""
    with open(SAMPLE, "rb") as f:
        return f.read() * 10


def clean_run(d, log):
    """What a run leaves for a log that stays as it is: (trimmed, aged)."""
    d.mkdir()
    (d / LOG).write_bytes(log)
    p = run([LOG, *ARGS], d, SAMPLE_TODAY)
    assert p.returncode == 0, p.stderr
    with zipfile.ZipFile(io.BytesIO((d / ARC).read_bytes())) as zf:
        return (d / LOG).read_bytes(), zf.read(DATED)


def cut_and_written_anew(path):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(NEW_ENTRY)


def removed_and_made_anew(path):
    mode = os.stat(path).st_mode
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(NEW_ENTRY)
    os.chmod(path, mode & 0o777)


@pytest.mark.parametrize("change, reads_on", [
    (cut_and_written_anew, False),    # what the pass reads after its first block is gone
    (removed_and_made_anew, True),    # the pass reads the old file to its end
])
def test_a_log_changed_during_the_pass_is_not_replaced(tmp_path, hold_shim, change, reads_on):
    log = big_log()
    assert len(log) > 128 * 1024
    d = tmp_path / "bbs"
    d.mkdir()
    (d / LOG).write_bytes(log)
    first_block = []

    def while_held(got):
        first_block.append(got)
        change(str(d / LOG))

    env = program_env(None, extra=hold_variables(hold_shim, str(d / LOG), str(tmp_path)))
    p, held = run_held([KADROVEN, LOG, *ARGS], d, str(tmp_path), while_held, env)
    assert held, "the run never read the log"
    read = log if reads_on else log[:first_block[0]]
    assert first_block[0] < len(log)
    trimmed, aged = clean_run(tmp_path / "clean", read)

    assert (d / LOG).read_bytes() == NEW_ENTRY, f"the log's path was not left as it was (exit {p.returncode})"
    assert p.returncode == 6, p.stderr
    line = p.stderr.decode(errors="replace").split("\n")[0]
    assert line.split(": ")[:2] == ["KADROVEN ERROR", "Cannot replace " + LOG], p.stderr
    # What the pass read ends inside a line when the log was cut: the lines
    # before it are the trimmed copy's.
    kept, _ = split_trailer(trimmed)
    assert (d / WORK).read_bytes().startswith(kept), "the working copy is not the whole trimmed copy"
    assert (d / DATED).read_bytes() == aged
    # The record stays: the next run takes the dated file's additions back.
    assert sorted(os.listdir(d)) == sorted([LOG, WORK, DATED, LOG + ".run"])
