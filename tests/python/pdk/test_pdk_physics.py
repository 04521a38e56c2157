"""Device physics of the real sky130 (and gf180mcu) models through corvantide_batch.Batch.

Each test runs one small testbench on two workers; corners, temperatures and Monte Carlo
seeds are the case keys ``lib``, ``temp`` and ``seed``. The figures are checked against
what device physics says (ordering, scaling), draws against ``ngspice -b`` bit for bit.
"""

import pathlib
import statistics

import numpy as np
import pytest

import corvantide_batch as cb
from conftest import ngspice_b_vectors

# Drive current of a minimum-length nfet, Vgs = Vds = 1.8 V (the last point of the sweep).
NFET_DRIVE = """sky130 nfet drive current
.lib "{lib}" tt
.param wdev=1 ldev=0.15
vg g 0 1.8
vd d 0 1.8
xm1 d g 0 0 sky130_fd_pr__nfet_01v8 w={{wdev}} l={{ldev}}
.dc vd 0 1.8 0.1
.meas dc id find i(vd) at=1.8
.end
"""

# Constant-current thresholds (100 nA W/L at Vds = 0.1 V) of two sizes in one circuit:
# W L = 4 and 16 um^2, each instance with its own mismatch draw.
NFET_THRESHOLDS = """sky130 nfet threshold mismatch, two sizes
.lib "{lib}" tt_mm
vg g 0 0
vd1 d1 0 0.1
vd2 d2 0 0.1
xsmall d1 g 0 0 sky130_fd_pr__nfet_01v8 w=2 l=2
xlarge d2 g 0 0 sky130_fd_pr__nfet_01v8 w=8 l=2
.dc vg 0 1.2 0.01
.meas dc vth_small find v(g) when i(vd1)=-1e-7
.meas dc vth_large find v(g) when i(vd2)=-4e-7
.end
"""

TIMEOUT_SECONDS = 900  # one sky130 load is seconds of CPU, and the machine may be shared


def run_batch(netlist: pathlib.Path, cases: list[dict]) -> list:
    folder = netlist.parent
    with cb.Batch(netlist, workers=2, store=folder / "store.sqlite", work_dir=folder / "work",
                  timeout_seconds=TIMEOUT_SECONDS, progress=False) as batch:
        results = list(batch.run(cases))
    for result in results:
        assert result.ok, result.message
    return results


def write(folder: pathlib.Path, template: str, library: pathlib.Path, name: str = "tb.cir") -> pathlib.Path:
    path = folder / name
    path.write_text(template.format(lib=library))
    return path


def test_drive_current_is_ordered_by_corner(sky130_folder, sky130):
    netlist = write(sky130_folder, NFET_DRIVE, sky130.library)
    corners = ["ss", "tt", "ff"]
    results = run_batch(netlist, [{"lib": corner} for corner in corners])
    drive = [-result.scalars["id"] for result in results]
    assert drive[0] < drive[1] < drive[2]
    # A 1.8 V nfet of 130 nm drives some hundreds of uA per um of width; the slow and
    # fast corners lie within a few tens of percent of typical.
    assert 300e-6 < drive[1] < 900e-6
    assert 0.6 < drive[0] / drive[1] < 1.0 < drive[2] / drive[1] < 1.4
    # The section the case chose is the one ngspice -b reads from the same line.
    reference = ngspice_b_vectors(sky130_folder, NFET_DRIVE.format(lib=sky130.library).replace(" tt\n", " ss\n", 1))
    np.testing.assert_array_equal(results[0].vectors["vd#branch"], reference["vd#branch"])


def test_long_channel_current_falls_with_temperature(sky130_folder, sky130):
    netlist = write(sky130_folder, NFET_DRIVE, sky130.library)
    temperatures = [-40.0, 27.0, 125.0]
    results = run_batch(netlist, [{"temp": t, "wdev": 10.0, "ldev": 4.0} for t in temperatures])
    drive = [-result.scalars["id"] for result in results]
    # At high gate drive the mobility's fall (about T^-1.5) outweighs the threshold's.
    assert drive[0] > drive[1] > drive[2]
    # (398 K / 300 K)^-1.5 = 0.65; the threshold's fall with temperature takes back a little.
    assert 0.5 < drive[2] / drive[1] < 0.9


def test_mismatch_spread_shrinks_with_device_area(sky130_folder, sky130):
    netlist = write(sky130_folder, NFET_THRESHOLDS, sky130.library)
    seeds = list(range(1, 61))
    results = run_batch(netlist, [{"seed": seed} for seed in seeds] + [{"lib": "tt", "seed": 1}, {"lib": "tt", "seed": 2}])
    small = [result.scalars["vth_small"] for result in results[:len(seeds)]]
    large = [result.scalars["vth_large"] for result in results[:len(seeds)]]
    # A 1.8 V nfet's threshold is some hundreds of mV; both sizes share it on average.
    assert 0.3 < statistics.median(small) < 0.7
    assert abs(statistics.mean(small) - statistics.mean(large)) < 3 * statistics.stdev(small) / len(seeds) ** 0.5 + 0.01
    # Pelgrom: sigma(Vth) ~ 1/sqrt(W L); the large device has 4 times the area. 60 draws
    # give each sigma to about 10 %, hence the loose bounds around 2.
    ratio = statistics.stdev(small) / statistics.stdev(large)
    assert statistics.stdev(large) > 1e-4
    assert 1.5 < ratio < 2.8, ratio
    # Without the mismatch section a seed changes nothing.
    assert results[-1].scalars == results[-2].scalars


@pytest.mark.parametrize("section", ["tt_mm", "mc"])
def test_each_draw_equals_ngspice_b_with_its_seed(sky130_folder, sky130, section):
    template = NFET_THRESHOLDS.replace(" tt_mm\n", f" {section}\n")
    netlist = write(sky130_folder, template, sky130.library)
    seeds = [7, 1234, 2**31 - 1]
    results = run_batch(netlist, [{"seed": seed} for seed in seeds])
    assert len({result.scalars["vth_small"] for result in results}) == len(seeds)
    for seed, result in zip(seeds, results):
        deck = template.format(lib=sky130.library).replace(".end\n", f".option seed={seed}\n.end\n")
        reference = ngspice_b_vectors(sky130_folder, deck, f"seed{seed}")
        for name in ("g", "vd1#branch", "vd2#branch"):
            np.testing.assert_array_equal(result.vectors[name], reference[name])


GF180_DRIVE = """gf180mcu 3.3 V nfet drive current
.include "{design}"
.lib "{lib}" typical
vg g 0 3.3
vd d 0 3.3
m1 d g 0 0 nmos_3p3 w=1u l=0.28u
.dc vd 0 3.3 0.1
.meas dc id find i(vd) at=3.3
.end
"""


def test_gf180mcu_nfet_drives_and_matches_ngspice_b(tmp_path, gf180mcu):
    text = GF180_DRIVE.format(design=gf180mcu.entries[0], lib=gf180mcu.library)
    netlist = tmp_path / "gf.cir"
    netlist.write_text(text)
    typical, result = run_batch(netlist, [{}, {"lib": "ss"}])
    # A 3.3 V nfet of 180 nm drives a few hundred uA per um; the slow corner less.
    assert 200e-6 < -typical.scalars["id"] < 900e-6
    assert -result.scalars["id"] < -typical.scalars["id"]
    reference = ngspice_b_vectors(tmp_path, text.replace(" typical\n", " ss\n"))
    np.testing.assert_array_equal(result.vectors["vd#branch"], reference["vd#branch"])
