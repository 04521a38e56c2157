import pytest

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


# Cases whose keys and seeds a list-at-once computation could get wrong: the same values in
# another order, repeats (each repeat draws anew), -0.0 beside 0.0 (equal, yet printed apart),
# whole numbers, library sections, a case of no values, and a set of names met again later.
AWKWARD_CASES = [
    {"r": 1e3, "c": 1e-9}, {"c": 1e-9, "r": 1e3}, {"r": 1e3, "c": 1e-9},
    {"r": 0.0}, {"r": -0.0}, {"r": -0.0}, {"r": 2}, {"r": 2.0},
    {"lib": "ss", "temp": 125.0}, {"temp": 125.0, "lib": "ss"}, {"lib:models.lib": "ff", "r": 1e-300},
    {}, {}, {"c": 1e-9, "r": 1e3},
]


def test_keys_and_seeds_of_a_whole_list_are_those_of_one_case_at_a_time():
    keys = case_keys("d", "ngspice", "ngspice-39", AWKWARD_CASES)
    assert keys == [case_key("d", "ngspice", "ngspice-39", case) for case in AWKWARD_CASES]
    seen: dict[tuple, int] = {}
    one_at_a_time = []
    for case in AWKWARD_CASES:
        identity = tuple(sorted(case.items()))
        one_at_a_time.append(case_seed(7, case, seen.get(identity, 0)))
        seen[identity] = seen.get(identity, 0) + 1
    seeds = case_seeds(7, AWKWARD_CASES)
    assert seeds == one_at_a_time
    # The order of the names does not make another case; a repeat of one draws anew.
    assert keys[0] == keys[1] == keys[2] and len(set(seeds[:3])) == 3
