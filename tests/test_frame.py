"""The module's face towards the interpreter."""

import karvel


def test_module_imports():
    assert karvel.__name__ == "karvel"
