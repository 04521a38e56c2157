"""read_psf_family follows a real run's logFile to every point of its sweeps
and Monte Carlo runs."""

import math
import shutil

import numpy as np
import pytest

import corvantide_batch as cb


def test_families_of_the_run_in_order_with_their_parameters(binary_run):
    families = {f.name: f for f in cb.read_psf_family(binary_run / "logFile", skip_missing=True)}
    assert list(families) == ["mysweep_dc1-sweep", "mysweep_ac1-sweep", "mysweep_ac2-sweep",
                              "mymonte_dc2-montecarlo", "mymonte_tran1-montecarlo"]
    nested = families["mysweep_ac2-sweep"]
    assert nested.kind == "sweep" and nested.parameters == ("R1:r", "C1:c")
    # The run's third outer point (R1:r = 3000) has no files in this folder.
    assert [p.parameters for p in nested.points] == [
        {"R1:r": r, "C1:c": c} for r in (1000.0, 2000.0) for c in (1e-6, 2e-6, 3e-6)]
    assert [p.path.name for p in nested.points][:2] == ["mysweep-000_mynestedsweep-000_ac2.ac",
                                                        "mysweep-000_mynestedsweep-001_ac2.ac"]
    monte = families["mymonte_tran1-montecarlo"]
    assert monte.kind == "montecarlo" and [p.parameters for p in monte.points] == [{"iteration": 1.0},
                                                                                 {"iteration": 2.0}]
    assert all(p.data.sweep == "time" for p in monte.points)


def test_each_point_is_the_rc_low_pass_of_its_parameters(binary_run):
    """The parameters the logFile gives a point are the R and C its AC file holds."""
    nested = next(f for f in cb.read_psf_family(binary_run, skip_missing=True) if f.name == "mysweep_ac2-sweep")
    for point in nested.points:
        corner_hz = 1 / (2 * math.pi * point.parameters["R1:r"] * point.parameters["C1:c"])
        vectors = point.data.vectors
        expected = vectors["in"] / (1 + 1j * vectors["freq"] / corner_hz)
        np.testing.assert_allclose(vectors["out"], expected, rtol=1e-6, atol=1e-9, err_msg=str(point.parameters))


def test_a_missing_point_raises_unless_asked_to_skip(binary_run):
    with pytest.raises(FileNotFoundError, match="mysweep-002_dc1.dc: the logFile names it as mysweep-002_dc1-dc"):
        cb.read_psf_family(binary_run)
    with pytest.raises(FileNotFoundError, match="no logFile there"):
        cb.read_psf_family(binary_run / "nowhere")


def test_an_ascii_run_gives_the_same_families(pairs, binary_run, tmp_path):
    ascii_run = tmp_path / "ascii"
    shutil.copytree(pairs / "ascii", ascii_run)
    shutil.copy(pairs / "binary" / "logFile", ascii_run / "logFile")
    binary = cb.read_psf_family(binary_run, skip_missing=True)
    ascii = cb.read_psf_family(ascii_run, skip_missing=True)
    assert [(f.name, f.parameters, [p.parameters for p in f.points]) for f in binary] == \
           [(f.name, f.parameters, [p.parameters for p in f.points]) for f in ascii]
