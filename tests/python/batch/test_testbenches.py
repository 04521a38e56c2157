"""Real-style testbenches on the ngspice workers against ``ngspice -b`` of the same file.

Each netlist runs through a batch of two workers; its reference is ``ngspice -b`` run on
the netlist with the case's values written in. Vectors are compared bit for bit, measures
as ngspice prints them.
"""

import math
import pathlib
import re
import subprocess

import numpy as np
import pytest

import corvantide_batch as cb

# Analyses, meas, let, a loop with alter, write with a fixed file name, quit.
CONTROL_LOOP = """rc step response, driven by its control section
.param r=1k c=1n
V1 in 0 dc 0 pulse(0 1 0 1n 1n 1 2)
R1 in out {r}
C1 out 0 {c}
.control
tran 10n 8u
meas tran t63 when v(out)=0.632 rise=1
let tau = t63
let ratio = tau / (1k * 1n)
echo measured tau $&tau
repeat 2
  alter C1 = 2n
  tran 10n 8u
end
write tb.raw tran1.v(out) tran3.v(out)
quit
echo never printed
.endc
.end
"""

# No control section: the measures ngspice -b prints, param= and a measure of a measure
# included, with a parameter expression in a trigger and blanks around '='.
DOT_MEASURES = """rc step with measures of measures
.param r=1k c=1n vsup=2
V1 in 0 dc 0 pulse(0 {vsup} 0 1n 1n 10u 20u)
R1 in out {r}
C1 out 0 {c}
.tran 10n 40u
.meas tran tq when v(out)='vsup/4' rise=2
.meas tran tq2 when v(out)={vsup/4} rise=2
.meas tran vmax max v(out)
.meas tran twice param='vmax*2'
.meas tran tdelay trig v(in) val='vsup/2' rise=1 targ v(out) val = 1 rise = 1
.meas tran vlate find v(out) at = 12u
.meas tran never when v(out)=9 rise=1
.end
"""

# What ngspice reads after .end still counts.
AFTER_END = """a divider finished after .end
.param r=1k
V1 in 0 1
R1 in out {r}
R2 out 0 1k
.op
.end
R3 out 0 1k
"""

# A measure from an included file.
INCLUDED_MEASURE = """a measure in an include
.param r=1k c=1n
V1 in 0 dc 0 ac 1
R1 in out {r}
C1 out 0 {c}
.ac dec 20 1k 100meg
.include measures.inc
.end
"""
MEASURES_INC = ".meas ac f3 when vdb(out)=-3\n"

CASES = [{"r": 1e3, "c": 1e-9}, {"r": 2.2e3, "c": 4.7e-10}, {"r": 470.0, "c": 2.2e-9}]


def with_values(text: str, values: dict) -> str:
    """The netlist with the case's values written into its .param line, as a user would."""
    names = " ".join(f"{name}={value!r}" for name, value in values.items())
    return re.sub(r"^\.param .*$", lambda m: m.group(0) + " " + names, text, count=1, flags=re.M)


def ngspice_b(folder: pathlib.Path, text: str, name: str = "reference.cir") -> str:
    path = folder / name
    path.write_text(text)
    done = subprocess.run(["ngspice", "-b", name], cwd=folder, capture_output=True, text=True, timeout=120)
    return done.stdout + done.stderr


def ngspice_b_vectors(folder: pathlib.Path, text: str) -> dict:
    """The vectors of ``ngspice -b -r`` of the text, as its rawfile holds them."""
    (folder / "reference.cir").write_text(text)
    subprocess.run(["ngspice", "-b", "-r", "reference.raw", "reference.cir"], cwd=folder,
                   capture_output=True, timeout=120, check=True)
    (plot,) = cb.read_rawfile(folder / "reference.raw")
    return dict(plot.vectors)


def printed_measures(output: str) -> dict[str, str]:
    """The `name = value` lines ngspice prints for measures: each value as printed."""
    found = {}
    for line in output.splitlines():
        match = re.match(r"^(\w+)\s{2,}=\s+(\S+)", line.strip())
        if match and len(line.split("=")[0]) >= 20:
            try:
                float(match.group(2))
            except ValueError:
                continue
            found[match.group(1).lower()] = match.group(2)
    return found


def as_printed(value: float, printed: str) -> str:
    """The value written as ngspice printed the other: %e with as many digits after the point."""
    digits = len(printed.lower().split("e")[0].split(".")[1]) if "." in printed else 0
    return f"{value:.{digits}e}"


