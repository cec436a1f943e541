"""The Lua cost seen from Python: values through stats, aborts, binary chunks, and a real contact
energy."""

import math

import pytest

import karvel
from conftest import panic, run_child
from lua_contact_energy import lua_contact_energy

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


def test_contact_energy_in_lua_matches_the_dictionary_bit_for_bit(trp_cage, miyazawa_jernigan):
    seq, models = trp_cage
    seq, gt = seq[:7], [m[:7] for m in models]
    options = dict(method="enumerate", lattice="cubic", kmin=1, dmax=7.8)
    expected = karvel.stats(seq, gt, miyazawa_jernigan, **options)
    lua = ("mj", lua_contact_energy(miyazawa_jernigan, 1, 7.8))
    assert karvel.stats(seq, gt, lua, **options) == expected
    assert expected[1][0] < 0.0 and not math.isnan(expected[0])


# ---- binary chunks: LuaJIT does not verify them, so a corrupted one could crash the process ----

BINARY_REFUSED = (
    "safety error: binary chunks are disabled in safe mode; the source must be Lua text"
)
GT3 = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]]


def test_corrupted_dump_through_loadstring_does_not_crash():
    # One byte of a dump replaced: loaded as bytecode, this read past the end of a buffer.
    result = run_child(
        code=r'''
        import karvel
        src = """local d = string.dump(function(a, b) local t = {a, b, "xyz"} return #t + (a or 0) * 2 end)
        d = d:sub(1, 45) .. string.char(137) .. d:sub(47)
        function f(s, c) local fn = loadstring(d) if fn then pcall(fn, 1, 2) end return 1 end"""
        print(karvel.stats("ACD", [[[0,0,0],[3.8,0,0],[3.8,3.8,0]]], ("f", src), sample_size=1,
                           method="dimerize", lattice="cubic")[1])
        '''
    )
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr[-5000:])
    assert result.stdout == "(1.0, 1.0, 1.0)\n"


# Dumps of these functions, mutated; a mutant that a loader accepts is called, as the code that
# crashed did. Every loader must refuse every mutant: those that still begin with the bytecode
# signature as binary chunks, the others as text that does not compile.
LOADER_FUZZ = r"""
local victims = {
  function(a, b) local t = {a, b, "xyz"} return #t + (a or 0) * 2 end,
  function(n) local s = 0 for i = 1, n or 3 do s = s + i * 0.5 end return s end,
  function(s) return tostring(s):rep(3):upper(), {x = s, [1] = 2} end,
  function(...) local g = function(x) return x .. "!" end return g(select("#", ...)) end,
}
local path = os.tmpname()
local module = path:match("[^/]+$")
package.path = path:gsub("[^/]+$", "?")

local function mutate(d)
  local kind = math.random(4)
  if kind == 4 then return d:sub(1, math.random(#d - 1)) end
  for _ = 1, kind do
    local at = math.random(#d)
    d = d:sub(1, at - 1) .. string.char(math.random(0, 255)) .. d:sub(at + 1)
  end
  return d
end

local function once(d)
  return function() local piece = d d = nil return piece end
end

-- Each returns the function its loader gave (ran, for dofile and require), or nil when the
-- loader refused.
local ran = function() end
local loaders = {
  function(d) return load(d) end,
  function(d) return loadstring(d, "mutant", "bt") end,
  function(d) return load(once(d)) end,
  function() return loadfile(path) end,
  function() return pcall(dofile, path) and ran or nil end,
  function() package.loaded[module] = nil return pcall(require, module) and ran or nil end,
}

math.randomseed(SEED)
refused = 0
for round = 1, ROUNDS do
  local d = mutate(string.dump(victims[round % #victims + 1]))
  local file = assert(io.open(path, "wb"))
  file:write(d)
  file:close()
  for _, loader in ipairs(loaders) do
    local fn = loader(d)
    if fn then pcall(fn, 1, 2) else refused = refused + 1 end
  end
end
os.remove(path)
function f() return refused end
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_dumps_are_refused_by_every_loader(seed):
    rounds = 1500
    source = LOADER_FUZZ.replace("SEED", str(seed)).replace("ROUNDS", str(rounds))
    result = run_child(
        code=f"""
        import karvel
        print(karvel.stats("ACD", {GT3!r}, ("f", {source!r}), sample_size=1, method="dimerize",
                           lattice="cubic")[1][0])
        """
    )
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr[-5000:])
    assert result.stdout == f"{6.0 * rounds}\n"


# The chunk writes sound dumps for the child to mutate. The source reaches the module as text, so
# a dump's bytes go in as Latin-1 and arrive in UTF-8; the signature byte stays as it is.
SOURCE_FUZZ = '''
import collections, random, sys
import karvel
directory = sys.argv[1]
writer = """
local victims = {
  function(s, c) return #c + #s end,
  function(s, c) local t = 0 for i = 1, #c do t = t + c[i][1] * c[i][2] end return t end,
  function(s, c) return select("#", s:byte(1, -1)) end,
}
for i, fn in ipairs(victims) do
  local out = assert(io.open(DIRECTORY .. "/" .. i, "wb"))
  out:write(string.dump(fn))
  out:close()
