"""Monte Carlo of a two-stage Miller-compensated CMOS op-amp on persistent ngspice workers,
checked against theory.

The netlist (examples/opamp/two_stage_miller.cir) is the classic two-stage amplifier: an NMOS
input pair m1/m2 with a PMOS mirror load, a PMOS common-source second stage m6, and the Miller
capacitor cc from the first stage's output to the output. Each case draws process values (the
thresholds, transconductance parameters and channel-length modulation of both device types), the
mismatch of the input pair and of the mirror, and the values of cc and of the load cl. For every
case the complex v(out) of the open-loop AC analysis goes through the module's own analyses
(corvantide.derive_ac_view, corvantide.calculate_ugbw_and_phase_margin): DC gain, unity-gain
bandwidth (UGBW), phase margin (PM).

Theory checked, case by case, with gm1 .. gm4 of the input pair and the mirror read from the same circuit's
operating point:

* The dominant-pole (Miller) approximation: the gain-bandwidth product is GBW = Gm / (2 pi Cc),
  Gm the first stage's transconductance. With the tail an ideal current source, m1 and m2
  carry +-i = gm1 gm2 / (gm1 + gm2) v(inp), and the mirror adds its copy gm4/gm3 of m2's
  current: Gm = gm1 gm2 / (gm1 + gm2) (1 + gm4 / gm3), which is gm1 when the devices match.
  (Mirror mismatch also unbalances the pair's currents under the DC feedback, so gm1 and gm2
  differ by a few percent in some cases; the full Gm keeps the check exact.)
* With one non-dominant pole p2 near the crossing, A(jw) ~ GBW / (jw (1 + jw/p2)); |A| = 1
  and PM = 90 deg - atan(w_u / p2) give w_u = GBW * sin(PM). So the UGBW is below
  gm1 / (2 pi Cc) by the factor sin(PM): about 0.91 at this design's PM of about 65 deg.
  The right-half-plane zero at gm6 / Cc (about 10 GBW here) lifts the magnitude by a few
  tenths of a percent and lowers the PM by about 5 deg, so GBW * sin(PM) underestimates the
  UGBW by a few percent.

Tolerances, from that: the median UGBW over the median gm1 / (2 pi Cc) must lie in
[0.90, 1.00] (the plain formula within 10 %, and not above it: sin(PM) is 0.87 .. 0.94 for
PM 60 .. 70 deg, and the zero's lift is a few tenths of a percent); every case's
UGBW / (GBW sin(PM)) in [0.98, 1.07] (the zero can raise it by up to about 6 % at PM 60 deg,
the neglected mirror pole-zero pair and the capacitance at the first stage's output lower it
by a percent or two); and the module's UGBW and PM agree with ngspice's own .meas of the same case
within 0.5 % and 0.5 deg (both interpolate linearly between the same 20-per-decade points).

Yield against the design targets LIMITS below. The same netlist also runs through a
spawn-and-wait loop of ``ngspice -b`` (one process per case, as many at a time as workers) on
a sample of the cases, for the throughput of the persistent workers beside one simulator
process per case; that sample's .meas values must equal the workers' (an independent run).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import corvantide as cv
import corvantide_batch as cb

HERE = pathlib.Path(__file__).resolve().parent
NETLIST = HERE / "opamp" / "two_stage_miller.cir"

# Process spread (global, shared by every device of a type) and mismatch (per device; Pelgrom
# area scaling: the 3 um^2 input pair has about twice the sigma of the 15 um^2 mirror).
DISTRIBUTIONS = {
    "vtn": cb.normal(0.7, 0.02), "vtp": cb.normal(-0.7, 0.02),
    "kpn": cb.normal(110e-6, 5.5e-6), "kpp": cb.normal(50e-6, 2.5e-6),
    "lambdan": cb.normal(0.04, 0.004), "lambdap": cb.normal(0.05, 0.005),
    "dvth1": cb.normal(0.0, 5e-3), "dvth2": cb.normal(0.0, 5e-3),
    "dvth3": cb.normal(0.0, 2.5e-3), "dvth4": cb.normal(0.0, 2.5e-3),
    "dk1": cb.normal(0.0, 0.01), "dk2": cb.normal(0.0, 0.01),
    "dk3": cb.normal(0.0, 0.005), "dk4": cb.normal(0.0, 0.005),
    "cc": cb.normal(3e-12, 0.1e-12), "cl": cb.uniform(8e-12, 12e-12),
}

# Design targets: (figure, lower limit, unit).
LIMITS = {"gain_db": 78.0, "ugbw_mhz": 5.0, "pm_deg": 60.0}

PLAIN_RATIO_RANGE = (0.90, 1.00)
REFINED_RATIO_RANGE = (0.98, 1.07)
MEAS_UGBW_TOLERANCE = 0.005
MEAS_PM_TOLERANCE_DEG = 0.5
COMPARE_ROUNDS = 3


def output_voltage(case: cb.CaseResult) -> np.ndarray:
    """The complex v(out) of a case (ngspice's library names the node's vector "out")."""
    vectors = case.vectors
    return vectors["v(out)"] if "v(out)" in vectors else vectors["out"]


def case_figures(case: cb.CaseResult) -> dict[str, float]:
    """DC gain, UGBW and PM of one case from its complex v(out), through the module's analyses."""
    response = cv.AcResponse()
    response.frequency_hz = case.vectors["frequency"].real.tolist()
    out = output_voltage(case)
    response.real = out.real.tolist()
    response.imag = out.imag.tolist()
    view = cv.derive_ac_view(response)
    if not view.ok():
        raise RuntimeError(f"case {case.index}: {view.message}")
    margins = cv.calculate_ugbw_and_phase_margin(view)
    if not margins.ok():
        raise RuntimeError(f"case {case.index}: {margins.message}")
    gm1, gm2, gm3, gm4 = (case.scalars[name] for name in ("gm1", "gm2", "gm3", "gm4"))
    pair_gm = gm1 * gm2 / (gm1 + gm2) * (1 + gm4 / gm3)
    return {
        "gain_db": view.magnitude_db[0],
        "ugbw_mhz": margins.unity_gain_bandwidth_hz / 1e6,
        "pm_deg": margins.phase_margin_deg,
        "gm1_us": gm1 * 1e6,
        "gm1_over_2picc_mhz": gm1 / (2 * math.pi * case.parameters["cc"]) / 1e6,
        "gbw_theory_mhz": pair_gm / (2 * math.pi * case.parameters["cc"]) / 1e6,
        "meas_ugbw_mhz": case.scalars["ugbw_hz"] / 1e6,
        "meas_pm_deg": 180.0 + math.degrees(case.scalars["phase_ugbw_rad"]),
    }