def run_batch(netlist: pathlib.Path, tmp_path: pathlib.Path, cases, **options):
    with cb.Batch(netlist, workers=2, store=tmp_path / "store.sqlite", work_dir=tmp_path / "work",
                  progress=False, **options) as batch:
        return list(batch.run(cases))


def test_control_section_runs_as_ngspice_b_runs_it(tmp_path):
    netlist = tmp_path / "tb.cir"
    netlist.write_text(CONTROL_LOOP)
    cases = CASES * 3
    results = run_batch(netlist, tmp_path, cases, keep_files="all")
    for case, result in zip(cases, results):
        assert result.ok, result.message
        reference_folder = tmp_path / f"reference-{result.index}"
        reference_folder.mkdir()
        output = ngspice_b(reference_folder, with_values(CONTROL_LOOP, case))
        # quit ended the case, not the worker, and nothing after it ran.
        assert "never printed" not in result.log and "never printed" not in output
        # The file the testbench wrote landed in the case's own folder, equal to ngspice -b's.
        ours = cb.read_rawfile(pathlib.Path(result.work_dir) / "tb.raw")
        theirs = cb.read_rawfile(reference_folder / "tb.raw")
        assert [p.name for p in ours] == [p.name for p in theirs]
        for mine, reference in zip(ours, theirs):
            for name in reference.vectors:
                np.testing.assert_array_equal(mine.vectors[name], reference.vectors[name])
        # Every plot the section left is a case's vector set; the alter took effect.
        assert {"tran1", "tran2", "tran3"} <= {plot.name for plot in result.plots}
        np.testing.assert_array_equal(result.vectors["out"], theirs[0].vectors["v(tran1.v(out))"])
        # meas and let give one-point vectors: scalars; tau is R C ln(1/(1-0.632)) = R C.
        tau = case["r"] * case["c"]
        assert result.scalars["t63"] == pytest.approx(tau * -math.log(1 - 0.632), rel=2e-3)
        assert result.scalars["ratio"] == pytest.approx(result.scalars["t63"] / 1e-6)


# ngspice -b runs a netlist without a control section only when it has an output line of
# its own (.print, .meas); the reference gets one.
@pytest.mark.parametrize("text, files, output_line", [
    (DOT_MEASURES, {}, ""),
    (INCLUDED_MEASURE, {"measures.inc": MEASURES_INC}, ".print ac vdb(out)"),
])
def test_measures_are_what_ngspice_b_prints(tmp_path, text, files, output_line):
    netlist = tmp_path / "tb.cir"
    netlist.write_text(text)
    for name, content in files.items():
        (tmp_path / name).write_text(content)
    results = run_batch(netlist, tmp_path, CASES)
    beyond_the_print = 0
    for case, result in zip(CASES, results):
        assert result.ok, result.message
        reference = with_values(text, case).replace(".end", output_line + "\n.end")
        expected = printed_measures(ngspice_b(tmp_path, reference))
        assert expected, "ngspice -b printed no measures"
        # Each measure is ngspice's own double: written as ngspice -b prints it, it is that print.
        measured = {name: as_printed(result.scalars[name], printed) for name, printed in expected.items()
                    if name in result.scalars}
        assert measured == expected
        beyond_the_print += sum(result.scalars[name] != float(printed) for name, printed in expected.items())
        if text is DOT_MEASURES:  # when and param= measures are the whole double, not its 6-digit print
            for name in ("tq", "tq2", "twice"):
                assert result.scalars[name] != float(expected[name]) and len(expected[name]) < 13
    assert beyond_the_print > 0
    if text is DOT_MEASURES:
        # vsup/4 = 0.5 V of a 2 V step through R C: the second rise is one period later.
        tau = CASES[0]["r"] * CASES[0]["c"]
        assert results[0].scalars["tq"] == pytest.approx(20e-6 + tau * math.log(4 / 3), rel=1e-3)
        assert results[0].scalars["tq2"] == results[0].scalars["tq"]
        assert results[0].scalars["twice"] == pytest.approx(2 * results[0].scalars["vmax"], rel=1e-5)
        # A measure that cannot be taken leaves the case's status alone and says why.
        assert "never" not in results[0].scalars
        assert results[0].missing_measures == {"never": "out of interval"}
        store = cb.open_store(tmp_path / "store.sqlite")
        assert store.summary().missing_measures == {"never": (3, "out of interval")}
        frame = store.to_pandas()
        assert frame["never"].isna().all() and frame["vmax"].notna().all()


