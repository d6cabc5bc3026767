"""The status screen in a real terminal: the program runs in a tmux pane and
the pane is read back with capture-pane.

Each run goes through a small script in the pane: it prints a picture of its
own and a prompt, waits for the test to say go, runs the program, and writes
the exit code to a file, leaving the pane as the program left it."""
import os
import re
import shlex
import subprocess
import time

import pytest

from conftest import KADROVEN as PROGRAM, TITLE, build_shim, faketime_env

KADROVEN = os.path.abspath(PROGRAM)  # the pane's script runs in another directory
TODAY = "1994-03-15 10:00:00"
SEP = "--------------------"

BEFORE_TEXT = ["KADROVEN status screen test", "the user's own screen", "   with some text on it"]
PROMPT = "sysop> "

pytestmark = pytest.mark.skipif(
    subprocess.run(["sh", "-c", "command -v tmux"],
                   capture_output=True).returncode != 0,
    reason="needs tmux")


# ---- the log ------------------------------------------------------------

def make_log(path, entries):
    """A log of the given number of entries of every kind the options name,
    dated from 03/01/94 to 03/14/94, as DOS text."""
    firsts = [
        "{d} 09:{m:02d} JOHN SMITH logged on at 2400 baud",
        "{d} 09:{m:02d} EVENT 3 started",
        "{d} 09:{m:02d} Waiting - READY FOR CALLS",
        "{d} 09:{m:02d} BBS ERROR in module 7",
        "{d} 09:{m:02d} ILLEGAL password by BOB",
        "{d} 09:{m:02d} CLOSED board logon refused",
        "{d} 09:{m:02d} MARY JONES logged on locally",
        "{d} 09:{m:02d} SYSOP [100] logged on",
        "{d} 09:{m:02d} BOB BROWN logged on at 9600 baud",
    ]
    lines = [SEP]
    for i in range(entries):
        date = f"03/{1 + i % 14:02d}/94"
        lines.append(firsts[i % len(firsts)].format(d=date, m=i % 60))
        lines.append("    Read 3 messages")
        lines.append("    Logged off")
        lines.append(SEP)
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())


TRAILER_COUNTS = re.compile(rb"Lines read = (\d+), Lines written = (\d+), Lines stripped = (\d+)")
TRAILER_END = b"-" * 79 + b"\r\n"


def trailer_counts(work):
    """The three counts of a finished trailer, in the working copy or in the
    log it replaced; None while there is none."""
    for name in ("act_new.LOG", "ACTIVITY.LOG"):
        path = os.path.join(work, name)
        if not os.path.isfile(path):
            continue  # not yet, or the pipe a log is read from
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if data.endswith(TRAILER_END):
            m = TRAILER_COUNTS.search(data[-600:])
            if m:
                return tuple(int(x) for x in m.groups())
    return None


# ---- the pane -----------------------------------------------------------

# How long a test waits for what it expects before it gives up: a guard
# against a hang, not a bound on the program's speed, which a busy machine
# would break. What the program's own timing must be is checked by the
# times it records itself (see shims/pause.c).
WAIT = 60.0


def wait_for(what, timeout=WAIT, step=0.02):
    end = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


PAUSE_S = 100 / 18.2    # the pause: 100 clock ticks of 18.2 a second


@pytest.fixture(scope="module")
def pause_shim(tmp_path_factory):
    """The shim that records the program's long waits (shims/pause.c)."""
    return str(build_shim("pause", tmp_path_factory.mktemp("pause")))


@pytest.fixture(scope="module")
def gate_shim(tmp_path_factory):
    """The shim that holds the log's later reads behind a gate (shims/gate.c)."""
    return str(build_shim("gate", tmp_path_factory.mktemp("gate")))


def held_log(path, shim, first, rest):
    """Writes first + rest as the log; returns the settings that hold rest
    back until the gate file (returned too) appears."""
    path.write_bytes(first + rest)
    gate = path.parent / "gate"
    return {"preload": shim, "env": {"KGATE_FILE": "/" + path.name, "KGATE_FIRST": str(len(first)),
                                     "KGATE_OPEN": str(gate)}}, gate


class Pause:
    """The pause as the program timed it: when it began, when its own time
    would have ended it, when it ended (None while it lasts) and whether
    its time ran out (rather than a key or a signal ending it)."""
    def __init__(self, began, timeout, ended, timed_out):
        self.began, self.timeout, self.ended, self.timed_out = began, timeout, ended, timed_out
        self.deadline = began + timeout


