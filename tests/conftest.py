"""Shared fixtures of the karvel test suite."""

import json
import os
import pathlib

import pytest

import karvel

DATA = pathlib.Path(__file__).parent / "data"


def pytest_report_header(config):
    return f"karvel module: {karvel.__file__}"


def pytest_configure(config):
    # Under the sanitizer run the module must come from the sanitized build, not site-packages.
    wanted = os.environ.get("KARVEL_MODULE_DIR")
    if wanted:
        assert pathlib.Path(karvel.__file__).parent == pathlib.Path(wanted), karvel.__file__


@pytest.fixture(scope="session")
def trp_cage():
    """The 1L2Y trp-cage NMR ensemble: its sequence and its 38 C-alpha models of 20 points."""
    with open(DATA / "1l2y_ca.json") as f:
        data = json.load(f)
    return data["sequence"], data["models"]


@pytest.fixture(scope="session")
def miyazawa_jernigan():
    with open(DATA / "miyazawa_jernigan_1996.json") as f:
        return json.load(f)
