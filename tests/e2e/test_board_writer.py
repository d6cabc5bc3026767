"""A board that keeps writing while its log is trimmed, run after run.

board_writer.c appends numbered entries to ACTIVITY.LOG the ways a DOS
program does (see there): open, seek to the end, write, close per entry;
the same with each entry in two writes cut inside a line; in 4 KiB chunks
as DOSBox writes them; or through a handle kept open. Each also with pauses
of about 1 ms between open, seek and write, as a DOS program under an
emulator makes them. While it writes, the program trims the log again and
again ("/E /R", which keeps every entry the board writes, or "/D30 /O
/ZLOGS.ZIP" with every third entry old enough to age); then the writer is
stopped and every file is read back:

- every run ends with exit 0 and says nothing;
- every entry the writer wrote is found exactly once, whole: its first line
  and its body line, each once, in the same file (the log, or the archive's
  entry for aged ones), the body right after the first line or after whole
  trailers only (a run judges the log up to the last line end it read, so a
  write that ended after an entry's first line puts the trailer there);
- every line of every file is a line the writer wrote, a separator line or
  a line of a whole trailer: no line is cut, no trailer stands inside a
  line, no entry is written over;
- in the log the entries keep their order and each first line follows a
  separator line or a trailer (so the next run judges it); an aged entry
  stays in the log only after the last trailer (no run judged it yet);
- nothing of a run is left beside the log.

A writer that keeps the log open is not overtaken: the run waits about 10 s
for it to close the log, then ends with exit 6 and "Cannot replace" and
leaves everything as it was; a writer that closes within that time is
waited for.

BOARD_WRITER_RUNS (an environment variable, default 100) sets the runs per
case, for a longer trial."""
import collections
import dataclasses
import io
import os
import re
import signal
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import KADROVEN, SEP, dos, program_env

WRITER_C = os.path.join(os.path.dirname(__file__), "board_writer.c")
LOG, ARC, DATED = "ACTIVITY.LOG", "LOGS.ZIP", "021294.LOG"   # /D30 on 03/15/94 ages up to 02/12/94
PLAIN = ("/E", "/R")
AGING = ("/D30", "/O", "/Z" + ARC)
AGED_EVERY = 3                       # with AGING, every third entry is dated 01/02/94
HELD_OPEN = b"KADROVEN ERROR: Cannot replace " + LOG.encode() + b": another process holds it open\n"
RUN_FILES = ("act_new.LOG", "act_old.LOG", "act_run.LOG")

FIRST = re.compile(rb"(\d\d/\d\d/\d\d) 10:00:00  Node 1  BOARD WRITER (\d+) logged on at 9600 bps  \[20\]")
BODY = re.compile(rb"(\d\d/\d\d/\d\d) body of entry (\d+), logged off")
STAMP = re.compile(rb"\d\d:\d\d Activity log stripped by KADROVEN v2\.1 on \d\d/\d\d/\d\d ")
COUNTS = re.compile(rb"      Lines read = (\d+), Lines written = (\d+), Lines stripped = (-?\d+)")
RULE = b"\xcd" * 80
CLOSING = [b"      ===>>> Brought to you by the KADROVEN developers <<<===", b"-" * 79]


@pytest.fixture(scope="session")
def board_writer(tmp_path_factory):
    d = tmp_path_factory.mktemp("writer")
    exe = d / "board_writer"
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(exe), WRITER_C],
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
        m = re.fullmatch(rb"wrote (\d+) last (\d+)\n", out)
        assert m, out
        return int(m.group(2))


# ---- reading the files back ---------------------------------------------------

def items_of(data, name, problems):
    """The file as a list of items: ("first", n), ("body", n), ("sep",),
    ("trailer",); a line of any other form is a problem."""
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
        m = FIRST.fullmatch(line) or BODY.fullmatch(line)
        if m:
            out.append(("first" if m.re is FIRST else "body", int(m.group(2)), m.group(1)))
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
    entries: int = 0
    split_by_trailer: int = 0   # entries with a trailer between their first line and body
    archived: int = 0