class Pane:
    def __init__(self, work, args, cols=80, rows=25, term="screen-256color", lang="C.UTF-8",
                 redirect=None, log_name="ACTIVITY.LOG", preload=None, env=None, pause_shim=None):
        self.work = str(work)
        self.socket = os.path.join(self.work, "tmux.sock")
        conf = os.path.join(self.work, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g status off\n")
        settings = dict(faketime_env(TODAY))
        for lib in (pause_shim, preload):
            if lib:
                settings["LD_PRELOAD"] = lib + ":" + settings["LD_PRELOAD"]
        settings["KPAUSE_LOG"] = self.path("pauses")
        settings.update(env or {})
        program = (["env"] + [f"{k}={v}" for k, v in settings.items()]
                   + [KADROVEN, log_name] + list(args))
        command = " ".join(shlex.quote(a) for a in program)
        if redirect:
            command += " > " + shlex.quote(redirect)
        script = os.path.join(self.work, "run.sh")
        with open(script, "w") as f:
            f.write(
                "cd " + shlex.quote(self.work) + "\n"
                + "".join(f"echo {shlex.quote(line)}\n" for line in BEFORE_TEXT)
                + f"printf %s {shlex.quote(PROMPT)}\n"
                "stty -echo\n"        # keys the test sends must not show on their own
                "trap '' INT QUIT\n"  # a break is for the program, not for this script
                ": > ready\n"
                "while [ ! -e go ]; do sleep 0.02; done\n"
                f"{command}\n"
                "echo $? > rc\n"
                "exec sleep 600\n")
        env = ["env", "-i", "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME=" + self.work]
        if term is not None:
            env.append("TERM=" + term)
        if lang is not None:
            env.append("LANG=" + lang)
        asan = os.environ.get("ASAN_OPTIONS", "")
        env.append("ASAN_OPTIONS=" + (asan + ":" if asan else "") + "verify_asan_link_order=0")
        if "UBSAN_OPTIONS" in os.environ:
            env.append("UBSAN_OPTIONS=" + os.environ["UBSAN_OPTIONS"])
        pane_command = " ".join(shlex.quote(a) for a in env + ["sh", script])
        self.tmux("-f", conf, "new-session", "-d", "-x", str(cols), "-y", str(rows), "-s", "t",
                  pane_command)
        assert wait_for(lambda: os.path.exists(self.path("ready"))), self.text()
        size = self.tmux("display", "-p", "-t", "t", "#{pane_width}x#{pane_height}").strip()
        assert size == f"{cols}x{rows}"

    def path(self, name):
        return os.path.join(self.work, name)

    def tmux(self, *args):
        env = dict(os.environ, LANG="C.UTF-8")
        r = subprocess.run(["tmux", "-S", self.socket] + list(args), env=env,
                           capture_output=True, timeout=20)
        assert r.returncode == 0, r.stderr
        return r.stdout.decode("utf-8", "replace")

    def go(self):
        open(self.path("go"), "w").close()

    def text(self):
        """The pane as rows of text, trailing blanks left out."""
        rows = self.tmux("capture-pane", "-p", "-t", "t").split("\n")
        rows = rows[:-1] if rows and rows[-1] == "" else rows
        return [r.rstrip() for r in rows]

    def cells(self):
        """The pane as rows of cells: (character, foreground, background,
        bold, reverse), colours as numbers 0-15 or None for the default."""
        return parse_sgr(self.tmux("capture-pane", "-p", "-e", "-N", "-t", "t"))

    def cursor(self):
        """Column, row, visible, alternate screen on."""
        x, y, flag, alt = self.tmux("display", "-p", "-t", "t",
                                    "#{cursor_x} #{cursor_y} #{cursor_flag} #{alternate_on}").split()
        return int(x), int(y), flag == "1", alt == "1"

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def pause(self):
        """The pause, from the program's own record of its long waits (a
        wait the pause begins again, after a change of the window's size,
        belongs to it); None before it has begun."""
        try:
            with open(self.path("pauses")) as f:
                notes = [line.split() for line in f]
        except OSError:
            return None
        waits = [(int(a), int(b)) for what, a, b in notes if what == "wait"]
        wakes = [(int(a), int(b)) for what, a, b in notes if what == "woke"]
        if not waits:
            return None
        over = len(wakes) == len(waits)
        return Pause(waits[0][0] / 1e9, waits[0][1] / 1e9, wakes[-1][0] / 1e9 if over else None,
                     over and wakes[-1][1] == 0)

    def rc(self):
        try:
            with open(self.path("rc")) as f:
                text = f.read().strip()
            return int(text) if text else None
        except OSError:
            return None

    def program_pid(self):
        """The program's process id, found among the pane's processes."""
        shell = int(self.tmux("display", "-p", "-t", "t", "#{pane_pid}").strip())
        todo = [shell]
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "kadroven":
                        return pid
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    todo += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return None

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


def parse_sgr(captured):
    rows, row = [], []
    fg = bg = None
    bold = reverse = False
    i = 0
    text = captured
    while i < len(text):
        c = text[i]
        if c == "\x1b" and text.startswith("[", i + 1):
            j = text.index("m", i)
            params = [int(p) if p else 0 for p in text[i + 2:j].split(";")]
            k = 0
            while k < len(params):
                p = params[k]
                if p == 0:
                    fg = bg = None
                    bold = reverse = False
                elif p == 1:
                    bold = True
                elif p == 22:
                    bold = False
                elif p == 7:
                    reverse = True
                elif p == 27:
                    reverse = False
                elif 30 <= p <= 37:
                    fg = p - 30
                elif p == 39:
                    fg = None
                elif 40 <= p <= 47:
                    bg = p - 40
                elif p == 49:
                    bg = None
                elif 90 <= p <= 97:
                    fg = p - 90 + 8
                elif 100 <= p <= 107:
                    bg = p - 100 + 8
                elif p in (38, 48) and k + 2 < len(params) and params[k + 1] == 5:
                    if p == 38:
                        fg = params[k + 2]
                    else:
                        bg = params[k + 2]
                    k += 2
                k += 1
            i = j + 1
            continue
        if c == "\n":
            rows.append(row)
            row = []
        else:
            row.append((c, fg, bg, bold, reverse))
        i += 1
    if row:
        rows.append(row)
    return rows


@pytest.fixture
def panes(pause_shim):
    opened = []

    def open_pane(*args, **kw):
        p = Pane(*args, pause_shim=pause_shim, **kw)
        opened.append(p)
        return p

    yield open_pane
    for p in opened:
        p.close()


def before_picture(rows):
    return [line.rstrip() for line in BEFORE_TEXT + [PROMPT]] + [""] * (rows - len(BEFORE_TEXT) - 1)


def screen_up(pane):
    return pane.cursor()[3] and TITLE in pane.text()[0]


def counters(text):
    """The three counters as the screen shows them: read, written, stripped."""
    def field(row):
        value = text[row][66:79].split()
        return int(value[0]) if value else None
    return field(5), field(7), field(9)


def entry(first_line):
    """One entry of four lines, its closing separator line included."""
    return f"{first_line}\r\n    Read 3 messages\r\n    Logged off\r\n{SEP}\r\n".encode()


def counting_while_waiting(pane):
    """The screen is up and shows lines counted (read and written alike,
    none stripped) while the pass waits for more of its log: the screen
    draws its counters by itself."""
    read, written, stripped = counters(pane.text())
    return screen_up(pane) and read is not None and read >= 1 and written == read and stripped == 0


def a_pass_still_reading(panes, tmp_path, gate_shim):
    """A /T run whose pass is still reading the log, and counting, when the
    test goes on: the rest of the log is held back until the gate file is
    made. Returns the pane, the screen before the run and the gate file."""
    held, gate = held_log(tmp_path / "ACTIVITY.LOG", gate_shim,
                          (SEP + "\r\n").encode() + entry("03/14/94 09:00 JOHN SMITH logged on"),
                          entry("03/14/94 09:30 MARY JONES logged on"))
    pane = panes(tmp_path, ["/T"], **held)
    before = pane.text()
    pane.go()
    assert wait_for(lambda: counting_while_waiting(pane)), pane.text()
    return pane, before, gate


def wait_for_pause(pane):
    """Waits until the pass is over and the screen shows the trailer's
    counts; returns them."""
    counts = wait_for(lambda: trailer_counts(pane.work))
    assert counts, pane.text()
    assert wait_for(lambda: counters(pane.text()) == counts), (counts, pane.text())
    return counts


def press_during_the_pause(pane, *keys):
    """Sends keys once the pause has begun (keys typed before it are
    dropped) and waits for the end of the run; returns the pause."""
    assert wait_for(pane.pause), pane.text()
    pane.keys(*keys)
    assert wait_for(lambda: pane.rc() is not None), pane.text()
    return pane.pause()


def ended_before_its_time(pause):
    """The pause ended before its own time would have ended it: the key or
    the signal ended it, as the program's own wait and clock say. How long
    the test took to look and send is no part of it (a busy machine may
    take seconds), only that it came within the pause."""
    return pause.ended is not None and not pause.timed_out and pause.ended < pause.deadline


def expected_screen(option_lines, counts, rows=25):
    """The status screen, row by row, as text."""
    def put(line, col, text):
        return line[:col] + text + line[col + len(text):]
    inside = [" " * 78] * 20
    screen = ["┌" + "─" * 78 + "┐"] + ["│" + r + "│" for r in inside] + ["└" + "─" * 78 + "┘"]
    screen += [" " * 80] * (rows - len(screen))
    screen[0] = put(screen[0], 40 - len(TITLE) // 2, TITLE)
    screen[3] = put(put(screen[3], 5, "OPTIONS"), 40, "STATISTICS")
    screen[4] = put(put(screen[4], 5, "═" * 26), 40, "═" * 34)
    read, written, stripped = counts
    for row, label, value in ((5, "Number of Lines read     :", read),
                              (7, "Number of Lines written  :", written),
                              (9, "Number of Lines stripped :", stripped)):
        screen[row] = put(screen[row], 40, label + " " + f"{value:<2}")
    for i, line in enumerate(option_lines):
        screen[5 + i] = put(screen[5 + i], 5, line)
    return [line.rstrip() for line in screen]


ALL_TWELVE = ["Username: JOHN", "Entries Before: 03/05/94", "System Events", "Sysop Logons",
              "Local Logons", "Ready for calls", "BBS Errors", "Illegal & Failed Logons",
              "Closed Board Logons", "Make Temporary File", "Make Output File", "Make ZIP File"]


@pytest.mark.parametrize("args,option_lines,warnings", [
    (["/ZLOGS.ZIP"], [], ["/Z has no effect without /D and /O"]),
    (["/O"], [], ["/O has no effect without /D"]),
    (["/NJOHN", "/D10", "/E", "/S[100]", "/L", "/R", "/B", "/I", "/C", "/T", "/O", "/ZLOGS.ZIP"],
     ALL_TWELVE, []),
    (["/C/I/B/R/L/E/O/T/D10", "/ZLOGS.ZIP", "/S[100]", "/NJOHN"], ALL_TWELVE, []),
    (["/D10"], ["Entries Before: 03/05/94"], []),
    (["/D10", "/NBOB"], ["Username: BOB", "Entries Before: 03/05/94"], []),
    (["/D10", "/NBOB/E"], ["Username: BOB/E", "Entries Before: 03/05/94", "System Events"],
     ["/E inside /NBOB/E is read as an option"]),
    (["/S[100]", "/T"], ["Sysop Logons", "Make Temporary File"], []),
    (["/N" + "X" * 40, "/E"], ["Username: " + "X" * 25, "System Events"], []),
], ids=["z-without-d", "o-without-d", "all-twelve", "all-twelve-in-two-arguments", "d", "d-and-n",
        "a-tag-inside-a-name", "s", "long-name"])
def test_status_screen_layout_and_counters(panes, tmp_path, args, option_lines, warnings):
    # More lines than a 16-bit counter holds.
    make_log(tmp_path / "ACTIVITY.LOG", 9000)
    pane = panes(tmp_path, args)
    before = pane.text()
    assert before == before_picture(25)
    assert pane.cursor()[:2] == (len(PROMPT), len(BEFORE_TEXT))
    pane.go()
    counts = wait_for_pause(pane)
    assert counts[0] > 32767

    assert pane.text() == expected_screen(option_lines, counts)
    cells = pane.cells()
    for r in range(22):
        for c in range(80):
            ch, fg, bg, bold, reverse = cells[r][c]
            assert bg == 4 and (fg == 15 or (fg == 7 and bold)) and not reverse, (r, c, cells[r][c])
    for r in range(22, 25):
        assert all(cell[2] == 0 and cell[0] == " " for cell in cells[r]), r
    assert not pane.cursor()[2], "the cursor is hidden while the screen is up"

    # A key ends the pause; the user's screen and cursor come back.
    press_during_the_pause(pane, "x")
    assert pane.rc() == 0
    # What the user sees after it: their screen as it was, and the
    # warnings, which came before the window.
    after = list(before)
    for i, warning in enumerate(warnings):
        after[len(BEFORE_TEXT) + i] = (PROMPT if i == 0 else "") + "KADROVEN WARNING: " + warning
    assert pane.text() == after
    cursor = (0, len(BEFORE_TEXT) + len(warnings)) if warnings else (len(PROMPT), len(BEFORE_TEXT))
    assert pane.cursor() == (*cursor, True, False)


@pytest.mark.parametrize("key", ["x", "Enter", "F1"])
def test_a_key_ends_the_pause_at_once(panes, tmp_path, key):
    make_log(tmp_path / "ACTIVITY.LOG", 50)
    pane = panes(tmp_path, ["/E", "/T"])
    before = pane.text()
    pane.go()
    pause = press_during_the_pause(pane, key)
    assert pane.rc() == 0
    assert abs(pause.timeout - PAUSE_S) < 0.01, pause.timeout
    assert ended_before_its_time(pause), vars(pause)
    assert pane.text() == before


def test_pause_ends_on_time_and_keys_typed_before_it_do_not_shorten_it(panes, tmp_path, gate_shim):
    pane, before, gate = a_pass_still_reading(panes, tmp_path, gate_shim)
    pane.keys("x", "y", "Enter")
    time.sleep(0.3)
    gate.touch()
    counts = wait_for_pause(pane)
    assert counts == (9, 9, 0)
    assert wait_for(lambda: pane.rc() is not None) and pane.rc() == 0
    # 100 ticks of 18.2 a second: about 5.5 seconds, all of them.
    pause = pane.pause()
    assert abs(pause.timeout - PAUSE_S) < 0.01, pause.timeout
    assert pause.timed_out and pause.ended >= pause.deadline, vars(pause)
    assert pane.text() == before


def test_nothing_is_sent_while_the_counts_stand_still(panes, tmp_path, gate_shim):
    # The pass waits for the rest of its log: its counts do not change, and
    # the terminal gets no byte; once the log comes, the final counts do.
    pane, before, gate = a_pass_still_reading(panes, tmp_path, gate_shim)
    # All the lines the log holds so far are counted and shown.
    assert wait_for(lambda: counters(pane.text()) == (5, 5, 0)), pane.text()
    sent = tmp_path / "sent"
    pane.tmux("pipe-pane", "-o", "-t", "t", "cat >> " + shlex.quote(str(sent)))
    time.sleep(0.5)  # nine ticks of the clock, each a chance to redraw
    assert not sent.exists() or sent.stat().st_size == 0, sent.read_bytes()
    gate.touch()
    counts = wait_for_pause(pane)
    assert counts == (9, 9, 0)
    assert wait_for(lambda: sent.exists() and b"9" in sent.read_bytes())
    press_during_the_pause(pane, "x")
    assert pane.rc() == 0 and pane.text() == before


@pytest.mark.parametrize("rows", [22, 24, 30])
def test_other_heights_the_window_on_top_black_below(panes, tmp_path, rows):
    make_log(tmp_path / "ACTIVITY.LOG", 50)
    pane = panes(tmp_path, ["/E", "/T"], rows=rows)
    before = pane.text()
    cursor = pane.cursor()
    pane.go()
    counts = wait_for_pause(pane)
    assert pane.text() == expected_screen(["System Events", "Make Temporary File"], counts, rows)
    cells = pane.cells()
    assert all(cell[2] == 4 for r in range(22) for cell in cells[r])
    for r in range(22, rows):
        assert all(cell[0] == " " and cell[2] == 0 for cell in cells[r]), r
    press_during_the_pause(pane, "Space")
    assert pane.rc() == 0
    assert pane.text() == before
    assert pane.cursor() == cursor


@pytest.mark.parametrize("key,code", [("C-\\", 131), ("C-c", 130)])
def test_a_break_key_during_the_pass_gives_the_screen_back(panes, tmp_path, gate_shim, key, code):
    # The pass goes on to its next line when the rest of the log arrives.
    pane, before, gate = a_pass_still_reading(panes, tmp_path, gate_shim)
    pane.keys(key)
    time.sleep(0.2)
    gate.touch()
    assert wait_for(lambda: pane.rc() is not None) and pane.rc() == code, pane.text()
    assert pane.text() == before
    assert pane.cursor() == (len(PROMPT), len(BEFORE_TEXT), True, False)
    assert not os.path.exists(tmp_path / "act_new.LOG")


@pytest.mark.parametrize("how,code", [("TERM", 143), ("HUP", 129), ("C-c", 130), ("C-\\", 131)])
def test_a_signal_during_the_pause_restores_the_screen(panes, tmp_path, how, code):
    make_log(tmp_path / "ACTIVITY.LOG", 50)
    pane = panes(tmp_path, ["/E", "/T"])
    before = pane.text()
    pane.go()
    assert wait_for(pane.pause), pane.text()
    pid = pane.program_pid()
    assert pid
    if how.startswith("C-"):
        pane.keys(how)
    else:
        os.kill(pid, getattr(__import__("signal"), "SIG" + how))
    assert wait_for(lambda: pane.rc() is not None) and pane.rc() == code
    assert ended_before_its_time(pane.pause()), vars(pane.pause())
    assert pane.text() == before
    assert pane.cursor() == (len(PROMPT), len(BEFORE_TEXT), True, False)


def as_acs(line):
    """A screen row as the VT100 alternate character set spells it."""
    return line.translate(str.maketrans("┌┐└┘─│═", "lkmjqxq"))


def test_terminal_without_colours_or_utf8(panes, tmp_path):
    # xterm-mono: no colours; the C locale: the line characters come from
    # the terminal's alternate character set, which capture-pane reads back
    # as the letters that select them.
    make_log(tmp_path / "ACTIVITY.LOG", 50)
    pane = panes(tmp_path, ["/E", "/T"], term="xterm-mono", lang="C")
    before = pane.text()
    pane.go()
    counts = wait_for_pause(pane)
    expected = expected_screen(["System Events", "Make Temporary File"], counts)
    assert pane.text() == [as_acs(line) for line in expected]
    cells = pane.cells()
    for r in range(22):
        assert all(cell[4] for cell in cells[r]), f"row {r} in reverse video"
    for r in range(22, 25):
        assert not any(cell[4] for cell in cells[r])
    press_during_the_pause(pane, "x")
    assert pane.rc() == 0
    assert pane.text() == before
    assert pane.cursor() == (len(PROMPT), len(BEFORE_TEXT), True, False)


def test_terminal_without_alternate_screen_is_left_blank(panes, tmp_path):
    # vt100 cannot keep the user's screen aside, and a terminal cannot be
    # read back: the finish leaves it blank, the cursor at its place.
    make_log(tmp_path / "ACTIVITY.LOG", 50)
    pane = panes(tmp_path, ["/E", "/T"], term="vt100")
    pane.go()
    counts = wait_for_pause(pane)
    assert pane.text() == expected_screen(["System Events", "Make Temporary File"], counts)
    press_during_the_pause(pane, "x")
    assert pane.rc() == 0
    assert pane.text() == [""] * 25
    assert pane.cursor()[:3] == (len(PROMPT), len(BEFORE_TEXT), True)


@pytest.mark.parametrize("setting", ["redirected", "dumb", "no-term", "unknown-term", "narrow", "short"])
def test_no_usable_screen_draws_nothing_and_does_not_pause(panes, tmp_path, setting):
    make_log(tmp_path / "ACTIVITY.LOG", 50)
    kw = {
        "redirected": dict(redirect="out.txt"),
        "dumb": dict(term="dumb"),
        "no-term": dict(term=None),
        "unknown-term": dict(term="no-such-terminal"),
        "narrow": dict(cols=79),
        "short": dict(rows=21),
    }[setting]
    pane = panes(tmp_path, ["/E", "/T"], **kw)
    before = pane.text()
    cursor = pane.cursor()
    pane.go()
    assert wait_for(lambda: pane.rc() is not None) and pane.rc() == 0
    assert pane.pause() is None, "no pause without a screen"
    assert trailer_counts(str(tmp_path))
    assert pane.text() == before
    assert pane.cursor() == cursor
    if setting == "redirected":
        assert os.path.getsize(tmp_path / "out.txt") == 0
