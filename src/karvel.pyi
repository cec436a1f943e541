"""Rank statistics of protein cost functions over self-avoiding lattice walks."""

from collections.abc import Callable, Iterator
from typing import Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar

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

# The names the module knows; any other text aborts the call.
_Lattice: TypeAlias = Literal["tetrahedral", "fcc", "bcc", "cubic"]
_Method: TypeAlias = Literal["pivot", "dimerize", "enumerate"]

class _Dict(Protocol[_T_co]):
    # A dict or dict subclass, of which the module only reads the entries. Read only, the type is
    # covariant in its values, so that a dict of ints passes where real numbers are asked for;
    # clear() and __reversed__ keep out the other mappings of the standard library
    # (MappingProxyType, UserDict, ChainMap...), which the module does not take.
    def __getitem__(self, key: str, /) -> _T_co: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __reversed__(self) -> Iterator[str]: ...
    def clear(self) -> None: ...

# A cost: a Python callable of the sequence and the structure's [x, y, z] lists; a pair
# (Lua function name, Lua source); or contact energies, a dict of dicts of values that float()
# takes, energies[a][b] for a residue of one-letter code a followed later in the sequence by one
# of code b.
_PythonCost: TypeAlias = Callable[[str, list[list[float]]], _Real]
_Cost: TypeAlias = _PythonCost | tuple[str, str] | _Dict[_Dict[_Real]]

_Summary = tuple[float, float, float]

class PanicException(BaseException):
    """Raised when karvel's native code aborts a call; its only argument is the message."""

def stats(
    seq: str,
    gt: _Models,
    cost: _Cost,
    sample_size: SupportsIndex = 10000,
    method: _Method | None = None,
    thermalization_factor: SupportsIndex = 100,
    autocorrelation_factor: SupportsIndex = 10,
    lattice: _Lattice = "tetrahedral",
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
    method: _Method | None = None,
    thermalization_factor: SupportsIndex = 100,
    autocorrelation_factor: SupportsIndex = 10,
    lattice: _Lattice = "tetrahedral",
    arc_length: _Real = 3.8,
    kmin: SupportsIndex = 1,
    dmax: _Real = 7.8,
    pbar: bool = False,
) -> float: ...
def sample_solutions(
    len: SupportsIndex,
    sample_size: SupportsIndex = 10000,
    method: _Method = "pivot",
    thermalization_factor: SupportsIndex = 10,
    autocorrelation_factor: SupportsIndex = 10,
    lattice: _Lattice = "tetrahedral",
    arc_length: _Real = 3.8,
    pbar: bool = False,
) -> list[list[list[float]]]: ...
def minimize_rmsd(
    gt: _Models,
    lattice: _Lattice = "tetrahedral",
    arc_length: _Real = 3.8,
    pbar: bool = False,
) -> list[list[float]]: ...
def minimize_cost(
    seq: str,
    cost: _Cost,
    lattice: _Lattice = "tetrahedral",
    arc_length: _Real = 3.8,
    kmin: SupportsIndex = 1,
    dmax: _Real = 7.8,
    pbar: bool = False,
) -> list[list[float]]: ...
def rmsd(sol: _Structure, gt: _Models) -> float: ...
