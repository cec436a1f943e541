"""The contact energy written as a Lua cost, for `karvel.stats` and the other cost functions.

The dict of contact energies (such as data/miyazawa_jernigan_1996.json) goes into the source as a
Lua table literal, and the pairs are summed in the same order as the module's own contact energy
does, so the two give the same costs bit for bit:

    energies = json.loads((DATA / "miyazawa_jernigan_1996.json").read_text())
    karvel.stats(seq, models, ("mj", lua_contact_energy(energies)))
"""


def lua_contact_energy(energies: dict[str, dict[str, float]], kmin: int = 1,
                       dmax: float = 7.8) -> str:
    """The Lua source of a function `mj`: the sum of energies[a][b] over the residue pairs a, b at
    least `kmin` apart in the sequence whose points are at most `dmax` apart."""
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
