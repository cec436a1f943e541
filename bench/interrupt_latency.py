#!/usr/bin/env python3
"""How fast Ctrl-C stops a long karvel call: SIGINT one second into the call, medians over runs.

Each call runs in a fresh interpreter, which reports when the KeyboardInterrupt reached Python
code; the parent also takes the time until the interpreter has exited. Run it against a built
module, for instance:
    PYTHONPATH=build/bench/src python3 bench/interrupt_latency.py [--repeat 5]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

CALLS = {
    "stats, MJ dict, 2e6 samples": "karvel.stats(seq, models, energies, sample_size=2_000_000)",
    "stats, Python cost, 2e6 samples": "karvel.stats(seq, models, lambda s, c: 0.0, sample_size=2_000_000)",
    "stats, Lua MJ, 2e6 samples": "karvel.stats(seq, models, lua_mj, sample_size=2_000_000)",
    "stats, Lua endless loop of calls": "karvel.stats(seq, models, ('f', 'local function step() end "
                                        "function f(s, c) while true do step() end end'), sample_size=10)",
    "stats, Lua `while true do end`, jit.off()":
        "karvel.stats(seq, models, ('f', 'jit.off() function f(s, c) while true do end end'), sample_size=10)",
    "minimize_rmsd, 13 cubic points": "karvel.minimize_rmsd([models[0][:13]], lattice='cubic')",
    "sample_solutions(10, enumerate, fcc)": "karvel.sample_solutions(10, method='enumerate', lattice='fcc')",
}

CHILD = """
import os, resource, sys, time
sys.path.insert(0, {here!r})
import karvel
from python_bench import load_data, lua_contact_energy
seq, models, energies = load_data()
lua_mj = lua_contact_energy(energies)
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))  # the enumeration keeps every walk
os.write(1, b"calling\\n")
try:
    {call}
except KeyboardInterrupt:
    os.write(1, repr(time.time()).encode() + b"\\n")
    raise
"""


def one_run(call, delay):
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(here=HERE, call=call)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert child.stdout.readline() == b"calling\n"
    time.sleep(delay)
    sent = time.time()
    child.send_signal(signal.SIGINT)
    caught = float(child.stdout.readline())
    child.wait(timeout=60)
    return caught - sent, time.time() - sent, child.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per call (median taken)")
    parser.add_argument("--delay", type=float, default=1.0, help="seconds into the call")
    args = parser.parse_args()
    import karvel

    print(f"module: {karvel.__file__}; SIGINT {args.delay} s into the call; {args.repeat} runs")
    print(f"{'call':<44} {'KeyboardInterrupt':>18} {'exited':>9} {'status':>7}")
    for label, call in CALLS.items():
        runs = [one_run(call, args.delay) for _ in range(args.repeat)]
        caught = statistics.median(r[0] for r in runs) * 1000
        exited = statistics.median(r[1] for r in runs) * 1000
        statuses = sorted({r[2] for r in runs})
        print(f"{label:<44} {caught:15.1f} ms {exited:6.1f} ms {statuses!s:>7}", flush=True)


if __name__ == "__main__":
    main()