def test_lines_after_end_are_read(tmp_path):
    netlist = tmp_path / "tb.cir"
    netlist.write_text(AFTER_END)
    (result,) = run_batch(netlist, tmp_path, [{"r": 1e3}])
    assert result.ok, result.message
    # R2 and R3 in parallel: 500 ohm below 1 kohm of 1 V.
    assert result.vectors["out"][0] == pytest.approx(1 / 3, rel=1e-12)


def test_a_semicolon_in_a_measure_runs_no_command(tmp_path):
    marker = tmp_path / "touched"
    text = DOT_MEASURES.replace(".meas tran vmax max v(out)", f".meas tran vmax max v(out) ; shell touch {marker}")
    netlist = tmp_path / "tb.cir"
    netlist.write_text(text)
    (result,) = run_batch(netlist, tmp_path, CASES[:1])
    assert result.ok and "vmax" in result.scalars
    assert not marker.exists()


def test_a_semicolon_starts_a_comment_in_a_parameter_line(tmp_path):
    netlist = tmp_path / "tb.cir"
    netlist.write_text("semicolon\n.param rval=1k ; cval=2n\nV1 in 0 1\nR1 in 0 {rval}\n.op\n.end\n")
    with cb.Batch(netlist, store=tmp_path / "s.sqlite", work_dir=tmp_path / "w", progress=False) as batch:
        assert batch.parameters == {"rval": "1k"}
        with pytest.raises(ValueError, match="case 0: unknown parameter: cval; the netlist declares: rval"):
            batch.run([{"cval": 1e-9}])


DIODE = """diode forward voltage
.param id=1m
I1 0 a {id}
D1 a 0 dmod
.model dmod d is=1e-14 n=1
.op
.end
"""


def test_temperature_is_a_case_key_as_temp_sets_it(tmp_path):
    netlist = tmp_path / "d.cir"
    netlist.write_text(DIODE)
    temperatures = [-40.0, 27.0, 125.0]
    results = run_batch(netlist, tmp_path, [{"temp": t} for t in temperatures])
    voltages = [result.vectors["a"][0] for result in results]
    # A diode's forward voltage at constant current falls as it warms.
    assert voltages[0] > voltages[1] > voltages[2]
    for temperature, voltage in zip(temperatures, voltages):
        reference = ngspice_b_vectors(tmp_path, DIODE.replace(".op", f".temp {temperature!r}\n.op"))
        assert voltage == reference["v(a)"][0]
    frame = cb.open_store(tmp_path / "store.sqlite").to_pandas()
    assert list(frame["temp"]) == temperatures


LIBRARY = """* two corners of one resistor
.lib low
.param rcorner=500
.endl low
.lib high
.param rcorner=2k
.endl high
"""

CORNER_DIVIDER = """a divider whose lower half is a library corner
.lib 'corners.lib' low
V1 in 0 1
R1 in out 1k
R2 out 0 {rcorner}
.op
.end
"""


def test_library_sections_are_case_keys(tmp_path):
    (tmp_path / "corners.lib").write_text(LIBRARY)
    netlist = tmp_path / "div.cir"
    netlist.write_text(CORNER_DIVIDER)
    cases = [{"lib": "low"}, {"lib": "high"}, {"lib:corners.lib": "high"}, {}]
    results = run_batch(netlist, tmp_path, cases)
    outs = [result.vectors["out"][0] for result in results]
    assert outs == pytest.approx([500 / 1500, 2000 / 3000, 2000 / 3000, 500 / 1500], rel=1e-12)
    frame = cb.open_store(tmp_path / "store.sqlite").to_pandas()
    assert list(frame["lib"].iloc[:2]) == ["low", "high"]
    with cb.Batch(netlist, store=tmp_path / "s2.sqlite", work_dir=tmp_path / "w2", progress=False) as batch:
        with pytest.raises(ValueError, match="lib:other.lib=low: the netlist has no .lib line of that file"):
            batch.run([{"lib:other.lib": "low"}])
        with pytest.raises(TypeError, match="case 0: lib must be a section name"):
            batch.run([{"lib": 3.0}])


MONTE_CARLO = """a resistor drawn at load
.param rdraw = agauss(1k, 100, 1)
V1 in 0 1
R1 in 0 {rdraw}
.op
.end
"""


