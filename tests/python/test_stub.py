"""The type stub shipped with the module names exactly what the module has."""

import ast
import pathlib

import corvantide as cv
from support import public, stub_members

STUB = pathlib.Path(cv.__file__).with_name("corvantide.pyi")


def stub_tree():
    assert STUB.exists(), "corvantide.pyi is not installed beside the module"
    return ast.parse(STUB.read_text())


def test_module_names_match_the_stub():
    classes, functions, _ = stub_tree_parts()
    assert public(dir(cv)) == public(classes) | public(functions)


def test_class_members_match_the_stub():
    classes, _, members = stub_tree_parts()
    for name in public(classes):
        cls = getattr(cv, name)
        assert public(dir(cls)) == public(members(classes[name])), name


SAMPLES = {"str": "/nonexistent", "float": 1.0, "ResultStatus": cv.ResultStatus.OK,
           "TaskStatus": cv.TaskStatus.SUCCESS}


def sample(annotation):
    name = ast.unparse(annotation)
    if name in SAMPLES:
        return SAMPLES[name]
    return getattr(cv, name)()  # a record class


def test_functions_take_the_stub_parameter_names_as_keywords(tmp_path):
    _, functions, _ = stub_tree_parts()
    for name, node in functions.items():
        kwargs = {a.arg: sample(a.annotation) for a in node.args.args}
        getattr(cv, name)(**kwargs)  # a name the module does not know raises TypeError

    classes, _, _ = stub_tree_parts()
    init = next(item for item in classes["Simulation"].body if getattr(item, "name", "") == "__init__")
    kwargs = {a.arg: d.value for a, d in zip(init.args.args[2:], init.args.defaults)}
    kwargs["work_dir_base"] = str(tmp_path)
    cv.Simulation(netlist_path="c.scs", **kwargs)


def stub_tree_parts():
    return stub_members(stub_tree())
