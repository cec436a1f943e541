"""Statistics over lattices x cost variants, run side by side in a pool of processes.

Each karvel call runs on the thread that made it and holds the interpreter lock throughout, so
one call uses one core. To use more cores, run calls side by side in processes: every run of a
cell of the grid below (a lattice and a cost variant) is one `karvel.stats` call in a worker of a
`concurrent.futures.ProcessPoolExecutor`. Workers draw their own walks (a forked worker reseeds
its generators), and an aborted call comes back to the caller as the `karvel.PanicException` it
raised, text and all: the executor hands back any exception, `BaseException`s among them.
(`multiprocessing.Pool` does not: see the README.) examples/dask_grid.py runs the same grid on a
Dask cluster.

How to read the grid: every call draws new walks, so a correlation is an estimate, and each cell
is run several times. Its spread over the runs (the standard deviation, about 0.01 for 10000
samples) says which differences between rows are real: two variants whose means differ by no
more than a few spreads cannot be told apart with this many samples.

    python3 examples/parallel_grid.py [sample_size [repeats]]
"""

from __future__ import annotations

import concurrent.futures
import functools
import json
import multiprocessing
import pathlib
import statistics
import sys
from typing import Any, Literal

import karvel
from lua_contact_energy import lua_contact_energy

DATA = pathlib.Path(__file__).parent / "data"

# The lattice names karvel knows, as the type its stub gives them.
Lattice = Literal["tetrahedral", "fcc", "bcc", "cubic"]
LATTICES: list[Lattice] = ["tetrahedral", "fcc", "bcc", "cubic"]


Stats = tuple[float, tuple[float, float, float], tuple[float, float, float], tuple[float, float]]


@functools.cache
def trp_cage() -> tuple[str, list[list[list[float]]]]:
    """The sequence and the 38 NMR models of trp-cage (PDB 1L2Y), read once per process."""
    data = json.loads((DATA / "1l2y_ca.json").read_text())
    return data["sequence"], data["models"]


@functools.cache
def cost_variants() -> dict[str, dict[str, Any]]:
    """Each cost variant by name: the keyword arguments of `karvel.stats` that make it. The MJ
    contact energies with three contact distances, and the bare number of contacts (every pair
    -1) as a Lua cost."""
    energies = json.loads((DATA / "miyazawa_jernigan_1996.json").read_text())
    minus_one = {a: {b: -1.0 for b in energies} for a in energies}
    return {
        "MJ, dmax 6.5": {"cost": energies, "dmax": 6.5},
        "MJ, dmax 7.8": {"cost": energies},
        "MJ, dmax 10": {"cost": energies, "dmax": 10.0},
        "contacts (Lua)": {"cost": ("mj", lua_contact_energy(minus_one))},
    }


def stats_task(lattice: Lattice, cost_name: str, sample_size: int) -> Stats:
    """One cell of the grid: `karvel.stats` of trp-cage on `lattice` with one cost variant."""
    seq, models = trp_cage()
    return karvel.stats(seq, models, sample_size=sample_size, lattice=lattice,
                        **cost_variants()[cost_name])


Grid = dict[tuple[str, str], list[Stats]]


def run_grid(lattices: list[Lattice], cost_names: list[str], sample_size: int, repeats: int = 1,
             max_workers: int | None = None, start_method: str | None = None) -> Grid:
    """`stats_task` `repeats` times for every (lattice, cost variant) pair in a process pool whose
    workers are started by `start_method` ("fork", "spawn", "forkserver"; None: the platform's
    default). The first call that fails raises its exception here (a PanicException for an abort)
    once the pool is shut down."""
    cells = [(lattice, cost_name) for lattice in lattices for cost_name in cost_names]
    context = multiprocessing.get_context(start_method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=max_workers, mp_context=context) as pool:
        futures = {cell: [pool.submit(stats_task, *cell, sample_size) for _ in range(repeats)]
                   for cell in cells}
        return {cell: [future.result() for future in runs] for cell, runs in futures.items()}


def print_grid(results: Grid) -> None:
    """One row per cell: the mean correlation and its spread over the runs, and the mean RMSD of
    the structure of least cost."""
    runs = len(next(iter(results.values())))
    print(f"{'lattice':<12} {'cost':<15} {'spearman':>8} {'spread':>7} {'RMSD at min cost':>17}"
          f"   ({runs} runs each)")
    for (lattice, cost_name), cell in results.items():
        correlations = [corr for corr, _, _, _ in cell]
        spread = statistics.stdev(correlations) if len(cell) > 1 else float("nan")
        rmsd_at_min_cost = statistics.mean(at_costs[0] for _, _, _, at_costs in cell)
        print(f"{lattice:<12} {cost_name:<15} {statistics.mean(correlations):>8.3f} "
              f"{spread:>7.3f} {rmsd_at_min_cost:>17.2f}")


def main() -> None:
    sample_size = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print_grid(run_grid(LATTICES, list(cost_variants()), sample_size, repeats))


if __name__ == "__main__":
    main()