def spawn_and_wait(cases: list[dict[str, float]], workers: int, folder: pathlib.Path) -> tuple[float, list[dict]]:
    """Each case as its own ``ngspice -b`` process on a copy of the netlist with the case's
    values appended as .param lines (the last definition wins) and a .print line, without
    which ngspice -b makes no .meas; ``workers`` processes at a time. Returns the wall time
    and each case's .meas values from ngspice's output."""
    ngspice = os.environ.get("CORVANTIDE_NGSPICE") or "ngspice"
    text = NETLIST.read_text()
    head, end = text.rsplit(".end", 1)
    folder.mkdir(parents=True, exist_ok=True)

    def run(index: int) -> dict[str, float]:
        overrides = "".join(f".param {name}={value:.17e}\n" for name, value in cases[index].items())
        path = folder / f"case{index}.cir"
        path.write_text(head + ".print ac vdb(out)\n" + overrides + ".end" + end)
        completed = subprocess.run([ngspice, "-b", str(path)], capture_output=True, text=True,
                                   timeout=60, check=False)
        found = dict(re.findall(r"^(\w+)\s+=\s+(\S+)", completed.stdout, re.MULTILINE))
        if completed.returncode != 0 or "ugbw_hz" not in found:
            raise RuntimeError(f"ngspice -b case {index} failed: {completed.stderr.strip()[-300:]}")
        return {name: float(value) for name, value in found.items()}

    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        measured = list(pool.map(run, range(len(cases))))
    return time.monotonic() - began, measured


