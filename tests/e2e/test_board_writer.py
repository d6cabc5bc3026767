"""A board that keeps writing while its log is trimmed, run after run.

board_writer.c appends numbered entries to ACTIVITY.LOG the ways a DOS
program does (see there): open, seek to the end, write, close per entry;
the same with each entry in two writes cut inside a line; in 4 KiB chunks
as DOSBox writes them; or through a handle kept open. Each also with pauses
of about 1 ms between open, seek and write, as a DOS program under an
emulator makes them. While it writes, the program trims the log again and
again ("/E /R", which keeps every entry the board writes, or "/D30 /O
/ZLOGS.ZIP" with every third entry old enough to age); then the writer is
stopped, one more run judges what the last one carried, and every file is
read back:

- every run ends with exit 0 and says nothing;
- every entry the writer wrote is found exactly once and whole: its first
  line, its body line and its closing separator line, one after another,
  in one file (the log, or the archive's entry for the aged ones); no
  trailer stands between them (a trailer there would have the body judged
  as an entry of its own: kept while its first line was dropped or saved);
- every line of every file is a line the writer wrote, a separator line or
  a line of a whole trailer: no line is cut, no trailer stands inside a
  line, no entry is written over;
- in each file the entries keep their order; in the log each first line
  follows a separator line or a trailer (so a run judges it), no aged
  entry is left, and the last run's trailer ends it;
- nothing of a run is left beside the log.

A writer that keeps the log open is not overtaken: the run waits about 10 s
for it to close the log, then ends with exit 6 and "Cannot replace" and
leaves everything as it was (the log, the dated file, the archive); a
writer that closes within that time is waited for; a trial, a run stopped
while it waits and a run that cannot have a lease (another user's log) do
not wait.

BOARD_WRITER_RUNS (an environment variable, default 100) sets the runs per
case, for a longer trial."""
import collections
import dataclasses
import io
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import KADROVEN, NOBODY, SEP, dos, open_directory, program_env, split_trailer, zip_of

WRITER_C = os.path.join(os.path.dirname(__file__), "board_writer.c")
LOG, ARC, DATED = "ACTIVITY.LOG", "LOGS.ZIP", "021294.LOG"   # /D30 on 03/15/94 ages up to 02/12/94
PLAIN = ("/E", "/R")
AGING = ("/D30", "/O", "/Z" + ARC)
AGED_EVERY = 3                       # with AGING, every third entry is dated 01/02/94
HELD_OPEN = b"KADROVEN ERROR: Cannot replace " + LOG.encode() + b": another process holds it open\n"
RUN_FILES = ("act_new.LOG", "ACTIVITY.LOG.old", "ACTIVITY.LOG.run")

FIRST = re.compile(rb"(\d\d/\d\d/\d\d) 10:00:00  Node 1  BOARD WRITER (\d+) logged on at 9600 bps  \[20\]")
BODY = re.compile(rb"    Logged off entry (\d+) at 10:05, 5 min used")
STAMP = re.compile(rb"\d\d:\d\d Activity log stripped by KADROVEN v2\.1 on \d\d/\d\d/\d\d ")
COUNTS = re.compile(rb"      Lines read = (\d+), Lines written = (\d+), Lines stripped = (-?\d+)")
RULE = b"\xcd" * 80
CLOSING = [b"      ===>>> Brought to you by the KADROVEN developers <<<===", b"-" * 79]


@pytest.fixture(scope="session")
def board_writer(tmp_path_factory):
    d = tmp_path_factory.mktemp("writer")
    exe = d / "board_writer"
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(exe), WRITER_C],
                   check=True, capture_output=True)
    return str(exe)


