"""How well do the Miyazawa-Jernigan contact energies rank lattice structures of trp-cage?

Samples 10000 structures of the 20-residue Trp-cage miniprotein (PDB 1L2Y) by the pivot chain on
each lattice, scores each by its contact energy and by its least RMSD against the 38 NMR models,
and prints the Spearman correlation of the two scores with their summaries.
"""

import json
import pathlib
import time
from typing import Literal

import karvel

DATA = pathlib.Path(__file__).parent / "data"


def main() -> None:
    trp_cage = json.loads((DATA / "1l2y_ca.json").read_text())
    energies = json.loads((DATA / "miyazawa_jernigan_1996.json").read_text())
    seq, models = trp_cage["sequence"], trp_cage["models"]
    print(f"trp-cage {seq}: {len(models)} models of {len(models[0])} residues")
    print(f"RMSD between models 1 and 2: {karvel.rmsd(models[0], [models[1]]):.3f} A")
    print(f"RMSD of model 1 against the other 37: {karvel.rmsd(models[0], models[1:]):.3f} A")
    print()

    rows = []
    lattices: list[Literal["tetrahedral", "fcc", "bcc", "cubic"]] = [
        "tetrahedral", "fcc", "bcc", "cubic"]
    for lattice in lattices:
        start = time.perf_counter()
        corr, costs, rmsds, cost_rmsds = karvel.stats(
            seq, models, energies, sample_size=10000, lattice=lattice, pbar=True
        )
        rows.append((lattice, corr, costs, rmsds, cost_rmsds, time.perf_counter() - start))

    print()
    print(f"{'lattice':<12} {'spearman':>9} {'cost min/avg/max':>26} {'RMSD min/avg/max':>22}"
          f" {'RMSD at min/max cost':>21} {'time':>7}")
    for lattice, corr, costs, rmsds, cost_rmsds, seconds in rows:
        cost_text = "/".join(f"{c:.2f}" for c in costs)
        rmsd_text = "/".join(f"{r:.2f}" for r in rmsds)
        at_text = "/".join(f"{r:.2f}" for r in cost_rmsds)
        print(f"{lattice:<12} {corr:>9.4f} {cost_text:>26} {rmsd_text:>22} {at_text:>21}"
              f" {seconds:>6.2f}s")


if __name__ == "__main__":
    main()
