import pytest

from corvantide_batch._vector_names import find_vector, plain_vector_name


@pytest.mark.parametrize(("keys", "name", "expected"), [
    ({"v(out)", "frequency"}, "v(out)", "v(out)"),
    ({"v(out)", "frequency"}, "out", "v(out)"),
    ({"out", "frequency"}, "v(out)", "out"),
    ({"V(Out)"}, "out", "V(Out)"),                # the other form, without regard to case
    ({"OUT"}, "V(out)", "OUT"),
    ({"out", "v(out)"}, "out", "out"),            # the name as given wins over its other form
    ({"Out", "OUT"}, "out", None),                # two that differ only in case: no guess
    ({"v(a,b)"}, "v(a,b)", "v(a,b)"),
    ({"i(v1)", "v1#branch"}, "v1", None),         # a current is no node voltage
    (set(), "out", None),
])
def test_find_vector(keys, name, expected):
    assert find_vector(keys, name) == expected
    assert find_vector(dict.fromkeys(keys), name) == expected  # a case's vectors, as a mapping


@pytest.mark.parametrize(("name", "plain"), [
    ("v(out)", "out"), ("V(Out)", "out"), ("out", "out"), ("v(a,b)", "v(a,b)"), ("v()", "v()"),
    ("i(v1)", "i(v1)"), ("time", "time"),
])
def test_plain_vector_name(name, plain):
    assert plain_vector_name(name) == plain