class Writer:
    """A board_writer process appending to LOG in d."""

    def __init__(self, exe, d, *args):
        self.p = subprocess.Popen([exe, LOG, *args], cwd=d, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        assert self.p.stdout.readline() == b"ready\n", self.p.stderr.read()

    def stop(self):
        """Stops it (unless it stopped by itself); returns the number of
        the last entry it wrote."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        out, err = self.p.communicate(timeout=60)
        assert self.p.returncode == 0, err
        m = re.fullmatch(rb"wrote (\d+) last (\d+) waited (\d+) longest (\d+) ms\n", out)
        assert m, out
        self.waited, self.longest_ms = int(m.group(3)), int(m.group(4))
        return int(m.group(2))


# ---- reading the files back ---------------------------------------------------

def items_of(data, name, problems):
    """The file as a list of items: ("first", n, date), ("body", n, None),
    ("sep",), ("trailer",) (a whole trailer); a line of any other form is a
    problem."""
    lines = data.split(b"\r\n")
    if lines[-1]:
        problems.append(f"{name} ends inside a line: {lines[-1][-80:]!r}")
    lines = lines[:-1]
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if b"\r" in line or b"\n" in line:
            problems.append(f"{name} line {i + 1} holds a line end of its own: {line[:120]!r}")
        m = FIRST.fullmatch(line)
        b = BODY.fullmatch(line)
        if m:
            out.append(("first", int(m.group(2)), m.group(1)))
        elif b:
            out.append(("body", int(b.group(1)), None))
        elif line == SEP:
            out.append(("sep",))
        elif STAMP.fullmatch(line):
            end = i + 1
            while end < len(lines) and lines[end] != CLOSING[1]:
                end += 1
            block = lines[i:end + 1]
            counts = COUNTS.fullmatch(block[-4]) if len(block) >= 6 else None
            if not (counts and block[1] == RULE and block[-3] == RULE and block[-2:] == CLOSING
                    and all(l.startswith(b"      ") and not COUNTS.fullmatch(l) for l in block[2:-4])
                    and int(counts.group(1)) - int(counts.group(2)) == int(counts.group(3))):
                problems.append(f"{name} line {i + 1}: a broken trailer: {block[:12]!r}")
            out.append(("trailer",))
            i = end
        else:
            problems.append(f"{name} line {i + 1} is cut or foreign: {line[:120]!r}")
        i += 1
    return out


@dataclasses.dataclass
class Audit:
    problems: list
    split: int = 0              # entries not whole in one place
    archived: int = 0
    lost: int = 0               # entries with a line missing
    doubled: int = 0            # entries with a line twice
    cut: int = 0                # lines of no known form


def audit(d, last, aging):
    """Reads back every file of d after a writer that wrote entries 1 to
    last and a run after it; returns what is wrong and what was seen."""
    problems = []
    names = sorted(os.listdir(d))
    expected = [LOG, ARC] if aging else [LOG]
    if names != expected:
        problems.append(f"the directory holds {names}, not {expected}")
    files = {LOG: (d / LOG).read_bytes()}
    if aging and (d / ARC).exists():
        with zipfile.ZipFile(io.BytesIO((d / ARC).read_bytes())) as zf:
            for info in zf.infolist():
                files[ARC + ":" + info.filename] = zf.read(info)

    seen = collections.defaultdict(list)   # (kind, n) -> [(file, index)]
    result = Audit(problems)
    items = {}
    for name, data in files.items():
        before = len(problems)
        items[name] = items_of(data, name, problems)
        items_here = items[name]
        result.cut += sum("cut or foreign" in p for p in problems[before:])
        if name == LOG and (not items_here or items_here[-1] != ("trailer",)):
            problems.append(f"{LOG} does not end with the last run's trailer")
        previous = 0
        for i, it in enumerate(items_here):
            if it[0] not in ("first", "body"):
                continue
            kind, n, date = it
            seen[kind, n].append((name, i))
            if n < 1 or n > last:
                problems.append(f"{name}: entry {n}, never written")
                continue
            if kind != "first":
                continue
            aged = aging and n % AGED_EVERY == 0
            if date != (b"01/02/94" if aged else b"03/15/94"):
                problems.append(f"{name}: entry {n} carries the date {date!r}")
            if n <= previous:
                problems.append(f"{name}: entry {n} after entry {previous}")
            previous = n
            if name == LOG:
                if i == 0 or items_here[i - 1][0] not in ("sep", "trailer"):
                    problems.append(f"{LOG}: entry {n} follows {items_here[i - 1] if i else 'nothing'}, "
                                    "not a separator line")
                if aged:
                    problems.append(f"{LOG}: aged entry {n} was judged and kept")
            elif not aged:
                problems.append(f"{name}: entry {n} is not aged, yet it was saved")
    for n in range(1, last + 1):
        first, body = seen.get(("first", n), []), seen.get(("body", n), [])
        if len(first) != 1 or len(body) != 1:
            result.lost += not first or not body
            result.doubled += len(first) > 1 or len(body) > 1
            problems.append(f"entry {n}: first line {len(first)} times, body {len(body)} times "
                            f"({first + body})")
            continue
        (f_file, f_at), (b_file, b_at) = first[0], body[0]
        if f_file != LOG:
            result.archived += 1
        # Whole: the first line, the body and the closing separator line, one
        # after another, in one file.
        if f_file == b_file and b_at == f_at + 1 and items[f_file][b_at + 1:b_at + 2] == [("sep",)]:
            continue
        result.split += 1
        between = items[f_file][f_at + 1:f_at + 4] if f_file == b_file else "another file"
        problems.append(f"entry {n} is not whole: first line at {first[0]}, body at {body[0]}, "
                        f"after the first line {between}")
    return result


# ---- the runs -----------------------------------------------------------------

def trim_while_writing(exe, d, writer_args, options, runs, gap=0.005):
    """Starts the writer in d, trims the log runs times, stops the writer
    and trims once more (to judge what the last run carried); returns the
    runs' (exit, stderr, seconds), the writer and the seconds in all."""
    d.mkdir()
    (d / LOG).write_bytes(dos(SEP))
    env = program_env()
    start = time.monotonic()
    w = Writer(exe, d, *writer_args)
    results = []

    def trim():
        t = time.monotonic()
        p = subprocess.run([KADROVEN, LOG, *options], cwd=d, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        results.append((p.returncode, p.stderr, time.monotonic() - t))

    try:
        time.sleep(0.02)
        for _ in range(runs):
            trim()
            time.sleep(gap)
    finally:
        w.last = w.stop()
    trim()
    return results, w, time.monotonic() - start


RUNS = int(os.environ.get("BOARD_WRITER_RUNS", "100"))
# Thousands of entries a second; with pauses, entry by entry, what leaves the
# log closed between entries about as long as it is open (a trim can only
# have the log while no one has it open).
RATE, PAUSED_RATE = 3000, 150

CASES = [pytest.param(mode, pauses, options, id=f"{mode}{'-pauses' if pauses else ''}-"
                      f"{'aging' if options is AGING else 'plain'}")
         for mode in ("open", "split", "buffer") for pauses in (False, True) for options in (PLAIN, AGING)]


@pytest.mark.parametrize("mode, pauses, options", CASES)
def test_every_entry_survives_the_trims_once_and_whole(board_writer, tmp_path, mode, pauses, options):
    aging = options is AGING
    args = ["-m", mode, "-r", str(PAUSED_RATE if pauses and mode != "buffer" else RATE)] + (["-p"] if pauses else []) \
        + (["-a", str(AGED_EVERY)] if aging else [])
    d = tmp_path / "bbs"
    results, w, seconds = trim_while_writing(board_writer, d, args, options, RUNS)
    a = audit(d, w.last, aging)
    failed = [(i, rc, err) for i, (rc, err, _) in enumerate(results, 1) if (rc, err) != (0, b"")]
    slowest = max(s for _, _, s in results)
    print(f"\n{mode}{' with pauses' if pauses else ''} {' '.join(options)}: {len(results)} runs in "
          f"{seconds:.1f} s (slowest {slowest:.2f} s), {w.last} entries ({a.archived} archived), "
          f"{w.waited} opens held off (longest {w.longest_ms} ms), "
          f"{len(failed)} runs failed, {a.lost} entries lost, {a.doubled} doubled, {a.split} split, "
          f"{a.cut} cut lines, "
          f"{len(a.problems)} problems")
    assert w.last > RUNS, "the writer wrote too little to meet the runs"
    assert not failed, failed[:5]
    assert not a.problems, "\n".join(a.problems[:40])
    if aging:
        assert a.archived > 0


EARLIER = dos("01/01/94 10:00:00  Node 1  saved by an earlier run of the day", SEP)


# Scenes run side by side while boards hold their logs open: name ->
# (writer arguments, options, the log as typed from the scene's directory,
# files there before, user, exit, the seconds the run may take).
HOLD_SCENES = {
    # Refused after the wait; the message names the log as typed.
    "refused": (["-m", "hold", "-r", "500"], PLAIN, "bbs/" + LOG, {}, None, 6, (9, 20)),
    # Refused, under "/D30 /O /Z", with a dated file of the day and an
    # archive already there: both as they were.
    "refused-aging": (["-m", "hold", "-b", "-r", "2000", "-a", str(AGED_EVERY)], AGING, LOG,
                      {DATED: EARLIER, ARC: zip_of({"OTHER.LOG": EARLIER})}, None, 6, (9, 20)),
    # The board closes the log after 3 s: the run waits for it.
    "let-go": (["-m", "hold", "-r", "500", "-t", "3"], PLAIN, LOG, {}, None, 0, (2, 9)),
    # A trial replaces nothing and waits for no one.
    "trial": (["-m", "hold", "-r", "500"], ("/T",) + PLAIN, LOG, {}, None, 0, (0, 5)),
    # Stopped while it waits: as any run stopped before the replacement.
    "stopped": (["-m", "hold", "-r", "500"], PLAIN, LOG, {}, None, 128 + signal.SIGTERM, (0, 5)),
    # Another user's log: no lease to be had, and the run goes on at once.
    "no-lease": (["-m", "hold", "-r", "500"], PLAIN, LOG, {}, NOBODY, 0, (0, 5)),
}


def test_a_board_that_holds_the_log_open_is_waited_for_then_refused(board_writer, tmp_path, program_for_anyone):
    """The scenes of HOLD_SCENES at once, each with a board that holds its
    log open."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    env = program_env()
    outcome = {}

    def one(name):
        args, options, typed, before, user, _, _ = HOLD_SCENES[name]
        top = open_directory()
        d = top / os.path.dirname(typed)
        d.mkdir(exist_ok=True)
        os.chmod(d, 0o777)
        (d / LOG).write_bytes(dos(SEP))
        os.chmod(d / LOG, 0o666)
        for f, data in before.items():
            (d / f).write_bytes(data)
        w = Writer(board_writer, d, *args)
        try:
            time.sleep(0.1)
            t = time.monotonic()
            p = subprocess.Popen([str(program_for_anyone), typed, *options], cwd=top, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 **({"user": user, "group": user, "extra_groups": []} if user else {}))
            if name == "stopped":
                time.sleep(1)
                p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=120)
            seconds = time.monotonic() - t
            time.sleep(0.1)   # the board goes on writing after the run
        finally:
            last = w.stop()
        outcome[name] = (p.returncode, err, seconds, last, d, top)

    threads = [threading.Thread(target=one, args=(name,)) for name in HOLD_SCENES]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcome.keys() == HOLD_SCENES.keys()

    try:
        for name, (rc, err, seconds, last, d, top) in outcome.items():
            args, options, typed, before, user, want_rc, (least, most) = HOLD_SCENES[name]
            print(f"\n{name}: exit {rc} after {seconds:.1f} s, {last} entries")
            message = HELD_OPEN.replace(LOG.encode(), typed.encode()) if want_rc == 6 else b""
            assert (rc, err) == (want_rc, message), (name, rc, err)
            assert least <= seconds <= most, f"{name}: ended after {seconds:.1f} s"
            dates = [b"01/02/94" if "-a" in args and n % AGED_EVERY == 0 else b"03/15/94"
                     for n in range(last + 1)]
            as_written = dos(SEP) + b"".join(
                dos(dates[n] + b" 10:00:00  Node 1  BOARD WRITER %d logged on at 9600 bps  [20]" % n,
                    b"    Logged off entry %d at 10:05, 5 min used" % n, SEP) for n in range(1, last + 1))
            if name == "let-go":
                # What the board wrote while the run waited was carried.
                settle = subprocess.run([KADROVEN, LOG, *options], cwd=d, env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=120)
                assert (settle.returncode, settle.stderr) == (0, b"")
                a = audit(d, last, False)
                assert not a.problems, "\n".join(a.problems[:40])
            elif name == "no-lease":
                # Replaced at once; what the board wrote after that went to
                # the old file (a board that holds the log open is only seen
                # where a lease can be had).
                assert (d / LOG).read_bytes().startswith(dos(SEP) + dos(
                    b"03/15/94 10:00:00  Node 1  BOARD WRITER 1 logged on at 9600 bps  [20]"))
                assert sorted(os.listdir(d)) == [LOG]
            else:
                # The log untouched: the board's entries one after another.
                assert (d / LOG).read_bytes() == as_written, f"{name}: the log is not the board's entries"
                left = {f: (d / f).read_bytes() for f in os.listdir(d) if f != LOG}
                if name == "trial":
                    kept, tail = split_trailer(left.pop("act_new.LOG"))
                    assert as_written.startswith(kept) and tail.endswith(CLOSING[1] + b"\r\n")
                assert left == before, f"{name}: {sorted(left)} beside the log"
    finally:
        for *_, top in outcome.values():
            shutil.rmtree(top, ignore_errors=True)
