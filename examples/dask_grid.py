"""The grid of examples/parallel_grid.py on a Dask cluster, for more cores than one machine has.

Needs `pip install "dask[distributed]"`. The cluster here is a local one, one single-threaded
worker process per core (a karvel call holds the interpreter lock, so more threads per worker
would only wait for each other). For a cluster of several machines, give `Client` the address of
its scheduler instead, with karvel installed on every worker and this directory's two files sent
to them with `client.upload_file`. An aborted call raises its karvel.PanicException here, in
`client.gather`.

    python3 examples/dask_grid.py [sample_size]
"""

from __future__ import annotations

import os
import sys

from dask.distributed import Client, LocalCluster

from parallel_grid import LATTICES, cost_variants, print_grid, stats_task


def main() -> None:
    sample_size = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    cells = [(lattice, cost_name) for lattice in LATTICES for cost_name in cost_variants()]
    with LocalCluster(n_workers=os.cpu_count() or 1, threads_per_worker=1) as cluster, \
            Client(cluster) as client:
        futures = client.map(stats_task, *zip(*cells, strict=True), sample_size=sample_size, pure=False)
        print_grid(dict(zip(cells, client.gather(futures), strict=True)))


if __name__ == "__main__":
    main()
