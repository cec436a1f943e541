"""In a notebook kernel the bar is shown while the call runs, as tqdm's is: the kernel's own stream
gets each redraw at once, where fd 2 would be forwarded only once the call has ended."""

import ast
import os
import queue
import time

import pytest

import karvel
from conftest import DATA

jupyter_client = pytest.importorskip("jupyter_client")
pytest.importorskip("ipykernel")

# A stats call of about 3 s, whose cost (contact energies) runs no Python code, so that nothing
# in the call gives the interpreter up. Its sample size is measured in the kernel, so that the call
# takes about as long on a slow machine or a sanitized build. The cell's value: the wall-clock
# times around the call, and its sample size.
CELL = f"""
import json, time
import karvel
assert karvel.__file__ == {karvel.__file__!r}, karvel.__file__
with open({str(DATA / "1l2y_ca.json")!r}) as f:
    trp = json.load(f)
with open({str(DATA / "miyazawa_jernigan_1996.json")!r}) as f:
    energies = json.load(f)

def run(size, pbar):
    karvel.stats(trp["sequence"], trp["models"], energies, sample_size=size, pbar=pbar)

began = time.perf_counter()
run(2000, False)
size = max(2000, int(3.0 / ((time.perf_counter() - began) / 2000)))
start = time.time()
run(size, True)
(start, time.time(), size)
"""


def execute(cell, timeout=300):
    """Runs `cell` in a fresh kernel that imports this karvel; returns the arrival times (wall
    clock) and texts of its stderr stream messages, and the text of its value."""
    module_dir = os.path.dirname(karvel.__file__)
    path = [module_dir, *filter(None, [os.environ.get("PYTHONPATH")])]
    manager = jupyter_client.KernelManager(kernel_name="python3")
    manager.start_kernel(env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)))
    try:
        client = manager.client()
        client.start_channels()
        try:
            client.wait_for_ready(timeout=120)
            msg_id = client.execute(cell)
            deadline = time.monotonic() + timeout
            stderr, value = [], None
            while True:
                try:
                    msg = client.get_iopub_msg(timeout=max(deadline - time.monotonic(), 0.1))
                except queue.Empty:
                    pytest.fail(f"no answer from the kernel in {timeout} s")
                arrived = time.time()
                if msg["parent_header"].get("msg_id") != msg_id:
                    continue
                kind, content = msg["msg_type"], msg["content"]
                if kind == "stream" and content["name"] == "stderr":
                    stderr.append((arrived, content["text"]))
                elif kind == "execute_result":
                    value = content["data"]["text/plain"]
                elif kind == "error":
                    pytest.fail("\n".join(content["traceback"]))
                elif kind == "status" and content["execution_state"] == "idle":
                    return stderr, value
        finally:
            client.stop_channels()
    finally:
        manager.shutdown_kernel(now=True)


def test_the_bar_reaches_the_notebook_while_the_call_runs():
    stderr, value = execute(CELL)
    start, end, size = ast.literal_eval(value)
    # Updates came in while the call ran (a bar on fd 2 comes in one burst once it has ended),
    # the first of them within its first second.
    live = [arrived for arrived, text in stderr if arrived < end and "\r" in text]
    assert len(live) >= 3, (len(stderr), end - start)
    assert live[0] < start + 1.0
    # The same text as in a file: no escape sequence, and the final line the 100% one.
    written = "".join(text for _, text in stderr)
    assert "\x1b" not in written
    assert written.endswith("\n") and written.count("\n") == 1
    final = written[:-1].split("\r")[-1]
    assert final.startswith("100%|") and f"| {size}/{size} [" in final, final
