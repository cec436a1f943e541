"""The grid of examples/parallel_grid.py on a Dask cluster, for more cores than one machine has.

Needs `pip install "dask[distributed]"`. The cluster here is a local one, one single-threaded
worker process per core. For a cluster of several machines, give `Client` the address of its
scheduler instead, with karvel installed on every worker and this directory's two files sent to
them with `client.upload_file`.

Two things set karvel calls apart from ordinary Dask tasks, and this example handles both:

- A call holds the interpreter lock from start to end. Run in the worker's own process, it would
  keep the worker's event loop from answering the scheduler for as long as it lasts, and a call
  longer than `distributed.scheduler.worker-ttl` (five minutes by default) gets its worker
  declared dead, its task retried and finally failed with `KilledWorker`. So each worker gets a
  process of its own for karvel calls (`KarvelProcess`, a process-pool executor), and the tasks
  are sent there with `dask.annotate(executor=...)`.
- An aborted call raises `karvel.PanicException`, a `BaseException`, which Dask does not hand back
  as a task's error. The task function catches it and raises a `RuntimeError` with the same text
  from it instead, which `client.gather` raises here.

    python3 examples/dask_grid.py [sample_size [repeats]]
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import sys

import dask
from dask.distributed import Client, LocalCluster, WorkerPlugin

import karvel
from parallel_grid import LATTICES, Grid, Lattice, Stats, cost_variants, print_grid, stats_task

# The name under which each worker holds its process for karvel calls.
EXECUTOR = "karvel"


class KarvelProcess(WorkerPlugin):
    """Gives each worker one process, apart from the worker's own, in which its karvel calls run.

    One process, because the workers here run one task at a time. The process is started by
    "spawn": a worker runs threads of its own, and forking a process with threads is unsafe.
    Registering the plugin again (a second run_grid on the same client) replaces it, which tears
    the old one down: its process ends then, not with the worker.
    """

    def setup(self, worker: object) -> None:
        executors = worker.executors  # type: ignore[attr-defined]
        executors[EXECUTOR] = concurrent.futures.ProcessPoolExecutor(
            max_workers=1, mp_context=multiprocessing.get_context("spawn"))

    def teardown(self, worker: object) -> None:
        executor = worker.executors.pop(EXECUTOR, None)  # type: ignore[attr-defined]
        if executor is not None:
            executor.shutdown()


def dask_stats_task(lattice: Lattice, cost_name: str, sample_size: int) -> Stats:
    """`stats_task` for Dask: an aborted call raises RuntimeError with the abort's text."""
    try:
        return stats_task(lattice, cost_name, sample_size)
    except karvel.PanicException as abort:
        raise RuntimeError(str(abort)) from abort


def run_grid(client: Client, lattices: list[Lattice], cost_names: list[str], sample_size: int,
             repeats: int = 1) -> Grid:
    """`dask_stats_task` `repeats` times for every (lattice, cost variant) pair, each in a worker's
    process for karvel calls. The first task that failed raises its exception here (a
    RuntimeError for an aborted call)."""
    client.register_plugin(KarvelProcess())
    cells = [(lattice, cost_name) for lattice in lattices for cost_name in cost_names]
    runs = [cell for cell in cells for _ in range(repeats)]
    with dask.annotate(executor=EXECUTOR):
        futures = client.map(dask_stats_task, *zip(*runs, strict=True), sample_size=sample_size,
                             pure=False)
    results: Grid = {cell: [] for cell in cells}
    for cell, stats in zip(runs, client.gather(futures), strict=True):
        results[cell].append(stats)
    return results


def main() -> None:
    sample_size = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    # A worker process is a daemon by default, and a daemon may not start processes of its own.
    # For workers started by the `dask worker` command, set DASK_DISTRIBUTED__WORKER__DAEMON=False.
    with dask.config.set({"distributed.worker.daemon": False}), \
            LocalCluster(n_workers=os.cpu_count() or 1, threads_per_worker=1) as cluster, \
            Client(cluster) as client:
        print_grid(run_grid(client, LATTICES, list(cost_variants()), sample_size, repeats))


if __name__ == "__main__":
    # Run as the module dask_grid, not as __main__: the worker's process for karvel calls finds
    # the task function by its module's name.
    import dask_grid

    dask_grid.main()
