"""A divider to size, and the characterisation file the sizing tests share.

out = vin * rb / (r1 + rb); the conditions spread the bottom resistor rb
(900, 1000, 1100 ohm). gain = out / vin must lie in [0.45, 0.55] at every
condition: rb / (r1 + rb) <= 0.55 at rb = 1100 needs r1 >= 900, and
>= 0.45 at rb = 900 needs r1 <= 1100. The least r1 that meets both is 900 ohm.
Within the search's range (750 to 1050 ohm) the first condition never fails;
"mid" fails below 818 ohm and "high", the file's last, below 900 ohm.
"""

import pathlib

DIVIDER = """divider to size: out = vin * rb / (r1 + rb)
.param r1=1k rb=1k vin=1
v1 in 0 {vin}
r1 in out {r1}
rb out 0 {rb}
.op
.end
"""

R1_LEAST_OHM = 900.0

SPEC = """\
title = "Divider to size"
netlist = "divider.cir"

[run]
workers = 2

[conditions]
fixed = { vin = 1 }

[conditions.corners.low]
rb = 900

[conditions.corners.mid]
rb = 1000

[conditions.corners.high]
rb = 1100

[measures.gain]
expression = "out / vin"
min = 0.45
max = 0.55

[measures.r1]
expression = "r1"
unit = "ohm"

[design]
r1 = { min = 750, max = "1.05k", scale = "log" }

[objective]
minimize = "r1"

[optimize]
budget = 60
seed = 4
candidates = 4
"""


def write_problem(folder: pathlib.Path, text: str = SPEC, name: str = "sizing.toml") -> pathlib.Path:
    (folder / "divider.cir").write_text(DIVIDER)
    path = folder / name
    path.write_text(text)
    return path
