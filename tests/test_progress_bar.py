"""The progress bar keeps one line per bar: on a narrow terminal, on a dumb one, and in a file.
When sys.stderr is not fd 2, the bar and the abort report go through it."""

import contextlib
import io
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import karvel
from conftest import DATA, panic, run_child, run_on_terminal

# A percentage bar (stats, 10000 pivot samples of trp-cage) and a count bar (every cubic walk of
# 9 points): each redraws a few times, and neither line fits in 30 columns even with an empty bar.
CODE = f"""
    import json
    import karvel
    with open({str(DATA / "1l2y_ca.json")!r}) as f:
        trp = json.load(f)
    with open({str(DATA / "miyazawa_jernigan_1996.json")!r}) as f:
        energies = json.load(f)
    karvel.stats(trp["sequence"], trp["models"], energies, sample_size=10000, pbar=True)
    karvel.minimize_rmsd([trp["models"][0][:9]], lattice="cubic", pbar=True)
    """
CSI = re.compile(r"\x1b\[(\??)(\d*)([A-Za-z])")


def screen(written, columns):
    """What a terminal of `columns` columns shows after `written`, and how often it wrapped a
    line: carriage return, line feed (as a new line), the module's cursor operations, and the
    deferred automatic wrap at the last column of xterm-like terminals."""
    rows, row, column, pending, wraps = [[]], 0, 0, False, 0
    pos = 0
    while pos < len(written):
        char = written[pos]
        if match := CSI.match(written, pos):
            private, number, final = match.groups()
            if not private and final == "G":
                column, pending = int(number or 1) - 1, False
            elif not private and final == "A":
                row, pending = max(0, row - int(number or 1)), False
            elif not private and final == "J":
                del rows[row][column:]
                del rows[row + 1 :]
            else:
                assert private and final in "lh", match.group()
            pos = match.end()
            continue
        if char == "\r":
            column, pending = 0, False
        elif char == "\n":
            row, column, pending = row + 1, 0, False
        else:
            if pending:
                row, column, pending, wraps = row + 1, 0, False, wraps + 1
            while len(rows) <= row:
                rows.append([])
            line = rows[row]
            line.extend(" " * (column + 1 - len(line)))
            line[column] = char
            if column + 1 == columns:
                pending = True
            else:
                column += 1
        while len(rows) <= row:
            rows.append([])
        pos += 1
    return ["".join(line).rstrip() for line in rows if "".join(line).strip()], wraps


def check_one_line_per_bar(written, columns, escapes):
    assert ("\x1b" in written) == escapes
    shown, wraps = screen(written, columns)
    assert wraps == 0
    assert len(shown) == 2, shown
    percentage, count = shown
    assert percentage.startswith("100%|")
    assert count.startswith("387966it [")  # every cubic walk of 9 points (OEIS A001412)
    if not escapes:
        # Each redraw starts with a carriage return, each final line ends with a line feed.
        assert written.startswith("\r") and written.endswith("\n")
        assert written.count("\n") == 2
        pieces = re.split(r"[\r\n]", written)
        assert all(len(piece) <= columns for piece in pieces)
    return shown


@pytest.mark.parametrize(
    "term, escapes",
    [("xterm", True), ("dumb", False), (None, False)],
    ids=["xterm", "dumb", "unset"],
)
def test_a_narrow_terminal_never_wraps(term, escapes):
    written, _ = run_on_terminal(30, 24, CODE, term=term)
    percentage, count = check_one_line_per_bar(written, 30, escapes)
    # Not even an empty bar fits, so the lines are cut at the width.
    assert len(percentage) == 30 and percentage.startswith("100%|| 10000/10000 [")
    assert len(count) == 30


@pytest.mark.parametrize("term", ["xterm", "dumb", None], ids=["xterm", "dumb", "unset"])
def test_a_file_gets_one_line_per_bar(term, tmp_path):
    # No terminal, so no escape sequence whatever TERM says, and 80 columns.
    env = {name: value for name, value in os.environ.items() if name != "TERM"}
    if term is not None:
        env["TERM"] = term
    log = tmp_path / "stderr.txt"
    with open(log, "wb") as stderr:
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(CODE)], stderr=stderr, env=env, timeout=600
        )
    assert result.returncode == 0
    check_as_a_file(log.read_bytes().decode("utf-8"))  # as written: no newline translation


