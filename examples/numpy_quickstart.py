"""The README's quickstart with numpy arrays: models in, structures out, and a progress bar.

karvel reads points, structures and lists of models through the sequence protocol, so a numpy
array of shape (n, 3) is a structure and one of shape (k, n, 3) a list of models; the results are
lists, which np.asarray turns back into arrays.
"""

import json
import pathlib

import numpy as np

import karvel

DATA = pathlib.Path(__file__).parent / "data"


def main() -> None:
    trp_cage = json.loads((DATA / "1l2y_ca.json").read_text())
    energies = json.loads((DATA / "miyazawa_jernigan_1996.json").read_text())
    seq = trp_cage["sequence"]
    models = np.array(trp_cage["models"])  # shape (38, 20, 3), in angstrom
    print(f"trp-cage {seq}: models of shape {models.shape}")

    corr, costs, rmsds, (rmsd_at_min_cost, rmsd_at_max_cost) = karvel.stats(
        seq, models, energies, sample_size=10000, lattice="fcc", pbar=True
    )
    print(f"Spearman correlation of contact energy and RMSD: {corr:.3f}")
    print(f"contact energy min/avg/max: {costs[0]:.1f} / {costs[1]:.1f} / {costs[2]:.1f}")
    print(f"RMSD min/avg/max: {rmsds[0]:.2f} / {rmsds[1]:.2f} / {rmsds[2]:.2f} A")
    print(f"RMSD at the least / greatest energy: {rmsd_at_min_cost:.2f} / {rmsd_at_max_cost:.2f} A")

    # Structures come back as lists; as an array they are ready for vectorised analysis.
    walks = np.asarray(karvel.sample_solutions(len(seq), 2000, lattice="fcc", pbar=True))
    radius = np.sqrt(((walks - walks.mean(axis=1, keepdims=True)) ** 2).sum(axis=2).mean(axis=1))
    native = models[0] - models[0].mean(axis=0)
    print(f"{walks.shape[0]} fcc walks: radius of gyration {radius.mean():.2f} +- {radius.std():.2f}"
          f" A (model 1: {np.sqrt((native ** 2).sum(axis=1).mean()):.2f} A)")
    least = walks[np.argmin([karvel.rmsd(walk, models) for walk in walks])]
    print(f"closest of them to the models: {karvel.rmsd(least, models):.2f} A")


if __name__ == "__main__":
    main()