def statistics_table(columns: dict[str, np.ndarray]) -> str:
    header = f"{'figure':<20}{'mean':>10}{'sigma':>10}{'min':>10}{'median':>10}{'max':>10}{'limit':>10}{'yield':>9}"
    rows = [header, "-" * len(header)]
    for name, values in columns.items():
        limit = LIMITS.get(name)
        limit_text = f">= {limit:g}" if limit is not None else ""
        yield_text = f"{np.mean(values >= limit):.1%}" if limit is not None else ""
        rows.append(f"{name:<20}{values.mean():>10.4g}{values.std(ddof=1):>10.3g}{values.min():>10.4g}"
                    f"{np.median(values):>10.4g}{values.max():>10.4g}{limit_text:>10}{yield_text:>9}")
    return "\n".join(rows)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=10_000, help="Monte Carlo cases (default 10000)")
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--compare", type=int, default=100,
                        help="cases of the sample run through ngspice -b one process per case")
    parser.add_argument("--out", default="local/demo", help="folder for the store, the table and the plot")
    parser.add_argument("--docs-copy", default="", help="also copy the PNG here (the README's picture)")
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    store_path = out / "opamp_monte_carlo.sqlite"
    cb.remove_store(store_path)  # every run measures afresh instead of resuming

    cases = cb.monte_carlo(args.cases, DISTRIBUTIONS, seed=args.seed)
    print(f"Two-stage Miller op-amp: {len(cases)} Monte Carlo cases (seed {args.seed}) over "
          f"{len(DISTRIBUTIONS)} parameters on {args.workers} persistent ngspice workers")
    with cb.Batch(NETLIST, workers=args.workers, store=store_path, work_dir=out / "runs",
                  progress=True) as batch:
        began = time.monotonic()
        results = batch.run(cases, resume=False)
        batch_seconds = time.monotonic() - began
        version = batch.simulator_version
    failed = results.failed
    rate = len(results) / batch_seconds
    print(f"{len(results)} cases on {version or 'ngspice'} in {batch_seconds:.1f} s ({rate:.0f} cases/s, "
          f"{1e3 * args.workers / rate:.2f} ms per case per worker); failed: {len(failed)}")
    for case in failed[:5]:
        print(f"  case {case.index}: {case.status_text}: {case.message}")

    # One pass over the store (the results are read from it page by page).
    began = time.monotonic()
    figures = []
    indices = []
    for case in results:
        if case.ok:
            figures.append(case_figures(case))
            indices.append(case.index)
    analysis_seconds = time.monotonic() - began
    columns = {name: np.array([f[name] for f in figures]) for name in figures[0]} if figures else {}
    if not figures:
        print("no case succeeded")
        return 1
    print(f"read back and analysed {len(figures)} cases in {analysis_seconds:.1f} s")
    print()
    print(statistics_table({name: columns[name] for name in ("gain_db", "ugbw_mhz", "pm_deg", "gm1_us",
                                                             "gm1_over_2picc_mhz")}))
    passing = np.all([columns[name] >= limit for name, limit in LIMITS.items()], axis=0)
    print(f"{'all three':<20}{'':>60}{np.mean(passing):>9.1%}")
    print()

    checks: list[tuple[str, bool]] = []
    median_ugbw = np.median(columns["ugbw_mhz"])
    median_theory = np.median(columns["gm1_over_2picc_mhz"])
    low, high = PLAIN_RATIO_RANGE
    checks.append((f"median UGBW {median_ugbw:.4g} MHz vs median gm1/(2 pi Cc) {median_theory:.4g} MHz: "
                   f"ratio {median_ugbw / median_theory:.4f} in [{low}, {high}]",
                   low <= median_ugbw / median_theory <= high))
    refined = columns["ugbw_mhz"] / (columns["gbw_theory_mhz"] * np.sin(np.radians(columns["pm_deg"])))
    low, high = REFINED_RATIO_RANGE
    checks.append((f"UGBW / (Gm/(2 pi Cc) sin PM) per case: {refined.min():.4f} .. {refined.max():.4f} "
                   f"(median {np.median(refined):.4f}) in [{low}, {high}]",
                   bool(np.all((refined >= low) & (refined <= high)))))
    ugbw_gap = np.abs(columns["ugbw_mhz"] / columns["meas_ugbw_mhz"] - 1)
    pm_gap = np.abs(columns["pm_deg"] - columns["meas_pm_deg"])
    checks.append((f"module vs ngspice .meas: UGBW worst {ugbw_gap.max():.3%}, PM worst {pm_gap.max():.3f} deg",
                   bool(ugbw_gap.max() <= MEAS_UGBW_TOLERANCE and pm_gap.max() <= MEAS_PM_TOLERANCE_DEG)))

    sample = min(args.compare, len(cases))
    compare_rate = paired_rate = 0.0
    if sample:
        # Side by side on the same cases, in alternating rounds, so that both see the same load on
        # the machine (others may be building on it): the sample once more on started workers,
        # then through ngspice -b; the medians of the rounds are reported.
        worker_rates, spawn_rates = [], []
        with tempfile.TemporaryDirectory(prefix="compare-", dir=out) as folder_name:
            folder = pathlib.Path(folder_name)
            with cb.Batch(NETLIST, workers=args.workers, store=folder / "sample.sqlite", work_dir=folder / "runs",
                          progress=False) as again:
                again.start()
                for _ in range(COMPARE_ROUNDS):
                    began = time.monotonic()
                    again.run(cases[:sample], resume=False)
                    worker_rates.append(sample / (time.monotonic() - began))
                    spawn_seconds, spawned = spawn_and_wait(list(cases[:sample]), args.workers, folder / "spawn")
                    spawn_rates.append(sample / spawn_seconds)
        paired_rate, compare_rate = float(np.median(worker_rates)), float(np.median(spawn_rates))
        worst = max(abs(spawned[case.index][name] / case.scalars[name] - 1)
                    for case in results[:sample] if case.ok for name in ("gain_db", "ugbw_hz", "gm1"))
        checks.append((f"ngspice -b on the first {sample} cases gives the workers' .meas values "
                       f"(worst relative gap {worst:.1e})", worst <= 1e-5))
    print("Checks against theory and an independent run:")
    for text, ok in checks:
        print(f"  [{'ok' if ok else 'FAIL'}] {text}")
    print()
    if sample:
        print(f"Throughput on this netlist, {args.workers} at a time:")
        print(f"  the whole batch on persistent workers: {rate:.0f} cases/s ({len(results)} cases, with the store)")
        print(f"  the first {sample} cases, {COMPARE_ROUNDS} alternating rounds (medians): persistent workers "
              f"{paired_rate:.0f} cases/s, ngspice -b one process per case {compare_rate:.0f} cases/s: "
              f"speed-up {paired_rate / compare_rate:.1f}x")

    plot = write_plot(results, indices, columns, out / "opamp_monte_carlo.png")
    print(f"Histograms and Bode plot: {plot}; store: {store_path}")
    if args.docs_copy:
        pathlib.Path(args.docs_copy).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(plot, args.docs_copy)
    return 0 if not failed and all(ok for _, ok in checks) else 1