def check_as_a_file(written):
    """What CODE writes where there are no escape sequences: a line per bar, its final line the
    last piece after a carriage return, every redraw before it padded to the 80 columns."""
    check_one_line_per_bar(written, 80, escapes=False)
    # The final lines as written (on the screen, a shorter final line leaves the end of the
    # redraw before it).
    percentage, count = (line.split("\r")[-1] for line in written.split("\n")[:2])
    assert re.fullmatch(r"100%\|█+\| 10000/10000 \[\d\d:\d\d<00:00, \d+\.\d\dit/s\]", percentage)
    assert re.fullmatch(r"387966it \[\d\d:\d\d, \d+\.\d\dit/s\]", count)
    redraws = [piece for line in written.split("\n") for piece in line.split("\r")[1:-1]]
    assert len(redraws) >= 2 and all(len(piece) == 80 for piece in redraws)


def test_nested_bars_without_escapes_share_the_line():
    # A Python cost that samples with a bar of its own, inside stats' bar: both are open at once,
    # on a pipe with a dumb TERM, so they have one line between them.
    code = f"""
        import json
        import karvel
        with open({str(DATA / "1l2y_ca.json")!r}) as f:
            trp = json.load(f)

        def cost(seq, coordinates):
            inner = karvel.sample_solutions(len(seq), 3, pbar=True)
            return inner[-1][-1][0] + coordinates[-1][0]

        karvel.stats(trp["sequence"], trp["models"], cost, sample_size=5, pbar=True)
        """
    # Bytes, not run_child's text, whose newline translation would turn each "\r" into a "\n".
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        stderr=subprocess.PIPE,
        env=dict(os.environ, TERM="dumb"),
        timeout=120,
    )
    written = result.stderr.decode("utf-8")
    assert result.returncode == 0, written
    assert "\x1b" not in written
    assert written.count("\n") == 6  # the final lines of five inner bars and of the outer one
    pieces = re.split(r"[\r\n]", written)
    assert all(len(piece) <= 80 for piece in pieces), max(pieces, key=len)
    # Some redraws do show the two bars side by side.
    assert any(piece.count("it/s]") == 2 for piece in pieces)


# --- A sys.stderr that is not fd 2 (a notebook kernel's stream, a redirect_stderr)


def test_redirect_stderr_takes_the_bars_as_a_file_would(capfd):
    stream = io.StringIO()
    with contextlib.redirect_stderr(stream):
        exec(textwrap.dedent(CODE), {})
    assert capfd.readouterr().err == ""  # nothing on fd 2
    check_as_a_file(stream.getvalue())


def test_redirect_stderr_takes_the_abort_report(capfd):
    stream = io.StringIO()
    with contextlib.redirect_stderr(stream):
        message = panic(lambda: karvel.rmsd([[0, 0, 0]], []))
    assert capfd.readouterr().err == ""
    report = stream.getvalue().splitlines()[0]
    assert report.startswith("karvel: thread '") and report.endswith(": " + message), report


class FailingStream(io.StringIO):
    def __init__(self, method, error):
        super().__init__()
        self.method, self.error = method, error

    def write(self, text):
        if self.method == "write":
            raise self.error
        return super().write(text)

    def flush(self):
        if self.method == "flush":
            raise self.error


@pytest.mark.parametrize(
    "method, error, message",
    [
        ("write", OSError(28, "No space left on device"), "[Errno 28] No space left on device"),
        ("flush", ValueError("I/O operation on closed file."), "I/O operation on closed file."),
        ("write", RuntimeError(), "RuntimeError"),  # no message: the type's name
    ],
    ids=["write", "flush", "no message"],
)
def test_a_failing_stream_is_reported_on_fd_2_and_the_call_goes_on(method, error, message, capfd):
    with contextlib.redirect_stderr(FailingStream(method, error)):
        structures = karvel.sample_solutions(5, 3, pbar=True)
        text = panic(lambda: karvel.rmsd([[0, 0, 0]], []))
    assert len(structures) == 3
    lines = capfd.readouterr().err.splitlines()
    # The creation, each item (a failed redraw leaves the next one due) and the close; then the
    # abort report, after the stream's failure, so that it is not lost.
    assert lines[:6] == [message] * 6
    assert lines[6].startswith("karvel: thread '") and lines[6].endswith(": " + text)


