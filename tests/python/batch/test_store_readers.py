"""Readers of a store that a run is writing, on the real ngspice: every read
sees whole cases (each with its scalars and vectors) and never fails, and what
it sees only grows."""

import pathlib
import subprocess
import sys
import time

import numpy as np
import pandas

import corvantide_batch as cb
from support import RC_MEAS_NETLIST, needs_native_batch, wait_for, write_netlist

COMMAND = pathlib.Path(sys.executable).with_name("corvantide")
CASES = 10000


def whole(case):
    """A case as the run stored it: its measure, and every vector of its AC plot as long as the frequency."""
    length = case.vectors["frequency"].size
    return (case.ok and np.isfinite(case.scalars["f3db"]) and length > 100
            and all(case.vectors[key].size == length for key in ("in", "out")))


@needs_native_batch
def test_readers_in_a_loop_see_only_whole_cases_while_a_run_writes(tmp_path):
    netlist = write_netlist(tmp_path, RC_MEAS_NETLIST, "rc.cir")
    store_path = tmp_path / "s.sqlite"
    run = subprocess.Popen([str(COMMAND), "run", str(netlist), "-p", f"r=1k:100k:log:{CASES}", "--workers", "2",
                            "--store", str(store_path), "--no-progress"], cwd=tmp_path, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    seen: list[int] = []
    exports: list[int] = []
    try:
        assert wait_for(lambda: (store_path.with_name("s.sqlite-vectors")).is_dir(), limit_s=60)
        while run.poll() is None:
            with cb.open_store(store_path) as store:
                cases = store.cases()
                assert all(whole(case) for case in cases), [case.index for case in cases if not whole(case)][:5]
                seen.append(len(cases))
                assert store.summary().stored >= len(cases)
            if len(seen) % 5 == 0:  # the command line's reader too, while the run goes on
                out = tmp_path / "e.csv"
                done = subprocess.run([str(COMMAND), "export", str(store_path), str(out)], capture_output=True,
                                      text=True, timeout=120, check=False)
                assert done.returncode == 0, done.stderr
                frame = pandas.read_csv(out)
                assert frame["f3db"].notna().all() and (frame["status_text"] == "success").all()
                exports.append(len(frame))
            time.sleep(0.01)
        out, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    assert run.returncode == 0, err
    # Reads caught the run in the middle, many times, and never saw fewer cases than before.
    assert len([count for count in seen if 0 < count < CASES]) >= 3, seen
    assert seen == sorted(seen) and exports == sorted(exports) and exports
    with cb.open_store(store_path) as store:
        assert len(store.cases(vectors=False)) == CASES
