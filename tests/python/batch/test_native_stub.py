"""The stub of corvantide_batch._native names exactly what the compiled module
has, and the package's public names are exported, documented and typed."""

import ast
import inspect
import pathlib
import types

import corvantide_batch as cb
from corvantide_batch import _native
from support import public, stub_members

STUB = pathlib.Path(cb.__file__).with_name("_native.pyi")


def stub_parts():
    assert STUB.exists(), "_native.pyi is not installed beside the module"
    return stub_members(ast.parse(STUB.read_text()))


def test_module_names_match_the_stub():
    classes, functions, _ = stub_parts()
    assert public(dir(_native)) == public(classes) | public(functions)


def test_class_members_match_the_stub():
    classes, _, members = stub_parts()
    for name in public(classes):
        assert public(dir(getattr(_native, name))) == public(members(classes[name])), name


def test_stub_functions_take_the_module_parameter_names():
    _, functions, _ = stub_parts()
    for name, node in functions.items():
        stub_names = [a.arg for a in node.args.args]
        # pybind11 puts "name: type" of each argument into the signature line of the docstring.
        signature = getattr(_native, name).__doc__.splitlines()[0]
        for argument in stub_names:
            assert f"{argument}:" in signature, (name, argument, signature)


def exported():
    """Every public object of the package that is not a submodule."""
    return {name: value for name, value in vars(cb).items()
            if not name.startswith("_") and not isinstance(value, types.ModuleType)
            and name != "annotations"}


def test_all_is_what_the_package_exports():
    assert len(cb.__all__) == len(set(cb.__all__))
    assert set(cb.__all__) == set(exported())


def test_public_names_are_documented_and_typed():
    for name in cb.__all__:
        value = getattr(cb, name)
        assert inspect.getdoc(value), f"{name} has no docstring"
        functions = [value] if inspect.isfunction(value) else [
            member for member_name, member in vars(value).items()
            if inspect.isfunction(member) and (not member_name.startswith("_") or member_name == "__init__")
        ] if inspect.isclass(value) else []
        for function in functions:
            signature = inspect.signature(function)
            untyped = [p.name for p in signature.parameters.values()
                       if p.annotation is inspect.Parameter.empty and p.name not in ("self", "cls")]
            assert not untyped, f"{name}.{function.__name__}: no type for {untyped}"
            assert signature.return_annotation is not inspect.Signature.empty, \
                f"{name}.{function.__name__} has no return type"