def test_each_seed_draws_as_ngspice_b_with_that_seed(tmp_path):
    netlist = tmp_path / "mc.cir"
    netlist.write_text(MONTE_CARLO)
    seeds = [11, 12, 13, 11, 14, 12]
    results = run_batch(netlist, tmp_path, [{"seed": s} for s in seeds])
    currents = [result.vectors["v1#branch"][0] for result in results]
    for seed, current in zip(seeds, currents):
        reference = ngspice_b_vectors(tmp_path, MONTE_CARLO.replace(".op", f".option seed={seed}\n.op"))
        assert current == reference["i(v1)"][0]
    assert currents[0] == currents[3] and currents[1] == currents[5]
    assert len(set(currents)) == 4
    # Cases without a seed get one of their own from the batch's seed: different from case
    # to case, and the same draws when the batch runs again elsewhere.
    for name in ("first", "second"):
        (tmp_path / name).mkdir()
    first = run_batch(netlist, tmp_path / "first", [{}] * 4)
    second = run_batch(netlist, tmp_path / "second", [{}] * 4)
    draws = [result.vectors["v1#branch"][0] for result in first]
    assert len(set(draws)) == 4
    assert draws == [result.vectors["v1#branch"][0] for result in second]


OWN_SEED = ".options reltol=1e-4 seed=5\n"


@pytest.mark.parametrize("where", ["netlist", "included file"])
def test_a_netlists_own_seed_holds_unless_the_run_gives_seeds(tmp_path, where):
    netlist = tmp_path / "mc.cir"
    if where == "netlist":
        text, place = MONTE_CARLO.replace(".op", OWN_SEED + ".op"), "mc.cir line 5"
    else:
        (tmp_path / "seed.inc").write_text("* the netlist's seed\n" + OWN_SEED)
        text, place = MONTE_CARLO.replace(".op", ".include seed.inc\n.op"), "seed.inc line 2"
    netlist.write_text(text)
    as_written = ngspice_b_vectors(tmp_path, text)["i(v1)"][0]
    with cb.Batch(netlist, workers=2, store=tmp_path / "s.sqlite", work_dir=tmp_path / "w", progress=False) as batch:
        assert [line.endswith(place) for line in batch.seed_options] == [True]
        # No seed given: every case draws as ngspice -b of the netlist as it is (no warning).
        kept = list(batch.run([{}, {}, {}]))
        assert [r.vectors["v1#branch"][0] for r in kept] == [as_written] * 3
        # Seeds given: each replaces the netlist's own, wherever its line is, with a warning naming it.
        with pytest.warns(UserWarning, match=re.escape(place) + r": sets '.option seed', which would give every"):
            seeded = list(batch.run([{"seed": 21}, {"seed": 22}]))
        # Cases drawn with a seed give one too: each case's own, made from it.
        with pytest.warns(UserWarning, match=re.escape(place)):
            drawn = list(batch.run(cb.Cases([{}, {}], meta={"seed": 3})))
        assert len({r.vectors["v1#branch"][0] for r in drawn} | {as_written}) == 3
    reference = ngspice_b_vectors(tmp_path, MONTE_CARLO.replace(".op", OWN_SEED.replace("5", "21") + ".op"))
    assert seeded[0].vectors["v1#branch"][0] == reference["i(v1)"][0]
    assert seeded[0].vectors["v1#branch"][0] != seeded[1].vectors["v1#branch"][0]


def test_a_control_section_in_an_included_file_runs_in_every_case(tmp_path):
    (tmp_path / "control.inc").write_text(".control\nop\nlet ratio = v(out) / v(in)\n.endc\n")
    netlist = tmp_path / "div.cir"
    netlist.write_text("divider with its control section in an include\n.param r=1k\nV1 in 0 2\n"
                       "R1 in out 1k\nR2 out 0 {r}\n.include control.inc\n.op\n.end\n")
    # One worker, so that the later cases run where the first one ran; with its dot analysis
    # the netlist would be re-sourced after the first case if the control section went unseen.
    values = [1e3, 3e3, 1e3 / 3, 1e3]
    with cb.Batch(netlist, workers=1, store=tmp_path / "s.sqlite", work_dir=tmp_path / "w", progress=False) as batch:
        results = list(batch.run([{"r": r} for r in values]))
    assert [r.scalars.get("ratio") for r in results] == pytest.approx([r / (r + 1e3) for r in values], rel=1e-12)