def audit(d, last, aging):
    """Reads back every file of d after a writer that wrote entries 1 to
    last; returns what is wrong and what was seen."""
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
    for name in names:
        if re.fullmatch(r"\d{6}\.LOG", name):
            files[name] = (d / name).read_bytes()

    seen = collections.defaultdict(list)   # (kind, n) -> [(file, index)]
    result = Audit(problems)
    for name, data in files.items():
        items = items_of(data, name, problems)
        last_trailer = max((i for i, it in enumerate(items) if it[0] == "trailer"), default=-1)
        previous_first = 0
        for i, it in enumerate(items):
            if it[0] not in ("first", "body"):
                continue
            kind, n, date = it
            seen[kind, n].append((name, i))
            if n < 1 or n > last:
                problems.append(f"{name}: entry {n}, never written")
                continue
            aged = aging and n % AGED_EVERY == 0
            if date != (b"01/02/94" if aged else b"03/15/94"):
                problems.append(f"{name}: entry {n} carries the date {date!r}")
            if kind != "first":
                continue
            if n <= previous_first and name == LOG:
                problems.append(f"{LOG}: entry {n} after entry {previous_first}")
            previous_first = n
            if name == LOG:
                if i == 0 or items[i - 1][0] not in ("sep", "trailer"):
                    problems.append(f"{LOG}: entry {n} follows {items[i - 1] if i else 'nothing'}, "
                                    "not a separator line")
                if aged and i < last_trailer:
                    problems.append(f"{LOG}: aged entry {n} was judged and kept")
            elif not aged:
                problems.append(f"{name}: entry {n} is not aged, yet it was saved")
    for n in range(1, last + 1):
        first, body = seen.get(("first", n), []), seen.get(("body", n), [])
        if len(first) != 1 or len(body) != 1:
            problems.append(f"entry {n}: first line {len(first)} times, body {len(body)} times "
                            f"({first + body})")
            continue
        (f_file, f_at), (b_file, b_at) = first[0], body[0]
        between = b_at - f_at - 1
        if f_file != b_file or between < 0:
            problems.append(f"entry {n}: first line at {first[0]}, body at {body[0]}")
        elif between:
            result.split_by_trailer += 1    # items_of made each trailer one item, others are problems
        if f_file != LOG:
            result.archived += 1
    result.entries = last
    return result


# ---- the runs -----------------------------------------------------------------

def trim_while_writing(exe, d, writer_args, options, runs, gap=0.005):
    """Starts the writer in d, trims the log runs times, stops the writer;
    returns (runs' (exit, stderr, seconds), last entry, seconds in all)."""
    d.mkdir()
    (d / LOG).write_bytes(dos(SEP))
    env = program_env()
    start = time.monotonic()
    w = Writer(exe, d, *writer_args)
    results = []
    try:
        time.sleep(0.02)
        for _ in range(runs):
            t = time.monotonic()
            p = subprocess.run([KADROVEN, LOG, *options], cwd=d, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120)
            results.append((p.returncode, p.stderr, time.monotonic() - t))
            time.sleep(gap)
    finally:
        last = w.stop()
    return results, last, time.monotonic() - start


def runs_for():
    return int(os.environ.get("BOARD_WRITER_RUNS", "100"))


CASES = [pytest.param(mode, pauses, options, id=f"{mode}{'-pauses' if pauses else ''}-"
                      f"{'aging' if options is AGING else 'plain'}")
         for mode in ("open", "split", "buffer") for pauses in (False, True) for options in (PLAIN, AGING)]


