"""A case that differs from the loaded circuit only in its temperature runs on that circuit
(rebuilt, then ``option temp``) instead of loading the netlist and the PDK library again.
That holds only because its vectors equal ``ngspice -b`` of the deck with ``.temp`` bit for
bit, for every corner section and temperature checked here; one worker, so that the cases
after a section's first really run on its loaded circuit.
"""

import concurrent.futures
import pathlib

import numpy as np
import pytest

import corvantide_batch as cb
from conftest import ngspice_b_vectors

# The five-transistor OTA of examples/sky130_ota with a typical-corner section: bias point
# and gain move with temperature through the mobility and the threshold.
SKY130_OTA = """sky130 five-transistor OTA, open loop
.lib "{lib}" tt
vdd vdd 0 1.8
iref vdd bias 20u
vip inp 0 dc 0.9 ac 0.5
vin inn 0 dc 0.9 ac -0.5
xbias bias bias 0 0 sky130_fd_pr__nfet_01v8 w=2 l=1
xtail tail bias 0 0 sky130_fd_pr__nfet_01v8 w=2 l=1
xm1 mir inp tail 0 sky130_fd_pr__nfet_01v8 w=4 l=0.5
xm2 out inn tail 0 sky130_fd_pr__nfet_01v8 w=4 l=0.5
xm3 mir mir vdd vdd sky130_fd_pr__pfet_01v8 w=4 l=0.5
xm4 out mir vdd vdd sky130_fd_pr__pfet_01v8 w=4 l=0.5
cload out 0 1p
.ac dec 10 1 1g
.end
"""

# An nfet and a pfet of gf180mcu's 3.3 V devices, swept together.
GF180_PAIR = """gf180mcu 3.3 V nfet and pfet
.include "{design}"
.lib "{lib}" typical
vg g 0 3.3
vd d 0 3.3
vgp gp 0 -3.3
vdp dp 0 -3.3
m1 d g 0 0 nmos_3p3 w=1u l=0.28u
m2 dp gp 0 0 pmos_3p3 w=2u l=0.28u
.dc vd 0 3.3 0.1
.end
"""

TEMPERATURES = [27.0, -40.0, 125.0]  # the first loads each section, the others reuse it


def corner_deck(text: str, loaded_section: str, section: str, temperature: float) -> str:
    """The deck a case of the section and temperature is, as ngspice -b reads it."""
    text = text.replace(f" {loaded_section}\n", f" {section}\n", 1)
    return text.replace(".end\n", f".temp {temperature:g}\n.end\n")


def check_against_ngspice_b(folder: pathlib.Path, text: str, loaded_section: str,
                            sections: list[str], probe: str) -> None:
    netlist = folder / "tb.cir"
    netlist.write_text(text)
    corners = [(section, t) for section in sections for t in TEMPERATURES]
    with cb.Batch(netlist, workers=1, store=folder / "store.sqlite", work_dir=folder / "work",
                  timeout_seconds=900, progress=False) as batch:
        results = list(batch.run([{"lib": section, "temp": t} for section, t in corners]))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        references = list(pool.map(
            lambda corner: ngspice_b_vectors(folder, corner_deck(text, loaded_section, *corner),
                                             f"{corner[0]}_{corner[1]:g}"), corners))
    for (section, temperature), result, reference in zip(corners, results, references):
        assert result.ok, (section, temperature, result.message)
        assert set(result.vectors) == set(reference), (section, temperature)
        for name, values in reference.items():
            np.testing.assert_array_equal(result.vectors[name], values,
                                          err_msg=f"{section} at {temperature} C: {name}")
    # The temperature reaches the devices: each corner's vectors differ between temperatures.
    for start in range(0, len(corners), len(TEMPERATURES)):
        group = [np.asarray(results[start + i].vectors[probe]) for i in range(len(TEMPERATURES))]
        assert not np.array_equal(group[0], group[1]) and not np.array_equal(group[0], group[2])


@pytest.mark.parametrize("section", ["tt", "ss", "ff"])
def test_sky130_ota_corner_at_each_temperature_equals_ngspice_b(sky130_folder, sky130, section):
    check_against_ngspice_b(sky130_folder, SKY130_OTA.format(lib=sky130.library), "tt", [section], "out")


def test_gf180mcu_corners_at_each_temperature_equal_ngspice_b(tmp_path, gf180mcu):
    text = GF180_PAIR.format(design=gf180mcu.entries[0], lib=gf180mcu.library)
    check_against_ngspice_b(tmp_path, text, "typical", ["typical", "ss", "ff"], "vd#branch")
