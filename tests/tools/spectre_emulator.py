#!/usr/bin/env python3
"""A stand-in for Spectre's interactive Skill mode, for the Corvantide tests.

Command line:  spectre_emulator.py <netlist> +interactive -64 -o <dir>

It prints a start-up banner ending in the interactive front end's marker line
and a prompt, then reads one Skill expression per line on standard input.
It understands the circuit handle request, parameter assignments through
sclGetParameter/sclSetAttribute, (sclRun "all") and (sclQuit).

Every run computes the circuit for real: a small subset of the Spectre
netlist language is translated to an ngspice netlist, ngspice runs it in batch
mode (CORVANTIDE_NGSPICE, else PATH, else /usr/bin/ngspice), and its output
becomes PSF ASCII files in <dir>/<netlist stem>.raw/, one per analysis, named
by analysis type: dcOp.dc (operating point), dc.dc (DC sweep), ac.ac, tran.tran,
stb.stb (stability margins).

Supported netlist subset: "//" and "*" comments, "\\" line continuation,
simulator lang=spectre, global, save (ignored), parameters, the elements
resistor, capacitor, inductor, vsource, isource, vcvs, vccs, the options
statement (rawfmt=...), and the analyses dc (operating point, or a sweep with
dev=<source> [param=dc] or param=<netlist parameter>), ac, tran and stb. Element
and analysis values may be expressions over the netlist parameters.

The stability analysis takes the frequency keys of ac and a probe node:
    stb1 stb start=1 stop=1G dec=50 probe=out
The loop gain is the AC voltage of the probe node, with the netlist's AC
sources (mag=1) driving the loop's input with the loop opened there: a
netlist states its loop gain T(f) as a circuit, with the feedback's inversion
taken out (a loop whose phase starts at 0 degrees). stb.stb is a file without
sweep holding gainMargin (dB), gainMarginFreq (Hz), phaseMargin (Deg),
phaseMarginFreq (Hz, the unity-gain frequency) and a STRING stb_state:
  phase margin  180 + phase of T where |T| first falls through 0 dB
  gain margin   -|T| in dB where the phase, unwrapped from its first point,
                first falls through -180 degrees
both interpolated between the sweep's points (dB and phase linear in log f);
a margin whose crossing the sweep does not contain is NaN, as is its frequency.
Unsupported syntax makes every run print an error and return nil.

Faults, for the tests:
  per case, through reserved parameter names (they hold for one run only):
    __crash=N   the process kills itself during the run, for the first N
                such runs in this output directory (counted across processes)
    __hang=1    the run never ends
    __nil=1     the run fails and returns nil
    __errors=N  the run reports "spectre completes with N errors" and nil
    __slow=S    the run's output is printed one byte every S seconds
    __latin1=1  the run prints an error line in Latin-1 (not UTF-8) and fails
  per process, through the environment:
    CORVANTIDE_EMULATOR_FAULT, a comma-separated list of
      no_banner      print start-up lines but never the marker, then wait
      slow_banner    print each banner line after CORVANTIDE_EMULATOR_DELAY
                     seconds (default 0.3)
      exit_at_start  exit with status 3 before the banner
      wrapper        start the emulator as a child process and wait for it,
                     as a launcher script does, instead of running in-process
    CORVANTIDE_EMULATOR_START_FAILURES=N  exit at start for the first N
                     starts in this output directory
    CORVANTIDE_EMULATOR_PID_FILE=path     append the emulator's pid at start
    CORVANTIDE_EMULATOR_INPUT_LOG=path    append every line read on standard input
    CORVANTIDE_EMULATOR_TRIVIAL=1         skip ngspice; write a trivial dcOp.dc

Result formats, through the environment (by default every file is PSF ASCII):
    CORVANTIDE_EMULATOR_PSF=rawfmt   as Spectre does: binary PSF unless the
                     netlist's options ask for rawfmt=psfascii (psfxl: the
                     ASCII text under a .psfxl name, which readers must refuse)
    CORVANTIDE_EMULATOR_PSF=binary   every file binary PSF
    CORVANTIDE_EMULATOR_PSF=mixed    swept files binary, the others ASCII
    CORVANTIDE_EMULATOR_REPLAY=dir   skip ngspice; every run copies the files of
                     dir (real Spectre results, binary or ASCII) into the
                     result folder
Binary files are written by tests/tools/psf_binary_writer.py, in Spectre's
layouts: sweeps and AC tagged, transients windowed with their traces in a
group, operating points and margins as named entries.
"""

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROMPT = "> "
MARKER_LINE = "Entering Skill interactive front end."


class NetlistError(Exception):
    """Netlist syntax outside the supported subset, or a value that cannot be computed."""


class SkillError(Exception):
    """An error of the Skill front end; the expression's value is nil."""


# ----------------------------------------------------------------- output

class Output:
    def __init__(self, byte_delay=0.0):
        self.byte_delay = byte_delay

    def write(self, text):
        data = text.encode()
        if self.byte_delay > 0:
            for i in range(len(data)):
                sys.stdout.buffer.write(data[i:i + 1])
                sys.stdout.buffer.flush()
                time.sleep(self.byte_delay)
        else:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()

    def line(self, text):
        self.write(text + "\n")

    def flush_bytes(self, data):
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


# ------------------------------------------------------------ expressions

SCALE = {"T": 1e12, "G": 1e9, "M": 1e6, "K": 1e3, "k": 1e3, "_": 1.0, "%": 1e-2,
         "c": 1e-2, "m": 1e-3, "u": 1e-6, "n": 1e-9, "p": 1e-12, "f": 1e-15, "a": 1e-18}
