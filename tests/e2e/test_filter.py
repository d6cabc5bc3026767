"""The pass over the log: which entries are copied, dropped or saved, and
the lines the working copy and the dated file receive."""
import pytest

from conftest import SEP, dos, run, split_trailer, trailer


def trim(work, log, *options, name="ACT.LOG"):
    """Runs with /T on log; returns (process, kept lines, trailer, dated file or None)."""
    (work / name).write_bytes(log)
    p = run([name, "/T", *options], work)
    assert p.returncode == 0, p.stderr
    assert (work / name).read_bytes() == log
    kept, tail = split_trailer((work / ("act_new" + name[name.find("."):])).read_bytes())
    dated = work / "021294.LOG"
    return p, kept, tail, dated.read_bytes() if dated.exists() else None


def test_worked_example(work):
    log = dos("text", SEP, "03/01/94 EVENT one", "text", SEP, "01/05/94 aged", SEP, SEP,
              "02/13/94 on the cutoff day", SEP)
    _, kept, tail, dated = trim(work, log, "/E", "/D30", "/O")
    assert kept == dos("text", SEP, "02/13/94 on the cutoff day", SEP)
    assert dated == dos("01/05/94 aged", SEP)
    assert tail == trailer(10, 4, ["      Log entries dated on or before 02/12/94 saved in file 021294.LOG"])


FIRST_LINES = [
    # option, first line of the entry, dropped?
    ("/E", "03/01/94 EVENT 2 started", True),
    ("/E", "03/01/94 Event 2 started", False),
    ("/B", "03/01/94 BBS ERROR 12", True),
    ("/I", "03/01/94 ILLEGAL NAME GIVEN", True),
    ("/I", "03/01/94 FAILED LOG-IN BY X", True),
    ("/C", "03/01/94 CLOSED BOARD LOGON", True),
    ("/L", "03/01/94 SYSOP on locally", True),
    ("/L", "03/01/94 SYSOP ON LOCALLY", False),
    ("/R", "03/01/94 READY FOR CALLS", True),
    ("/njohn", "03/01/94 JOHN DOE on at 2400", True),
    ("/njohn", "03/01/94 John Doe on at 2400", False),
    ("/S[100]", "03/01/94 SYSOP [100] on at 14400", True),
    ("/S[100]", "03/01/94 USER [10] on at 14400", False),
    ("/E/L/R", "03/01/94 READY FOR CALLS", True),
    ("/NBOB/E", "03/01/94 EVENT 1", True),   # the pattern BOB/E, and /E too
    ("/T", "03/01/94 EVENT 1", False),      # no kind of entry named
]


@pytest.mark.parametrize("option,first,dropped", FIRST_LINES)
def test_an_entry_is_judged_by_its_first_line(work, option, first, dropped):
    entry = [first, "  read mail", SEP]
    log = dos("head", SEP, *entry, "03/02/94 USER on", SEP)
    _, kept, tail, _ = trim(work, log, option)
    want = dos("head", SEP, *([] if dropped else entry), "03/02/94 USER on", SEP)
    assert kept == want
    assert tail == trailer(7, 7 - (3 if dropped else 0))


def test_only_first_lines_are_tested(work):
    log = dos("03/01/94 EVENT before any separator", SEP,
              "03/01/94 USER on", "03/01/94 EVENT later in the entry", SEP,
              "", "03/01/94 EVENT after a blank first line", SEP)
    _, kept, _, _ = trim(work, log, "/E")
    assert kept == log


def test_separators_between_dropped_entries(work):
    log = dos("head", SEP, SEP, "EVENT a", SEP, "EVENT b", "x", SEP, SEP, "tail", SEP)
    _, kept, tail, _ = trim(work, log, "/E")
    assert kept == dos("head", SEP, "tail", SEP)
    assert tail == trailer(11, 4)


DATES = [
    # first line, aged on 03/15/94 with /D30 (cutoff 02/13/94)
    ("02/13/94 on the cutoff day", False),
    ("02/12/94 the day before", True),
    ("2/12/94 loose fields", True),
    ("at 10:00 on 02/14/94", False),          # the text starts two before the first "/"
    ("no date here", False),
    ("a/b a slash inside a word", True),      # no number: 30 November 1899
    ("/02/94 slash first", True),             # text starts at byte 0: month 0
    ("1/02/94 slash second", True),
    ("02/13/1994 four-digit year", False),
    ("02/13/100 year 2100", False),
]


@pytest.mark.parametrize("first,aged", DATES)
def test_the_date_rule(work, first, aged):
    log = dos("head", SEP, first, SEP)
    _, kept, _, dated = trim(work, log, "/D30", "/O")
    assert kept == (dos("head", SEP) if aged else log)
    assert dated == (dos(first, SEP) if aged else b"")


