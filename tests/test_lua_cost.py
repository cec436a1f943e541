"""The Lua cost seen from Python: values through stats, aborts, and a real contact energy."""

import math

import pytest

import karvel
from conftest import panic

CUBIC = dict(lattice="cubic")


def line(points):
    """One straight model of `points` points, 3.8 apart."""
    return [[[3.8 * i, 0.0, 0.0] for i in range(points)]]


def lua_stats(seq, cost, sample_size=3, method="dimerize", **options):
    """stats of `seq` against a model with one point per byte of `seq`, as the walks have."""
    gt = line(len(seq.encode()))
    return karvel.stats(seq, gt, cost, sample_size=sample_size, method=method, **CUBIC, **options)


@pytest.mark.parametrize(
    "seq, source, costs",
    [
        ("ACDE", "function f(s, c) return #c end", (4.0, 4.0, 4.0)),
        # Three letters, five bytes: Lua sees the UTF-8 bytes, and the walk has a point per byte.
        ("A\u03a9\u00e9", "function f(s, c) return #s end", (5.0, 5.0, 5.0)),
        ("ACD", "function f(s, c) return c[1][1] + c[1][2] + c[1][3] end", (0.0, 0.0, 0.0)),
        ("ACD", "function f() return '2.5' end", (2.5, 2.5, 2.5)),
        ("ACD", "function f() return '0x10' end", (16.0, 16.0, 16.0)),
        ("ACD", "function f() return (debug == nil and ffi == nil) and 1 or 0 end", (1, 1, 1)),
    ],
)
def test_values(seq, source, costs):
    assert lua_stats(seq, ("f", source))[1] == costs


def test_counter_runs_in_sample_order_and_restarts_per_call():
    source = "n = 0 function f() n = n + 1 return n end"
    # The enumeration order is fixed, so a Python counter is an independent witness of the order
    # in which the Lua function was called: the correlation of cost with RMSD depends on it.
    calls = []

    def counter(s, c):
        calls.append(None)
        return float(len(calls))

    expected = lua_stats("ACDE", counter, method="enumerate")
    assert expected[1] == (1.0, 75.5, 150.0)  # 150 walks of 4 points on the cubic lattice
    for _ in range(2):  # a second call starts from a fresh state
        assert lua_stats("ACDE", ("f", source), method="enumerate") == expected
    assert lua_stats("ACD", ("f", source))[1] == (1.0, 2.0, 3.0)


NOT_A_NUMBER = "Lua function did not return a floating number !: "
CHUNK_FAILED = "Lua code returned an error when run:\n"


@pytest.mark.parametrize(
    "cost, message",
    [
        (
            ("f", "function f() return {} end"),
            NOT_A_NUMBER + "conversion error: error converting Lua table to double"
            " (expected number or string coercible to number)",
        ),
        # Source first, name second: the name runs as the chunk and does not compile.
        (
            ("function f() return 1 end", "f"),
            CHUNK_FAILED + "syntax error: src\\cost:39:1: '=' expected near '<eof>'",
        ),
        (
            ("g", "function f() return 1 end"),
            "Lua function g cannot be found !: conversion error:"
            " error converting Lua nil to function",
        ),
        (
            ("f", "x = 1\nx = = 2"),
            CHUNK_FAILED + "syntax error: src\\cost:39:2: unexpected symbol near '='",
        ),
    ],
)
def test_aborts(cost, message):
    assert panic(lambda: lua_stats("ACD", cost)) == message


def test_require_of_a_c_module_is_refused():
    # The C searcher is pointed at a library that exists; it must not even be tried.
    source = f"package.cpath = {karvel.__file__!r} require('karvel')"
    message = panic(lambda: lua_stats("ACD", ("f", source)))
    start = CHUNK_FAILED + "runtime error: src\\cost:39:1: module 'karvel' not found:"
    assert message.startswith(start)
    assert "\n\tcan't load C modules in safe mode\nstack traceback:" in message
    assert karvel.__file__ not in message


def test_stack_overflow_aborts_and_the_next_call_works():
    source = "function f(s, c) return f(s, c) + 1 end"
    message = panic(lambda: lua_stats("ACD", ("f", source)))
    start = NOT_A_NUMBER + "runtime error: src\\cost:39:1: stack overflow\nstack traceback:"
    assert message.startswith(start)
    assert "\n\t...\t(skipping " in message
    assert lua_stats("ACD", ("f", "function f(s, c) return #c end"))[1] == (3.0, 3.0, 3.0)


def lua_contact_energy(energies, kmin, dmax):
    """A Lua source of the contact energy: the energies as a table literal, pairs in order."""
    rows = ", ".join(
        f"[{a!r}] = {{" + ", ".join(f"[{b!r}] = {e!r}" for b, e in inner.items()) + "}"
        for a, inner in energies.items()
    )
    return f"""
local E = {{{rows}}}
function mj(s, c)
  local total = 0.0
  local n = #c
  for i = 1, n do
    for j = i + {kmin}, n do
      local p, q = c[i], c[j]
      local dx, dy, dz = p[1] - q[1], p[2] - q[2], p[3] - q[3]
      if {dmax!r} >= math.sqrt((dx * dx + dy * dy) + dz * dz) then
        total = total + E[s:sub(i, i)][s:sub(j, j)]
      end
    end
  end
  return total
end"""


def test_contact_energy_in_lua_matches_the_dictionary_bit_for_bit(trp_cage, miyazawa_jernigan):
    seq, models = trp_cage
    seq, gt = seq[:7], [m[:7] for m in models]
    options = dict(method="enumerate", lattice="cubic", kmin=1, dmax=7.8)
    expected = karvel.stats(seq, gt, miyazawa_jernigan, **options)
    lua = ("mj", lua_contact_energy(miyazawa_jernigan, 1, 7.8))
    assert karvel.stats(seq, gt, lua, **options) == expected
    assert expected[1][0] < 0.0 and not math.isnan(expected[0])