@pytest.mark.parametrize("mode, pauses, options", CASES)
def test_every_entry_survives_the_trims_once_and_whole(board_writer, tmp_path, mode, pauses, options):
    aging = options is AGING
    # Thousands of entries a second; with pauses the writer makes what they allow.
    args = ["-m", mode, "-r", "3000" if not pauses else "400"] + (["-p"] if pauses else []) \
        + (["-a", str(AGED_EVERY)] if aging else [])
    runs = runs_for()
    d = tmp_path / "bbs"
    results, last, seconds = trim_while_writing(board_writer, d, args, options, runs)
    a = audit(d, last, aging)
    failed = [(i, rc, err) for i, (rc, err, _) in enumerate(results, 1) if (rc, err) != (0, b"")]
    slowest = max(s for _, _, s in results)
    print(f"\n{mode}{' with pauses' if pauses else ''} {' '.join(options)}: {runs} runs in {seconds:.1f} s "
          f"(slowest {slowest:.2f} s), {last} entries ({a.archived} archived), "
          f"{a.split_by_trailer} with a trailer between first line and body, "
          f"{len(failed)} runs failed, {len(a.problems)} problems")
    assert last > runs, "the writer wrote too little to meet the runs"
    assert not failed, failed[:5]
    assert not a.problems, "\n".join(a.problems[:40])
    if aging:
        assert a.archived > 0


def test_a_board_that_holds_the_log_open_is_waited_for_then_refused(board_writer, tmp_path):
    """Three boards at once: two hold the log open throughout (one writing
    each entry, one in 4 KiB chunks, the latter under "/D30 /O /Z"); the
    third holds it for 3 s and then lets go."""
    cases = {
        "hold": (["-m", "hold", "-r", "500"], PLAIN, 6),
        "hold-buffered": (["-m", "hold", "-b", "-r", "2000", "-a", str(AGED_EVERY)], AGING, 6),
        "let-go": (["-m", "hold", "-r", "500", "-t", "3"], PLAIN, 0),
    }
    env = program_env()
    outcome = {}

    def one(name):
        args, options, _ = cases[name]
        d = tmp_path / name
        d.mkdir()
        (d / LOG).write_bytes(dos(SEP))
        w = Writer(board_writer, d, *args)
        try:
            time.sleep(0.1)
            t = time.monotonic()
            p = subprocess.run([KADROVEN, LOG, *options], cwd=d, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120)
            seconds = time.monotonic() - t
            time.sleep(0.1)   # the board goes on writing after the refusal
        finally:
            last = w.stop()
        outcome[name] = (p, seconds, last, d)

    threads = [threading.Thread(target=one, args=(name,)) for name in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcome.keys() == cases.keys()

    for name, (p, seconds, last, d) in outcome.items():
        options, rc = cases[name][1:]
        print(f"\n{name}: exit {p.returncode} after {seconds:.1f} s, {last} entries")
        if rc == 6:
            assert (p.returncode, p.stderr) == (6, HELD_OPEN), (name, p.returncode, p.stderr)
            assert 9 <= seconds <= 20, f"{name}: refused after {seconds:.1f} s"
            assert sorted(os.listdir(d)) == [LOG], f"{name}: {sorted(os.listdir(d))} left"
            # The log untouched: the board's entries one after another, no trailer.
            chunks = [(f"{n:d}", n) for n in range(1, last + 1)]
            data = (d / LOG).read_bytes()
            want = dos(SEP) + b"".join(
                dos(f"{'01/02/94' if options is AGING and n % AGED_EVERY == 0 else '03/15/94'} "
                    f"10:00:00  Node 1  BOARD WRITER {s} logged on at 9600 bps  [20]",
                    f"{'01/02/94' if options is AGING and n % AGED_EVERY == 0 else '03/15/94'} "
                    f"body of entry {s}, logged off", SEP) for s, n in chunks)
            assert data == want, f"{name}: the log is not the board's entries as written"
        else:
            assert (p.returncode, p.stderr) == (0, b""), (name, p.returncode, p.stderr)
            assert 2 <= seconds <= 9, f"{name}: replaced after {seconds:.1f} s"
            a = audit(d, last, False)
            assert not a.problems, "\n".join(a.problems[:40])
