"""The statistics and the datasheet page of 10,000 stored cases with 5 measures
(``--cases N`` for another count; the page must stay under 10 MB at 100,000).

Builds the record from synthetic measure values (the statistics: per measure and
condition, verdicts, yields with intervals, Cpk, sensitivities on 10 varied
parameters, each measure against the conditions' temperature per corner), then
writes the page (HTML, Markdown, JSON); prints the medians of 5 rounds and the
page's size.
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

from corvantide_batch.characterize import build_datasheet
from corvantide_batch.report import write_datasheet
from corvantide_batch.spec_file import Measure

MEASURES, PARAMETERS, CONDITIONS, ROUNDS = 5, 10, 9, 5


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=10_000)
    N = parser.parse_args().cases
    rng = np.random.default_rng(1)
    varied = {f"p{i}": rng.normal(size=N) for i in range(PARAMETERS)}
    measures = [Measure(key=f"m{i}", source="scalar", name=f"m{i}", unit="V", lower=-2.5, upper=2.5 + i)
                for i in range(MEASURES)]
    values = {m.key: sum((j + 1) * 0.1 * varied[f"p{j}"] for j in range(3)) + rng.normal(size=N) for m in measures}
    condition_of = np.repeat(np.arange(CONDITIONS), -(-N // CONDITIONS))[:N]
    # 3 corners x 3 temperatures, each a Monte Carlo condition.
    conditions = [{"name": f"c{i // 3} temp={(-40, 27, 125)[i % 3]}", "corner": f"c{i // 3}", "kind": "monte carlo",
                   "values": {"temp": str((-40, 27, 125)[i % 3])}, "cases": int(np.sum(condition_of == i))}
                  for i in range(CONDITIONS)]
    stats_seconds, page_seconds, size = [], [], 0
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(ROUNDS):
            began = time.perf_counter()
            sheet = build_datasheet(title="bench", source="synthetic", simulator="", store="", batch_id=1,
                                    measures=measures, values=values, ok=np.ones(N, dtype=bool),
                                    condition_of=condition_of, conditions=conditions, varied=varied,
                                    confidence=0.95, target_yield=0.99, monte_carlo={}, swept=["temp"])
            stats_seconds.append(time.perf_counter() - began)
            began = time.perf_counter()
            paths = write_datasheet(sheet, pathlib.Path(folder) / "sheet")
            page_seconds.append(time.perf_counter() - began)
            size = paths["html"].stat().st_size
    print(f"{N} cases x {MEASURES} measures, {PARAMETERS} varied parameters, {CONDITIONS} conditions: "
          f"statistics {statistics.median(stats_seconds):.3f} s, page {statistics.median(page_seconds):.3f} s, "
          f"HTML {size / 1e6:.2f} MB (medians of {ROUNDS})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
