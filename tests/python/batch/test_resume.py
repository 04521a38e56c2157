import collections.abc
import hashlib
import json
import math
import random
import struct

import numpy as np
import pytest

from corvantide_batch import _native
from corvantide_batch.case_keys import case_seed, case_seeds
from corvantide_batch.resume import case_key, case_keys, included_files, netlist_digest


@pytest.fixture
def ngspice_tree(tmp_path):
    """A netlist that includes a model file from a sub-folder, which includes another
    file relative to its own folder, with the keyword spellings ngspice takes."""
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "inner.lib").write_text(".model d1 d(is=1e-14)\n")
    (tmp_path / "models" / "outer.mod").write_text("* models\n.INC 'inner.lib'\n.include inner.lib\n")
    (tmp_path / "other.cir").write_text("* other\n")
    netlist = tmp_path / "top.cir"
    netlist.write_text('test\n.include "models/outer.mod"\n.lib other.cir tt\nr1 a b {r}\n.end\n')
    return tmp_path, netlist


def test_ngspice_includes_are_followed_relative_to_the_including_file(ngspice_tree):
    root, netlist = ngspice_tree
    assert included_files(netlist, "ngspice") == [
        root / "models" / "outer.mod", root / "models" / "inner.lib", root / "other.cir"]


def test_spectre_includes(tmp_path):
    (tmp_path / "m.scs").write_text("// models\n")
    (tmp_path / "va.va").write_text("// va\n")
    netlist = tmp_path / "top.scs"
    netlist.write_text('include "m.scs" section=tt\nahdl_include "va.va"\nparameters r=1k\n')
    assert included_files(netlist, "spectre") == [tmp_path / "m.scs", tmp_path / "va.va"]


@pytest.mark.parametrize(
    "change",
    [
        lambda root, netlist: netlist.write_text(netlist.read_text().replace("{r}", "{r*1}")),
        lambda root, netlist: (root / "models" / "inner.lib").write_text(".model d1 d(is=2e-14)\n"),
        lambda root, netlist: (root / "other.cir").unlink(),
    ],
    ids=["netlist", "nested include", "include removed"],
)
def test_a_changed_netlist_or_include_changes_the_digest(ngspice_tree, change):
    root, netlist = ngspice_tree
    before = netlist_digest(netlist, "ngspice")
    assert netlist_digest(netlist, "ngspice") == before
    change(root, netlist)
    assert netlist_digest(netlist, "ngspice") != before


def test_case_key_depends_on_values_simulator_and_version_not_on_order():
    key = case_key("d", "ngspice", "ngspice-39", {"r": 1e3, "c": 1e-9})
    assert key == case_key("d", "ngspice", "ngspice-39", {"c": 1e-9, "r": 1000})
    others = [
        case_key("e", "ngspice", "ngspice-39", {"r": 1e3, "c": 1e-9}),
        case_key("d", "spectre", "ngspice-39", {"r": 1e3, "c": 1e-9}),
        case_key("d", "ngspice", "ngspice-40", {"r": 1e3, "c": 1e-9}),
        case_key("d", "ngspice", "ngspice-39", {"r": 1e3 * (1 + 2 ** -52), "c": 1e-9}),
        case_key("d", "ngspice", "ngspice-39", {"r": 1e3}),
    ]
    assert len({key, *others}) == 1 + len(others)


def test_the_digest_is_the_documented_hash_so_plain_netlists_keep_their_keys(ngspice_tree):
    # The framing of the digest is what every stored key rests on: netlists whose file list did
    # not change keep their keys. A file that cannot be opened enters as its path and the reason.
    root, netlist = ngspice_tree
    (root / "other.cir").unlink()
    expected = hashlib.sha256()
    for path in [netlist, root / "models" / "outer.mod", root / "models" / "inner.lib"]:
        content = path.read_bytes()
        expected.update(b"file\0" + str(len(content)).encode() + b"\0" + content)
    expected.update(b"unreadable\0" + str(root / "other.cir").encode() + b"\0No such file or directory")
    assert netlist_digest(netlist, "ngspice") == expected.hexdigest()


def test_a_library_section_name_is_no_file(tmp_path):
    # `.lib NAME` opens a section of a library file; only `.lib FILE SECTION` names a file.
    (tmp_path / "corners.lib").write_text("* corners\n.lib tt\n.include tt.inc\n.endl tt\n")
    (tmp_path / "tt.inc").write_text(".param rcorner=1k\n")
    netlist = tmp_path / "tb.cir"
    netlist.write_text("tb\n.lib corners.lib tt\n.op\n.end\n")
    assert included_files(netlist, "ngspice") == [tmp_path / "corners.lib", tmp_path / "tt.inc"]