def write_plot(results: cb.BatchResults, indices: list[int], columns: dict[str, np.ndarray],
               path: pathlib.Path) -> pathlib.Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(13, 7.5))
    for ax, (name, label) in zip(axes[0], [("gain_db", "DC gain [dB]"), ("ugbw_mhz", "UGBW [MHz]"),
                                           ("pm_deg", "phase margin [deg]")]):
        ax.hist(columns[name], bins=60, color="#4477aa")
        ax.axvline(LIMITS[name], color="#cc3311", linestyle="--", linewidth=1, label=f"limit {LIMITS[name]:g}")
        ax.set_xlabel(label)
        ax.set_ylabel("cases")
        ax.legend(fontsize=8)
    axes[0][1].axvline(np.median(columns["gm1_over_2picc_mhz"]), color="#228833", linewidth=1,
                       label="median gm1/(2 pi Cc)")
    axes[0][1].legend(fontsize=8)

    order = np.argsort(columns["pm_deg"])
    chosen = [order[int(q * (len(order) - 1))] for q in (0.0, 0.25, 0.5, 0.75, 1.0)]
    magnitude_ax, phase_ax, scatter_ax = axes[1]
    for position in chosen:
        case = results[indices[position]]
        frequency = case.vectors["frequency"].real
        out = output_voltage(case)
        label = f"case {case.index}: PM {columns['pm_deg'][position]:.1f} deg"
        magnitude_ax.semilogx(frequency, 20 * np.log10(np.abs(out)), label=label, linewidth=1)
        phase_ax.semilogx(frequency, np.degrees(np.unwrap(np.angle(out))), linewidth=1)
    magnitude_ax.axhline(0, color="grey", linewidth=0.6)
    magnitude_ax.set_xlabel("frequency [Hz]")
    magnitude_ax.set_ylabel("|v(out)/v(in)| [dB]")
    magnitude_ax.legend(fontsize=7)
    phase_ax.axhline(-180, color="grey", linewidth=0.6)
    phase_ax.set_xlabel("frequency [Hz]")
    phase_ax.set_ylabel("phase [deg]")
    for ax in (magnitude_ax, phase_ax):
        ax.grid(True, which="both", linewidth=0.3)
    predicted = columns["gbw_theory_mhz"] * np.sin(np.radians(columns["pm_deg"]))
    scatter_ax.scatter(columns["gbw_theory_mhz"], columns["ugbw_mhz"], s=2, alpha=0.4, label="Gm/(2 pi Cc)")
    scatter_ax.scatter(predicted, columns["ugbw_mhz"], s=2, alpha=0.4, label="Gm/(2 pi Cc) sin PM")
    span = [min(predicted.min(), columns["ugbw_mhz"].min()), columns["gbw_theory_mhz"].max()]
    scatter_ax.plot(span, span, color="grey", linewidth=0.8)
    scatter_ax.set_xlabel("theory [MHz]")
    scatter_ax.set_ylabel("UGBW from the AC response [MHz]")
    scatter_ax.legend(fontsize=8, markerscale=4)
    fig.suptitle(f"Two-stage Miller op-amp, {len(results)}-case Monte Carlo on ngspice through corvantide")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


if __name__ == "__main__":
    sys.exit(main())
