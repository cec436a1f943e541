"""The type stub against the module: what mypy rejects fails when run, and what runs passes."""

import os
import re
import textwrap

import pytest

from conftest import REPO, PanicException, run_child

# Names every case below may use, for mypy and for the run alike.
PRELUDE = textwrap.dedent("""\
    import collections
    import json
    import types
    from collections.abc import Mapping
    from fractions import Fraction

    import karvel

    SEQ = "ARND"
    GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0], [0.0, 3.8, 0.0]]]
    INTS: dict[str, dict[str, int]] = {a: {b: -1 for b in SEQ} for a in SEQ}
    FLOATS: dict[str, dict[str, float]] = {a: {b: -1.5 for b in SEQ} for a in SEQ}
    FRACTIONS: dict[str, dict[str, Fraction]] = {a: {b: Fraction(-1, 3) for b in SEQ} for a in SEQ}
    COUNTS: collections.defaultdict[str, collections.Counter[str]] = collections.defaultdict(
        collections.Counter, {a: collections.Counter(SEQ) for a in SEQ})
    LOADED = json.loads(json.dumps(FLOATS))
    TEXTS: dict[str, dict[str, str]] = {a: {b: "-1" for b in SEQ} for a in SEQ}
    PROXY = types.MappingProxyType(FLOATS)
    ROWS_PROXIED: dict[str, Mapping[str, float]] = {
        a: types.MappingProxyType(row) for a, row in FLOATS.items()}
    USER_DICT = collections.UserDict(FLOATS)
    LUA = ("f", "function f(seq, coords) return #coords end")
    """)

# One call per line; the mypy error expected on that line, or None where mypy passes it. Each
# accepted call must run and each rejected one must fail at run time (an abort or a TypeError),
# so that the stub neither refuses what works nor admits what fails.
CASES = [
    ("karvel.stats(SEQ, GT, INTS, sample_size=5)", None),
    ("karvel.stats(SEQ, GT, FLOATS, sample_size=5)", None),
    ("karvel.stats(SEQ, GT, FRACTIONS, sample_size=5)", None),
    ("karvel.stats(SEQ, GT, COUNTS, sample_size=5)", None),
    ("karvel.stats(SEQ, GT, LOADED, sample_size=5)", None),
    (
        'karvel.correlation(SEQ, GT, {"A": {"R": 1, "N": 2.5, "D": 0}, "R": {"N": 2, "D": 0}, '
        '"N": {"D": -1}}, sample_size=5)',
        None,
    ),
    ("karvel.minimize_cost(SEQ, INTS, lattice='cubic')", None),
    ("karvel.stats(SEQ, GT, LUA, sample_size=5, method=None, lattice='fcc')", None),
    ("karvel.stats(SEQ, GT, lambda s, c: len(c), sample_size=5, method='dimerize')", None),
    ("karvel.correlation(SEQ, GT, INTS, method='enumerate', lattice='bcc')", None),
    ("karvel.sample_solutions(4, 5, method='pivot', lattice='tetrahedral')", None),
    ("karvel.minimize_rmsd(GT, lattice='fcc')", None),
    (
        "karvel.stats(SEQ, GT, TEXTS, sample_size=5)",
        'Argument 3 to "stats" has incompatible type "dict[str, dict[str, str]]"',
    ),
    (
        "karvel.minimize_cost(SEQ, TEXTS)",
        'Argument 2 to "minimize_cost" has incompatible type "dict[str, dict[str, str]]"',
    ),
    (
        "karvel.minimize_cost(SEQ, USER_DICT)",
        'Argument 2 to "minimize_cost" has incompatible type "UserDict[str, dict[str, float]]"',
    ),
    (
        "karvel.stats(SEQ, GT, PROXY, sample_size=5)",
        'Argument 3 to "stats" has incompatible type "MappingProxyType[str, dict[str, float]]"',
    ),
    (
        "karvel.correlation(SEQ, GT, ROWS_PROXIED, sample_size=5)",
        'Argument 3 to "correlation" has incompatible type "dict[str, Mapping[str, float]]"',
    ),
    (
        "karvel.stats(SEQ, GT, INTS, sample_size=5, lattice='FCC')",
        """Argument "lattice" to "stats" has incompatible type "Literal['FCC']"; """
        """expected "Literal['tetrahedral', 'fcc', 'bcc', 'cubic']\"""",
    ),
    (
        "karvel.minimize_rmsd(GT, lattice='hexagonal')",
        """Argument "lattice" to "minimize_rmsd" has incompatible type "Literal['hexagonal']\"""",
    ),
    (
        "karvel.correlation(SEQ, GT, INTS, sample_size=5, method='Pivot')",
        """Argument "method" to "correlation" has incompatible type "Literal['Pivot']"; """
        """expected "Literal['pivot', 'dimerize', 'enumerate'] | None\"""",
    ),
    (
        "karvel.sample_solutions(4, 5, method=None)",
        """Argument "method" to "sample_solutions" has incompatible type "None"; """
        """expected "Literal['pivot', 'dimerize', 'enumerate']\"""",
    ),
]


def test_stub_rejects_what_fails_and_accepts_what_runs():
    pytest.importorskip("mypy")
    source = PRELUDE + "".join(call + "\n" for call, _ in CASES)
    first = PRELUDE.count("\n") + 1
    # mypy reads the stub of the source tree and never loads the module, so it needs no
    # sanitizer preload.
    env = dict(os.environ, MYPYPATH=str(REPO / "src"))
    env.pop("LD_PRELOAD", None)
    flags = ["--strict", "--no-incremental", "--cache-dir", os.devnull, "--hide-error-context"]
    flags += ["--no-error-summary"]
    result = run_child("-m", "mypy", *flags, "-c", source, timeout=300, env=env)
    errors = {}
    for line in result.stdout.splitlines():
        found = re.match(r"<string>:(\d+): (error|note): (.*)", line)
        assert found, result.stdout + result.stderr
        if found[2] == "error":
            errors.setdefault(int(found[1]), []).append(found[3])
    expected = {first + i: wanted for i, (_, wanted) in enumerate(CASES) if wanted}
    assert set(errors) == set(expected), result.stdout
    for number, wanted in expected.items():
        assert len(errors[number]) == 1 and wanted in errors[number][0], (number, errors[number])

    names = {}
    exec(PRELUDE, names)
    for call, wanted in CASES:
        if wanted is None:
            eval(call, names)
        else:
            with pytest.raises((PanicException, TypeError)):
                eval(call, names)