def test_input_files_the_deck_reads_are_in_the_digest(tmp_path):
    # A stimulus beside the netlist decides the results as much as an include does.
    (tmp_path / "ramp.m").write_text("0 0\n1e-6 1\n")
    netlist = tmp_path / "tb.cir"
    netlist.write_text('tb\nafile %vd([in 0]) ramp\n.model ramp filesource (file="ramp.m")\nr1 in 0 1k\n'
                       ".tran 10n 1u\n.control\nrun\nload $inputdir/old.raw $ a comment\n.endc\n.end\n")
    assert included_files(netlist, "ngspice") == [tmp_path / "ramp.m", tmp_path / "old.raw"]
    before = netlist_digest(netlist, "ngspice")
    (tmp_path / "ramp.m").write_text("0 0\n1e-6 2\n")
    assert netlist_digest(netlist, "ngspice") != before


# Cases whose keys and seeds a list-at-once computation could get wrong: the same values in
# another order, repeats (each repeat draws anew), -0.0 beside 0.0 (equal, yet printed apart),
# whole numbers, library sections, a case of no values, and a set of names met again later.
AWKWARD_CASES = [
    {"r": 1e3, "c": 1e-9}, {"c": 1e-9, "r": 1e3}, {"r": 1e3, "c": 1e-9},
    {"r": 0.0}, {"r": -0.0}, {"r": -0.0}, {"r": 2}, {"r": 2.0},
    {"lib": "ss", "temp": 125.0}, {"temp": 125.0, "lib": "ss"}, {"lib:models.lib": "ff", "r": 1e-300},
    {}, {}, {"c": 1e-9, "r": 1e3},
]


def doubles_of_every_kind(count):
    """Finite doubles from random bit patterns (every exponent, subnormals) and the values where
    Python's repr changes form (1e-4 and 1e16) or rounds last digits."""
    rng = random.Random(11)
    edges = [1e-4, 9.999999999999999e-05, 1e-5, 1e15, 9999999999999998.0, 1e16, 1.0000000000000002e16, 1e17,
             123456789012345678.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 1 / 3, 1e22,
             1e23, 100.0, 1.5e-7, -2.5e300]
    values = list(edges)
    while len(values) < count:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(value):
            values.append(value)
            values.append(float(rng.randint(0, 20)))  # repeats
    return [{"r": value, "lib": "tt"} for value in values]


class Values(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __init__(self, **values):
        self._values = values

    def __getitem__(self, name):
        return self._values[name]

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)


@pytest.mark.parametrize("cases", [
    pytest.param(AWKWARD_CASES, id="awkward"),
    pytest.param([case for case in AWKWARD_CASES if not any(type(v) is int for v in case.values())],
                 id="awkward-floats-only"),
    pytest.param(doubles_of_every_kind(20000), id="doubles-of-every-kind"),
    # Values the compiled part leaves to the package: its keys and seeds are the same.
    pytest.param([{"r": 1.0}, {"r": np.float64(1.0)}, {"r": True}, {"lib": "it's"},
                  Values(r=1.0), {"r": 10**400 // 10**100}, {"r": math.nan}], id="left-to-the-package"),
])
def test_keys_and_seeds_of_a_whole_list_are_those_of_one_case_at_a_time(cases):
    keys = case_keys("d", "ngspice", "ngspice-39", cases)
    assert keys == [case_key("d", "ngspice", "ngspice-39", case) for case in cases]
    seen: dict[tuple, int] = {}
    one_at_a_time = []
    for case in cases:
        identity = tuple(sorted(case.items()))
        one_at_a_time.append(case_seed(7, case, seen.get(identity, 0)))
        seen[identity] = seen.get(identity, 0) + 1
    assert case_seeds(7, cases) == one_at_a_time


@pytest.mark.parametrize("cases, written_by_the_core", [
    pytest.param(AWKWARD_CASES, True, id="awkward"),
    pytest.param(doubles_of_every_kind(20000), True, id="doubles-of-every-kind"),
    pytest.param([{"seed": 2**62, "r": 1.0}, {"seed": -3}, {"lib": "tt", "lib:models.lib": "ss_mm"}], True,
                 id="ints-and-texts"),
    # What json.dumps writes otherwise than as it is, or that is no plain dict: left to the package.
    pytest.param([{"r": math.nan}, {"r": math.inf}, {"lib": 'a"b'}, {"lib": "caf\u00e9"}, {"n\\": 1.0},
                  {"r": True}, {"seed": 2**70}, {"r": np.float64(1.0)}, Values(r=1.0), {1: 2.0}], False,
                 id="left-to-the-package"),
])
def test_the_stored_json_of_a_case_is_json_dumps_of_it(cases, written_by_the_core):
    texts = _native.case_json(cases)
    if written_by_the_core:
        assert texts == [json.dumps(case) for case in cases]
    else:
        assert texts == [None] * len(cases)


def test_a_repeat_draws_anew_and_the_order_of_names_makes_no_other_case():
    keys = case_keys("d", "ngspice", "ngspice-39", AWKWARD_CASES)
    seeds = case_seeds(7, AWKWARD_CASES)
    assert keys[0] == keys[1] == keys[2] and len(set(seeds[:3])) == 3
