"""The divider netlist and characterisation file the characterisation tests share."""

import pathlib
import textwrap

DIVIDER = """resistive divider: out depends on r1 only; r2 and r3 load the source elsewhere
.param r1=1k r2=1k r3=1k vin=1
v1 in 0 {vin}
r1 in out {r1}
rfix out 0 1k
r2 in mid {r2}
r3 mid 0 {r3}
.op
.end
"""

DIVIDER_SPEC = """\
title = "Divider"
netlist = "divider.cir"

[run]
workers = 2

[conditions]
sweep = { vin = [1, 2] }

[conditions.monte_carlo]
count = 300
seed = 3
vary = { r1 = "normal:1k:50", r2 = "normal:1k:50", r3 = "normal:1k:50" }

[measures.out]
scalar = "out"
unit = "V"

[measures.gain]
expression = "out / vin"
min = 0.48
typ = 0.5
max = 0.52

[measures.rfix]
expression = "out * r1 / (vin - out)"
unit = "ohm"
"""


# The same divider with k: a case with k = 0 fails in ngspice (1e15/k has no value).
BREAKABLE_DIVIDER = DIVIDER.replace("vin=1\n", "vin=1 k=1\n").replace(".op", "rk mid 0 {1e15/k}\n.op")


def write_spec(folder: pathlib.Path, text: str, name: str = "spec.toml", netlist: str = DIVIDER) -> pathlib.Path:
    (folder / "divider.cir").write_text(netlist)
    path = folder / name
    path.write_text(textwrap.dedent(text))
    return path