def test_a_parameter_named_temp_is_an_ordinary_parameter(tmp_path):
    # As every sky130 model test starts: `.param TEMP=27`, used like any other parameter.
    netlist = tmp_path / "t.cir"
    text = "resistor at a temperature\n.param TEMP=27 r=1k\nV1 in 0 1\nR1 in 0 {r*(1+0*TEMP)}\n.op\n.end\n"
    netlist.write_text(text)
    with cb.Batch(netlist, store=tmp_path / "s.sqlite", work_dir=tmp_path / "w", progress=False) as batch:
        assert batch.parameters == {"temp": "27", "r": "1k"}
        (result,) = batch.run([{"r": 2e3}])
        assert result.vectors["v1#branch"][0] == pytest.approx(-1 / 2e3, rel=1e-12)
        # Only the batch that sets the key temp on it is ambiguous, and refused before anything runs.
        with pytest.raises(ValueError, match=r"^the cases set the key temp \(the circuit temperature\) and the netlist "
                                             r"declares a parameter temp at line 2: it is not clear"):
            batch.run([{"r": 2e3}, {"temp": 125.0}])


@pytest.mark.parametrize("include, case", [
    ("* no include\n", {"r": 2e3}),
    (".include values.inc\n", {"r": 2e3}),  # the deck's lines shift after an include
    (".include values.inc\n", {"c": 2e-9}),  # and again when the included file is written in
], ids=["blank line", "after an include", "after an inlined include"])
def test_error_lines_name_the_line_of_the_users_file(tmp_path, include, case):
    # A blank line, comments and a .meas before the faulty line: ngspice -b counts them all.
    (tmp_path / "values.inc").write_text(".param c=1n\n* values\n")
    text = ("line numbers\n" + include + ".param r=1k\nv1 in 0 dc 1 ac 1\n* another\n\nr1 in out {r}\n"
            "c1 out 0 1n\n.meas ac f3db when vdb(out)=-3\nq1 out in\n.ac dec 10 10 1meg\n.end\n")
    if "values" not in include:
        text = text.replace(".param r=1k", ".param r=1k c=1n")
    netlist = tmp_path / "bad.cir"
    netlist.write_text(text)
    reference = re.search(r"Error on line (\d+)", ngspice_b(tmp_path, text)).group(1)
    assert reference == "10"  # q1's line
    (result,) = run_batch(netlist, tmp_path, [case])
    assert not result.ok
    assert re.search(r"Error on line (\d+)", result.message).group(1) == reference


# Files beside the netlist, read by the deck while its case runs in a folder of its own.
RAMP_SOURCE = """a ramp read from a file beside the netlist
.param r=1k
afile %vd([in 0]) ramp
.model ramp filesource (file="ramp.m" amploffset=[0] amplscale=[1] timerelative=false amplstep=false)
r1 in 0 {r}
.tran 10n 1u
.end
"""

LOADED_REFERENCE = """a reference waveform loaded from the netlist's folder
.param r=1k
v1 in 0 dc 1
r1 in 0 {r}
.control
load $inputdir/reference.raw
let peak = vecmax(v(out))
.endc
.end
"""


# A folder named in another script is written on ngspice's command line as it is.
@pytest.mark.parametrize("folder", ["bench", "banc-стекло-있어요"], ids=["plain", "utf-8"])
@pytest.mark.parametrize("text", [RAMP_SOURCE, LOADED_REFERENCE], ids=["filesource file=", "load $inputdir"])
def test_input_files_resolve_from_the_netlists_folder(tmp_path, text, folder):
    bench = tmp_path / folder
    bench.mkdir()
    (bench / "ramp.m").write_text("0 0\n1e-6 1\n")
    reference = ngspice_b(bench, "rc step\nv1 in 0 pulse(0 1 0 1n)\nr1 in out 1k\nc1 out 0 1n\n"
                                 ".tran 10n 2u\n.control\nrun\nwrite reference.raw v(out)\n.endc\n.end\n")
    assert (bench / "reference.raw").exists(), reference
    netlist = bench / "tb.cir"
    netlist.write_text(text)
    (result,) = run_batch(netlist, tmp_path, [{"r": 2e3}])
    assert result.ok, result.message
    if text is RAMP_SOURCE:
        time_s = result.vectors["time"]
        np.testing.assert_allclose(result.vectors["in"], time_s / 1e-6, rtol=1e-9, atol=1e-12)
        assert time_s[-1] == pytest.approx(1e-6)
    else:
        # An RC step after 2 us = 2 tau: 1 - e^-2.
        assert result.scalars["peak"] == pytest.approx(1 - math.exp(-2), rel=1e-3)
