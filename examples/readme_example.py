import json
import math
from pathlib import Path

import karvel

trp_cage = json.loads(Path("examples/data/1l2y_ca.json").read_text())  # PDB 1L2Y, 38 NMR models
energies = json.loads(Path("examples/data/miyazawa_jernigan_1996.json").read_text())
seq, models = trp_cage["sequence"], trp_cage["models"]

# Miyazawa-Jernigan contact energies as a dict of dicts: energies["W"]["P"] and so on.
corr, costs, rmsds, (rmsd_at_min_cost, rmsd_at_max_cost) = karvel.stats(
    seq, models, energies, sample_size=10000, lattice="fcc", pbar=True)
print(f"Spearman {corr:.3f}; RMSD {rmsd_at_min_cost:.2f} A at the least energy {costs[0]:.1f}")


def contact_energy(seq: str, coords: list[list[float]]) -> float:  # the same cost in Python
    return float(sum(energies[seq[i]][seq[j]] for i in range(len(seq))
                     for j in range(i + 1, len(seq)) if math.dist(coords[i], coords[j]) <= 7.8))


print(karvel.correlation(seq, models, contact_energy, sample_size=2000))

contacts = """
function contacts(seq, coords)  -- minus the pairs within 7.8 A, 3 or more apart
  local n = 0
  for i = 1, #coords do
    for j = i + 3, #coords do
      local a, b = coords[i], coords[j]
      local dx, dy, dz = a[1] - b[1], a[2] - b[2], a[3] - b[3]
      if dx * dx + dy * dy + dz * dz <= 7.8 * 7.8 then n = n - 1 end
    end
  end
  return n
end"""
print(karvel.correlation(seq, models, ("contacts", contacts), sample_size=2000))  # Lua

walks = karvel.sample_solutions(20, 100, method="dimerize", lattice="cubic")  # structures in space
best = karvel.minimize_rmsd([m[:8] for m in models], lattice="cubic")  # by enumeration
print(karvel.rmsd(best, [m[:8] for m in models]), karvel.rmsd(models[0], models[1:]))  # Kabsch
