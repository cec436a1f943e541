"""The result lists and the interpreter's cyclic collector."""

import gc
import weakref

import pytest

import karvel
from conftest import panic, run_child

GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0], [0.0, 3.8, 0.0]]]
ENERGIES = {"A": {"A": -1.0}}

CALLS = {
    "sample_solutions enumerate": lambda: karvel.sample_solutions(5, 0, method="enumerate", lattice="cubic"),
    "sample_solutions pivot": lambda: karvel.sample_solutions(12, 40),
    "minimize_rmsd": lambda: karvel.minimize_rmsd(GT, lattice="cubic"),
    "minimize_cost": lambda: karvel.minimize_cost("AAAA", ENERGIES, lattice="cubic"),
}

ABORTS = {
    "minimize_rmsd without models": lambda: karvel.minimize_rmsd([]),
    "capacity overflow": lambda: karvel.sample_solutions(2, 2**32 - 1, method="dimerize"),
}


@pytest.fixture
def collector():
    """Puts the collector's state and thresholds back as they were, whatever the test did."""
    enabled, thresholds = gc.isenabled(), gc.get_threshold()
    yield
    gc.set_threshold(*thresholds)
    (gc.enable if enabled else gc.disable)()


@pytest.mark.usefixtures("collector")
@pytest.mark.parametrize("name", list(CALLS))
def test_no_collection_while_the_result_is_built(name):
    # With a threshold of 1 every new list would start a collection; none of these calls runs
    # Python code of its own, so any collection seen would come from building the result. Lists
    # kept alive here empty the interpreter's free list, whose lists are reused without counting.
    held = [[] for _ in range(1000)]
    events = []
    gc.callbacks.append(lambda phase, info: events.append((phase, info["generation"])))
    gc.set_threshold(1)
    try:
        result = CALLS[name]()
        seen = len(events)
    finally:
        gc.callbacks.pop()
    assert len(result) > 0 and len(held) == 1000
    assert seen == 0, events[:4]


@pytest.mark.usefixtures("collector")
@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize("name", list(CALLS) + list(ABORTS))
def test_collector_state_is_kept(name, enabled):
    (gc.enable if enabled else gc.disable)()
    if name in CALLS:
        CALLS[name]()
    else:
        panic(ABORTS[name])
    assert gc.isenabled() is enabled


def test_collector_state_is_kept_when_building_the_result_aborts():
    # One allocation of the interpreter's refused part way through the result: the call aborts
    # while the collector is paused. In a child, since the interpreter is left short of memory.
    code = """
        import gc
        import _testcapi
        import karvel
        for enabled in (True, False, True):
            (gc.enable if enabled else gc.disable)()
            _testcapi.set_nomemory(2000, 2001)
            try:
                karvel.sample_solutions(50, 100, thermalization_factor=0, autocorrelation_factor=0)
            except BaseException as e:
                _testcapi.remove_mem_hooks()
                print(type(e).__name__, e, gc.isenabled())
            _testcapi.remove_mem_hooks()
        gc.enable()
        print(len(karvel.sample_solutions(10, 3)))
        """
    pytest.importorskip("_testcapi")
    result = run_child(code=code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "PanicException Python API call failed True",
        "PanicException Python API call failed False",
        "PanicException Python API call failed True",
        "3",
    ]
    assert result.stderr.count("MemoryError") == 3


class Node:
    pass


@pytest.mark.usefixtures("collector")
@pytest.mark.parametrize("name", list(CALLS))
def test_cycles_through_the_result_are_collected(name):
    gc.enable()
    result = CALLS[name]()
    node = Node()
    alive = weakref.ref(node)
    node.result = result  # node -> result -> result[0] -> node
    result[0].append(node)
    del node, result
    gc.collect()
    assert alive() is None