# A child whose sys.stderr raises KeyboardInterrupt in `method` when `condition` holds (of the
# method's call count n and the text written). It prints the exceptions it saw, in order, what the
# stream got, whether the stream's reference count is back, and what a later bar draws.
STOPPING_CHILD = f"""
    import io, json, signal, sys
    import karvel
    signal.signal(signal.SIGINT, signal.default_int_handler)
    method, condition, call = sys.argv[1:]
    # Compiled first: eval() of a text that raises KeyboardInterrupt makes the interpreter end
    # the process by SIGINT at its exit.
    call = compile(call, "<call>", "eval")
    with open({str(DATA / "1l2y_ca.json")!r}) as f:
        trp = json.load(f)
    with open({str(DATA / "miyazawa_jernigan_1996.json")!r}) as f:
        energies = json.load(f)

    class Stopping(io.StringIO):
        calls = 0

        def stop_if(self, name, text=""):
            if name == method:
                self.calls += 1
                if eval(condition, {{"n": self.calls, "text": text}}):
                    raise KeyboardInterrupt

        def fileno(self):
            self.stop_if("fileno")
            return super().fileno()

        def isatty(self):
            self.stop_if("isatty")
            return False

        def write(self, text):
            self.stop_if("write", text)
            return super().write(text)

        def flush(self):
            self.stop_if("flush")

    stream, later = Stopping(), io.StringIO()
    references = sys.getrefcount(stream)
    first = second = None
    sys.stderr = stream
    try:
        try:
            eval(call)
        except BaseException as e:
            first = e  # nothing here at which the interpreter checks for signals
        for _ in range(100_000):  # a request handed back comes at one of the interpreter's checks
            pass
    except BaseException as e:
        second = e
    raised = [type(e).__name__ for e in (first, second) if e is not None]
    first = second = None  # their tracebacks hold the stream's frames
    sys.stderr = later
    karvel.sample_solutions(3, 2, pbar=True)
    sys.stderr = sys.__stderr__
    print(json.dumps([raised, stream.getvalue(), sys.getrefcount(stream) - references,
                      later.getvalue()]))
    """
LONG_STATS = (
    "karvel.stats(trp['sequence'], trp['models'], energies, sample_size=100_000, pbar=True)"
)
SHORT_STATS = "karvel.stats(trp['sequence'], trp['models'], energies, sample_size=50, pbar=True)"


@pytest.mark.parametrize(
    "method, condition, call, raised, written",
    [
        # Asked at the creation, before anything is drawn.
        ("fileno", "True", LONG_STATS, ["KeyboardInterrupt"], ""),
        ("isatty", "True", LONG_STATS, ["KeyboardInterrupt"], ""),
        ("write", "n == 1", LONG_STATS, ["KeyboardInterrupt"], ""),
        # In a redraw: the call ends, and its bar still gets its final line.
        ("write", "n == 3", LONG_STATS, ["KeyboardInterrupt"], "final line"),
        ("flush", "n == 2", LONG_STATS, ["KeyboardInterrupt"], "final line"),
        # Again in the final line, while the call already ends with one: still one.
        ("write", "n >= 3", LONG_STATS, ["KeyboardInterrupt"], "no final line"),
        # In the final line, which may not raise, or in the report of an abort under way: the
        # interpreter raises it right after the call.
        ("write", "'\\n' in text", SHORT_STATS, ["KeyboardInterrupt"], "no final line"),
        (
            "write",
            "text.startswith('karvel:')",
            "karvel.rmsd([[0, 0, 0]], [])",
            ["PanicException", "KeyboardInterrupt"],
            "",
        ),
    ],
    ids=[
        "fileno",
        "isatty",
        "first write",
        "redraw",
        "flush",
        "every write",
        "final line",
        "abort report",
    ],
)
def test_keyboard_interrupt_from_the_stream_ends_the_call(method, condition, call, raised, written):
    result = run_child(method, condition, call, code=STOPPING_CHILD, timeout=120)
    assert result.returncode == 0, result.stderr
    seen, stream, references, later = json.loads(result.stdout)
    assert seen == raised
    if written == "final line":
        assert stream.endswith("\n") and stream.count("\n") == 1
        assert re.search(r"\| \d+/100000 \[[^\r]*$", stream)
    elif written == "no final line":
        assert stream.startswith("\r") and "\n" not in stream
    else:
        assert stream == written
    assert "karvel: thread" not in result.stderr  # a stopped report is not written again
    assert references == 0  # no bar kept the stream
    # No bar was left open: the next one is drawn alone.
    assert later.count("\n") == 1 and all(
        piece.count("it/s]") == 1 for piece in re.split(r"[\r\n]", later) if piece
    )
