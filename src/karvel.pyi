"""Rank statistics of protein cost functions over self-avoiding lattice walks."""

from collections.abc import Callable
from typing import Protocol, SupportsFloat, SupportsIndex, TypeVar

__version__: str
__all__ = ["stats", "correlation", "sample_solutions", "minimize_rmsd", "minimize_cost", "rmsd"]

_T_co = TypeVar("_T_co", covariant=True)

class _SequenceLike(Protocol[_T_co]):
    # What the module reads a point, a structure or a list of models through: the sequence
    # protocol, so lists, tuples and numpy arrays all pass.
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _T_co: ...

_Real = SupportsFloat | SupportsIndex
_Point = _SequenceLike[_Real]
_Structure = _SequenceLike[_Point]
_Models = _SequenceLike[_Structure]

# A cost: a Python callable of the sequence and the structure's [x, y, z] lists; a pair
# (Lua function name, Lua source); or contact energies, energies[a][b] for a residue of one-letter
# code a followed later in the sequence by one of code b.
_PythonCost = Callable[[str, list[list[float]]], _Real]
_Cost = _PythonCost | tuple[str, str] | dict[str, dict[str, float]]

_Summary = tuple[float, float, float]

class PanicException(BaseException):
    """Raised when karvel's native code aborts a call; its only argument is the message."""

def stats(
    seq: str,
    gt: _Models,
    cost: _Cost,
    sample_size: SupportsIndex = 10000,
    method: str | None = None,
    thermalization_factor: SupportsIndex = 100,
    autocorrelation_factor: SupportsIndex = 10,
    lattice: str = "tetrahedral",
    arc_length: _Real = 3.8,
    kmin: SupportsIndex = 1,
    dmax: _Real = 7.8,
    pbar: bool = False,
) -> tuple[float, _Summary, _Summary, tuple[float, float]]: ...
def correlation(
    seq: str,
    gt: _Models,
    cost: _Cost,
    sample_size: SupportsIndex = 10000,
    method: str | None = None,
    thermalization_factor: SupportsIndex = 100,
    autocorrelation_factor: SupportsIndex = 10,
    lattice: str = "tetrahedral",
    arc_length: _Real = 3.8,
    kmin: SupportsIndex = 1,
    dmax: _Real = 7.8,
    pbar: bool = False,
) -> float: ...
def sample_solutions(
    len: SupportsIndex,
    sample_size: SupportsIndex = 10000,
    method: str = "pivot",
    thermalization_factor: SupportsIndex = 10,
    autocorrelation_factor: SupportsIndex = 10,
    lattice: str = "tetrahedral",
    arc_length: _Real = 3.8,
    pbar: bool = False,
) -> list[list[list[float]]]: ...
def minimize_rmsd(
    gt: _Models,
    lattice: str = "tetrahedral",
    arc_length: _Real = 3.8,
    pbar: bool = False,
) -> list[list[float]]: ...
def minimize_cost(
    seq: str,
    cost: _Cost,
    lattice: str = "tetrahedral",
    arc_length: _Real = 3.8,
    kmin: SupportsIndex = 1,
    dmax: _Real = 7.8,
    pbar: bool = False,
) -> list[list[float]]: ...
def rmsd(sol: _Structure, gt: _Models) -> float: ...
