"""Sweep an RC low-pass over a grid of R and C on ngspice, and check every case against theory.

For each (R, C) the AC run gives the -3 dB frequency, to compare with 1/(2*pi*R*C), and the
transient step response gives the time to settle within 1 % of the input, to compare with
R*C*ln(100). A Bode plot of a few cases is written as a PNG.
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
import time

import corvantide as cv

# A one-pole low-pass is 10*log10(2) dB down at its corner.
CORNER_DB = 10.0 * math.log10(2.0)
BATCH = 20  # cases per call of run(), so the sweep can report progress


def grid(points: int) -> list[tuple[float, float]]:
    resistances = [10 ** (2 + 3 * i / (points - 1)) for i in range(points)]  # 100 ohm .. 100 kohm
    capacitances = [10 ** (-12 + 3 * i / (points - 1)) for i in range(points)]  # 1 pF .. 1 nF
    return [(r, c) for r in resistances for c in capacitances]


def run_with_progress(simulation: cv.Simulation, cases: list[dict[str, float]], label: str):
    results = []
    start = time.monotonic()
    for first in range(0, len(cases), BATCH):
        results += simulation.run(cases[first:first + BATCH])
        elapsed = time.monotonic() - start
        if elapsed > 1.0 or len(results) == len(cases):
            print(f"\r  {label}: {len(results)}/{len(cases)} cases, {elapsed:.1f} s", end="",
                  file=sys.stderr, flush=True)
    print(file=sys.stderr)
    return results


def corner_frequency(result: cv.SimulationResult) -> float:
    """The -3 dB frequency: the unity-gain crossing of the response lifted by 3.01 dB."""
    view = cv.derive_ac_view(result.read_ac("v(out)"))
    if not view.ok():
        raise RuntimeError(view.message)
    view.magnitude_db = [m + CORNER_DB for m in view.magnitude_db]
    figures = cv.calculate_ugbw_and_phase_margin(view)
    if not figures.ok():
        raise RuntimeError(figures.message)
    return figures.unity_gain_bandwidth_hz


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--points", type=int, default=10, help="grid points per axis")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--out", default="local/demo", help="folder for the workspace and plot")
    args = parser.parse_args()
    out = pathlib.Path(args.out)

    pairs = grid(args.points)
    ac_cases = []
    tran_cases = []
    for r, c in pairs:
        fc = 1.0 / (2 * math.pi * r * c)
        ac_cases.append({"resistance_ohm": r, "capacitance_f": c, "ac_start_hz": fc / 1e3,
                         "ac_stop_hz": fc * 1e3, "points_per_decade": 100})
        tau = r * c
        tran_cases.append({"resistance_ohm": r, "capacitance_f": c, "input_voltage_v": 1.0,
                           "tran_step_s": tau / 200, "tran_stop_s": 8 * tau})

    print(cv.doctor())
    print(f"RC low-pass: {len(pairs)} cases of AC and of transient on {args.workers} workers")
    common = dict(simulator="ngspice", workers=args.workers, work_dir_base=str(out / "runs"))
    began = time.monotonic()
    with cv.Simulation("builtin:rc_ac", ngspice_task="rc_ac", **common) as ac:
        for name in ac_cases[0]:
            ac.add_parameter(name)
        ac_results = run_with_progress(ac, ac_cases, "AC")
    with cv.Simulation("builtin:rc_tran", ngspice_task="rc_tran", **common) as tran:
        for name in tran_cases[0]:
            tran.add_parameter(name)
        tran_results = run_with_progress(tran, tran_cases, "transient")
    elapsed = time.monotonic() - began

    print()
    print(f"{'R [ohm]':>10} {'C [F]':>10} {'f-3dB [Hz]':>12} {'1/(2piRC)':>12} {'err':>7}"
          f" {'t_settle [s]':>13} {'RC ln100':>11} {'err':>7}")
    worst_f = worst_t = 0.0
    failures = 0
    for (r, c), ac_result, tran_result in zip(pairs, ac_results, tran_results):
        if not (ac_result.ok() and tran_result.ok()):
            failures += 1
            print(f"{r:10.3g} {c:10.3g}  failed: {ac_result.message or tran_result.message}")
            continue
        f_measured = corner_frequency(ac_result)
        f_theory = 1.0 / (2 * math.pi * r * c)
        waveform = tran_result.read_tran("v(out)")
        settling = cv.calculate_settling_time(waveform, target_value=1.0, error_band=0.01)
        t_measured = settling.settling_time_s
        t_theory = r * c * math.log(100.0)
        err_f = f_measured / f_theory - 1
        err_t = t_measured / t_theory - 1
        worst_f = max(worst_f, abs(err_f))
        worst_t = max(worst_t, abs(err_t))
        print(f"{r:10.3g} {c:10.3g} {f_measured:12.5g} {f_theory:12.5g} {err_f:+7.2%}"
              f" {t_measured:13.5g} {t_theory:11.5g} {err_t:+7.2%}")
    print()
    print(f"{2 * len(pairs)} simulations in {elapsed:.1f} s "
          f"({2 * len(pairs) / elapsed:.0f} cases/s); failed cases: {failures}")
    print(f"worst deviation from theory: -3 dB frequency {worst_f:.3%}, settling time {worst_t:.3%}")

    plot = write_bode_plot(pairs, ac_results, out / "rc_lowpass_bode.png")
    print(f"Bode plot of a few cases: {plot}")
    return 0 if failures == 0 else 1


def write_bode_plot(pairs, results, path: pathlib.Path) -> pathlib.Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    path.parent.mkdir(parents=True, exist_ok=True)
    fig, (mag_ax, phase_ax) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    step = max(1, len(pairs) // 5)
    for (r, c), result in list(zip(pairs, results))[::step]:
        if not result.ok():
            continue
        view = cv.derive_ac_view(result.read_ac("v(out)"))
        label = f"R={r:.3g} ohm, C={c:.3g} F"
        mag_ax.semilogx(view.frequency_hz, view.magnitude_db, label=label)
        phase_ax.semilogx(view.frequency_hz, view.phase_deg)
    mag_ax.axhline(-CORNER_DB, color="grey", linewidth=0.8, linestyle="--")
    mag_ax.set_ylabel("|v(out)| [dB]")
    mag_ax.legend(fontsize=7)
    mag_ax.grid(True, which="both", linewidth=0.3)
    phase_ax.set_ylabel("phase [deg]")
    phase_ax.set_xlabel("frequency [Hz]")
    phase_ax.grid(True, which="both", linewidth=0.3)
    fig.suptitle("RC low-pass on ngspice through corvantide")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


if __name__ == "__main__":
    sys.exit(main())