NUMBER = re.compile(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
FUNCTIONS = {"sqrt": math.sqrt, "exp": math.exp, "log": math.log, "ln": math.log,
             "log10": math.log10, "sin": math.sin, "cos": math.cos, "tan": math.tan,
             "atan": math.atan, "abs": abs, "pow": math.pow, "min": min, "max": max,
             "int": lambda x: float(int(x)), "floor": math.floor, "ceil": math.ceil}
CONSTANTS = {"M_PI": math.pi, "pi": math.pi, "M_E": math.e}


def parse_number(text):
    """A number with an optional scale factor (1k, 2.2n, 1e-9); None if text is not one."""
    match = NUMBER.match(text)
    if not match:
        return None
    value = float(match.group(0))
    rest = text[match.end():]
    if rest == "":
        return value
    if rest in SCALE:
        return value * SCALE[rest]
    return None


def tokenize_expression(text):
    tokens = []
    i = 0
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif c.isdigit() or (c == "." and i + 1 < len(text) and text[i + 1].isdigit()):
            match = NUMBER.match(text, i)
            end = match.end()
            if end < len(text) and text[end] in SCALE and not (
                    end + 1 < len(text) and (text[end + 1].isalnum() or text[end + 1] == "_")):
                end += 1
            tokens.append(("num", parse_number(text[i:end])))
            i = end
        elif c.isalpha() or c == "_":
            j = i
            while j < len(text) and (text[j].isalnum() or text[j] in "_."):
                j += 1
            tokens.append(("name", text[i:j]))
            i = j
        elif text.startswith("**", i):
            tokens.append(("op", "^"))
            i += 2
        elif c in "+-*/^(),":
            tokens.append(("op", c))
            i += 1
        else:
            raise NetlistError("unsupported character %r in expression: %s" % (c, text))
    return tokens


class ExpressionParser:
    """Recursive descent over + - * / ^, unary minus, calls and parentheses."""

    def __init__(self, text, scope):
        self.text = text
        self.tokens = tokenize_expression(text)
        self.pos = 0
        self.scope = scope

    def fail(self, why):
        raise NetlistError("%s in expression: %s" % (why, self.text))

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else ("end", None)

    def take(self, kind=None, value=None):
        token = self.peek()
        if (kind and token[0] != kind) or (value and token[1] != value):
            self.fail("unexpected %s" % (token[1] if token[1] is not None else "end"))
        self.pos += 1
        return token

    def parse(self):
        value = self.sum()
        if self.peek()[0] != "end":
            self.fail("unexpected %s" % self.peek()[1])
        return value

    def sum(self):
        value = self.product()
        while self.peek() in (("op", "+"), ("op", "-")):
            op = self.take()[1]
            right = self.product()
            value = value + right if op == "+" else value - right
        return value

    def product(self):
        value = self.unary()
        while self.peek() in (("op", "*"), ("op", "/")):
            op = self.take()[1]
            right = self.unary()
            if op == "/" and right == 0:
                self.fail("division by zero")
            value = value * right if op == "*" else value / right
        return value

    def unary(self):
        if self.peek() == ("op", "-"):
            self.take()
            return -self.unary()
        if self.peek() == ("op", "+"):
            self.take()
            return self.unary()
        return self.power()

    def power(self):
        base = self.atom()
        if self.peek() == ("op", "^"):
            self.take()
            return math.pow(base, self.unary())
        return base

    def atom(self):
        kind, value = self.peek()
        if kind == "num":
            self.take()
            return value
        if kind == "op" and value == "(":
            self.take()
            inner = self.sum()
            self.take("op", ")")
            return inner
        if kind == "name":
            self.take()
            if self.peek() == ("op", "("):
                if value not in FUNCTIONS:
                    self.fail("unknown function %s" % value)
                self.take()
                args = [self.sum()]
                while self.peek() == ("op", ","):
                    self.take()
                    args.append(self.sum())
                self.take("op", ")")
                try:
                    return float(FUNCTIONS[value](*args))
                except (ValueError, TypeError, OverflowError) as error:
                    self.fail("%s(): %s" % (value, error))
            if value in self.scope:
                return self.scope[value]
            if value in CONSTANTS:
                return CONSTANTS[value]
            self.fail("undefined parameter %s" % value)
        self.fail("unexpected %s" % (value if value is not None else "end"))


def evaluate(text, scope):
    value = ExpressionParser(text, scope).parse()
    if not math.isfinite(value):
        raise NetlistError("value is not finite: %s" % text)
    return value


# ---------------------------------------------------------------- netlist

def split_items(text):
    """Splits a statement at blanks, keeping (...) and [...] groups together."""
    items, current, depth = [], "", 0
    for c in text:
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
            if depth < 0:
                raise NetlistError("unbalanced parentheses: %s" % text)
        if c.isspace() and depth == 0:
            if current:
                items.append(current)
            current = ""
        else:
            current += c
    if depth != 0:
        raise NetlistError("unbalanced parentheses: %s" % text)
    if current:
        items.append(current)
    # "key = value" written with blanks around "=".
    joined = []
    i = 0
    while i < len(items):
        if i + 2 < len(items) and items[i + 1] == "=":
            joined.append(items[i] + "=" + items[i + 2])
            i += 3
        else:
            joined.append(items[i])
            i += 1
    return joined


def key_values(items, where):
    pairs = {}
    for item in items:
        if "=" not in item:
            raise NetlistError("expected key=value, got %r (%s)" % (item, where))
        key, value = item.split("=", 1)
        if not key or not value:
            raise NetlistError("expected key=value, got %r (%s)" % (item, where))
        pairs[key] = value
    return pairs


ELEMENT_KEYS = {
    "resistor": {"r"}, "capacitor": {"c"}, "inductor": {"l"},
    "vsource": {"dc", "mag", "phase", "type", "val0", "val1", "delay", "rise", "fall",
                "width", "period", "sinedc", "ampl", "freq", "wave"},
    "vcvs": {"gain"}, "vccs": {"gm"},
}
ELEMENT_KEYS["isource"] = ELEMENT_KEYS["vsource"]
TERMINALS = {"resistor": 2, "capacitor": 2, "inductor": 2, "vsource": 2, "isource": 2,
             "vcvs": 4, "vccs": 4}
ANALYSIS_KEYS = {
    "dc": {"dev", "param", "start", "stop", "step", "lin"},
    "ac": {"start", "stop", "dec", "lin", "step"},
    "stb": {"start", "stop", "dec", "lin", "step", "probe"},
    "tran": {"stop", "step", "maxstep", "start"},
}


class Netlist:
    def __init__(self, path):
        self.path = path
        self.title = ""
        self.parameters = []  # (name, expression text), in order
        self.elements = []    # dicts: name, kind, nodes, values
        self.analyses = []    # dicts: name, kind, values
        self.rawfmt = "psfbin"
        self.error = None
        try:
            with open(path, encoding="utf-8", errors="replace") as source:
                self.text = source.read()
            self.parse()
        except OSError as error:
            self.text = ""
            self.error = "cannot read netlist file: %s" % error
        except NetlistError as error:
            self.error = str(error)

    def statements(self):
        pending, start = "", 0
        for number, raw in enumerate(self.text.splitlines(), 1):
            line = raw.strip()
            if not pending and (line.startswith("//") or line.startswith("*")):
                if not self.title and line.startswith("//"):
                    self.title = line
                continue
            if "//" in line:
                line = line[:line.index("//")].rstrip()
            if not pending:
                start = number
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            statement = (pending + line).strip()
            pending = ""
            if statement:
                yield start, statement
        if pending.strip():
            yield start, pending.strip()

    def parse(self):
        names = set()
        for number, statement in self.statements():
            where = "line %d" % number
            items = split_items(statement)
            head = items[0]
            if head == "simulator":
                lang = key_values(items[1:], where).get("lang")
                if lang != "spectre":
                    raise NetlistError("only simulator lang=spectre is supported (%s)" % where)
                continue
            if head in ("global", "save"):
                continue
            if head == "parameters":
                for key, value in key_values(items[1:], where).items():
                    self.parameters.append((key, value))
                continue
            if head in ("include", "ahdl_include", "subckt", "model", "ends", "ic", "nodeset",
                        "statistics", "library", "section"):
                raise NetlistError("unsupported statement %r (%s)" % (head, where))
            name = head
            if name in names:
                raise NetlistError("duplicate instance name %s (%s)" % (name, where))
            names.add(name)
            rest = items[1:]
            nodes = None
            if rest and rest[0].startswith("("):
                nodes = rest[0][1:-1].split()
                rest = rest[1:]
            if not rest:
                raise NetlistError("statement without a master or analysis type (%s)" % where)
            if nodes is None:
                # Unparenthesised form: nodes up to the master name.
                split = next((i for i, item in enumerate(rest) if "=" in item), len(rest))
                nodes, master, rest = rest[:split - 1], rest[split - 1] if split else None, \
                    rest[split:]
                if master is None:
                    raise NetlistError("statement without a master (%s)" % where)
            else:
                master, rest = rest[0], rest[1:]
            values = key_values(rest, where)
            if master == "options":
                if "rawfmt" in values:
                    self.rawfmt = values["rawfmt"]
                continue
            if master in ANALYSIS_KEYS:
                if nodes:
                    raise NetlistError("analysis %s takes no nodes (%s)" % (name, where))
                unknown = set(values) - ANALYSIS_KEYS[master]
                if unknown:
                    raise NetlistError("unsupported %s argument(s) %s (%s)"
                                       % (master, ", ".join(sorted(unknown)), where))
                self.analyses.append({"name": name, "kind": master, "values": values})
                continue
            if master not in ELEMENT_KEYS:
                raise NetlistError("unsupported master %r (%s)" % (master, where))
            if len(nodes) != TERMINALS[master]:
                raise NetlistError("%s %s needs %d terminals (%s)"
                                   % (master, name, TERMINALS[master], where))
            unknown = set(values) - ELEMENT_KEYS[master]
            if unknown:
                raise NetlistError("unsupported %s parameter(s) %s (%s)"
                                   % (master, ", ".join(sorted(unknown)), where))
            self.elements.append({"name": name, "kind": master, "nodes": nodes,
                                  "values": values})
        kinds = [a["kind"] + ("sweep" if a["kind"] == "dc" and a["values"] else "")
                 for a in self.analyses]
        for kind in set(kinds):
            if kinds.count(kind) > 1:
                raise NetlistError("more than one %s analysis" % kind)

    def parameter_names(self):
        return [name for name, _ in self.parameters]

    def scope(self, overrides):
        values = {}
        for name, expression in self.parameters:
            values[name] = overrides[name] if name in overrides else evaluate(expression, values)
        return values


# ------------------------------------------------------ ngspice translation

def fmt(value):
    return "%.15e" % value


class Translation:
    """The ngspice form of the netlist for one set of parameter values."""

    PREFIX = {"resistor": "r", "capacitor": "c", "inductor": "l", "vsource": "v",
              "isource": "i", "vcvs": "e", "vccs": "g"}

    def __init__(self, netlist, scope):
        self.netlist = netlist
        self.scope = scope
        self.node_names = {}   # Spectre node -> ngspice node
        self.spice_names = {}  # Spectre instance -> ngspice element
        for index, element in enumerate(netlist.elements):
            self.spice_names[element["name"]] = "%s%d" % (self.PREFIX[element["kind"]], index)
            for node in element["nodes"]:
                if node != "0" and node not in self.node_names:
                    self.node_names[node] = "n%d" % (len(self.node_names) + 1)

    def value(self, element, key, default=None):
        text = element["values"].get(key)
        if text is None:
            if default is None:
                raise NetlistError("%s %s needs %s=" % (element["kind"], element["name"], key))
            return default
        return evaluate(text, self.scope)

    def node(self, name):
        return "0" if name == "0" else self.node_names[name]

    def source_dc(self, element):
        kind = element["values"].get("type", "dc")
        if "dc" in element["values"]:
            return self.value(element, "dc")
        if kind == "pulse":
            return self.value(element, "val0", 0.0)
        if kind == "sine":
            return self.value(element, "sinedc", 0.0)
        if kind == "pwl":
            return self.pwl_points(element)[1] if "wave" in element["values"] else 0.0
        return 0.0

    def pwl_points(self, element):
        text = element["values"].get("wave", "")
        if not (text.startswith("[") and text.endswith("]")):
            raise NetlistError("pwl source %s needs wave=[t v ...]" % element["name"])
        points = [evaluate(item, self.scope) for item in split_items(text[1:-1])]
        if len(points) < 2 or len(points) % 2:
            raise NetlistError("pwl source %s needs time/value pairs" % element["name"])
        return points

    def source_line(self, element, spice, nodes):
        kind = element["values"].get("type", "dc")
        parts = [spice, nodes, "dc", fmt(self.source_dc(element)), "ac",
                 fmt(self.value(element, "mag", 0.0)), fmt(self.value(element, "phase", 0.0))]
        if kind == "pulse":
            fields = [self.value(element, "val0", 0.0), self.value(element, "val1", 1.0),
                      self.value(element, "delay", 0.0), self.value(element, "rise", 0.0),
                      self.value(element, "fall", 0.0)]
            if "width" in element["values"]:
                fields.append(self.value(element, "width"))
                if "period" in element["values"]:
                    fields.append(self.value(element, "period"))
            parts.append("pulse(%s)" % " ".join(fmt(f) for f in fields))
        elif kind == "sine":
            parts.append("sin(%s %s %s)" % (fmt(self.value(element, "sinedc", 0.0)),
                                            fmt(self.value(element, "ampl", 0.0)),
                                            fmt(self.value(element, "freq", 0.0))))
        elif kind == "pwl":
            parts.append("pwl(%s)" % " ".join(fmt(p) for p in self.pwl_points(element)))
        elif kind != "dc":
            raise NetlistError("unsupported source type %s" % kind)
        return " ".join(parts)

    def element_lines(self):
        lines = []
        for element in self.netlist.elements:
            spice = self.spice_names[element["name"]]
            nodes = " ".join(self.node(n) for n in element["nodes"])
            kind = element["kind"]
            if kind in ("vsource", "isource"):
                lines.append(self.source_line(element, spice, nodes))
            else:
                key = {"resistor": "r", "capacitor": "c", "inductor": "l", "vcvs": "gain",
                       "vccs": "gm"}[kind]
                value = self.value(element, key)
                if kind == "resistor" and value == 0:
                    raise NetlistError("resistor %s has r=0" % element["name"])
                lines.append("%s %s %s" % (spice, nodes, fmt(value)))
        return lines

    def alter_lines(self, scope):
        """ngspice alter commands that give the DC-relevant values for scope."""
        saved, self.scope = self.scope, scope
        try:
            lines = []
            for element in self.netlist.elements:
                spice = self.spice_names[element["name"]]
                kind = element["kind"]
                if kind in ("vsource", "isource"):
                    lines.append("alter %s dc = %s" % (spice, fmt(self.source_dc(element))))
                elif kind == "resistor":
                    lines.append("alter %s = %s" % (spice, fmt(self.value(element, "r"))))
                elif kind == "vcvs":
                    lines.append("alter %s gain = %s" % (spice, fmt(self.value(element, "gain"))))
                elif kind == "vccs":
                    lines.append("alter %s gain = %s" % (spice, fmt(self.value(element, "gm"))))
            return lines
        finally:
            self.scope = saved

    def traces(self):
        """(PSF name, PSF type, ngspice vector) of every saved quantity."""
        result = [(node, "V", "v(%s)" % spice) for node, spice in self.node_names.items()]
        for element in self.netlist.elements:
            if element["kind"] == "vsource":
                result.append((element["name"] + ":p", "I",
                               "i(%s)" % self.spice_names[element["name"]]))
        return result


def find_ngspice():
    configured = os.environ.get("CORVANTIDE_NGSPICE")
    if configured and os.access(configured, os.X_OK):
        return configured
    return shutil.which("ngspice") or "/usr/bin/ngspice"


def read_wrdata(path, complex_values):
    """Rows of (scale, [values]) from a wrdata file with one scale column."""
    rows = []
    with open(path) as data:
        lines = data.read().split("\n")
    for line in lines[1:]:
        fields = line.split()
        if not fields:
            continue
        numbers = [float(f) for f in fields]
        values = numbers[1:]
        if complex_values:
            values = [complex(values[i], values[i + 1]) for i in range(0, len(values), 2)]
        rows.append((numbers[0], values))
    return rows


def simulate(netlist, overrides, workdir):
    """Runs every analysis with ngspice; returns a list of PSF file descriptions."""
    scope = netlist.scope(overrides)
    translation = Translation(netlist, scope)
    traces = translation.traces()
    vectors = " ".join(t[2] for t in traces) or "v(nzz_dummy)"
    control = ["set wr_singlescale", "set wr_vecnames", "set numdgt=15"]
    plans = []
    for analysis in netlist.analyses:
        kind, values, name = analysis["kind"], analysis["values"], analysis["name"]

        def number(key, default=None):
            if key not in values:
                if default is None:
                    raise NetlistError("%s analysis %s needs %s=" % (kind, name, key))
                return default
            return evaluate(values[key], scope)

        stem = "out_%d" % len(plans)
        if kind == "dc" and not values:
            control += ["dc vzz_dummy 0 0 1", "wrdata %s %s" % (stem, vectors)]
            plans.append(("op", analysis, [stem], None))
        elif kind == "dc":
            start, stop = number("start"), number("stop")
            if "step" in values:
                step = number("step")
            elif "lin" in values:
                step = (stop - start) / max(number("lin"), 1)
            else:
                raise NetlistError("dc analysis %s needs step= or lin=" % name)
            if step == 0 or (stop - start) / step < 0:
                raise NetlistError("dc analysis %s has an empty sweep" % name)
            count = int(math.floor((stop - start) / step + 1e-9)) + 1
            points = [start + i * step for i in range(count)]
            if "dev" in values:
                device = values["dev"]
                if device not in translation.spice_names or values.get("param", "dc") != "dc":
                    raise NetlistError("dc analysis %s: only dev=<source> param=dc is supported"
                                       % name)
                spice = translation.spice_names[device]
                if spice[0] not in "vi":
                    raise NetlistError("dc analysis %s: %s is not a source" % (name, device))
                control += ["dc %s %s %s %s" % (spice, fmt(start), fmt(stop), fmt(step)),
                            "wrdata %s %s" % (stem, vectors)]
                plans.append(("dcsweep", analysis, [stem], ("dc", "V", points)))
            else:
                param = values.get("param")
                if param not in netlist.parameter_names():
                    raise NetlistError("dc analysis %s: param=%s is not a netlist parameter"
                                       % (name, param))
                stems = []
                for index, point in enumerate(points):
                    swept = dict(overrides)
                    swept[param] = point
                    point_stem = "%s_%d" % (stem, index)
                    control += translation.alter_lines(netlist.scope(swept))
                    control += ["dc vzz_dummy 0 0 1", "wrdata %s %s" % (point_stem, vectors)]
                    stems.append(point_stem)
                control += translation.alter_lines(scope)
                plans.append(("dcparam", analysis, stems, (param, "", points)))
        elif kind in ("ac", "stb"):
            start, stop = number("start"), number("stop")
            if start <= 0 or stop < start:
                raise NetlistError("%s analysis %s needs 0 < start <= stop" % (kind, name))
            if "dec" in values:
                sweep = "dec %d" % max(int(round(number("dec"))), 1)
            elif "lin" in values:
                sweep = "lin %d" % (max(int(round(number("lin"))), 1) + 1)
            elif "step" in values:
                sweep = "lin %d" % (int(math.floor((stop - start) / number("step") + 1e-9)) + 1)
            else:
                raise NetlistError("%s analysis %s needs dec=, lin= or step=" % (kind, name))
            if kind == "ac":
                control += ["ac %s %s %s" % (sweep, fmt(start), fmt(stop)),
                            "wrdata %s %s" % (stem, vectors)]
                plans.append(("ac", analysis, [stem], None))
            else:
                probe = values.get("probe")
                if probe not in translation.node_names:
                    raise NetlistError("stb analysis %s needs probe=<node of the netlist>" % name)
                control += ["ac %s %s %s" % (sweep, fmt(start), fmt(stop)),
                            "wrdata %s v(%s)" % (stem, translation.node_names[probe])]
                plans.append(("stb", analysis, [stem], None))
        elif kind == "tran":
            stop = number("stop")
            if stop <= 0:
                raise NetlistError("tran analysis %s needs stop > 0" % name)
            step = number("step", stop / 1000.0)
            maxstep = number("maxstep", step)
            control += ["tran %s %s 0 %s" % (fmt(step), fmt(stop), fmt(maxstep)),
                        "wrdata %s %s" % (stem, vectors)]
            plans.append(("tran", analysis, [stem], None))
    if not plans:
        return [], traces

    deck = ["* translated from %s" % netlist.path]
    deck += translation.element_lines()
    deck += ["vzz_dummy nzz_dummy 0 0", ".control"] + control + ["quit 0", ".endc", ".end"]
    deck_path = os.path.join(workdir, "deck.cir")
    with open(deck_path, "w") as out:
        out.write("\n".join(deck) + "\n")
    try:
        finished = subprocess.run([find_ngspice(), "-b", deck_path], cwd=workdir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise NetlistError("ngspice could not run: %s" % error)
    log = finished.stdout.decode(errors="replace")
    problems = [l.strip() for l in log.splitlines() if "rror" in l]
    if finished.returncode != 0 or problems:
        raise NetlistError("ngspice failed: %s" % (" / ".join(problems[:3]) or
                                                   "exit status %d" % finished.returncode))

    files = []
    for kind, analysis, stems, sweep in plans:
        paths = [os.path.join(workdir, s) for s in stems]
        if not all(os.path.exists(p) for p in paths):
            raise NetlistError("ngspice wrote no output for %s" % analysis["name"])
        if kind == "op":
            row = read_wrdata(paths[0], False)[0][1]
            files.append(("dcOp.dc", "dc", analysis, None,
                          [[(t[0], t[1], v) for t, v in zip(traces, row)]]))
        elif kind in ("dcsweep", "dcparam"):
            sweep_name, unit, points = sweep
            records = []
            for i, path in enumerate(paths):
                rows = read_wrdata(path, False)
                if kind == "dcsweep":
                    for scale, row in rows:
                        records.append([(sweep_name, None, scale)] +
                                       [(t[0], t[1], v) for t, v in zip(traces, row)])
                else:
                    records.append([(sweep_name, None, points[i])] +
                                   [(t[0], t[1], v) for t, v in zip(traces, rows[0][1])])
            files.append(("dc.dc", "dc", analysis, (sweep_name, unit), records))
        elif kind == "ac":
            records = [[("freq", None, scale)] + [(t[0], t[1], v) for t, v in zip(traces, row)]
                       for scale, row in read_wrdata(paths[0], True)]
            files.append(("ac.ac", "ac", analysis, ("freq", "Hz"), records))
        elif kind == "stb":
            margins = stability_margins([(f, row[0]) for f, row in read_wrdata(paths[0], True)])
            files.append(("stb.stb", "stb", analysis, None, margins))
        else:
            records = [[("time", None, scale)] + [(t[0], t[1], v) for t, v in zip(traces, row)]
                       for scale, row in read_wrdata(paths[0], False)]
            files.append(("tran.tran", "tran", analysis, ("time", "s"), records))
    return files, traces


def stability_margins(loop_gain):
    """The margins of loop gain points (frequency, complex T); see the module text."""
    nan = float("nan")
    freqs = [f for f, _ in loop_gain]
    gains_db = [20.0 * math.log10(abs(t)) if t != 0 else -math.inf for _, t in loop_gain]
    phases, offset = [], 0.0
    for _, t in loop_gain:
        phase = math.degrees(math.atan2(t.imag, t.real)) + offset
        if phases and phase - phases[-1] > 180.0:
            offset -= 360.0
            phase -= 360.0
        elif phases and phase - phases[-1] < -180.0:
            offset += 360.0
            phase += 360.0
        phases.append(phase)

    def at(i, fraction, values):
        return values[i] + fraction * (values[i + 1] - values[i])

    def frequency(i, fraction):
        return freqs[i] * (freqs[i + 1] / freqs[i]) ** fraction

    result = {"gainMargin": nan, "gainMarginFreq": nan, "phaseMargin": nan,
              "phaseMarginFreq": nan}
    for i in range(len(loop_gain) - 1):
        if gains_db[i] >= 0.0 > gains_db[i + 1] and math.isfinite(gains_db[i + 1]):
            fraction = gains_db[i] / (gains_db[i] - gains_db[i + 1])
            result["phaseMarginFreq"] = frequency(i, fraction)
            result["phaseMargin"] = 180.0 + at(i, fraction, phases)
            break
    for i in range(len(loop_gain) - 1):
        if phases[i] > -180.0 >= phases[i + 1]:
            fraction = (phases[i] + 180.0) / (phases[i] - phases[i + 1])
            result["gainMarginFreq"] = frequency(i, fraction)
            result["gainMargin"] = -at(i, fraction, gains_db)
            break
    return result


# ------------------------------------------------------------- PSF ASCII

TYPE_SECTION = {
    False: ['"V" FLOAT DOUBLE PROP(', '"units" "V"', '"key" "node"', '"tolerance" 1.00000e-06',
            ')', '"I" FLOAT DOUBLE PROP(', '"units" "A"', '"key" "branch"',
            '"tolerance" 1.00000e-12', ')'],
    True: ['"V" COMPLEX DOUBLE PROP(', '"units" "V"', '"key" "node"',
           '"tolerance" 1.00000e-06', ')', '"I" COMPLEX DOUBLE PROP(', '"units" "A"',
           '"key" "branch"', '"tolerance" 1.00000e-12', ')'],
}
DESCRIPTIONS = {"dc": "DC Analysis", "ac": "AC Analysis", "tran": "Transient Analysis"}


def psf_value(value):
    if isinstance(value, complex):
        return "(%.15e %.15e)" % (value.real, value.imag)
    return "%.15e" % value


def render_psf(netlist, filename, analysis_type, analysis, sweep, records, traces):
    lines = ["HEADER", '"PSFversion" "1.00"', '"simulator" "spectre"',
             '"version" "emulator 1.0"',
             '"date" "%s"' % time.strftime("%I:%M:%S %p, %a %b %d, %Y"),
             '"design" "%s"' % netlist.title.replace('"', "'"),
             '"analysis type" "%s"' % analysis_type,
             '"analysis name" "%s"' % analysis["name"],
             '"analysis description" "%s `%s\'"' % (DESCRIPTIONS[analysis_type],
                                                    analysis["name"])]
    if sweep is not None:
        lines.append('"xVecSorted" "%s"' % ("unsorted" if analysis_type == "dc" else "ascending"))
    lines.append("TYPE")
    if sweep is not None:
        lines += ['"sweep" FLOAT DOUBLE PROP(', '"key" "sweep"', ')']
    lines += TYPE_SECTION[analysis_type == "ac"]
    if sweep is not None:
        lines += ["SWEEP", '"%s" "sweep" PROP(' % sweep[0], '"sweep_direction" 0',
                  '"units" "%s"' % sweep[1], '"plot" 0', '"grid" 1', ")", "TRACE"]
        lines += ['"%s" "%s"' % (name, kind) for name, kind, _ in traces]
    lines.append("VALUE")
    for record in records:
        for name, kind, value in record:
            if sweep is None:
                lines.append('"%s" "%s" %s' % (name, kind, psf_value(value)))
            else:
                lines.append('"%s" %s' % (name, psf_value(value)))
    lines.append("END")
    return "\n".join(lines) + "\n"


def psf_number(value):
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Inf" if value > 0 else "-Inf"
    return "%.15e" % value


def margin_state(margins):
    if math.isnan(margins["phaseMargin"]):
        return "The loop gain does not cross 0 dB in the sweep. No phase margin."
    if math.isnan(margins["gainMargin"]):
        return "The phase does not cross -180 degrees in the sweep. No gain margin."
    return "Both margins found."


def render_margins_psf(netlist, analysis, margins):
    """stb.stb: the margins as values of a file without sweep, with unit types."""
    probe = analysis["values"]["probe"]
    state = margin_state(margins)
    lines = ["HEADER", '"PSFversion" "1.00"', '"simulator" "spectre"',
             '"version" "emulator 1.0"',
             '"date" "%s"' % time.strftime("%I:%M:%S %p, %a %b %d, %Y"),
             '"design" "%s"' % netlist.title.replace('"', "'"),
             '"analysis type" "margin.stb"',
             '"analysis name" "%s"' % analysis["name"],
             '"analysis description" "Stability Analysis `%s\'"' % analysis["name"],
             '"probe" "%s"' % probe, "TYPE"]
    for unit, units in (("dB", "dB"), ("Deg", "Deg"), ("Hz", "Hz")):
        lines += ['"%s" FLOAT DOUBLE PROP(' % unit, '"key" "gain"', '"units" "%s"' % units, ")"]
    lines += ['"stbstate" STRING *', "VALUE"]
    for name, unit in (("gainMargin", "dB"), ("gainMarginFreq", "Hz"), ("phaseMargin", "Deg"),
                       ("phaseMarginFreq", "Hz")):
        lines.append('"%s" "%s" %s' % (name, unit, psf_number(margins[name])))
    lines += ['"stb_state" "stbstate" "%s"' % state, "END"]
    return "\n".join(lines) + "\n"


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def binary_header(netlist, analysis_type, analysis):
    return {"PSFversion": "1.1", "simulator": "spectre", "version": "emulator 1.0",
            "date": time.strftime("%I:%M:%S %p, %a %b %d, %Y"),
            "design": netlist.title.replace('"', "'"), "analysis type": analysis_type,
            "analysis name": analysis["name"],
            "analysis description": "%s `%s'" % (DESCRIPTIONS.get(analysis_type, analysis_type),
                                                 analysis["name"]),
            "PSF style": 7}


def binary_writer():
    """The binary PSF writer beside this file, imported on first use: it needs
    numpy, which the ASCII modes do without."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import psf_binary_writer
    return psf_binary_writer


def write_binary_psf(path, netlist, analysis_type, analysis, sweep, records):
    """One result as binary PSF, in the layout Spectre gives that analysis."""
    psf_binary_writer = binary_writer()
    header = binary_header(netlist, analysis_type, analysis)
    temporary = path + ".tmp"
    if sweep is None:
        entries = [(name, kind, value) for record in records for name, kind, value in record]
        psf_binary_writer.write_psf_binary(temporary, header, entries=entries)
    else:
        names = [name for name, _, _ in records[0]] if records else [sweep[0]]
        kinds = [kind for _, kind, _ in records[0]] if records else ["sweep"]
        columns = [[record[j][2] for record in records] for j in range(len(names))]
        traces = [(names[j], kinds[j], columns[j]) for j in range(1, len(names))]
        windowed = analysis_type == "tran"
        psf_binary_writer.write_psf_binary(temporary, header, sweep=(names[0], columns[0]), traces=traces,
                                           windowed=windowed, group="group" if windowed else None)
    os.replace(temporary, path)


def write_binary_margins(path, netlist, analysis, margins):
    header = binary_header(netlist, "margin.stb", analysis)
    header["probe"] = analysis["values"]["probe"]
    entries = [(name, unit, margins[name]) for name, unit in (
        ("gainMargin", "dB"), ("gainMarginFreq", "Hz"), ("phaseMargin", "Deg"), ("phaseMarginFreq", "Hz"))]
    entries.append(("stb_state", "stbstate", margin_state(margins)))
    temporary = path + ".tmp"
    binary_writer().write_psf_binary(temporary, header, entries=entries)
    os.replace(temporary, path)


# ------------------------------------------------------------ the session

class Symbol(str):
    pass


class String(str):
    pass


class ParameterRef:
    def __init__(self, name):
        self.name = name


class Circuit:
    pass


def read_skill(text):
    """Parses Skill text into nested lists of Symbol, String and float."""
    tokens, i = [], 0
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif c in "()":
            tokens.append(c)
            i += 1
        elif c == ";":
            break
        elif c == '"':
            value, i = "", i + 1
            while True:
                if i >= len(text):
                    raise SkillError("*Error* lineread/read: unterminated string")
                if text[i] == "\\" and i + 1 < len(text):
                    value += {"n": "\n", "t": "\t"}.get(text[i + 1], text[i + 1])
                    i += 2
                elif text[i] == '"':
                    i += 1
                    break
                else:
                    value += text[i]
                    i += 1
            tokens.append(String(value))
        else:
            j = i
            while j < len(text) and not text[j].isspace() and text[j] not in '()";':
                j += 1
            atom = text[i:j]
            try:
                tokens.append(float(atom))
            except ValueError:
                tokens.append(Symbol(atom))
            i = j
    expressions, stack = [], []
    for token in tokens:
        if token == "(" and not isinstance(token, String):
            stack.append([])
        elif token == ")" and not isinstance(token, String):
            if not stack:
                raise SkillError("*Error* lineread/read: extra right parenthesis")
            done = stack.pop()
            (stack[-1] if stack else expressions).append(done)
        else:
            (stack[-1] if stack else expressions).append(token)
    if stack:
        raise SkillError("*Error* lineread/read: unbalanced parentheses")
    return expressions


class Emulator:
    def __init__(self, netlist_path, out_dir):
        self.netlist_path = netlist_path
        self.out_dir = out_dir
        self.netlist = None
        self.values = {}       # parameters set through sclSetAttribute
        self.faults = {}       # reserved parameters of the next run
        self.variables = {}
        self.out = Output()
        self.trivial = os.environ.get("CORVANTIDE_EMULATOR_TRIVIAL") == "1"
        self.psf_mode = os.environ.get("CORVANTIDE_EMULATOR_PSF", "ascii")
        self.replay = os.environ.get("CORVANTIDE_EMULATOR_REPLAY")
        self.input_log = os.environ.get("CORVANTIDE_EMULATOR_INPUT_LOG")

    # Skill evaluation -----------------------------------------------------

    def evaluate(self, expression):
        if isinstance(expression, Symbol):
            if expression in ("t", "nil"):
                return expression == "t" or None
            if expression not in self.variables:
                raise SkillError("*Error* eval: unbound variable - %s" % expression)
            return self.variables[expression]
        if not isinstance(expression, list):
            return expression
        if not expression:
            return None
        head, args = expression[0], expression[1:]
        if head == "progn":
            value = None
            for arg in args:
                value = self.evaluate(arg)
            return value
        if head == "setq":
            if len(args) != 2 or not isinstance(args[0], Symbol):
                raise SkillError("*Error* setq: bad arguments")
            self.variables[args[0]] = self.evaluate(args[1])
            return self.variables[args[0]]
        values = [self.evaluate(arg) for arg in args]
        handler = {"sclGetCircuit": self.get_circuit, "sclGetParameter": self.get_parameter,
                   "sclSetAttribute": self.set_attribute, "sclRun": self.run,
                   "sclQuit": self.quit}.get(head)
        if handler is None:
            raise SkillError("*Error* eval: undefined function - %s" % head)
        return handler(*values)

    def get_circuit(self, *args):
        if len(args) != 1 or not isinstance(args[0], str):
            raise SkillError("*Error* sclGetCircuit: argument #1 should be a string")
        return Circuit()

    def get_parameter(self, *args):
        if len(args) != 2 or not isinstance(args[0], Circuit) or not isinstance(args[1], str):
            raise SkillError("*Error* sclGetParameter: argument #1 should be a circuit object")
        name = args[1]
        if name.startswith("__") or (self.netlist and name in self.netlist.parameter_names()):
            return ParameterRef(name)
        self.out.line('*Warning* sclGetParameter: no parameter named "%s" in the circuit' % name)
        return None

    def set_attribute(self, *args):
        if len(args) != 3 or not isinstance(args[0], ParameterRef):
            raise SkillError("*Error* sclSetAttribute: argument #1 should be a parameter object"
                             " - %s" % ("nil" if not args or args[0] is None else args[0]))
        if args[1] != "value" or not isinstance(args[2], float):
            raise SkillError('*Error* sclSetAttribute: only a numeric "value" can be set')
        name = args[0].name
        (self.faults if name.startswith("__") else self.values)[name] = args[2]
        return True

    def quit(self, *args):
        sys.stdout.flush()
        os._exit(0)

    # runs -----------------------------------------------------------------

    def run(self, *args):
        if len(args) != 1 or args[0] != "all":
            raise SkillError('*Error* sclRun: only "all" is supported')
        faults, self.faults = self.faults, {}
        out = Output(faults.get("__slow", 0.0))
        self.out = out
        try:
            return self.run_with_faults(out, faults)
        finally:
            self.out = Output()

    def run_with_faults(self, out, faults):
        started = time.time()
        names = ", ".join(a["name"] for a in (self.netlist.analyses if self.netlist else []))
        out.line("Running all analyses of `%s': %s" % (os.path.basename(self.netlist_path),
                                                       names or "none"))
        if faults.get("__crash", 0) > 0 and bump_counter(self.out_dir, "crashes",
                                                         faults["__crash"]):
            out.line("emulator: crashing as requested")
            os.kill(os.getpid(), signal.SIGKILL)
        if faults.get("__hang", 0) > 0:
            out.line("emulator: hanging as requested")
            while True:
                time.sleep(3600)
        errors = int(faults.get("__errors", 0))
        if faults.get("__latin1", 0) > 0:
            out.flush_bytes("*Error* R\u00e9seau RC: design name in Latin-1\n".encode("latin-1"))
            errors = max(errors, 1)
        failure = None
        if faults.get("__nil", 0) > 0:
            failure = "the run was made to fail"
        elif errors == 0:
            try:
                self.write_results(out)
            except NetlistError as error:
                failure = str(error)
        if failure is not None:
            out.line("*Error* %s" % failure)
            errors = max(errors, 1)
        elapsed = time.time() - started
        out.line("Time used: CPU = %.3g s, elapsed = %.3g s." % (time.process_time(), elapsed))
        out.line("spectre completes with %d error%s, 0 warnings, and 0 notices."
                 % (errors, "" if errors == 1 else "s"))
        out.line("Peak resident memory used = %.1f Mbytes." % peak_memory_mbytes())
        return errors == 0 or None

    def write_results(self, out):
        if self.netlist.error:
            raise NetlistError(self.netlist.error)
        stem = os.path.splitext(os.path.basename(self.netlist_path))[0]
        raw_dir = os.path.join(self.out_dir, stem + ".raw")
        os.makedirs(raw_dir, exist_ok=True)
        if self.trivial:
            scope = self.netlist.scope(self.values)
            text = render_psf(self.netlist, "dcOp.dc", "dc", {"name": "dcOp"}, None,
                              [[(k, "V", v) for k, v in scope.items()]], [])
            write_atomically(os.path.join(raw_dir, "dcOp.dc"), text)
            out.line("wrote dcOp.dc")
            return
        if self.replay:
            for name in sorted(os.listdir(self.replay)):
                source = os.path.join(self.replay, name)
                if os.path.isfile(source):
                    shutil.copyfile(source, os.path.join(raw_dir, name))
                    out.line("replayed %s" % name)
            return
        with tempfile.TemporaryDirectory(prefix="spectre-emulator-") as workdir:
            result = simulate(self.netlist, self.values, workdir)
        if not result:
            return
        files, traces = result
        suffix = ".psfxl" if self.netlist.rawfmt == "psfxl" else ""
        for filename, analysis_type, analysis, sweep, records in files:
            path = os.path.join(raw_dir, filename + suffix)
            if self.writes_binary(sweep is not None):
                if analysis_type == "stb":
                    write_binary_margins(path, self.netlist, analysis, records)
                    records = [records]
                else:
                    write_binary_psf(path, self.netlist, analysis_type, analysis, sweep, records)
            else:
                if analysis_type == "stb":
                    text = render_margins_psf(self.netlist, analysis, records)
                    records = [records]
                else:
                    text = render_psf(self.netlist, filename, analysis_type, analysis, sweep,
                                      records, traces)
                write_atomically(path, text)
            out.line("%s: wrote %s (%d point%s)" % (analysis["name"], filename + suffix,
                                                    len(records), "" if len(records) == 1
                                                    else "s"))

    def writes_binary(self, swept):
        if self.psf_mode == "binary":
            return True
        if self.psf_mode == "mixed":
            return swept
        if self.psf_mode == "rawfmt":
            return self.netlist.rawfmt == "psfbin"
        return False

    # the front end --------------------------------------------------------

    def banner(self, lines, delay):
        for line in lines:
            if delay > 0:
                time.sleep(delay)
            self.out.line(line)

    def serve(self):
        self.netlist = Netlist(self.netlist_path)
        if self.netlist.error:
            self.out.line("*Error* %s" % self.netlist.error)
        while True:
            self.out.write(PROMPT)
            raw = sys.stdin.buffer.readline()
            if self.input_log:
                with open(self.input_log, "ab") as log:
                    log.write(raw)
            if not raw:
                return 0
            text = raw.decode(errors="replace")
            try:
                value = None
                for expression in read_skill(text):
                    value = self.evaluate(expression)
            except SkillError as error:
                self.out.line(str(error))
                value = None
            self.out.line(show(value))


def show(value):
    if value is None:
        return "nil"
    if value is True:
        return "t"
    if isinstance(value, Circuit):
        return "stdobj@0x%08x" % (id(value) & 0xffffffff)
    if isinstance(value, ParameterRef):
        return "stdobj@0x%08x" % (id(value) & 0xffffffff)
    if isinstance(value, float):
        return "%g" % value
    if isinstance(value, str):
        return '"%s"' % value
    return str(value)


def peak_memory_mbytes():
    try:
        import resource
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    except (ImportError, OSError):
        return 0.0


def bump_counter(directory, name, limit):
    """Counts an event in directory; true while the count stays within limit."""
    path = os.path.join(directory, ".emulator_" + name)
    try:
        with open(path) as counter:
            count = int(counter.read().strip() or 0)
    except (OSError, ValueError):
        count = 0
    if count >= limit:
        return False
    with open(path, "w") as counter:
        counter.write(str(count + 1))
    return True


def main(argv):
    faults = set(filter(None, os.environ.get("CORVANTIDE_EMULATOR_FAULT", "").split(",")))
    if "wrapper" in faults:
        # A launcher script: the simulator runs as our child, in our process group.
        env = dict(os.environ)
        env["CORVANTIDE_EMULATOR_FAULT"] = ",".join(sorted(faults - {"wrapper"}))
        return subprocess.call([sys.executable, os.path.abspath(__file__)] + argv[1:], env=env)

    if len(argv) != 6 or argv[2:5] != ["+interactive", "-64", "-o"]:
        print("usage: %s <netlist> +interactive -64 -o <dir>" % os.path.basename(argv[0]))
        return 2
    netlist_path, out_dir = argv[1], argv[5]
    pid_file = os.environ.get("CORVANTIDE_EMULATOR_PID_FILE")
    if pid_file:
        with open(pid_file, "a") as pids:
            pids.write("%d\n" % os.getpid())
    out = Output()
    if "exit_at_start" in faults:
        out.line("emulator: exiting at start as requested")
        return 3
    failures = int(os.environ.get("CORVANTIDE_EMULATOR_START_FAILURES", "0") or 0)
    if failures > 0 and bump_counter(out_dir, "start_failures", failures):
        out.line("emulator: exiting at start as requested")
        return 3
    if not os.path.isfile(netlist_path):
        out.line("*Error* cannot open netlist file `%s'" % netlist_path)
        return 1

    emulator = Emulator(netlist_path, out_dir)
    delay = float(os.environ.get("CORVANTIDE_EMULATOR_DELAY", "0.3")) \
        if "slow_banner" in faults else 0.0
    lines = ["",
             "spectre (emulated for tests) 64bit -- interactive Skill front end",
             "Simulating `%s' in `%s'." % (os.path.basename(netlist_path), out_dir),
             "Command line:",
             "    " + " ".join(argv),
             "Reading file:  %s" % netlist_path]
    if "no_banner" in faults:
        emulator.banner(lines, 0.0)
        while True:
            time.sleep(3600)
    emulator.banner(lines + [MARKER_LINE], delay)
    return emulator.serve()


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        sys.exit(130)