end
function f() return 1 end"""
karvel.stats("ACD", GT3, ("f", writer.replace("DIRECTORY", repr(directory))), sample_size=1,
             method="dimerize")
dumps = [open(f"{directory}/{i}", "rb").read() for i in (1, 2, 3)]
rng = random.Random(5)
outcomes = collections.Counter()
for _ in range(600):
    d = bytearray(rng.choice(dumps))
    for _ in range(rng.randint(0, 3)):
        d[rng.randrange(len(d)) if rng.random() < 0.9 else 0] = rng.randrange(256)
    try:
        karvel.stats("ACD", GT3, ("f", d.decode("latin-1")), sample_size=1, method="dimerize")
        outcomes["ran"] += 1
    except BaseException as e:
        message = str(e)
        if type(e) is karvel.PanicException and message == CHUNK_FAILED + BINARY_REFUSED:
            outcomes["binary"] += 1
        elif message.startswith(CHUNK_FAILED + "syntax error: ") and d[0] != 27:
            outcomes["text"] += 1
        else:
            outcomes[repr(e)] += 1
print(sorted(outcomes))
'''


def test_mutated_dumps_are_refused_as_the_source(tmp_path):
    prelude = (
        f"GT3 = {GT3!r}\nCHUNK_FAILED = {CHUNK_FAILED!r}\nBINARY_REFUSED = {BINARY_REFUSED!r}\n"
    )
    result = run_child(str(tmp_path), code=prelude + SOURCE_FUZZ)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr[-5000:])
    assert result.stdout == "['binary', 'text']\n"


# ---- jit.profile: LuaJIT's profiler shares SIGPROF and the ITIMER_PROF timer with the caller ----

PROFILE = 'local profile = require("jit.profile") local function cb() end '
ONE = "function f() return 1 end"
# An endless cost that Ctrl-C stops once compiled, as it calls a Lua function.
ENDLESS = "local function step() end function f(s, c) while true do step() end end"
# A callback long enough that a SIGINT often lands while it runs.
HEAVY_CALLBACK = "local function heavy() local x = 0 for i = 1, 100000 do x = x + i end end "


@pytest.mark.parametrize(
    "source, outcome",
    [
        pytest.param(PROFILE + 'profile.start("i1", cb) ' + ONE, "None", id="started"),
        pytest.param(PROFILE + 'profile.start("f", cb) ' + ONE, "None", id="started f"),
        pytest.param(PROFILE + 'profile.start("li1", cb) ' + ONE, "None", id="started li1"),
        pytest.param(
            PROFILE + 'profile.start("i1", cb) profile.stop() ' + ONE, "None", id="stopped"
        ),
        pytest.param(PROFILE + "profile.stop() " + ONE, "None", id="stopped, never started"),
        pytest.param(
            PROFILE + 'function f() profile.start("i1", cb) return 1 end', "None", id="every call"
        ),
        pytest.param(
            PROFILE + 'function f() profile.start("i1", cb) local x = 0 '
            "for i = 1, 1e5 do x = x + i end profile.stop() return 1 end",
            "None",
            id="every call, stopped",
        ),
        # The finalizers run while the state closes.
        pytest.param(
            PROFILE + "u = newproxy(true) getmetatable(u).__gc = function() "
            'profile.start("i1", cb) end ' + ONE,
            "None",
            id="started by a finalizer",
        ),
        pytest.param(
            PROFILE + 'profile.start("i1", cb) function f() error("boom") end',
            "PanicException",
            id="the cost fails",
        ),
        # LuaJIT itself would end the process.
        pytest.param(
            PROFILE + 'profile.start("i1", function() error("in callback") end) '
            "function f() local x = 0 for i = 1, 1e8 do x = x + math.sin(i) end return x end",
            "PanicException",
            id="the callback fails",
        ),
        pytest.param(
            PROFILE + 'profile.start("i1", cb) ' + ENDLESS, "KeyboardInterrupt", id="Ctrl-C"
        ),
        pytest.param(
            PROFILE + HEAVY_CALLBACK + 'profile.start("i1", heavy) ' + ENDLESS,
            "KeyboardInterrupt",
            id="Ctrl-C, slow callback",
        ),
    ],
)
@pytest.mark.parametrize("caller_profiles", [False, True], ids=["no caller timer", "caller timer"])
def test_profiler_leaves_sigprof_and_timer_to_the_caller(source, outcome, caller_profiles):
    # After the call the child burns CPU time: a timer left armed with SIGPROF at its default
    # action would kill it, and a caller's timer that was stopped would never tick again.
    result = run_child(
        code=f"""
        import os, signal, subprocess, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started ignored
        import karvel
        ticks = []
        if {caller_profiles!r}:
            signal.signal(signal.SIGPROF, lambda signum, frame: ticks.append(signum))
            signal.setitimer(signal.ITIMER_PROF, 0.05, 0.05)
        handler, (_, interval) = signal.getsignal(signal.SIGPROF), signal.getitimer(signal.ITIMER_PROF)
        outcome = None
        try:
            if {outcome == "KeyboardInterrupt"!r}:
                subprocess.Popen([sys.executable, "-c", "import os, sys, time; time.sleep(0.5); "
                                  "os.kill(int(sys.argv[1]), 2)", str(os.getpid())])
            karvel.stats("ACD", {GT3!r}, ("f", {source!r}), sample_size=3, method="dimerize",
                         lattice="cubic")
        except (KeyboardInterrupt, karvel.PanicException) as e:
            outcome = type(e).__name__
        ticks.clear()
        end = time.process_time() + 0.6
        while time.process_time() < end:
            pass
        value, interval_after = signal.getitimer(signal.ITIMER_PROF)
        assert signal.getsignal(signal.SIGPROF) is handler, signal.getsignal(signal.SIGPROF)
        assert interval_after == interval and (value > 0) == (interval > 0), (value, interval_after)
        assert bool(ticks) == {caller_profiles!r}, ticks
        signal.setitimer(signal.ITIMER_PROF, 0)  # Python's exit puts SIGPROF back to its default
        print(outcome)
        """,
        timeout=60,
    )
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr[-5000:])
    assert result.stdout == f"{outcome}\n"