def test_the_cutoff_counts_back_over_a_leap_day_and_a_new_year(work):
    # 70 days before 03/05/96: back over 02/29/96 and all of January to
    # 12/26/95, so the last aged day is 12/25/95.
    log = dos("head", SEP, "12/24/95 aged", SEP, "12/25/95 aged", SEP, "12/26/95 kept", SEP,
              "01/01/96 kept", SEP, "01/31/96 kept", SEP, "02/29/96 kept", SEP, "03/04/96 kept", SEP)
    (work / "ACT.LOG").write_bytes(log)
    p = run(["ACT.LOG", "/D70", "/O"], work, today="1996-03-05 10:00:00")
    assert p.returncode == 0, p.stderr
    kept, tail = split_trailer((work / "ACT.LOG").read_bytes())
    assert kept == dos("head", SEP, "12/26/95 kept", SEP, "01/01/96 kept", SEP, "01/31/96 kept", SEP,
                       "02/29/96 kept", SEP, "03/04/96 kept", SEP)
    assert (work / "122595.LOG").read_bytes() == dos("12/24/95 aged", SEP, "12/25/95 aged", SEP)
    assert tail == trailer(16, 12, ["      Log entries dated on or before 12/25/95 saved in file 122595.LOG"],
                           date="03/05/96")


def test_a_keyword_rule_comes_before_the_date_rule(work):
    log = dos("head", SEP, "01/01/94 EVENT aged", SEP, "01/01/94 aged", SEP)
    _, kept, _, dated = trim(work, log, "/E", "/D30", "/O")
    assert kept == dos("head", SEP)
    assert dated == dos("01/01/94 aged", SEP)


def test_without_o_aged_entries_are_dropped(work):
    log = dos("head", SEP, "01/01/94 aged", "x", SEP, "03/01/94 kept", SEP)
    p, kept, tail, _ = trim(work, log, "/D30")
    assert kept == dos("head", SEP, "03/01/94 kept", SEP)
    assert tail == trailer(7, 4)  # no file line without /O


def test_an_entry_without_its_closing_separator_is_still_being_written(work):
    # Not judged: with /T it stays in the log alone; a run that replaces the
    # log carries it after the trailer, where the next run judges it whole
    # once the board has closed it.
    for option, first, body, place in (("/D30", "01/01/94 saved", "no closing separator yet", "dated"),
                                       ("/E", "03/01/94 EVENT", "dropped with its entry", "nowhere")):
        log = dos("head", SEP, first, body)
        _, kept, tail, _ = trim(work, log, option, "/O")
        assert kept == dos("head", SEP)
        assert tail.startswith(b"10:00 ")
        for name in ("021294.LOG", "act_new.LOG", "ACT.LOG.run"):
            (work / name).unlink(missing_ok=True)
        assert run(["ACT.LOG", option, "/O"], work).returncode == 0
        kept, tail = split_trailer((work / "ACT.LOG").read_bytes())
        assert kept == dos("head", SEP) and tail.endswith(dos(first, body))
        with open(work / "ACT.LOG", "ab") as f:
            f.write(dos(SEP))
        assert run(["ACT.LOG", option, "/O"], work).returncode == 0
        log = (work / "ACT.LOG").read_bytes()
        assert (first.encode() in log) == (place == "log")
        if place == "dated":
            assert (work / "021294.LOG").read_bytes() == dos(first, body, SEP)
        for name in ("021294.LOG",):
            (work / name).unlink(missing_ok=True)


def test_long_lines_are_read_in_pieces(work):
    long_first = "03/01/94 " + "x" * 95 + " EVENT beyond the first piece"
    log = dos("head", SEP, long_first, SEP, "y" * 250, SEP)
    _, kept, tail, _ = trim(work, log, "/E")
    assert kept == log  # copied whole: the keyword is not in the first piece
    # pieces: head, SEP, 2 of the long first line, SEP, 3 of the y line, SEP
    assert tail == trailer(9, 9)


def test_a_long_separator_line_is_kept_whole(work):
    # One separator line of 130 bytes: its second piece holds no hyphens.
    long_sep = "-" * 25 + "x" * 105
    log = dos("head", long_sep, "03/01/94 USER on", SEP, "EVENT", SEP, "after", SEP)
    _, kept, tail, _ = trim(work, log, "/E")
    assert kept == dos("head", long_sep, "03/01/94 USER on", SEP, "after", SEP)
    # The long line's last piece holds no separator: the next line is copied
    # untested, as after any ordinary line.
    log = dos("head", long_sep, "EVENT is not a first line here", SEP, "EVENT", SEP, "x", SEP)
    _, kept, _, _ = trim(work, log, "/E")
    assert kept == dos("head", long_sep, "EVENT is not a first line here", SEP, "x", SEP)
    # Its last piece holds the hyphens: an entry follows.
    both_ends = SEP.decode() + "y" * 90 + SEP.decode()
    log = dos("head", both_ends, "EVENT", SEP, "z", SEP)
    _, kept, _, _ = trim(work, log, "/E")
    assert kept == dos("head", both_ends, "z", SEP)


