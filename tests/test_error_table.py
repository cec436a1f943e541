"""The README's table of abort messages against the aborts the module really makes."""

import re
import types

import pytest

import karvel
from conftest import REPO, panic

README = (REPO / "README.md").read_text()


def readme_section():
    found = re.search(r"\n## When a call fails\n(.*?)\n## ", README, re.S)
    assert found, "no section 'When a call fails' in README.md"
    return found[1]


def flat(text):
    """The text with every run of white space one space, as a table cell holds a message."""
    return " ".join(text.split())


@pytest.fixture(scope="module")
def rows():
    """Each message of the table, and the pattern that matches an abort text beginning with it:
    {} stands for any text."""
    rows = []
    for line in readme_section().splitlines():
        cell = re.match(r"\| (`+) ?(.*?) ?\1 \|", line)
        if cell:
            message = cell[2]
            parts = [re.escape(flat(part)) for part in message.split("{}")]
            rows.append((message, re.compile(".+?".join(parts))))
    return rows


SQUARE = [[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0], [0.0, 3.8, 0.0]]
RUNTIME_ERROR = "function f(seq, coords)\n  local n = nil\n  return n + 1\nend"


def lua_on_the_square(source, name="f"):
    """stats on the square with the Lua cost (`name`, `source`)."""
    return karvel.stats("NLYI", [SQUARE], (name, source), sample_size=5)

# Each case: the beginning of the table's message it must meet, and the failing call, given the
# trp-cage sequence and models and the MJ energies.
CASES = {
    "sequence one residue short": (
        "assertion `left == right`",
        lambda s, m, e: karvel.stats(s[:-1], m, e, sample_size=5),
    ),
    "rmsd of a structure one point short": (
        "assertion `left == right`",
        lambda s, m, e: karvel.rmsd(m[0][:-1], m),
    ),
    "a model one point short": (
        "index out of bounds",
        lambda s, m, e: karvel.stats(s, [m[0], m[1][:-1]], e, sample_size=5),
    ),
    "no model": ("The ground truth", lambda s, m, e: karvel.correlation(s, [], e, sample_size=5)),
    "no model to minimize over": (
        "assertion failed: gt.len()",
        lambda s, m, e: karvel.minimize_rmsd([]),
    ),
    "lattice in capitals": (
        "Lattice",
        lambda s, m, e: karvel.stats(s, m, e, sample_size=5, lattice="FCC"),
    ),
    "method in capitals": (
        'Method "',
        lambda s, m, e: karvel.sample_solutions(5, 5, method="Pivot"),
    ),
    "method misspelt in stats": (
        "Method Some(",
        lambda s, m, e: karvel.stats(s, m, e, sample_size=5, method="dimerise"),
    ),
    "a list as the cost": (
        "Cannot recognize",
        lambda s, m, e: karvel.stats(s, m, [e], sample_size=5),
    ),
    "a read-only mapping as the cost": (
        "Cannot recognize",
        lambda s, m, e: karvel.stats(s, m, types.MappingProxyType(e), sample_size=5),
    ),
    "energies as texts": (
        "Cannot recognize",
        lambda s, m, e: karvel.stats(
            s, m, {a: {b: str(x) for b, x in row.items()} for a, row in e.items()}, sample_size=5
        ),
    ),
    "lower-case sequence": (
        "Contact energies for",
        lambda s, m, e: karvel.stats(s.lower(), m, e, sample_size=5),
    ),
    "a letter without its row": (
        "Contact energies for",
        lambda s, m, e: karvel.stats(
            s, m, {a: row for a, row in e.items() if a != "W"}, sample_size=5
        ),
    ),
    "a pair without its energy": (
        "Contact energy for",
        lambda s, m, e: karvel.stats(
            s,
            m,
            {a: {b: x for b, x in row.items() if b != "W"} for a, row in e.items()},
            sample_size=5,
        ),
    ),
    "a letter outside ASCII": (
        "Contact energies need",
        lambda s, m, e: karvel.minimize_cost("NLYé", e),
    ),
    "sample_size=0": (
        "Cannot calculate the mean",
        lambda s, m, e: karvel.stats(s, m, e, sample_size=0),
    ),
    "enumeration of an empty sequence": (
        "Cannot calculate the mean",
        lambda s, m, e: karvel.correlation("", [[]], e, method="enumerate"),
    ),
    "minimizing the cost of an empty sequence": (
        "There is no walk",
        lambda s, m, e: karvel.minimize_cost("", e),
    ),
    "minimizing the RMSD to models of no point": (
        "There is no walk",
        lambda s, m, e: karvel.minimize_rmsd([[], []]),
    ),
    "Lua syntax error": (
        "Lua code returned",
        lambda s, m, e: lua_on_the_square("function f(seq, coords)\n  return"),
    ),
    "Lua error at the top level": (
        "Lua code returned",
        lambda s, m, e: lua_on_the_square("error('no table')"),
    ),
    "Lua function not defined": (
        "Lua function {} cannot",
        lambda s, m, e: lua_on_the_square(RUNTIME_ERROR, name="cost"),
    ),
    "Lua function defined local": (
        "Lua function {} cannot",
        lambda s, m, e: lua_on_the_square("local " + RUNTIME_ERROR),
    ),
    "Lua function raising": (
        "Lua function did not",
        lambda s, m, e: lua_on_the_square(RUNTIME_ERROR),
    ),
    "Lua function returning a table": (
        "Lua function did not",
        lambda s, m, e: lua_on_the_square("function f(s, c) return c end"),
    ),
    "Python function raising": (
        "Python function failed",
        lambda s, m, e: karvel.stats(s, m, lambda seq, coords: e[seq], sample_size=5),
    ),
    "Python function returning None": (
        "Python function did not",
        lambda s, m, e: karvel.stats(s, m, lambda seq, coords: None, sample_size=5),
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_each_abort_meets_exactly_its_row(case, rows, trp_cage, miyazawa_jernigan):
    row, call = CASES[case]
    seq, models = trp_cage
    text = flat(panic(lambda: call(seq, models, miyazawa_jernigan)))
    matching = [message for message, pattern in rows if pattern.match(text)]
    assert len(matching) == 1 and matching[0].startswith(row), (text, matching)


def test_every_row_has_a_case(rows):
    assert len(rows) >= 15
    for message, _ in rows:
        assert any(message.startswith(row) for row, _ in CASES.values()), message
    # Each case's row is one row only, so that the cases cover the table row by row.
    for row, _ in CASES.values():
        assert sum(message.startswith(row) for message, _ in rows) == 1, row


@pytest.mark.parametrize(
    "source, line",
    [
        ("function f(seq, coords)\n  local n = 0\n  n = n +\nend", 4),  # syntax error
        ("x = 1\n\nerror('boom')", 3),  # raised at the top level
        (RUNTIME_ERROR, 3),  # raised by the cost
    ],
)
def test_lua_positions_read_as_the_readme_says(source, line):
    assert "`src\\cost:39:{line}`" in readme_section()
    text = panic(lambda: lua_on_the_square(source))
    assert f"src\\cost:39:{line}: " in text
