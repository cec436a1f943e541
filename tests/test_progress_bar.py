"""The progress bar keeps one line per bar: on a narrow terminal, on a dumb one, and in a file."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import DATA, run_on_terminal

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
    written = log.read_bytes().decode("utf-8")  # as written: no newline translation
    check_one_line_per_bar(written, 80, escapes=False)
    # The final lines as written (on the screen, a shorter final line leaves the end of the
    # redraw before it).
    percentage, count = (line.split("\r")[-1] for line in written.split("\n")[:2])
    assert re.fullmatch(r"100%\|█+\| 10000/10000 \[\d\d:\d\d<00:00, \d+\.\d\dit/s\]", percentage)
    assert re.fullmatch(r"387966it \[\d\d:\d\d, \d+\.\d\dit/s\]", count)
    # Every redraw before the final line is padded to the 80 columns.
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