def test_a_long_closing_separator_goes_whole_to_the_dated_file(work):
    long_sep = SEP.decode() + "=" * 120
    log = dos("head", SEP, "01/01/94 aged", long_sep, "03/01/94 kept", SEP)
    _, kept, tail, dated = trim(work, log, "/D30", "/O")
    assert dated == dos("01/01/94 aged", long_sep)
    assert kept == dos("head", SEP, "03/01/94 kept", SEP)
    assert tail == trailer(7, 4, ["      Log entries dated on or before 02/12/94 saved in file 021294.LOG"])


def test_a_last_line_without_a_line_end_is_a_line_being_written(work):
    # Not judged nor counted: with /T it stays in the log alone; a run that
    # replaces the log carries it, as it stands, after the trailer.
    for last in (b"EVENT, no line end yet", b"x" * 250, b"half a CR LF\r"):
        log = dos("head", SEP) + last
        _, kept, tail, _ = trim(work, log, "/E")
        assert kept == dos("head", SEP)
        assert tail == trailer(2, 2)
        p = run(["ACT.LOG", "/E"], work)
        assert p.returncode == 0, p.stderr
        kept, tail = split_trailer((work / "ACT.LOG").read_bytes())
        assert kept == dos("head", SEP)
        assert tail == trailer(2, 2) + last
    # Nothing but a line being written: the trailer alone, then the line.
    (work / "ACT.LOG").write_bytes(b"no line end")
    assert run(["ACT.LOG", "/E"], work).returncode == 0
    assert split_trailer((work / "ACT.LOG").read_bytes()) == (b"", trailer(0, 0) + b"no line end")


@pytest.mark.parametrize("options, files", [
    (("/E",), []),
    (("/D30", "/O"), ["      Log entries dated on or before 02/12/94 saved in file 021294.LOG"]),
], ids=["would_be_dropped", "would_be_saved"])
def test_an_entry_still_being_written_goes_whole_after_the_trailer(work, options, files):
    # The board has written the entry's first lines, not yet its closing
    # separator line: judged now, its first line would be dropped or saved
    # and its later lines judged by the next run as an entry of their own
    # (kept). It is carried whole instead, and judged whole the next time.
    entry = dos("01/01/94 EVENT 1 aged", "inside") + b"    Logged off at 22:1"
    (work / "ACT.LOG").write_bytes(dos("head", SEP) + entry)
    p = run(["ACT.LOG", *options], work)
    assert (p.returncode, p.stderr) == (0, b"")
    kept, tail = split_trailer((work / "ACT.LOG").read_bytes())
    assert (kept, tail) == (dos("head", SEP), trailer(2, 2, files) + entry)
    saved = work / "021294.LOG"
    assert not saved.exists() or saved.read_bytes() == b""


def test_bytes_are_data(work):
    log = dos(b"nul\0inside", SEP, b"03/01/94 \0 EVENT after a NUL", SEP, b"03/01/94 ok \xff\xfe", SEP)
    _, kept, _, _ = trim(work, log, "/E")
    assert kept == dos(b"nul\0inside", SEP, b"03/01/94 ok \xff\xfe", SEP)


def test_dos_text(work):
    # CRs and Ctrl-Zs are left out wherever they stand; the text goes on.
    log = (b"one\r\r\ntw\ro\n" + SEP + b"\r\nEVENT\r\n" + SEP + b"\r\nend\r\n\x1aafter the mark\r\n"
           + SEP[:5] + b"\x1a" + SEP[5:] + b"\r\nEV\x1aENT\r\n" + SEP + b"\r\nlast\r\n\x1a" + SEP + b"\r\n")
    _, kept, tail, _ = trim(work, log, "/E")
    assert kept == dos("one", "two", SEP, "end", "after the mark", SEP, "last", SEP)
    assert tail == trailer(12, 8)


def test_empty_logs(work):
    for log in (b"", b"\x1a", b"\x1a\x1a\r\n"):
        _, kept, tail, _ = trim(work, log)
        assert kept == (b"\r\n" if log.endswith(b"\n") else b"")
        assert tail == trailer(1 if log.endswith(b"\n") else 0, 1 if log.endswith(b"\n") else 0)


def test_counts_are_not_limited_to_16_bits(work):
    log = dos(*(["line"] * 40000), SEP, *(["EVENT", SEP] * 20000))
    _, kept, tail, _ = trim(work, log, "/E")
    assert tail == trailer(80001, 40001)


def test_a_dated_file_of_the_same_day_is_appended_to(work):
    (work / "021294.LOG").write_bytes(b"saved earlier\r\nno line end")
    log = dos("head", SEP, "01/01/94 aged", SEP)
    _, _, _, dated = trim(work, log, "/D30", "/O")
    assert dated == b"saved earlier\r\nno line end\r\n" + dos("01/01/94 aged", SEP)
